// Database backup pieces of the DB2, Oracle and Sybase engines end to end: pieces written with
// fsr-pack, restored through fsr-restore --app-free by application type and database user (a user
// the test makes and removes), landing under <base>/<restore job id>/... with the database tool's
// names, owned by that user, with their contents; the Sybase load script exact and safe; the DB2
// counts adding up; and hostile names landing nothing outside the base folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "E2eRestoreFixture.h"
#include "FsrTestUser.h"

namespace {
constexpr const char* kSybaseDevice = "\"SybTessaly:: -disk ";

// Every path below root, relative, links not followed.
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string().substr(root.size() + 1));
    return out;
}

// The numbers of the log lines "<prefix>[N]" of the engine log, in order.
std::vector<long> logNumbers(const std::string& log, const std::string& prefix) {
    std::vector<long> out;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        out.push_back(std::stol(log.substr(at + prefix.size())));
    return out;
}
}  // namespace

class AppFreeEngines : public E2eRestore {
protected:
    std::unique_ptr<FsrTestUser> account;
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;

    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "making the database user and giving files to it needs root";
        account.reset(new FsrTestUser("fsrdb", {"-M", "-U", "-s", "/usr/sbin/nologin"}));
        ASSERT_TRUE(account->made()) << account->error();
        user = account->name();
        uid = account->uid();
        gid = account->gid();
        ASSERT_EQ(0, ::mkdir(at("pieces").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("base").c_str(), 0755));
    }
    void TearDown() override {
        account.reset();
        E2eRestore::TearDown();
    }

    // A piece's content: n bytes that differ per piece.
    std::string piece(const std::string& name, size_t n) {
        std::string s;
        for (size_t i = 0; s.size() < n; ++i) s += name + ":" + std::to_string(i) + "\n";
        s.resize(n);
        std::ofstream(at("pieces/" + name), std::ios::binary) << s;
        return s;
    }
    void packArgs(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--store", at("store")};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun r = E2eRun("fsr-pack", all);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    ToolRun restoreApp(unsigned appType) {
        return restore({"--app-free", "--app-type", std::to_string(appType), "--db-user", user, "--dest", at("base")});
    }

    // The item is a regular file of the user with exactly this content and mode.
    void expectPiece(const std::string& rel, const std::string& content, mode_t mode = 0755) {
        SCOPED_TRACE(rel);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st)) << rel;
        EXPECT_TRUE(FsrHasKind(at(rel), S_IFREG));
        EXPECT_TRUE(FsrHasMode(at(rel), mode));
        EXPECT_EQ(uid, st.st_uid);
        EXPECT_EQ(gid, st.st_gid);
        EXPECT_EQ(content, E2eReadFile(at(rel)));
    }
    void expectUserFolder(const std::string& rel) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st)) << rel;
        EXPECT_TRUE(FsrHasKind(at(rel), S_IFDIR)) << rel;
        EXPECT_EQ(uid, st.st_uid) << rel;
        EXPECT_TRUE(FsrHasMode(at(rel), 0755u)) << rel;
    }
    // Nothing but the base folder's own tree changed in the scratch folder.
    void expectNothingOutsideBase(const std::set<std::string>& before) {
        std::set<std::string> after;
        for (const std::string& p : treeOf(dir))
            if (p.compare(0, 5, "base/") != 0 && p.compare(0, 8, "results-") != 0) after.insert(p);
        EXPECT_EQ(before, after);
        EXPECT_FALSE(std::filesystem::exists("/etc/passwd.LOG"));
    }
    std::set<std::string> outsideBase() {
        std::set<std::string> s;
        for (const std::string& p : treeOf(dir))
            if (p.compare(0, 5, "base/") != 0 && p.compare(0, 8, "results-") != 0) s.insert(p);
        return s;
    }
};

TEST_F(AppFreeEngines, OraclePiecesLandUnderTheRestoreJobAndHostileNamesNowhere) {
    const std::string a = piece("a", 200000), b = piece("b", 5), c = piece("c", 10);
    // Pieces of two backup jobs land in the same restore-job folder.
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "5", "--backup-job", "41", "--piece-name", "arch_1_41.dbf",
              at("pieces/a")});
    packArgs({"--pieces", "--archive-id", "2", "--app-id", "5", "--backup-job", "42", "--piece-name", "ctl_c-9",
              at("pieces/b")});
    packArgs({"--pieces", "--archive-id", "3", "--app-id", "5", "--piece-name", "../../escape", at("pieces/c")});
    packArgs({"--pieces", "--archive-id", "4", "--app-id", "5", "--piece-name", "..", at("pieces/c")});
    const std::set<std::string> before = outsideBase();
    for (unsigned appType : {22u, 61u, 80u, 135u}) {
        SCOPED_TRACE(appType);
        ToolRun r = restoreApp(appType);
        EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
        const std::string job = "base/" + std::to_string(jobId);
        expectPiece(job + "/arch_1_41.dbf", a);
        expectPiece(job + "/ctl_c-9", b);
        EXPECT_EQ((std::set<std::string>{"arch_1_41.dbf", "ctl_c-9"}), treeOf(at(job)));
        // Both refused pieces are failed items; none is reported restored.
        const auto res = E2eResults(results, jobId);
        size_t failed = 0;
        for (const auto& kv : res) failed += E2eRestoredStatus(kv.second) ? 0 : 1;
        EXPECT_EQ(2u, failed) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find("2 restored")) << r.out;
    }
    expectNothingOutsideBase(before);
}

TEST_F(AppFreeEngines, SybaseStripesAndTheirExactLoadScript) {
    const std::string s0 = piece("s0", 3000), s1 = piece("s1", 70000), s2 = piece("s2", 1);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "9", "--backup-job", "1234", "--backup-kind", "1",
              "--sybase-dump", "my-db", at("pieces/s0"), at("pieces/s1"), at("pieces/s2")});
    // A transaction dump of one stripe whose backup job is not known.
    const std::string t0 = piece("t0", 17);
    packArgs({"--pieces", "--archive-id", "4", "--app-id", "9", "--backup-kind", "2", "--sybase-dump", "logdb",
              at("pieces/t0")});
    // A database name that does not belong in SQL: the stripe is restored, no script is written.
    const std::string q0 = piece("q0", 9);
    packArgs({"--pieces", "--archive-id", "5", "--app-id", "9", "--backup-job", "7", "--backup-kind", "1",
              "--sybase-dump", "x\"y;drop", at("pieces/q0")});
    const mode_t old = ::umask(077);
    ToolRun r = restoreApp(5);
    ::umask(old);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    const std::string job = "base/" + std::to_string(jobId);
    const std::string dirText = at(job) + "/";
    expectPiece(job + "/1234-my-db-3.00", s0);
    expectPiece(job + "/1234-my-db-3.01", s1);
    expectPiece(job + "/1234-my-db-3.02", s2);
    expectPiece(job + "/UNKNOWN_BACKUP_JOB_ID-logdb-1.00", t0);
    expectPiece(job + "/7-x\"y;drop-1.00", q0);
    const std::string dev = kSybaseDevice + dirText;
    expectPiece(job + "/1234--my-db.sql",
                "load database my-db from " + dev + "1234-my-db-3.00\" stripe on " + dev +
                    "1234-my-db-3.01\" stripe on " + dev + "1234-my-db-3.02\"\n",
                0644);
    expectPiece(job + "/UNKNOWN_BACKUP_JOB_ID--logdb.sql",
                "load transaction logdb from " + dev + "UNKNOWN_BACKUP_JOB_ID-logdb-1.00\"\n", 0644);
    std::set<std::string> scripts;
    for (const std::string& p : treeOf(at(job)))
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".sql") == 0) scripts.insert(p);
    EXPECT_EQ((std::set<std::string>{"1234--my-db.sql", "UNKNOWN_BACKUP_JOB_ID--logdb.sql"}), scripts);
}

// A rerun or a restart of the same job finds its own folder (the database user's by now) and uses
// it as it stands, each piece following the job's policy. Job ids come round, too (by default
// they are the host's process id): a folder there already that is another user's, with a link
// planted where the load script goes, is refused with the cause and what to do, and nothing is
// written into it, through it or into its owner and mode.
TEST_F(AppFreeEngines, AJobFolderIsUsedByARerunAndRefusedWhenAnotherUsers) {
    const std::string s0 = piece("s0", 30);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "9", "--backup-job", "55", "--backup-kind", "1",
              "--sybase-dump", "db", at("pieces/s0")});
    std::ofstream(at("victim")) << "keep\n";
    for (unsigned appType : {5u, 22u}) {
        SCOPED_TRACE(appType == 5 ? "Sybase" : "Oracle");
        const std::vector<std::string> args{"--app-free", "--app-type", std::to_string(appType), "--db-user", user,
                                            "--dest",     at("base"),   "--overwrite",           "always"};
        ToolRun first = restore(args);
        ASSERT_EQ(0, first.status) << E2E_EXPLAIN(first);
        const std::string own = "base/" + std::to_string(jobId);
        std::filesystem::rename(results, results + ".first");
        --jobId;
        ToolRun again = restore(args);
        EXPECT_EQ(0, again.status) << E2E_EXPLAIN(again);
        if (appType == 5) expectPiece(own + "/55-db-1.00", s0);

        const std::string job = at("base/" + std::to_string(jobId + 1));
        ASSERT_EQ(0, ::mkdir(job.c_str(), 0700));
        std::ofstream(job + "/theirs") << "theirs\n";
        ASSERT_EQ(0, ::symlink(at("victim").c_str(), (job + "/55--db.sql").c_str()));
        ASSERT_EQ(0, ::chown(job.c_str(), 4321, 4321));
        ToolRun r = restoreApp(appType);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find("the job folder " + job + " is there already and belongs to user 4321"))
            << r.out;
        EXPECT_EQ("keep\n", E2eReadFile(at("victim")));
        EXPECT_TRUE(FsrHasKind(job + "/55--db.sql", S_IFLNK));
        EXPECT_EQ((std::set<std::string>{"55--db.sql", "theirs"}), treeOf(job));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(job.c_str(), &st));
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_TRUE(FsrHasMode(job, 0700u));
    }
}

// The load script names the stripes this job restored, and is written as a new file under the
// job's overwrite policy; one that is not written is reported. Three dumps of one database and
// backup job share the script's name: A (one stripe, database), B (two stripes, database) and C
// (one stripe, transaction), whose stripe has A's name.
TEST_F(AppFreeEngines, SybaseLoadScriptFollowsTheOverwritePolicyAndTheStripesRestored) {
    piece("a0", 11);
    piece("b0", 12);
    piece("b1", 13);
    piece("c0", 14);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "9", "--backup-job", "1234", "--backup-kind", "1",
              "--sybase-dump", "mydb", at("pieces/a0")});
    packArgs({"--pieces", "--archive-id", "2", "--app-id", "9", "--backup-job", "1234", "--backup-kind", "1",
              "--sybase-dump", "mydb", at("pieces/b0"), at("pieces/b1")});
    packArgs({"--pieces", "--archive-id", "4", "--app-id", "9", "--backup-job", "1234", "--backup-kind", "2",
              "--sybase-dump", "mydb", at("pieces/c0")});
    struct Case {
        const char* policy;
        const char* script;  // the last load line, with DIR for the job folder
        size_t notWritten;   // reports of the script
    } cases[] = {
        // B's script would replace A's, and C's stripe is not restored: A's script stays.
        {"never", "load database mydb from \"SybTessaly:: -disk DIR1234-mydb-1.00\"", 2},
        // Each first stripe restored writes the script anew.
        {"always", "load transaction mydb from \"SybTessaly:: -disk DIR1234-mydb-1.00\"", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.policy);
        ToolRun r = restore(
            {"--app-free", "--app-type", "5", "--db-user", user, "--dest", at("base"), "--overwrite", k.policy});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const std::string job = "base/" + std::to_string(jobId);
        std::string line = k.script;
        line.replace(line.find("DIR"), 3, at(job) + "/");
        expectPiece(job + "/1234--mydb.sql", line + "\n", 0644);
        // Reported with the job's items (skipped, with why), never as restored.
        size_t reported = 0;
        for (size_t pos = r.out.find("(load script not written"); pos != std::string::npos;
             pos = r.out.find("(load script not written", pos + 1))
            ++reported;
        EXPECT_EQ(k.notWritten, reported) << E2E_EXPLAIN(r);
        // The script is an item of its own: its last line says whether the last one was written.
        const auto res = lastResults();
        const auto script = res.find(at(job + "/1234--mydb.sql"));
        ASSERT_NE(script, res.end()) << E2E_EXPLAIN(r);
        EXPECT_EQ(k.notWritten == 0, E2eRestoredStatus(script->second));
    }
}

// The load script is an item of its own, written at the restore end at a name no piece of the job
// took: a piece of the same backup job whose archive-file name gives it the script's name keeps
// its content and its one results line, and the script goes beside it under a free name with a
// results line that names it as the load script.
TEST_F(AppFreeEngines, SybaseLoadScriptNeverTakesTheNameOfAPieceOfTheJob) {
    piece("a0", 11);
    const std::string own = piece("own", 5000);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "9", "--backup-job", "1234", "--backup-kind", "1",
              "--sybase-dump", "mydb", at("pieces/a0")});
    packArgs({"--pieces", "--archive-id", "2", "--app-id", "9", "--backup-job", "1234", "--piece-name", "-mydb.sql",
              at("pieces/own")});
    for (const char* policy : {"always", "never"}) {
        SCOPED_TRACE(policy);
        ToolRun r =
            restore({"--app-free", "--app-type", "5", "--db-user", user, "--dest", at("base"), "--overwrite", policy});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const std::string job = "base/" + std::to_string(jobId);
        expectPiece(job + "/1234-mydb-1.00", piece("a0", 11));
        expectPiece(job + "/1234--mydb.sql", own);
        expectPiece(job + "/1234--mydb.load.sql",
                    "load database mydb from \"SybTessaly:: -disk " + at(job) + "/1234-mydb-1.00\"\n", 0644);
        const auto res = lastResults();
        for (const char* name : {"/1234--mydb.sql", "/1234--mydb.load.sql"}) {
            const auto it = res.find(at(job + name));
            ASSERT_NE(it, res.end()) << name << E2E_EXPLAIN(r);
            EXPECT_TRUE(E2eRestoredStatus(it->second)) << name << E2E_EXPLAIN(r);
        }
        size_t pieceLines = 0, scriptLines = 0;
        for (const char* file : {"/RestoreResults.txt", "/RestoreResultsRaw.txt"}) {
            std::ifstream in(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + file);
            for (std::string line; std::getline(in, line);) {
                if (line.find(at(job) + "/1234--mydb.sql") != std::string::npos) ++pieceLines;
                if (line.find(at(job) + "/1234--mydb.load.sql") != std::string::npos) {
                    ++scriptLines;
                    EXPECT_NE(std::string::npos, line.find("LOAD SCRIPT")) << line;
                }
            }
        }
        EXPECT_EQ(1u, pieceLines);
        EXPECT_EQ(1u, scriptLines);
    }
}

TEST_F(AppFreeEngines, DB2ImagesAndLogFilesWithTheirNamesOwnersAndCounts) {
    std::ofstream(at("config")) << "application client=1 type=37 instance=3 id=30 backupset=40\n"
                                   "instance id=3 name=DB2INST1 version=SQL10050\n"
                                   "backupset id=40 name=SAMPLE catalog=12\n"
                                   "backupjob id=500 attrs=8\n";
    std::ofstream(at("settings"), std::ios::app)
        << "[ConfigDb]\nsTableFile=" << at("config") << "\n[Platform]\nsFleetClientDGHostName=dg.example\n";
    const std::string img = piece("img", 150000);
    const std::string l5 = piece("S0000005.LOG", 4000), l6 = piece("S0000006.LOG", 12), l7 = piece("S0000007.LOG", 0);
    piece("evil", 6);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "30", "--backup-job", "500", "--piece-name",
              "DB2INST1_SAMPLE_NODE0000_20240101120000_1", at("pieces/img")});
    // A log archive file: two good log files, a hostile 16-byte name and one without a name.
    packArgs({"--db2-logs", "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG", "--archive-id", "2", "--app-id", "30",
              "--backup-job", "501", at("pieces/S0000005.LOG"), "../../etc/passwd=" + at("pieces/evil"),
              at("pieces/S0000006.LOG"), "=" + at("pieces/evil")});
    // Narrow headers, and a log chain without its own folder kind ("N").
    packArgs({"--db2-logs", "DB2INST1_SAMPLE_NODE0000_N0000002_S0000007.LOG", "--narrow-headers", "--archive-id", "3",
              "--app-id", "30", "--backup-job", "501", at("pieces/S0000007.LOG")});
    // A log archive file whose chain token would leave the folder: its log file lands nowhere.
    packArgs({"--db2-logs", "DB2INST1_.._NODE0000_C0000003_S0000009.LOG", "--archive-id", "4", "--app-id", "30",
              "--backup-job", "501", at("pieces/S0000006.LOG")});
    const std::set<std::string> before = outsideBase();
    ToolRun r = restoreApp(37);
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    const std::string job = "base/" + std::to_string(jobId);
    expectPiece(job + "/SAMPLE.3.db2inst1.DBPART000.20240101120000.001", img);
    const std::string chain1 = job + "/LOGS/DB2INST1/SAMPLE/NODE0000/C0000001";
    const std::string chain2 = job + "/LOGS/DB2INST1/SAMPLE/NODE0000/N0000002";
    expectPiece(chain1 + "/S0000005.LOG", l5);
    expectPiece(chain1 + "/S0000006.LOG", l6);
    expectPiece(chain2 + "/S0000007.LOG", l7);
    for (const std::string& d : {job, job + "/LOGS", job + "/LOGS/DB2INST1", job + "/LOGS/DB2INST1/SAMPLE",
                                 job + "/LOGS/DB2INST1/SAMPLE/NODE0000", chain1, chain2})
        expectUserFolder(d);
    const std::set<std::string> expected{std::to_string(jobId),
                                         job.substr(5) + "/SAMPLE.3.db2inst1.DBPART000.20240101120000.001",
                                         job.substr(5) + "/LOGS",
                                         job.substr(5) + "/LOGS/DB2INST1",
                                         job.substr(5) + "/LOGS/DB2INST1/SAMPLE",
                                         job.substr(5) + "/LOGS/DB2INST1/SAMPLE/NODE0000",
                                         chain1.substr(5),
                                         chain1.substr(5) + "/S0000005.LOG",
                                         chain1.substr(5) + "/S0000006.LOG",
                                         chain2.substr(5),
                                         chain2.substr(5) + "/S0000007.LOG"};
    EXPECT_EQ(expected, treeOf(at("base")));
    expectNothingOutsideBase(before);

    // Six files started (image, four log-file headers, the narrow one, the refused chain's file:
    // seven), three refused: succeeded = started - failed at every end of file.
    const std::string log = lastLog();
    const std::vector<long> total = logNumbers(log, "Update Restore Statistics: Total Files: [");
    const std::vector<long> failed = logNumbers(log, "Update Restore Statistics: Files Failed: [");
    const std::vector<long> succeeded = logNumbers(log, "Update Restore Statistics: Total Files Succeeded: [");
    ASSERT_FALSE(total.empty());
    ASSERT_FALSE(failed.empty());
    ASSERT_FALSE(succeeded.empty());
    EXPECT_EQ(7, total.back());
    EXPECT_EQ(3, failed.back());
    EXPECT_EQ(4, succeeded.back());
    const std::string jobFile = E2eReadFile(results + "/jobs/" + std::to_string(jobId) + ".job");
    // The job manager heard of every started file, one at a time.
    EXPECT_EQ(7u, logNumbers(jobFile, "PROGRESS total_files=").size()) << jobFile;
    const auto res = E2eResults(results, jobId);
    size_t restored = 0, notRestored = 0;
    for (const auto& kv : res) (E2eRestoredStatus(kv.second) ? restored : notRestored)++;
    EXPECT_EQ(4u, restored) << E2E_EXPLAIN(r);
    EXPECT_EQ(3u, notRestored) << E2E_EXPLAIN(r);
}

// Job ids come round (by default they are the host's process id): the log folders of a restore
// job may already be there, another user's. The log files land in them, but only the folders this
// job made are given to the database user; those it found keep their owner and mode.
TEST_F(AppFreeEngines, DB2LogFoldersThatWereThereKeepTheirOwnerAndMode) {
    std::ofstream(at("config")) << "application client=1 type=37 instance=3 id=30 backupset=40\n"
                                   "instance id=3 name=DB2INST1 version=SQL10050\n"
                                   "backupset id=40 name=SAMPLE catalog=12\n";
    std::ofstream(at("settings"), std::ios::app)
        << "[ConfigDb]\nsTableFile=" << at("config") << "\n[Platform]\nsFleetClientDGHostName=dg.example\n";
    const std::string l5 = piece("S0000005.LOG", 300);
    packArgs({"--db2-logs", "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG", "--archive-id", "1", "--app-id", "30",
              "--backup-job", "501", at("pieces/S0000005.LOG")});
    const std::string job = "base/" + std::to_string(jobId + 1);
    struct Found {
        std::string rel;
        uid_t owner;
        mode_t mode;
    } found[] = {{job, 0, 0711}, {job + "/LOGS", 4321, 0700}, {job + "/LOGS/DB2INST1", 4321, 0750}};
    for (const Found& f : found) {
        ASSERT_EQ(0, ::mkdir(at(f.rel).c_str(), 0700)) << f.rel;
        ASSERT_EQ(0, ::chown(at(f.rel).c_str(), f.owner, f.owner));
        ASSERT_EQ(0, ::chmod(at(f.rel).c_str(), f.mode));
    }
    ToolRun r = restoreApp(37);
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    const std::string chain = job + "/LOGS/DB2INST1/SAMPLE/NODE0000/C0000001";
    expectPiece(chain + "/S0000005.LOG", l5);
    for (const Found& f : found) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at(f.rel).c_str(), &st)) << f.rel;
        EXPECT_EQ(f.owner, st.st_uid) << f.rel;
        EXPECT_TRUE(FsrHasMode(at(f.rel), f.mode)) << f.rel;
    }
    for (const std::string& made : {job + "/LOGS/DB2INST1/SAMPLE", job + "/LOGS/DB2INST1/SAMPLE/NODE0000", chain})
        expectUserFolder(made);
}

// A data image whose backup job has no attributes in the configuration cannot be named: its open
// is answered at once with a failure, so the job ends with the cause instead of waiting for the
// host's time-out; the archive files after it are still restored.
TEST_F(AppFreeEngines, ADB2ImageThatCannotBeNamedFailsItsOpenAtOnce) {
    std::ofstream(at("config")) << "application client=1 type=37 instance=3 id=30 backupset=40\n"
                                   "instance id=3 name=DB2INST1 version=SQL10050\n"
                                   "backupset id=40 name=SAMPLE catalog=12\n";
    std::ofstream(at("settings"), std::ios::app)
        << "[ConfigDb]\nsTableFile=" << at("config") << "\n[Platform]\nsFleetClientDGHostName=dg.example\n";
    piece("img", 1000);
    const std::string l5 = piece("S0000005.LOG", 40);
    packArgs({"--pieces", "--archive-id", "1", "--app-id", "30", "--backup-job", "600", "--piece-name",
              "DB2INST1_SAMPLE_NODE0000_20240101120000_1", at("pieces/img")});
    packArgs({"--db2-logs", "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG", "--archive-id", "2", "--app-id", "30",
              "--backup-job", "601", at("pieces/S0000005.LOG")});
    // Only a hang reaches this bound.
    ToolRun r = E2eRun("fsr-restore",
                       restoreArgs({"--app-free", "--app-type", "37", "--db-user", user, "--dest", at("base")}), 90);
    expectBystandersUnchanged();
    ASSERT_NE(-1, r.status) << "the job did not end\n" << E2E_EXPLAIN(r);
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos,
              r.out.find("archive file 1 [DB2INST1_SAMPLE_NODE0000_20240101120000_1] cannot be restored: the "
                         "attributes of its backup job 600 are not known"))
        << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("archive file 1: the session could not open it")) << E2E_EXPLAIN(r);
    const std::string job = "base/" + std::to_string(jobId);
    expectPiece(job + "/LOGS/DB2INST1/SAMPLE/NODE0000/C0000001/S0000005.LOG", l5);
    for (const auto& kv : E2eResults(results, jobId)) {
        EXPECT_EQ(std::string::npos, kv.first.find("SAMPLE.0.")) << "no image was written: " << kv.first;
    }
}

// A job ended by a full destination says which of its files it never reached, on every engine:
// the first file fills the disk, the two after it are never begun.
TEST_F(AppFreeEngines, AJobEndedByAFullDiskSaysWhatItNeverReached) {
    struct Case {
        const char* what;
        unsigned appType;
        std::function<void()> pack;  // a large first file, then two small ones
    };
    const Case cases[] = {
        {"Oracle", 22,
         [&] {
             piece("big", 3000000);
             piece("b", 10);
             piece("c", 10);
             packArgs({"--pieces", "--archive-id", "1", "--app-id", "5", "--piece-name", "big.dbf", at("pieces/big")});
             packArgs({"--pieces", "--archive-id", "2", "--app-id", "5", "--piece-name", "b.dbf", at("pieces/b")});
             packArgs({"--pieces", "--archive-id", "3", "--app-id", "5", "--piece-name", "c.dbf", at("pieces/c")});
         }},
        {"DB2", 37,
         [&] {
             std::ofstream(at("config")) << "application client=1 type=37 instance=3 id=30 backupset=40\n"
                                            "instance id=3 name=DB2INST1 version=SQL10050\n"
                                            "backupset id=40 name=SAMPLE catalog=12\n"
                                            "backupjob id=500 attrs=8\n";
             std::ofstream(at("settings"), std::ios::app)
                 << "[ConfigDb]\nsTableFile=" << at("config") << "\n[Platform]\nsFleetClientDGHostName=dg.example\n";
             piece("img", 3000000);
             piece("S0000005.LOG", 10);
             piece("S0000006.LOG", 10);
             packArgs({"--pieces", "--archive-id", "1", "--app-id", "30", "--backup-job", "500", "--piece-name",
                       "DB2INST1_SAMPLE_NODE0000_20240101120000_1", at("pieces/img")});
             packArgs({"--db2-logs", "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG", "--archive-id", "2", "--app-id",
                       "30", "--backup-job", "501", at("pieces/S0000005.LOG"), at("pieces/S0000006.LOG")});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inPrivateMounts([&] {
            ASSERT_EQ(0, ::mkdir(at("pieces").c_str(), 0755));
            c.pack();
            ASSERT_TRUE(mountTmpfs("base", "1m")) << "cannot mount a tmpfs";
            ToolRun r = restoreApp(c.appType);
            EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("  reason:    the destination is full")) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("  not reached: 2 of the 3 items asked for")) << E2E_EXPLAIN(r);
        });
    }
}
