// An out-of-place destination that does not exist yet: the first item that needs it makes it with
// its missing parents; a lookup alone makes nothing; once made, links inside it still never lead
// outside; a destination that is a link to a folder elsewhere is used as the administrator named it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "objects/clRestorePathSafety.h"
#include "fileio/HbLongPathHandler.h"

namespace {
class MissingDestination : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        ASSERT_TRUE(tree.mkdirs("outside"));
        dest = tree.path("new/dest");
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }

    FsrTempTree tree;
    std::string dest;
};
}  // namespace

TEST_F(MissingDestination, FirstItemMakesTheDestinationAndItsParents) {
    FsrRestorePathGuard::instance().beginJob(dest);
    std::string leaf;

    // Looking only (stat, open of an existing item) makes nothing.
    EXPECT_LT(FsrOpenParentDir(dest + "/a/file", leaf, false, 0700), 0);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_LT(FsrLstat(dest + "/file", &st), 0);
    EXPECT_TRUE(FsrIsAbsent(tree.path("new")));

    std::vector<std::string> created;
    int fd = FsrOpenParentDir(dest + "/a/file", leaf, true, 0700, &created);
    ASSERT_GE(fd, 0) << strerror(errno);
    ::close(fd);
    EXPECT_EQ(leaf, "file");
    const std::vector<std::string> expected = {tree.path("new"), dest, dest + "/a"};
    EXPECT_EQ(created, expected);
    for (const auto& d : expected) {
        EXPECT_TRUE(FsrHasKind(d, S_IFDIR));
        EXPECT_TRUE(FsrHasMode(d, 0700));  // the restore objects give them their final modes
    }
}

TEST_F(MissingDestination, TheItemRightInTheDestinationGetsItThroughTheHandler) {
    FsrRestorePathGuard::instance().beginJob(dest);
    HbLongPathHandler* h = HbLongPathHandler::GetHandler();
    ASSERT_NE(h, nullptr);
    std::map<std::string, bool> made;
    // The parent of <dest>/src is the destination itself.
    ASSERT_TRUE(h->CreateDirsIteratively_Long(dest.c_str(), &made)) << strerror(errno);
    EXPECT_TRUE(FsrHasKind(dest, S_IFDIR));
    EXPECT_TRUE(made.count(dest));
    EXPECT_TRUE(made.count(tree.path("new")));
    int fd = h->openRestoreFile_long((dest + "/f").c_str(), nullptr, true);
    ASSERT_GE(fd, 0) << strerror(errno);
    ::close(fd);
    // A second job into the same, now existing, folder makes nothing more.
    made.clear();
    EXPECT_TRUE(h->CreateDirsIteratively_Long(dest.c_str(), &made));
    EXPECT_TRUE(made.empty());
}

TEST_F(MissingDestination, LinksPlantedInsideTheMadeDestinationStillNeverLeadOutside) {
    FsrRestorePathGuard::instance().beginJob(dest);
    std::string leaf;
    int fd = FsrOpenParentDir(dest + "/x", leaf, true, 0700);
    ASSERT_GE(fd, 0) << strerror(errno);
    ::close(fd);
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "new/dest/abs"));
    ASSERT_TRUE(tree.symlink("../../outside", "new/dest/rel"));
    EXPECT_LT(FsrOpenParentDir(dest + "/abs/made/file", leaf, true, 0700), 0);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_LT(FsrOpenParentDir(dest + "/rel/made/file", leaf, true, 0700), 0);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(FsrIsAbsent(tree.path("outside/made")));
}

TEST_F(MissingDestination, ADestinationThatIsALinkIsUsedAsNamed) {
    ASSERT_TRUE(tree.mkdirs("target"));
    ASSERT_TRUE(tree.symlink(tree.path("target"), "named"));
    const std::string named = tree.path("named");
    FsrRestorePathGuard::instance().beginJob(named);
    std::string leaf;
    int fd = FsrOpenParentDir(named + "/sub/file", leaf, true, 0700);
    ASSERT_GE(fd, 0) << strerror(errno);
    ::close(fd);
    EXPECT_TRUE(FsrHasKind(tree.path("target/sub"), S_IFDIR));
    // A destination below a plain file cannot be made.
    ASSERT_TRUE(tree.writeFile("plain", "x"));
    FsrRestorePathGuard::instance().beginJob(tree.path("plain/dest"));
    EXPECT_LT(FsrOpenParentDir(tree.path("plain/dest/file"), leaf, true, 0700), 0);
    EXPECT_EQ(errno, ENOTDIR);
}
