// Modes the host program reaches only through their own switches: the overwrite of HSM stubs only,
// the restore of the index cache database and the job's restart-info file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "StreamBuilder.h"
#include "pipeline/IndexHeader.h"

namespace {

const char kStubAttr[] = "user.fsr.hsm.stub";

class HostSwitches : public E2eRestore {
protected:
    void file(const std::string& rel, const std::string& text) { std::ofstream(at(rel)) << text; }
    bool isStub(const std::string& rel) const {
        char probe[1];
        return ::lgetxattr(at(rel).c_str(), kStubAttr, probe, 0) >= 0;
    }
    int statusOf(const std::string& rel) {
        const auto all = lastResults();
        const auto it = all.find(at(rel));
        return it == all.end() ? -1 : it->second;
    }
};

// What a user mistypes is told in words he can act on, and nothing is restored on a guess: a wrong
// switch in one line that stays in view (with where the switches are listed, not the long usage
// after it), a strip level that is no number named where its path matches nothing, and a settings
// file that is no settings file refused with the line that is not one. --help names the log list
// where the job writes it.
TEST_F(HostSwitches, MistakesAreToldInWordsThatSayWhatIsMeant) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/f", "data\n");
    pack({at("src")});
    file("no-bracket", "[FileSystemAgent\nnRestoreSockets=1\n");
    file("random", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0\x93\xa1\n\x05\xff",
                               15));
    const struct {
        const char* what;
        std::vector<std::string> args;  // after the job's own (store, results, settings, ...); none: alone
        bool alone;
        int status;
        std::string text;  // in standard error (status 3) or output
    } cases[] = {
        {"a switch that does not exist",
         {"--bogus"},
         true,
         3,
         "fsr-restore: unknown argument --bogus\nfsr-restore --help lists every switch\n"},
        {"a strip level that is no number",
         {"--dest", at("out"), "--source", at("src") + ":x"},
         false,
         2,
         "(the text after its last ':' is no strip level, which is a whole number from 0 to 4096, so it was taken "
         "as part of the path)"},
        {"a settings file with a section's ']' missing",
         {"--dest", at("out"), "--settings", at("no-bracket")},
         false,
         3,
         "fsr-restore: the settings file " + at("no-bracket") +
             " is not one: line 1 is no section ([name]) and no setting (key=value): [FileSystemAgent\n"},
        {"a settings file of random bytes",
         {"--dest", at("out"), "--settings", at("random")},
         false,
         3,
         "fsr-restore: the settings file " + at("random") +
             " is not one: line 1 is no section ([name]) and no "
             "setting (key=value): ?ELF????"},
        {"--help",
         {"--help"},
         true,
         0,
         "restored whole, one a line, in\n"
         "                         <results>/HB_JobResults/2/0/<job id>/postgresLog_<job id>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = c.alone ? E2eRun("fsr-restore", c.args) : E2eRun("fsr-restore", restoreArgs(c.args, false));
        if (!c.alone) expectBystandersUnchanged();
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        if (c.status == 3) {
            EXPECT_EQ(0u, r.err.find(c.text)) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("usage:")) << r.err;
        } else {
            EXPECT_NE(std::string::npos, r.out.find(c.text)) << r.out;
        }
        EXPECT_TRUE(FsrIsAbsent(at("out/src"))) << "a job that was a mistake restored something";
    }
}

// `--overwrite stubs`: an existing file that is an HSM stub is written whole and is no longer a
// stub; an existing plain file is left as it is, and a missing item is not made.
TEST_F(HostSwitches, OverwriteStubsMakesOnlyTheStubsWhole) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/was-stub", "archived one\n");
    file("src/plain", "archived two\n");
    file("src/missing", "archived three\n");
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("out/src").c_str(), 0755));
    file("out/src/was-stub", "");
    ASSERT_EQ(0, ::lsetxattr(at("out/src/was-stub").c_str(), kStubAttr, "stub", 4, 0)) << "no user attributes here";
    file("out/src/plain", "mine\n");

    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "stubs"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << E2E_EXPLAIN(r);
    EXPECT_EQ("archived one\n", E2eReadFile(at("out/src/was-stub")));
    EXPECT_FALSE(isStub("out/src/was-stub")) << "the file made whole is still a stub";
    EXPECT_TRUE(E2eRestoredStatus(statusOf("out/src/was-stub"))) << E2E_EXPLAIN(r);
    EXPECT_EQ("mine\n", E2eReadFile(at("out/src/plain")));
    EXPECT_FALSE(E2eRestoredStatus(statusOf("out/src/plain")));
    struct stat st;
    EXPECT_NE(0, ::lstat(at("out/src/missing").c_str(), &st));
    EXPECT_FALSE(E2eRestoredStatus(statusOf("out/src/missing")));
}

// The engine makes seek decisions only into a destination that is there as the job starts. A
// --seek-skip job's --dest that is missing is made by the host first, through folders only root
// or this user can change, and the decision acts. Where the host cannot make it that way (below a
// folder anyone may write), the job makes it as before, the item is read and restored, and the
// summary names that cause, not a path that no item has.
TEST_F(HostSwitches, ASeekDecisionActsInADestinationThatIsNotThereYet) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/a", "first\n");
    file("src/b", "second\n");
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("open").c_str(), 0777));
    ASSERT_EQ(0, ::chmod(at("open").c_str(), 0777));
    const struct {
        const char* dest;
        bool hostMakes;
    } cases[] = {{"new/dest", true}, {"open/dest", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        const std::string dest = at(c.dest);
        ToolRun r = restore({"--dest", dest, "--source", at("src") + ":2", "--seek-form", "10", "--seek-skip",
                             at("src/a") + "=17000065"},
                            false);
        EXPECT_EQ(c.hostMakes ? 0 : 1, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ("second\n", E2eReadFile(dest + "/src/b"));
        EXPECT_EQ(std::string::npos, r.out.find("no item the job sought has this path")) << r.out;
        struct stat st;
        ASSERT_EQ(0, ::stat(dest.c_str(), &st));
        if (c.hostMakes) {
            struct stat a;
            EXPECT_NE(0, ::lstat((dest + "/src/a").c_str(), &a)) << "the seek decision did not act";
            EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH)) << "the destination the host made is open to others";
        } else {
            EXPECT_EQ("first\n", E2eReadFile(dest + "/src/a"));
            EXPECT_NE(std::string::npos,
                      r.out.find("  not settled: --seek-skip " + at("src/a") + " (the destination " + dest +
                                 " did not exist as the job started and could not be made before it: "))
                << r.out;
        }
    }
}

// `--cache-db`: the items of the index cache database are named by its moniker in the archive;
// each goes below the destination where the real path of its index metadata says, stripped.
TEST_F(HostSwitches, CacheDatabaseItemsGoWhereTheirRealPathsSay) {
    struct Item {
        const char* archived;
        const char* real;
        uint64_t mode;
        const char* data;
    } items[] = {
        {"/%CACHEDB%/cache", "/srv/idx/cache", S_IFDIR | 0750, ""},
        {"/%CACHEDB%/cache/a", "/srv/idx/cache/a", S_IFREG | 0640, "alpha\n"},
        {"/%CACHEDB%/cache/sub/b", "/srv/idx/cache/sub/b", S_IFREG | 0600, "beta\n"},
    };
    StreamBuilder s(1);
    for (const Item& i : items) {
        const std::string data = i.data;
        s.item(i.archived).header(StreamBuilder::fileHeader(i.archived, i.mode, data.size()));
        s.indexHeader({{INDEX_META_REAL_PATH, i.real}});
        if (!data.empty()) s.data(data);
        s.eof();
    }
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(at("store")));

    ToolRun r = restore({"--dest", at("out"), "--cache-db", "--strip", "2"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_TRUE(FsrHasKind(at("out/cache"), S_IFDIR));
    EXPECT_EQ("alpha\n", E2eReadFile(at("out/cache/a")));
    EXPECT_EQ("beta\n", E2eReadFile(at("out/cache/sub/b")));
    EXPECT_TRUE(FsrHasMode(at("out/cache/sub/b"), 0600));
    EXPECT_TRUE(FsrIsAbsent(at("out/%CACHEDB%")));
    for (const char* rel : {"out/cache/a", "out/cache/sub/b"}) EXPECT_TRUE(E2eRestoredStatus(statusOf(rel))) << rel;

    // The cache database restores out of place only, from its own moniker.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--cache-db"}, {"--cache-db", "--dest", at("out"), "--source", "/srv"}}) {
        std::vector<std::string> args{"--store", at("store"), "--no-progress"};
        args.insert(args.end(), bad.begin(), bad.end());
        ToolRun w = E2eRun("fsr-restore", args);
        EXPECT_EQ(3, w.status) << w.err;
    }
}

// `--restart-info`: the job keeps its restart-info file below the agent folder of the settings,
// made only through trusted folders; where that folder cannot be trusted the file is not made
// (the log and the summary say why) and the job still restores its items, a partial success.
TEST_F(HostSwitches, RestartInfoIsKeptInTheAgentFolder) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    file("src/f", "data\n");
    pack({at("src")});
    struct Case {
        const char* name;
        bool needsRoot;
        std::string agentDir;
        bool kept;
    } cases[] = {
        {"an agent folder of ours", false, at("agent"), true},
        {"another user's link in a sticky folder", true, at("sticky/agent"), false},
    };
    ASSERT_EQ(0, ::mkdir(at("agent").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("elsewhere").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("sticky").c_str(), 01777));
    ASSERT_EQ(0, ::chmod(at("sticky").c_str(), 01777));
    ASSERT_EQ(0, ::symlink(at("elsewhere").c_str(), at("sticky/agent").c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        if (c.needsRoot) {
            ASSERT_EQ(0, ::lchown(at("sticky/agent").c_str(), 4321, 4321));
        }
        std::ofstream(at("settings")) << kSettings << "[FileSystemAgent]\ndAGENTDIR=" << c.agentDir << "\n";
        const std::string dest = at("out-" + std::to_string(jobId + 1));
        // The agent folder of ours is the job's to write in; what a link leads to is not.
        jobAreas.clear();
        if (c.kept) jobAreas.push_back(c.agentDir);
        ToolRun r = restore({"--dest", dest, "--source", at("src") + ":2", "--restart-info"});
        // A switch that could not act is named, and the job is no plain success.
        EXPECT_EQ(c.kept ? 0 : 1, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(c.kept,
                  r.out.find("reason:    the restart-info file the job asked for was not kept") == std::string::npos)
            << r.out;
        EXPECT_EQ("data\n", E2eReadFile(dest + "/src/f"));
        const std::string restart = at("agent/RestoreRestart/2/" + std::to_string(jobId) + "/RestartInfo");
        if (c.kept) {
            EXPECT_TRUE(FsrHasKind(restart, S_IFREG)) << E2E_EXPLAIN(r);
            EXPECT_TRUE(FsrHasMode(restart, 0600));
        } else {
            EXPECT_EQ(2u, E2eDirEntries(at("elsewhere"))) << "something was made through the link";
            EXPECT_NE(std::string::npos, lastLog().find("Could not initialize FsRestoreRestart object"));
        }
    }
}

}  // namespace
