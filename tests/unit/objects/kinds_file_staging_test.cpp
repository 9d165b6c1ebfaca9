// Regular files written apart from their names: the data is confirmed before the file takes its
// name, so a file whose data did not reach the disk never replaces the one that was there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrScratch.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreUnixFactory.h"
#include "fileio/HbUtf8Calls.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"

namespace {

// Temporary names of staged files left in a folder.
size_t stagedNamesIn(const std::string& dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).find(".fsr-staged") != std::string::npos) ++n;
    ::closedir(d);
    return n;
}

class FileStaging : public ::testing::Test {
protected:
    void TearDown() override {
        HbUtf8ClearInjectedFailures();
        FsrRestorePathGuard::instance().endJob();
    }
};

// A close that reports a write-back error (a network file system's) fails the item with a write
// error before its file takes the name: an older file there keeps its content, and a new name
// stays free. Both the unnamed and the named staged file (as a restore user's or a file system
// without unnamed files gets) are confirmed first.
TEST_F(FileStaging, AFailedCloseLeavesTheOlderFileAtTheName) {
    struct Case {
        const char* name;
        const char* before;  // null: nothing at the name
        bool named;          // the temporary-file call refused, so the file gets a temporary name
    } cases[] = {
        {"over-old", "the older version", false},
        {"new-name", nullptr, false},
        {"over-old-named", "the older version", true},
        {"new-name-named", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        FsrRestorePathGuard::instance().beginJob(fx.dest());
        if (c.before) {
            ASSERT_TRUE(fx.tree().writeFile(fx.destRelative(c.name), c.before));
        }
        if (c.named) HbUtf8InjectFailure("open_utf", EOPNOTSUPP, 1);  // the O_TMPFILE open
        KindsItem item(c.name, 0100644, {"the restored version"});
        HbUtf8InjectFailure("close_utf", EIO, 1);
        KindsResult r = fx.restore(item);
        HbUtf8ClearInjectedFailures();
        EXPECT_EQ(r.open, 1);
        EXPECT_EQ(r.close, 0);
        EXPECT_EQ(r.err, static_cast<unsigned long>(FSR_ERR_WRITE));
        if (c.before) {
            EXPECT_EQ(fx.readRestored(r.path), c.before);
        } else {
            EXPECT_TRUE(FsrIsAbsent(r.path));
        }
        EXPECT_EQ(stagedNamesIn(fx.dest()), 0u);
        FsrRestorePathGuard::instance().endJob();
    }
}

}  // namespace
