// Solr index restore set-up: which index object a job gets, with which client id, and when the cloud
// collections are read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CTqError.h"
#include "FsrTempTree.h"
#include "ModesSession.h"
#include "apps/SolrIndexApi.h"
#include "events/CLogWriterInterface.h"

namespace {

class SolrSetup : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};
    void SetUp() override {
        tree.mkdirs("rec");
        tree.mkdirs("results");
        settings.write("[Solr]\ndRecordDir=" + tree.path("rec") + "\ndIndexRoot=" + tree.path("idx") + "\n");
    }
    std::string record() const { return tree.readFile("rec/solr.log"); }
};

TEST_F(SolrSetup, EachKindGetsItsObjectWithItsClientId) {
    struct Case {
        bool cloud;
        bool single;
        unsigned long long cloudId;
        unsigned long long ver2DestId;  // 0: no version-2 init data
        const char* record;
    } cases[] = {
        {true, false, 12, 0, "CLOUD client=12\nNODE destclient\n"},
        // Only the low 32 bits reach the cloud object.
        {true, false, 0x100000005ULL, 0, "CLOUD client=5\nNODE destclient\n"},
        // Both flags: the cloud object.
        {true, true, 3, 0, "CLOUD client=3\nNODE destclient\n"},
        {false, true, 0, 44, "INDEX client=44\n"},
        {false, true, 0, 0, "INDEX client=0\n"},
    };
    for (const Case& c : cases) {
        tree.writeFile("rec/solr.log", "");
        ModesSession s;
        s.setInit(0);
        if (c.ver2DestId) s.setInitVer2(c.ver2DestId);
        s.c().m_isSolrCloudRestore = c.cloud;
        s.c().m_isSolrDBRestore = c.single;
        s.c().m_solrCloudClientId = c.cloudId;
        CTqError err = s.InitializeSolrRestore();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_TRUE(s.GetSolrIndexDB());
        EXPECT_EQ(c.cloud, dynamic_cast<CSolrCloudApi*>(s.GetSolrIndexDB().get()) != nullptr);
        // INDEX is recorded by the base of the cloud object too.
        const std::string got = record();
        EXPECT_NE(std::string::npos, got.find(c.record)) << got;
        // A second set-up keeps the object.
        IDBBackup* first = s.GetSolrIndexDB().get();
        EXPECT_FALSE(s.InitializeSolrRestore().IsError());
        EXPECT_EQ(first, s.GetSolrIndexDB().get());
    }
}

TEST_F(SolrSetup, CloudCollectionsAreReadInPlaceOnly) {
    struct Case {
        uint64_t options;
        bool collections;  // the results folder lists collections
        bool ok;
        const char* record;
    } cases[] = {
        {0x8, false, true, nullptr},  // out of place: not read
        {0x0, true, true, "COLLECTIONS "},
        {0x0, false, false, nullptr},
    };
    for (const Case& c : cases) {
        tree.writeFile("rec/solr.log", "");
        std::remove(tree.path("results/SolrCollections.txt").c_str());
        if (c.collections) tree.writeFile("results/SolrCollections.txt", "books\nfilms\n");
        ModesSession s;
        s.setInit(0);
        s.setOptions(c.options);
        s.setResultsDir(tree.path("results"));
        s.c().m_isSolrCloudRestore = true;
        CTqError err = s.InitializeSolrRestore();
        EXPECT_EQ(c.ok, !err.IsError()) << c.options;
        if (c.ok) {
            ASSERT_TRUE(s.GetSolrIndexDB());
        } else {
            EXPECT_NE(std::string::npos, err.AsString().find("Failed to populate collections info, error="))
                << err.AsString();
            EXPECT_FALSE(s.GetSolrIndexDB());
        }
        const std::string got = record();
        EXPECT_EQ(c.record != nullptr, got.find("COLLECTIONS ") != std::string::npos) << got;
        if (c.record) {
            auto* cloud = dynamic_cast<CSolrCloudApi*>(s.GetSolrIndexDB().get());
            ASSERT_TRUE(cloud);
            EXPECT_EQ(2u, cloud->getCollections().size());
        }
    }
}

TEST_F(SolrSetup, OtherJobsGetNoObject) {
    ModesSession s;
    EXPECT_FALSE(s.InitializeSolrRestore().IsError());
    EXPECT_FALSE(s.GetSolrIndexDB());
    EXPECT_EQ("", record());
}

}  // namespace

// The record file is named by the settings: a link at its name or on the way through a folder that
// others may write is not followed; the record is left out with the cause in the log.
TEST(SolrRecordFile, NeverWrittenThroughALink) {
    FsrTempTree tree;
    ModesSettings settings{tree};
    tree.mkdirs("logs");
    tree.mkdirs("rec", 0700);
    tree.mkdirs("outside", 0700);
    tree.mkdirs("shared", 0777);
    ASSERT_EQ(0, ::chmod(tree.path("shared").c_str(), 0777));
    tree.writeFile("outside/victim", "keep\n", 0600);
    tree.symlink(tree.path("outside/victim"), "rec/solr.log");
    tree.symlink(tree.path("outside"), "shared/rec");
    CLogWriterInterface::setLogDirectory(tree.path("logs"));
    for (const char* dir : {"rec", "shared/rec"}) {
        SCOPED_TRACE(dir);
        settings.write(std::string("[Solr]\ndRecordDir=") + tree.path(dir) + "\n");
        CSolrIndexApi api(5, "", "", nullptr, false);
        EXPECT_EQ("keep\n", tree.readFile("outside/victim"));
        EXPECT_NE(0, ::access(tree.path("outside/solr.log").c_str(), F_OK));
    }
    const std::string log = FsrReadFile(CLogWriterInterface::logFilePath());
    CLogWriterInterface::setLogDirectory("");
    EXPECT_NE(std::string::npos, log.find("Solr record file not written: cannot open [solr.log] (a symbolic link)"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Solr record file not written: folder [" + tree.path("shared") + "]")) << log;
}
