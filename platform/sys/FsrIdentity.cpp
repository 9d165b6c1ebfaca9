/*
 * Changes the process's user and group ids under one mutex, choosing the order of the calls by the
 * direction of the switch. Three helpers each turn one system call into 0 or an errno, and skip it
 * when their fields are left at the keep values; FsrChangeIds chains them and stops at the first
 * failure.
 */
#include "sys/FsrIdentity.h"

#include <atomic>
#include <cerrno>
#include <grp.h>
#include <unistd.h>

std::recursive_mutex& FsrIdentityMutex() {
    // Built on first use, so code running during static initialisation can already take it.
    static std::recursive_mutex m;
    return m;
}

namespace {

int setUserIds(const FsrIdChange& c) {
    if (c.realUid == FsrIdChange::kKeepUid && c.effectiveUid == FsrIdChange::kKeepUid) return 0;
    return setreuid(c.realUid, c.effectiveUid) == 0 ? 0 : errno;
}

int setGroupIds(const FsrIdChange& c) {
    if (c.realGid == FsrIdChange::kKeepGid && c.effectiveGid == FsrIdChange::kKeepGid) return 0;
    return setregid(c.realGid, c.effectiveGid) == 0 ? 0 : errno;
}

int initGroups(const FsrIdChange& c) {
    if (!c.initGroupsUser) return 0;
    return initgroups(c.initGroupsUser, c.groupForInit) == 0 ? 0 : errno;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_identityGeneration{0};
}  // namespace

uint64_t FsrIdentityGeneration() { return g_identityGeneration.load(); }

int FsrChangeIds(const FsrIdChange& change, FsrIdStep* failedStep) {
    FsrIdentityLock guard(FsrIdentityMutex());
    // Counted before any call: whatever part of the change takes effect, state kept under the old
    // ids is seen to be stale.
    ++g_identityGeneration;
    FsrIdStep step = FsrIdStep::None;
    int rc = 0;
    // Effective uid 1000 going to 0 takes the first branch; a process that is already effective
    // root, going to 0 or to 1000, takes the second.
    bool regainRoot = change.effectiveUid == 0 && geteuid() != 0;
    if (regainRoot) {
        if ((rc = setUserIds(change)) != 0)
            step = FsrIdStep::SetUserIds;
        else if ((rc = initGroups(change)) != 0)
            step = FsrIdStep::InitGroups;
        else if ((rc = setGroupIds(change)) != 0)
            step = FsrIdStep::SetGroupIds;
    } else {
        if ((rc = initGroups(change)) != 0)
            step = FsrIdStep::InitGroups;
        else if ((rc = setGroupIds(change)) != 0)
            step = FsrIdStep::SetGroupIds;
        else if ((rc = setUserIds(change)) != 0)
            step = FsrIdStep::SetUserIds;
    }
    // Steps that succeeded before the failing one stay in effect, so the caller needs the step to
    // know what has changed.
    if (failedStep) *failedStep = step;
    if (rc != 0) errno = rc;
    return rc;
}
