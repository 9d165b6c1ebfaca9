// Keep-alives for a restore head whose last use falls in the clock's very first second. The nominal
// clock starts at zero with the process, so this needs a program of its own: here the clock is held
// still from the start until the head has been used.
#include "SessionHarness.h"
#include "StreamBuilder.h"

using namespace harness;

namespace {

const uint32_t kAfile = 7;

class KeepAliveClockTest : public Fixture {
protected:
    double clockScale() const override { return 0; }  // nominal time stands still at (about) zero
    void writeArchive() {
        StreamBuilder stream{kAfile};
        stream.regularFile("/data/a", "alpha");
        stream.closeAfile();
        ASSERT_TRUE(stream.writeTo(dir + "/store"));
    }
};

TEST_F(KeepAliveClockTest, HeadUsedInTheFirstSecondStillGetsAKeepAlive) {
    writeArchive();
    writeSettings("[Hbd]\nnKEEPALIVEINTERVAL=1\n");
    Session s;
    start(s);
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    ASSERT_TRUE(s.OnMsgOpenArchive(&open));
    ASSERT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE) == 1; }));
    ASSERT_EQ(0, FsrClock::nowSeconds()) << "the head was not used in the clock's first second";
    // Past the 60-second interval: 1 nominal second per real millisecond.
    FsrClock::setScale(0.001);
    FsrClock::sleepFor(std::chrono::seconds(62) - FsrClock::now().time_since_epoch());
    ASSERT_GT(FsrClock::nowSeconds(), 61);
    s.KeepAliveRestoreHeadSession();
    EXPECT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_KEEPALIVE) >= 1; }));
    s.OnMsgCloseArchive();
    s.OnMsgRestoreEnd();
    s.finalize();
}

}  // namespace
