#pragma once

#include <string>

#include "CTqError.h"

// Directory tree operations. Neither operation follows a symbolic link: a link is reported or removed
// as the link itself, and a linked directory is never entered. Both work through directory
// descriptors (openat with O_NOFOLLOW), so a link swapped in during the walk is not followed.
class CTqDirectory {
public:
    // Called per entry: the directory that holds it, its name, whether it is a directory (not a link
    // to one), and the caller's context.
    typedef CTqError (*WalkCallback)(const char* directory, const char* name, bool isDirectory, void* context);

    // Walks the tree below `path` (the root itself is not reported), parents before their children.
    // `depth` -1 walks without limit, 0 reports only the root's own entries, n descends n levels
    // further. `stopOnError`: the first callback error ends the walk; otherwise the walk goes on and
    // the first error is answered at the end. An unreadable directory is an errno error.
    static CTqError Walk(const char* path, void* context, int depth, bool stopOnError, WalkCallback callback);

    // Removes `path`. A file, link or special file is unlinked. A directory is removed with rmdir,
    // after its whole contents when `recursive`; with `contentsOnly` the directory itself stays.
    // A missing path is success.
    static CTqError Remove(const char* path, bool recursive, bool contentsOnly);
};
