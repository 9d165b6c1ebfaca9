// Restore modes through the host program: database jobs with and without a snapshot revert, the
// MySQL metadata they bring back, a reference-copy job and a Solr index job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "FsrScratch.h"
#include "E2eRestoreFixture.h"
#include "StreamBuilder.h"

namespace {

const char kGuid[] = "6f1d2c3e-1111-4000-8000-00000000000a";

class Modes : public E2eRestore {
protected:
    // The agent's settings plus the mode tables, written by the test as an administrator would.
    void settings(const std::string& extra) {
        // The agent's folders and records these tables name are the mode jobs' to write: the
        // index folder (its fetch record), the subclient's metadata folder, the snapshot stand-in's
        // record of reverts and the Solr record folder.
        jobAreas = {at("index"), at("meta"), at("reverts.log"), at("solr")};
        std::ofstream(at("settings")) << "[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\nnRestoreSockets=1\n"
                                      << "[Platform]\nsClientName=me\n[ConfigDb]\nsTableFile=" << at("config") << "\n"
                                      << extra;
    }
    void file(const std::string& rel, const std::string& text) { std::ofstream(at(rel)) << text; }
    bool exists(const std::string& rel) const { return ::access(at(rel).c_str(), F_OK) == 0; }
    size_t entries(const std::string& rel) const {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(at(rel))) n += e.path().filename() != "";
        return n;
    }
};

TEST_F(Modes, DatabaseJobsRestoreTheirItemsOrRevertWhenAsked) {
    ::mkdir(at("db").c_str(), 0755);
    ::mkdir(at("db/data").c_str(), 0755);
    file("db/data/t.frm", "table\n");
    file("db/data/t.ibd", "rows\n");
    pack({at("db")});
    ::mkdir(at("index").c_str(), 0700);
    file("index/hb_master_12.info", "password=never-logged\n");
    file("index/hb_my_12.cnf", "[client]\npassword=never-logged\n");
    file("config",
         "client me id=10\nclient mover host=mvhost mangled=mover*mvhost\n"
         "application client=10 type=104 instance=0 id=1 backupset=2\n"
         "subclient backupset=2 id=3 name=default default=1 dir=" +
             at("meta") + "\n");
    settings("[Index]\ndIndexFilesDir=" + at("index") + "\n[Snap]\nsSnapTable=" + at("snaps") + "\n");

    struct Case {
        const char* appType;
        bool revert;
        const char* restored;  // where t.frm lands below the destination ("" when nothing is written)
    } cases[] = {
        {"104", false, "db/data/t.frm"},
        {"125", false, "data/t.frm"},  // PostgreSQL items sit one level deeper
        {"104", true, ""},
        {"125", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appType) + (c.revert ? " revert" : ""));
        const std::string out = "out-" + std::to_string(jobId + 1);
        file("snaps", "snap job=" + std::to_string(jobId + 1) + " archfile=1\n");
        // A revert changes the live volumes in place: its job names no destination.
        std::vector<std::string> args{"--source", at("db") + ":2", "--app-type", c.appType, "--mover-host", "mvhost"};
        if (c.revert)
            args.push_back("--revert");
        else
            args.insert(args.begin(), {"--dest", at(out)});
        // The job makes the destination: PostgreSQL's top folder lands on it and takes its metadata
        // (one that is there already and newer would be kept, and its item skipped).
        ToolRun r = restore(args, false);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        if (c.revert) {
            EXPECT_EQ("table\n", E2eReadFile(at("db/data/t.frm")));
            EXPECT_NE(std::string::npos, r.out.find("engine:    4 items reported restored")) << r.out;
            EXPECT_NE(std::string::npos,
                      E2eReadFile(at("reverts.log")).find("REVERTED job=" + std::to_string(jobId) + " archfile=1"));
        } else {
            EXPECT_EQ("table\n", E2eReadFile(at(out + "/" + c.restored)));
            EXPECT_NE(std::string::npos, r.out.find("items:     4 restored")) << r.out;
        }
        EXPECT_EQ(std::string::npos, lastLog().find("never-logged"));
    }
    // The first MySQL job brought the newest metadata pair back.
    EXPECT_TRUE(exists("meta/hb_master_12.info"));
    EXPECT_TRUE(exists("meta/hb_my_12.cnf"));
}

// A revert replaces whole archive files in place: a job with a destination, a selection of items
// or a mapping fails with the reason before anything is reverted, and writes nothing.
TEST_F(Modes, ARevertOfADestinationSelectionOrMappingFailsBeforeReverting) {
    ::mkdir(at("db").c_str(), 0755);
    ::mkdir(at("db/data").c_str(), 0755);
    file("db/data/t.frm", "table\n");
    file("db/data/t.ibd", "rows\n");
    pack({at("db")});
    ::mkdir(at("mapped").c_str(), 0755);
    file("map", "\"" + at("db/data/t.frm") + "\",\"" + at("mapped/t.frm") + "\"\n");
    file("config", "");
    settings("[Snap]\nsSnapTable=" + at("snaps") + "\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"a destination", {"--dest", at("out")}, "the job restores to a destination"},
        {"selected items", {"--item", at("db/data/t.frm")}, "the job selects items of the archive file"},
        {"a mapping", {"--map", at("map")}, "the job maps its items to other places"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file("snaps", "snap job=" + std::to_string(jobId + 1) + " archfile=1\n");
        std::vector<std::string> args{"--source", at("db") + ":2", "--app-type", "125", "--revert"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = restore(args);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find(c.reason)) << E2E_EXPLAIN(r);
        EXPECT_FALSE(exists("reverts.log")) << E2eReadFile(at("reverts.log"));
        EXPECT_FALSE(exists("out/data")) << "nothing is written to the destination";
        EXPECT_FALSE(exists("mapped/t.frm"));
        EXPECT_EQ("table\n", E2eReadFile(at("db/data/t.frm")));
    }
}

// A switch the user gave that could not act is named on a `reason:` line of the summary and
// changes the exit status: a revert with no snapshot and a MySQL job whose metadata fetch brings
// no pair fail (2), a restart-info file that cannot be kept makes a partial success (1), and a
// results folder that is not empty is a wrong argument (3, as --help says).
TEST_F(Modes, ASwitchThatCouldNotActIsNamedAndChangesTheExitStatus) {
    ::mkdir(at("db").c_str(), 0755);
    ::mkdir(at("db/data").c_str(), 0755);
    file("db/data/t.frm", "table\n");
    pack({at("db")});
    ::mkdir(at("index").c_str(), 0700);
    file("index/hb_master_12.info", "a master-info file without its configuration\n");
    file("config",
         "client me id=10\nclient mover host=mvhost mangled=mover*mvhost\n"
         "application client=10 type=104 instance=0 id=1 backupset=2\n"
         "subclient backupset=2 id=3 name=default default=1 dir=" +
             at("meta") + "\n");
    file("agent-is-a-file", "");
    file("snaps", "");
    ::mkdir(at("used-results").c_str(), 0700);
    file("used-results/earlier", "an earlier job's results\n");
    struct Row {
        const char* what;
        std::string extraSettings;
        std::vector<std::string> args;
        const char* reason;  // on a reason: line ("" where the refusal is an argument's)
        int status;
    } rows[] = {
        {"a revert with no snapshot",
         "",
         {"--source", at("db") + ":2", "--app-type", "125", "--revert"},
         "found no snapshot of the archive file",
         2},
        {"a MySQL fetch that brings no pair",
         "",
         {"--dest", at("out-mysql"), "--source", at("db") + ":2", "--app-type", "104", "--mover-host", "mvhost"},
         "brought no master-info and configuration pair",
         2},
        {"a restart-info file that cannot be kept",
         "[FileSystemAgent]\ndAGENTDIR=" + at("agent-is-a-file") + "\n",
         {"--dest", at("out-restart"), "--source", at("db") + ":2", "--restart-info"},
         "the restart-info file the job asked for was not kept",
         1},
        {"a results folder that is not empty",
         "",
         {"--dest", at("out-results"), "--source", at("db") + ":2", "--results", at("used-results")},
         "",
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings("[Index]\ndIndexFilesDir=" + at("index") + "\n[Snap]\nsSnapTable=" + at("snaps") + "\n" +
                 row.extraSettings);
        ToolRun r = restore(row.args);
        EXPECT_EQ(row.status, r.status) << E2E_EXPLAIN(r);
        if (*row.reason) {
            const size_t reason = r.out.find("  reason:    ");
            ASSERT_NE(std::string::npos, reason) << r.out;
            EXPECT_NE(std::string::npos, r.out.find(row.reason, reason)) << r.out;
        } else {
            EXPECT_NE(std::string::npos, r.err.find("is not empty")) << r.err;
        }
    }
    EXPECT_EQ("table\n", E2eReadFile(at("db/data/t.frm")));
    EXPECT_EQ("an earlier job's results\n", E2eReadFile(at("used-results/earlier")));
}

TEST_F(Modes, ReferenceCopyItemsLandUnderTheClientsShortName) {
    StreamBuilder b(1);
    b.regularFile(std::string("/") + kGuid + "/home/u/a.txt", "alpha\n");
    b.regularFile(std::string("/") + kGuid + "/home/u/b.txt", "beta\n");
    b.closeAfile();
    ASSERT_TRUE(b.writeTo(at("store")));
    file("config", std::string("client refcopies refcopy=1\nclient owner guid=") + kGuid + " short=owner\n");
    settings("");
    ToolRun r = restore(
        {"--dest", at("out"), "--source", std::string("/") + kGuid + "/home:1", "--source-client", "refcopies"});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ("alpha\n", E2eReadFile(at("out/owner/home/u/a.txt")));
    EXPECT_EQ("beta\n", E2eReadFile(at("out/owner/home/u/b.txt")));
    EXPECT_FALSE(exists(std::string("out/") + kGuid));
}

TEST_F(Modes, SolrJobsSetUpTheirIndexObject) {
    StreamBuilder b(1);
    b.regularFile("/SolrIndex/1/core1/segments_1", "segments\n");
    b.closeAfile();
    ASSERT_TRUE(b.writeTo(at("store")));
    ::mkdir(at("solr").c_str(), 0700);
    file("config", "");
    settings("[Solr]\ndRecordDir=" + at("solr") + "\ndIndexRoot=" + at("index") + "\n");
    ToolRun r =
        restore({"--dest", at("out"), "--init-options", ";#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\""});
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ("INDEX client=0\n", E2eReadFile(at("solr/solr.log")));
    EXPECT_NE(std::string::npos, lastLog().find("InitializeSolrRestore successful"));
    EXPECT_EQ("segments\n", E2eReadFile(at("out/core1/segments_1")));
}

// An ACL-only job gives items that exist their ACLs, modes and times and nothing else: no content
// is written, truncated or replaced by a hard link, and a missing item is not created.
TEST_F(Modes, AnAclOnlyJobLeavesFileContentsAlone) {
    ::mkdir(at("tree").c_str(), 0755);
    file("tree/a.txt", "archived a\n");
    file("tree/b.txt", "archived b\n");
    file("tree/h1", "archived link group\n");
    ASSERT_EQ(0, ::link(at("tree/h1").c_str(), at("tree/h2").c_str()));
    file("tree/only-in-archive", "archived\n");
    ::chmod(at("tree/a.txt").c_str(), 0640);
    ::chmod(at("tree/b.txt").c_str(), 0600);
#ifdef FSR_HAVE_LIBACL
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_NE(nullptr, acl);
    ASSERT_EQ(0, acl_set_file(at("tree/a.txt").c_str(), ACL_TYPE_ACCESS, acl));
    acl_free(acl);
#endif
    pack({at("tree")});

    // The destination holds newer content of its own in separate files.
    ::mkdir(at("out").c_str(), 0755);
    ::mkdir(at("out/tree").c_str(), 0755);
    const std::map<std::string, std::string> local{{"a.txt", "local a, longer than the archived one\n"},
                                                   {"b.txt", "b\n"},
                                                   {"h1", "local one\n"},
                                                   {"h2", "local two\n"}};
    for (const auto& f : local) {
        file("out/tree/" + f.first, f.second);
        ::chmod(at("out/tree/" + f.first).c_str(), 0666);
    }

    ToolRun r = restore({"--dest", at("out"), "--source", at("tree") + ":2", "--overwrite", "always", "--acl-only"});
    ASSERT_NE(2, r.status) << E2E_EXPLAIN(r);
    for (const auto& f : local) EXPECT_EQ(f.second, E2eReadFile(at("out/tree/" + f.first))) << f.first;
    EXPECT_FALSE(exists("out/tree/only-in-archive"));
    struct stat a, b, h1, h2;
    ASSERT_EQ(0, ::lstat(at("out/tree/a.txt").c_str(), &a));
    ASSERT_EQ(0, ::lstat(at("out/tree/b.txt").c_str(), &b));
    ASSERT_EQ(0, ::lstat(at("out/tree/h1").c_str(), &h1));
    ASSERT_EQ(0, ::lstat(at("out/tree/h2").c_str(), &h2));
    EXPECT_TRUE(FsrHasMode(at("out/tree/b.txt"), 0600u));
    EXPECT_NE(h1.st_ino, h2.st_ino) << "no hard link replaces a file of its own";
#ifdef FSR_HAVE_LIBACL
    acl_t got = acl_get_file(at("out/tree/a.txt").c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(nullptr, got);
    char* text = acl_to_any_text(got, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    EXPECT_NE(std::string::npos, std::string(text).find("u:65534:r--")) << text;
    EXPECT_EQ(040u, a.st_mode & 070) << "the mask of the archived ACL";
    acl_free(text);
    acl_free(got);
#else
    EXPECT_TRUE(FsrHasMode(at("out/tree/a.txt"), 0640u));
#endif
}

// An ACL-only job acts only on an item of the archived item's own kind that is there, a regular
// file only while it has no other name: a file shared with root's other name, a FIFO at a file's
// name, a file at a link's name and a link at a folder's name are left exactly as they are and
// skipped with the cause, under either overwrite rule and on either engine; beside them a file of
// the user's gets its archived owner and mode.
TEST_F(Modes, AnAclOnlyJobTouchesOnlyAnItemOfItsOwnKind) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files their archived owner needs root";
    jobAreas = {at("store")};  // packed again for each engine
    ::mkdir(at("tree").c_str(), 0755);
    for (const char* f : {"own", "shared", "fifo-name"}) {
        file(std::string("tree/") + f, "archived\n");
        ASSERT_EQ(0, ::chown(at(std::string("tree/") + f).c_str(), 65534, 65534));
        ASSERT_EQ(0, ::chmod(at(std::string("tree/") + f).c_str(), 0640));
    }
    ASSERT_EQ(0, ::symlink("target", at("tree/link").c_str()));
    ASSERT_EQ(0, ::mkdir(at("tree/folder").c_str(), 0750));
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    for (const char* f : {"own", "shared", "fifo-name", "folder"})
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(std::string("tree/") + f).c_str(), now, 0));
    struct Engine {
        const char* name;
        bool indexFree;
    } engines[] = {{"main engine", false}, {"index-free engine", true}};
    int round = 0;
    for (const Engine& e : engines) {
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        std::vector<std::string> packArgs{"--store", at("store"), "--archive-id", "1"};
        if (e.indexFree) packArgs.insert(packArgs.end(), {"--interleave", "1"});
        packArgs.push_back(at("tree"));
        ToolRun p = E2eRun("fsr-pack", packArgs);
        ASSERT_EQ(0, p.status) << p.out << p.err;
        for (const char* policy : {"newer", "always"}) {
            SCOPED_TRACE(std::string(e.name) + ", " + policy);
            const std::string out = "acl" + std::to_string(round++);
            const std::string t = out + "/tree/";
            ASSERT_EQ(0, ::mkdir(at(out).c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(at(out + "/tree").c_str(), 0755));
            // Every item there is older than the archived one, so that either rule would touch it.
            const struct timespec old[2] = {{1000, 0}, {1000, 0}};
            for (const char* f : {"own", "shared", "link"}) {
                file(t + f, std::string("user's ") + f + "\n");
                ASSERT_EQ(0, ::chmod(at(t + f).c_str(), 0644));
            }
            ASSERT_EQ(0, ::link(at(t + "shared").c_str(), at(out + "/root-name").c_str()));
            ASSERT_EQ(0, ::mkfifo(at(t + "fifo-name").c_str(), 0600));
            ASSERT_EQ(0, ::symlink("elsewhere", at(t + "folder").c_str()));
            for (const char* f : {"own", "shared", "link", "fifo-name", "folder"})
                ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(t + f).c_str(), old, AT_SYMLINK_NOFOLLOW));
            std::vector<std::string> args{"--dest",      at(out), "--source",  at("tree") + ":2",
                                          "--overwrite", policy,  "--acl-only"};
            if (e.indexFree) args.insert(args.begin(), "--index-free");
            ToolRun r = restore(args);
            EXPECT_NE(2, r.status) << E2E_EXPLAIN(r);
            // The ordinary case: the user's own file takes the archived owner and mode, content kept.
            struct stat st {};
            ASSERT_EQ(0, ::lstat(at(t + "own").c_str(), &st));
            EXPECT_EQ(65534u, st.st_uid);
            EXPECT_EQ(0640u, st.st_mode & 07777);
            EXPECT_EQ("user's own\n", E2eReadFile(at(t + "own")));
            // The shared file: root's, its mode, its content, its two names.
            ASSERT_EQ(0, ::lstat(at(t + "shared").c_str(), &st));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0644u, st.st_mode & 07777);
            EXPECT_EQ(2u, st.st_nlink);
            EXPECT_EQ("user's shared\n", E2eReadFile(at(out + "/root-name")));
            ASSERT_EQ(0, ::lstat(at(t + "fifo-name").c_str(), &st));
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
            ASSERT_EQ(0, ::lstat(at(t + "link").c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the user's file at the link's name was replaced";
            EXPECT_EQ("user's link\n", E2eReadFile(at(t + "link")));
            ASSERT_EQ(0, ::lstat(at(t + "folder").c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link at the folder's name was replaced";
            const auto lines = lastResults();
            for (const char* f : {"shared", "fifo-name", "link", "folder"}) {
                auto it = lines.find(at(t + f));
                EXPECT_TRUE(it != lines.end() && !E2eRestoredStatus(it->second)) << f << " reported restored\n"
                                                                                 << r.out;
            }
            auto own = lines.find(at(t + "own"));
            EXPECT_TRUE(own != lines.end() && E2eRestoredStatus(own->second)) << r.out;
        }
    }
}

// An ACL-only repair of a tree with hard links: a file whose every name at the destination is an
// item of the job (its group as archived) gets its archived owner, mode and times once, and each
// of its names is reported restored, on either engine; a file of another group that has a name
// outside the job as well is left as it is and skipped with the cause.
TEST_F(Modes, AnAclOnlyJobRepairsAHardLinkedFileWhoseEveryNameIsAnItemOfTheJob) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files their archived owner needs root";
    jobAreas = {at("store")};  // packed again for each engine
    for (const char* d : {"tree", "tree/linked", "tree/other"}) ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
    file("tree/linked/h1", "linked\n");
    ASSERT_EQ(0, ::link(at("tree/linked/h1").c_str(), at("tree/linked/h2").c_str()));
    file("tree/other/g1", "other\n");
    ASSERT_EQ(0, ::link(at("tree/other/g1").c_str(), at("tree/other/g2").c_str()));
    for (const char* f : {"tree/linked/h1", "tree/other/g1"}) {
        ASSERT_EQ(0, ::chown(at(f).c_str(), 65534, 65534));
        ASSERT_EQ(0, ::chmod(at(f).c_str(), 0640));
    }
    struct Engine {
        const char* name;
        bool indexFree;
    } engines[] = {{"main engine", false}, {"index-free engine", true}};
    int round = 0;
    for (const Engine& e : engines) {
        SCOPED_TRACE(e.name);
        std::error_code ec;
        std::filesystem::remove_all(at("store"), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        std::vector<std::string> packArgs{"--store", at("store"), "--archive-id", "1"};
        if (e.indexFree) packArgs.insert(packArgs.end(), {"--interleave", "1"});
        packArgs.push_back(at("tree"));
        ToolRun p = E2eRun("fsr-pack", packArgs);
        ASSERT_EQ(0, p.status) << p.out << p.err;
        // The destination holds the archived content with the wrong owner, mode and times, the other
        // group with a third name of root's outside the job.
        const std::string out = "acl-links" + std::to_string(round++);
        const std::string t = out + "/tree/";
        for (const std::string& d : {out, out + "/tree", t + "linked", t + "other"})
            ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
        file(t + "linked/h1", "linked\n");
        ASSERT_EQ(0, ::link(at(t + "linked/h1").c_str(), at(t + "linked/h2").c_str()));
        file(t + "other/g1", "other\n");
        ASSERT_EQ(0, ::link(at(t + "other/g1").c_str(), at(t + "other/g2").c_str()));
        ASSERT_EQ(0, ::link(at(t + "other/g1").c_str(), at(out + "/root-name").c_str()));
        const struct timespec old[2] = {{1000, 0}, {1000, 0}};
        for (const std::string& f : {t + "linked/h1", t + "other/g1"}) {
            ASSERT_EQ(0, ::chmod(at(f).c_str(), 0666));
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(f).c_str(), old, AT_SYMLINK_NOFOLLOW));
        }
        std::vector<std::string> args{"--dest",      at(out),  "--source",  at("tree") + ":2",
                                      "--overwrite", "always", "--acl-only"};
        if (e.indexFree) args.insert(args.begin(), "--index-free");
        ToolRun r = restore(args);
        EXPECT_NE(2, r.status) << E2E_EXPLAIN(r);
        // The group whose names are all the job's: as archived, its two names one file.
        ToolRun c = compare(at("tree/linked"), at(t + "linked"));
        EXPECT_EQ(0, c.status) << c.out << c.err << r.out;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at(t + "linked/h2").c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(2u, st.st_nlink);
        // The file with a name outside the job: root's, its mode, its time, its three names.
        ASSERT_EQ(0, ::lstat(at(t + "other/g1").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0666u, st.st_mode & 07777);
        EXPECT_EQ(1000, st.st_mtime);
        EXPECT_EQ(3u, st.st_nlink);
        const auto lines = lastResults();
        for (const char* f : {"linked/h1", "linked/h2"}) {
            auto it = lines.find(at(t + f));
            EXPECT_TRUE(it != lines.end() && E2eRestoredStatus(it->second)) << f << " not reported restored\n" << r.out;
        }
        for (const char* f : {"other/g1", "other/g2"}) {
            auto it = lines.find(at(t + f));
            EXPECT_TRUE(it != lines.end() && !E2eRestoredStatus(it->second)) << f << " reported restored\n" << r.out;
        }
        EXPECT_NE(std::string::npos, r.out.find("or is a file with other hard links")) << r.out;
    }
}

// A restore to a virtual machine: the host program's job loads "libHBVSAgentless.so" where the
// loader finds it, which makes the machine's folders below the destination; without it the job
// fails with the reason instead of restoring plain files.
TEST_F(Modes, ADownloadPlacesEachItemAtItsTargetBeneathTheDestination) {
    // Each item's pre-header names where it goes on the machine it came from; the archived names
    // say nothing about it.
    StreamBuilder s(1);
    auto item = [&](const std::string& name, const std::string& target, uint64_t mode, const std::string& data) {
        s.item(name);
        if (!target.empty()) s.preHeader(0, 0, target);
        s.header(StreamBuilder::fileHeader(name, mode, data.size()));
        if (!data.empty()) s.data(data);
        s.eof();
    };
    item("/x/1", "C:\\Users\\me\\docs", S_IFDIR | 0750, "");
    item("/x/2", "C:\\Users\\me\\docs\\a.txt", S_IFREG | 0640, "alpha\n");
    item("/x/3", "/home/me/notes/b.txt", S_IFREG | 0644, "beta\n");
    item("/x/4", "", S_IFREG | 0644, "no target\n");
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(at("store")));

    ToolRun r = restore({"--dest", at("out"), "--init-options", ";#SkiffDriveDownload=\"1\""});
    EXPECT_EQ(1, r.status) << "the item without a target fails, the others are restored\n" << E2E_EXPLAIN(r);
    EXPECT_EQ("alpha\n", E2eReadFile(at("out/Users/me/docs/a.txt")));
    EXPECT_EQ("beta\n", E2eReadFile(at("out/home/me/notes/b.txt")));
    EXPECT_TRUE(FsrHasMode(at("out/Users/me/docs"), 0750u));
    const auto lines = lastResults();
    for (const char* rel : {"out/Users/me/docs", "out/Users/me/docs/a.txt", "out/home/me/notes/b.txt"}) {
        auto it = lines.find(at(rel));
        EXPECT_TRUE(it != lines.end() && E2eRestoredStatus(it->second)) << rel << "\n" << E2E_EXPLAIN(r);
    }
    auto refused = lines.find("/x/4");
    EXPECT_TRUE(refused != lines.end() && !E2eRestoredStatus(refused->second)) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, lastLog().find("Skiff  Restore did not recieve valid preHdr")) << lastLog();
    EXPECT_FALSE(exists("out/x"));
}

TEST_F(Modes, ARestoreToAVirtualMachineHandsItEachRestoredItem) {
    ::mkdir(at("tree").c_str(), 0755);
    file("tree/disk.img", "disk\n");
    file("tree/notes.txt", "notes of the machine\n");
    file("tree/refused.cfg", "cfg\n");
    file("tree/old.log", "log\n");
    pack({at("tree")});
    const std::vector<std::string> vm{"--task-option", "2a1e0004=true",      "--task-option", "2a1e0005=vm1",
                                      "--task-option", "2a1e0006=vm1/disks", "--task-option", "2a1e0007=stage"};
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "not installed");
        const std::string out = installed ? "out-installed" : "out-missing";
        if (installed) {
            // The machine refuses two items; its refusal list waits in the staging folder.
            std::filesystem::create_directories(at(out + "/stage"));
            file(out + "/stage/vm-refuse.txt",
                 "fail " + at(out + "/tree/refused.cfg") + "\nskip " + at(out + "/tree/old.log") + "\n");
        }
        std::vector<std::string> args{"--dest", at(out), "--source", at("tree") + ":2"};
        args.insert(args.end(), vm.begin(), vm.end());
        if (installed) ::setenv("LD_LIBRARY_PATH", FSR_BINARY_DIR "/vsa", 1);
        ToolRun r = restore(args);
        ::unsetenv("LD_LIBRARY_PATH");
        if (!installed) {
            EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("reason:    Restore: libHBVSAgentless.so is not installed."))
                << r.out;
            EXPECT_FALSE(exists(out + "/tree/disk.img"));
            continue;
        }
        EXPECT_EQ(1, r.status) << "the refused items fail or are skipped\n" << E2E_EXPLAIN(r);
        // The machine's destination folder lives for the job only; the staging folder stays.
        EXPECT_TRUE(exists(out + "/vm1"));
        EXPECT_FALSE(exists(out + "/vm1/disks"));
        const std::string record = E2eReadFile(at(out + "/stage/vm-items.txt"));
        auto line = [&](const std::string& name) {
            size_t p = record.find(at(out + "/tree/" + name) + " ");
            return p == std::string::npos ? std::string() : record.substr(p, record.find('\n', p) - p);
        };
        EXPECT_NE(std::string::npos, line("disk.img").find(" written=5 stored=5 size=5 mode=100644 ")) << record;
        EXPECT_NE(std::string::npos, line("disk.img").find("-> taken")) << record;
        EXPECT_NE(std::string::npos, line("notes.txt").find(" written=21 stored=21 size=21 ")) << record;
        EXPECT_NE(std::string::npos, line("refused.cfg").find("-> failed")) << record;
        EXPECT_NE(std::string::npos, line("old.log").find("-> skipped")) << record;
        // The results carry the archived names, with the machine's answer.
        const auto lines = lastResults();
        auto status = [&](const std::string& name) {
            auto it = lines.find(at("tree/" + name));
            return it == lines.end() ? -1 : it->second;
        };
        EXPECT_TRUE(E2eRestoredStatus(status("disk.img"))) << E2E_EXPLAIN(r);
        EXPECT_EQ(3, status("refused.cfg")) << E2E_EXPLAIN(r);
        EXPECT_EQ(4, status("old.log")) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, lastLog().find("Can't restore file [" + at(out + "/tree/refused.cfg") +
                                                    "] to VM. Error code [" + std::to_string(0x1700003e) + "]"));
    }
}
// What the machine refuses is never reported restored, a folder included (its line waits for the
// restore end, which sets its times); a skip says that the machine skipped it.
TEST_F(Modes, WhatTheVirtualMachineRefusesIsReportedWithItsAnswer) {
    ASSERT_TRUE(std::filesystem::create_directories(at("tree/refused-dir")));
    ASSERT_TRUE(std::filesystem::create_directories(at("tree/skipped-dir")));
    file("tree/refused-dir/a.txt", "a\n");
    file("tree/skipped.txt", "s\n");
    pack({at("tree")});
    std::filesystem::create_directories(at("out/stage"));
    file("out/stage/vm-refuse.txt", "fail " + at("out/tree/refused-dir/") + "\nskip " + at("out/tree/skipped-dir/") +
                                        "\nskip " + at("out/tree/skipped.txt") + "\n");
    ::setenv("LD_LIBRARY_PATH", FSR_BINARY_DIR "/vsa", 1);
    ToolRun r =
        restore({"--dest", at("out"), "--source", at("tree") + ":2", "--task-option", "2a1e0004=true", "--task-option",
                 "2a1e0005=vm1", "--task-option", "2a1e0006=vm1/disks", "--task-option", "2a1e0007=stage"});
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find(" 1 failed")) << r.out;
    const auto lines = lastResults();
    auto status = [&](const std::string& rel) {
        auto it = lines.find(at(rel));
        return it == lines.end() ? -1 : it->second;
    };
    EXPECT_EQ(3, status("tree/refused-dir")) << E2E_EXPLAIN(r);
    // The refused folder's line says that the machine refused it, never that a write failed.
    const size_t failed = r.out.find("failed:    " + at("tree/refused-dir") + " ");
    ASSERT_NE(std::string::npos, failed) << r.out;
    const std::string failedLine = r.out.substr(failed, r.out.find('\n', failed) - failed);
    EXPECT_NE(std::string::npos, failedLine.find("The virtual machine refused the folder.")) << failedLine;
    EXPECT_EQ(std::string::npos, failedLine.find("Write error")) << failedLine;
    EXPECT_EQ(4, status("tree/skipped-dir")) << E2E_EXPLAIN(r);
    EXPECT_EQ(4, status("tree/skipped.txt")) << E2E_EXPLAIN(r);
    EXPECT_TRUE(E2eRestoredStatus(status("tree/refused-dir/a.txt"))) << E2E_EXPLAIN(r);
    for (const char* folder : {"out/tree/refused-dir", "out/tree/skipped-dir"})
        EXPECT_EQ(-1, status(folder)) << folder << " has a line of its own besides the machine's answer";
    for (const char* skipped : {"tree/skipped-dir", "tree/skipped.txt"}) {
        const size_t at = r.out.find(std::string("skipped:   ") + this->at(skipped) + " (skipped) ");
        ASSERT_NE(std::string::npos, at) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find("The virtual machine skipped the item")) << line;
        EXPECT_EQ(std::string::npos, line.find("not older")) << line;
    }
    // The refused folder still has its archived times: the restore end set them.
    struct stat src, got;
    ASSERT_EQ(0, ::stat(at("tree/refused-dir").c_str(), &src));
    ASSERT_EQ(0, ::stat(at("out/tree/refused-dir").c_str(), &got));
    EXPECT_EQ(src.st_mtime, got.st_mtime);
}

// The machine's destination folder goes at the end only when the job made it: one that was there
// before, with a user's files or a file system mounted in it, is left exactly as it was.
TEST_F(Modes, ARestoreToAVirtualMachineKeepsADestinationFolderThatWasThereBefore) {
    inPrivateMounts([&] {
        ::mkdir(at("tree").c_str(), 0755);
        file("tree/disk.img", "disk\n");
        pack({at("tree")});
        struct Case {
            const char* name;
            bool mount;  // a file system is mounted in the folder, the user's file is on it
        } cases[] = {{"a user's files", false}, {"a mounted file system", true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string out = std::string("out-") + (c.mount ? "mount" : "files");
            ASSERT_TRUE(std::filesystem::create_directories(at(out + "/vm1/disks")));
            if (c.mount) {
                ASSERT_TRUE(mountTmpfs(out + "/vm1/disks/mnt", "1m"));
            }
            const std::string own = out + (c.mount ? "/vm1/disks/mnt/user.vmdk" : "/vm1/disks/user.vmdk");
            file(own, "the user's disk\n");
            ::setenv("LD_LIBRARY_PATH", FSR_BINARY_DIR "/vsa", 1);
            ToolRun r = restore({"--dest", at(out), "--source", at("tree") + ":2", "--task-option", "2a1e0004=true",
                                 "--task-option", "2a1e0005=vm1", "--task-option", "2a1e0006=vm1/disks",
                                 "--task-option", "2a1e0007=stage"});
            ::unsetenv("LD_LIBRARY_PATH");
            EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, E2eReadFile(at(out + "/stage/vm-items.txt")).find("-> taken"));
            EXPECT_EQ("the user's disk\n", E2eReadFile(at(own))) << E2E_EXPLAIN(r);
            EXPECT_TRUE(FsrHasKind(at(out + "/vm1/disks"), S_IFDIR));
        }
    });
}

// Another user owns the folder above the machine's destination folder, so he may put a folder of
// his at its name. The job is held at each of its first folder makes below the destination in
// turn (the moment the destination folder is made, then while the machine makes its folders and
// the first items come), and he swaps his folder, with his disk in it, in at the name then,
// moving whatever stood there aside: the job's end never removes his folder, only the one it made.
TEST_F(Modes, ARestoreToAVirtualMachineRemovesOnlyTheDestinationFolderItMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 4321;
    ::mkdir(at("tree").c_str(), 0755);
    file("tree/disk.img", "disk\n");
    pack({at("tree")});
    // He reaches his folder and the FIFOs through which the injector holds the job.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0755));
    jobAreas.push_back(at("hold"));
    for (int moment = 1; moment <= 5; ++moment) {
        SCOPED_TRACE("held before folder make " + std::to_string(moment));
        const std::string out = at("out-race" + std::to_string(moment));
        const std::string vm1 = out + "/vm1", disks = vm1 + "/disks", his = disks + "/his.vmdk";
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(vm1.c_str(), 0755));
        ASSERT_EQ(0, ::chown(vm1.c_str(), kOther, kOther));
        const std::string hold = at("hold/mkdir" + std::to_string(moment)), holdAt = hold + ".at",
                          holdGo = hold + ".go";
        for (const std::string& fifo : {holdAt, holdGo}) {
            ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
            ASSERT_EQ(0, ::chown(fifo.c_str(), kOther, kOther));
        }
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                ::setresuid(kOther, kOther, kOther) != 0)
                ::_exit(3);
            char b = 0;
            const int held = ::open(holdAt.c_str(), O_RDONLY);
            if (held < 0 || ::read(held, &b, 1) != 1) ::_exit(4);
            (void)::rename(disks.c_str(), (vm1 + "/aside").c_str());
            bool swapped = ::mkdir(disks.c_str(), 0755) == 0;
            const int fd = swapped ? ::open(his.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
            swapped = fd >= 0 && ::write(fd, "his disk\n", 9) == 9;
            if (fd >= 0) ::close(fd);
            const int go = ::open(holdGo.c_str(), O_WRONLY);
            if (go < 0 || ::write(go, "g", 1) != 1) ::_exit(5);
            ::_exit(swapped ? 0 : 6);
        }
        const std::string report = at("hold/report" + std::to_string(moment));
        std::vector<std::string> env =
            E2eWithInjector({"LD_LIBRARY_PATH=" FSR_BINARY_DIR "/vsa", "FSR_FAULT_CALL=mkdir", "FSR_FAULT_UNDER=" + out,
                             "FSR_FAULT_NTH=" + std::to_string(moment), "FSR_FAULT_HOLD=" + hold,
                             "FSR_FAULT_REPORT=" + report, E2eToolPath("fsr-restore")});
        const std::vector<std::string> args = restoreArgs(
            {"--dest", out, "--source", at("tree") + ":2", "--task-option", "2a1e0004=true", "--task-option",
             "2a1e0005=vm1", "--task-option", "2a1e0006=vm1/disks", "--task-option", "2a1e0007=stage"});
        env.insert(env.end(), args.begin(), args.end());
        ToolRun r = E2eRunProgram("/usr/bin/env", env, 600);
        expectBystandersUnchanged();
        int status = 0;
        if (::waitpid(racer, &status, WNOHANG) == 0) {
            // The job never came to the moment: he is still waiting for it.
            ::kill(racer, SIGKILL);
            ::waitpid(racer, &status, 0);
        }
        long calls = -1, injected = 0;
        ASSERT_EQ(2, sscanf(E2eReadFile(report).c_str(), "calls %ld injected %ld", &calls, &injected));
        ASSERT_EQ(1, injected) << "the job made too few folders\n" << E2E_EXPLAIN(r);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not swap: " << status;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(disks.c_str(), &st)) << "his folder is gone\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(kOther, st.st_uid);
        EXPECT_EQ("his disk\n", E2eReadFile(his)) << E2E_EXPLAIN(r);
    }
}
}  // namespace

namespace {

TEST_F(Modes, WrongModeArgumentsAreRefused) {
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--app-type", "mysql"},
                                                                                     {"--task-option", "8e66a87"},
                                                                                     {"--task-option", "=1"},
                                                                                     {"--task-option", "xyz=1"},
                                                                                     {"--dest-instance", "-1"},
                                                                                     {"--to-time", "soon"}}) {
        ToolRun r = restore(bad);
        EXPECT_EQ(3, r.status) << bad[0] << " " << bad[1] << r.err;
    }
}

}  // namespace
