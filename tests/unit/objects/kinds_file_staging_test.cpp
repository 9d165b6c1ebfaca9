// Regular files written apart from their names: the data is confirmed before the file takes its
// name, so a file whose data did not reach the disk never replaces the one that was there; a
// restore user's file over an existing one is staged too, and a rerun removes what a killed job
// left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrChildProcess.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrScratch.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreUnixFactory.h"
#include "fileio/HbUtf8Calls.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsrRunAsUser.h"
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

// A job restoring as another user over the user's existing file, killed while it writes the
// file, leaves the older version at the name (never a file cut short with the kill's time, which
// the default rule would take for newer); the rerun restores the file whole and removes what the
// killed job left. A file the user may not write is not replaced through the user's folder.
TEST_F(FileStaging, ARestoreUsersKilledJobLeavesTheOlderFileAndTheRerunCompletesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const uid_t nobody = 65534;
    RestoreKindsFixture fx(0);  // the default rule: only what is newer in the archive
    ASSERT_EQ(0, ::chown(fx.dest().c_str(), nobody, nobody));
    const std::string older = "the user's older version, " + std::string(5000, 'o');
    struct Case {
        const char* name;
        uid_t owner;  // of the file at the name
    } cases[] = {{"users", nobody}, {"roots", 0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(fx.tree().writeFile(fx.destRelative(c.name), older, 0644));
        ASSERT_EQ(0, ::chown(fx.destPath(c.name).c_str(), c.owner, c.owner));
        struct utimbuf t = {1000000000, 1000000000};
        ASSERT_EQ(0, ::utime(fx.destPath(c.name).c_str(), &t));
    }
    auto asUser = [&](const std::function<int()>& body) {
        return FsrRunInChild([&]() {
            g_impersonated = true;
            uPwd.pw_uid = nobody;
            uPwd.pw_gid = nobody;
            if (FsrBecomeNobody() != 0) return 90;
            FsrRestorePathGuard::instance().beginJob(fx.dest());
            return body();
        });
    };
    KindsItem item("users", 0100644, {"first piece, " + std::string(4000, 'f'), "second piece"});
    item.uid = item.gid = nobody;

    // Killed once the first piece is written.
    EXPECT_EQ(100, asUser([&]() {
                  std::unique_ptr<FsRestoreObject> o = fx.open(item);
                  if (!o) return 1;
                  if (o->writeData(const_cast<char*>(item.data[0].data()), static_cast<int>(item.data[0].size())) != 1)
                      return 2;
                  ::raise(SIGKILL);
                  return 3;
              }));
    const std::string afterKill = fx.readRestored(fx.destPath("users"));
    EXPECT_TRUE(afterKill == older) << "the name holds " << afterKill.size() << " bytes";
    EXPECT_EQ(stagedNamesIn(fx.dest()), 1u) << "the killed job's staged file";

    // The rerun with the default rule.
    EXPECT_EQ(0, asUser([&]() {
                  KindsResult r = fx.restore(item);
                  return r.open == 1 && r.close == 1 && r.err == 0 ? 0 : 1;
              }));
    const std::string afterRerun = fx.readRestored(fx.destPath("users"));
    EXPECT_TRUE(afterRerun == item.data[0] + item.data[1]) << "the name holds " << afterRerun.size() << " bytes";
    EXPECT_EQ(stagedNamesIn(fx.dest()), 0u);

    // Root's file in the user's folder: the user may not write it, so it stays.
    KindsItem roots("roots", 0100644, {"the user's version"});
    roots.uid = roots.gid = nobody;
    EXPECT_EQ(0, asUser([&]() {
                  KindsResult r = fx.restore(roots);
                  return r.open == 0 && r.err == FSR_ERR_CREATE ? 0 : 1;
              }));
    EXPECT_TRUE(fx.readRestored(fx.destPath("roots")) == older);
    EXPECT_EQ(stagedNamesIn(fx.dest()), 0u);
}

// A job killed after it gave a staged file its temporary name and before the rename leaves that
// name; the next run that places the same item removes it, when it is what such a job leaves: a
// regular file of one link, held by nobody, that nobody but root or the job's user could have
// put there (whatever its owner: the older file a job moved there keeps its own). Another user's
// file under that name in a sticky folder everyone may write is his, and is left alone.
TEST_F(FileStaging, TheNextRunRemovesTheStagedNameAKilledJobLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
    struct Case {
        const char* name;
        uid_t leftOwner;  // owner of the file left under the temporary name
        mode_t folder;    // the destination folder's mode
        size_t leftAfter;
    } cases[] = {{"items-owner", 65534, 0755, 0},
                 {"another's in root's folder", 123, 0755, 0},
                 {"root's in a sticky folder", 0, 01777, 0},
                 {"another's in a sticky folder", 123, 01777, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        ASSERT_EQ(0, ::chmod(fx.dest().c_str(), c.folder));
        ASSERT_TRUE(fx.tree().writeFile(fx.destRelative("file"), "the older version"));
        // The killed job: its staged file named for the item, then the kill.
        EXPECT_EQ(100, FsrRunInChild([&]() {
                      const int dir = ::open(fx.dest().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                      std::string name;
                      const int fd = FsrOpenStaged(dir, 0644, name);
                      if (dir < 0 || fd < 0 || ::write(fd, "cut", 3) != 3 || ::fchown(fd, c.leftOwner, 0) != 0)
                          return 1;
                      if (FsrNameStaged(dir, fd, name, "file") != 0) return 2;
                      ::raise(SIGKILL);
                      return 3;
                  }));
        ASSERT_EQ(stagedNamesIn(fx.dest()), 1u);
        FsrRestorePathGuard::instance().beginJob(fx.dest());
        KindsItem item("file", 0100644, {"the restored version"});
        item.uid = item.gid = 65534;
        KindsResult r = fx.restore(item);
        EXPECT_EQ(r.close, 1);
        EXPECT_EQ(fx.readRestored(r.path), "the restored version");
        EXPECT_EQ(stagedNamesIn(fx.dest()), c.leftAfter);
        FsrRestorePathGuard::instance().endJob();
    }
}

}  // namespace
