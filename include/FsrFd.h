// A file descriptor that closes itself at the end of its scope. errno survives the close, so the
// caller can still report the failure that made it leave.
#pragma once

#include <unistd.h>

#include <cerrno>

struct FsrFd {
    int fd = -1;

    FsrFd() = default;
    explicit FsrFd(int f) : fd(f) {}
    ~FsrFd() {
        if (fd >= 0) {
            int err = errno;
            ::close(fd);
            errno = err;
        }
    }
    FsrFd(const FsrFd&) = delete;
    FsrFd& operator=(const FsrFd&) = delete;
};
