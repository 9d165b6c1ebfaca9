// Replacing a whole folder for the path-safety layer, all or nothing (clRestorePathSafetyRemove.cpp).
#pragma once

#include <functional>
#include <string>

// Replaces the folder at leaf under dirFd by what makeNew makes at leaf (makeNew answers 0, or -1
// with errno): the folder is first moved aside in its parent, whole; when makeNew fails it is put
// back. Only then is the tree removed; what cannot be removed of it is kept under the name
// "<leaf>.fsr-not-removed" (or that name and a number), given in keptAs. Nothing of another file
// system is touched (EXDEV before anything moves), nothing is followed. 0 done, 1 done with a part
// of the folder kept (keptAs), -1 with errno when nothing was replaced (keptAs names the folder when
// it could not be put back). Where the file system cannot move the folder (EXDEV from the rename:
// a folder of an overlay's lower layer), it is removed whole in place first; then a failed makeNew
// leaves it gone, never half.
int FsrReplaceFolderAt(int dirFd, const char* leaf, const std::function<int()>& makeNew, std::string* keptAs);
