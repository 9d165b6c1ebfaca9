#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <string>

#include "FsrFd.h"
#include "FsrPrivateMounts.h"
#include "FsrScratch.h"
#include "config/HBPlatformInfo.h"
#include "hsm/RKHSMLowLevel.h"
#include "mounts/HbMountTable.h"
#include "util/FXErrorUtil.h"
#include "util/FXFolder.h"

namespace {

TEST(MountTable, ReadsTheRunningSystem) {
    std::list<HbMntTab::Entry> list;
    list.emplace_back("stale", "/stale", false, "", "x");
    ASSERT_FALSE(FXFolder::getLogicalVolumeList(list, nullptr).IsError());
    ASSERT_FALSE(list.empty());

    // Compare with the table as the system lists it, field by field.
    std::ifstream in(FXFolder::kMountTable);
    size_t lines = 0;
    bool sawRoot = false;
    for (std::string line; std::getline(in, line); ++lines) {}
    EXPECT_EQ(list.size(), lines);
    for (const auto& e : list) {
        EXPECT_FALSE(e.mountDir.empty());
        EXPECT_FALSE(e.fsType.empty());
        EXPECT_EQ(e.readOnly, ("," + e.options + ",").find(",ro,") != std::string::npos) << e.mountDir;
        if (e.mountDir == "/") sawRoot = true;
        EXPECT_NE(e.device, "stale");
    }
    EXPECT_TRUE(sawRoot);
}

TEST(MountTable, DecodesEscapesAndSkipsMalformedLines) {
    char name[] = "/tmp/fsr-mounts-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(name);
        out << "/dev/sda1 / ext4 rw,relatime 0 0\n"
               "server:/export /mnt/my\\040share nfs4 ro,vers=4.2 0 0\n"
               "garbage-line\n"
               "\n"
               "gl:/vol /gl fuse.glusterfs rw 0 0\n"
               "lfs@tcp:/fs /lustre lustre rw,flock 0 0\n"
               "weird\\134dev /tab\\011dir tmpfs rw 0 0\n"
               " \tnone\t /three   proc";  // blanks of any kind, no options, no line end
    }
    std::list<HbMntTab::Entry> list;
    ASSERT_FALSE(FXFolder::getLogicalVolumeList(list, name).IsError());
    std::remove(name);
    ASSERT_EQ(list.size(), 6u);
    auto it = list.begin();
    EXPECT_EQ(it->device, "/dev/sda1");
    EXPECT_EQ(it->mountDir, "/");
    EXPECT_EQ(it->fsType, "ext4");
    EXPECT_FALSE(it->readOnly);
    ++it;
    EXPECT_EQ(it->device, "server:/export");
    EXPECT_EQ(it->mountDir, "/mnt/my share");
    EXPECT_EQ(it->fsType, "nfs4");
    EXPECT_TRUE(it->readOnly);
    EXPECT_EQ(it->options, "ro,vers=4.2");
    ++it;
    EXPECT_EQ(it->fsType, "fuse.glusterfs");
    ++it;
    EXPECT_EQ(it->fsType, "lustre");
    ++it;
    EXPECT_EQ(it->device, "weird\\dev");
    EXPECT_EQ(it->mountDir, "/tab\tdir");
    ++it;
    EXPECT_EQ(it->device, "none");
    EXPECT_EQ(it->mountDir, "/three");
    EXPECT_EQ(it->fsType, "proc");
    EXPECT_EQ(it->options, "");
    EXPECT_FALSE(it->readOnly);

    // Entries are plain values.
    HbMntTab::Entry copy = list.front();
    EXPECT_EQ(copy.mountDir, "/");
}

TEST(MountTable, UnreadableTableIsAnErrorWithAnEmptyList) {
    std::list<HbMntTab::Entry> list;
    list.emplace_back();
    const CTqError e = FXFolder::getLogicalVolumeList(list, "/nonexistent/mounts");
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(list.empty());
}

// A job reads the table once: what it kept stands until the job's own mount or unmount drops it,
// and a table it could not read is read again at the next question.
TEST(MountTable, JobTableIsKeptUntilForgotten) {
    char dir[] = "/tmp/fsr-jobmounts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string table = std::string(dir) + "/mounts", settings = std::string(dir) + "/settings";
    std::ofstream(settings) << "[Platform]\nsMountTable=" << table << "\n";
    HBPlatformInfo::setSettingsFile(settings);

    HbJobMountTable job;
    EXPECT_TRUE(job.get()->volumes.empty());  // no table yet: nothing kept
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n";
    auto first = job.get();
    ASSERT_EQ(first->volumes.size(), 1u);
    EXPECT_FALSE(first->hostTable);
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\nsrv:/x /mnt/x nfs4 rw 0 0\n";
    EXPECT_EQ(job.get()->volumes.size(), 1u);  // kept
    job.forget();
    auto second = job.get();
    ASSERT_EQ(second->volumes.size(), 2u);
    EXPECT_EQ(second->volumes.back().mountDir, "/mnt/x");
    EXPECT_EQ(first->volumes.size(), 1u);  // a table handed out stays as it was

    HBPlatformInfo::setSettingsFile("");
    std::remove(table.c_str());
    std::remove(settings.c_str());
    rmdir(dir);
}

// Without a named table the job keeps the host's own text, and the stub probe finds in it what it
// finds reading the host's table itself.
TEST(MountTable, StubProbeReadsTheKeptHostTableAsTheFile) {
    HBPlatformInfo::setSettingsFile("");
    HbJobMountTable job;
    auto table = job.get();
    ASSERT_TRUE(table->hostTable);
    std::list<HbMntTab::Entry> direct;
    ASSERT_FALSE(FXFolder::getLogicalVolumeList(direct, nullptr).IsError());
    EXPECT_EQ(table->volumes.size(), direct.size());
    for (const char* path : {"/", "/proc", "/tmp"}) {
        RKHSMLowLevelDriverless fromFile(path), fromKept(path);
        EXPECT_EQ(fromKept.getNonXATTRmountPoints(&table->hostText), fromFile.getNonXATTRmountPoints()) << path;
    }
}

// Mounts are judged by mount ids: an overlay whose layers lie on two file systems shows other
// device numbers for its files with nothing mounted between them; a tmpfs mounted in it is a mount
// below, and the overlay's own root is a mount point.
TEST(MountIds, AnOverlayOfTwoFileSystemsIsOneMount) {
    FsrTempTree tree;
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        tree.root(),
        [&] {
            if (const int mounted = FsrMountTmpfsOverlay(tree.root(), "dir")) return mounted;
            struct stat dirSt, fileSt;
            if (::lstat(tree.path("ov/dir").c_str(), &dirSt) != 0 ||
                ::lstat(tree.path("ov/dir/file").c_str(), &fileSt) != 0)
                return 2;
            // The case only shows where the overlay gives its layers' device numbers.
            if (dirSt.st_dev == fileSt.st_dev) return 4;
            int failed = 0;
            FsrFd ov(::open(tree.path("ov").c_str(), O_RDONLY | O_DIRECTORY));
            FsrFd dir(::open(tree.path("ov/dir").c_str(), O_RDONLY | O_DIRECTORY));
            uint64_t id = 0;
            if (!HbMountIdAt(dir.fd, "", &id)) return 2;
            if (HbOtherMountAt(dir.fd, "file", id) != 0) failed |= 8;
            if (HbMountAtOrBelow(dir.fd) != 0) failed |= 16;
            if (HbMountAtOrBelow(ov.fd) != 1) failed |= 32;
            if (!tree.mkdirs("ov/dir/sub") ||
                ::mount("tmpfs", tree.path("ov/dir/sub").c_str(), "tmpfs", 0, nullptr) != 0)
                return 2;
            if (HbOtherMountAt(dir.fd, "sub", id) != 1) failed |= 64;
            if (HbMountAtOrBelow(dir.fd) != 1) failed |= 128;
            return failed;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    if (rc == 3) GTEST_SKIP() << "no overlay file system here";
    if (rc == 4) GTEST_SKIP() << "the overlay gives one device number for its layers";
    EXPECT_EQ(0, rc) << "2: set-up failed; 8, 16: the overlay's layers taken for mounts; 32: the overlay's root not "
                        "a mount point; 64, 128: a tmpfs in it not seen";
}

}  // namespace
