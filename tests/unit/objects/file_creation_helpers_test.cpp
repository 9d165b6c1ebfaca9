/*
 * Exercises the StaticUtils helpers that make directories, open restore files and judge whether a
 * path may be written, against real files in a temporary tree. Each test runs between beginJob and
 * endJob of the one shared path guard. Steps that change process-wide state, such as the restore
 * user, the settings file or the process's own identity, run through FsrRunInChild so that later
 * tests do not inherit them. Such a child returns 0 on success and a different number for each
 * failing step, which the parent's check then prints.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "FsrChildProcess.h"
#include "FsrTempTree.h"
#include "session/clRestoreLib.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clUtilClasses.h"
#include "config/HBPlatformInfo.h"

namespace {
// The helpers take a writable char pointer, so the text is copied with its terminator. An empty
// string still gives one byte, which keeps it distinct from the null pointer tested separately.
// The vector must outlive the call that uses its data.
std::vector<char> buf(const std::string& s) {
    std::vector<char> b(s.begin(), s.end());
    b.push_back('\0');
    return b;
}

class FileCreation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        // The guard is a single instance shared by all tests, so the job begun here must be ended
        // in TearDown before the next test begins its own.
        FsrRestorePathGuard::instance().beginJob("");
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }
    FsrTempTree tree;
};
}  // namespace

TEST_F(FileCreation, DirectoryChainsAreMadeAndRecorded) {
    ASSERT_TRUE(tree.mkdirs("top"));
    std::string top = tree.path("top");
    int rc = FsrRunInChild([&]() {
        std::map<std::string, bool> made;
        auto p = buf(top + "/a/b");
        if (StaticUtils::createDirsIteratively(p.data(), &made) != 1) return 1;
        if (std::string(p.data()) != top + "/a/b") return 2;  // the caller's buffer is as it was
        // Only directories this call made are recorded: "top" was there already, so the map holds
        // "a" and "a/b" and nothing else.
        if (made.size() != 2 || !made.count(top + "/a") || !made.count(top + "/a/b")) return 3;
        made.clear();
        auto again = buf(top + "/a/b/");
        // The chain now exists, so the call succeeds with nothing recorded, and the trailing slash
        // adds no entry of its own.
        if (StaticUtils::createDirsIteratively(again.data(), &made) != 1 || !made.empty()) return 4;
        auto empty = buf("");
        if (StaticUtils::createDirsIteratively(empty.data()) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(tree.writeFile("top/file", "x"));
    // A regular file stands in the middle of this path, so nothing can be made below it. The
    // helper returns 0 and leaves the cause in errno for its caller.
    auto blocked = buf(top + "/file/sub/deeper");
    EXPECT_EQ(StaticUtils::createDirsIteratively(blocked.data()), 0);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FileCreation, DirectoriesMadeForTheRestoreUserBelongToIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
    // The names below are appended directly to this string, so it has to end in a slash.
    std::string top = tree.path("");
    ASSERT_TRUE(tree.mkdirs("roots"));
    int rc = FsrRunInChild([&]() {
        uName = "restoreuser";
        // The user and group ids differ, so a mix-up of the two would show in the check of u1/u2.
        uPwd.pw_uid = 4242;
        uPwd.pw_gid = 2424;
        auto p = buf(top + "u1/u2");
        if (StaticUtils::createDirsIteratively(p.data()) != 1) return 1;
        struct stat st;
        if (::stat((top + "u1/u2").c_str(), &st) != 0 || st.st_uid != 4242 || st.st_gid != 2424) return 2;
        if (::stat((top + "u1").c_str(), &st) != 0 || st.st_uid != 4242) return 3;
        // Another user swaps a folder of root's in at the name of one the job made before it is
        // given away: root's folder keeps its owner.
        auto made = buf(top + "u3");
        if (StaticUtils::createDirsIteratively(made.data()) != 1) return 4;
        if (::rename((top + "u3").c_str(), (top + "u3.made").c_str()) != 0 ||
            ::rename((top + "roots").c_str(), (top + "u3").c_str()) != 0)
            return 5;
        // The call gets a path alone, and the folder now there is not the one made above. Owner 0
        // afterwards shows that matching by name is not enough to give a folder away.
        StaticUtils::noteCreatedDirs({top + "u3"});
        if (::stat((top + "u3").c_str(), &st) != 0 || st.st_uid != 0) return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(FileCreation, RestoreFilesAreCreatedPrivateOrTruncated) {
    int fd = -1;
    // With no umask, the 0600 and 0700 checked below can only come from the modes the helper asks
    // for.
    mode_t old = ::umask(0);
    ASSERT_EQ(StaticUtils::openRestoreFile(tree.path("p/q/new").c_str(), &fd), 1);
    ::umask(old);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    EXPECT_TRUE(FsrHasMode(tree.path("p/q/new"), 0600u));
    EXPECT_TRUE(FsrHasMode(tree.path("p/q"), 0700u));
    ASSERT_EQ(StaticUtils::openRestoreFile(tree.path("p/q/new").c_str(), &fd), 1);
    ::close(fd);
    EXPECT_EQ(tree.readFile("p/q/new"), "");  // truncated
    ASSERT_TRUE(tree.writeFile("p/q/image", "0123456789"));
    auto image = buf(tree.path("p/q/image"));
    // An image is opened over its existing content, so the ten bytes must still be there after the
    // same kind of open that empties an ordinary restore file.
    ASSERT_EQ(StaticUtils::openImageRestoreFile(image.data(), &fd, false), 1);
    ::close(fd);
    EXPECT_EQ(tree.readFile("p/q/image"), "0123456789");  // never truncated
    EXPECT_EQ(StaticUtils::openRestoreFile("relative/name", &fd), 0);
}

TEST_F(FileCreation, RemoveBeforeOpenKeepsOtherLinksIntact) {
    std::string settings = tree.path("settings.ini");
    {
        std::ofstream f(settings);
        f << "[FileSystemAgent]\nnRemoveBeforeOpen=1\n";
    }
    ASSERT_TRUE(tree.writeFile("old", "shared"));
    // Two names now share one inode, so truncating through "old" would empty "other" as well.
    ASSERT_EQ(::link(tree.path("old").c_str(), tree.path("other").c_str()), 0);
    std::string target = tree.path("old");
    int rc = FsrRunInChild([&]() {
        // The settings file has to be in place before the open that depends on it.
        HBPlatformInfo::setSettingsFile(settings);
        unlinkFlag = 0;
        int fd = -1;
        if (StaticUtils::openRestoreFile(target.c_str(), &fd) != 1) return 1;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tree.readFile("other"), "shared");  // the file was removed, not truncated in place
    EXPECT_EQ(tree.readFile("old"), "");
}

TEST_F(FileCreation, AccessDeniedLooksAtTheNearestExistingAncestor) {
    ASSERT_TRUE(tree.mkdirs("w"));
    // Neither "missing" nor "deeper" exists, so the answer comes from "w", the nearest folder that
    // does.
    auto missingBelow = buf(tree.path("w/missing/deeper/"));
    EXPECT_EQ(StaticUtils::isAccessDenied(missingBelow.data()), 0);
    auto relative = buf("no-such-relative-name");
    EXPECT_EQ(StaticUtils::isAccessDenied(relative.data()), 1);
    auto empty = buf("");
    EXPECT_EQ(StaticUtils::isAccessDenied(empty.data()), 1);
    EXPECT_EQ(StaticUtils::isAccessDenied(nullptr), 1);
    if (geteuid() != 0) return;
    // Others need search permission on the root to reach "w"; otherwise the refusal could come
    // from the root instead of from "w".
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    std::string w = tree.path("w");
    int rc = FsrRunInChild([&]() {
        // The change of user is confined to the child. Code 90 tells a failed switch from a wrong
        // answer, which gives 1.
        if (FsrBecomeNobody() != 0) return 90;
        auto p = buf(w + "/x");
        return StaticUtils::isAccessDenied(p.data()) == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}
