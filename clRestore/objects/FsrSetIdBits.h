// The set-user-id and set-group-id bits of an item whose owner the engine decides.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Whose item it was in the archive: a Unix owner and group (unixOwner), or an owner that means
// nothing here (a Windows client's file or folder).
struct FsrArchivedOwner {
    bool unixOwner = true;
    uint64_t uid = 0;
    uint64_t gid = 0;
};

// The mode an item gets with the owner uid and group gid it gets. A set-id bit lends its owner's
// or group's rights to whoever runs the file, so it is kept only where the item got the owner
// (for set-user-id) or the group (for set-group-id) the archive gave it: where the engine chose
// another (root for a Windows client's file, the restore user, a destination's owner, an owner
// change that failed) the bit goes. Every place that gives an item an owner of the engine's
// choosing takes its mode from here.
inline uint32_t FsrModeForOwner(uint32_t mode, const FsrArchivedOwner& archived, uint64_t uid, uint64_t gid) {
    if (!archived.unixOwner || uid != archived.uid) mode &= ~static_cast<uint32_t>(S_ISUID);
    if (!archived.unixOwner || gid != archived.gid) mode &= ~static_cast<uint32_t>(S_ISGID);
    return mode;
}
