// A fault injector preloaded into a program under test (LD_PRELOAD): the Nth call of one file-system
// call that acts on a path below a given folder fails with a given errno, and with a full disk every
// later one too, as on a disk that stays full. Unlike a tracer it leaves the process free to run its
// leak check at exit, and it picks the call by what it acts on rather than by a per-thread count.
//
//   FSR_FAULT_CALL   the call's name (write, fsetxattr, linkat, ...; see kCalls)
//   FSR_FAULT_UNDER  only calls on paths below this folder count
//   FSR_FAULT_NTH    the call that fails, from 1; 0 only counts
//   FSR_FAULT_ERRNO  the errno it fails with
//   FSR_FAULT_STICKY 1: every later counted call fails too
//   FSR_FAULT_REPORT a file that gets "calls N injected M" when the program ends
//   FSR_FAULT_HOLD   a path: the chosen call does not fail but waits before it is made, until a
//                    test has done what it does in between: it writes a byte into the FIFO
//                    <path>.at, then reads one from the FIFO <path>.go
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static const char* g_call;
static const char* g_under;
static size_t g_underLen;
static long g_nth;
static int g_errno;
static int g_sticky;
static const char* g_hold;
static atomic_long g_calls;
static atomic_long g_injected;

__attribute__((constructor)) static void faultInit(void) {
    g_call = getenv("FSR_FAULT_CALL");
    g_under = getenv("FSR_FAULT_UNDER");
    g_underLen = g_under ? strlen(g_under) : 0;
    const char* n = getenv("FSR_FAULT_NTH");
    g_nth = n ? atol(n) : 0;
    const char* e = getenv("FSR_FAULT_ERRNO");
    g_errno = e ? atoi(e) : EIO;
    const char* s = getenv("FSR_FAULT_STICKY");
    g_sticky = s && *s == '1';
    g_hold = getenv("FSR_FAULT_HOLD");
}

__attribute__((destructor)) static void faultReport(void) {
    const char* path = getenv("FSR_FAULT_REPORT");
    if (!path) return;
    char line[96];
    const int len =
        snprintf(line, sizeof line, "calls %ld injected %ld\n", atomic_load(&g_calls), atomic_load(&g_injected));
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (len > 0) (void)!syscall(SYS_write, fd, line, (size_t)len);
    syscall(SYS_close, fd);
}

static int below(const char* path) {
    return g_under && strncmp(path, g_under, g_underLen) == 0 && (path[g_underLen] == '/' || path[g_underLen] == 0);
}

static int fdBelow(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return below(path);
}

static int atBelow(int dirfd, const char* name) {
    if (!name) return 0;
    if (name[0] == '/') return below(name);
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof cwd) && below(cwd);
    }
    return fdBelow(dirfd);
}

// A null name stands for dirfd itself (the kernel takes it so, although the library's header says
// the name is never null).
static int atOrFdBelow(int dirfd, const char* name) { return name ? atBelow(dirfd, name) : fdBelow(dirfd); }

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

// Whether this call, which acts below the folder when `hit`, fails now.
static int fails(int hit) {
    if (!hit) return 0;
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

// The target is looked at only when the call is the one chosen.
#define FAILS(call, target) (g_call && strcmp(g_call, call) == 0 && fails(target))
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buf, size_t n) {
    if (FAILS("write", fdBelow(fd))) return -1;
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (FAILS("write", fdBelow(fd))) return -1;
    return REAL("pwrite", ssize_t(*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    if (FAILS("write", fdBelow(fd))) return -1;
    return REAL("pwrite64", ssize_t(*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

int ftruncate(int fd, off_t len) {
    if (FAILS("ftruncate", fdBelow(fd))) return -1;
    return REAL("ftruncate", int (*)(int, off_t))(fd, len);
}

int fallocate(int fd, int mode, off_t at, off_t len) {
    if (FAILS("fallocate", fdBelow(fd))) return -1;
    return REAL("fallocate", int (*)(int, int, off_t, off_t))(fd, mode, at, len);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (FAILS("fsetxattr", fdBelow(fd))) return -1;
    return REAL("fsetxattr", int (*)(int, const char*, const void*, size_t, int))(fd, name, value, size, flags);
}

int fchown(int fd, uid_t uid, gid_t gid) {
    if (FAILS("fchown", fdBelow(fd))) return -1;
    return REAL("fchown", int (*)(int, uid_t, gid_t))(fd, uid, gid);
}

int fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags) {
    if (FAILS("fchown", atBelow(dirfd, name))) return -1;
    return REAL("fchownat", int (*)(int, const char*, uid_t, gid_t, int))(dirfd, name, uid, gid, flags);
}

int fchmod(int fd, mode_t mode) {
    if (FAILS("fchmod", fdBelow(fd))) return -1;
    return REAL("fchmod", int (*)(int, mode_t))(fd, mode);
}

int fchmodat(int dirfd, const char* name, mode_t mode, int flags) {
    if (FAILS("fchmod", atBelow(dirfd, name))) return -1;
    return REAL("fchmodat", int (*)(int, const char*, mode_t, int))(dirfd, name, mode, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    if (FAILS("utimens", fdBelow(fd))) return -1;
    return REAL("futimens", int (*)(int, const struct timespec*))(fd, times);
}

int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags) {
    if (FAILS("utimens", atOrFdBelow(dirfd, name))) return -1;
    return REAL("utimensat", int (*)(int, const char*, const struct timespec*, int))(dirfd, name, times, flags);
}

int linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname, int flags) {
    if (FAILS("linkat", atBelow(newdirfd, newname))) return -1;
    return REAL("linkat", int (*)(int, const char*, int, const char*, int))(olddirfd, oldname, newdirfd, newname,
                                                                            flags);
}

int renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname, unsigned flags) {
    if (FAILS("rename", atBelow(newdirfd, newname))) return -1;
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned))(olddirfd, oldname, newdirfd,
                                                                                    newname, flags);
}

int renameat(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
    if (FAILS("rename", atBelow(newdirfd, newname))) return -1;
    return REAL("renameat", int (*)(int, const char*, int, const char*))(olddirfd, oldname, newdirfd, newname);
}

int rename(const char* oldname, const char* newname) {
    if (FAILS("rename", atBelow(AT_FDCWD, newname))) return -1;
    return REAL("rename", int (*)(const char*, const char*))(oldname, newname);
}

int unlinkat(int dirfd, const char* name, int flags) {
    if (FAILS("unlink", atBelow(dirfd, name))) return -1;
    return REAL("unlinkat", int (*)(int, const char*, int))(dirfd, name, flags);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    if (FAILS("mkdir", atBelow(dirfd, name))) return -1;
    return REAL("mkdirat", int (*)(int, const char*, mode_t))(dirfd, name, mode);
}

int mkdir(const char* name, mode_t mode) {
    if (FAILS("mkdir", atBelow(AT_FDCWD, name))) return -1;
    return REAL("mkdir", int (*)(const char*, mode_t))(name, mode);
}

int symlinkat(const char* target, int dirfd, const char* name) {
    if (FAILS("symlink", atBelow(dirfd, name))) return -1;
    return REAL("symlinkat", int (*)(const char*, int, const char*))(target, dirfd, name);
}

int mknodat(int dirfd, const char* name, mode_t mode, dev_t dev) {
    if (FAILS("mknod", atBelow(dirfd, name))) return -1;
    return REAL("mknodat", int (*)(int, const char*, mode_t, dev_t))(dirfd, name, mode, dev);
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

// Only the opens that make a file count: a failed open of a new file is a full disk's first sign.
// O_TMPFILE holds O_DIRECTORY's bit: a folder opened to read is no such open.
static int openFails(int dirfd, const char* name, int flags) {
    return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) && FAILS("open", atBelow(dirfd, name));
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
