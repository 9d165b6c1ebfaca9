// The application-free engine: the database user, and owner and mode changes on restored paths.
//
// Paths are reached from the base folder one component at a time through directory descriptors
// opened without following links, and changed through the descriptor of what was reached
// (fchmod, fchown): a link planted anywhere below the base fails the change instead of carrying it
// outside. The process's file-creation mask is never changed; a new directory gets its mode with
// fchmod.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FsrFd.h"
#include "accounts/HbPwEnt.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbPathWalk.h"
#include "objects/clRestorePathSafety.h"
#include "options/EvTask.h"
#include "sdmrestore/AFRestoreLib.h"

namespace {

// Takes the place of a mode of 0 in the permission and folder methods below, so a caller that
// passes 0 gets 0755 and cannot ask for no permissions at all.
constexpr mode_t kDefaultMode = 0755;

// Owns one descriptor and closes it at scope end, whichever return is taken. A failed open (-1)
// may be stored too, since nothing is closed then. Copying is deleted because two owners would
// close the same number twice, the second time perhaps after another thread had been given it.
struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
};

// The components of path below base; false when path is not base itself or beneath it.
bool relativeToBase(const std::string& base, const std::string& path, std::vector<std::string>& comps) {
    // The test below compares text only, so ".." has to be refused first: "/data/r/../x" starts
    // with "/data/r" yet leads out of it.
    if (base.empty() || path.empty() || path[0] != '/' || HbPathHasDotDot(path)) return false;
    std::string b = base;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    // The root needs its own branch: the general test wants a "/" right after the base, and for
    // "/etc" under "/" that character is "e".
    if (b == "/") {
        comps = HbSplitPathComponents(path);
        return true;
    }
    // With base "/data/r", "/data/r/a" passes and leaves "/a"; "/data/r2" has the same prefix but
    // is refused because "2" follows it where "/" must.
    if (path.compare(0, b.size(), b) != 0 || (path.size() > b.size() && path[b.size()] != '/')) return false;
    comps = HbSplitPathComponents(path.substr(b.size()));
    return true;
}

// A directory below at, never through a link.
int openDirNoFollow(int at, const std::string& name) {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Walks to the folder that holds the last component of path and returns its descriptor, which the
// caller must close; leaf receives that last name, neither opened nor created here. On failure it
// returns -1 with errno set, which the callers log. With createMissing, absent folders on the way
// are made with dirMode and, if newDirOwner is given, handed to that account.
int AFRestoreLib::openParentBeneathBase(const std::string& path, std::string& leaf, bool createMissing, mode_t dirMode,
                                        const HbPwEnt* newDirOwner) {
    std::vector<std::string> comps;
    if (!relativeToBase(m_destDirBasePath, path, comps)) {
        FSR_LOG(-1, "Path [%s] is not beneath the base folder [%s]", path.c_str(), m_destDirBasePath.c_str());
        errno = EXDEV;
        return -1;
    }
    // The base is the administrator's own choice, reached from "/" under the rule for links as
    // every destination is; then opened itself, for the owner and mode changes made through it.
    int at = -1;
    {
        FsrFd reached(HbWalkOpenDir(HbWalkPolicy(), m_destDirBasePath));
        if (reached.fd < 0) {
            if (errno == ENOLINK)
                FSR_LOG(-1, "The base folder [%s] is not used: %s", m_destDirBasePath.c_str(),
                        HbRefusedLinkText(HbLastRefusedLink()).c_str());
            return -1;
        }
        at = ::openat(reached.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (at < 0) return -1;
    // path is the base itself. It has no parent beneath the base, so the base's own descriptor is
    // returned with "." as leaf, and callers must test for "." before they use leaf as a name.
    if (comps.empty()) {
        leaf = ".";
        return at;
    }
    leaf = comps.back();
    comps.pop_back();
    for (const std::string& c : comps) {
        bool made = false;
        // A failed mkdirat is not an error here: the folder mostly exists already, and the open
        // that follows decides. made stays false for such a folder, so its mode and owner are not
        // touched.
        if (createMissing && ::mkdirat(at, c.c_str(), dirMode) == 0) made = true;
        int next = openDirNoFollow(at, c);
        // errno is saved before close, which may overwrite it; only one descriptor of the walk is
        // held at a time.
        const int err = errno;
        ::close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        at = next;
        if (made) {
            // The mask may have taken bits off: the mode is set exactly on what was made.
            ::fchmod(at, dirMode);
            if (newDirOwner) {
                FSR_LOG(3, "Set ownership %d %d", static_cast<int>(newDirOwner->getUid()),
                        static_cast<int>(newDirOwner->getGid()));
                // A failed owner change is logged and the walk goes on, so the path is still made.
                if (::fchown(at, newDirOwner->getUid(), newDirOwner->getGid()) != 0)
                    FSR_LOG(-1, "Failed to change the permission for file %s", c.c_str());
            }
        }
    }
    return at;
}

// Settles the user name, either the one given or the restore-user option of the job's task, and
// looks up its ids. The process keeps its own identity here: only m_userName, m_uid and m_gid
// change. The result is 0 in both cases, and a failed look-up leaves the two ids as they were.
int AFRestoreLib::ImpersonateUserAF(bool useGiven, std::string userName) {
    if (useGiven) {
        m_userName = std::move(userName);
        FSR_LOG(0, "impersonate user[%s]", m_userName.c_str());
    } else {
        syncEventJobId();
        std::unique_ptr<EvRstTask> task(EvRstTask::create(m_evEvent.getJobId()));
        std::string fromTask;
        if (task) task->getOptionString(AF_TASK_OPTION_RESTORE_USER, fromTask);
        m_userName = fromTask;
        FSR_LOG(0, "impersonate user(GUI)[%s]", m_userName.c_str());
    }
    struct passwd account;
    std::vector<char> work;
    if (HB_getpwnam(m_userName.c_str(), account, work)) {
        FSR_LOG(0, "user=%s, gid=%d, uid=%d", m_userName.c_str(), static_cast<int>(account.pw_gid),
                static_cast<int>(account.pw_uid));
        m_uid.store(static_cast<int32_t>(account.pw_uid));
        m_gid.store(static_cast<int32_t>(account.pw_gid));
    } else {
        const int err = errno;
        FSR_LOG(-1, "getpwnam() failed for user=<%s>, errno=%d", m_userName.c_str(), err);
    }
    return 0;
}

// Sets the mode and, if the account is known, the owner of something that already exists; nothing
// is created. Only a failed open or mode change gives -1: an unknown user or a refused owner
// change still returns 0.
int AFRestoreLib::SetPermissionAndOwnerForFile(const std::string& path, mode_t mode, const std::string& userName) {
    if (mode == 0) mode = kDefaultMode;
    const HbPwEnt account(userName);
    const bool found = account.valid();
    FSR_LOG(4, "file [%s], mode [%d] user [%s]", path.c_str(), static_cast<int>(mode), userName.c_str());
    std::string leaf;
    int parent = openParentBeneathBase(path, leaf, false, 0, nullptr);
    int fd = -1;
    if (parent >= 0) {
        // O_NONBLOCK keeps the open from waiting for a writer when the leaf is a named pipe. For
        // "." the descriptor is duplicated, so that parent can be closed in either case.
        fd = leaf == "." ? ::dup(parent)
                         : ::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int err = errno;
        ::close(parent);
        errno = err;
    }
    if (fd < 0) {
        FSR_LOG(-1, "Failed to access file [%s], Error code %d", path.c_str(), errno);
        return -1;
    }
    FdCloser guard(fd);
    // The mask drops the file-type bits of a mode taken from stat: 0100644 becomes 0644.
    if (::fchmod(fd, mode & 07777) != 0) {
        FSR_LOG(-1, "Failed to set permission for dir [%s], Error code %d", path.c_str(), errno);
        return -1;
    }
    if (found && ::fchown(fd, account.getUid(), account.getGid()) != 0)
        FSR_LOG(-1, "Failed to change the permission for file %s", path.c_str());
    return 0;
}

// Changes the mode and owner of a folder only if this job made it. Returns 1 when the folder was
// changed, 0 when it was left alone and -1 on failure.
int AFRestoreLib::giveMadeFolderToUser(const std::string& path, mode_t mode, const std::string& userName) {
    if (mode == 0) mode = kDefaultMode;
    std::string leaf;
    int parent = openParentBeneathBase(path, leaf, false, 0, nullptr);
    int fd = -1;
    if (parent >= 0) {
        fd = leaf == "." ? ::dup(parent) : openDirNoFollow(parent, leaf);
        const int err = errno;
        ::close(parent);
        errno = err;
    }
    if (fd < 0) {
        FSR_LOG(-1, "Failed to access folder [%s], Error code %d", path.c_str(), errno);
        return -1;
    }
    FdCloser guard(fd);
    struct stat st;
    // Device and inode are read from the open descriptor, so the folder that is checked is the
    // very one changed below, even if its name is moved meanwhile. A failed fstat counts as not
    // made by the job.
    if (::fstat(fd, &st) != 0 || !FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino)) {
        FSR_LOG(2, "Folder [%s] was there before the job; its owner and mode are left", path.c_str());
        return 0;
    }
    const HbPwEnt account(userName);
    if (::fchmod(fd, mode & 07777) != 0) {
        FSR_LOG(-1, "Failed to set permission for dir [%s], Error code %d", path.c_str(), errno);
        return -1;
    }
    if (account.valid() && ::fchown(fd, account.getUid(), account.getGid()) != 0)
        FSR_LOG(-1, "Failed to change the permission for file %s", path.c_str());
    return 1;
}

// Creates one folder, with its missing parents when recursive is set. An existing path returns 0
// and keeps its mode and owner. The owner is set only on a recursive call with a known user;
// otherwise new folders belong to the process.
int AFRestoreLib::CreateDirAndSetPermission(const std::string& path, int recursive, mode_t mode,
                                            const std::string& userName) {
    if (!userName.empty()) FSR_LOG(0, "User %s", userName.c_str());
    if (mode == 0) mode = kDefaultMode;
    const HbPwEnt account(userName);
    const bool found = account.valid();
    mode &= 07777;

    std::string leaf;
    int parent = openParentBeneathBase(path, leaf, recursive != 0, mode, recursive && found ? &account : nullptr);
    if (parent < 0) {
        FSR_LOG(-1, "Failed to create dir [%s]. Error code %d", path.c_str(), errno);
        return -1;
    }
    FdCloser parentGuard(parent);
    struct stat st;
    // A leaf of "." is the base, which the walk has just opened, so it exists without a look-up.
    if (leaf == "." || ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        FSR_LOG(3, "Directory [%s] already exists", path.c_str());
        return 0;
    }
    if (::mkdirat(parent, leaf.c_str(), mode) != 0) {
        FSR_LOG(-1, "Failed to create dir [%s]. Error code %d", path.c_str(), errno);
        return -1;
    }
    // The new folder is opened without following links and changed through that descriptor. The
    // fchmod is needed because mkdirat applies the process mask: 0775 under a mask of 022 would
    // come out as 0755.
    FdCloser dir(openDirNoFollow(parent, leaf));
    if (dir.fd < 0 || ::fchmod(dir.fd, mode) != 0) {
        FSR_LOG(-1, "Failed to create dir [%s]. Error code %d", path.c_str(), errno);
        return -1;
    }
    if (recursive && found) {
        FSR_LOG(3, "Set ownership %d %d", static_cast<int>(account.getUid()), static_cast<int>(account.getGid()));
        if (::fchown(dir.fd, account.getUid(), account.getGid()) != 0)
            FSR_LOG(-1, "Failed to change the permission for file %s", path.c_str());
    }
    return 0;
}

// Builds a folder and a file name for an item without a usable name. With base "/r" and the
// counter at 3 it gives "/r/UNKNOWN" and "UNKNOWN_3_3.unk", then moves the counter to 4 so the
// next name differs. An empty base fails and uses up no number.
bool AFRestoreLib::FormUnknownFilePaths(const std::string& baseDir, std::string& dir, std::string& name) {
    if (baseDir.empty()) {
        FSR_LOG(-1, "Invalid argument.");
        return false;
    }
    dir = baseDir;
    if (dir.back() != '/') dir += '/';
    dir += "UNKNOWN";
    const std::string n = std::to_string(m_unknownFileCount);
    name = "UNKNOWN_" + n + "_" + n + ".unk";
    ++m_unknownFileCount;
    return true;
}
