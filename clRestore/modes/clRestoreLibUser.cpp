// Restore as another user: the identity check at start-up and the access the restore user gets
// to the agent's own directories.
//
// Access is never widened for everybody: the agent's logs, temporary directory and certificates
// keep their modes, and the restore user alone gets an ACL entry where it needs one.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "CTqError.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBGlobalParam.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvDebug.h"
#include "options/EvTask.h"
#include "util/CTqPath.h"

int FclRestore::CheckImpersonateUser(std::string& userName) {
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return -1;
    }
    int restoreAsUser = 0;
    task->getOptionInt(0x3dc4af91, restoreAsUser);
    std::string enforce;
    bool enforced = HBGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforce) == 0 &&
                    !enforce.empty() && enforce != "0";
    if (restoreAsUser == 0 && !enforced) return 0;
    task->getOptionString(0x4322b07d, userName);
    FSR_LOG(-1, "Restore: restore as another user is not built yet.");
    return -1;
}

// Grants the restore user (the ids in uPwd) the given permission bits on an existing path that
// is not a symbolic link, through an ACL entry of that user alone; the path's mode is not changed.
void FclRestore::SetPermissionForOthers(const std::string& path, mode_t bits) {
    if (path.empty()) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
#ifdef FSR_HAVE_LIBACL
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return;
    acl_entry_t entry;
    acl_permset_t perms;
    uid_t uid = uPwd.pw_uid;
    int rc = acl_create_entry(&acl, &entry);
    if (rc == 0) rc = acl_set_tag_type(entry, ACL_USER);
    if (rc == 0) rc = acl_set_qualifier(entry, &uid);
    if (rc == 0) rc = acl_get_permset(entry, &perms);
    if (rc == 0) {
        acl_clear_perms(perms);
        if (bits & 0444) acl_add_perm(perms, ACL_READ);
        if (bits & 0222) acl_add_perm(perms, ACL_WRITE);
        if (bits & 0111) acl_add_perm(perms, ACL_EXECUTE);
        rc = acl_calc_mask(&acl);
    }
    if (rc == 0) rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(bits), path.c_str(), rc);
    acl_free(acl);
#else
    FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(bits), path.c_str(), -1);
#endif
}

void FclRestore::openAgentDirsToRestoreUser() {
    HBPlatformInfo info;
    std::string logDir;
    info.getString("EventManager", "dEVLOGDIR", logDir);
    if (!logDir.empty()) {
        EvDebug dbg;
        const std::string names[] = {std::string(dbg.getModuleName()) + ".log", "PerformanceMetrics.log", "hbcl.log"};
        SetPermissionForOthers(logDir, 0111);
        for (const std::string& n : names) SetPermissionForOthers(CTqPath::Append(logDir, n), 0666);
        std::string locks = CTqPath::Append(logDir, "locks");
        SetPermissionForOthers(locks, 0111);
        for (const std::string& n : names) SetPermissionForOthers(CTqPath::Append(locks, n), 0666);
    }
    std::string tempDir;
    info.getString("Base", "dTESSALYTEMPDIR", tempDir);
    // The temporary directory itself only: its tree is not walked.
    if (!tempDir.empty()) SetPermissionForOthers(tempDir, 0777);
    if (m_jobResultsDir) {
        std::string d = m_jobResultsDir;
        SetPermissionForOthers(d, 0111);
        std::string parent = d.substr(0, d.find_last_of('/'));
        SetPermissionForOthers(parent, 0111);
        SetPermissionForOthers(parent.substr(0, parent.find_last_of('/')), 0111);
        SetPermissionForOthers(CTqPath::Append(d, "HB_JobResults"), 0111);
    }
    std::string home;
    info.getString("Base", "dBASEHOME", home);
    if (!home.empty()) {
        // Search rights only: the certificates themselves stay readable by the agent alone.
        SetPermissionForOthers(home, 0111);
        SetPermissionForOthers(CTqPath::Append(home, "certificates"), 0111);
    }
    orig_mask = ::umask(0);
}
