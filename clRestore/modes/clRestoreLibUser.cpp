// Restore as another user: the identity check at start-up, the access the restore user gets to
// the agent's own directories, and the owners that items restored below a destination get.
//
// Access is never widened for everybody: the agent's logs, temporary directory and job-results
// folders keep their modes, and the restore user alone gets an ACL entry where it needs one, only
// after its password is verified. Certificates and keys are left alone, and the temporary
// directory is not walked.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "CTqError.h"
#include "FsrJobOptions.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "config/HBGlobalParam.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvDebug.h"
#include "fileio/HbConfigFile.h"
#include "options/EvTask.h"
#include "sys/FsrIdentity.h"
#include "util/CTqDirectory.h"
#include "util/CTqPath.h"

namespace {

const unsigned int kOptRestoreAsUser = FSR_TASKOPT_RESTORE_AS_USER;
const unsigned int kOptUserName = FSR_TASKOPT_RESTORE_USER_NAME;
const unsigned int kOptUserPassword = FSR_TASKOPT_RESTORE_USER_PASSWORD;
const unsigned int kOptJobUserId = 0x1d4ca;

// Deciphers the job's password and checks it for the account; the plain text lives only in a
// buffer that is wiped before this returns.
bool passwordMatches(const HbPwEnt& account, std::string& enciphered) {
    std::vector<char> plain(enciphered.size() / 2 + 1, 0);
    int len = static_cast<int>(plain.size());
    bool ok = false;
    if (HBPassword::decrypt(enciphered.c_str(), plain.data(), len) != 0) {
        FSR_LOG(-1, "cannot decipher the password of user [%s]", account.getName().c_str());
    } else {
        FSR_LOG(0, "verifying passwd for user [%s]", account.getName().c_str());
        CTqError e = account.checkPassword(plain.data());
        if (e.IsError())
            FSR_LOG(-1, "%s", e.AsString().c_str());
        else
            ok = true;
    }
    FsrWipe(plain.data(), plain.size());
    FsrWipe(enciphered);
    return ok;
}

// The restore user's supplementary groups, through the one id-change call.
bool initRestoreUserGroups(const std::string& name, gid_t gid) {
    FsrIdChange groups;
    groups.initGroupsUser = name.c_str();
    groups.groupForInit = gid;
    return FsrChangeIds(groups) == 0;
}

// The enforced job user's uid from option text "<digits>[:...]": false for anything else (no
// sign, no blank, nothing empty), so a bad text never reads as uid 0.
bool parseJobUserId(const std::string& text, uid_t& uid) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    uid = static_cast<uid_t>(v);
    return true;
}

#ifdef FSR_HAVE_LIBACL
// Adds perms to the ACL entry of uid in acl, making the entry when there is none.
int addUserEntry(acl_t* acl, uid_t uid, mode_t bits) {
    acl_entry_t entry;
    bool found = false;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(*acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
        uid_t* q = static_cast<uid_t*>(acl_get_qualifier(entry));
        found = q && *q == uid;
        acl_free(q);
        if (found) break;
    }
    int rc = 0;
    if (!found) {
        rc = acl_create_entry(acl, &entry);
        if (rc == 0) rc = acl_set_tag_type(entry, ACL_USER);
        if (rc == 0) rc = acl_set_qualifier(entry, &uid);
    }
    acl_permset_t perms;
    if (rc == 0) rc = acl_get_permset(entry, &perms);
    if (rc == 0) {
        if (!found) acl_clear_perms(perms);
        if (bits & 0444) acl_add_perm(perms, ACL_READ);
        if (bits & 0222) acl_add_perm(perms, ACL_WRITE);
        if (bits & 0111) acl_add_perm(perms, ACL_EXECUTE);
        rc = acl_calc_mask(acl);
    }
    return rc;
}
#endif

}  // namespace

int FclRestore::VerifyUserPassword(std::string& userName) {
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return -1;
    }
    int restoreAsUser = 0;
    int rc = task->getOptionInt(kOptRestoreAsUser, restoreAsUser);
    if (rc != 0) {
        FSR_LOG(0, "error getting restore as user option [%d]", rc);
        return 0;
    }
    FSR_LOG(0, "restore as user [%d]", restoreAsUser);
    if (restoreAsUser == 0) return 0;

    if (task->getOptionString(kOptUserName, userName) != 0 || userName.empty()) {
        FSR_LOG(-1, "error getting user name for restore or username is empty");
        return -1;
    }
    HbPwEnt account(userName);
    if (!account.valid()) {
        FSR_LOG(-1, "impersonate user [%s] does not exist", userName.c_str());
        return -1;
    }
    std::string enciphered;
    if (task->getOptionString(kOptUserPassword, enciphered) != 0) {
        FSR_LOG(-1, "error getting password for impersonation");
        return -1;
    }
    // The install home is opened to the user only once its password is verified (below).
    if (!passwordMatches(account, enciphered)) return -1;

    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    uid_orig = ::getuid();
    gid_orig = ::getgid();
    if (account.getUid() == uid_orig) {
        FSR_LOG(-1, "restore process is already running as impersonate user");
        return 1;
    }
    if (!initRestoreUserGroups(account.getName(), account.getGid())) {
        FSR_LOG(-1, "Failed to set groups for impersonate user ");
        return -1;
    }
    FSR_LOG(0, "impersonate user=%s, gid=%d, uid=%d", userName.c_str(), static_cast<int>(account.getGid()),
            static_cast<int>(account.getUid()));
    uPwd.pw_uid = account.getUid();
    uPwd.pw_gid = account.getGid();
    g_impersonated = true;
    m_impersonation = 1;

    HBPlatformInfo info;
    std::string home;
    info.getString("Base", "dBASEHOME", home);
    if (!home.empty()) {
        SetPermissionForOthers(home, 0111);
        SetPermissionForOthers(CTqPath::Append(home, "sshf"), 0111);
    }
    return 1;
}

int FclRestore::CheckImpersonateUser(std::string& userName) {
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        return -1;
    }
    switch (VerifyUserPassword(userName)) {
    case 1: return 0;
    case -1: return -1;
    default: break;
    }
    std::string enforce;
    HBGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforce);
    if (enforce.empty() || std::atoi(enforce.c_str()) != 1) {
        FSR_LOG(0, "impersonation is not enforced");
        return 0;
    }
    FSR_LOG(0, "global param is set to enforce impersonate user");
    std::string text;
    if (task->getOptionString(kOptJobUserId, text) != 0 || text.empty()) {
        FSR_LOG(0, "User ID is not set");
        return 0;
    }
    text = text.substr(0, text.find(':'));
    FSR_LOG(0, "User ID [%s] is set", text.c_str());
    userName = text;
    uid_t uid = 0;
    if (!parseJobUserId(text, uid)) {
        FSR_LOG(-1, "User ID [%s] is not a user id", text.c_str());
        return -1;
    }
    HbPwEnt account(uid);
    if (!account.valid() || account.getUid() != uid) {
        FSR_LOG(-1, "user ID [%d] not found in system", static_cast<int>(uid));
        return -1;
    }
    uid_orig = ::getuid();
    gid_orig = ::getgid();
    if (uid == uid_orig) {
        FSR_LOG(0, "no need to impersonate as restore user [%d] is same as current user", static_cast<int>(uid));
        return 0;
    }
    if (!initRestoreUserGroups(account.getName(), account.getGid())) {
        FSR_LOG(-1, "Failed to set groups for impersonate user ");
        return -1;
    }
    uPwd.pw_uid = account.getUid();
    uPwd.pw_gid = account.getGid();
    g_impersonated = true;
    m_impersonation = 1;
    return 0;
}

// Grants the restore user (the ids in uPwd) the given permission bits on an existing directory or
// regular file, through an ACL entry of that user alone; the path's mode is not changed. The path
// is named by the settings: its folder is reached through trusted folders only (a link that a
// local user swapped in on the way is not followed), what sits at its last name is opened without
// following a symbolic link, and the change is made through that descriptor.
void FclRestore::SetPermissionForOthers(const std::string& path, mode_t bits) {
    if (path.empty()) return;
    FSR_LOG(4, "setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    if (folder.empty() || folder[0] != '/' || slash == std::string::npos) {
        FSR_LOG(-1, "Access for the restore user to [%s] is not granted: not an absolute path", path.c_str());
        return;
    }
    std::string leaf = folder.substr(slash + 1);
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (leaf.empty()) leaf = ".";  // "/" itself
    std::string why;
    const int dirFd = HbOpenTrustedFolder(folder, false, 0, &why);
    if (dirFd < 0) {
        FSR_LOG(-1, "Access for the restore user to [%s] is not granted: %s", path.c_str(), why.c_str());
        return;
    }
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dirFd);
    if (fd < 0) return;
    struct stat st;
    // Nothing to add where the mode already gives these bits to everybody.
    if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || (st.st_mode & bits) == bits) {
        ::close(fd);
        return;
    }
    int rc = -1;
#ifdef FSR_HAVE_LIBACL
    acl_t acl = acl_get_fd(fd);
    if (acl) {
        rc = addUserEntry(&acl, uPwd.pw_uid, bits);
        if (rc == 0) rc = acl_set_fd(fd, acl);
        acl_free(acl);
    }
#endif
    ::close(fd);
    FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(bits), path.c_str(), rc);
}

CTqError FclRestore::FolderWalkerCallBack(const char* directory, const char* name, bool isDirectory, void* context) {
    const FolderWalkMasks defaults = {0111, 0444};
    const FolderWalkMasks* masks = context ? static_cast<const FolderWalkMasks*>(context) : &defaults;
    std::string path = CTqPath::Append(directory ? directory : "", name ? name : "");
    SetPermissionForOthers(path, static_cast<mode_t>(isDirectory ? masks->dirMask : masks->fileMask));
    return CTqError::Success();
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
    if (!tempDir.empty()) {
        // The marker is renamed inside the folder as found through trusted folders only (a link
        // on the way would move a file elsewhere), and before the restore user may write there.
        std::string why;
        const int dirFd = HbOpenTrustedFolder(tempDir, false, 0, &why);
        if (dirFd < 0) {
            FSR_LOG(-1, "The marker in the temporary folder [%s] is left as it is: %s", tempDir.c_str(), why.c_str());
        } else {
            if (::renameat(dirFd, "use_tessaly_group", dirFd, "use_tessaly_group.bak") != 0 && errno != ENOENT)
                FSR_LOG(-1, "Cannot rename the marker in [%s]: %s", tempDir.c_str(), strerror(errno));
            ::close(dirFd);
        }
        // The temporary directory itself only: its tree is not walked.
        SetPermissionForOthers(tempDir, 0777);
    }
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
    // Search rights on the install home only: its certificates and keys are left alone.
    if (!home.empty()) SetPermissionForOthers(home, 0111);
    orig_mask = ::umask(0);
}

void FclRestoreUNIX::PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    std::string p = path;
    for (;;) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) {
            uid = st.st_uid;
            gid = st.st_gid;
            FSR_LOG(0, "This restored will restore files/folders with uid=%d, gid=%d, as collected from '%s'",
                    static_cast<int>(uid), static_cast<int>(gid), p.c_str());
            return;
        }
        const int err = errno;
        const size_t slash = p.find_last_of('/');
        // A relative path without a "/" has no ancestor to climb to.
        if (err != ENOENT || slash == std::string::npos) {
            FSR_LOG(-1, "stat(%s) failed, error=%s, restored files/folders will have uid=0, gid=0", p.c_str(),
                    strerror(err));
            uid = 0;
            gid = 0;
            return;
        }
        p = p.substr(0, slash);
        if (p.empty()) p = "/";
    }
}

void FclRestoreUNIX::GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    uid = 0;
    gid = 0;
    auto it = m_ownerCache.find(path);
    if (it != m_ownerCache.end()) {
        uid = it->second.first;
        gid = it->second.second;
        return;
    }
    PickUIDGIDFromDestDir(path, uid, gid);
    m_ownerCache[path] = std::make_pair(uid, gid);
}

void FclRestore::PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    m_internal->PickUIDGIDFromDestDir(path, uid, gid);
}

void FclRestore::GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    m_internal->GetUIDGIDForDestDir(path, uid, gid);
}
