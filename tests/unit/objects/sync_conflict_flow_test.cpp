// The conflict flow of a sync restore as the open path runs it, with the session's sync path
// mapper deciding whether modified files are kept, since when, and which owner items get.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "CTqError.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "ModesSession.h"
#include "objects/clRestorePathSafety.h"

namespace {

constexpr time_t kLastSync = 1500000000;

class SyncConflictFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("sync/d"));
        session.setInit(29, 77, "m1");
        session.setOptions(FSR_OPT_OVERWRITE);
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }

    // The job table for job 77 with this preserve choice; the session's mapper reads it.
    void makeSyncJob(ModesSession& s, bool preserve) {
        ASSERT_TRUE(tree.writeFile("sync.tab",
                                   "job 77 \"" + tree.path("sync") + "\" " + std::to_string(kLastSync) + " " +
                                       (preserve ? "1" : "0") + " 0 0\n",
                                   0600));
        settings.write("[Sync]\nsJobTable=" + tree.path("sync.tab") + "\n");
        ASSERT_FALSE(s.c().CreateSyncPathMapper(77).IsError());
        ASSERT_TRUE(s.IsSyncRestore());
    }
    // A file on disk with this content and modification time.
    void onDisk(const std::string& rel, time_t mtime) {
        ASSERT_TRUE(tree.writeFile(rel, "local\n"));
        struct utimbuf t = {mtime, mtime};
        ASSERT_EQ(::utime(tree.path(rel).c_str(), &t), 0);
    }

    FsrTempTree tree;
    ModesSettings settings{tree};
    ModesSession session;
};

}  // namespace

TEST_F(SyncConflictFlow, FilesChangedSinceTheLastSyncBackupGetConflictCopiesWhenPreserving) {
    struct {
        bool preserve;
        time_t mtime;
        const char* restoredAs;  // relative to sync/d; "" when the item is written in place
    } cases[] = {
        {true, kLastSync, "report.[m1].hbconflict.txt"},
        {true, kLastSync + 100, "report.[m1].hbconflict.txt"},
        {true, kLastSync - 1, ""},
        {false, kLastSync + 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.preserve) + " " + std::to_string(c.mtime));
        ModesSession fresh;  // each case its own session and mapper
        fresh.setInit(29, 77, "m1");
        fresh.setOptions(FSR_OPT_OVERWRITE);
        makeSyncJob(fresh, c.preserve);
        if (HasFatalFailure()) return;
        ::unlink(tree.path("sync/d/report.[m1].hbconflict.txt").c_str());
        onDisk("sync/d/report.txt", c.mtime);

        FsrTestFactory factory(FSR_OPT_OVERWRITE, nullptr, &fresh);
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kLastSync - 10, kLastSync - 10);
        FsrTestObject o(&h, &factory, tree.path("sync/d/report.txt"));
        ASSERT_EQ(o.openAsFile(), 1);
        const std::string expect = tree.path(std::string("sync/d/") + (*c.restoredAs ? c.restoredAs : "report.txt"));
        EXPECT_EQ(o._filename, expect);
        if (*c.restoredAs) {
            EXPECT_EQ(factory.getErrCode(), FSR_ERR_SYNC_CONFLICT_NAME);
            EXPECT_EQ(tree.readFile("sync/d/report.txt"), "local\n");  // the local work stays
        } else {
            EXPECT_NE(::access(tree.path("sync/d/report.[m1].hbconflict.txt").c_str(), F_OK), 0);
        }
    }
}

TEST_F(SyncConflictFlow, TheJobsFolderBoundsWhereItemsGo) {
    makeSyncJob(session, true);
    FsrTestFactory factory(FSR_OPT_OVERWRITE, nullptr, &session);
    EXPECT_EQ(FsrRestorePathGuard::instance().root(), tree.path("sync"));
    // A link inside the sync folder that leads out of it is not followed.
    ASSERT_TRUE(tree.mkdirs("outside"));
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "sync/escape"));
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kLastSync, kLastSync);
    FsrTestObject o(&h, &factory, tree.path("sync/escape/x.txt"));
    EXPECT_EQ(o.openAsFile(), 0);
    EXPECT_NE(::access(tree.path("outside/x.txt").c_str(), F_OK), 0);
}
