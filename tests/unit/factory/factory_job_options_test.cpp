// The job options the restore objects consult, read from the job's task options, and the map file
// that a task option names.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "config/HBPlatformInfo.h"
#include "job/FsrJobFiles.h"

namespace {

// Points the job files directory at scratch space, so that each test can write a task file for a
// made-up job number and have a factory read it back.
class JobOptionsTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        std::ofstream(dir_ + "/settings") << "[Job]\ndJobFilesDir=" << dir_ << "\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings");
    }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    // The task file's path depends on the settings made in SetUp. The temporary stream is closed
    // when the statement ends, so the text can be read at once.
    void writeTask(long long job, const std::string& text) { std::ofstream(FsrTaskFilePath(job)) << text; }
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory() {
        // calloc leaves the index and strip level at zero, so only the path needs filling in.
        FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
        table[0].path = strdup("/");
        return std::unique_ptr<FsRestoreUnixObjectsFactory>(
            new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), FSR_OPT_DEST_GIVEN, nullptr));
    }
    std::string dir_;
};

}  // namespace

// Values that mean on are spelled true, yes and 1, and each spelling has to be understood. Four of
// the six values are on while five getters answer true, so a getter need not simply repeat the
// value in its line.
TEST_F(JobOptionsTest, OptionsReadFromTheTask) {
    writeTask(41,
              "schedule 7 5 true\n"
              "schedule 7 49 yes\n"
              "schedule 7 56 false\n"
              "schedule 7 84 1\n"
              "option 0x67d7f74f false\n"
              "option 0x3fff6c45 true\n");
    auto f = factory();
    f->InitializeJobOptions(41);
    EXPECT_TRUE(f->getOverwriteStubsOnlyOption());
    EXPECT_TRUE(f->getRestoreOnlyIfExistsOption());
    EXPECT_FALSE(f->getSkipAppleForkOption());
    EXPECT_TRUE(f->getRestoreDataNotStubOption());
    EXPECT_TRUE(f->getDoNotOverwriteOption());
    EXPECT_TRUE(f->getValidateOnlyOption());
}

TEST_F(JobOptionsTest, UnreadableOptionsTakeTheirDefaults) {
    auto f = factory();
    f->InitializeJobOptions(42);  // no task file at all
    EXPECT_FALSE(f->getOverwriteStubsOnlyOption());
    EXPECT_FALSE(f->getRestoreOnlyIfExistsOption());
    EXPECT_FALSE(f->getDoNotOverwriteOption());  // existing files are overwritten
    EXPECT_FALSE(f->getValidateOnlyOption());
}

// Covers three outcomes. A readable map gives 0 and turns mapping on. A missing map gives 0 when
// "schedule 2 0 true" lets unmapped items through, and -1 without that line, which fails the
// initialization.
TEST_F(JobOptionsTest, MapFileNamedByTheTask) {
    std::string map = dir_ + "/map.txt";
    std::ofstream(map) << "\"/data\",\"/restore\"\n";
    writeTask(43, "schedule 1 0 " + map + "\n");
    auto f = factory();
    EXPECT_EQ(f->InitializeForMappedRestores(43, {}), 0);
    EXPECT_TRUE(f->isFileMappingEnabled());

    writeTask(44, "schedule 1 0 " + dir_ + "/missing\nschedule 2 0 true\n");
    auto g = factory();
    EXPECT_EQ(g->InitializeForMappedRestores(44, {}), 0);  // unmapped items are restored anyway
    writeTask(45, "schedule 1 0 " + dir_ + "/missing\n");
    auto h = factory();
    EXPECT_EQ(h->InitializeForMappedRestores(45, {}), -1);
}

// The two tasks differ in one value, 3 against 2 for option 0x3c476952. Both ask for validate
// only, yet 3 together with 134 overrides that request while 2 leaves it in force. A new factory
// for each task keeps the first result from carrying over.
TEST_F(JobOptionsTest, SalesforceRestoreOfThatModeIsNeverValidateOnly) {
    writeTask(46, "option 0x2a1e0001 134\noption 0x3c476952 3\noption 0x3fff6c45 true\n");
    auto f = factory();
    f->InitializeJobOptions(46);
    EXPECT_FALSE(f->getValidateOnlyOption());
    writeTask(47, "option 0x2a1e0001 134\noption 0x3c476952 2\noption 0x3fff6c45 true\n");
    auto g = factory();
    g->InitializeJobOptions(47);
    EXPECT_TRUE(g->getValidateOnlyOption());
}
