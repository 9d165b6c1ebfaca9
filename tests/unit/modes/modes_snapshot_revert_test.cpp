// Database snapshot revert at the open of an archive file: which jobs revert, what the controller
// hears, and that a revert replaces the open.
#include <gtest/gtest.h>

#include <thread>

#include "SessionHarness.h"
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
        bool reverted;
        uint64_t reply;  // the open's answer from the revert step (0: none)
        bool fatal;
        const char* line;
    } cases[] = {
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", true, FSR_MSG_SUCCESS, false,
         "revert option is set taskId = 4242"},
        {125, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", true, FSR_MSG_SUCCESS, false,
         "revert option is set"},
        {104, 0x20, "option 0x8e66a87 0\n", "snap job=4242 archfile=7\n", false, 0, false,
         "revert option is not set taskId = 4242"},
        {104, 0x20, "", "snap job=4242 archfile=7\n", false, 0, false,
         "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore"},
        {125, 0x1000020, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", false, 0, false,
         "PostgreSQL Log Restore job"},
        {29, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7\n", false, 0, false, "Enter."},
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=8\n", false, 0, true,
         "The snapshot is not available for revert restore"},
        {104, 0x20, "option 0x8e66a87 1\n", "snap job=4242 archfile=7 revert=fail\n", false, FSR_MSG_FAILURE, true,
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
            ASSERT_TRUE(eventually([&] {
                return has(log(), c.line) &&
                       (c.fatal ? s.isFatal() != 0
                                : (c.reverted ? has(log(), "Revert success")
                                              : s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE) == 1));
            }));
            // The answer to the open comes from the session's own thread: wait for what must come.
            std::vector<uint64_t> wanted;
            if (!c.fatal) wanted.push_back(FSR_MSG_SUCCESS);
            if (c.reply == FSR_MSG_FAILURE) wanted.push_back(FSR_MSG_FAILURE);
            const std::vector<uint64_t> got = awaitReplies(wanted);
            // An archive file opened as usual is answered by the open itself.
            EXPECT_EQ(!c.fatal, contains(got, FSR_MSG_SUCCESS));
            EXPECT_EQ(c.reply == FSR_MSG_FAILURE, contains(got, FSR_MSG_FAILURE));
            EXPECT_EQ(c.reverted ? 0u : (c.fatal ? 0u : 1u), s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE));
            if (c.reverted) {
                EXPECT_EQ("REVERTED job=4242 archfile=7 fleet=2 copy=0 flags=30\n", reverts());
            } else {
                EXPECT_EQ("", reverts());
            }
            if (c.appType == 29) {
                EXPECT_FALSE(has(log(), "revert option is"));
            }
            if (c.fatal && !c.reply) {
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
            EXPECT_FALSE(FclRestore::m_ignoreMsgsForRevert);
        }
        FclRestore::m_ignoreMsgsForRevert = false;
    }
}

TEST_F(SnapshotRevert, ARequestWithoutItsRecordIsAnsweredWithFailure) {
    Session s;
    start(s, 104);
    bool reverted = true;
    EXPECT_EQ(-1, s.CheckAndDoRevertForDB(nullptr, reverted));
    EXPECT_TRUE(contains(replies(5), FSR_MSG_FAILURE));
    s.finalize();
}

}  // namespace
