// Database snapshot revert at the open of an archive file: which jobs revert, what the controller
// hears, and that a revert replaces the open.
#include <gtest/gtest.h>

#include <thread>

#include "SessionHarness.h"
#include "SessionProbe.h"
#include "StreamBuilder.h"
#include "intake/clRestoreGen.h"

namespace {

using namespace harness;

const uint32_t kArchiveFileId = 7;

class SnapshotRevert : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        StreamBuilder b(kArchiveFileId);
        b.regularFile("/db/a", "hello");
        b.closeAfile();
        ASSERT_TRUE(b.writeTo(dir + "/store"));
    }
    void snapTable(const std::string& text) {
        std::ofstream(dir + "/snaps") << text;
        writeSettings("[Snap]\nsSnapTable=" + dir + "/snaps\n");
    }
    std::string reverts() { return readFile(dir + "/reverts.log"); }
};

TEST_F(SnapshotRevert, OnlyDatabaseJobsThatAskForItRevert) {
    struct Case {
        uint64_t appType;
        uint64_t options;  // job parameters (0x1000000: PostgreSQL log restore)
        const char* task;  // restore-task options
        const char* snaps;
        bool asked;  // the open waits for the request of the whole archive file, which reverts
        bool reverted;
        bool fatal;
        const char* line;
    } cases[] = {
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", true, true, false,
         "revert option is set taskId = 4242"},
        {125, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", true, true, false, "revert option is set"},
        {104, 0x20, "option 0x8e66a87 0\n", "snap job=4242 archfile=7\n", false, false, false,
         "revert option is not set taskId = 4242"},
        {104, 0x20, "", "snap job=4242 archfile=7\n", false, false, false,
         "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore"},
        {125, 0x1000020, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", false, false, false,
         "PostgreSQL Log Restore job"},
        {29, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", false, false, false, "Enter."},
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=8\n", true, false, true,
         "The snapshot is not available for revert restore"},
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7 revert=fail\n", true, false, true,
         "Failed to revert snapshot for ArchFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::remove((dir + "/reverts.log").c_str());
        std::ofstream(dir + "/log/hbcl.log", std::ios::trunc).close();
        writeTask(c.task);
        snapTable(c.snaps);
        FclRestore::m_ignoreMsgsForRevert = false;
        {
            Session s;
            start(s, c.appType);
            std::thread host([&] { s.receiveRestoreMsgs(); });
            sendParams(c.options, 1, "");
            sendSrcPath(0, "/");  // the factory is built before the open is served
            FSROpenArchive open;
            open.fleetNumber = 2;
            open.archiveFileId = kArchiveFileId;
            send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
            // Every open is answered with success: a revert that fails later stops the job.
            const std::vector<uint64_t> got = awaitReplies({FSR_MSG_SUCCESS});
            EXPECT_TRUE(contains(got, FSR_MSG_SUCCESS));
            EXPECT_FALSE(contains(got, FSR_MSG_FAILURE));
            if (!c.asked) {
                EXPECT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE) == 1; }));
            }
            EXPECT_EQ("", reverts()) << "nothing is reverted before the archive file is asked for whole";
            if (c.asked) send(FSR_MSG_READ_ALL);
            EXPECT_TRUE(eventually([&] {
                return has(log(), c.line) &&
                       (c.fatal ? s.isFatal() != 0 : (!c.reverted || has(log(), "Revert success")));
            }));
            EXPECT_EQ(0u, s.archive()->headRequests(FSR_MSG_READ_ALL)) << "the archive file is not read";
            EXPECT_EQ(c.asked ? 0u : 1u, s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE));
            if (c.reverted) {
                EXPECT_EQ("REVERTED job=4242 archfile=7 fleet=2 copy=0 flags=30\n", reverts());
            } else {
                EXPECT_EQ("", reverts());
            }
            if (c.appType == 29) {
                EXPECT_FALSE(has(log(), "revert option is"));
            }
            if (c.fatal && !c.reverted && has(c.snaps, "archfile=8")) {
                EXPECT_TRUE(has(jobFile(), "PENDING_CAUSE 0x17000075"));
            }
            if (!c.fatal) {
                send(FSR_MSG_CLOSE_ARCHIVE);
                send(FSR_MSG_RESTORE_END);
            }
            host.join();
            // A revert counts every file of the job as restored.
            EXPECT_EQ(c.reverted ? 3u : 0u, s.getStatistics()->getNumFilesSucceeded());
            s.finalize();
            // The close ends what the revert replaced.
            if (!c.fatal) {
                EXPECT_FALSE(FclRestore::m_ignoreMsgsForRevert);
            }
        }
        FclRestore::m_ignoreMsgsForRevert = false;
    }
}

// A revert changes the live volumes in place and whole: a job that restores to a destination or
// selects items fails with the reason, before anything is reverted; an archive file closed
// without a selection was asked for whole and is reverted.
TEST_F(SnapshotRevert, OnlyAnInPlaceJobOfWholeArchiveFilesReverts) {
    writeTask("option 0x8e66a87 1\n");
    snapTable("snap job=4242 archfile=7\n");
    struct Case {
        const char* what;
        uint64_t options;
        const char* dest;
        uint64_t after;  // the request after the open (0: the close at once)
        bool reverted;
        const char* reason;
    } cases[] = {
        {"to a destination", 0x28, "/fsr-no-such-dest", 0, false, "the job restores to a destination"},
        {"items selected", 0x20, "", FSR_MSG_SEEK_TO_OFFSET, false, "the job selects items of the archive file"},
        {"closed without a selection", 0x20, "", 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir + "/reverts.log").c_str());
        FclRestore::m_ignoreMsgsForRevert = false;
        Session s;
        start(s, 104);
        std::thread host([&] { s.receiveRestoreMsgs(); });
        sendParams(c.options, 1, c.dest);
        sendSrcPath(0, "/");
        FSROpenArchive open;
        open.fleetNumber = 2;
        open.archiveFileId = kArchiveFileId;
        send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
        if (c.after == FSR_MSG_SEEK_TO_OFFSET) {
            FSRSeekArchiveArray seek;
            send(c.after, &seek, sizeof(seek));
        }
        send(FSR_MSG_CLOSE_ARCHIVE);
        if (c.reverted) send(FSR_MSG_RESTORE_END);
        host.join();
        if (c.reason) {
            EXPECT_NE(0, s.isFatal());
            EXPECT_TRUE(has(s.getFailureText(), c.reason)) << s.getFailureText();
            EXPECT_TRUE(has(s.getFailureText(), "Nothing was reverted.")) << s.getFailureText();
        }
        EXPECT_EQ(c.reverted ? "REVERTED job=4242 archfile=7 fleet=2 copy=0 flags=30\n" : "", reverts());
        EXPECT_EQ(0u, s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE));
        s.finalize();
        FclRestore::m_ignoreMsgsForRevert = false;
    }
}

TEST_F(SnapshotRevert, ARequestWithoutItsRecordIsAnsweredWithFailure) {
    Session s;
    start(s, 104);
    bool reverted = true;
    EXPECT_EQ(-1, SessionProbe::checkRevertAtOpen(s, nullptr, reverted));
    EXPECT_TRUE(contains(replies(5), FSR_MSG_FAILURE));
    s.finalize();
}

}  // namespace
