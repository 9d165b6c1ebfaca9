// What the controller sends beside the items, through the host program: the second init record
// (a file-level snap restore), the job's start and end, the metadata-folder question, and the list
// of log files a PostgreSQL log restore writes for the database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

// A name the list cannot carry (a line break in it) is left out of the list, whose every line
// is then a name the job restored, and is named on its item's line; the host counts the files of
// the list, not its folders. A list that cannot be written whole is not named at all, and the
// job has failed and says so.
TEST_F(ControllerRecords, ALogListCarriesOnlyWholeNamesAndAFailedListFailsTheJob) {
    ASSERT_EQ(0, ::mkdir(at("pg").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("pg/wal").c_str(), 0755));
    for (const char* log : {"000000010000000000000001", "000000010000000000000002"})
        std::ofstream(at(std::string("pg/wal/") + log)) << "log\n";
    ASSERT_EQ(0, ::mkdir(at("pg/x\n").c_str(), 0755));
    std::ofstream(at("pg/x\n/control")) << "forged\n";
    pack({at("pg")});

    ToolRun r = restore({"--dest", at("out"), "--source", at("pg") + ":2", "--app-type", "125", "--log-list"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    const std::vector<std::string> names = listed();
    size_t files = 0;
    for (const std::string& n : names) {
        struct stat st;
        EXPECT_EQ(0, ::lstat(n.c_str(), &st)) << "a line of the list names nothing restored: " << n;
        // Neither the folder with the line break nor anything below it (the scratch folder's own
        // random name may hold an "x": only what is below the destination is looked at).
        EXPECT_EQ(std::string::npos, n.find("/x", at("out").size())) << n;
        files += ::lstat(n.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
    EXPECT_EQ(2u, files) << E2eReadFile(logList());
    EXPECT_NE(std::string::npos, r.out.find("  log list:  " + logList() + " (2 files restored whole)")) << r.out;
    const auto lines = lastResults();
    size_t noted = 0;
    for (const auto& kv : lines) noted += kv.second == 15;
    EXPECT_EQ(2u, noted) << "the folder and the file whose names hold a line feed are named on their lines";
    const std::string jobResults = E2eReadFile(logList().substr(0, logList().rfind('/')) + "/RestoreResults.txt");
    EXPECT_EQ(2u, occurrences(jobResults, "left out of the list of restored log files")) << jobResults;

    // The list's name cannot be given (the file system refuses the rename into the job's results
    // folder, where nothing else is renamed): no list is named, no part of one is left, and the
    // job has failed.
    const std::string id = std::to_string(jobId + 1);
    const std::string list = at("results-" + id) + "/HB_JobResults/2/0/" + id + "/postgresLog_" + id;
    std::vector<std::string> env =
        E2eWithInjector({"FSR_FAULT_CALL=rename", "FSR_FAULT_UNDER=" + list.substr(0, list.rfind('/')),
                         "FSR_FAULT_NTH=1", "FSR_FAULT_ERRNO=" + std::to_string(EIO), E2eToolPath("fsr-restore")});
    const std::vector<std::string> args =
        restoreArgs({"--dest", at("failed"), "--source", at("pg") + ":2", "--app-type", "125", "--log-list"});
    ASSERT_EQ(list, logList());
    env.insert(env.end(), args.begin(), args.end());
    ToolRun f = E2eRunProgram("/usr/bin/env", env, 600);
    expectBystandersUnchanged();
    EXPECT_EQ(2, f.status) << E2E_EXPLAIN(f);
    EXPECT_NE(std::string::npos, f.out.find("  reason:    the log list " + list + " could not be written whole"))
        << f.out;
    EXPECT_NE(std::string::npos, f.out.find("  log list:  not written")) << f.out;
    struct stat st;
    EXPECT_NE(0, ::lstat(list.c_str(), &st)) << "a list that failed was named";
    for (const auto& e : std::filesystem::directory_iterator(list.substr(0, list.rfind('/'))))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("postgresLog")) << e.path();
}

}  // namespace
