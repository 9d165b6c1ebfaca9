// The DB2 look-ups of the configuration table: an application's instance and backup set, the
// version, database name and catalog partition, a backup job's attributes, and what is unknown.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "db/DB2Config.h"

namespace {
// Each test gets its own table in a temporary tree. Records refer to each other by id: application
// 30 names instance 3 and backup set 40, and both have records. Application 31 names instance 9,
// which has none. The gaps are deliberate, since the failure test relies on them.
class DB2ConfigTable : public ::testing::Test {
protected:
    FsrTempTree tree;
    void SetUp() override {
        tree.writeFile("config", "application client=7 type=37 instance=3 id=30 backupset=40\n"
                                 "application client=7 type=37 instance=9 id=31 backupset=0\n"
                                 "instance id=3 name=DB2INST1 db2version=SQL10050\n"
                                 "backupset id=40 name=SAMPLE catalogpartition=12\n"
                                 "backupset id=41 name=OTHER\n"
                                 "backupjob id=500 attrs=8\n"
                                 "backupjob id=501\n");
        // The settings file holds only the path of the table, so a look-up goes from settings to
        // table to record.
        tree.writeFile("settings", "[ConfigDb]\nsTableFile=" + tree.path("config") + "\n");
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    // The settings path is static state that outlives the fixture, so it is cleared before a later
    // test can use a path into this tree.
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
};

TEST_F(DB2ConfigTable, ApplicationInstanceAndBackupSet) {
    ApplicationId app;
    ASSERT_TRUE(FindApplicationId(2, 30, app));
    Instance inst;
    ASSERT_TRUE(GetApplicationInstance(app, inst));
    EXPECT_EQ(inst.getInstanceId(), 3u);
    EXPECT_EQ(inst.getInstanceName(), "DB2INST1");
    std::string version;
    EXPECT_EQ(DB2Instance(inst.getInstanceId()).getDB2Version(version), 0);
    EXPECT_EQ(version, "SQL10050");
    BackupSet set;
    ASSERT_TRUE(app.getBackupSet(set));
    // The id comes from the application's own record, so 40 leads to SAMPLE and partition 12.
    DB2DatabaseBackupSet db2set(set.getBackupSetId());
    uint32_t partition = 0;
    std::string name;
    EXPECT_EQ(db2set.getCatalogPartitionNumber(partition), 0);
    EXPECT_EQ(partition, 12u);
    EXPECT_EQ(db2set.getBackupSetName(name), 0);
    EXPECT_EQ(name, "SAMPLE");
    uint64_t attrs = 0;
    EXPECT_EQ(GetBackupJobAttributes(2, 500, attrs), 0);
    EXPECT_EQ(attrs, 8u);
}

TEST_F(DB2ConfigTable, UnknownAnswersFailAndKeepValues) {
    ApplicationId app;
    EXPECT_FALSE(FindApplicationId(2, 99, app));
    ASSERT_TRUE(FindApplicationId(2, 31, app));
    Instance inst;
    ASSERT_TRUE(GetApplicationInstance(app, inst));  // listed instance id without its record
    EXPECT_EQ(inst.getInstanceName(), "");
    std::string version = "kept";
    EXPECT_EQ(DB2Instance(9).getDB2Version(version), ENOENT);
    EXPECT_EQ(version, "kept");
    BackupSet set;
    // Application 31 has backupset=0, which counts as having no backup set.
    EXPECT_FALSE(app.getBackupSet(set));
    uint32_t partition = 5;
    // Record 41 exists but has no catalogpartition, which gives ENOENT and leaves the caller's 5
    // alone.
    EXPECT_EQ(DB2DatabaseBackupSet(41).getCatalogPartitionNumber(partition), ENOENT);
    EXPECT_EQ(partition, 5u);
    uint64_t attrs = 7;
    // Job 501 has a record without attrs and job 502 has no record; both answer ENOENT.
    EXPECT_EQ(GetBackupJobAttributes(2, 501, attrs), ENOENT);
    EXPECT_EQ(GetBackupJobAttributes(2, 502, attrs), ENOENT);
    EXPECT_EQ(attrs, 7u);
    // With no settings file even the listed job 500 fails, and with EIO, so an unavailable table
    // can be told from a missing entry.
    HBPlatformInfo::setSettingsFile("");
    EXPECT_EQ(GetBackupJobAttributes(2, 500, attrs), EIO);
}
}  // namespace
