/*
 * Creates directories, copies and unlinks files, and writes whole buffers to a descriptor.
 * HBCopyFile reads blocks of up to 64 KiB and passes each to WriteAll, which hides short and
 * interrupted writes. A result other than the block's length means failure, with the reason in
 * errno.
 */
#include "util/FXFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FsrFd.h"
#include "util/FXErrorUtil.h"

ssize_t FXFile::WriteAll(int fd, const void* p, size_t len) {
    const char* c = static_cast<const char*>(p);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, c + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        // A write that answers 0 need not set errno, so EIO is set for the caller; going on could
        // loop without end.
        if (n == 0) {
            errno = EIO;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

CTqError FXFile::CreateFoldersIteratively(const std::string& path, mode_t mode) {
    if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "Cannot create an empty path");
    size_t pos = 0;
    for (;;) {
        // The search starts at index 1, so a leading '/' is not a part of its own. "/a//b" yields
        // "/a", then "/a/", which is skipped for its trailing slash, then "/a//b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part.back() != '/') {
            if (mkdir(part.c_str(), mode) != 0) {
                const int e = errno;
                struct stat st;
                // EEXIST is fine when stat, which follows links, finds a directory; this also
                // covers another process creating it first. Anything else under that name is
                // reported as ENOTDIR.
                if (e != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e == EEXIST ? ENOTDIR : e,
                                                   "Cannot create directory [%s]", part.c_str());
            }
        }
        if (pos == std::string::npos) break;
    }
    return CTqError::Success();
}

CTqError FXFile::HBCopyFile(const std::string& from, const std::string& to) {
    FsrFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open [%s]", from.c_str());
    struct stat st;
    if (fstat(in.fd, &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot examine [%s]", from.c_str());
    if (!S_ISREG(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "[%s] is not a regular file", from.c_str());
    // Set-user-ID, set-group-ID and sticky bits are not copied.
    const mode_t perms = st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    // The umask can cut bits from the mode given here; fchmod below sets them in full.
    FsrFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms));
    if (out.fd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot create [%s]", to.c_str());
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t r = read(in.fd, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot read [%s]", from.c_str());
        }
        if (r == 0) break;
        if (WriteAll(out.fd, buffer.data(), static_cast<size_t>(r)) != r)
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot write [%s]", to.c_str());
    }
    // An existing target keeps its old mode through O_CREAT: narrow it to the source's bits.
    if (fchmod(out.fd, perms) != 0)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot set the mode of [%s]", to.c_str());
    // Closed by hand because some file systems report a failed write only at close. The number is
    // cleared either way, as it may soon belong to another file.
    if (close(out.fd) != 0) {
        out.fd = -1;
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot close [%s]", to.c_str());
    }
    out.fd = -1;
    return CTqError::Success();
}

CTqError FXFile::RemoveFile(const std::string& path) {
    if (unlink(path.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot remove [%s]", path.c_str());
    return CTqError::Success();
}
