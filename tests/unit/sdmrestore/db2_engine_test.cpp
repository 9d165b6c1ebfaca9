// The DB2 engine's classification of named archive files with the configuration table's answers:
// log-chain folders and their refused tokens, image names of both version forms and of a
// partitioned database, refused image names, classification failures, and the job folder rule.
#include <gtest/gtest.h>

#include <string>

#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "sdmrestore/DB2AFRestoreLib.h"

namespace {
// The engine with the archive manager's answers of an open set by the test.
class DB2Probe : public DB2AFRestoreLib {
public:
    using DB2AFRestoreLib::DB2AFRestoreLib;
    // Sets the application and backup job directly, so a test can classify a name without opening
    // an archive file. The ids are looked up in the table below: application 30 and jobs 500 and
    // 501 have rows there, while 31 and 777 do not.
    void answers(uint64_t appId, uint64_t backupJob) {
        m_appId = appId;
        m_bkpJobId = backupJob;
    }
    void restoreJob(long long id) { m_evEvent.setJobId(id); }
};

class DB2Classify : public ::testing::Test {
protected:
    FsrTempTree tree;
    // Writes the configuration table and a settings file that points to it, then makes those
    // settings current. Tests call it again to change the DB2 version, the database name or the
    // host entry, and do so before building the engine that is to use them. Jobs 500 and 501
    // differ only in their attributes, which decide the number after the database name in an image
    // name: 3 for job 500 and 4 for job 501.
    void table(const std::string& version, const std::string& setName, bool withHost = true) {
        tree.writeFile("config",
                       "application client=1 type=37 instance=3 id=30 backupset=40\n"
                       "instance id=3 name=DB2INST1 version=" +
                           version +
                           "\n"
                           "backupset id=40 name=" +
                           setName +
                           " catalog=12\n"
                           "backupjob id=500 attrs=8\n"
                           "backupjob id=501 attrs=2251799813685248\n");
        tree.writeFile("settings", "[ConfigDb]\nsTableFile=" + tree.path("config") + "\n" +
                                       (withHost ? "[Platform]\nsFleetClientDGHostName=dg\n" : ""));
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    void SetUp() override { table("SQL10050", "SAMPLE"); }
    // The settings path is set through a static call and would outlast the fixture, so it is
    // cleared before the tree goes away.
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
};

// The last token, such as S0000005.LOG, is the log file itself, and the tokens before it become
// one folder level each. INST_DB_NODE0000_C0000001_S0000005.LOG therefore gives
// /INST/DB/NODE0000/C0000001. A token that is empty, a dot or two dots, or that holds a slash or
// line break, refuses the whole name and leaves the chain folder empty.
TEST_F(DB2Classify, LogArchiveFilesAndTheirChainFolders) {
    struct {
        const char* name;
        bool ok;
        const char* chain;
    } cases[] = {
        {"INST_DB_NODE0000_C0000001_S0000005.LOG", true, "/INST/DB/NODE0000/C0000001"},
        {"INST_DB_NODE0000_N0000001_S0000005.LOG", true, "/INST/DB/NODE0000/N0000001"},
        // Tokens that would not be one folder each are refused.
        {"INST_.._NODE0000_C0000001_S0000005.LOG", false, ""},
        {"INST_._C0000001_S0000005.LOG", false, ""},
        {"INST__C1_S1.LOG", false, ""},
        {"IN/ST_DB_C0000001_S0000005.LOG", false, ""},
        {"INST_D\nB_C0000001_S0000005.LOG", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DB2Probe engine(37);
        engine.answers(30, 501);
        EXPECT_EQ(c.ok, engine.ProcessNewArchiveFile(c.name, 2));
        // A refused log name still counts as a log file, so this flag does not tell whether the
        // name was accepted.
        EXPECT_TRUE(engine.isLogFileRestoreNow());
        EXPECT_EQ(!c.ok, engine.nameRefused());
        EXPECT_EQ(c.chain, engine.logChainDir());
    }
}

// The version selects the form: SQL10050 gives a lower-case instance name and DBPART000, SQL09074
// an upper-case one with NODE and CATN parts. With the same catalog=12 row, type 62 yields
// CATN0000 and type 103 yields CATN0012. The database name comes from the table, not from the
// archive file: the PROD case still passes a name containing SAMPLE. The closing _1 becomes .001.
TEST_F(DB2Classify, DataArchiveFilesGetTheImageName) {
    struct {
        const char* version;
        const char* setName;
        unsigned appType;
        uint64_t backupJob;
        const char* image;
    } cases[] = {
        {"SQL10050", "SAMPLE", 37, 500, "SAMPLE.3.db2inst1.DBPART000.20240101120000.001"},
        {"SQL09074", "SAMPLE", 62, 500, "SAMPLE.3.DB2INST1.NODE0000.CATN0000.20240101120000.001"},
        {"SQL09074", "SAMPLE", 103, 500, "SAMPLE.3.DB2INST1.NODE0000.CATN0012.20240101120000.001"},
        {"SQL10050", "PROD", 37, 501, "PROD.4.db2inst1.DBPART000.20240101120000.001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        table(c.version, c.setName);
        DB2Probe engine(c.appType);
        engine.answers(30, c.backupJob);
        ASSERT_TRUE(engine.ProcessNewArchiveFile("DB2INST1_SAMPLE_NODE0000_20240101120000_1", 2));
        EXPECT_FALSE(engine.isLogFileRestoreNow());
        EXPECT_EQ(c.image, engine.currentFileName());
    }
}

TEST_F(DB2Classify, ImageNamesThatAreNotOneFileNameAreRefused) {
    // The configuration database's database name becomes part of the image name.
    table("SQL10050", "../../x");
    DB2Probe engine(37);
    engine.answers(30, 500);
    EXPECT_FALSE(engine.ProcessNewArchiveFile("DB2INST1_SAMPLE_NODE0000_20240101120000_1", 2));
    EXPECT_TRUE(engine.nameRefused());
    // A refused image name must not remain as the current file name, where later steps could pick
    // it up.
    EXPECT_EQ("", engine.currentFileName());
    // The archive file's own name too, when the configuration database has no names.
    table("SQL10050", "SAMPLE");
    DB2Probe own(37);
    own.answers(31, 500);  // an application the table does not list
    EXPECT_FALSE(own.ProcessNewArchiveFile("DB2INST1_SAMPLE_NODE0000_20240101120000_1", 2));
    // The missing application row makes classification fail, which is reported apart from a
    // refused name.
    EXPECT_FALSE(own.nameRefused());
}

// Each case breaks one thing only. The first name has four fields where the accepted one has five;
// the other two use the accepted name with an unlisted job or without the host setting. All fail
// with nameRefused false, which separates them from bad names.
TEST_F(DB2Classify, ClassificationFailuresThatKeepTheArchiveFileClosed) {
    struct {
        const char* name;
        uint64_t backupJob;
        bool host;
    } cases[] = {
        {"DB2INST1_SAMPLE_20240101120000_1", 500, true},            // too few fields for an image
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1", 777, true},   // no backup attributes
        {"DB2INST1_SAMPLE_NODE0000_20240101120000_1", 500, false},  // no central-server host name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table("SQL10050", "SAMPLE", c.host);
        DB2Probe engine(37);
        engine.answers(30, c.backupJob);
        EXPECT_FALSE(engine.ProcessNewArchiveFile(c.name, 2));
        EXPECT_FALSE(engine.nameRefused());
    }
}

TEST_F(DB2Classify, JobFolderOfDataAndLogArchiveFiles) {
    struct {
        const char* base;
        long long job;
        const char* afile;
        const char* folder;  // "" : starts with UNKNOWN_JOBID_
    } cases[] = {
        {"/rst/db", 77, "INST_DB_NODE0000_C0000001_S0000005.LOG", "/rst/db/77/LOGS/INST/DB/NODE0000/C0000001"},
        {"/rst/db/", 77, "INST_DB_NODE0000_N0000001_S0000005.LOG", "/rst/db/77/LOGS/INST/DB/NODE0000/N0000001"},
        {"/rst/db", 78, "DB2INST1_SAMPLE_NODE0000_20240101120000_1", "/rst/db/78"},
        {"/rst/db", 0, "DB2INST1_SAMPLE_NODE0000_20240101120000_1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afile);
        DB2Probe engine(37);
        engine.answers(30, 500);
        engine.restoreJob(c.job);
        engine.SaveDestDirBasePath(const_cast<char*>(c.base));
        // Classification has to come before the folder is set, because a log file adds LOGS and
        // its chain folder below the job number while a data file stops at the number.
        ASSERT_TRUE(engine.ProcessNewArchiveFile(c.afile, 2));
        EXPECT_TRUE(engine.SetJobIDSpecificDestDir(nullptr));
        // Job 0 gives a folder whose ending is not fixed, so only its start is compared; rfind
        // from position 0 matches nowhere else.
        if (*c.folder)
            EXPECT_EQ(c.folder, engine.GetJobDestDir());
        else
            EXPECT_EQ(0u, engine.GetJobDestDir().rfind("/rst/db/UNKNOWN_JOBID_", 0)) << engine.GetJobDestDir();
    }
    // Without a base the job folder is not made at the root: nothing is set.
    DB2Probe none(37);
    none.restoreJob(5);
    EXPECT_TRUE(none.SetJobIDSpecificDestDir(nullptr));
    EXPECT_EQ("", none.GetJobDestDir());
}

// Names are kept per archive file id: setting 7 again replaces S1.LOG with S2.LOG and leaves 9
// alone. Asking for an unknown id returns -1 and clears the caller's string, so the old x does not
// survive.
TEST_F(DB2Classify, CurrentFilePerArchiveFile) {
    DB2Probe engine(37);
    std::string name = "x";
    EXPECT_EQ(-1, engine.GetCurrentFile(7, name));
    EXPECT_EQ("", name);
    EXPECT_EQ(0, engine.SetCurrentFile(7, "S1.LOG"));
    EXPECT_EQ(0, engine.SetCurrentFile(9, "img"));
    EXPECT_EQ(0, engine.SetCurrentFile(7, "S2.LOG"));
    EXPECT_EQ(0, engine.GetCurrentFile(7, name));
    EXPECT_EQ("S2.LOG", name);
    EXPECT_EQ(0, engine.GetCurrentFile(9, name));
    EXPECT_EQ("img", name);
}
}  // namespace
