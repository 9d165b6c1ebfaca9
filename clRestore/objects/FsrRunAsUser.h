// Process-wide state of a restore run as another user: set by the session's restore-as-user check
// at start-up, read by the pipeline threads and the restore objects.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>

#include "sys/FsrIdentity.h"

extern bool g_impersonated;
extern uid_t uid_orig;
extern gid_t gid_orig;
extern struct passwd uPwd;
extern std::string uName;
extern mode_t orig_mask;

// The ids a step of a run as the restoring user switches to (for FsrChangeIds). Acting as the
// user keeps the process's own ids as the real ones, so that it can always come back.
enum class FsrRunAsIds {
    RestoreUser,        // effective: the restoring user's; real: the process's own
    Original,           // real and effective: the process's own
    OriginalEffective,  // effective: the process's own; the real ids stay as they are
    RestoreUserReal,    // real: the restoring user's (what access() checks); effective: the process's own
};
inline FsrIdChange FsrRunAsIdChange(FsrRunAsIds ids) {
    FsrIdChange c;
    switch (ids) {
    case FsrRunAsIds::RestoreUser:
        c.realUid = uid_orig;
        c.effectiveUid = uPwd.pw_uid;
        c.realGid = gid_orig;
        c.effectiveGid = uPwd.pw_gid;
        break;
    case FsrRunAsIds::Original:
        c.realUid = uid_orig;
        c.effectiveUid = uid_orig;
        c.realGid = gid_orig;
        c.effectiveGid = gid_orig;
        break;
    case FsrRunAsIds::OriginalEffective:
        c.effectiveUid = uid_orig;
        c.effectiveGid = gid_orig;
        break;
    case FsrRunAsIds::RestoreUserReal:
        c.realUid = uPwd.pw_uid;
        c.effectiveUid = uid_orig;
        c.realGid = uPwd.pw_gid;
        c.effectiveGid = gid_orig;
        break;
    }
    return c;
}
