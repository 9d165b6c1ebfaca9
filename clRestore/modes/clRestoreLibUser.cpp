// Restore as another user: the identity check at start-up, the access the restore user gets to
// the agent's own directories, and the owners that items restored below a destination get.
//
// The restore user gets nothing it does not need: the engine's own logs are written through
// descriptors the process opened before it took the user's ids; the agent's log folder, its lock
// folder, the temporary folder (and its marker) and the install home are left as they are. The
// job-results folders, which the job reads and writes while it runs as the user, give that user
// alone search rights through an ACL entry for the job only: the job takes back exactly what it
// added when it ends. No folder's mode is widened for everybody.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "CTqError.h"
#include "PerfCounter.h"
#include "FsrJobOptions.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibUser.h"
#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "config/HBGlobalParam.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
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
// buffer that is wiped before this returns. why says what is wrong, and what would work.
bool passwordMatches(const HbPwEnt& account, std::string& enciphered, std::string& why) {
    std::vector<char> plain(enciphered.size() / 2 + 1, 0);
    int len = static_cast<int>(plain.size());
    bool ok = false;
    if (HBPassword::decrypt(enciphered.c_str(), plain.data(), len, &why) != 0) {
        FSR_LOG(-1, "cannot decipher the password of user [%s]%s%s", account.getName().c_str(), why.empty() ? "" : ": ",
                why.c_str());
        if (why.empty()) why = "the job's password for [" + account.getName() + "] cannot be deciphered";
    } else {
        FSR_LOG(0, "verifying passwd for user [%s]", account.getName().c_str());
        CTqError e = account.checkPassword(plain.data(), &why);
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

// Opens what sits at an agent path named by the settings: its folder reached through trusted folders
// only (a link that a local user swapped in on the way is not followed), its last name without
// following a symbolic link. -1 with the reason logged.
int openAgentPath(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    if (folder.empty() || folder[0] != '/' || slash == std::string::npos) {
        FSR_LOG(-1, "Access for the restore user to [%s] is not granted: not an absolute path", path.c_str());
        return -1;
    }
    std::string leaf = folder.substr(slash + 1);
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (leaf.empty()) leaf = ".";  // "/" itself
    std::string why;
    const int dirFd = HbOpenTrustedFolder(folder, false, 0, &why);
    if (dirFd < 0) {
        FSR_LOG(-1, "Access for the restore user to [%s] is not granted: %s", path.c_str(), why.c_str());
        return -1;
    }
    const int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dirFd);
    return fd;
}

#ifdef FSR_HAVE_LIBACL
unsigned permsOf(acl_entry_t entry) {
    acl_permset_t p;
    if (acl_get_permset(entry, &p) != 0) return 0;
    return (acl_get_perm(p, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(p, ACL_WRITE) == 1 ? 2u : 0u) |
           (acl_get_perm(p, ACL_EXECUTE) == 1 ? 1u : 0u);
}

int setPerms(acl_entry_t entry, unsigned perms) {
    acl_permset_t p;
    if (acl_get_permset(entry, &p) != 0 || acl_clear_perms(p) != 0) return -1;
    if ((perms & 4) && acl_add_perm(p, ACL_READ) != 0) return -1;
    if ((perms & 2) && acl_add_perm(p, ACL_WRITE) != 0) return -1;
    if ((perms & 1) && acl_add_perm(p, ACL_EXECUTE) != 0) return -1;
    return acl_set_permset(entry, p);
}

// The entries of acl that matter here: the named user's (uid), the mask, the owning group's, and
// whether any other named user or group entry is left.
struct AclEntries {
    acl_entry_t user = nullptr, mask = nullptr, groupObj = nullptr;
    bool otherNamed = false;
};
AclEntries entriesOf(acl_t acl, uid_t uid) {
    AclEntries found;
    acl_entry_t e;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(e, &tag) != 0) continue;
        if (tag == ACL_MASK) found.mask = e;
        if (tag == ACL_GROUP_OBJ) found.groupObj = e;
        if (tag == ACL_GROUP) found.otherNamed = true;
        if (tag != ACL_USER) continue;
        uid_t* q = static_cast<uid_t*>(acl_get_qualifier(e));
        if (q && *q == uid)
            found.user = e;
        else
            found.otherNamed = true;
        acl_free(q);
    }
    return found;
}

// Gives uid the permission bits on what fd is, through its own ACL entry; the mask is widened by
// those bits only (never recomputed, which could widen other entries further). Answers whether
// anything changed, with what it was in *grant.
bool addUserEntry(int fd, uid_t uid, mode_t bits, FsrAgentGrant* grant) {
    const unsigned wanted = ((bits & 0444) ? 4u : 0u) | ((bits & 0222) ? 2u : 0u) | ((bits & 0111) ? 1u : 0u);
    acl_t acl = acl_get_fd(fd);
    if (!acl) return false;
    AclEntries found = entriesOf(acl, uid);
    grant->madeEntry = found.user == nullptr;
    grant->prevPerms = found.user ? permsOf(found.user) : 0;
    grant->madeMask = found.mask == nullptr;
    grant->prevMask = found.mask ? permsOf(found.mask) : 0;
    grant->setPerms = grant->prevPerms | wanted;
    grant->setMask = (found.mask ? grant->prevMask : (found.groupObj ? permsOf(found.groupObj) : 0)) | wanted;
    bool changed = false;
    if (grant->setPerms != grant->prevPerms || grant->madeEntry || grant->setMask != grant->prevMask ||
        grant->madeMask) {
        int rc = 0;
        if (!found.user) {
            rc = acl_create_entry(&acl, &found.user);
            if (rc == 0) rc = acl_set_tag_type(found.user, ACL_USER);
            if (rc == 0) rc = acl_set_qualifier(found.user, &uid);
        }
        if (rc == 0) rc = setPerms(found.user, grant->setPerms);
        if (rc == 0 && !found.mask) {
            rc = acl_create_entry(&acl, &found.mask);
            if (rc == 0) rc = acl_set_tag_type(found.mask, ACL_MASK);
        }
        if (rc == 0) rc = setPerms(found.mask, grant->setMask);
        if (rc == 0) rc = acl_valid(acl);
        if (rc == 0) rc = acl_set_fd(fd, acl);
        changed = rc == 0;
    }
    acl_free(acl);
    return changed;
}

// Takes back what addUserEntry gave, each entry only while it is as the grant left it.
int removeUserEntry(int fd, uid_t uid, const FsrAgentGrant& grant) {
    acl_t acl = acl_get_fd(fd);
    if (!acl) return -1;
    AclEntries found = entriesOf(acl, uid);
    int rc = 0;
    if (found.user && permsOf(found.user) == grant.setPerms) {
        if (grant.madeEntry) {
            rc = acl_delete_entry(acl, found.user);
            found = entriesOf(acl, uid);
        } else {
            rc = setPerms(found.user, grant.prevPerms);
        }
    }
    if (rc == 0 && found.mask && permsOf(found.mask) == grant.setMask) {
        if (!grant.madeMask)
            rc = setPerms(found.mask, grant.prevMask);
        else if (!found.user && !found.otherNamed)
            rc = acl_delete_entry(acl, found.mask);
    }
    if (rc == 0) rc = acl_valid(acl);
    if (rc == 0) rc = acl_set_fd(fd, acl);
    acl_free(acl);
    return rc;
}
#endif

// Gives the restore user the bits on an existing directory or regular file at path; false when
// nothing was changed (nothing there, the mode gives them to everybody already, or the change failed).
bool grantRestoreUser(const std::string& path, mode_t bits, FsrAgentGrant* grant) {
    if (path.empty()) return false;
    FSR_LOG(4, "setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
    const int fd = openAgentPath(path);
    if (fd < 0) return false;
    struct stat st;
    bool changed = false;
    // Nothing to add where the mode already gives these bits to everybody.
    if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & bits) != bits) {
        grant->path = path;
        grant->dev = st.st_dev;
        grant->ino = st.st_ino;
#ifdef FSR_HAVE_LIBACL
        changed = addUserEntry(fd, uPwd.pw_uid, bits, grant);
#endif
        FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(bits), path.c_str(),
                changed ? 0 : -1);
    }
    ::close(fd);
    return changed;
}

}  // namespace

std::string FclRestore::impersonationFailureText(const std::string& why) {
    std::string text = "Restore: Error impersonating as user. ";
    if (!why.empty()) text += "The restore user cannot be used: " + why + ".";
    return text;
}

int FclRestore::VerifyUserPassword(std::string& userName) {
    m_identityRefusal.clear();
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        m_identityRefusal = "the job's task options cannot be read (the log says why)";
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
        m_identityRefusal = "the job names no user to restore as; name an account of this host";
        return -1;
    }
    HbPwEnt account(userName);
    if (!account.valid()) {
        FSR_LOG(-1, "impersonate user [%s] does not exist", userName.c_str());
        m_identityRefusal = "this host has no account named [" + userName + "]; name an account of this host";
        return -1;
    }
    std::string enciphered;
    if (task->getOptionString(kOptUserPassword, enciphered) != 0) {
        FSR_LOG(-1, "error getting password for impersonation");
        m_identityRefusal = "the job carries no password for [" + userName + "]; give the account's password";
        return -1;
    }
    // Nothing of the agent is opened to the user for the password check.
    if (!passwordMatches(account, enciphered, m_identityRefusal)) return -1;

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
        m_identityRefusal = "the groups of [" + account.getName() + "] cannot be taken (" + std::strerror(errno) +
                            "); check the account's group entries";
        return -1;
    }
    FSR_LOG(0, "impersonate user=%s, gid=%d, uid=%d", userName.c_str(), static_cast<int>(account.getGid()),
            static_cast<int>(account.getUid()));
    uPwd.pw_uid = account.getUid();
    uPwd.pw_gid = account.getGid();
    g_impersonated = true;
    m_impersonation = 1;
    return 1;
}

int FclRestore::CheckImpersonateUser(std::string& userName) {
    m_identityRefusal.clear();
    boost::shared_ptr<EvRstTask> task;
    CTqError e = m_internal->getRestoreTaskObject(getJobID(), task, false);
    if (e.IsError()) {
        FSR_LOG(-1, "%s", e.AsString().c_str());
        m_identityRefusal = "the job's task options cannot be read (the log says why)";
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
        m_identityRefusal = "the job's user id [" + text + "] is not a number; give the uid of an account of this host";
        return -1;
    }
    HbPwEnt account(uid);
    if (!account.valid() || account.getUid() != uid) {
        FSR_LOG(-1, "user ID [%d] not found in system", static_cast<int>(uid));
        m_identityRefusal =
            "this host has no account with uid " + std::to_string(uid) + "; give the uid of an account of this host";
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
        m_identityRefusal = "the groups of [" + account.getName() + "] cannot be taken (" + std::strerror(errno) +
                            "); check the account's group entries";
        return -1;
    }
    uPwd.pw_uid = account.getUid();
    uPwd.pw_gid = account.getGid();
    g_impersonated = true;
    m_impersonation = 1;
    return 0;
}

void FclRestore::openAgentDirsToRestoreUser() {
    // The engine's logs stay writable through descriptors opened now, while the process has its own
    // ids: the user gets no rights on the log folder, its files or its lock folder.
    CLogWriterInterface::instance().openLogFiles(m_perfCounters && m_perfCounters->isEnabled());
    // The job's settings likewise: read now, and later through the descriptor opened now (the
    // host keeps them for root alone). A setting the job reads first at an item (sockets, owner
    // errors, the write block size) is then the job's own, not a default.
    std::string why;
    if (!HBPlatformInfo::holdSettings(&why))
        FSR_LOG(-1, "The job's settings are not kept for the restore user: %s", why.c_str());
    // The job-results folders (and their parents), which the job reads and writes while it runs as
    // the user: search rights, for this job only.
    if (m_jobResultsDir) {
        const std::string d = m_jobResultsDir;
        const std::string parent = d.substr(0, d.find_last_of('/'));
        for (const std::string& p :
             {d, parent, parent.substr(0, parent.find_last_of('/')), CTqPath::Append(d, "HB_JobResults")}) {
            FsrAgentGrant grant;
            if (grantRestoreUser(p, 0111, &grant)) m_agentGrants.push_back(grant);
        }
    }
    orig_mask = ::umask(0);
}

void FclRestore::revokeAgentDirsFromRestoreUser() {
    HBPlatformInfo::releaseSettings();
    // Last granted, first taken back.
    for (auto it = m_agentGrants.rbegin(); it != m_agentGrants.rend(); ++it) {
        const int fd = openAgentPath(it->path);
        struct stat st;
        int rc = -1;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == it->dev && st.st_ino == it->ino) {
#ifdef FSR_HAVE_LIBACL
            rc = removeUserEntry(fd, uPwd.pw_uid, *it);
#endif
        }
        if (rc != 0)
            FSR_LOG(-1,
                    "The restore user's access to [%s] could not be taken back (it is no longer the folder "
                    "the job opened, or its ACL could not be changed)",
                    it->path.c_str());
        if (fd >= 0) ::close(fd);
    }
    m_agentGrants.clear();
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
