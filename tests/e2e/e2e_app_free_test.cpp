// Application-free restores through the host program: PostgreSQL backups restored by the engine the
// factory picks for their application type, under <dest>/<restore job id>, owned by the database
// user (an account the test makes and removes); a failed identity check; hostile names that must
// land nothing outside the destination; database backup pieces as the archive writer makes them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "E2eRestoreFixture.h"
#include "FsrScratch.h"
#include "FsrTestUser.h"
#include "PipelineBuffer.h"
#include "StreamBuilder.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/ArchiveFormat.h"

namespace {

class AppFree : public E2eRestore {
protected:
    void write(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
        std::ofstream(at(rel)) << text;
    }
    // Every entry of the tree at rel given to the account (links themselves, not their targets).
    void chownTree(const std::string& rel, const FsrTestUser& a) {
        ASSERT_EQ(0, lchown(at(rel).c_str(), a.uid(), a.gid()));
        for (auto& e : std::filesystem::recursive_directory_iterator(at(rel)))
            ASSERT_EQ(0, lchown(e.path().c_str(), a.uid(), a.gid())) << e.path();
    }
    void packWith(const std::vector<std::string>& args) {
        ToolRun r = E2eRun("fsr-pack", args);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // Every path below the scratch folder except the given top-level folders.
    std::set<std::string> everythingBut(const std::set<std::string>& skipTop) const {
        std::set<std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(dir);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(dir).string();
            const std::string top = rel.substr(0, rel.find('/'));
            if (skipTop.count(top) || top.compare(0, 8, "results-") == 0) {
                if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
                continue;
            }
            out.insert(rel);
        }
        return out;
    }
};

TEST_F(AppFree, PostgresBackupsLandUnderTheRestoreJobFolderOwnedByTheDatabaseUser) {
    if (geteuid() != 0) GTEST_SKIP() << "making the database user and giving files to it needs root";
    FsrTestUser user("fsraf", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin"});
    if (!user.made()) GTEST_SKIP() << user.error();
    std::string block(20000, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    write("pg1/data/PG_VERSION", "16\n");
    write("pg1/data/base/5/16384", block);
    write("pg1/data/global/pg_control", "control");
    write("pg1/data/postmaster.pid", "4242\n");
    write("pg2/data/pg_wal/000000010000000000000003", "wal segment");
    chownTree("pg1", user);
    chownTree("pg2", user);
    // Two archive files of different backup jobs.
    packWith({"--store", at("store"), "--archive-id", "1", "--backup-job", "31", at("pg1")});
    packWith({"--store", at("store"), "--archive-id", "2", "--backup-job", "41", at("pg2")});

    ToolRun r = restore({"--app-free", "--app-type", "125", "--dest", at("base"), "--source", at("pg1") + ":2",
                         "--source", at("pg2") + ":2", "--db-user", user.name()});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    const std::string job = at("base/" + std::to_string(jobId));
    EXPECT_EQ("16\n", E2eReadFile(job + "/data/PG_VERSION"));
    EXPECT_TRUE(block == E2eReadFile(job + "/data/base/5/16384"));
    EXPECT_EQ("control", E2eReadFile(job + "/data/global/pg_control"));
    EXPECT_EQ("wal segment", E2eReadFile(job + "/data/pg_wal/000000010000000000000003"));
    EXPECT_NE(0, access((job + "/data/postmaster.pid").c_str(), F_OK));
    for (const char* rel :
         {"/data", "/data/PG_VERSION", "/data/base/5/16384", "/data/pg_wal/000000010000000000000003"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((job + rel).c_str(), &st)) << rel;
        EXPECT_EQ(user.uid(), st.st_uid) << rel;
        EXPECT_EQ(user.gid(), st.st_gid) << rel;
    }
    // One folder for the whole restore job.
    std::vector<std::string> top;
    for (auto& e : std::filesystem::directory_iterator(at("base"))) top.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{std::to_string(jobId)}, top);
    EXPECT_NE(std::string::npos, lastLog().find("Instantiating handler for PostgreSQL"));
}

// A rerun or a restart of the same job finds its own folder and uses it as it stands (owner and mode
// kept), each piece following the job's policy. Job ids come round, too: a folder there already
// that is another user's, or a link, is refused with the cause and what to do, and left as found.
TEST_F(AppFree, APostgresJobFolderIsUsedByARerunAndRefusedWhenAnotherUsersOrALink) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder of another owner needs root";
    write("pg/data/PG_VERSION", "16\n");
    pack({at("pg")});
    const std::vector<std::string> args{"--app-free", "--app-type", "125",          "--dest",
                                        at("base"),   "--source",   at("pg") + ":2"};
    ToolRun first = restore(args);
    ASSERT_EQ(0, first.status) << E2E_EXPLAIN(first);
    const std::string own = at("base/" + std::to_string(jobId));
    ASSERT_TRUE(E2eWriteWithTime(own + "/data/PG_VERSION", "changed\n", 946684800));
    ASSERT_EQ(0, ::chmod(own.c_str(), 0750));
    // The same job again, under its own results folder.
    std::filesystem::rename(results, results + ".first");
    --jobId;
    ToolRun again = restore(args);
    EXPECT_EQ(0, again.status) << E2E_EXPLAIN(again);
    EXPECT_EQ("16\n", E2eReadFile(own + "/data/PG_VERSION"));
    EXPECT_TRUE(FsrHasMode(own, 0750u)) << "the found folder's mode was changed";

    struct Case {
        const char* what;
        bool link;
        const char* cause;
    } cases[] = {
        {"another user's folder", false, " is there already and belongs to user 4321"},
        {"a link to a folder", true, " is there already and is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = at("base/" + std::to_string(jobId + 1));
        const std::string real = c.link ? at("elsewhere-" + std::to_string(jobId + 1)) : job;
        write(real.substr(dir.size() + 1) + "/theirs", "theirs\n");
        if (c.link) {
            ASSERT_EQ(0, ::symlink(real.c_str(), job.c_str()));
        }
        ASSERT_EQ(0, ::chown(real.c_str(), 4321, 4321));
        ASSERT_EQ(0, ::chmod(real.c_str(), 0700));
        ToolRun r = restore(args);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find("the job folder " + job + c.cause)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("or restore to another destination")) << r.out;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(real.c_str(), &st));
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_EQ(4321u, st.st_gid);
        EXPECT_EQ(0700u, st.st_mode & 07777);
        std::vector<std::string> inside;
        for (auto& e : std::filesystem::directory_iterator(real)) inside.push_back(e.path().filename().string());
        EXPECT_EQ(std::vector<std::string>{"theirs"}, inside);
        EXPECT_EQ("theirs\n", E2eReadFile(real + "/theirs"));
    }
}

TEST_F(AppFree, OtherTypesRestoreUnderTheJobOfTheApplicationsFirstArchiveFile) {
    write("a/one", "1");
    write("b/two", "2");
    packWith({"--store", at("store"), "--archive-id", "1", "--app-id", "6", "--backup-job", "31", at("a")});
    packWith({"--store", at("store"), "--archive-id", "2", "--app-id", "6", "--backup-job", "41", at("b")});
    ToolRun r = restore({"--app-free", "--dest", at("base"), "--source", at("a") + ":2", "--source", at("b") + ":2"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    // Both archive files land in the folder of the application's first archive file's job.
    EXPECT_EQ("1", E2eReadFile(at("base/31/a/one")));
    EXPECT_EQ("2", E2eReadFile(at("base/31/b/two")));
    EXPECT_NE(std::string::npos,
              lastLog().find("Unknown vendor class type [29], running in standard index free mode."));
}

TEST_F(AppFree, FailedIdentityCheckStopsThePostgresJobBeforeAnythingIsWritten) {
    write("pg/data/PG_VERSION", "16\n");
    pack({at("pg")});
    // The task asks to restore as another user, which this build cannot do.
    ToolRun r = restore({"--app-free", "--app-type", "125", "--dest", at("base"), "--source", at("pg") + ":2",
                         "--task-option", "3dc4af91=1"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("Restore: Error impersonating as user.")) << r.out;
    EXPECT_NE(std::string::npos, lastLog().find("Error impersonating as user"));
    EXPECT_TRUE(std::filesystem::is_empty(at("base")));
}

TEST_F(AppFree, HostileNamesLandNothingOutsideTheDestination) {
    ::mkdir(at("victim").c_str(), 0755);
    write("victim/keep", "unchanged");
    const std::set<std::string> before = everythingBut({"base", "store"});
    StreamBuilder b(1);
    b.regularFile("/pg/data/PG_VERSION", "16\n");
    b.regularFile("/pg/data/../../../../victim/keep", "overwritten");
    b.regularFile("/pg/../../escaped", "escaped");
    b.regularFile("/pg/data/..", "dots");
    b.closeAfile();
    ASSERT_TRUE(b.writeTo(at("store")));
    StreamBuilder c(2);
    c.regularFile("/pg/data/base/keep", "through the link");
    c.regularFile("/pg/data/base/new", "through the link");
    c.closeAfile();
    ASSERT_TRUE(c.writeTo(at("store")));

    ToolRun r = restore(
        {"--app-free", "--app-type", "125", "--dest", at("base"), "--source", "/pg:0", "--overwrite", "always"});
    EXPECT_NE(-1, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(before, everythingBut({"base", "store"}));
    EXPECT_EQ("unchanged", E2eReadFile(at("victim/keep")));
    EXPECT_EQ("16\n", E2eReadFile(at("base/" + std::to_string(jobId) + "/data/PG_VERSION")));
    for (const auto& kv : lastResults()) {
        const bool hostile = kv.first.find("..") != std::string::npos;
        EXPECT_FALSE(hostile && E2eRestoredStatus(kv.second)) << kv.first;
    }

    // A link planted in the next job's folder before it starts (a folder of root's, which the job
    // uses as it stands): nothing is carried through the link, and the items beside it are restored.
    std::filesystem::create_directories(at("base/" + std::to_string(jobId + 1) + "/data"));
    std::filesystem::create_symlink(at("victim"), at("base/" + std::to_string(jobId + 1) + "/data/base"));
    r = restore(
        {"--app-free", "--app-type", "125", "--dest", at("base"), "--source", "/pg:0", "--overwrite", "always"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(before, everythingBut({"base", "store"}));
    EXPECT_EQ("unchanged", E2eReadFile(at("victim/keep")));
    EXPECT_EQ("16\n", E2eReadFile(at("base/" + std::to_string(jobId) + "/data/PG_VERSION")));
    for (const auto& kv : lastResults()) {
        const bool throughLink = kv.first.find("/data/base/") != std::string::npos;
        EXPECT_FALSE(throughLink && E2eRestoredStatus(kv.second)) << kv.first;
    }
}

TEST_F(AppFree, ArchiveWriterMakesDatabasePiecesWithTheirArchiveManagerRecords) {
    std::string piece(150000, 'p');
    for (size_t i = 0; i < piece.size(); i += 1000) piece[i] = static_cast<char>('a' + (i / 1000) % 26);
    write("pieces/db.0.dump", piece);
    write("pieces/second.dump", "");
    packWith({"--store", at("store"), "--pieces", "--archive-id", "7", "--app-id", "5", "--backup-job", "4711",
              "--backup-kind", "1", "--list-word", "3", at("pieces/db.0.dump"), at("pieces/second.dump")});
    packWith({"--store", at("store"), "--pieces", "--archive-id", "9", "--piece-name", "renamed.dbf",
              at("pieces/second.dump")});

    ArMgrClientAPI armgr(ArchiveFileTablePath(at("store")));
    struct Expect {
        uint32_t id;
        const char* name;
        uint64_t job;
    } expected[] = {{7, "db.0.dump", 4711}, {8, "second.dump", 4711}, {9, "renamed.dbf", 0}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        GetAfileInfoArgsFL_t args;
        args.afileNumber = e.id;
        args.fleetId = 2;
        args.storagePolicyNumber = 1;
        GetAfileInfoRetFL_t info;
        ASSERT_EQ(0, armgr.getAfileInfo(args, info));
        EXPECT_EQ(e.name, info.afileName);
        EXPECT_EQ(e.job, info.backupJobId);
        if (e.id != 9) {
            EXPECT_EQ(5u, info.appId);
            EXPECT_EQ(1u, info.backupKind);
            EXPECT_EQ(3u, info.listWord);
        }
    }

    // Archive file 7: the announcement, the data without a file header, the end.
    ArchiveFileReader reader;
    ASSERT_TRUE(reader.open(ArchiveFilePath(at("store"), 7))) << reader.error();
    std::vector<uint32_t> types;
    std::string data;
    ArchiveRecord rec;
    for (uint64_t off = ArchiveFileReader::firstRecordOffset();;) {
        ArchiveReadResult res = reader.read(off, rec);
        if (res == ArchiveReadResult::End) break;
        ASSERT_EQ(ArchiveReadResult::Ok, res) << reader.error();
        if (types.empty() || types.back() != rec.type) types.push_back(rec.type);
        EXPECT_EQ(7u, PipelineBufferArchiveFileId(rec.buffer.data()));
        const unsigned char* payload = rec.buffer.data() + PL_BUFFER_HEADER_SIZE;
        if (rec.type == PL_FS_OPEN_AFILE) {
            ASSERT_EQ(12u, rec.length);
            EXPECT_EQ(2u, load_be32(payload));
            EXPECT_EQ(1u, load_be32(payload + 4));
            EXPECT_EQ(7u, load_be32(payload + 8));
        }
        if (rec.type == PL_DATA) data.append(reinterpret_cast<const char*>(payload), rec.length);
        off = rec.next;
    }
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_OPEN_AFILE, PL_DATA, PL_FS_EOF, PL_FS_CLOSE_AFILE}), types);
    EXPECT_TRUE(piece == data);
}

}  // namespace
