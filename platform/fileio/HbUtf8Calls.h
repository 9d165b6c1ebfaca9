// The UTF-8 system-call layer: each call takes a NUL-terminated UTF-8 path and behaves as its POSIX
// namesake, answering 0 (a descriptor for open_utf) or -1 with errno set. Linux takes UTF-8 paths
// natively, so the calls pass straight through.
//
// Test seam: HbUtf8InjectFailure makes the next N calls of one function fail with a chosen errno
// without touching the file system (the engine has no test branches of its own).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

int open_utf(const char* path, int flags, mode_t mode);
int open_utf(const char* path, int flags);
int stat_utf(const char* path, struct stat* st);
int lstat_utf(const char* path, struct stat* st);
int mkdir_utf(const char* path, mode_t mode);
int chmod_utf(const char* path, mode_t mode);
// Changes the mode without following a final symbolic link; ENOSYS where the platform cannot.
int lchmod_utf(const char* path, mode_t mode);
int chown_utf(const char* path, uid_t uid, gid_t gid);
int lchown_utf(const char* path, uid_t uid, gid_t gid);
int link_utf(const char* existing, const char* newPath);
int symlink_utf(const char* target, const char* path);
ssize_t readlink_utf(const char* path, char* buf, size_t size);
int rename_utf(const char* from, const char* to);
int unlink_utf(const char* path);
int access_utf(const char* path, int mode);
int utime_utf(const char* path, const struct utimbuf* times);

// The same calls relative to a directory descriptor, for callers that walked the path first (the
// path-safety layer). They share the failure injection of their path form: openat_utf as
// "open_utf", fstatat_utf as "lstat_utf", mkdirat_utf as "mkdir_utf", fchmodat_nofollow_utf as
// "lchmod_utf", fchownat_utf as "lchown_utf" (AT_SYMLINK_NOFOLLOW) or "chown_utf", linkat_utf as
// "link_utf", unlinkat_utf as "unlink_utf", utimensat_utf as "utime_utf".
int openat_utf(int dirFd, const char* leaf, int flags, mode_t mode);
int fstatat_utf(int dirFd, const char* leaf, struct stat* st, int flags);
int mkdirat_utf(int dirFd, const char* leaf, mode_t mode);
int fchmodat_nofollow_utf(int dirFd, const char* leaf, mode_t mode);
int fchownat_utf(int dirFd, const char* leaf, uid_t uid, gid_t gid, int flags);
int linkat_utf(int oldDirFd, const char* oldLeaf, int newDirFd, const char* newLeaf);
int unlinkat_utf(int dirFd, const char* leaf, int flags);
int utimensat_utf(int dirFd, const char* leaf, const struct timespec times[2], int flags);
// Changes through a descriptor held for them (HbHoldLeaf of HbLeafOpen.h): held_chown_utf as
// "lchown_utf" (noFollowForm) or "chown_utf", held_chmod_utf as "lchmod_utf", held_utimens_utf
// as "utime_utf".
int held_chown_utf(int fd, uid_t uid, gid_t gid, bool noFollowForm);
int held_chmod_utf(int fd, mode_t mode, bool notLink = false);
int held_utimens_utf(int fd, const struct timespec times[2]);
// renameat2 (flags: RENAME_NOREPLACE, RENAME_EXCHANGE or 0; "rename_utf").
int renameat_utf(int oldDirFd, const char* oldLeaf, int newDirFd, const char* newLeaf, unsigned flags);
// Gives the open unnamed file fd (O_TMPFILE) the name newLeaf in newDirFd: by its descriptor, or
// where the caller may not link by descriptor, through /proc/self/fd ("linkat_empty_utf").
int linkat_empty_utf(int fd, int newDirFd, const char* newLeaf);
// Closes a descriptor of a file that was written ("close_utf"): its answer is the last word on
// the data (a network file system reports its write-back errors here). The descriptor is released
// whatever the answer, an injected failure included.
int close_utf(int fd);

// Failure injection for tests. name is the function's name ("lchown_utf", "mkdir_utf", ...);
// the next `count` calls of it fail with errnoValue. A count of 0 clears the entry.
void HbUtf8InjectFailure(const char* name, int errnoValue, int count);
void HbUtf8ClearInjectedFailures();
