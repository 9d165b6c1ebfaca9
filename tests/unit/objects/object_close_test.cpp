// Closing an item: its full length after a trailing hole, the held-back mode bits, times last,
// ufsdump images moved aside, and nothing touched for skipped items.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "FsrDataObject.h"
#include "FsrTempTree.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/clRestorePathSafety.h"

namespace {
const uint64_t kT = 1500000000;

// The base fixture supplies the tree and the factory. The flag reset here is static, so it would
// otherwise stay on for later tests, even when the test that set it stops early.
class ObjectClose : public FsrDataObjectTest {
protected:
    void TearDown() override {
        FsrDataObjectTest::TearDown();
        FsRestoreUnixObject::_preventStickyBeforeWrite = false;
    }
};
}  // namespace

TEST_F(ObjectClose, TrailingHoleGivesFullLengthWithoutData) {
    // The length is 5 bytes of text plus 65536 zero bytes, 65541 in all, the same as the piece
    // written below.
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kT, kT, 65536 + 5);
    FsrDataObject o(&h, &factory, tree.path("dest/zeros"));
    ASSERT_EQ(o.openAsFile(), 1);
    std::string piece = "head!" + std::string(65536, '\0');
    EXPECT_EQ(o.writeData(&piece[0], static_cast<int>(piece.size())), 1);
    // The zeros at the end were skipped and not written, so the file has no data up to its full
    // length yet. The close has to extend it.
    EXPECT_EQ(o._lastWasHole, 1);
    EXPECT_EQ(o.closeObject(), 1);
    struct stat st = FsrStat(tree.path("dest/zeros"));
    EXPECT_EQ(st.st_size, 65536 + 5);
    // st_blocks counts units of 512 bytes. At most 16 of them may be used, while writing the zeros
    // out would take at least 128.
    EXPECT_LE(st.st_blocks * 512, 8192);
    EXPECT_EQ(FsrReadFile(tree.path("dest/zeros")), piece);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
}

TEST_F(ObjectClose, HeldBackModeBitsAndTimes) {
    FsRestoreUnixObject::_preventStickyBeforeWrite = true;
    RKFileHeader h = FsrMakeHeader(S_IFREG | 04755, kT, kT, 4);
    // The two times differ, so a close that swaps them or uses one for both is noticed.
    h.h_atime = static_cast<uint32_t>(kT - 100);
    FsrDataObject o(&h, &factory, tree.path("dest/setuid"));
    ASSERT_EQ(o.openAsFile(), 1);
    // The mask 07000 limits the check to the setuid, setgid and sticky bits, whatever the
    // permission bits are at this stage.
    EXPECT_TRUE(FsrHasMode(tree.path("dest/setuid"), 0, 07000)) << "held back while data is written";
    char data[] = "prog";
    EXPECT_EQ(o.writeData(data, 4), 1);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_TRUE(FsrHasMode(tree.path("dest/setuid"), 04755));
    struct stat st = FsrStat(tree.path("dest/setuid"));
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
    EXPECT_EQ(st.st_atime, static_cast<time_t>(kT - 100));

    // A directory has no descriptor: its mode is set by name, its times last.
    ASSERT_TRUE(tree.mkdirs("dest/shared", 0750));
    // The directory was made with 0750, so the setgid bit found below can only come from the
    // close.
    RKFileHeader hd = FsrMakeHeader(S_IFDIR | 02750, kT, kT, 0);
    FsrDataObject dir(&hd, &factory, tree.path("dest/shared"));
    EXPECT_EQ(dir.closeObject(), 1);
    EXPECT_TRUE(FsrHasMode(tree.path("dest/shared"), 02750));
    st = FsrStat(tree.path("dest/shared"));
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
}

TEST_F(ObjectClose, SkippedItemsAndLinksKeepTheirTimes) {
    ASSERT_TRUE(tree.writeFile("dest/kept", "old"));
    // A time far from kT, so any change made by the close is plain to see.
    struct utimbuf ut = {1000, 1000};
    ASSERT_EQ(::utime(tree.path("dest/kept").c_str(), &ut), 0);
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kT, kT, 3);
    FsrDataObject skipped(&h, &factory, tree.path("dest/kept"));
    // The item is never opened; the close must report success and still leave the older file
    // alone.
    skipped._dontRestore = 1;
    EXPECT_EQ(skipped.closeObject(), 1);
    EXPECT_EQ(FsrStat(tree.path("dest/kept")).st_mtime, 1000);

    // A symbolic link gets no times from the close; its target is never touched through it.
    ASSERT_TRUE(tree.symlink("kept", "dest/link"));
    RKFileHeader hl = FsrMakeHeader(S_IFLNK | 0777, kT, kT, 4);
    FsrDataObject link(&hl, &factory, tree.path("dest/link"));
    EXPECT_EQ(link.closeObject(), 1);
    EXPECT_EQ(FsrStat(tree.path("dest/kept")).st_mtime, 1000);
}

TEST_F(ObjectClose, UfsdumpImagesMoveToTheFirstFreeName) {
    ASSERT_TRUE(tree.writeFile("dest/img.ufsdump", "a"));
    ASSERT_TRUE(tree.writeFile("dest/img.ufsdump.1", "b"));
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0600, kT, kT, 5);
    // This header bit makes the close rename the file. It tries img.ufsdump, then img.ufsdump.1
    // and so on; the first two are taken here, so the image ends up as img.ufsdump.2.
    h.h_flags = 0x1;
    FsrDataObject o(&h, &factory, tree.path("dest/img"));
    ASSERT_EQ(o.openAsFile(), 1);
    char data[] = "image";
    EXPECT_EQ(o.writeData(data, 5), 1);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(tree.readFile("dest/img.ufsdump.2"), "image");
    EXPECT_EQ(tree.readFile("dest/img.ufsdump"), "a");
    EXPECT_EQ(tree.readFile("dest/img.ufsdump.1"), "b");
    EXPECT_NE(::access(tree.path("dest/img").c_str(), F_OK), 0);
    EXPECT_EQ(FsrStat(tree.path("dest/img.ufsdump.2")).st_mtime, static_cast<time_t>(kT)) << "times follow the image";

    // A dangling link that holds a candidate name is never replaced.
    ASSERT_TRUE(tree.symlink("/nonexistent", "dest/pic.ufsdump"));
    FsrDataObject p(&h, &factory, tree.path("dest/pic"));
    ASSERT_EQ(p.openAsFile(), 1);
    EXPECT_EQ(p.closeObject(), 1);
    // A check that follows links would take this name for free, because the link's target does not
    // exist. The name itself counts as taken, so the image goes to the next one.
    EXPECT_TRUE(FsrHasKind(tree.path("dest/pic.ufsdump"), S_IFLNK));
    EXPECT_TRUE(FsrHasKind(tree.path("dest/pic.ufsdump.1"), S_IFREG));

    // With every candidate taken the image keeps its name.
    ASSERT_TRUE(tree.writeFile("dest/full.ufsdump", ""));
    // The candidates are the plain suffix and the numbers 1 to 1023, 1024 names in all.
    for (int n = 1; n < 1024; ++n) ASSERT_TRUE(tree.writeFile("dest/full.ufsdump." + std::to_string(n), ""));
    FsrDataObject full(&h, &factory, tree.path("dest/full"));
    ASSERT_EQ(full.openAsFile(), 1);
    // The close reports failure, but the image is not lost: it stays under the name it was written
    // to.
    EXPECT_EQ(full.closeObject(), 0);
    EXPECT_EQ(::access(tree.path("dest/full").c_str(), F_OK), 0);
}
