/*
 * Walks and removes directory trees by recursion over open directory descriptors. Each child is
 * opened relative to its parent's descriptor, so below the root the path strings serve just
 * callbacks and error texts. Walk and Remove check their arguments and open the root, then hand
 * the descriptor to WalkFd or RemoveContents, which own it from then on. One descriptor stays open
 * per level of nesting.
 */
#include "util/CTqDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/FXErrorUtil.h"
#include "util/FXPath.h"

namespace {

// Owns a DIR stream made from a descriptor.
struct DirHandle {
    DIR* dir = nullptr;
    ~DirHandle() {
        // closedir also closes the descriptor under the stream, so nobody may close it separately
        // once fdopendir has succeeded.
        if (dir) closedir(dir);
    }
};

// Opens a directory below `parentFd` without following a link in its last component.
int OpenDirAt(int parentFd, const char* name) {
    return openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Uses the type that readdir supplied and asks fstatat only for DT_UNKNOWN, which some file
// systems report. A link counts as no directory, and so does an entry of unknown type that cannot
// be examined.
bool EntryIsDir(int dirFd, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Reports the entries of one level and recurses into directories, closing `fd` on every way out.
// `firstError` is the same object at all levels and is set once; the return value carries an error
// that ended this level.
CTqError WalkFd(int fd, const std::string& dirPath, void* context, int depth, bool stopOnError,
                CTqDirectory::WalkCallback callback, CTqError& firstError) {
    DirHandle h;
    h.dir = fdopendir(fd);
    if (!h.dir) {
        // A failed fdopendir leaves the descriptor open, and close may overwrite errno, so errno
        // is saved first.
        const int e = errno;
        close(fd);
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e, "Cannot read directory [%s]", dirPath.c_str());
    }
    for (;;) {
        // readdir answers null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent* entry = readdir(h.dir);
        if (!entry) {
            if (errno != 0)
                return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot read directory [%s]", dirPath.c_str());
            break;
        }
        if (IsDotOrDotDot(entry->d_name)) continue;
        const bool isDir = EntryIsDir(dirfd(h.dir), entry);
        CTqError r = callback(dirPath.c_str(), entry->d_name, isDir, context);
        if (r.IsError()) {
            if (stopOnError) return r;
            if (!firstError.IsError()) firstError = r;
        }
        // The callback has already seen the directory, which puts parents first. Its error does
        // not prune the subtree when stopOnError is false.
        if (isDir && depth != 0) {
            const int child = OpenDirAt(dirfd(h.dir), entry->d_name);
            std::string childPath(dirPath);
            FXPath::Append(childPath, entry->d_name);
            if (child < 0) {
                CTqError e =
                    FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open directory [%s]", childPath.c_str());
                if (stopOnError) return e;
                if (!firstError.IsError()) firstError = e;
                continue;
            }
            // Depth 2 is passed on as 1, then 0, where directories are still reported but not
            // entered; a negative depth stays -1 and never runs out.
            CTqError sub =
                WalkFd(child, childPath, context, depth < 0 ? -1 : depth - 1, stopOnError, callback, firstError);
            if (sub.IsError()) {
                if (stopOnError) return sub;
                if (!firstError.IsError()) firstError = sub;
            }
        }
    }
    return CTqError::Success();
}

// Removes everything inside the directory open on `fd` (which this function closes).
CTqError RemoveContents(int fd, const std::string& dirPath) {
    DirHandle h;
    h.dir = fdopendir(fd);
    if (!h.dir) {
        const int e = errno;
        close(fd);
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, e, "Cannot read directory [%s]", dirPath.c_str());
    }
    CTqError first;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(h.dir);
        if (!entry) {
            if (errno != 0 && !first.IsError())
                first = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot read directory [%s]", dirPath.c_str());
            break;
        }
        if (IsDotOrDotDot(entry->d_name)) continue;
        std::string childPath(dirPath);
        FXPath::Append(childPath, entry->d_name);
        const int dfd = dirfd(h.dir);
        if (EntryIsDir(dfd, entry)) {
            const int child = OpenDirAt(dfd, entry->d_name);
            CTqError r = child < 0 ? FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open directory [%s]",
                                                             childPath.c_str())
                                   : RemoveContents(child, childPath);
            // The recursive call has emptied and closed the child by now. After an error inside,
            // the directory may still hold something, so its removal is not tried.
            if (!r.IsError() && unlinkat(dfd, entry->d_name, AT_REMOVEDIR) != 0)
                r = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot remove directory [%s]", childPath.c_str());
            if (r.IsError() && !first.IsError()) first = r;
        } else if (unlinkat(dfd, entry->d_name, 0) != 0 && errno != ENOENT && !first.IsError()) {
            first = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot remove [%s]", childPath.c_str());
        }
    }
    return first;
}

}  // namespace

CTqError CTqDirectory::Walk(const char* path, void* context, int depth, bool stopOnError, WalkCallback callback) {
    if (!path || !*path || !callback)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "Walk needs a path and a callback");
    const int fd = OpenDirAt(AT_FDCWD, path);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open directory [%s]", path);
    CTqError firstError;
    CTqError r = WalkFd(fd, path, context, depth, stopOnError, callback, firstError);
    return r.IsError() ? r : firstError;
}

CTqError CTqDirectory::Remove(const char* path, bool recursive, bool contentsOnly) {
    if (!path || !*path) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "Remove needs a path");
    struct stat st;
    // lstat, so that a link to a directory is seen as a link and unlinked below, leaving its
    // target alone.
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return CTqError::Success();
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot examine [%s]", path);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT)
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot remove [%s]", path);
        return CTqError::Success();
    }
    if (recursive) {
        const int fd = OpenDirAt(AT_FDCWD, path);
        if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open directory [%s]", path);
        CTqError r = RemoveContents(fd, path);
        if (r.IsError()) return r;
    }
    // Without `recursive` nothing has been emptied, so rmdir succeeds only on an empty directory.
    if (!contentsOnly && rmdir(path) != 0)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot remove directory [%s]", path);
    return CTqError::Success();
}
