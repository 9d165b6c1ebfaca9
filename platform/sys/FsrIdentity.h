// The one place the engine changes the process's user and group ids.
//
// On Linux the C library applies setreuid/setregid/setgroups to every thread of the process, not
// only the caller: an id switch made for one item is seen by all threads at once. Switches are
// therefore serialised by one process-wide recursive mutex; a caller that needs a sequence
// (switch, act, switch back) to be undisturbed holds FsrIdentityLock around it. Tests that switch
// ids run in a forked child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

// Held across a sequence of id changes; FsrChangeIds takes it too (it is recursive).
std::recursive_mutex& FsrIdentityMutex();
typedef std::lock_guard<std::recursive_mutex> FsrIdentityLock;

// One id change. A field left at its "keep" value is not changed, as with setreuid/setregid.
struct FsrIdChange {
    static constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
    static constexpr gid_t kKeepGid = static_cast<gid_t>(-1);
    uid_t realUid = kKeepUid;
    uid_t effectiveUid = kKeepUid;
    gid_t realGid = kKeepGid;
    gid_t effectiveGid = kKeepGid;
    // When set: the supplementary groups become this user's (initgroups with groupForInit).
    const char* initGroupsUser = nullptr;
    gid_t groupForInit = kKeepGid;
};

// Which call of a change failed.
enum class FsrIdStep { None, InitGroups, SetGroupIds, SetUserIds };

// Applies the change under FsrIdentityMutex. Order: when the change gives back an effective uid
// of root, user ids first (only root may then change the groups), else supplementary groups, group
// ids, user ids (dropping the user id last keeps the right to change the groups). Answers 0, or
// the errno of the first failing call with *failedStep telling which; later calls are not made.
int FsrChangeIds(const FsrIdChange& change, FsrIdStep* failedStep = nullptr);

// Grows with every id change: state kept under one identity compares it to see it is still valid.
uint64_t FsrIdentityGeneration();
