// The id switches of a run as the restoring user: acting as the user keeps the process's own ids as
// the real ones, so every step can be undone, and the access check of the destination puts the user
// in the real ids, where access() looks.
#include <gtest/gtest.h>

#include <unistd.h>

#include "FsrChildProcess.h"
#include "objects/FsrRunAsUser.h"

namespace {

TEST(RunAsUserIds, EachStepGivesItsIdsAndTheOriginalOnesComeBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch user ids";
    struct Step {
        FsrRunAsIds ids;
        uid_t realUid, effectiveUid;
        gid_t realGid, effectiveGid;
    };
    const uid_t user = 65534;
    const gid_t group = 65534;
    // One sequence, as the engine runs it: each step starts from the ids the one before left.
    const Step steps[] = {
        {FsrRunAsIds::RestoreUser, 0, user, 0, group},     {FsrRunAsIds::OriginalEffective, 0, 0, 0, 0},
        {FsrRunAsIds::RestoreUser, 0, user, 0, group},     {FsrRunAsIds::Original, 0, 0, 0, 0},
        {FsrRunAsIds::RestoreUserReal, user, 0, group, 0}, {FsrRunAsIds::Original, 0, 0, 0, 0},
    };
    const int status = FsrRunInChild([&] {
        uid_orig = 0;
        gid_orig = 0;
        uPwd.pw_uid = user;
        uPwd.pw_gid = group;
        int n = 1;
        for (const Step& s : steps) {
            if (FsrChangeIds(FsrRunAsIdChange(s.ids)) != 0) return n;
            uid_t ruid, euid, suid;
            gid_t rgid, egid, sgid;
            if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return 50 + n;
            if (ruid != s.realUid || euid != s.effectiveUid || rgid != s.realGid || egid != s.effectiveGid)
                return 20 + n;
            ++n;
        }
        return 0;
    });
    // 1..6: that step's change failed; 21..26: that step left other ids.
    EXPECT_EQ(status, 0);
}

}  // namespace
