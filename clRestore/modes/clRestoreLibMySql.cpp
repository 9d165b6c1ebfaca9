// MySQL server metadata of the newest backup job, brought back from the backup index before a MySQL
// restore writes its first item: the master-info and the server configuration files.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "modes/clRestoreLibCompanion.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"

#include "CTqError.h"
#include "FsrFd.h"
#include "fileio/HbConfigFile.h"
#include "config/HBPlatformInfo.h"
#include "db/ConfigApps.h"
#include "db/HBClient.h"
#include "db/IndexFiles.h"
#include "events/CLogWriterInterface.h"
#include "options/EvTask.h"

namespace {
constexpr size_t kMaxMetadataDir = 2047;
const char kMasterPrefix[] = "hb_master_";
const char kCnfPrefix[] = "hb_my_";
const char kMasterSuffix[] = ".info";
const char kCnfSuffix[] = ".cnf";

// The job number of a name of exactly the form the fetch makes, prefix + decimal number (no sign,
// no leading zero) + suffix; false for any other name, so that a user's file that merely holds the
// prefix is never taken for metadata or deleted.
bool jobNumberOf(const std::string& name, const char* prefix, const char* suffix, unsigned long long& number) {
    const size_t pre = std::strlen(prefix), suf = std::strlen(suffix);
    if (name.size() <= pre + suf || name.compare(0, pre, prefix) != 0 ||
        name.compare(name.size() - suf, suf, suffix) != 0)
        return false;
    const std::string digits = name.substr(pre, name.size() - pre - suf);
    if (digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
    number = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return false;
        number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    return true;
}

// Reads the whole file name of the metadata folder open on dirFd, logs its path and size only (it
// holds passwords) and wipes what was read.
bool readSecretFile(int dirFd, const std::string& dir, const std::string& name, const char* what) {
    const std::string path = dir + "/" + name;
    std::string why;
    FsrFd fd(HbOpenTrustedFileAt(dirFd, name, O_RDONLY, 0, &why));
    if (fd.fd < 0) {
        FSR_LOG(0, "opening [%s] file got error:%d (%s)", path.c_str(), errno, why.c_str());
        return false;
    }
    size_t size = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    explicit_bzero(buf, sizeof buf);
    FSR_LOG(0, "**** %s = [%s], %zu bytes", what, path.c_str(), size);
    return true;
}
}  // namespace

// The metadata directory of a non-log restore: the default subclient's directory of this client's
// MySQL instance. False after its log line when a look-up fails.
static bool defaultSubclientDir(const FSRInitData* init, unsigned long long instanceId, std::string& dir) {
    HBPlatformInfo info;
    const std::string local = info.getPhysicalMachine();
    if (local.empty()) {
        FSR_LOG(0, "Failed to get local client name.");
        return false;
    }
    unsigned long long clientId = 0;
    HBClient client(local.c_str(), HBClient::kByName, 0);
    if (client.getClientId(clientId, nullptr) != 0) {
        FSR_LOG(0, "Failed to client Id for local client [%s]", local.c_str());
        return false;
    }
    std::vector<ApplicationId> apps;
    int rc = ClientApplicationList::getApplications(init->fleetNumber, clientId, FSR_APP_MYSQL, instanceId, apps);
    if (rc != 0) {
        FSR_LOG(0, "AppTypeId  lookup failed.errorcode [%d]", rc);
        return false;
    }
    BackupSet set;
    if (!apps[0].getBackupSet(set)) {
        FSR_LOG(0, "getBackupSet failed errCode [%d], error [%s]", apps[0].getLastError(),
                apps[0].getLastErrorText().c_str());
        return false;
    }
    std::vector<unsigned long long> ids;
    std::vector<std::string> names;
    rc = ClientApplicationList::getSubclientList(set.getBackupSetId(), ids, names, 5);
    if (rc != 0) {
        FSR_LOG(0, "getSubclientList failed: retCode = [%d]", rc);
        return false;
    }
    dir.clear();
    for (unsigned long long id : ids) {
        bool isDefault = false;
        if (Subclient(id).isDefaultSubclient(isDefault) != 0) {
            FSR_LOG(0, "Failed to determine if this is the default subclient");
            return false;
        }
        if (!isDefault) continue;
        FSR_LOG(0, "default subclient Id = [%ld]", static_cast<long>(id));
        if (GetSubclientDirAndFiles(init->fleetNumber, id, dir) == -1) {
            FSR_LOG(0, "failed to GetSubclientDirAndFiles");
            return false;
        }
        break;
    }
    FSR_LOG(0, "defult subclientDir = [%s]", dir.c_str());
    return true;
}

int FclRestore::FetchMySqlIndexMetadata(bool useView) {
    if (!m_internal || !m_initData) return -1;
    FclRestoreUNIX& c = *m_internal;
    const int view = useView && !c.m_isFsBlockLevelLiveRestore ? 2 : 0;

    boost::shared_ptr<EvRstTask> task;
    CTqError err = c.getRestoreTaskObject(static_cast<long long>(m_initData->jobId), task, true);
    if (err.IsError()) {
        FSR_LOG(-1, "%s", err.AsString().c_str());
        return -1;
    }
    long long toTime = 0;
    if (task->getToTime(toTime) != 0) {
        FSR_LOG(0, "rstTask.getToTime failed");
        return -1;
    }
    unsigned long long instanceId = 0;
    if (task->getDestinationInstanceId(instanceId) != 0) {
        FSR_LOG(0, "Failed to get destinationInstanecId value, rstTask.getDestinationInstanceId");
        return -1;
    }
    int logRestoreType = 0;
    if (task->getOptionInt(FSR_TASKOPT_MYSQL_LOG_RESTORE_TYPE, logRestoreType) != 0) {
        FSR_LOG(0, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
        return -1;
    }
    std::string dir;
    if (logRestoreType != 0) {
        if (task->getOptionString(FSR_TASKOPT_MYSQL_LOG_DIR, dir) != 0) {
            FSR_LOG(0, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
            return -1;
        }
    } else if (!defaultSubclientDir(m_initData, instanceId, dir)) {
        return -1;
    }

    HBClient mover(m_mvHostName.c_str(), HBClient::kByHostName, 0);
    c.m_mangledHostName.clear();
    mover.getNetworkHostnameMangled(c.m_mangledHostName);
    std::string moverClient;
    DemangleHostName(c.m_mangledHostName, moverClient, c.m_hostName);

    // The folder comes from the configuration or the task, not from the archive: it is made where it
    // is named, not beneath the restore destination as restored items are, and only through folders
    // that nobody but root or this agent can change (a link there would take the index files anywhere).
    std::string why = "the name is empty or too long";
    FsrFd dirFd(dir.empty() || dir.size() > kMaxMetadataDir ? -1 : HbOpenTrustedFolder(dir, true, 0700, &why));
    if (dirFd.fd < 0) {
        FSR_LOG(0, "could not create [%s] dir: %s", dir.c_str(), why.c_str());
        return -1;
    }

    const std::string masterPattern = std::string(kMasterPrefix) + "*" + ".info";
    const std::string cnfPattern = std::string(kCnfPrefix) + "*";
    FSR_LOG(0, "Querying file [%s]", masterPattern.c_str());
    if (toTime == 0) toTime = static_cast<long long>(time(nullptr));
    std::vector<std::string> fetched;
    int rc = GetIndexFiles(c.m_hostName, static_cast<uint32_t>(m_initData->fleetNumber),
                           static_cast<uint32_t>(m_initData->appNumber), static_cast<uint32_t>(toTime), 0, view, 0, dir,
                           {masterPattern, cnfPattern}, &fetched);
    if (rc != 0) {
        FSR_LOG(0, "Failed to fetch optional Files from index");
        setFailureText(
            "Restore: the MySQL metadata (master-info and configuration) could not be fetched from the "
            "index.");
        return -1;
    }
    auto pairOf = [&](unsigned long long number, std::string& master, std::string& cnf) {
        master = std::string(kMasterPrefix) + std::to_string(number) + kMasterSuffix;
        cnf = std::string(kCnfPrefix) + std::to_string(number) + kCnfSuffix;
    };

    // The job's metadata is the newest pair this fetch brought, whatever else the folder holds.
    bool found = false;
    unsigned long long latest = 0;
    for (const std::string& name : fetched) {
        unsigned long long j = 0;
        if (!jobNumberOf(name, kMasterPrefix, kMasterSuffix, j) || (found && j <= latest)) continue;
        std::string master, cnf;
        pairOf(j, master, cnf);
        if (std::find(fetched.begin(), fetched.end(), cnf) == fetched.end()) continue;
        latest = j;
        found = true;
    }
    if (!found) {
        FSR_LOG(0, "the index gave no master-info and configuration pair into [%s]", dir.c_str());
        setFailureText(("Restore: the MySQL metadata fetch from the index brought no master-info and configuration "
                        "pair into " +
                        dir + ".")
                           .c_str());
        return -1;
    }
    c.m_mysqlLatestJobId = latest;

    // Older generations of those two names go; anything else in the folder stays.
    const int listFd = ::dup(dirFd.fd);
    DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
    if (!d) {
        FSR_LOG(0, "opendir (%s) failed:%d", dir.c_str(), errno);
        if (listFd >= 0) ::close(listFd);
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        unsigned long long j = 0;
        if (!jobNumberOf(name, kMasterPrefix, kMasterSuffix, j) && !jobNumberOf(name, kCnfPrefix, kCnfSuffix, j))
            continue;
        FSR_LOG(0, "LatestJobID = %llu, currJobId = %llu", latest, j);
        if (j < latest && ::unlinkat(dirFd.fd, name.c_str(), 0) != 0 && errno != ENOENT)
            FSR_LOG(0, "could not delete the older metadata file [%s/%s]: %s", dir.c_str(), name.c_str(),
                    strerror(errno));
    }
    closedir(d);

    std::string master, cnf;
    pairOf(latest, master, cnf);
    if (!readSecretFile(dirFd.fd, dir, master, "masterInfo")) return -1;
    if (!readSecretFile(dirFd.fd, dir, cnf, "cnfInfo")) return -1;
    return 0;
}
