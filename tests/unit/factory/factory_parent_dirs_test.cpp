// Parent directories of out-of-place restores: the levels that existed before the job are left
// alone, the ones the job made take the mode and owner of the source path's top-level item.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"

namespace {

class ParentDirsTest : public FsrScratchTest {
protected:
    void SetUp() override { base_ = scratch.root(); }

    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(const char* src, uint64_t strip, const std::string& dest) {
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].stripLevel = strip;
        table[0].path = strdup(src);
        return std::unique_ptr<FsRestoreUnixObjectsFactory>(new FsRestoreUnixObjectsFactory(
            nullptr, table, 1, const_cast<char*>(dest.c_str()), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, nullptr));
    }

    // A folder made as the job's walk makes it: noted as one of the job's own.
    static int makeAsJob(const std::string& path) {
        if (mkdir(path.c_str(), 0700) != 0) return -1;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return -1;
        FsrRestorePathGuard::instance().noteMadeFolder(st);
        return 0;
    }

    std::string base_;
};

}  // namespace

TEST_F(ParentDirsTest, ExistingDestinationIsLeftAlone) {
    std::string r = base_ + "/r";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    auto f = factory("/home/user/docs", 2, r);
    ASSERT_EQ(mkdir((r + "/docs").c_str(), 0700), 0);

    std::string top;
    int idx = -1;
    EXPECT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));
    EXPECT_EQ(top, r);
    EXPECT_EQ(idx, 0);
    f->resetMkdirPermOwnerGroup(top, idx, 0750, getuid(), getgid());
    EXPECT_TRUE(FsrHasMode(r, 0755u));
    // Deeper items are not the source path's top-level item.
    EXPECT_FALSE(f->isDirectChildDir((r + "/docs/sub").c_str(), top, idx));
}

TEST_F(ParentDirsTest, CreatedDestinationTakesTheTopLevelItemsModeButNeverThroughALink) {
    std::string r = base_ + "/r";
    auto f = factory("/home/user/docs", 2, r);  // /r does not exist yet
    ASSERT_EQ(makeAsJob(r), 0);
    std::string top;
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));
    f->resetMkdirPermOwnerGroup(top, idx, 0751, getuid(), getgid());
    EXPECT_TRUE(FsrHasMode(r, 0751u));

    // The same directory swapped for a link to elsewhere: the link's target keeps its mode.
    std::string outside = base_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(rmdir(r.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), r.c_str()), 0);
    f->resetMkdirPermOwnerGroup(top, idx, 0777, getuid(), getgid());
    EXPECT_TRUE(FsrHasMode(outside, 0700u));
}

// Missing when the job began is not enough: a folder somebody else made there meanwhile is not the
// job's, and keeps its owner and mode.
TEST_F(ParentDirsTest, AFolderTheJobDidNotMakeKeepsItsModeBelowTheLevel) {
    std::string r = base_ + "/r";
    auto f = factory("/home/user/docs", 2, r);  // /r does not exist yet
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);       // made by someone else
    std::string top;
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));
    f->resetMkdirPermOwnerGroup(top, idx, 0751, getuid(), getgid());
    EXPECT_TRUE(FsrHasMode(r, 0700u));
}

TEST_F(ParentDirsTest, ProcessedSourcePathStillTakesDirectoriesButNoMoreFiles) {
    std::string r = base_ + "/r";
    auto f = factory("/home/user/docs", 2, r);
    std::string top;
    int idx = -1;
    EXPECT_TRUE(f->isDirectChildDir((r + "/docs/").c_str(), top, idx));  // a file item
    EXPECT_FALSE(f->isDirectChildDir((r + "/docs/").c_str(), top, idx));
    EXPECT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));  // a directory item
}

// A created destination keeps the owner of the item it takes after, but it never gets group or
// other write that the folder it was made in does not have: an archived 0777 file of another user
// must not open the destination to every local user.
TEST_F(ParentDirsTest, CreatedDestinationGetsNoWriteItsParentLacks) {
    struct Case {
        const char* name;
        mode_t parent, item, expect;
    } cases[] = {
        {"private parent", 0755, 0777, 0755},     {"group-writable parent", 0775, 0777, 0775},
        {"parent open to all", 0777, 0777, 0777}, {"other-writable parent only", 0753, 0776, 0756},
        {"item without write", 0777, 0751, 0751},
    };
    const uid_t owner = geteuid() == 0 ? 4242 : getuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string parent = base_ + "/" + c.name;
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
        std::string r = parent + "/r";
        auto f = factory("/home/user/docs", 2, r);
        ASSERT_EQ(makeAsJob(r), 0);
        std::string top;
        int idx = -1;
        ASSERT_TRUE(f->isDirectChildDir((r + "/docs/").c_str(), top, idx));
        f->resetMkdirPermOwnerGroup(top, idx, c.item, owner, getgid());
        EXPECT_TRUE(FsrHasMode(r, c.expect));
        struct stat st;
        ASSERT_EQ(lstat(r.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
    }
}

// A source path that is processed does not end the search: the next one still finds its own direct
// child, and only when both are processed is every later file "not a direct child".
TEST_F(ParentDirsTest, EachSourcePathFindsItsDirectChildWhateverTheOthersDid) {
    const std::string r = base_ + "/r";
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(2, sizeof(FSRSrcPath)));
    table[0].stripLevel = 2;
    table[0].path = strdup("/home/user/docs");
    table[1].stripLevel = 2;
    table[1].path = strdup("/home/user/mail");
    FsRestoreUnixObjectsFactory f(nullptr, table, 2, const_cast<char*>(r.c_str()), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP,
                                  nullptr);
    std::string top;
    int idx = -1;
    EXPECT_FALSE(f.noDirectChildLeft(true));
    EXPECT_TRUE(f.isDirectChildDir((r + "/docs/").c_str(), top, idx));
    EXPECT_EQ(0, idx);
    EXPECT_FALSE(f.isDirectChildDir((r + "/docs/").c_str(), top, idx));
    EXPECT_FALSE(f.noDirectChildLeft(true));
    EXPECT_TRUE(f.isDirectChildDir((r + "/mail/").c_str(), top, idx));
    EXPECT_EQ(1, idx);
    EXPECT_TRUE(f.noDirectChildLeft(true));
    EXPECT_FALSE(f.isDirectChildDir((r + "/mail/").c_str(), top, idx));
    EXPECT_EQ(2, idx);
}
