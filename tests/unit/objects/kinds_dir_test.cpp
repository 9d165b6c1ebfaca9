// Directories: creation, owner and mode, Windows-origin bits, and times that are applied again at
// the end of the job, after the directory's contents were written.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include "FsrScratch.h"
#include "objects/FsRestoreObject.h"
#include "RestoreKindsFixture.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/clRestoreUnixDir.h"
#include "factory/clRestoreUnixFactory.h"
#include "meta/CRestoreTimestampHandler.h"
#include "SessionProbe.h"

namespace {

TEST(KindsDir, DirectoryModeOwnerAndDeferredTimes) {
    FclRestore session;
    SessionProbe::getInternal(session)->SetTimestampRestoreEnabled(true);
    RestoreKindsFixture fx(0, &session);
    KindsItem dir("top/sub", 040751);
    dir.uid = 2001;
    dir.gid = 2002;
    dir.mtime = 1300000000;
    dir.atime = 1200000000;
    KindsResult r = fx.restore(dir);
    ASSERT_EQ(r.open, 1) << std::hex << r.err;
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_TRUE(FsrHasKind(r.path, S_IFDIR));
    EXPECT_TRUE(FsrHasMode(r.path, 0751u));
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 2001u);
        EXPECT_EQ(st.st_gid, 2002u);
    }
    boost::shared_ptr<CRestoreTimestampHandler>& handler = session.GetRestoreTimestampHandler();
    ASSERT_TRUE(handler);
    ASSERT_EQ(handler->size(), 1u);
    EXPECT_EQ(handler->records()[0]->GetFileName(), r.path);
    EXPECT_TRUE(session.IsSkipAddtoRestoreStatus());

    // A file restored into the directory changes its modification time ...
    ASSERT_EQ(fx.restore(KindsItem("top/sub/f", 0100644, {"x"})).close, 1);
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1300000000);
    // ... and the end of the job puts the archived times back.
    EXPECT_FALSE(handler->Apply().IsError());
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1300000000);
    EXPECT_EQ(st.st_atime, 1200000000);

    // A folder gone by the end cannot take its times: the handler's answer is an error.
    boost::shared_ptr<CTimestampData> gone(new CTimestampData());
    gone->SetFileName(r.path + "/no-such-folder");
    gone->SetReportingFileName(r.path + "/no-such-folder");
    ASSERT_FALSE(handler->Add(gone).IsError());
    CTqError err = handler->Apply();
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString(eErrorOutputMessages).find("1 folder(s) could not be set"));
}

TEST(KindsDir, TimesAreQueuedOnlyWhenEnabledAndClean) {
    struct Case {
        bool enabled;
        uint32_t atime;
        size_t queued;
    };
    for (Case c : {Case{false, 5, 0}, Case{true, 0, 1}}) {
        FclRestore session;
        SessionProbe::getInternal(session)->SetTimestampRestoreEnabled(c.enabled);
        RestoreKindsFixture fx(0, &session);
        KindsItem dir("d", 040755);
        dir.atime = c.atime;
        ASSERT_EQ(fx.restore(dir).close, 1);
        boost::shared_ptr<CRestoreTimestampHandler>& handler = session.GetRestoreTimestampHandler();
        EXPECT_EQ(handler ? handler->size() : 0u, c.queued);
        // An access time of 0 leaves the record's access time unset.
        if (c.queued) {
            EXPECT_TRUE(handler->records()[0]->GetAccessTime().IsClear());
        }
    }
}

TEST(KindsDir, WindowsOriginDirectoryGetsFixedOwnerAndBits) {
    RestoreKindsFixture fx;
    KindsItem dir("windir", 042775);
    dir.uid = 77;
    dir.gid = 77;
    dir.osType = 2;
    KindsResult r = fx.restore(dir);
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_TRUE(FsrHasMode(r.path, 02700u));
    if (kindsIsRoot()) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

TEST(KindsDir, ExistingDirectoryIsKept) {
    RestoreKindsFixture fx;
    const KindsItem dir("keep", 040700);
    const std::string rel = fx.destRelative(dir.name);
    ASSERT_TRUE(fx.tree().mkdirs(rel, 0755));
    ASSERT_TRUE(fx.tree().writeFile(rel + "/inside", "kept"));
    KindsResult r = fx.restore(dir);
    ASSERT_EQ(r.open, 1);
    ASSERT_EQ(r.close, 1);
    EXPECT_EQ(fx.tree().readFile(rel + "/inside"), "kept");
    EXPECT_TRUE(FsrHasMode(fx.destPath(dir.name), 0700u));
}

}  // namespace
