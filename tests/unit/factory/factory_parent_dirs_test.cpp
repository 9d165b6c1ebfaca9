// Parent directories of out-of-place restores: the levels that existed before the job are left
// alone, the ones the job made take the mode and owner of the source path's top-level item.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FsrJobOptions.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"

namespace {

class ParentDirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fsr_parentsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + base_).c_str()); }

    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(const char* src, uint64_t strip, const std::string& dest) {
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].stripLevel = strip;
        table[0].path = strdup(src);
        return std::unique_ptr<FsRestoreUnixObjectsFactory>(new FsRestoreUnixObjectsFactory(
            nullptr, table, 1, const_cast<char*>(dest.c_str()), FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, nullptr));
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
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
    EXPECT_EQ(modeOf(r), 0755u);
    // Deeper items are not the source path's top-level item.
    EXPECT_FALSE(f->isDirectChildDir((r + "/docs/sub").c_str(), top, idx));
}

TEST_F(ParentDirsTest, CreatedDestinationTakesTheTopLevelItemsModeButNeverThroughALink) {
    std::string r = base_ + "/r";
    auto f = factory("/home/user/docs", 2, r);  // /r does not exist yet
    ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
    std::string top;
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));
    f->resetMkdirPermOwnerGroup(top, idx, 0751, getuid(), getgid());
    EXPECT_EQ(modeOf(r), 0751u);

    // The same directory swapped for a link to elsewhere: the link's target keeps its mode.
    std::string outside = base_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(rmdir(r.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), r.c_str()), 0);
    f->resetMkdirPermOwnerGroup(top, idx, 0777, getuid(), getgid());
    EXPECT_EQ(modeOf(outside), 0700u);
}

TEST_F(ParentDirsTest, ProcessedSourcePathStillTakesDirectoriesButNoMoreFiles) {
    std::string r = base_ + "/r";
    auto f = factory("/home/user/docs", 2, r);
    std::string top;
    int idx = -1;
    EXPECT_TRUE(f->isDirectChildDir((r + "/docs/").c_str(), top, idx));  // a file item
    EXPECT_FALSE(f->isDirectChildDir((r + "/docs/").c_str(), top, idx));
    EXPECT_TRUE(f->isDirectChildDir((r + "/docs").c_str(), top, idx));   // a directory item
}
