// A fault injector preloaded into a program under test (LD_PRELOAD): the Nth call of one family of
// file-system calls that acts on a path below a given folder fails with a given errno, and with a
// full disk every later one too, as on a disk that stays full. Unlike a tracer it leaves the process
// free to run its leak check at exit, and it picks the call by what it acts on rather than by a
// per-thread count. One family acts on no path: every thread start of the program counts there
// (a thread limit reached fails it with EAGAIN). It also records which families a job calls below the folder, so that a
// table of faults can be made from what the program does rather than from a written list.
//
//   FSR_FAULT_CALL   a family (see kFamilies), or the first words of several: "rename" is every
//                    rename-*, "open" every open-* (every open of a path below the folder),
//                    "xattr-acl" both kinds of ACL
//   FSR_FAULT_UNDER  only calls on paths below this folder count ("thread-start": every thread
//                    start of the program counts, in the order the program makes them)
//   FSR_FAULT_NTH    the call that fails, from 1; 0 only counts
//   FSR_FAULT_ERRNO  the errno it fails with
//   FSR_FAULT_STICKY 1: every later counted call fails too
//   FSR_FAULT_REPORT a file that gets "calls N injected M" when the program ends
//   FSR_FAULT_RECORD a file that gets one line "family N" for each family called N > 0 times below
//                    the folder when the program ends
//   FSR_FAULT_THREADS a file that gets one line "family N" for each family that N > 0 threads of
//                    the program called below the folder, when it ends
//   FSR_FAULT_HOLD   a path: the chosen call does not fail but waits before it is made, until a
//                    test has done what it does in between: it writes a byte into the FIFO
//                    <path>.at, then reads one from the FIFO <path>.go
//   FSR_FAULT_AFTER  a path: calls count only once a folder was made, or anything renamed, at
//                    that very name (what happens right after an object reaches its name)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The families, each the calls that change the destination in one way, the reads a tool makes of
// its sources, and its looks at what is there (stat and its kin, and reads of extended attributes:
// they change nothing, and are counted where a test bounds what a job pays). A family that is the
// first words of another ends before a '-' of that one's name (see chosen()).
enum Family {
    F_WRITE,
    F_FTRUNCATE,
    F_FALLOCATE,
    F_FSYNC,
    F_SYNCFS,
    F_OPEN_CREAT,
    F_OPEN_TMPFILE,
    F_OPEN_PLAIN,
    F_XATTR_USER,
    F_XATTR_ACL_ACCESS,
    F_XATTR_ACL_DEFAULT,
    F_XATTR_REMOVE,
    F_CHOWN,
    F_CHMOD,
    F_UTIMENS,
    F_LINK,
    F_RENAME_PLAIN,
    F_RENAME_EXCHANGE,
    F_RENAME_NOREPLACE,
    F_MKDIR,
    F_SYMLINK,
    F_MKNOD,
    F_UNLINK,
    F_RMDIR,
    F_READ,
    F_LOOK,
    F_THREAD_START,
    F_COUNT
};
static const char* const kFamilies[F_COUNT] = {"write",
                                               "ftruncate",
                                               "fallocate",
                                               "fsync",
                                               "syncfs",
                                               "open-creat",
                                               "open-tmpfile",
                                               "open-plain",
                                               "xattr-user",
                                               "xattr-acl-access",
                                               "xattr-acl-default",
                                               "xattr-remove",
                                               "chown",
                                               "chmod",
                                               "utimens",
                                               "link",
                                               "rename-plain",
                                               "rename-exchange",
                                               "rename-noreplace",
                                               "mkdir",
                                               "symlink",
                                               "mknod",
                                               "unlink",
                                               "rmdir",
                                               "read",
                                               "look",
                                               "thread-start"};

static int g_chosen[F_COUNT];
static int g_record;
static const char* g_under;
static size_t g_underLen;
static long g_nth;
static int g_errno;
static int g_sticky;
static const char* g_hold;
static const char* g_after;
static atomic_int g_afterMet;
static atomic_long g_calls;
static atomic_long g_injected;
static atomic_long g_recorded[F_COUNT];
static atomic_long g_threads[F_COUNT];
// The families this thread called below the folder (counted in g_threads).
static __thread unsigned long long t_called;
_Static_assert(F_COUNT <= 64, "a thread's families are bits of one word");

// The family, or the first words of several, that FSR_FAULT_CALL names.
static int chosen(const char* call, const char* family) {
    const size_t n = strlen(call);
    return strncmp(call, family, n) == 0 && (family[n] == 0 || family[n] == '-');
}

__attribute__((constructor)) static void faultInit(void) {
    const char* call = getenv("FSR_FAULT_CALL");
    for (int f = 0; call && *call && f < F_COUNT; ++f) g_chosen[f] = chosen(call, kFamilies[f]);
    g_record = getenv("FSR_FAULT_RECORD") != NULL || getenv("FSR_FAULT_THREADS") != NULL;
    g_under = getenv("FSR_FAULT_UNDER");
    g_underLen = g_under ? strlen(g_under) : 0;
    const char* n = getenv("FSR_FAULT_NTH");
    g_nth = n ? atol(n) : 0;
    const char* e = getenv("FSR_FAULT_ERRNO");
    g_errno = e ? atoi(e) : EIO;
    const char* s = getenv("FSR_FAULT_STICKY");
    g_sticky = s && *s == '1';
    g_hold = getenv("FSR_FAULT_HOLD");
    g_after = getenv("FSR_FAULT_AFTER");
}

// Raw system calls: the library's own would come back here.
static void writeFile(const char* path, const char* text, size_t len) {
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!syscall(SYS_write, fd, text, len);
    syscall(SYS_close, fd);
}

static void writeCounts(const char* path, atomic_long* counts) {
    char text[F_COUNT * 48];
    size_t len = 0;
    for (int f = 0; f < F_COUNT; ++f) {
        const long n = atomic_load(&counts[f]);
        if (n > 0) len += (size_t)snprintf(text + len, sizeof text - len, "%s %ld\n", kFamilies[f], n);
    }
    writeFile(path, text, len);
}

__attribute__((destructor)) static void faultReport(void) {
    const char* path = getenv("FSR_FAULT_REPORT");
    if (path) {
        char line[96];
        const int len =
            snprintf(line, sizeof line, "calls %ld injected %ld\n", atomic_load(&g_calls), atomic_load(&g_injected));
        if (len > 0) writeFile(path, line, (size_t)len);
    }
    const char* record = getenv("FSR_FAULT_RECORD");
    if (record) writeCounts(record, g_recorded);
    const char* threads = getenv("FSR_FAULT_THREADS");
    if (threads) writeCounts(threads, g_threads);
}

static int underFolder(const char* path) {
    return g_under && strncmp(path, g_under, g_underLen) == 0 && (path[g_underLen] == '/' || path[g_underLen] == 0);
}

// A descriptor is below the folder when the file it holds is, however it was opened: the kernel's
// name for it is the file's path now, an unnamed file's being its folder's with "/#inode (deleted)".
static int fdBelow(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return underFolder(path);
}

// A descriptor's /proc name stands for what the descriptor holds.
static int below(const char* path) {
    static const char kProcFd[] = "/proc/self/fd/";
    if (strncmp(path, kProcFd, sizeof kProcFd - 1) == 0) {
        char* end = NULL;
        const long fd = strtol(path + sizeof kProcFd - 1, &end, 10);
        if (end && *end == 0 && fd >= 0) return fdBelow((int)fd);
    }
    return underFolder(path);
}

static int atBelow(int dirfd, const char* name) {
    if (!name) return 0;
    if (name[0] == '/') return below(name);
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof cwd) && underFolder(cwd);
    }
    return fdBelow(dirfd);
}

// A null name stands for dirfd itself (the kernel takes it so, although the library's header says
// the name is never null).
static int atOrFdBelow(int dirfd, const char* name) { return name ? atBelow(dirfd, name) : fdBelow(dirfd); }

// An object reached the name (dirfd, name) with rc 0: calls count from now on when it is the name
// FSR_FAULT_AFTER gives.
static void reached(int rc, int dirfd, const char* name) {
    if (rc != 0 || !g_after || !name || atomic_load(&g_afterMet)) return;
    const int err = errno;
    char path[PATH_MAX] = "";
    if (name[0] == '/') {
        snprintf(path, sizeof path, "%s", name);
    } else if (dirfd == AT_FDCWD) {
        if (getcwd(path, sizeof path)) snprintf(path + strlen(path), sizeof path - strlen(path), "/%s", name);
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = 0;
        if (n > 0) snprintf(path + n, sizeof path - (size_t)n, "/%s", name);
    }
    if (strcmp(path, g_after) == 0) atomic_store(&g_afterMet, 1);
    errno = err;
}

// Tells the test that the chosen call is about to be made, and waits for its word to go on (raw
// system calls: the library's own would come back here).
static void holdHere(void) {
    const int err = errno;
    char at[PATH_MAX], go[PATH_MAX], b = 'h';
    snprintf(at, sizeof at, "%s.at", g_hold);
    snprintf(go, sizeof go, "%s.go", g_hold);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, at, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!syscall(SYS_write, fd, &b, 1);
        syscall(SYS_close, fd);
    }
    fd = (int)syscall(SYS_openat, AT_FDCWD, go, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!syscall(SYS_read, fd, &b, 1);
        syscall(SYS_close, fd);
    }
    errno = err;
}

// Whether this call of the family, which acts below the folder when `hit`, fails now.
static int fails(enum Family family, int hit) {
    if (!hit) return 0;
    atomic_fetch_add(&g_recorded[family], 1);
    if (!(t_called & (1ULL << family))) {
        t_called |= 1ULL << family;
        atomic_fetch_add(&g_threads[family], 1);
    }
    if (!g_chosen[family] || (g_after && !atomic_load(&g_afterMet))) return 0;
    const long n = atomic_fetch_add(&g_calls, 1) + 1;
    if (g_nth <= 0 || n < g_nth || (n > g_nth && !g_sticky)) return 0;
    atomic_fetch_add(&g_injected, 1);
    if (g_hold) {
        holdHere();
        return 0;
    }
    errno = g_errno;
    return 1;
}

// The target is looked at only when the family is chosen or recorded.
#define FAILS(family, target) ((g_chosen[family] || g_record) && fails(family, target))
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buf, size_t n) {
    if (FAILS(F_WRITE, fdBelow(fd))) return -1;
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (FAILS(F_WRITE, fdBelow(fd))) return -1;
    return REAL("pwrite", ssize_t(*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    if (FAILS(F_WRITE, fdBelow(fd))) return -1;
    return REAL("pwrite64", ssize_t(*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
    if (FAILS(F_WRITE, fdBelow(fd))) return -1;
    return REAL("writev", ssize_t(*)(int, const struct iovec*, int))(fd, iov, n);
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t at) {
    if (FAILS(F_WRITE, fdBelow(fd))) return -1;
    return REAL("pwritev", ssize_t(*)(int, const struct iovec*, int, off_t))(fd, iov, n, at);
}

// Reads at an offset, as a program reads a source file ("read"; the loader's own reads of libraries
// never come here).
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    if (FAILS(F_READ, fdBelow(fd))) return -1;
    return REAL("pread", ssize_t(*)(int, void*, size_t, off_t))(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
    if (FAILS(F_READ, fdBelow(fd))) return -1;
    return REAL("pread64", ssize_t(*)(int, void*, size_t, off_t))(fd, buf, n, at);
}

int ftruncate(int fd, off_t len) {
    if (FAILS(F_FTRUNCATE, fdBelow(fd))) return -1;
    return REAL("ftruncate", int (*)(int, off_t))(fd, len);
}

int fallocate(int fd, int mode, off_t at, off_t len) {
    if (FAILS(F_FALLOCATE, fdBelow(fd))) return -1;
    return REAL("fallocate", int (*)(int, int, off_t, off_t))(fd, mode, at, len);
}

int fsync(int fd) {
    if (FAILS(F_FSYNC, fdBelow(fd))) return -1;
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
    if (FAILS(F_FSYNC, fdBelow(fd))) return -1;
    return REAL("fdatasync", int (*)(int))(fd);
}

int syncfs(int fd) {
    if (FAILS(F_SYNCFS, fdBelow(fd))) return -1;
    return REAL("syncfs", int (*)(int))(fd);
}

// A look at a name, or at what a descriptor holds ("look").
int stat(const char* path, struct stat* st) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("stat", int (*)(const char*, struct stat*))(path, st);
}

int lstat(const char* path, struct stat* st) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("lstat", int (*)(const char*, struct stat*))(path, st);
}

int fstat(int fd, struct stat* st) {
    if (FAILS(F_LOOK, fdBelow(fd))) return -1;
    return REAL("fstat", int (*)(int, struct stat*))(fd, st);
}

// An empty name with AT_EMPTY_PATH looks at dirfd itself.
static int lookBelow(int dirfd, const char* name, int flags) {
    return name && name[0] == 0 && (flags & AT_EMPTY_PATH) ? fdBelow(dirfd) : atOrFdBelow(dirfd, name);
}

int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    if (FAILS(F_LOOK, lookBelow(dirfd, name, flags))) return -1;
    return REAL("fstatat", int (*)(int, const char*, struct stat*, int))(dirfd, name, st, flags);
}

int stat64(const char* path, struct stat64* st) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("stat64", int (*)(const char*, struct stat64*))(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("lstat64", int (*)(const char*, struct stat64*))(path, st);
}

int fstat64(int fd, struct stat64* st) {
    if (FAILS(F_LOOK, fdBelow(fd))) return -1;
    return REAL("fstat64", int (*)(int, struct stat64*))(fd, st);
}

int fstatat64(int dirfd, const char* name, struct stat64* st, int flags) {
    if (FAILS(F_LOOK, lookBelow(dirfd, name, flags))) return -1;
    return REAL("fstatat64", int (*)(int, const char*, struct stat64*, int))(dirfd, name, st, flags);
}

int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st) {
    if (FAILS(F_LOOK, lookBelow(dirfd, name, flags))) return -1;
    return REAL("statx", int (*)(int, const char*, int, unsigned, struct statx*))(dirfd, name, flags, mask, st);
}

// A read of an extended attribute (an ACL's too) looks at what is there as well.
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (FAILS(F_LOOK, fdBelow(fd))) return -1;
    return REAL("fgetxattr", ssize_t(*)(int, const char*, void*, size_t))(fd, name, value, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("getxattr", ssize_t(*)(const char*, const char*, void*, size_t))(path, name, value, size);
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    if (FAILS(F_LOOK, atBelow(AT_FDCWD, path))) return -1;
    return REAL("lgetxattr", ssize_t(*)(const char*, const char*, void*, size_t))(path, name, value, size);
}

// An ACL is an extended attribute of the system's own names.
static enum Family xattrFamily(const char* name) {
    if (name && strcmp(name, "system.posix_acl_access") == 0) return F_XATTR_ACL_ACCESS;
    if (name && strcmp(name, "system.posix_acl_default") == 0) return F_XATTR_ACL_DEFAULT;
    return F_XATTR_USER;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (FAILS(xattrFamily(name), fdBelow(fd))) return -1;
    return REAL("fsetxattr", int (*)(int, const char*, const void*, size_t, int))(fd, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    if (FAILS(xattrFamily(name), atBelow(AT_FDCWD, path))) return -1;
    return REAL("setxattr", int (*)(const char*, const char*, const void*, size_t, int))(path, name, value, size,
                                                                                         flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    if (FAILS(xattrFamily(name), atBelow(AT_FDCWD, path))) return -1;
    return REAL("lsetxattr", int (*)(const char*, const char*, const void*, size_t, int))(path, name, value, size,
                                                                                          flags);
}

int fremovexattr(int fd, const char* name) {
    if (FAILS(F_XATTR_REMOVE, fdBelow(fd))) return -1;
    return REAL("fremovexattr", int (*)(int, const char*))(fd, name);
}

int removexattr(const char* path, const char* name) {
    if (FAILS(F_XATTR_REMOVE, atBelow(AT_FDCWD, path))) return -1;
    return REAL("removexattr", int (*)(const char*, const char*))(path, name);
}

int lremovexattr(const char* path, const char* name) {
    if (FAILS(F_XATTR_REMOVE, atBelow(AT_FDCWD, path))) return -1;
    return REAL("lremovexattr", int (*)(const char*, const char*))(path, name);
}

int fchown(int fd, uid_t uid, gid_t gid) {
    if (FAILS(F_CHOWN, fdBelow(fd))) return -1;
    return REAL("fchown", int (*)(int, uid_t, gid_t))(fd, uid, gid);
}

int fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags) {
    if (FAILS(F_CHOWN, atOrFdBelow(dirfd, name))) return -1;
    return REAL("fchownat", int (*)(int, const char*, uid_t, gid_t, int))(dirfd, name, uid, gid, flags);
}

int chown(const char* path, uid_t uid, gid_t gid) {
    if (FAILS(F_CHOWN, atBelow(AT_FDCWD, path))) return -1;
    return REAL("chown", int (*)(const char*, uid_t, gid_t))(path, uid, gid);
}

int lchown(const char* path, uid_t uid, gid_t gid) {
    if (FAILS(F_CHOWN, atBelow(AT_FDCWD, path))) return -1;
    return REAL("lchown", int (*)(const char*, uid_t, gid_t))(path, uid, gid);
}

int fchmod(int fd, mode_t mode) {
    if (FAILS(F_CHMOD, fdBelow(fd))) return -1;
    return REAL("fchmod", int (*)(int, mode_t))(fd, mode);
}

int fchmodat(int dirfd, const char* name, mode_t mode, int flags) {
    if (FAILS(F_CHMOD, atBelow(dirfd, name))) return -1;
    return REAL("fchmodat", int (*)(int, const char*, mode_t, int))(dirfd, name, mode, flags);
}

int chmod(const char* path, mode_t mode) {
    if (FAILS(F_CHMOD, atBelow(AT_FDCWD, path))) return -1;
    return REAL("chmod", int (*)(const char*, mode_t))(path, mode);
}

int futimens(int fd, const struct timespec times[2]) {
    if (FAILS(F_UTIMENS, fdBelow(fd))) return -1;
    return REAL("futimens", int (*)(int, const struct timespec*))(fd, times);
}

int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags) {
    if (FAILS(F_UTIMENS, atOrFdBelow(dirfd, name))) return -1;
    return REAL("utimensat", int (*)(int, const char*, const struct timespec*, int))(dirfd, name, times, flags);
}

int linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname, int flags) {
    if (FAILS(F_LINK, atBelow(newdirfd, newname))) return -1;
    return REAL("linkat", int (*)(int, const char*, int, const char*, int))(olddirfd, oldname, newdirfd, newname,
                                                                            flags);
}

int link(const char* oldname, const char* newname) {
    if (FAILS(F_LINK, atBelow(AT_FDCWD, newname))) return -1;
    return REAL("link", int (*)(const char*, const char*))(oldname, newname);
}

static enum Family renameFamily(unsigned flags) {
    if (flags & RENAME_EXCHANGE) return F_RENAME_EXCHANGE;
    if (flags & RENAME_NOREPLACE) return F_RENAME_NOREPLACE;
    return F_RENAME_PLAIN;
}

int renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname, unsigned flags) {
    if (FAILS(renameFamily(flags), atBelow(newdirfd, newname))) return -1;
    const int rc = REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned))(olddirfd, oldname, newdirfd,
                                                                                            newname, flags);
    reached(rc, newdirfd, newname);
    return rc;
}

int renameat(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
    if (FAILS(F_RENAME_PLAIN, atBelow(newdirfd, newname))) return -1;
    const int rc = REAL("renameat", int (*)(int, const char*, int, const char*))(olddirfd, oldname, newdirfd, newname);
    reached(rc, newdirfd, newname);
    return rc;
}

int rename(const char* oldname, const char* newname) {
    if (FAILS(F_RENAME_PLAIN, atBelow(AT_FDCWD, newname))) return -1;
    const int rc = REAL("rename", int (*)(const char*, const char*))(oldname, newname);
    reached(rc, AT_FDCWD, newname);
    return rc;
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    if (FAILS(F_MKDIR, atBelow(dirfd, name))) return -1;
    const int rc = REAL("mkdirat", int (*)(int, const char*, mode_t))(dirfd, name, mode);
    reached(rc, dirfd, name);
    return rc;
}

int mkdir(const char* name, mode_t mode) {
    if (FAILS(F_MKDIR, atBelow(AT_FDCWD, name))) return -1;
    const int rc = REAL("mkdir", int (*)(const char*, mode_t))(name, mode);
    reached(rc, AT_FDCWD, name);
    return rc;
}

int symlinkat(const char* target, int dirfd, const char* name) {
    if (FAILS(F_SYMLINK, atBelow(dirfd, name))) return -1;
    return REAL("symlinkat", int (*)(const char*, int, const char*))(target, dirfd, name);
}

int symlink(const char* target, const char* name) {
    if (FAILS(F_SYMLINK, atBelow(AT_FDCWD, name))) return -1;
    return REAL("symlink", int (*)(const char*, const char*))(target, name);
}

int mknodat(int dirfd, const char* name, mode_t mode, dev_t dev) {
    if (FAILS(F_MKNOD, atBelow(dirfd, name))) return -1;
    return REAL("mknodat", int (*)(int, const char*, mode_t, dev_t))(dirfd, name, mode, dev);
}

int mknod(const char* name, mode_t mode, dev_t dev) {
    if (FAILS(F_MKNOD, atBelow(AT_FDCWD, name))) return -1;
    return REAL("mknod", int (*)(const char*, mode_t, dev_t))(name, mode, dev);
}

int unlinkat(int dirfd, const char* name, int flags) {
    if (FAILS((flags & AT_REMOVEDIR) ? F_RMDIR : F_UNLINK, atBelow(dirfd, name))) return -1;
    return REAL("unlinkat", int (*)(int, const char*, int))(dirfd, name, flags);
}

int unlink(const char* name) {
    if (FAILS(F_UNLINK, atBelow(AT_FDCWD, name))) return -1;
    return REAL("unlink", int (*)(const char*))(name);
}

int rmdir(const char* name) {
    if (FAILS(F_RMDIR, atBelow(AT_FDCWD, name))) return -1;
    return REAL("rmdir", int (*)(const char*))(name);
}

// The kernel's newer mode change and its open beneath a folder, which the C library has no
// wrappers for, are made through syscall(); every other call passes on as it came.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
static int openFails(int dirfd, const char* name, int flags);
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_fchmodat2) {
        const char* name = (const char*)a[1];
        const int hit = (a[3] & AT_EMPTY_PATH) && name && !*name ? fdBelow((int)a[0]) : atBelow((int)a[0], name);
        if (FAILS(F_CHMOD, hit)) return -1;
    }
    // openat2's first word of its open_how is the open's flags.
    if (number == SYS_openat2 && a[2] && openFails((int)a[0], (const char*)a[1], (int)*(const unsigned long long*)a[2]))
        return -1;
    return REAL("syscall", long (*)(long, ...))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The mode argument comes only with the flags that make a file.
#define TAKE_OPEN_MODE(mode, flags)                \
    do {                                           \
        if ((flags) & (O_CREAT | O_TMPFILE)) {     \
            va_list ap;                            \
            va_start(ap, flags);                   \
            (mode) = (mode_t)va_arg(ap, unsigned); \
            va_end(ap);                            \
        }                                          \
    } while (0)

// The opens that make a file are families of their own (a failed open of a new file is a full
// disk's first sign); every other open is "open-plain", which fails with them where every open
// fails. O_TMPFILE holds O_DIRECTORY's bit: a folder opened to read is no such open.
static int openFails(int dirfd, const char* name, int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE) return FAILS(F_OPEN_TMPFILE, atBelow(dirfd, name));
    if (flags & O_CREAT) return FAILS(F_OPEN_CREAT, atBelow(dirfd, name));
    return FAILS(F_OPEN_PLAIN, atBelow(dirfd, name));
}

int openat(int dirfd, const char* name, int flags, ...) {
    mode_t mode = 0;
    TAKE_OPEN_MODE(mode, flags);
    if (openFails(dirfd, name, flags)) return -1;
    return REAL("openat", int (*)(int, const char*, int, ...))(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
    mode_t mode = 0;
    TAKE_OPEN_MODE(mode, flags);
    if (openFails(dirfd, name, flags)) return -1;
    return REAL("openat64", int (*)(int, const char*, int, ...))(dirfd, name, flags, mode);
}

int open(const char* name, int flags, ...) {
    mode_t mode = 0;
    TAKE_OPEN_MODE(mode, flags);
    if (openFails(AT_FDCWD, name, flags)) return -1;
    return REAL("open", int (*)(const char*, int, ...))(name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    mode_t mode = 0;
    TAKE_OPEN_MODE(mode, flags);
    if (openFails(AT_FDCWD, name, flags)) return -1;
    return REAL("open64", int (*)(const char*, int, ...))(name, flags, mode);
}

// A thread start answers its error rather than setting errno.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    if (FAILS(F_THREAD_START, 1)) return g_errno;
    return REAL("pthread_create", int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))(thread, attr,
                                                                                                       entry, arg);
}
