// Client names by GUID, reference-copy restores and the list of restored PostgreSQL log files.
#include <fcntl.h>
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
#include "fileio/HbConfigFile.h"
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

int FclRestoreUNIX::copyLogFilesList(long long jobId) {
    HBPI_FleetClient fleet;
    const std::string path = fleet.getJobResultsDirectory(HBPI_Focus::getFocusClientName(true).c_str()) +
                             "/HB_JobResults/2/0/" + FXString::Format("%lld/%s_%lld", jobId, "postgresLog", jobId);
    FSR_LOG(0, "Opening [%s] to write name of files restored", path.c_str());
    // In the configured results folder: opened only through trusted folders, never a link.
    std::string why;
    int fd = HbOpenTrustedFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &why);
    if (fd < 0) {
        FSR_LOG(-1, "Failed to open file [%s] for write. Error:%d (%s)", path.c_str(), errno, why.c_str());
        return -1;
    }
    bool ok = true;
    for (const std::string& name : m_postgresLogFiles) {
        FSR_LOG(2, "Writing [%s]", name.c_str());
        const std::string line = name + "\n";
        if (FXFile::WriteAll(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            FSR_LOG(-1, "Failed to write file [%s]. Error:%d", path.c_str(), errno);
            ok = false;
            break;
        }
    }
    // A list that did not reach the disk whole is a failure, also when only the close says so.
    if (close(fd) != 0 && ok) {
        FSR_LOG(-1, "Failed to close file [%s]. Error:%d", path.c_str(), errno);
        ok = false;
    }
    return ok ? 0 : -1;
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
