// Sync restores through the host program: the sync job table maps the archived folder into the
// sync folder, local work is kept (changed or locked files get conflict copies beside them), the
// table's owners are applied, and the sync lock keeps other sync operations out meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "FsrScratch.h"
#include "FsrTestWait.h"
#include "E2eRestoreFixture.h"
#include "sync/SXSyncMisc.h"
#include "threads/HbNamedMutex.h"

namespace {

const time_t kBeforeLastSync = 946684800;  // 2000-01-01
const char* kLastSync = "1500000000";      // 2017-07-14

class SyncRestore : public E2eRestore {
protected:
    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the sync job's owners are applied with chown";
        // The sync table sends the job's items into the sync folder.
        jobAreas.push_back(at("sync"));
        ASSERT_TRUE(std::filesystem::create_directories(at("src/docs")));
        std::ofstream(at("src/report.txt")) << "archived report\n";
        std::ofstream(at("src/README")) << "archived readme\n";
        std::ofstream(at("src/new.txt")) << "archived new\n";
        std::ofstream(at("src/docs/old.txt")) << "archived old\n";
        pack({at("src")});
    }
    void writeTable(const std::string& text) {
        std::ofstream(at("sync.tab"), std::ios::trunc) << text;
        ASSERT_EQ(0, ::chmod(at("sync.tab").c_str(), 0600));
    }
    // A sync job of the archived folder into the sync folder's `into`.
    std::string jobRecords(long long id, const std::string& into) const {
        return "job " + std::to_string(id) + " \"" + at("sync") + "\" " + kLastSync + " 1 0 0\n" + "map " +
               std::to_string(id) + " \"" + at("src") + "\" \"" + at("sync/" + into) + "\"\n";
    }
    std::vector<std::string> syncArgs() const {
        return {"--in-place", "--source",     at("src"),      "--overwrite",     "always",   "--source-client",
                "m1",         "--sync-table", at("sync.tab"), "--sync-lock-dir", at("locks")};
    }
};

// The time stamp of the first log line holding `text` ("" when none).
std::string logTime(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, 23);  // "YYYY/MM/DD HH:MM:SS.mmm"
}

}  // namespace

TEST_F(SyncRestore, LocalWorkIsKeptAsConflictCopiesAndOwnersComeFromTheTable) {
    ASSERT_TRUE(std::filesystem::create_directories(at("sync/data/docs")));
    // Changed since the last sync backup: kept, the archived copy goes beside it.
    std::ofstream(at("sync/data/report.txt")) << "local edit\n";
    // Unchanged since the last sync backup: replaced in place.
    ASSERT_TRUE(E2eWriteWithTime(at("sync/data/docs/old.txt"), "stale\n", kBeforeLastSync));
    // Unchanged but locked by another process (this test): kept, the copy goes beside it.
    ASSERT_TRUE(E2eWriteWithTime(at("sync/data/README"), "local readme\n", kBeforeLastSync));
    int locked = ::open(at("sync/data/README").c_str(), O_RDWR);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(0, lockf(locked, F_LOCK, 0));
    // Owners go by the map record an item came through.
    writeTable(jobRecords(1, "data") + "map 1 \"" + at("src/docs") + "\" \"" + at("sync/data/docs") + "\"\n" +
               "owner 1 \"" + at("sync/data/docs") + "\" 1234 1235\n");

    ToolRun r = restore(syncArgs());
    ::close(locked);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);

    EXPECT_EQ(E2eReadFile(at("sync/data/report.txt")), "local edit\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/report.[m1].hbconflict.txt")), "archived report\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/README")), "local readme\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/README.[m1].hbconflict")), "archived readme\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/docs/old.txt")), "archived old\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/new.txt")), "archived new\n");
    struct stat st;
    ASSERT_EQ(0, ::stat(at("sync/data/docs/old.txt").c_str(), &st));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1235u);
    ASSERT_EQ(0, ::stat(at("sync/data/new.txt").c_str(), &st));
    EXPECT_EQ(st.st_uid, 0u);
    // Nothing is restored at the archived paths themselves.
    EXPECT_EQ(E2eReadFile(at("src/report.txt")), "archived report\n");

    std::map<std::string, int> lines = lastResults();
    EXPECT_EQ(lines[at("sync/data/report.[m1].hbconflict.txt")], 14);
    const std::string log = lastLog();
    EXPECT_NE(log.find("SYNC_RESTORE initialized."), std::string::npos);
    EXPECT_NE(log.find("Suspending Sync Scan Check"), std::string::npos);
    EXPECT_NE(log.find("Resuming Sync Scan Check"), std::string::npos);
    ASSERT_EQ(0, ::lstat(at("locks").c_str(), &st));
    EXPECT_TRUE(FsrHasMode(at("locks"), 0700u));

    // Run again: the earlier conflict copy is overwritten, not given a second conflict name.
    ASSERT_TRUE(E2eWriteWithTime(at("sync/data/report.[m1].hbconflict.txt"), "older copy\n", kBeforeLastSync));
    writeTable(jobRecords(2, "data"));
    r = restore(syncArgs());
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(E2eReadFile(at("sync/data/report.[m1].hbconflict.txt")), "archived report\n");
    // README is no longer locked and unchanged since the last sync backup: replaced in place. The
    // first run's new.txt carries its archived time, after the last sync backup: kept as well.
    EXPECT_EQ(E2eReadFile(at("sync/data/README")), "archived readme\n");
    EXPECT_EQ(E2eReadFile(at("sync/data/new.[m1].hbconflict.txt")), "archived new\n");
    EXPECT_EQ(E2eDirEntries(at("sync/data")), 2u + 7u) << E2eRunProgram("/bin/ls", {"-la", at("sync/data")}).out;
}

// Only a name of the form the engine gives its conflict copies, with this job's source machine, is
// taken for one: local work in a folder or file whose own name merely holds the word is kept too.
TEST_F(SyncRestore, NamesThatMerelyHoldTheConflictWordAreLocalWork) {
    const char* names[] = {"hbconflict-notes/plan.txt", "draft.hbconflict.txt", "x.[m2].hbconflict.txt",
                           "notes.[m1].hbconflict/y.txt"};
    ASSERT_TRUE(std::filesystem::create_directories(at("src/hbconflict-notes")));
    ASSERT_TRUE(std::filesystem::create_directories(at("src/notes.[m1].hbconflict")));
    for (const char* n : names) std::ofstream(at(std::string("src/") + n)) << "archived\n";
    ToolRun p = E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--replace", at("src")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    ASSERT_TRUE(std::filesystem::create_directories(at("sync/data/hbconflict-notes")));
    ASSERT_TRUE(std::filesystem::create_directories(at("sync/data/notes.[m1].hbconflict")));
    // Changed after the last sync backup (written now).
    for (const char* n : names) std::ofstream(at(std::string("sync/data/") + n)) << "local edit\n";
    writeTable(jobRecords(1, "data"));

    ToolRun r = restore(syncArgs());
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    struct Case {
        const char* local;
        const char* copy;
    } cases[] = {
        {"hbconflict-notes/plan.txt", "hbconflict-notes/plan.[m1].hbconflict.txt"},
        {"draft.hbconflict.txt", "draft.hbconflict.[m1].hbconflict.txt"},
        {"x.[m2].hbconflict.txt", "x.[m2].hbconflict.[m1].hbconflict.txt"},
        {"notes.[m1].hbconflict/y.txt", "notes.[m1].hbconflict/y.[m1].hbconflict.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(E2eReadFile(at(std::string("sync/data/") + c.local)), "local edit\n");
        EXPECT_EQ(E2eReadFile(at(std::string("sync/data/") + c.copy)), "archived\n");
    }
}

// The sync lock held by the client's scan (this test) keeps sync restores waiting; two restores
// hold it one after the other, never together; a restore stopped while it waits ends at once.
TEST_F(SyncRestore, TheSyncLockKeepsOtherProcessesOut) {
    writeTable(jobRecords(1, "a") + jobRecords(2, "b") + jobRecords(3, "c"));
    ASSERT_TRUE(std::filesystem::create_directories(at("locks")));
    ASSERT_EQ(0, ::chmod(at("locks").c_str(), 0700));
    HbNamedMutex scan(SXSyncMisc::syncSubClientMutexName(0).c_str(), at("locks").c_str());
    ASSERT_TRUE(scan.lock(0)) << scan.getLastError();

    struct Job {
        pid_t pid;
        std::string results;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> args = restoreArgs(syncArgs());
        jobs.push_back({E2eStart("fsr-restore", args, results + ".out"), results});
        ASSERT_GT(jobs.back().pid, 0);
    }
    for (const Job& j : jobs) ASSERT_TRUE(E2eAwaitText(j.results + "/hbcl.log", "SYNC_RESTORE initialized."));

    // Stopped while it waits for the lock: ends, restores nothing.
    ASSERT_EQ(0, ::kill(jobs[2].pid, SIGTERM));
    EXPECT_EQ(2, E2eWait(jobs[2].pid)) << E2eReadFile(jobs[2].results + ".out");
    EXPECT_FALSE(std::filesystem::exists(at("sync/c/report.txt")));

    // The others still wait.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, waitpid(jobs[i].pid, nullptr, WNOHANG));
        EXPECT_EQ(E2eReadFile(jobs[i].results + "/hbcl.log").find("Suspending Sync Scan Check"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(at("sync/a/report.txt")));
    scan.unlock();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0, E2eWait(jobs[i].pid)) << E2eReadFile(jobs[i].results + ".out");
    expectBystandersUnchanged();
    EXPECT_EQ(E2eReadFile(at("sync/a/report.txt")), "archived report\n");
    EXPECT_EQ(E2eReadFile(at("sync/b/report.txt")), "archived report\n");

    // One held the lock after the other had let it go.
    const std::string a = E2eReadFile(jobs[0].results + "/hbcl.log");
    const std::string b = E2eReadFile(jobs[1].results + "/hbcl.log");
    const std::string aTake = logTime(a, "Suspending Sync Scan Check"), aFree = logTime(a, "Resuming Sync Scan Check");
    const std::string bTake = logTime(b, "Suspending Sync Scan Check"), bFree = logTime(b, "Resuming Sync Scan Check");
    ASSERT_FALSE(aTake.empty() || aFree.empty() || bTake.empty() || bFree.empty()) << a << b;
    EXPECT_TRUE(bTake >= aFree || aTake >= bFree) << "a " << aTake << "-" << aFree << ", b " << bTake << "-" << bFree;
    EXPECT_TRUE(scan.lock(0));  // both released it
}

// A sync job table that refuses the job fails it before any item, and the job's reason says why
// (which line and what is wrong in it, or why the table cannot be read) and what would work, not
// only that start-up failed.
TEST_F(SyncRestore, ARefusedTableNamesWhyInTheJobsReason) {
    const std::string fixed = "  reason:    Restore: Critical error while initializing SYNC_RESTORE: ";
    struct Case {
        const char* what;
        std::function<std::string(long long)> table;  // writes the table for the job id; answers the says
    } cases[] = {
        {"a job record whose sync folder is no absolute path",
         [&](long long id) {
             writeTable("job " + std::to_string(id) + " \"sync\" " + kLastSync + " 1 0 0\n");
             return "sync job table " + at("sync.tab") +
                    " line 1: the sync folder is no plain absolute path; the job runs once that line is corrected";
         }},
        {"a table in a folder any user may write",
         [&](long long id) {
             EXPECT_EQ(0, ::mkdir(at("open").c_str(), 0777));
             EXPECT_EQ(0, ::chmod(at("open").c_str(), 0777));
             writeTable(jobRecords(id, "data"));
             EXPECT_EQ(0, ::rename(at("sync.tab").c_str(), at("open/sync.tab").c_str()));
             EXPECT_EQ(0, ::symlink(at("open/sync.tab").c_str(), at("sync.tab").c_str()));
             return "cannot read sync job table " + at("sync.tab") + ": folder [" + at("open") +
                    "] may be written by any user (mode 0777); it would be used once only root or uid 0 may write it";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string says = c.table(jobId + 1);
        ToolRun r = restore(syncArgs());
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find(fixed + says)) << E2E_EXPLAIN(r);
        EXPECT_TRUE(FsrIsAbsent(at("sync/data"))) << "an item was restored";
    }
}
