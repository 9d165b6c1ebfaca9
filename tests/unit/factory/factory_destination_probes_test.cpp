// Lustre and NFS destinations, classified once per job from the mount table.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "config/HBPlatformInfo.h"

namespace {

// Runs the factory against a mount table written by the test, reached through a settings file, so
// the results do not depend on what the machine has mounted. The table puts Lustre at /data/lfs,
// NFS at /data/a and again below it at /data/a/b, and leaves the rest on ext4.
class ProbeTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        std::ofstream(dir_ + "/mounts") << "/dev/sda1 / ext4 rw 0 0\n"
                                           "mds@tcp:/fs /data/lfs lustre rw 0 0\n"
                                           "srv:/export /data/a nfs4 rw 0 0\n"
                                           "srv:/export2 /data/a/b nfs rw 0 0\n";
        std::ofstream(dir_ + "/settings") << "[Platform]\nsMountTable=" << dir_ << "/mounts\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    }
    // The settings path is held outside the fixture, so it is replaced here to keep later tests
    // from reading this one's files.
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(std::vector<const char*> srcs, const char* dest,
                                                         unsigned long opts) {
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(srcs.size(), sizeof(FSRSrcPath)));
        // In place, the strip level says how much of a source path is its top-level destination:
        // here all of it.
        for (size_t i = 0; i < srcs.size(); ++i) {
            table[i].path = strdup(srcs[i]);
            // Counting slashes gives the number of components: 1 for /data, 3 for /data/lfs/p.
            table[i].stripLevel = static_cast<uint64_t>(std::count(srcs[i], srcs[i] + strlen(srcs[i]), '/'));
        }
        return std::unique_ptr<FsRestoreUnixObjectsFactory>(new FsRestoreUnixObjectsFactory(
            nullptr, table, static_cast<int>(srcs.size()), const_cast<char*>(dest), opts, nullptr));
    }
    std::string dir_;
};

}  // namespace

// /data itself is on ext4 but has the Lustre mount inside it, so no single answer fits the job and
// each path is compared with the mount. The mount point counts as inside.
TEST_F(ProbeTest, InPlaceDestinationContainingALustreMountIsDecidedPerItem) {
    auto f = factory({"/data"}, "", 0);
    EXPECT_TRUE(f->CheckIfDestinationPathIsInLustre("/data/lfs/x"));
    EXPECT_FALSE(f->CheckIfDestinationPathIsInLustre("/data/other/x"));
    EXPECT_TRUE(f->CheckIfDestinationPathIsInLustre("/data/lfs"));
}

// Both source paths lie below /data/lfs, so the answer is settled for the whole job. /anything is
// outside the mount and still gets true, which shows that the item's path is no longer consulted.
TEST_F(ProbeTest, EveryDestinationOnLustreAnswersForAllItems) {
    auto f = factory({"/data/lfs/p", "/data/lfs/q"}, "", 0);
    EXPECT_TRUE(f->CheckIfDestinationPathIsInLustre("/anything"));
}

TEST_F(ProbeTest, NoMountOfTheKindAnswersFalse) {
    // This overwrites the table from SetUp. The temporary stream closes at the end of the
    // statement, so the new contents are on disk before the factory is made.
    std::ofstream(dir_ + "/mounts") << "/dev/sda1 / ext4 rw 0 0\n";
    auto f = factory({"/data"}, "", 0);
    EXPECT_FALSE(f->CheckIfDestinationPathIsInLustre("/data/lfs/x"));
    EXPECT_FALSE(f->CheckIfDestinationPathIsNFS("/data/a/x"));
}

// Both nfs and nfs4 count, including a mount nested in another. /data/ab shares only characters
// with /data/a, not a whole component, so it is outside.
TEST_F(ProbeTest, NfsDestinations) {
    auto inPlace = factory({"/data"}, "", 0);
    EXPECT_TRUE(inPlace->CheckIfDestinationPathIsNFS("/data/a/b/c"));
    EXPECT_TRUE(inPlace->CheckIfDestinationPathIsNFS("/data/a/x"));
    EXPECT_FALSE(inPlace->CheckIfDestinationPathIsNFS("/data/ab"));
    EXPECT_FALSE(inPlace->CheckIfDestinationPathIsNFS("/data/lfs/x"));
}
