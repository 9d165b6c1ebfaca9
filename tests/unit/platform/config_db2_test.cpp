// The configuration look-ups of the database engines: an application's instance and backup set, a
// DB2 instance's version, a DB2 backup set's catalog partition and name, and a backup job's
// attribute bits from the job manager; and the job manager's file-count push.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "db/ConfigDb2.h"
#include "job/FsrJobFiles.h"
#include "job/HBJobClient.h"

namespace {

// Gives each test its own table, settings file and job folder in one temporary tree, so look-ups
// and job files never reach the host's real configuration.
class ConfigDb2 : public ::testing::Test {
protected:
    FsrTempTree tree;
    void SetUp() override {
        // Some lines are incomplete on purpose: application 31 points to an instance 9 that has no
        // line, instance 4 has no version, backup set 41 has no catalog partition, and jobs 502
        // and 503 have damaged or absent bits.
        tree.writeFile("config",
                       "application client=7 type=37 instance=3 id=30 backupset=40\n"
                       "application client=7 type=37 instance=9 id=31 backupset=0\n"
                       "instance id=3 name=db2inst1 version=11.5\n"
                       "instance id=4 name=noversion\n"
                       "backupset id=40 name=SAMPLE catalog=12\n"
                       "backupset id=41 name=NOCAT\n"
                       "backupjob id=500 attrs=0x8\n"
                       "backupjob id=501 attrs=2251799813685248 fleet=2\n"
                       "backupjob id=502 attrs=12x\n"
                       "backupjob id=503\n");
        // The settings lead the configuration look-ups to the table and the job client to the
        // folder for its job files, here the tree's root.
        tree.writeFile("settings",
                       "[ConfigDb]\nsTableFile=" + tree.path("config") + "\n[Job]\ndJobFilesDir=" + tree.root() + "\n");
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    // The settings path is shared by the whole process, so it is cleared after each test.
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
};

TEST_F(ConfigDb2, ApplicationInstanceAndBackupSet) {
    // create returns a plain pointer that the caller owns, hence the unique_ptr. Application 30
    // leads to instance 3 and backup set 40, and the checks below follow those two numbers.
    std::unique_ptr<ApplicationId> app(ApplicationId::create(2, 30));
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(30u, app->getAppId());
    std::shared_ptr<AppInstance> inst = app->getInstance();
    ASSERT_NE(nullptr, inst);
    EXPECT_EQ(3u, inst->getInstanceId());
    EXPECT_EQ("db2inst1", inst->getInstanceName());
    BackupSet set;
    ASSERT_TRUE(app->getBackupSet(set));
    EXPECT_EQ(40u, set.getBackupSetId());

    std::string text;
    EXPECT_EQ(0, DB2Instance(inst->getInstanceId()).getDB2Version(text));
    EXPECT_EQ("11.5", text);
    // Instance 4 has a line without a version and instance 5 has no line; both give ENOENT, so a
    // caller cannot tell the two apart by the code.
    EXPECT_EQ(ENOENT, DB2Instance(4).getDB2Version(text));
    EXPECT_EQ(ENOENT, DB2Instance(5).getDB2Version(text));

    DB2DatabaseBackupSet db2set(set.getBackupSetId());
    uint32_t catalog = 0;
    EXPECT_EQ(0, db2set.getCatalogPartitionNumber(catalog));
    EXPECT_EQ(12u, catalog);
    EXPECT_EQ(0, db2set.getBackupSetName(text));
    EXPECT_EQ("SAMPLE", text);
    // The 7 is a marker: a failed look-up must leave the caller's value as it was and not set it
    // to 0, which could pass for a partition number.
    catalog = 7;
    EXPECT_EQ(ENOENT, DB2DatabaseBackupSet(41).getCatalogPartitionNumber(catalog));
    EXPECT_EQ(7u, catalog);
    EXPECT_EQ(ENOENT, DB2DatabaseBackupSet(42).getBackupSetName(text));

    // An instance the table does not name, no backup set, an application it does not list.
    std::unique_ptr<ApplicationId> bare(ApplicationId::create(2, 31));
    // Application 31 names instance 9, which has no line, so the answer is null and not a
    // half-filled instance. Its backup set number 0 counts as having none.
    EXPECT_EQ(nullptr, bare->getInstance());
    EXPECT_FALSE(bare->getBackupSet(set));
    std::unique_ptr<ApplicationId> unknown(ApplicationId::create(2, 99));
    // create succeeds even for an application the table does not list; the absence shows only when
    // something is asked of the object.
    ASSERT_NE(nullptr, unknown);
    EXPECT_EQ(nullptr, unknown->getInstance());

    // Without a table every answer is an I/O failure.
    HBPlatformInfo::setSettingsFile("");
    EXPECT_EQ(EIO, DB2Instance(3).getDB2Version(text));
    EXPECT_EQ(EIO, DB2DatabaseBackupSet(40).getCatalogPartitionNumber(catalog));
}

TEST_F(ConfigDb2, BackupAttributesOfAJobAndTheFileCountPush) {
    HBRstJobClient client;
    // Job number 77 also decides which job file the pushes at the end of this test are written to.
    ASSERT_TRUE(client.init("client", 77, 0, false, nullptr));
    // Job 500's bits are written in hexadecimal and job 501's in decimal: 2251799813685248 is 2 to
    // the power 51, or 0x8000000000000, so the value must survive beyond 32 bits. Job 501 belongs
    // to fleet 2 and is not found for fleet 3. The text 12x is refused whole and not read as 12.
    struct Case {
        unsigned long long fleet;
        unsigned long long job;
        bool found;
        uint64_t attrs;
    } cases[] = {
        {2, 500, true, 0x8}, {2, 501, true, 0x8000000000000ULL}, {3, 501, false, 0},  // another fleet's job
        {2, 502, false, 0},                                                           // damaged bits
        {2, 503, false, 0},                                                           // no bits
        {2, 504, false, 0},                                                           // unknown job
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        uint64_t attrs = 0;
        EXPECT_EQ(c.found, client.getBkpAttrs(c.fleet, c.job, attrs));
        if (c.found) {
            EXPECT_EQ(c.attrs, attrs);
        }
    }
    // The count is set first and the update sent after it; both must then be found in the job file
    // of job 77.
    EXPECT_TRUE(client.setTotFiles2Add(1));
    EXPECT_TRUE(client.updateInfo(false, nullptr));
    const std::string jobFile = FsrReadFile(FsrJobFilePath(77));
    EXPECT_NE(std::string::npos, jobFile.find("total_files=1")) << jobFile;
    EXPECT_NE(std::string::npos, jobFile.find("update_info")) << jobFile;
}

}  // namespace
