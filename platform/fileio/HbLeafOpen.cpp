#include "fileio/HbLeafOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "fileio/HbUtf8Calls.h"

namespace {
// Three rounds cover a name that changes once between looking and opening; more means somebody
// keeps changing it, and the item fails.
const int kRounds = 3;

int closeKeepingErrno(int fd) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}
}  // namespace

int HbUnlinkIfSame(int dirFd, const char* leaf, const struct stat& st) {
    struct stat now;
    if (::fstatat(dirFd, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = ESTALE;
        return -1;
    }
    return ::unlinkat(dirFd, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

int HbMoveIfSame(int dirFd, const char* leaf, const char* newLeaf, const struct stat* st, bool replace) {
    const auto isSame = [st](const struct stat& now) {
        return !st || (now.st_dev == st->st_dev && now.st_ino == st->st_ino);
    };
    struct stat moved;
    if (renameat_utf(dirFd, leaf, dirFd, newLeaf, RENAME_NOREPLACE) == 0) {
        if (::fstatat(dirFd, newLeaf, &moved, AT_SYMLINK_NOFOLLOW) == 0 && isSame(moved)) return 0;
        (void)renameat_utf(dirFd, newLeaf, dirFd, leaf, RENAME_NOREPLACE);
        errno = ESTALE;
        return -1;
    }
    const bool noFlags = errno == EINVAL;
    if (replace && errno == EEXIST) {
        struct stat old;
        if (::fstatat(dirFd, newLeaf, &old, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISDIR(old.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (renameat_utf(dirFd, leaf, dirFd, newLeaf, RENAME_EXCHANGE) == 0) {
            if (::fstatat(dirFd, newLeaf, &moved, AT_SYMLINK_NOFOLLOW) == 0 && isSame(moved)) {
                // What newLeaf held is under the old name now: it goes, and only it.
                (void)HbUnlinkIfSame(dirFd, leaf, old);
                return 0;
            }
            (void)renameat_utf(dirFd, leaf, dirFd, newLeaf, RENAME_EXCHANGE);
            errno = ESTALE;
            return -1;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    }
    if (replace && (noFlags || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // No exchange here: the object is looked at just before it replaces the name in one step.
        struct stat before;
        if (::fstatat(dirFd, leaf, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!isSame(before)) {
            errno = ESTALE;
            return -1;
        }
        return renameat_utf(dirFd, leaf, dirFd, newLeaf, 0);
    }
    if (!noFlags) return -1;
    // A second name first (a link never replaces one that is taken), then the old name goes.
    if (linkat_utf(dirFd, leaf, dirFd, newLeaf) != 0) return -1;
    if (::fstatat(dirFd, newLeaf, &moved, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!isSame(moved)) {
        (void)HbUnlinkIfSame(dirFd, newLeaf, moved);
        errno = ESTALE;
        return -1;
    }
    return HbUnlinkIfSame(dirFd, leaf, moved);
}

int HbHoldLeaf(int dirFd, const char* leaf, const HbLeafExpect& expect) {
    const int fd = ::openat(dirFd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return closeKeepingErrno(fd);
    bool allowed = expect.count == 0 && (expect.kind == 0 || (st.st_mode & S_IFMT) == (expect.kind & S_IFMT));
    for (int i = 0; i < expect.count && !allowed; ++i)
        allowed = expect.ids[i].dev == st.st_dev && expect.ids[i].ino == st.st_ino;
    if (allowed) return fd;
    ::close(fd);
    errno = ESTALE;
    return -1;
}

int HbChownHeld(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }

// The kernel's mode change that takes a descriptor of any kind (Linux 6.6 on); older headers lack
// its number, which is the same on these processors.
#if !defined(SYS_fchmodat2) && defined(__linux__) && \
    (defined(__x86_64__) || defined(__powerpc64__) || defined(__aarch64__))
#define SYS_fchmodat2 452
#endif

int HbChmodHeld(int fd, mode_t mode, bool notLink) {
    if (!notLink) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
#ifdef SYS_fchmodat2
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
        // A filter that refuses calls it does not know may answer EPERM: /proc tells then.
        if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return -1;
        if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    }
#endif
    // The descriptor's /proc name leads to the object held, whatever its name is now.
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode);
}

int HbUtimensHeld(int fd, const struct timespec times[2]) {
    if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
    // Older kernels take no empty name here: /proc leads to the object held (not a link,
    // which gets no times).
    struct stat st;
    if (errno != EINVAL && errno != ENOENT) return -1;
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::utimensat(AT_FDCWD, proc, times, 0);
}

namespace {
bool seenThere(const HbLeafExpect& seen, const struct stat& st) {
    for (int i = 0; i < seen.count; ++i)
        if (seen.ids[i].dev == st.st_dev && seen.ids[i].ino == st.st_ino) return true;
    return false;
}
}  // namespace

int HbOpenRegularLeaf(int dirFd, const char* leaf, int flags, mode_t mode, bool mayReplace, HbLeafOpenInfo* info,
                      const HbLeafExpect* seen) {
    HbLeafOpenInfo local;
    HbLeafOpenInfo& out = info ? *info : local;
    out = HbLeafOpenInfo();
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int round = 0; round < kRounds; ++round) {
        // Nothing there: the usual case costs one call.
        int fd = ::openat(dirFd, leaf, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            out.created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        struct stat st;
        if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // Something came after the check: neither written into nor removed.
        if (seen && !seenThere(*seen, st)) {
            errno = ESTALE;
            return -1;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // Without blocking: were a FIFO swapped in meanwhile, the open must not wait for a reader.
            fd = ::openat(dirFd, leaf, base | O_NONBLOCK);
            if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) return -1;
            if (fd >= 0) {
                struct stat now;
                if (::fstat(fd, &now) != 0) return closeKeepingErrno(fd);
                if (S_ISREG(now.st_mode) && now.st_nlink == 1 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
                    int fl = ::fcntl(fd, F_GETFL);
                    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return closeKeepingErrno(fd);
                    if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) return closeKeepingErrno(fd);
                    out.before = now;
                    return fd;
                }
                ::close(fd);
            }
            continue;  // it changed under us: look again
        }
        // A link, device, FIFO, socket or a file with other names: never written into.
        if (!mayReplace) {
            errno = EEXIST;
            return -1;
        }
        if (HbUnlinkIfSame(dirFd, leaf, st) != 0 && errno != ENOENT && errno != ESTALE) return -1;
        out.replaced = true;
    }
    errno = EAGAIN;
    return -1;
}
