/*
 * Answers gtest assertions about the state of a path from what the file system reports at that
 * moment. Each check calls lstat first, so a final symbolic link is examined itself and not its
 * target, and a failed lstat becomes a failure carrying the errno text. The functions share no
 * state and change nothing on disk, so tests may call them in any order.
 */
#include "FsrScratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
std::string octal(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0%o", v);
    return buf;
}
// The type field holds one value rather than independent flags, so it is masked out and compared
// whole. A full st_mode or a bare S_IF constant both work: 0100644 and S_IFREG each give "a
// regular file".
std::string kindName(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "of type " + octal(mode & S_IFMT);
    }
}
}  // namespace

::testing::AssertionResult FsrHasMode(const std::string& path, mode_t mode, mode_t mask) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << ": cannot be examined: " << std::strerror(errno);
    // Both sides are cut by the mask, so file type bits never cause a mismatch: 0100644 under
    // 07777 compares as 0644.
    const unsigned have = st.st_mode & mask;
    if (have != (mode & mask))
        return ::testing::AssertionFailure() << path << ": mode " << octal(have) << ", expected " << octal(mode & mask);
    return ::testing::AssertionSuccess() << path << ": mode " << octal(have);
}

::testing::AssertionResult FsrHasKind(const std::string& path, mode_t kind) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << ": cannot be examined: " << std::strerror(errno);
    if ((st.st_mode & S_IFMT) != (kind & S_IFMT))
        return ::testing::AssertionFailure() << path << ": " << kindName(st.st_mode) << ", expected " << kindName(kind);
    return ::testing::AssertionSuccess() << path << ": " << kindName(st.st_mode);
}

::testing::AssertionResult FsrIsLinkTo(const std::string& path, const std::string& target) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << ": cannot be examined: " << std::strerror(errno);
    if (!S_ISLNK(st.st_mode))
        return ::testing::AssertionFailure() << path << ": not a symbolic link (mode " << octal(st.st_mode) << ")";
    // For a link, st_size is normally the length of its target. The spare bytes keep the buffer
    // from being empty and let a target that has grown since the lstat show up as longer.
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return ::testing::AssertionFailure() << path << ": link unreadable: " << std::strerror(errno);
    // readlink writes no terminating null, so the length must come from n.
    const std::string have(buf.data(), static_cast<size_t>(n));
    if (have != target)
        return ::testing::AssertionFailure() << path << ": links to \"" << have << "\", expected \"" << target << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult FsrAreHardLinked(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::lstat(a.c_str(), &sa) != 0)
        return ::testing::AssertionFailure() << a << ": cannot be examined: " << std::strerror(errno);
    if (::lstat(b.c_str(), &sb) != 0)
        return ::testing::AssertionFailure() << b << ": cannot be examined: " << std::strerror(errno);
    // Inode numbers are unique only within one file system, so the device has to match too.
    if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)
        return ::testing::AssertionFailure()
               << a << " (inode " << sa.st_ino << ") and " << b << " (inode " << sb.st_ino << ") are not hard-linked";
    return ::testing::AssertionSuccess() << a << " and " << b << " are hard-linked (inode " << sa.st_ino << ")";
}

::testing::AssertionResult FsrIsAbsent(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return ::testing::AssertionFailure() << path << ": present (mode " << octal(st.st_mode) << ")";
    // Only ENOENT proves absence. Another error, such as EACCES on a parent folder, leaves the
    // question open and is reported as a failure.
    if (errno != ENOENT)
        return ::testing::AssertionFailure() << path << ": cannot be examined: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}
