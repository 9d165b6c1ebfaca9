#pragma once

#include <sys/types.h>

#include <string>

#include "CTqError.h"

// File operations of the utility library; failures are errno errors (FXErrorUtil::IsErrNo works).
class FXFile {
public:
    // Creates every missing directory of `path` (the path itself included) with `mode` (less the
    // umask). An existing component must be a directory (a link to one is accepted).
    static CTqError CreateFoldersIteratively(const std::string& path, mode_t mode = 0755);

    // Copies the regular file `from` to `to` (created or truncated). Neither name's last component is
    // followed if it is a symbolic link; the copy gets the source's permission bits and nothing wider.
    static CTqError HBCopyFile(const std::string& from, const std::string& to);

    // Unlinks the file (never a directory); a link is removed as the link.
    static CTqError RemoveFile(const std::string& path);

    // Writes all of len bytes, going on after a short write so that a full disk reports its own
    // errno. Answers len, or the count written before a failure (errno set; EIO when the file took
    // nothing), or -1 when the very first write failed.
    static ssize_t WriteAll(int fd, const void* p, size_t len);
};
