// What the controller sends beside the items, through the host program: the second init record
// (a file-level snap restore), the job's start and end, the metadata-folder question, and the list
// of log files a PostgreSQL log restore writes for the database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "pipeline/ArchiveFormat.h"

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ControllerRecords : public E2eRestore {
protected:
    std::string logList() const {
        const std::string id = std::to_string(jobId);
        return results + "/HB_JobResults/2/0/" + id + "/postgresLog_" + id;
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        std::istringstream in(E2eReadFile(logList()));
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
};

// Every job gets the second init record, its start and end and a metadata-folder question, which
// the engine answers (the play waits for that answer); --snap-restore makes it a file-level snap
// restore. The tree is restored equal either way.
TEST_F(ControllerRecords, EveryJobTakesTheSecondInitRecordItsStartAndEndAndTheFolderQuestion) {
    makeTree("sample", "src");
    pack({at("src")});
    for (bool snap : {false, true}) {
        SCOPED_TRACE(snap ? "snap restore" : "plain");
        const std::string out = snap ? "out-snap" : "out";
        std::vector<std::string> args{"--dest", at(out), "--source", at("src") + ":2", "--sparse"};
        if (snap) args.push_back("--snap-restore");
        ToolRun r = restore(args);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ToolRun c = compare(at("src"), at(out + "/src"));
        EXPECT_EQ(0, c.status) << c.out << c.err;
        // The record came once (its handler's line); the play went on past the folder question, so
        // the engine answered it.
        const std::string log = lastLog();
        EXPECT_EQ(snap ? 1u : 0u, occurrences(log, "This is file level snap restore from disk backup.")) << log;
        EXPECT_EQ(snap ? 0u : 1u, occurrences(log, "This is not file level snap restore from disk backup.")) << log;
        // A file-system job has nothing to do at its start and end, and says so once for each.
        EXPECT_EQ(2u, occurrences(log, "nothing to be done here.")) << log;
    }
}

// A PostgreSQL log restore with --log-list lists the files it restored whole, one a line; a file
// cut in the archive after its open is not listed (the database would replay a log it lacks),
// and the switch without the PostgreSQL application type is refused.
TEST_F(ControllerRecords, ALogListNamesOnlyTheFilesRestoredWhole) {
    ASSERT_EQ(0, ::mkdir(at("pg").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("pg/wal").c_str(), 0755));
    const std::vector<std::string> logs{"000000010000000000000001", "000000010000000000000002",
                                        "000000010000000000000003"};
    for (size_t i = 0; i < logs.size(); ++i)
        std::ofstream(at("pg/wal/" + logs[i])) << std::string(100000, char('a' + i));
    pack({at("pg")});

    ToolRun r = restore({"--dest", at("out"), "--source", at("pg") + ":2", "--app-type", "125", "--log-list"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    // A database job leaves its folders' times alone: the logs themselves are compared for times.
    ToolRun c = compare(at("pg"), at("out"), {"--skip", "mtime,atime"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
    for (const std::string& l : logs) {
        struct stat src, dst;
        ASSERT_EQ(0, ::lstat(at("pg/wal/" + l).c_str(), &src));
        ASSERT_EQ(0, ::lstat(at("out/wal/" + l).c_str(), &dst));
        EXPECT_EQ(src.st_mtime, dst.st_mtime) << l;
    }
    std::vector<std::string> want;
    for (const std::string& l : logs) want.push_back(at("out/wal/" + l));
    std::vector<std::string> got = listed();
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& n) {
                                 struct stat st;
                                 return ::lstat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                             }),
              got.end());
    EXPECT_EQ(want, got) << E2eReadFile(logList());
    EXPECT_NE(std::string::npos, r.out.find("  log list:  " + logList())) << r.out;

    // The archive file cut inside the last log's data: that log was opened and partly written.
    {
        ArchiveIndexFile index;
        ASSERT_TRUE(index.open(ArchiveIndexPath(at("store"), 1))) << index.error();
        uint64_t last = 0;
        ASSERT_TRUE(index.offsetOf(at("pg/wal/" + logs[2]), &last));
        ASSERT_EQ(0, ::truncate(ArchiveFilePath(at("store"), 1).c_str(), off_t(last + 50000)));
    }
    r = restore({"--dest", at("cut"), "--source", at("pg") + ":2", "--app-type", "125", "--log-list"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, lastLog().find("Opening [" + logList() + "]")) << lastLog();
    const std::vector<std::string> cutList = listed();
    for (size_t i = 0; i < logs.size(); ++i) {
        const std::string name = at("cut/wal/" + logs[i]);
        EXPECT_EQ(i < 2 ? 1 : 0, std::count(cutList.begin(), cutList.end(), name)) << name << " in\n"
                                                                                   << E2eReadFile(logList());
    }

    r = restore({"--dest", at("plain"), "--source", at("pg") + ":2", "--log-list"});
    EXPECT_EQ(3, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.err.find("--log-list lists the files of a PostgreSQL log restore")) << r.err;
}

}  // namespace
