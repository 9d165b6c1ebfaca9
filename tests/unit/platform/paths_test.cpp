/*
 * Checks the path text functions and the directory and file helpers. The PathText tests are tables
 * of pure string cases and touch no files; the ScratchDir tests build small trees below a fresh
 * root and look at what is left on disk after each call. The rule that runs through the disk tests
 * is that symbolic links are handled as links: walking, reading, copying and removing must not
 * reach what they point to. Steps within a test build on each other, so their order counts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "util/CTqDirectory.h"
#include "util/CTqPath.h"
#include "util/DirectoryExt.h"
#include "util/FXErrorUtil.h"
#include "util/FXFile.h"
#include "util/FXPath.h"

namespace {

// A scratch directory per test (kept and named when the test fails).
class ScratchDir : public FsrScratchTest {
protected:
    void SetUp() override { root = scratch.root(); }

    std::string Path(const std::string& rel) const { return root + "/" + rel; }
    // The assertions end only this helper, not the calling test, which runs on after a failed
    // write. The mode is still narrowed by the process umask.
    void WriteFile(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
        const int fd = open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // Uses lstat, so a link counts as present even when its target is gone, and removing a link
    // can be told from removing its target.
    bool Exists(const std::string& rel) const {
        struct stat st;
        return lstat(Path(rel).c_str(), &st) == 0;
    }

    std::string root;
};

// Slashes on both sides of the join shrink to one: "/r//" and "/a" give "/r/a". An empty side adds
// no separator, so "" and "a" stay the relative "a".
TEST(PathText, AppendPutsOneSeparatorBetween) {
    const struct {
        const char* base;
        const char* more;
        const char* out;
    } cases[] = {
        {"/r", "Album/IMG_1.jpg", "/r/Album/IMG_1.jpg"},
        {"/r/", "a", "/r/a"},
        {"/r//", "/a", "/r/a"},
        {"/", "a", "/a"},
        {"", "a", "a"},
        {"/r", "", "/r"},
        {"ks", "tbl-1", "ks/tbl-1"},
    };
    for (const auto& c : cases) {
        std::string p = c.base;
        EXPECT_EQ(FXPath::Append(p, c.more), c.out) << c.base << " + " << c.more;
        EXPECT_EQ(CTqPath::Append(c.base, c.more), c.out);
    }
}

TEST(PathText, SplitParentPath) {
    const struct {
        const char* path;
        bool ok;
        const char* parent;
        const char* name;
    } cases[] = {
        {"/a/b", true, "/a", "b"},    {"/a", true, "/", "a"},
        {"a", true, "", "a"},         {"Album/IMG_1.jpg", true, "Album", "IMG_1.jpg"},
        {"/a/b/", true, "/a", "b"},   {"/a//b", true, "/a", "b"},
        {"/", false, "keep", "keep"}, {"", false, "keep", "keep"},
    };
    for (const auto& c : cases) {
        // The preset value shows that a failed split leaves both outputs untouched: "/" and ""
        // have no last name to split off.
        std::string parent = "keep", name = "keep";
        const CTqError e = FXPath::SplitParentPath(c.path, parent, name);
        EXPECT_EQ(!e.IsError(), c.ok) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

// Paths are compared by whole components, so "/gl" is no ancestor of "/glx/a" although the text
// matches. Equal paths count only with orSame set, an empty path is an ancestor of nothing, and a
// relative one never matches an absolute one.
TEST(PathText, AncestorsAndSamePaths) {
    const struct {
        const char* anc;
        const char* path;
        bool orSame;
        bool result;
    } cases[] = {
        {"/gl", "/gl/sub/x", false, true}, {"/gl/sub", "/gl/sub/x", false, true}, {"/gl", "/glx/a", false, false},
        {"/gl", "/gl", false, false},      {"/gl", "/gl/", true, true},           {"/", "/a", false, true},
        {"/", "/", false, false},          {"/a/", "/a//b", false, true},         {"a", "/a/b", false, false},
        {"", "/a", true, false},           {"/a/b", "/a", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FXPath::IsAncestorOf(c.anc, c.path, c.orSame), c.result) << c.anc << " of " << c.path;
    EXPECT_TRUE(FXPath::IsSamePathAs("/%CACHEDB%", "/%CACHEDB%/"));
    EXPECT_TRUE(FXPath::IsSamePathAs("/a//b", "/a/b"));
    EXPECT_FALSE(FXPath::IsSamePathAs("/a/B", "/a/b"));

    std::string p = "/dir///";
    EXPECT_FALSE(FXPath::RemoveTrailingDelimiter(p).IsError());
    EXPECT_EQ(p, "/dir");
    // The root is its own delimiter; stripping it would leave an empty path.
    p = "/";
    FXPath::RemoveTrailingDelimiter(p);
    EXPECT_EQ(p, "/");
}

TEST_F(ScratchDir, WalkReportsEveryEntryAndNeverEntersLinks) {
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("d/e").c_str(), 0755), 0);
    WriteFile("f", "x");
    WriteFile("d/g", "y");
    WriteFile("d/e/h", "z");
    // If the walk entered this link, entries of /etc would turn up in the set and break the exact
    // comparison.
    ASSERT_EQ(symlink("/etc", Path("link").c_str()), 0);

    struct Seen {
        std::set<std::string> entries;
    } seen;
    // Captures nothing, so it can be passed as a plain function pointer; its state comes in
    // through ctx. The slash added for directories makes the set also check isDir, and "link" is
    // expected without one.
    auto cb = [](const char* dir, const char* name, bool isDir, void* ctx) -> CTqError {
        static_cast<Seen*>(ctx)->entries.insert(std::string(dir) + "/" + name + (isDir ? "/" : ""));
        return CTqError::Success();
    };
    // Depth -1 sets no limit, while 0 in the second walk reports the root's own entries without
    // going into d.
    ASSERT_FALSE(CTqDirectory::Walk(root.c_str(), &seen, -1, false, cb).IsError());
    EXPECT_EQ(seen.entries,
              (std::set<std::string>{Path("d/"), Path("d/e/"), Path("f"), Path("d/g"), Path("d/e/h"), Path("link")}));

    seen.entries.clear();
    ASSERT_FALSE(CTqDirectory::Walk(root.c_str(), &seen, 0, false, cb).IsError());
    EXPECT_EQ(seen.entries, (std::set<std::string>{Path("d/"), Path("f"), Path("link")}));

    // A callback error: reported at the end, or ending the walk at once.
    auto failing = [](const char*, const char*, bool, void* ctx) -> CTqError {
        ++*static_cast<int*>(ctx);
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "refused");
    };
    int calls = 0;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CTqDirectory::Walk(root.c_str(), &calls, -1, false, failing), EPERM));
    // Six is the full number of entries: d, d/e, f, d/g, d/e/h and link. The error returned for d
    // does not keep the walk from going into it.
    EXPECT_EQ(calls, 6);
    calls = 0;
    EXPECT_TRUE(CTqDirectory::Walk(root.c_str(), &calls, -1, true, failing).IsError());
    // With the stop flag set the first error ends the walk, whichever entry comes first.
    EXPECT_EQ(calls, 1);

    EXPECT_TRUE(FXErrorUtil::IsErrNo(CTqDirectory::Walk(Path("missing").c_str(), &calls, -1, false, cb), ENOENT));
    // The root itself given as a link is not followed.
    EXPECT_TRUE(CTqDirectory::Walk(Path("link").c_str(), &seen, -1, false, cb).IsError());
}

TEST_F(ScratchDir, RemoveDeletesTreesButNotWhatLinksPointTo) {
    ASSERT_EQ(mkdir(Path("keep").c_str(), 0755), 0);
    WriteFile("keep/precious", "data");
    ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0700), 0);
    WriteFile("tree/sub/file", "x");
    ASSERT_EQ(symlink(Path("keep").c_str(), Path("tree/tolink").c_str()), 0);
    // A FIFO must be removed by name; opening it could block for want of a peer.
    ASSERT_EQ(mkfifo(Path("tree/fifo").c_str(), 0600), 0);

    // Non-recursive removal of a non-empty directory fails and removes nothing.
    EXPECT_TRUE(CTqDirectory::Remove(Path("tree").c_str(), false, false).IsError());
    EXPECT_TRUE(Exists("tree/sub/file"));

    // The last argument keeps the named directory and removes only what is in it; with false, as
    // below, the directory goes too.
    ASSERT_FALSE(CTqDirectory::Remove(Path("tree").c_str(), true, true).IsError());
    EXPECT_TRUE(Exists("tree"));
    EXPECT_FALSE(Exists("tree/sub"));
    EXPECT_TRUE(Exists("keep/precious"));

    ASSERT_FALSE(CTqDirectory::Remove(Path("tree").c_str(), true, false).IsError());
    EXPECT_FALSE(Exists("tree"));
    EXPECT_FALSE(CTqDirectory::Remove(Path("tree").c_str(), true, false).IsError());  // missing is fine

    // A link given as the path is removed as the link.
    ASSERT_EQ(symlink(Path("keep").c_str(), Path("l2").c_str()), 0);
    EXPECT_TRUE(CTqPath::IsLink(Path("l2")));
    EXPECT_FALSE(CTqPath::IsLink(Path("keep")));
    ASSERT_FALSE(CTqDirectory::Remove(Path("l2").c_str(), true, false).IsError());
    EXPECT_FALSE(Exists("l2"));
    EXPECT_TRUE(Exists("keep/precious"));
}

TEST_F(ScratchDir, DirectoryReaderCountsDotEntries) {
    ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("one").c_str(), 0755), 0);
    WriteFile("one/x", "");
    // Returns the number of entries read and puts the result of opening into err, so a failed open
    // gives 0 entries plus the error. "." and ".." are counted, hence 2 for the empty directory
    // and 3 with one file.
    auto count = [this](const std::string& rel, int& err) {
        DirectoryExt d;
        err = d.openDirectory(Path(rel).c_str());
        int n = 0;
        std::string name;
        while (err == 0 && d.read(name)) ++n;
        return n;
    };
    int err = 0;
    EXPECT_EQ(count("empty", err), 2);
    EXPECT_EQ(count("one", err), 3);
    count("missing", err);
    EXPECT_EQ(err, ENOENT);
    ASSERT_EQ(symlink(Path("one").c_str(), Path("ln").c_str()), 0);
    count("ln", err);
    EXPECT_NE(err, 0);  // a link to a directory is not followed
    // Root passes permission checks whatever the mode says, so EACCES can only be expected for
    // other users.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(Path("one").c_str(), 0), 0);
        count("one", err);
        EXPECT_EQ(err, EACCES);
    }
}

TEST_F(ScratchDir, FileHelpers) {
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(Path("a/b/c")).IsError());
    EXPECT_TRUE(FsrHasKind(Path("a/b/c"), S_IFDIR));
    EXPECT_FALSE(FXFile::CreateFoldersIteratively(Path("a/b/c/")).IsError());  // existing is fine
    WriteFile("a/file", "x");
    // The parent a/file is a regular file, so no directory can be made below it.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::CreateFoldersIteratively(Path("a/file/d")), ENOTDIR));

    // Long enough that a copy stopping after a small first block would show. The mode 0640 differs
    // from the helper's default 0644, so the check on the copy shows it was taken from the source.
    const std::string content(200000, 'q');
    WriteFile("src", content, 0640);
    ASSERT_FALSE(FXFile::HBCopyFile(Path("src"), Path("a/copy")).IsError());
    std::ifstream in(Path("a/copy"), std::ios::binary);
    const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copied, content);
    EXPECT_TRUE(FsrHasMode(Path("a/copy"), 0640));

    // Neither end is followed through a link.
    WriteFile("victim", "untouched");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("trap").c_str()), 0);
    // The link is tried as the destination first, then as the source.
    EXPECT_TRUE(FXFile::HBCopyFile(Path("src"), Path("trap")).IsError());
    EXPECT_TRUE(FXFile::HBCopyFile(Path("trap"), Path("a/copy2")).IsError());
    std::ifstream v(Path("victim"));
    std::string victim;
    v >> victim;
    EXPECT_EQ(victim, "untouched");

    // Removes the link and leaves its target. A second call reports ENOENT, unlike
    // CTqDirectory::Remove, which accepts a missing path.
    EXPECT_FALSE(FXFile::RemoveFile(Path("trap")).IsError());
    EXPECT_TRUE(Exists("victim"));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFile(Path("trap")), ENOENT));
}

}  // namespace
