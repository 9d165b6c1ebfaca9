// The scratch-folder fixture keeps a failed test's folder and names it; the file-state assertions
// answer correctly and name the path they looked at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "FsrScratch.h"

namespace {

// Two plain tests drive the scratch tree directly, one for what is left once the tree object is
// gone and one for removing a subtree; a table then puts the file-state assertions through cases
// whose answers are known beforehand. The plain tests look for files through lstat, which follows
// no final link, so a dangling link counts as there and any failed lstat counts as absent. The
// table's rows share what the fixture's SetUp planted and plant nothing of their own.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(ScratchFolder, KeptAndNamedOnlyWhenTheTestFailed) {
    // Lives outside the blocks because keeping or deleting shows only after the tree's destructor
    // has run, when its root can no longer be asked for.
    std::string root;
    {
        FsrTempTree tree;
        ASSERT_TRUE(tree.writeFile("left", "state"));
        root = tree.root();
        // The flag plays the part of a failed test, so the keeping path runs while this test
        // itself passes.
        EXPECT_EQ("[  SCRATCH ] kept " + root, FsrKeepScratchIfFailed(tree, true));
    }
    EXPECT_TRUE(exists(root + "/left"));
    // A kept folder has no owner left to delete it, so the test must do it; the quotes make the
    // path one shell word.
    ASSERT_EQ(0, std::system(("rm -rf '" + root + "'").c_str()));

    {
        FsrTempTree tree;
        root = tree.root();
        EXPECT_EQ("", FsrKeepScratchIfFailed(tree, false));
    }
    EXPECT_FALSE(exists(root));
}

TEST(ScratchFolder, RemovesASubtreeWithoutFollowingItsLinks) {
    // The link in the subtree leads to this second tree, so a removal that followed it would
    // delete "kept" there.
    FsrTempTree outside;
    ASSERT_TRUE(outside.writeFile("kept", "x"));
    FsrTempTree tree;
    ASSERT_TRUE(tree.mkdirs("sub/a/b"));
    ASSERT_TRUE(tree.writeFile("sub/a/b/file", "y"));
    ASSERT_TRUE(tree.symlink(outside.root(), "sub/a/out"));
    ASSERT_TRUE(tree.writeFile("beside", "z"));

    EXPECT_TRUE(tree.remove("sub"));
    EXPECT_TRUE(FsrIsAbsent(tree.path("sub")));
    EXPECT_TRUE(exists(tree.path("beside")));
    EXPECT_TRUE(exists(outside.path("kept")));
    // Removing what is already gone counts as success, so a caller may clear a name without
    // checking first.
    EXPECT_TRUE(tree.remove("sub")) << "nothing there is nothing left";
    EXPECT_FALSE(tree.remove("")) << "the root goes only with the tree";
    EXPECT_TRUE(exists(tree.root()));
}

class FileStateTest : public FsrScratchTest {
protected:
    // f and f2 are two names of one inode and g is a separate file, which gives the hard-link rows
    // both answers; l resolves to f while dangling resolves to nothing.
    void SetUp() override {
        ASSERT_TRUE(scratch.writeFile("f", "x", 0640));
        ASSERT_EQ(0, ::link(scratch.path("f").c_str(), scratch.path("f2").c_str()));
        ASSERT_TRUE(scratch.writeFile("g", "y", 0600));
        ASSERT_TRUE(scratch.symlink("f", "l"));
        ASSERT_TRUE(scratch.symlink("nowhere", "dangling"));
    }
};

// A row that should hold leaves messagePart empty, since the message is searched only when holds
// is false.
struct StateCase {
    const char* what;
    std::function<::testing::AssertionResult(const FsrTempTree&)> check;
    bool holds;
    const char* messagePart;  // besides the path, on failure
};

TEST_F(FileStateTest, AssertionsAnswerAndNameThePath) {
    // With mask 0700 only the owner bits count: g's 0600 and the expected 0644 both become 0600
    // and match, while an expected 0700 stays different. The rows on l expect the link's own mode
    // and kind, not those of f.
    const StateCase cases[] = {
        {"mode matches", [](const FsrTempTree& t) { return FsrHasMode(t.path("f"), 0640); }, true, ""},
        {"mode differs", [](const FsrTempTree& t) { return FsrHasMode(t.path("g"), 0644); }, false,
         "mode 0600, expected 0644"},
        {"mode of a link itself", [](const FsrTempTree& t) { return FsrHasMode(t.path("l"), 0640); }, false,
         "mode 0777"},
        {"mode of nothing", [](const FsrTempTree& t) { return FsrHasMode(t.path("none"), 0640); }, false,
         "cannot be examined"},
        {"mode under a mask", [](const FsrTempTree& t) { return FsrHasMode(t.path("g"), 0644, 0700); }, true, ""},
        {"mode under a mask differs", [](const FsrTempTree& t) { return FsrHasMode(t.path("g"), 0700, 0700); }, false,
         "mode 0600, expected 0700"},
        {"kind matches", [](const FsrTempTree& t) { return FsrHasKind(t.path("f"), S_IFREG); }, true, ""},
        {"kind differs", [](const FsrTempTree& t) { return FsrHasKind(t.path("f"), S_IFDIR); }, false,
         "a regular file, expected a directory"},
        {"kind of a link itself", [](const FsrTempTree& t) { return FsrHasKind(t.path("l"), S_IFREG); }, false,
         "a symbolic link, expected a regular file"},
        {"kind of nothing", [](const FsrTempTree& t) { return FsrHasKind(t.path("none"), S_IFREG); }, false,
         "cannot be examined"},
        {"link target matches", [](const FsrTempTree& t) { return FsrIsLinkTo(t.path("l"), "f"); }, true, ""},
        {"link target differs", [](const FsrTempTree& t) { return FsrIsLinkTo(t.path("l"), "g"); }, false,
         "links to \"f\""},
        {"dangling link", [](const FsrTempTree& t) { return FsrIsLinkTo(t.path("dangling"), "nowhere"); }, true, ""},
        {"file is no link", [](const FsrTempTree& t) { return FsrIsLinkTo(t.path("f"), "f"); }, false,
         "not a symbolic link"},
        {"hard-linked", [](const FsrTempTree& t) { return FsrAreHardLinked(t.path("f"), t.path("f2")); }, true, ""},
        {"separate files", [](const FsrTempTree& t) { return FsrAreHardLinked(t.path("f"), t.path("g")); }, false,
         "are not hard-linked"},
        {"link and its target", [](const FsrTempTree& t) { return FsrAreHardLinked(t.path("l"), t.path("f")); }, false,
         "are not hard-linked"},
        {"absent", [](const FsrTempTree& t) { return FsrIsAbsent(t.path("none")); }, true, ""},
        {"dangling link is present", [](const FsrTempTree& t) { return FsrIsAbsent(t.path("dangling")); }, false,
         "present"},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ::testing::AssertionResult r = c.check(scratch);
        EXPECT_EQ(c.holds, static_cast<bool>(r)) << r.message();
        if (!c.holds) {
            // The path looked at starts with the scratch root, so finding the root shows that a
            // path was named, though not which one.
            EXPECT_NE(std::string::npos, std::string(r.message()).find(scratch.root())) << r.message();
            EXPECT_NE(std::string::npos, std::string(r.message()).find(c.messagePart)) << r.message();
        }
    }
}

}  // namespace
