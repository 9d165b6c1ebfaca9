// The session companion: the restore modes read from the init-data option keywords, the seek
// window from the settings, and the accessors other parts read through the session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>

#include "CTqError.h"
#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "options/BlockLevelMountInfo.h"
#include "options/CExtendedOptions.h"
#include "SessionProbe.h"

namespace {

// Gives a session settings text, option keywords and path mappings and checks what its companion,
// the FclRestoreUNIX behind SessionProbe::getInternal, makes of them. The settings file is named
// through a static setter, so the fixture writes it in its scratch folder and clears the name on
// tear-down. A test calls settings() before it constructs the session, because the values are
// expected to be there right after construction. The path test at the end builds a factory per
// row, whose option bits, map file and source path select the translation.
class CompanionTest : public FsrScratchTest {
protected:
    std::string dir;
    void SetUp() override { dir = scratch.root(); }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    void settings(const std::string& text) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the next line names the file.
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
    // The allowed count starts at twice the batch: 1000 gives 2000. A batch of 0 counts as not set
    // and gives the default 4096 and 8192. The bounded batch 0x3fffffff doubles to 0x7ffffffe,
    // which still fits a signed 32-bit integer.
    for (const Case& c : cases) {
        settings(c.text);
        FclRestore s;
        EXPECT_EQ(c.batch, SessionProbe::getInternal(s)->m_seekMarkerBatch.load()) << c.text;
        EXPECT_EQ(c.allowed, SessionProbe::getInternal(s)->m_seeksAllowed.load()) << c.text;
        EXPECT_EQ(0, SessionProbe::getInternal(s)->m_seeksSent.load());
    }
}

TEST_F(CompanionTest, FreshCompanionAnswersFalseToEveryModeQuestion) {
    FclRestore s;
    // One true answer fails the whole expression without telling which question gave it.
    EXPECT_FALSE(s.IsHadoopRestore() || s.IsSkiffRestore() || s.IsSkiffSyncRestore() || s.IsSyncRestore() ||
                 s.isDistributedRestore() || s.IsCacheDBRestore() || s.IsHBaseRestore() || s.IsCloudRestore() ||
                 s.IsSpannerInstance() || s.IsContentIndexingRestore() || s.IsSolrDBRestore() ||
                 s.IsSolrCloudRestore() || s.IsFileExtentItem("/x") || s.ShouldAutoMountAnyShare() ||
                 s.IsStopMsgSent() || s.IsHlinkBaseFile());
    // This answer and the stub check below start out true, unlike the modes above.
    EXPECT_TRUE(s.getIsProxyHeaderEntry());
    EXPECT_TRUE(SessionProbe::getInternal(s)->m_doCrossPlatformStubCheck);
    // A null id is refused; a real one is stored and comes back from GetMultiNodeTaskId.
    EXPECT_FALSE(s.OnMsgDistributedTaskId(nullptr));
    int id = 9;
    EXPECT_TRUE(s.OnMsgDistributedTaskId(&id));
    EXPECT_EQ(9, s.GetMultiNodeTaskId());
}

struct KeywordCase {
    const char* options;
    bool error;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must judge
    // by the companion alone.
    bool (*check)(FclRestoreUNIX& c);
};

TEST_F(CompanionTest, OptionKeywordsSelectTheRestoreModes) {
    // A single row expects an error: a Skiff sync restore with web folder 0, whose WAL folder must
    // stay empty although the options name one. A mount parameter that is not well-formed XML, as
    // in the third row, is no error; it only leaves block-level live restore off.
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
             // Index type 2 selects the Solr cloud restore and type 1, in the next row, the Solr
             // database restore; the two exclude each other.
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
             // The pairs are split at "##" and each one at its colon. The size is tested first
             // because operator[] adds a missing key, which would change the count. The next row
             // shows that a lone pair without "##" leaves the map empty.
             return c.m_cassandraDataDirs.size() == 2 && c.m_cassandraDataDirs["a"] == "/d1" &&
                    c.m_cassandraDataDirs["b"] == "/d2";
         }},
        {";#CassandraRestore=\"1\";#CassandraRestoreDataDirectory=\"a:/d1\"", false,
         [](FclRestoreUNIX& c) { return c.m_cassandraDataDirs.empty(); }},
        {";#CassandraRestore=\"1\";#CassandraMeta=\"x~KEYSPACE~ks1~BEGIN~y~TABLEMETA~t1~TABLEID~42~TABLEMETA~t2\"",
         false,
         [](FclRestoreUNIX& c) {
             // The fields are separated by "~". Table t1 in keyspace ks1 has the id 42 and gets
             // the folder ks1/t1-42; t2 has no id and gets ks1/t2. The map key joins keyspace and
             // table with a colon.
             return c.m_cassandraTableDirs.size() == 2 && c.m_cassandraTableDirs["ks1:t1"] == "ks1/t1-42" &&
                    c.m_cassandraTableDirs["ks1:t2"] == "ks1/t2";
         }},
        {";#HadoopInstance=\"5\";#DBRestoreFromMultiplexedBackup=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.isDBRestoreFromMultiplexedBackup(); }},
        {";#DBRestoreFromMultiplexedBackup=\"1\"", false,
         [](FclRestoreUNIX& c) { return c.isDBRestoreFromMultiplexedBackup(); }},
        {";#GreenplumExtendedRestoreOption=\"7\";#OPT:automountshare=\"1\";#OPT:donotunmountshares=\"1\"", false,
         [](FclRestoreUNIX& c) {
             // donotunmountshares is a negative option: the value 1 makes ShouldUnmountShares
             // false.
             return c.m_greenplumRestoreOption == 7 && c.ShouldAutoMountShare() && !c.ShouldUnmountShares();
         }},
        {";#DistributedRestore=\"1\";#DistributedRestoreTimestampPhase=\"1\";#DistributedMultiNodeRestore=\"1\"", false,
         [](FclRestoreUNIX& c) {
             // The timestamp phase counts only together with DistributedRestore; the next row
             // gives it alone and gets false.
             return c.m_isDistributedRestore && c.IsDistributedTimestampRestore() && c.IsMultiNodeRestore();
         }},
        {";#DistributedRestoreTimestampPhase=\"1\"", false,
         [](FclRestoreUNIX& c) { return !c.IsDistributedTimestampRestore(); }},
    };
    for (const KeywordCase& k : cases) {
        // Each row needs its own session, since modes set by one option string would still be set
        // for the next.
        FclRestore s;
        CTqError e = SessionProbe::getInternal(s)->ParseInitDataReservedString(k.options);
        EXPECT_EQ(k.error, e.IsError()) << k.options;
        // The check also runs for the row that expects an error, to pin down what a failed parse
        // leaves behind.
        EXPECT_TRUE(k.check(*SessionProbe::getInternal(s))) << k.options;
    }
}

TEST(ExtendedOptionsTest, ReadsQuotedValuesByKeyword) {
    CExtendedOptions o(";#A=\"1\";#B=\"x=y\";#A=\"2\";#N=\"abc\"");
    EXPECT_EQ("1", o.getOption("A"));  // the first value of a repeated keyword
    EXPECT_EQ("x=y", o.getOption("B"));
    // Text that is no number reads as 0, the same as a missing keyword, so only hasOption or
    // getOption can tell the two apart.
    EXPECT_EQ(0, o.getOptionAsInt("N"));
    EXPECT_EQ("", o.getOption("missing"));
    EXPECT_EQ(0u, o.getOptionAsUInt("missing"));
    // A value whose closing quote is missing is dropped whole, while the complete ones before it
    // stay readable.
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
    // The split is made in the caller's buffer: the backslash is overwritten with the end of the
    // string, so the full name is gone afterwards and the argument must be writable.
    EXPECT_STREQ("ad", full);
    char plain[] = "joe";
    FclRestore::parseUserName(plain, domain, user);
    // A name without a domain gets "." as its domain, replacing the "ad" left from the first call.
    EXPECT_STREQ(".", domain);
    EXPECT_STREQ("joe", user);
}

}  // namespace

namespace {
// A session whose silo flag a test sets.
struct SiloSession : FclRestore {
    void setSilo(bool on) { m_siloJob = on; }
};

// A factory restoring the source path "/" below "/r" with the given option bits, and the given map
// file when there is one.
std::unique_ptr<FsRestoreUnixObjectsFactory> pathFactory(unsigned long options, const std::string& mapFile,
                                                         FclRestore* session, const char* source = "/") {
    // calloc leaves the fields other than the path at zero.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup(source);
    std::unique_ptr<FsRestoreUnixObjectsFactory> f(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), options, session));
    if (!mapFile.empty()) {
        // The file has to be named before InsertInToMap, which loads it. The result is checked
        // with EXPECT because an ASSERT cannot be used in a function that returns a value.
        f->setMappingFile(mapFile);
        EXPECT_TRUE(f->InsertInToMap());
    }
    return f;
}
}  // namespace

// The destination of a path that has no header of its own: the job's mapping when it has one (and
// then only the mapping), else the ordinary translation of an out-of-place or silo job, else the
// path itself. Nothing is written to the destination unless the answer is 0.
TEST_F(CompanionTest, PathsWithoutAHeaderTakeTheMappingOrTheOrdinaryTranslation) {
    // The second entry maps to an empty destination, which is a different failure from having no
    // entry: /data/empty gives FSR_ERR_TRANSLATE, /data/other gives FSR_ERR_MAPPING.
    std::ofstream(dir + "/map") << "\"/data/db\",\"/restore/db\"\n\"/data/empty\",\"\"\n";
    enum Job { NoFactory, Mapped, InPlace, InPlaceSubtree, OutOfPlace, SyntheticFull, Silo };
    struct Case {
        const char* what;
        Job job;
        const char* path;
        bool isDir;
        int translate;     // TranslatePath's answer
        const char* dest;  // its destination ("-": untouched)
        // -1 means that the job has no mapping, and TranslatePath then goes on to the ordinary
        // translation. Another non-zero value is final and becomes its answer.
        int mapped;        // ComputeMappedPath's answer
    } cases[] = {
        {"no factory", NoFactory, "/data/db", false, FSR_ERR_NO_DESTINATION, "-", FSR_ERR_NO_DESTINATION},
        {"mapped", Mapped, "/data/db", false, 0, "/restore/db", 0},
        {"mapped, below the entry", Mapped, "/data/db/x", false, 0, "/restore/db/x", 0},
        {"not covered by the map", Mapped, "/data/other", false, FSR_ERR_MAPPING, "-", FSR_ERR_MAPPING},
        {"mapped to nothing", Mapped, "/data/empty", false, FSR_ERR_TRANSLATE, "-", FSR_ERR_TRANSLATE},
        {"in place", InPlace, "/data/db", false, 0, "/data/db", -1},
        {"in place, Windows form unchanged", InPlace, "C:\\data\\db", false, 0, "C:\\data\\db", -1},
        // A job of the subtree /data asked for nothing outside it, in place as out of place.
        {"in place, in the subtree", InPlaceSubtree, "/data/db", false, 0, "/data/db", -1},
        {"in place, outside the subtree", InPlaceSubtree, "/other/db", false, FSR_ERR_NOT_ASKED_FOR, "-", -1},
        {"out of place", OutOfPlace, "/data/db", false, 0, "/r/db", -1},  // below the first level
        {"out of place, a folder", OutOfPlace, "/data/db", true, 0, "/r/db", -1},
        {"out of place, a .. name", OutOfPlace, "/data/../etc", false, FSR_ERR_BAD_PATH, "-", -1},
        {"synthetic full", SyntheticFull, "/data/db", false, 0, "/data/db", -1},
        // A silo item is translated like an out-of-place one; without its mount path it has none.
        {"silo, in place", Silo, "/data/db", false, FSR_ERR_NO_DESTINATION, "-", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the factory, which is given a pointer to it, so that the factory is
        // destroyed first.
        SiloSession s;
        s.setSilo(c.job == Silo);
        unsigned long options = 0;
        // A mapped job has a destination as well. The uncovered path could therefore be translated
        // the ordinary way, and its FSR_ERR_MAPPING proves that this is not tried.
        if (c.job == OutOfPlace || c.job == Mapped) options = FSR_OPT_DEST_GIVEN;
        // The destination bit is set here too, yet the path comes back unchanged: the
        // synthetic-full bit outweighs it.
        if (c.job == SyntheticFull) options = FSR_OPT_DEST_GIVEN | FSR_OPT_SYNTHETIC_FULL;
        std::unique_ptr<FsRestoreUnixObjectsFactory> f;
        if (c.job != NoFactory)
            f = pathFactory(options, c.job == Mapped ? dir + "/map" : "", &s, c.job == InPlaceSubtree ? "/data" : "/");
        FclRestoreUNIX& u = *SessionProbe::getInternal(s);
        // The dash is a marker no translation yields, so a call that fails but still writes its
        // output is noticed.
        std::string dest = "-";
        EXPECT_EQ(u.TranslatePath(f.get(), c.path, c.isDir, dest), c.translate);
        EXPECT_EQ(dest, c.dest);
        std::string mapped = "-";
        EXPECT_EQ(u.ComputeMappedPath(f.get(), c.path, mapped), c.mapped);
        if (c.mapped != 0) {
            EXPECT_EQ(mapped, "-");
        }
        // Without a mapping the ordinary half answers alone, as the whole does.
        if (c.mapped == -1 && c.translate != FSR_ERR_BAD_PATH && c.job != InPlaceSubtree) {
            // The ".." row and the subtree rows are left out, so nothing is claimed here about
            // what ComputeRestorePath alone answers for them.
            std::string plain = "-";
            EXPECT_EQ(u.ComputeRestorePath(f.get(), c.path, c.isDir, plain), c.translate);
            EXPECT_EQ(plain, c.dest);
        }
    }
    std::string untouched = "-";
    // The unnamed session lives until the end of the full expression, long enough for the call on
    // its companion. This covers the missing factory, which the comparison in the loop passes over
    // because its mapped answer is not -1.
    EXPECT_EQ(SessionProbe::getInternal(FclRestore())->ComputeRestorePath(nullptr, "/x", false, untouched),
              static_cast<int>(FSR_ERR_NO_DESTINATION));
    EXPECT_EQ(untouched, "-");
}
