/*
 * Checks how settings text changes a restored file: its mode bits, and whether a refused change of
 * owner fails the item. A settings case writes the text, names it through setSettingsFile and only
 * then builds a restore object, because the first construction fixes the values for that process.
 * The child's exit code carries the verdict back, 0 meaning passed. The marker checks build no
 * restore object and run in the parent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FsrChildProcess.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "config/HBPlatformInfo.h"

// Settings of the restore objects are read once per process: every case runs in a fresh forked
// child of a test program whose own process never builds a restore object.
namespace {
class ObjectSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        // A child that has become an ordinary user must still cross the root and create files in
        // dest, hence 0755 and 0777.
        ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
        ASSERT_TRUE(tree.mkdirs("dest"));
        ASSERT_EQ(::chmod(tree.path("dest").c_str(), 0777), 0);
        settings = tree.path("settings.ini");
    }
    void writeSettings(const std::string& text) {
        std::ofstream f(settings, std::ios::trunc);
        f << text;
    }
    // Creates dest/name as an item of the given mode and owner and applies owner and mode by path.
    int restoreOne(const std::string& name, unsigned mode, unsigned uid, unsigned gid) {
        FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
        RKFileHeader h = FsrMakeHeader(S_IFREG | mode, 1500000000, 0);
        h.h_uid = uid;
        h.h_gid = gid;
        FsrTestObject o(&h, &factory, tree.path("dest/" + name));
        if (o.openObject() != 1) return -1;
        int fd = -1;
        if (!o.OpenRestoreFile(o._filename, fd)) return -1;
        ::close(fd);
        return o.postOpenObject(IMPERSONATION_NONE);
    }
    unsigned modeOf(const std::string& name) {
        struct stat st;
        // 07777 keeps the set-id and sticky bits beside the permissions; the failure value has
        // bits outside that mask, so it never equals a real mode.
        return ::stat(tree.path("dest/" + name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
    }
    FsrTempTree tree;
    std::string settings;
};
}  // namespace

TEST_F(ObjectSettings, StickyBitsHeldBackFromTheFirstConstructionOn) {
    // 04755 asks for the set-user-id bit, and with the setting on the file ends as 0755. Codes 1
    // to 4 name the step that failed.
    int rc = FsrRunInChild([&]() {
        writeSettings("[FileSystemAgent]\npreventStickyBeforeWrite=Yes\n");
        HBPlatformInfo::setSettingsFile(settings);
        if (restoreOne("a", 04755, geteuid(), getegid()) != 1) return 1;
        if (modeOf("a") != 0755) return 2;
        writeSettings("[FileSystemAgent]\npreventStickyBeforeWrite=no\n");  // too late: read once
        if (restoreOne("b", 04755, geteuid(), getegid()) != 1) return 3;
        if (modeOf("b") != 0755) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The opposite value needs a new child: the parent has built no restore object, so the fork
    // starts with the settings unread.
    rc = FsrRunInChild([&]() {
        writeSettings("[FileSystemAgent]\npreventStickyBeforeWrite=no\n");
        HBPlatformInfo::setSettingsFile(settings);
        if (restoreOne("c", 04755, geteuid(), getegid()) != 1) return 1;
        return modeOf("c") == 04755 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ObjectSettings, IbrixModeWritesPrivatelyFirst) {
    int rc = FsrRunInChild([&]() {
        writeSettings("[FileSystemAgent]\nnIbrixEnabled=1\n");
        HBPlatformInfo::setSettingsFile(settings);
        if (restoreOne("i", 0644, geteuid(), getegid()) != 1) return 1;
        // 0644 was asked for, yet the file is still 0600 after postOpenObject has reported
        // success.
        return modeOf("i") == 0600 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ObjectSettings, ChownErrorsIgnoredOnRequest) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
    for (int ignore : {0, 2}) {
        SCOPED_TRACE(ignore);
        int rc = FsrRunInChild([&]() {
            writeSettings("[FileSystemAgent]\nignoreChownErrors=" + std::to_string(ignore) + "\n");
            HBPlatformInfo::setSettingsFile(settings);
            // The settings must be written before this switch, since an ordinary user cannot
            // create files in the 0755 root.
            if (FsrBecomeNobody() != 0) return 90;
            int r = restoreOne("f" + std::to_string(ignore), 0640, 0, 0);  // root's: cannot be given
            if (modeOf("f" + std::to_string(ignore)) != 0640) return 3;    // the mode is set anyway
            // With 0 the refused chown makes postOpenObject return 0; with 2 the same refusal is
            // passed over and it returns 1.
            return r == (ignore == 2 ? 1 : 0) ? 0 : 4;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(ObjectSettings, MarkerFilesCountOnlyAsOwnedRegularFiles) {
    ASSERT_TRUE(tree.writeFile("marker", ""));
    EXPECT_TRUE(FsrMarkerFilePresent(tree.path("marker").c_str()));
    // The link points to a marker that was just accepted, so the refusal comes from the link
    // itself.
    ASSERT_TRUE(tree.symlink(tree.path("marker"), "link"));
    EXPECT_FALSE(FsrMarkerFilePresent(tree.path("link").c_str()));
    ASSERT_TRUE(tree.mkdirs("dir"));
    EXPECT_FALSE(FsrMarkerFilePresent(tree.path("dir").c_str()));
    EXPECT_FALSE(FsrMarkerFilePresent(tree.path("absent").c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(tree.path("marker").c_str(), 4321, 4321), 0);  // planted by somebody else
        EXPECT_FALSE(FsrMarkerFilePresent(tree.path("marker").c_str()));
    }
}
