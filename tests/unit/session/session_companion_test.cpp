// The session companion: the restore modes read from the init-data option keywords, the seek
// window from the settings, and the accessors other parts read through the session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "CTqError.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "options/BlockLevelMountInfo.h"
#include "options/CExtendedOptions.h"

namespace {

class CompanionTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/fsr-companion-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        HBPlatformInfo::setSettingsFile("");
        std::system(("rm -rf " + dir).c_str());
    }
    void settings(const std::string& text) {
        std::ofstream(dir + "/settings") << text;
        HBPlatformInfo::setSettingsFile(dir + "/settings");
    }
};

TEST_F(CompanionTest, SeekWindowComesFromTheSettings) {
    struct Case {
        const char* text;
        int batch;
        int allowed;
    } cases[] = {
        {"", 4096, 8192},
        {"[FileSystemAgent]\nnSeekMarkerBatchSize=0\n", 4096, 8192},
        {"[FileSystemAgent]\nnSeekMarkerBatchSize=1000\n", 1000, 2000},
        // A batch whose double would not fit the 32-bit allowed count is bounded.
        {"[FileSystemAgent]\nnSeekMarkerBatchSize=4294967296\n", 0x3fffffff, 0x7ffffffe},
    };
    for (const Case& c : cases) {
        settings(c.text);
        FclRestore s;
        EXPECT_EQ(c.batch, s.getInternal()->m_seekMarkerBatch.load()) << c.text;
        EXPECT_EQ(c.allowed, s.getInternal()->m_seeksAllowed.load()) << c.text;
        EXPECT_EQ(0, s.getInternal()->m_seeksSent.load());
    }
}

TEST_F(CompanionTest, FreshCompanionAnswersFalseToEveryModeQuestion) {
    FclRestore s;
    EXPECT_FALSE(s.IsHadoopRestore() || s.IsSkiffRestore() || s.IsSkiffSyncRestore() || s.IsSyncRestore() ||
                 s.isDistributedRestore() || s.IsCacheDBRestore() || s.IsHBaseRestore() || s.IsCloudRestore() ||
                 s.IsSpannerInstance() || s.IsContentIndexingRestore() || s.IsSolrDBRestore() ||
                 s.IsSolrCloudRestore() || s.IsFileExtentItem("/x") || s.ShouldAutoMountAnyShare() ||
                 s.IsStopMsgSent() || s.IsHlinkBaseFile());
    EXPECT_TRUE(s.getIsProxyHeaderEntry());
    EXPECT_TRUE(s.getInternal()->m_doCrossPlatformStubCheck);
    EXPECT_FALSE(s.OnMsgDistributedTaskId(nullptr));
    int id = 9;
    EXPECT_TRUE(s.OnMsgDistributedTaskId(&id));
    EXPECT_EQ(9, s.GetMultiNodeTaskId());
}

struct KeywordCase {
    const char* options;
    bool error;
    bool (*check)(FclRestoreUNIX& c);
};

TEST_F(CompanionTest, OptionKeywordsSelectTheRestoreModes) {
    const KeywordCase cases[] = {
        // Block-level live restore needs its mount parameters too.
        {";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.IsFsBlockLevelLiveRestore(); }},
        {";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"<m><v a='1'/></m>\"", false,
         [](FclRestoreUNIX& c) { return c.IsFsBlockLevelLiveRestore(); }},
        {";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\";#SnapMountXMLParams=\"<m><v></m>\"", false,
         [](FclRestoreUNIX& c) { return !c.IsFsBlockLevelLiveRestore(); }},
        // Flags count only the value 1.
        {";#HBaseRestore=\"2\";#SplunkRestore=\"true\"", false,
         [](FclRestoreUNIX& c) { return !c.m_isHBaseRestore && !c.m_isSplunkRestore; }},
        // Solr readings only in a distributed restore.
        {";#SolrIndexRestoreType=\"2\"", false,
         [](FclRestoreUNIX& c) { return !c.m_isSolrCloudRestore && !c.m_isSolrDBRestore; }},
        {";#DistributedRestore=\"1\";#SolrIndexRestoreType=\"2\";#SolrCloudClientID=\"77\"", false,
         [](FclRestoreUNIX& c) {
             return c.m_isSolrCloudRestore && !c.m_isSolrDBRestore && c.m_solrCloudClientId == 77;
         }},
        {";#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.m_isSolrCloudRestore && c.m_isSolrDBRestore; }},
        // Hadoop claims the job before the Skiff-sync check.
        {";#HadoopInstance=\"5\";#SkiffDriveRestore=\"1\"", false,
         [](FclRestoreUNIX& c) { return c.m_isHadoopRestore && c.IsSkiffSyncRestore() && c.m_hadoopInstanceId == 5; }},
        {";#SkiffDriveRestore=\"1\";#SkiffWebFolderID=\"0\";#pgSrcWalDir=\"/wal\"", true,
         [](FclRestoreUNIX& c) { return c.m_pgSrcWalDir.empty(); }},
        {";#SkiffDriveRestore=\"1\";#SkiffWebFolderID=\"3\";#pgSrcWalDir=\"/wal\"", false,
         [](FclRestoreUNIX& c) { return c.IsSkiffSyncRestore() && c.m_pgSrcWalDir == "/wal"; }},
        {";#CassandraRestore=\"1\";#CassandraRestoreDataDirectory=\"a:/d1##b:/d2\"", false,
         [](FclRestoreUNIX& c) {
             return c.m_cassandraDataDirs.size() == 2 && c.m_cassandraDataDirs["a"] == "/d1" &&
                    c.m_cassandraDataDirs["b"] == "/d2";
         }},
        {";#CassandraRestore=\"1\";#CassandraRestoreDataDirectory=\"a:/d1\"", false,
         [](FclRestoreUNIX& c) { return c.m_cassandraDataDirs.empty(); }},
        {";#CassandraRestore=\"1\";#CassandraMeta=\"x~KEYSPACE~ks1~BEGIN~y~TABLEMETA~t1~TABLEID~42~TABLEMETA~t2\"",
         false,
         [](FclRestoreUNIX& c) {
             return c.m_cassandraTableDirs.size() == 2 && c.m_cassandraTableDirs["ks1:t1"] == "ks1/t1-42" &&
                    c.m_cassandraTableDirs["ks1:t2"] == "ks1/t2";
         }},
        {";#HadoopInstance=\"5\";#DBRestoreFromMultiplexedBackup=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.isDBRestoreFromMultiplexedBackup(); }},
        {";#DBRestoreFromMultiplexedBackup=\"1\"", false,
         [](FclRestoreUNIX& c) { return c.isDBRestoreFromMultiplexedBackup(); }},
        {";#GreenplumExtendedRestoreOption=\"7\";#OPT:automountshare=\"1\";#OPT:donotunmountshares=\"1\"", false,
         [](FclRestoreUNIX& c) {
             return c.m_greenplumRestoreOption == 7 && c.ShouldAutoMountShare() && !c.ShouldUnmountShares();
         }},
        {";#DistributedRestore=\"1\";#DistributedRestoreTimestampPhase=\"1\";#DistributedMultiNodeRestore=\"1\"", false,
         [](FclRestoreUNIX& c) {
             return c.m_isDistributedRestore && c.IsDistributedTimestampRestore() && c.IsMultiNodeRestore();
         }},
        {";#DistributedRestoreTimestampPhase=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.IsDistributedTimestampRestore(); }},
    };
    for (const KeywordCase& k : cases) {
        FclRestore s;
        CTqError e = s.getInternal()->ParseInitDataReservedString(k.options);
        EXPECT_EQ(k.error, e.IsError()) << k.options;
        EXPECT_TRUE(k.check(*s.getInternal())) << k.options;
    }
}

TEST(ExtendedOptionsTest, ReadsQuotedValuesByKeyword) {
    CExtendedOptions o(";#A=\"1\";#B=\"x=y\";#A=\"2\";#N=\"abc\"");
    EXPECT_EQ("1", o.getOption("A"));  // the first value of a repeated keyword
    EXPECT_EQ("x=y", o.getOption("B"));
    EXPECT_EQ(0, o.getOptionAsInt("N"));
    EXPECT_EQ("", o.getOption("missing"));
    EXPECT_EQ(0u, o.getOptionAsUInt("missing"));
    CExtendedOptions cut(";#A=\"1\";#B=\"open");
    EXPECT_EQ("1", cut.getOption("A"));
    EXPECT_FALSE(cut.hasOption("B"));
}

TEST(SessionUserNameTest, SplitsDomainAndUser) {
    char full[] = "ad\\joe";
    char domain[16], user[16];
    FclRestore::parseUserName(full, domain, user);
    EXPECT_STREQ("ad", domain);
    EXPECT_STREQ("joe", user);
    EXPECT_STREQ("ad", full);
    char plain[] = "joe";
    FclRestore::parseUserName(plain, domain, user);
    EXPECT_STREQ(".", domain);
    EXPECT_STREQ("joe", user);
}

}  // namespace
