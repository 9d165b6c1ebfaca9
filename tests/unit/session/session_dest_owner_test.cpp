// The source-path handler takes the owner that a personal workstation's restored items get from
// the job's destination, once per source path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FsrJobOptions.h"
#include "SessionHarness.h"
#include "modes/clRestoreLibCompanion.h"

namespace {

using namespace harness;

// Lets a test choose the personal workstation flag by writing the session's own
// m_personalWorkstation. The cases below then need no configuration table, and the flag is in
// place before start and the handlers run.
class WorkstationSession : public Session {
public:
    explicit WorkstationSession(bool personal) { m_personalWorkstation = personal; }
};

class DestOwner : public Fixture {};

TEST_F(DestOwner, SourcePathsTakeTheDestinationsOwnerOnAPersonalWorkstation) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the destination away";
    ASSERT_EQ(0, ::mkdir((dir + "/dest/mine").c_str(), 0755));
    ASSERT_EQ(0, ::chown((dir + "/dest/mine").c_str(), 4242, 4343));
    // The second destination does not exist: of dest/mine/new/sub only dest/mine is there, so its
    // 4242 and 4343 are expected. The last two cases each lack one condition and expect 0 and 0.
    struct Case {
        const char* what;
        bool personal;
        uint64_t options;
        std::string dest;
        unsigned long long uid, gid;
    } cases[] = {
        {"the destination's owner", true, FSR_OPT_DEST_GIVEN, dir + "/dest/mine", 4242, 4343},
        {"its nearest existing folder's", true, FSR_OPT_DEST_GIVEN, dir + "/dest/mine/new/sub", 4242, 4343},
        {"not a personal workstation", false, FSR_OPT_DEST_GIVEN, dir + "/dest/mine", 0, 0},
        {"in place", true, 0, dir + "/dest/mine", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkstationSession s(c.personal);
        start(s);
        FSRSetParams p;
        p.options = c.options;
        // Two paths are announced but only index 0 is sent, so the owner must be known before the
        // last source path arrives.
        p.numSrcPaths = 2;
        p.destPath = const_cast<char*>(c.dest.c_str());
        ASSERT_TRUE(s.OnMsgSetParams(&p));
        char path[] = "/data";
        FSRSrcPath sp(0, 0, path);
        ASSERT_TRUE(s.OnMsgSrcPath(&sp));
        // 99 is no case's answer, so a call that left its arguments untouched would fail every
        // case.
        unsigned long long uid = 99, gid = 99;
        s.GetRestoreDestinationUIDGID(uid, gid);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
        s.finalize();
    }
}

}  // namespace
