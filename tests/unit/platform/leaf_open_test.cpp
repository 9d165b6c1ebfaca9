// Opening a restore file at a name: only a regular file with no other name is written into; what
// else sits there (links, FIFOs, devices, extra hard links) is replaced, never written through.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "FsrFd.h"
#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "fileio/HbLeafOpen.h"

namespace {

// One starting state of the name dir/leaf. The loop unlinks the previous row's leaf before calling
// plant, so a row never inherits what an earlier one left; plant returns false when the set-up
// itself failed, which ends the test.
struct LeafCase {
    const char* name;
    // Such rows are skipped with a printed note when the effective user is not root.
    bool needsRoot;
    std::function<bool(const FsrTempTree&)> plant;  // what sits at "dir/leaf" beforehand
    bool replaced;                                  // a new file takes the name
};

class LeafOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.mkdirs("dir"));
        ASSERT_TRUE(tree.writeFile("outside", "precious", 0640));
        // An O_PATH descriptor cannot be read or listed, but names can be looked up from it, which
        // is all the open under test gets.
        dir.fd = ::open(tree.path("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir.fd, 0);
    }
    // Uses lstat, so a link still sitting at the name is described itself and not its target. If
    // the call fails the struct stays zeroed, and the link count of 0 then fails the comparison
    // with 1.
    struct stat lstatOf(const std::string& rel) const {
        struct stat st {};
        ::lstat(tree.path(rel).c_str(), &st);
        return st;
    }
    FsrTempTree tree;
    FsrFd dir;
};

TEST_F(LeafOpen, WhatIsInTheWayIsReplacedAndNothingOutsideIsWritten) {
    const LeafCase cases[] = {
        {"nothing there", false, [](const FsrTempTree&) { return true; }, false},
        {"symbolic link to a file outside", false,
         [](const FsrTempTree& t) { return t.symlink(t.path("outside"), "dir/leaf"); }, true},
        {"dangling symbolic link", false, [](const FsrTempTree& t) { return t.symlink(t.path("gone"), "dir/leaf"); },
         true},
        {"hard link to a file outside", false,
         [](const FsrTempTree& t) { return ::link(t.path("outside").c_str(), t.path("dir/leaf").c_str()) == 0; }, true},
        {"FIFO without a reader", false,
         [](const FsrTempTree& t) { return ::mkfifo(t.path("dir/leaf").c_str(), 0666) == 0; }, true},
        {"character device node", true,
         [](const FsrTempTree& t) {
             return ::mknod(t.path("dir/leaf").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // the null device
         },
         true},
    };
    for (const LeafCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped '%s': needs root to make device nodes\n", c.name);
            continue;
        }
        ::unlink(tree.path("dir/leaf").c_str());
        ASSERT_TRUE(c.plant(tree));
        HbLeafOpenInfo info;
        FsrFd fd(HbOpenRegularLeaf(dir.fd, "leaf", O_WRONLY | O_TRUNC, 0600, true, &info));
        ASSERT_GE(fd.fd, 0) << strerror(errno);
        // A new file is made in every row, also where something was replaced; the first row
        // differs only in that nothing had to go first, so there created is true and replaced
        // false.
        EXPECT_TRUE(info.created);
        EXPECT_EQ(info.replaced, c.replaced);
        // If the open had gone through one of the two links to "outside", O_TRUNC and this write
        // would leave "new" there in place of "precious".
        ASSERT_EQ(::write(fd.fd, "new", 3), 3);
        EXPECT_TRUE(FsrHasKind(tree.path("dir/leaf"), S_IFREG));
        EXPECT_TRUE(FsrHasMode(tree.path("dir/leaf"), 0600));
        EXPECT_EQ(lstatOf("dir/leaf").st_nlink, 1u);
        EXPECT_EQ(tree.readFile("outside"), "precious");
        EXPECT_TRUE(FsrHasMode(tree.path("outside"), 0640));
    }
}

TEST_F(LeafOpen, AFileOfItsOwnIsKeptAndTruncatedOnlyWhenAsked) {
    // Mode 0604 differs from the 0600 passed to the open, so the check on info.before shows the
    // mode found on the file and not the one asked for.
    ASSERT_TRUE(tree.writeFile("dir/leaf", "old content", 0604));
    const ino_t ino = lstatOf("dir/leaf").st_ino;
    // The order matters: the first pass leaves all 11 bytes in place for the second. With
    // truncation first, the later pass would find a size of 0.
    for (bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncated" : "kept whole");
        HbLeafOpenInfo info;
        FsrFd fd(HbOpenRegularLeaf(dir.fd, "leaf", O_WRONLY | (truncate ? O_TRUNC : 0), 0600, true, &info));
        ASSERT_GE(fd.fd, 0) << strerror(errno);
        EXPECT_FALSE(info.created);
        EXPECT_FALSE(info.replaced);
        EXPECT_EQ(info.before.st_ino, ino);
        EXPECT_EQ(info.before.st_mode & 07777, 0604u);
        EXPECT_EQ(info.before.st_size, 11);  // as it was before this open
        EXPECT_EQ(::fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
        // The same inode number shows that the file was kept and not swapped for a new one under
        // its name.
        EXPECT_EQ(lstatOf("dir/leaf").st_ino, ino);
        EXPECT_EQ(tree.readFile("dir/leaf"), truncate ? "" : "old content");
    }
}

TEST_F(LeafOpen, RefusedWhenNotToBeReplacedAndDirectoriesAreNeverRemoved) {
    ASSERT_EQ(::mkfifo(tree.path("dir/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(tree.mkdirs("dir/sub"));
    ASSERT_TRUE(tree.writeFile("dir/sub/inner", "x"));
    // Cleared so that a value left by an earlier call cannot satisfy the errno check.
    errno = 0;
    EXPECT_EQ(HbOpenRegularLeaf(dir.fd, "fifo", O_WRONLY, 0600, false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(FsrHasKind(tree.path("dir/fifo"), S_IFIFO));
    errno = 0;
    // Here replacing is allowed and still refused, because a directory is in the way; the inner
    // file shows its content survived.
    EXPECT_EQ(HbOpenRegularLeaf(dir.fd, "sub", O_WRONLY | O_TRUNC, 0600, true), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(tree.readFile("dir/sub/inner"), "x");
}

}  // namespace
