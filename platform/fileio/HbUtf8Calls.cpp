/*
 * Passes path and descriptor calls on to the system and gives tests a place to make them fail.
 * Each wrapper first asks takeInjected under a fixed name; a hit returns -1 with the chosen errno
 * before the real call is made, except in close_utf, which still closes. Path forms and descriptor
 * forms share names, so an injected count is used up by whichever form is called first. The table
 * of pending failures belongs to the whole process: a count not used up stays for later calls
 * until it is cleared.
 */
#include "fileio/HbUtf8Calls.h"

#include "fileio/HbLeafOpen.h"
#include "fileio/HbPathWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {
// Failures still owed to one name. A stored count is at least 1, as the entry goes when it reaches
// zero.
struct Injected {
    int err;
    int count;
};
std::mutex g_injectMutex;
std::map<std::string, Injected>& injected() {
    static std::map<std::string, Injected> m;
    return m;
}
bool g_anyInjected = false;

// True (errno set) when a failure was injected for this call.
bool takeInjected(const char* name) {
    if (!g_anyInjected) return false;
    std::lock_guard<std::mutex> lock(g_injectMutex);
    auto it = injected().find(name);
    if (it == injected().end() || it->second.count <= 0) return false;
    int err = it->second.err;
    // With a count of 2 the first call leaves 1 and the second removes the entry, so err was
    // copied out beforehand. errno is set after this because freeing the entry might change it.
    if (--it->second.count == 0) injected().erase(it);
    errno = err;
    return true;
}
}  // namespace

void HbUtf8InjectFailure(const char* name, int errnoValue, int count) {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    if (count <= 0)
        injected().erase(name);
    else
        injected()[name] = Injected{errnoValue, count};
    g_anyInjected = !injected().empty();
}

void HbUtf8ClearInjectedFailures() {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    injected().clear();
    g_anyInjected = false;
}

int open_utf(const char* path, int flags, mode_t mode) {
    if (takeInjected("open_utf")) return -1;
    return ::open(path, flags | O_CLOEXEC, mode);
}
// For opening what exists: O_CREAT and O_TMPFILE need a mode, which this form does not pass on.
int open_utf(const char* path, int flags) {
    if (takeInjected("open_utf")) return -1;
    return ::open(path, flags | O_CLOEXEC);
}
int stat_utf(const char* path, struct stat* st) {
    if (takeInjected("stat_utf")) return -1;
    return ::stat(path, st);
}
int lstat_utf(const char* path, struct stat* st) {
    if (takeInjected("lstat_utf")) return -1;
    return ::lstat(path, st);
}
int mkdir_utf(const char* path, mode_t mode) {
    if (takeInjected("mkdir_utf")) return -1;
    return ::mkdir(path, mode);
}
int chmod_utf(const char* path, mode_t mode) {
    if (takeInjected("chmod_utf")) return -1;
    return ::chmod(path, mode);
}
int lchmod_utf(const char* path, mode_t mode) {
    if (takeInjected("lchmod_utf")) return -1;
    // Linux keeps no mode on symbolic links; for anything else the no-follow call changes the
    // object itself. A C library that cannot do it answers ENOTSUP: report ENOSYS as the
    // contract of this layer says.
    if (::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) {
        struct stat st;
        // lstat may overwrite errno, so both branches set it: an object that is not a link gives
        // ENOSYS, while a link, or a path that cannot be looked at, gives EOPNOTSUPP.
        if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode))
            errno = ENOSYS;
        else
            errno = EOPNOTSUPP;
    }
    return -1;
}
int chown_utf(const char* path, uid_t uid, gid_t gid) {
    if (takeInjected("chown_utf")) return -1;
    return ::chown(path, uid, gid);
}
int lchown_utf(const char* path, uid_t uid, gid_t gid) {
    if (takeInjected("lchown_utf")) return -1;
    return ::lchown(path, uid, gid);
}
int link_utf(const char* existing, const char* newPath) {
    if (takeInjected("link_utf")) return -1;
    // Never through a symbolic link named as the existing member.
    return ::linkat(AT_FDCWD, existing, AT_FDCWD, newPath, 0);
}
int symlink_utf(const char* target, const char* path) {
    if (takeInjected("symlink_utf")) return -1;
    return ::symlink(target, path);
}
ssize_t readlink_utf(const char* path, char* buf, size_t size) {
    if (takeInjected("readlink_utf")) return -1;
    // The answer is a length: no NUL is added, and a target longer than size is cut without an
    // error.
    return ::readlink(path, buf, size);
}
int rename_utf(const char* from, const char* to) {
    if (takeInjected("rename_utf")) return -1;
    return ::rename(from, to);
}
int unlink_utf(const char* path) {
    if (takeInjected("unlink_utf")) return -1;
    return ::unlink(path);
}
int access_utf(const char* path, int mode) {
    if (takeInjected("access_utf")) return -1;
    return ::access(path, mode);
}
int utime_utf(const char* path, const struct utimbuf* times) {
    if (takeInjected("utime_utf")) return -1;
    return ::utime(path, times);
}

int openat_utf(int dirFd, const char* leaf, int flags, mode_t mode) {
    if (takeInjected("open_utf")) return -1;
    return ::openat(dirFd, leaf, flags | O_CLOEXEC, mode);
}
int fstatat_utf(int dirFd, const char* leaf, struct stat* st, int flags) {
    if (takeInjected("lstat_utf")) return -1;
    return ::fstatat(dirFd, leaf, st, flags);
}
int mkdirat_utf(int dirFd, const char* leaf, mode_t mode) {
    if (takeInjected("mkdir_utf")) return -1;
    return ::mkdirat(dirFd, leaf, mode);
}
int fchmodat_nofollow_utf(int dirFd, const char* leaf, mode_t mode) {
    if (takeInjected("lchmod_utf")) return -1;
    return HbFchmodatNoFollow(dirFd, leaf, mode);
}
// noFollowForm only picks which injected failure applies; the change itself goes through fd either
// way, with no name left to resolve.
int held_chown_utf(int fd, uid_t uid, gid_t gid, bool noFollowForm) {
    if (takeInjected(noFollowForm ? "lchown_utf" : "chown_utf")) return -1;
    return HbChownHeld(fd, uid, gid);
}
int held_chmod_utf(int fd, mode_t mode, bool notLink) {
    if (takeInjected("lchmod_utf")) return -1;
    return HbChmodHeld(fd, mode, notLink);
}
int held_utimens_utf(int fd, const struct timespec times[2]) {
    if (takeInjected("utime_utf")) return -1;
    return HbUtimensHeld(fd, times);
}
int fchownat_utf(int dirFd, const char* leaf, uid_t uid, gid_t gid, int flags) {
    if (takeInjected((flags & AT_SYMLINK_NOFOLLOW) ? "lchown_utf" : "chown_utf")) return -1;
    return ::fchownat(dirFd, leaf, uid, gid, flags);
}
int linkat_utf(int oldDirFd, const char* oldLeaf, int newDirFd, const char* newLeaf) {
    if (takeInjected("link_utf")) return -1;
    return ::linkat(oldDirFd, oldLeaf, newDirFd, newLeaf, 0);
}
int unlinkat_utf(int dirFd, const char* leaf, int flags) {
    if (takeInjected("unlink_utf")) return -1;
    return ::unlinkat(dirFd, leaf, flags);
}
int renameat_utf(int oldDirFd, const char* oldLeaf, int newDirFd, const char* newLeaf, unsigned flags) {
    if (takeInjected("rename_utf")) return -1;
    return ::renameat2(oldDirFd, oldLeaf, newDirFd, newLeaf, flags);
}
int linkat_empty_utf(int fd, int newDirFd, const char* newLeaf) {
    if (takeInjected("linkat_empty_utf")) return -1;
    // Linking by descriptor needs CAP_DAC_READ_SEARCH; once refused, the process goes through
    // /proc from then on.
    static std::atomic<bool> refused{false};
    // The /proc name is made only when it is used (a formatted print per file costs more than
    // the link's own work in user space).
    char proc[48];
    auto procName = [&proc, fd]() -> const char* {
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        return proc;
    };
    // The /proc entry is itself a symbolic link to the open file, so AT_SYMLINK_FOLLOW is needed
    // to reach the file. A thread that still reads the old value here merely tries the direct call
    // once more.
    if (refused.load(std::memory_order_relaxed))
        return ::linkat(AT_FDCWD, procName(), newDirFd, newLeaf, AT_SYMLINK_FOLLOW);
    if (::linkat(fd, "", newDirFd, newLeaf, AT_EMPTY_PATH) == 0) return 0;
    const int err = errno;
    // A refusal reads as EPERM or ENOENT; ENOENT may also be a folder that went away, which
    // /proc tells apart.
    if (err != EPERM && err != ENOENT) return -1;
    // Only success through /proc proves that the direct form was refused. If newDirFd's folder is
    // gone, this fails as well, refused stays false and the next file tries the direct form again.
    if (::linkat(AT_FDCWD, procName(), newDirFd, newLeaf, AT_SYMLINK_FOLLOW) == 0) {
        refused.store(true, std::memory_order_relaxed);
        return 0;
    }
    // Both ways failed: the caller gets the errno of the direct call, not that of the /proc
    // attempt.
    errno = err;
    return -1;
}
int close_utf(int fd) {
    if (takeInjected("close_utf")) {
        // The real close may set errno itself, so the injected value is kept across it.
        const int err = errno;
        (void)::close(fd);
        errno = err;
        return -1;
    }
    // Not repeated on EINTR: Linux has released the number by then, and another thread may already
    // have it for a new file.
    return ::close(fd);
}
int utimensat_utf(int dirFd, const char* leaf, const struct timespec times[2], int flags) {
    if (takeInjected("utime_utf")) return -1;
    return ::utimensat(dirFd, leaf, times, flags);
}
