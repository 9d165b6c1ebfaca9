// Client names by GUID, reference-copy restores and the list of restored PostgreSQL log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "modes/clRestoreLibCompanion.h"

#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreUnixFactory.h"
#include "config/HBPI.h"
#include "db/HBClient.h"
#include "events/CLogWriterInterface.h"
#include "FsrFd.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "util/FXFile.h"
#include "util/FXString.h"

namespace {
// A short name is spliced into destination paths as one component.
bool usableShortName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}
}  // namespace

int FclRestoreUNIX::GetClientNameFromGuid(std::string& guid, std::string& name) {
    if (guid.empty()) return -1;
    auto cached = m_clientNameByGuid.find(guid);
    if (cached != m_clientNameByGuid.end()) {
        name = cached->second;
        return name.empty() ? -3 : 0;
    }
    HBClient client(guid.c_str(), HBClient::kByGuid, 0);
    std::string shortName;
    int rc = client.getShortName(shortName);
    if (rc == 0 && shortName.size() > guid.size()) shortName.resize(guid.size());
    if (rc == 0 && !usableShortName(shortName)) rc = EINVAL;
    if (rc != 0) {
        FSR_LOG(-1, "error [%d] mapping guid [%s]", rc, guid.c_str());
        m_clientNameByGuid[guid] = std::string();
        return -2;
    }
    m_clientNameByGuid[guid] = shortName;
    name = shortName;
    FSR_LOG(0, "mapped guid [%s] to [%s]", guid.c_str(), shortName.c_str());
    return 0;
}

int FclRestoreUNIX::CheckIfRefCopyRestore(const FSRInitData* init) {
    const char* source = init && init->srcClientName ? init->srcClientName : "";
    HBClient client(source, HBClient::kByName, 0);
    bool isRefCopy = false;
    if (client.isReferenceCopyClient(isRefCopy) != 0) {
        FSR_LOG(-1, "error checking reference copy restore");
        return -1;
    }
    m_isRefCopyRestore = isRefCopy;
    FSR_LOG(0, "reference copy restore [%d]", m_isRefCopyRestore ? 1 : 0);
    return 0;
}

int FclRestoreUNIX::GetRefCopyPath(const char* path, std::string& out) {
    if (!path || !*path) return -1;
    const std::string p = path;
    const size_t slash = p.find('/', 1);
    std::string guid = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string name;
    const int rc = GetClientNameFromGuid(guid, name);
    if (rc == 0)
        out = "/" + name + (slash == std::string::npos ? std::string() : p.substr(slash));
    else
        out = p;
    return rc;
}

int FclRestoreUNIX::copyLogFilesList(long long jobId, std::string* why, std::string* kept) {
    HBPI_FleetClient fleet;
    const std::string path = fleet.getJobResultsDirectory(HBPI_Focus::getFocusClientName(true).c_str()) +
                             "/HB_JobResults/2/0/" + FXString::Format("%lld/%s_%lld", jobId, "postgresLog", jobId);
    FSR_LOG(0, "Opening [%s] to write name of files restored", path.c_str());
    const size_t slash = path.rfind('/');
    const std::string leaf = path.substr(slash + 1);
    auto failed = [&](const std::string& cause) {
        FSR_LOG(-1, "Failed to write the list of log files [%s]: %s", path.c_str(), cause.c_str());
        if (why) *why = "the log list " + path + " could not be written whole: " + cause;
        return -1;
    };
    // In the configured results folder, reached only through trusted folders. The list is written
    // under the temporary name made from its own, and takes the list's name only once it is whole
    // on disk: a reader never finds a list cut short at that name, and the next job that writes
    // the list finds what a killed one left there.
    std::string cause;
    const FsrFd dir(HbOpenTrustedFolder(path.substr(0, slash), false, 0, &cause));
    if (dir.fd < 0) return failed(cause);
    const std::string left = FsrSettleLeftover(nullptr, dir.fd, path, path);
    if (kept && !left.empty()) *kept = left;
    std::string tmp;
    FsrFd fd(FsrOpenStaged(dir.fd, 0600, tmp, true, leaf.c_str()));
    if (fd.fd < 0) return failed(std::strerror(errno));
    int err = 0;
    for (const std::string& name : m_postgresLogFiles) {
        FSR_LOG(2, "Writing [%s]", name.c_str());
        const std::string line = name + "\n";
        if (FXFile::WriteAll(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (err == 0 && ::fsync(fd.fd) != 0) err = errno;
    // A list that did not reach the disk whole is a failure, also when only the close says so. Its
    // temporary name stays locked through the rename, as every staged file's.
    const FsrFd lock(err == 0 ? ::dup(fd.fd) : -1);
    const int closing = fd.fd;
    fd.fd = -1;
    if (::close(closing) != 0 && err == 0) err = errno;
    if (err == 0 && FsrPlaceStaged(dir.fd, -1, tmp, leaf.c_str(), true, true) != 0) err = errno;
    if (err != 0) {
        FsrDiscardStaged(dir.fd, tmp);
        return failed(std::strerror(err));
    }
    return 0;
}

bool FclRestoreUNIX::logListCarries(const std::string& name) {
    // One name a line: a line break in a name would end it early and make the rest a line of its
    // own (another name of the archive's choice).
    return name.find_first_of("\n\r") == std::string::npos;
}

bool FclRestore::mapRefCopyName(std::string& name) {
    if (!m_internal || !m_internal->IsRefCopyRestore() || getDestPath().empty() || name.empty()) return false;
    std::string unixName = name;
    if (name[0] != '/') windowsPathToUnixPath(name.c_str(), unixName, m_factory ? m_factory->getOptions() : 0);
    std::string mapped;
    if (m_internal->GetRefCopyPath(unixName.c_str(), mapped) != 0) return false;
    name = mapped;
    return true;
}
