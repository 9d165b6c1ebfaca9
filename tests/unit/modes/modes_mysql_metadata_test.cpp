// MySQL server metadata from the backup index: which directory it goes to, the scan that keeps the
// newest job's pair, the view asked for, and every failure of the look-up chain.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "FsrTempTree.h"
#include "ModesSession.h"
#include "events/CLogWriterInterface.h"

namespace {

// Runs ModesSession::FetchMySqlIndexMetadata against a temporary tree that holds the settings, the
// task of job 77, a client table and an index folder. SetUp leaves a chain in which the look-ups
// succeed; a test changes the links it is about, calls fetch() and compares the target folder, the
// session's fields, the log and index/fetches.log, which records what the index was asked. The
// planted pairs carry this text, so finding it in the log means that file contents leaked.
const char kSecret[] = "password=s3cret-value";

class MySqlMetadata : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};
    // The folder meta is not made here, so a passing fetch also shows that the target is created
    // on demand.
    void SetUp() override {
        tree.mkdirs("index");
        tree.mkdirs("jobs");
        tree.mkdirs("logs");
        CLogWriterInterface::setLogDirectory(tree.path("logs"));
        setSettings(true);
        task("totime 0\ndestinstance 5\noption 0x127c15c8 0\n");
        config(defaultConfig());
    }
    // The log directory is set by a static call and outlives the fixture; later tests of the same
    // process would otherwise inherit this test's folder.
    void TearDown() override { CLogWriterInterface::setLogDirectory(""); }
    void setSettings(bool withIndex) {
        settings.write("[ConfigDb]\nsTableFile=" + tree.path("config") + "\n[Platform]\nsClientName=me\n[Job]\n" +
                       "dJobFilesDir=" + tree.path("jobs") + "\n" +
                       (withIndex ? "[Index]\ndIndexFilesDir=" + tree.path("index") + "\n" : std::string()));
    }
    // The look-ups go from client me to id 10, with type 104 and instance 5 to backup set 400,
    // then to the subclient with default=1, whose dir is the target. Subclient 501 comes first and
    // has no dir, so taking the first one would fail. EveryBrokenLinkOfTheChainFailsTheFetch edits
    // exact pieces of this text, so both have to change together.
    std::string defaultConfig() const {
        return "client me id=10\nclient mover host=mvhost mangled=mover*mvhost.net\n"
               "application client=10 type=104 instance=5 id=300 backupset=400\n"
               "subclient backupset=400 id=501 name=a default=0\n"
               "subclient backupset=400 id=502 name=default default=1 dir=" +
               tree.path("meta") + "\n";
    }
    void task(const std::string& text) { tree.writeFile("jobs/77.task", text); }
    void config(const std::string& text) { tree.writeFile("config", text); }
    void indexPair(const std::string& number) {
        tree.writeFile("index/hb_master_" + number + ".info", std::string(kSecret) + " master " + number);
        tree.writeFile("index/hb_my_" + number + ".cnf", std::string(kSecret) + " cnf " + number);
    }
    // A missing folder gives the same empty set as an empty one, and names that start with a dot
    // are left out of the comparisons.
    std::set<std::string> names(const std::string& rel) const {
        std::set<std::string> out;
        if (DIR* d = opendir(tree.path(rel).c_str())) {
            while (struct dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    std::string log() const { return FsrReadFile(CLogWriterInterface::logFilePath()); }
    int fetch(ModesSession& s, bool useView = true) {
        s.setMvHostname("mvhost");
        s.setInit(104, 77);
        return s.FetchMySqlIndexMetadata(useView);
    }
};

TEST_F(MySqlMetadata, OnlyTheNewestJobsPairStaysAndSecretsStayOutOfTheLog) {
    indexPair("100");
    // Placed between 100 and 7 so that neither the first nor the last pair is the newest. Sorted
    // as text, 7 would come after 250, so the job numbers have to be compared as numbers.
    indexPair("250");
    indexPair("7");
    tree.writeFile("index/unrelated.txt", "x");
    ModesSession s;
    ASSERT_EQ(0, fetch(s));
    EXPECT_EQ((std::set<std::string>{"hb_master_250.info", "hb_my_250.cnf"}), names("meta"));
    EXPECT_EQ(250u, s.c().m_mysqlLatestJobId);
    EXPECT_EQ("mvhost.net", s.c().m_hostName);
    EXPECT_EQ("mover*mvhost.net", s.c().m_mangledHostName);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find(tree.path("meta/hb_master_250.info")));
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    // The to-time 0 is sent as the current time, with the browse view.
    const std::string fetches = tree.readFile("index/fetches.log");
    EXPECT_EQ(0u, fetches.find("mvhost.net 2 9 "));
    // A to-time passed on unchanged would put a bare 0 in front of view 2.
    EXPECT_EQ(std::string::npos, fetches.find(" 0 2 " + tree.path("meta")));
    EXPECT_NE(std::string::npos, fetches.find(" 2 " + tree.path("meta") + " hb_master_*.info hb_my_*"));
}

TEST_F(MySqlMetadata, MasterFilesWithoutAJobNumberAreNeitherChosenNorDeleted) {
    tree.writeFile("index/hb_master_.info", "zero");
    tree.writeFile("index/hb_master_x.info", "not a number");
    indexPair("100");
    ModesSession s;
    ASSERT_EQ(0, fetch(s));
    EXPECT_EQ((std::set<std::string>{"hb_master_.info", "hb_master_x.info", "hb_master_100.info", "hb_my_100.cnf"}),
              names("meta"));
    EXPECT_EQ(100u, s.c().m_mysqlLatestJobId);
}

// The folder may hold more than the fetch brought: the job's metadata is the pair it brought, only
// older generations of exactly those names are deleted, and a user's files and a newer pair that
// came some other way stay.
TEST_F(MySqlMetadata, ThePairThisFetchBroughtIsTheJobsAndOnlyOlderPairsGo) {
    indexPair("12");
    tree.writeFile("index/hb_master_40.info", "a master without its configuration file");
    const char* kept[] = {"notes_about_hb_master_3.info.txt",
                          "hb_master_500.info",
                          "hb_my_500.cnf",
                          "hb_master_007.info",
                          "hb_my_3.cnf.orig",
                          "xhb_master_4.info"};
    ASSERT_TRUE(tree.mkdirs("meta", 0700));
    for (const char* n : kept) tree.writeFile(std::string("meta/") + n, "mine");
    tree.writeFile("meta/hb_master_5.info", "older");
    tree.writeFile("meta/hb_my_5.cnf", "older");
    tree.writeFile("meta/hb_my_9.cnf", "older, without its master file");
    ModesSession s;
    ASSERT_EQ(0, fetch(s));
    EXPECT_EQ(12u, s.c().m_mysqlLatestJobId);
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert({"hb_master_12.info", "hb_my_12.cnf", "hb_master_40.info"});
    EXPECT_EQ(expected, names("meta"));
    for (const char* n : kept) EXPECT_EQ("mine", tree.readFile(std::string("meta/") + n)) << n;
    EXPECT_NE(std::string::npos, log().find("masterInfo = [" + tree.path("meta/hb_master_12.info")));
    EXPECT_NE(std::string::npos, log().find("cnfInfo = [" + tree.path("meta/hb_my_12.cnf")));
}

TEST_F(MySqlMetadata, TheViewFollowsTheBrowseChoiceAndBlockLevelRestores) {
    struct Case {
        bool useView;
        bool blockLevel;
        // The blanks on both sides keep the digit from matching inside the to-time.
        const char* view;
    } cases[] = {{true, false, " 2 "}, {false, false, " 0 "}, {true, true, " 0 "}};
    indexPair("3");
    for (const Case& c : cases) {
        // Emptied for each case, so that a record of an earlier case cannot satisfy the search
        // below.
        tree.writeFile("index/fetches.log", "");
        ModesSession s;
        s.c().m_isFsBlockLevelLiveRestore = c.blockLevel;
        ASSERT_EQ(0, fetch(s, c.useView));
        const std::string line = tree.readFile("index/fetches.log");
        EXPECT_NE(std::string::npos, line.find(std::string(c.view) + tree.path("meta") + " ")) << line;
    }
}

TEST_F(MySqlMetadata, LogRestoresTakeTheDirectoryFromTheTask) {
    indexPair("9");
    // With an empty table a client or subclient look-up would find nothing, so success shows that
    // the directory came from the task's option 0x86f6b98.
    config("");
    task("totime 1700000000\ndestinstance 5\noption 0x127c15c8 1\noption 0x86f6b98 " + tree.path("logmeta") + "\n");
    ModesSession s;
    ASSERT_EQ(0, fetch(s));
    EXPECT_EQ((std::set<std::string>{"hb_master_9.info", "hb_my_9.cnf"}), names("logmeta"));
    EXPECT_NE(std::string::npos, tree.readFile("index/fetches.log").find(" 1700000000 "));
}

TEST_F(MySqlMetadata, EveryBrokenLinkOfTheChainFailsTheFetch) {
    const std::string good = defaultConfig();
    const std::string goodTask = "totime 0\ndestinstance 5\noption 0x127c15c8 0\n";
    // Only the first match changes. The newline in "backupset=400\n" picks the application line,
    // as the subclient lines have a blank there. If from is missing, find gives npos and
    // std::string::replace throws std::out_of_range, so a row cannot quietly run with an unbroken
    // table.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each row spoils one link and names the log text expected from the step that fails. With
    // default=1 turned into default=0 no subclient is the default, so the directory name stays
    // empty and the failure shows as "could not create [] dir".
    struct Case {
        std::string task;
        std::string config;
        bool index;
        bool files;
        std::string line;
    } cases[] = {
        {"destinstance 5\noption 0x127c15c8 0\n", good, true, true, "rstTask.getToTime failed"},
        {"totime 0\noption 0x127c15c8 0\n", good, true, true, "Failed to get destinationInstanecId value"},
        {"totime 0\ndestinstance 5\n", good, true, true, "MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task"},
        {"totime 0\ndestinstance 5\noption 0x127c15c8 1\n", good, true, true,
         "MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task"},
        {goodTask, replace(good, "client me id=10", "client me"), true, true,
         "Failed to client Id for local client [me]"},
        {goodTask, replace(good, "instance=5", "instance=6"), true, true, "AppTypeId  lookup failed.errorcode"},
        {goodTask, replace(good, "backupset=400\n", "backupset=0\n"), true, true, "getBackupSet failed errCode"},
        {goodTask, replace(good, "name=a default=0", "name=a"), true, true,
         "Failed to determine if this is the default subclient"},
        {goodTask, replace(good, " dir=" + tree.path("meta"), ""), true, true, "failed to GetSubclientDirAndFiles"},
        {goodTask, replace(good, "default=1", "default=0"), true, true, "could not create [] dir"},
        {goodTask, good, false, true, "Failed to fetch optional Files from index"},
        {goodTask, good, true, false,
         "the index gave no master-info and configuration pair into [" + tree.path("meta")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(tree.remove("meta"));
        // Earlier rows planted pair 4 here; left in place, it would let the last row, which needs
        // an index without a pair, succeed.
        ASSERT_TRUE(tree.remove("index"));
        ASSERT_TRUE(tree.mkdirs("index"));
        if (c.files) indexPair("4");
        task(c.task);
        config(c.config);
        setSettings(c.index);
        // Rows may expect the same text, so each search must see only its own case's messages.
        tree.writeFile("logs/hbcl.log", "");
        ModesSession s;
        EXPECT_EQ(-1, fetch(s)) << c.line;
        EXPECT_NE(std::string::npos, log().find(c.line)) << c.line;
        EXPECT_EQ(std::string::npos, log().find("s3cret"));
    }
}

}  // namespace

// The metadata folder is named by the configuration or the task: a link on the way that a local
// user could plant (in a folder others may write) is not followed, and the fetch fails with the
// cause in the log; nothing lands where the link points.
TEST_F(MySqlMetadata, AMetadataFolderReachedThroughAnUntrustedLinkIsRefused) {
    indexPair("9");
    tree.mkdirs("outside", 0700);
    tree.mkdirs("shared", 0777);
    // The umask may narrow the mode given to mkdirs, and the folder has to be writable by others
    // for its link to be refused.
    ASSERT_EQ(0, ::chmod(tree.path("shared").c_str(), 0777));
    // The link sits in the middle of the requested path shared/meta/db, so a check of the last
    // name alone would miss it.
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "shared/meta"));
    task("totime 1700000000\ndestinstance 5\noption 0x127c15c8 1\noption 0x86f6b98 " + tree.path("shared/meta/db") +
         "\n");
    ModesSession s;
    EXPECT_EQ(-1, fetch(s));
    EXPECT_TRUE(names("outside").empty()) << "written through the link";
    EXPECT_NE(std::string::npos, log().find("could not create [" + tree.path("shared/meta/db") + "] dir: folder [" +
                                            tree.path("shared") + "]"))
        << log();
}
