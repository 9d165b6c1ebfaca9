// One walk per item: the existence check, parents, create, owner, mode and times of an item all act
// in the directory its name was walked to once, and a new file is made with no more access than the
// archive gives everybody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FsrDataObject.h"
#include "FsrTempTree.h"

namespace {
const uint64_t kT = 1500000000;

class ItemWalk : public FsrDataObjectTest {};
}  // namespace

// Another process moves the item's directory away and leaves a link in its place, either between
// the existence check and the create or between the create and the close. The item still ends in
// the directory it was walked to: nothing lands where the link leads, and its times are set.
TEST_F(ItemWalk, EveryStepActsInTheDirectoryWalkedOnce) {
    struct Case {
        const char* name;
        bool parentExists;      // else the create makes it
        bool swapBeforeCreate;  // else before the close
        const char* linkTarget;
    } cases[] = {
        {"after-check", true, true, "other"},
        {"after-create", true, false, "other"},
        {"made-parents", false, false, "/"},
    };
    ASSERT_TRUE(tree.mkdirs("dest/other"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = std::string("dest/") + c.name;
        if (c.parentExists) {
            ASSERT_TRUE(tree.mkdirs(dir));
        }
        auto swap = [&] {
            ASSERT_EQ(std::rename(tree.path(dir).c_str(), tree.path(dir + "-moved").c_str()), 0);
            ASSERT_TRUE(tree.symlink(c.linkTarget, dir));
        };
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kT, kT, 4);
        h.h_uid = static_cast<uint32_t>(geteuid());
        h.h_gid = static_cast<uint32_t>(getegid());
        FsrDataObject o(&h, &factory, tree.path(dir + "/file"));
        ASSERT_EQ(o.openObject(), 1);
        if (c.swapBeforeCreate) swap();
        int fd = -1;
        ASSERT_TRUE(o.OpenRestoreFile(o._filename, fd));
        o._handle = fd;
        ASSERT_EQ(o.postOpenObject(IMPERSONATION_NONE), 1);
        char data[] = "data";
        ASSERT_EQ(o.writeData(data, 4), 1);
        if (!c.swapBeforeCreate) swap();
        EXPECT_EQ(o.closeObject(), 1);

        EXPECT_EQ(FsrReadFile(tree.path(dir + "-moved/file")), "data");
        struct stat st = FsrStat(tree.path(dir + "-moved/file"));
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
        EXPECT_TRUE(FsrHasMode(tree.path(dir + "-moved/file"), 0644));
        EXPECT_NE(::access(tree.path("dest/other/file").c_str(), F_OK), 0);
    }
}

// Until the owner is set the file's group is not the archive's: group access only as far as
// others have it, no write or set-id bits for anyone else, and the archive's mode at the end.
TEST_F(ItemWalk, NewFilesGiveNobodyMoreThanTheArchiveGivesEverybody) {
    struct Case {
        unsigned mode;
        unsigned whileWritten;
    } cases[] = {
        {0644, 0644}, {0755, 0755}, {0640, 0600}, {0666, 0644}, {04755, 0755}, {0400, 0600}, {0751, 0711},
    };
    const mode_t old = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        RKFileHeader h = FsrMakeHeader(S_IFREG | c.mode, kT, kT, 0);
        h.h_uid = static_cast<uint32_t>(geteuid());
        h.h_gid = static_cast<uint32_t>(getegid());
        const std::string path = tree.path("dest/m" + std::to_string(c.mode));
        FsrDataObject o(&h, &factory, path);
        ASSERT_EQ(o.openObject(), 1);
        int fd = -1;
        ASSERT_TRUE(o.OpenRestoreFile(o._filename, fd));
        o._handle = fd;
        EXPECT_TRUE(FsrHasMode(path, c.whileWritten));
        ASSERT_EQ(o.postOpenObject(IMPERSONATION_NONE), 1);
        EXPECT_TRUE(FsrHasMode(path, c.mode));
        EXPECT_EQ(o.closeObject(), 1);
        EXPECT_TRUE(FsrHasMode(path, c.mode));
    }
    ::umask(old);
}
