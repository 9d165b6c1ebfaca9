// The host program's job settings: the user's settings file as it is, with the job's own folders
// set over it and the defaults it adds only where the user set nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "config/HBPlatformInfo.h"

namespace {

class HostSettings : public E2eRestore {};

TEST_F(HostSettings, JobFoldersOverrideTheUsersAndTheUsersOtherSettingsStay) {
    const struct {
        const char* name;
        std::string user;      // the user's settings file after the fixture's lines
        const char* interval;  // progress interval the job must use
        const char* client;    // client name the job must use ("" : this host's name)
    } cases[] = {
        {"user sets interval, client and a results folder",
         "\n[GlobalParam]\nUpdateRecoverySec=7\n[Platform]\nsClientName=someclient\n"
         "[FleetClient]\ndJOBRESULTSDIR=/nowhere\n[Job]\ndJobFilesDir=/nowhere",  // no final line feed
         "7", "someclient"},
        {"user sets none of them", "", "1", ""},
    };
    makeTree("small", "tree", {"--files", "3", "--size", "100"});
    pack({at("tree")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(at("settings")) << "[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\nnRestoreSockets=1\n"
                                      << c.user;
        ToolRun r = restore({"--dest", at("out-" + std::to_string(jobId + 1)), "--source", at("tree") + ":2"});
        ASSERT_EQ(0, r.status) << r.out << r.err << lastLog();
        EXPECT_FALSE(lastResults().empty()) << "the results went to the job's folder";

        HBPlatformInfo::setSettingsFile(results + "/settings");
        HBPlatformInfo job;
        std::string v;
        EXPECT_TRUE(job.getString("FleetClient", "dJOBRESULTSDIR", v) && v == results) << v;
        EXPECT_TRUE(job.getString("Job", "dJobFilesDir", v) && v == results + "/jobs") << v;
        EXPECT_TRUE(job.getString("EventManager", "dEVLOGDIR", v) && v == results) << v;
        EXPECT_TRUE(job.getString("GlobalParam", "UpdateRecoverySec", v) && v == c.interval) << v;
        EXPECT_TRUE(job.getString("FileSystemAgent", "nRestoreSockets", v) && v == "1") << v;
        std::string host = job.getHostName();
        EXPECT_TRUE(job.getString("Platform", "sClientName", v) && v == (*c.client ? c.client : host.c_str())) << v;
        HBPlatformInfo::setSettingsFile("");
    }
}

// A results folder is used only when it is new or empty: an earlier job's settings and results
// (of the same job id too) are never replaced or emptied, and the job is refused before it starts
// as a wrong argument.
TEST_F(HostSettings, AResultsFolderThatHoldsAnythingIsRefused) {
    makeTree("small", "tree", {"--files", "2", "--size", "10"});
    pack({at("tree")});
    const std::string earlier = at("earlier");
    const std::string jobResults = earlier + "/HB_JobResults/2/0/77";
    ASSERT_EQ(0, std::system(("mkdir -p " + jobResults).c_str()));
    std::ofstream(earlier + "/settings") << "[Platform]\nsClientName=earlier\n";
    std::ofstream(jobResults + "/RestoreResults.txt") << "BeginIndexedRestore pid:1\n5 /earlier/item DATA \n";
    ToolRun r = restore({"--results", earlier, "--job-id", "77", "--dest", at("out"), "--source", at("tree") + ":2"});
    // A wrong argument, as --help says.
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("exists and is not empty")) << r.err;
    EXPECT_EQ("[Platform]\nsClientName=earlier\n", E2eReadFile(earlier + "/settings"));
    EXPECT_EQ("BeginIndexedRestore pid:1\n5 /earlier/item DATA \n", E2eReadFile(jobResults + "/RestoreResults.txt"));
    EXPECT_EQ(2u, E2eDirEntries(at("out"))) << "nothing may be restored";

    // An empty folder that is there already serves.
    ASSERT_EQ(0, ::mkdir(at("empty").c_str(), 0700));
    jobAreas.push_back(at("empty"));  // the job's results go there
    r = restore({"--results", at("empty"), "--dest", at("out"), "--source", at("tree") + ":2"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_FALSE(E2eResults(at("empty"), jobId).empty());
}

// Of two jobs given the same empty results folder, the one that makes its "jobs" folder first has
// it; anything else that comes into the folder while a job claims it takes the claim back: the job
// is refused as for a folder that held it from the start, and what came stays as it is. The job is
// held just before it makes its "jobs" folder while a file comes in.
TEST_F(HostSettings, AResultsFolderThatFillsWhileItIsClaimedIsRefused) {
    makeTree("small", "tree", {"--files", "2", "--size", "10"});
    pack({at("tree")});
    const std::string folder = at("claimed");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    // The results folder and the hold's own files (its FIFOs and report) are the test's.
    jobAreas.insert(jobAreas.end(), {folder, at("hold")});
    const std::string hold = at("hold/jobs"), holdAt = hold + ".at", holdGo = hold + ".go";
    for (const std::string& fifo : {holdAt, holdGo}) ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        char b = 0;
        const int held = ::open(holdAt.c_str(), O_RDONLY);
        if (held < 0 || ::read(held, &b, 1) != 1) ::_exit(4);
        const int fd = ::open((folder + "/theirs").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool put = fd >= 0 && ::write(fd, "theirs\n", 7) == 7;
        if (fd >= 0) ::close(fd);
        const int go = ::open(holdGo.c_str(), O_WRONLY);
        if (go < 0 || ::write(go, "g", 1) != 1) ::_exit(5);
        ::_exit(put ? 0 : 6);
    }
    const std::string report = at("hold/report");
    std::vector<std::string> env =
        E2eWithInjector({"FSR_FAULT_CALL=mkdir", "FSR_FAULT_UNDER=" + folder, "FSR_FAULT_NTH=1",
                         "FSR_FAULT_HOLD=" + hold, "FSR_FAULT_REPORT=" + report, E2eToolPath("fsr-restore")});
    const std::vector<std::string> args =
        restoreArgs({"--results", folder, "--dest", at("out"), "--source", at("tree") + ":2"});
    env.insert(env.end(), args.begin(), args.end());
    ToolRun r = E2eRunProgram("/usr/bin/env", env, 600);
    expectBystandersUnchanged();
    int status = 0;
    if (::waitpid(other, &status, WNOHANG) == 0) {
        // The job never came to make its "jobs" folder.
        ::kill(other, SIGKILL);
        ::waitpid(other, &status, 0);
    }
    long calls = -1, injected = 0;
    ASSERT_EQ(2, sscanf(E2eReadFile(report).c_str(), "calls %ld injected %ld", &calls, &injected)) << E2E_EXPLAIN(r);
    ASSERT_EQ(1, injected) << "the job made no \"jobs\" folder\n" << E2E_EXPLAIN(r);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nothing came into the folder: " << status;
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("exists and is not empty")) << r.err;
    // What came stays; the job's claim and its files are gone again.
    EXPECT_EQ("theirs\n", E2eReadFile(folder + "/theirs"));
    EXPECT_EQ(3u, E2eDirEntries(folder)) << "the refused job left something in the results folder";
    EXPECT_EQ(2u, E2eDirEntries(at("out"))) << "nothing may be restored";
}

// A job refused before it starts (a mistyped settings file, an archive file the store lacks)
// leaves its results folder as it found it: a new one is not made, an empty one stays empty. The
// corrected command then runs with the same folder.
TEST_F(HostSettings, AJobRefusedBeforeItStartsLeavesItsResultsFolderAsItFoundIt) {
    makeTree("small", "tree", {"--files", "2", "--size", "10"});
    pack({at("tree")});
    ASSERT_EQ(0, ::mkdir(at("empty").c_str(), 0700));
    jobAreas = {at("empty"), at("new")};  // the corrected jobs' results go there
    const struct {
        const char* name;
        std::vector<std::string> wrong;  // what the first command gets wrong
    } cases[] = {
        {"a mistyped settings file", {"--settings", at("setings")}},
        {"an archive file the store lacks", {"--archive-id", "9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : {at("new/results"), at("empty")}) {
            SCOPED_TRACE(folder);
            std::vector<std::string> args{"--results", folder, "--dest", at("out"), "--source", at("tree") + ":2"};
            std::vector<std::string> wrong = args;
            wrong.insert(wrong.end(), c.wrong.begin(), c.wrong.end());
            ToolRun r = restore(wrong);
            EXPECT_EQ(2, r.status) << r.out << r.err;
            struct stat st;
            if (folder == at("empty")) {
                EXPECT_EQ(2u, E2eDirEntries(folder)) << "the refused job left something in its results folder";
            } else {
                EXPECT_NE(0, ::lstat(at("new").c_str(), &st)) << "the refused job made its results folder";
            }
            ToolRun fixed = restore(args);
            EXPECT_EQ(0, fixed.status) << fixed.out << fixed.err;
            EXPECT_FALSE(E2eResults(folder, jobId).empty());
            std::error_code ec;
            std::filesystem::remove_all(at("new"), ec);
            std::filesystem::remove_all(at("out"), ec);
            for (const auto& e : std::filesystem::directory_iterator(at("empty")))
                std::filesystem::remove_all(e.path());
        }
    }
}

// Without --results the host makes the job's results folder in the temporary folder (sticky, as
// /tmp is): a job refused before it starts takes it back and leaves nothing there, while a job that
// ran keeps it and names it. The temporary folder is a fresh one of the test's own, so that what
// is there is the jobs'.
TEST_F(HostSettings, AJobRefusedBeforeItStartsLeavesNothingInTheTemporaryFolder) {
    inPrivateMounts(
        [&] {
            ASSERT_EQ(0, ::chmod("/tmp", 01777));
            makeTree("small", "tree", {"--files", "2", "--size", "10"});
            pack({at("tree")});
            auto madeInTmp = [] {
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::directory_iterator("/tmp"))
                    if (e.path().filename().string().compare(0, 12, "fsr-restore-") == 0)
                        names.push_back(e.path().string());
                return names;
            };
            const std::vector<std::string> job{"--store",    at("store"),    "--dest",
                                               at("out"),    "--source",     at("tree") + ":2",
                                               "--settings", at("settings"), "--no-progress"};
            const struct {
                const char* name;
                std::vector<std::string> wrong;
            } cases[] = {
                {"a mistyped settings file", {"--settings", at("setings")}},
                {"an archive file the store lacks", {"--archive-id", "9"}},
                {"a destination that is not a folder", {"--dest", at("settings")}},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<std::string> args = job;
                args.insert(args.end(), c.wrong.begin(), c.wrong.end());
                ToolRun r = E2eRun("fsr-restore", args);
                EXPECT_EQ(2, r.status) << r.out << r.err;
                EXPECT_EQ(std::vector<std::string>(), madeInTmp()) << "the refused job left its results folder";
            }
            ToolRun r = E2eRun("fsr-restore", job);
            EXPECT_EQ(0, r.status) << r.out << r.err;
            const std::vector<std::string> kept = madeInTmp();
            ASSERT_EQ(1u, kept.size());
            EXPECT_NE(std::string::npos, r.out.find("  kept:      " + kept[0] + " ")) << r.out;
        },
        "/tmp");
}

// The results folder is checked before anything is made in it: another user's link in a sticky
// folder is refused, and nothing appears where it leads.
TEST_F(HostSettings, AResultsFolderBehindAnotherUsersLinkIsRefusedBeforeAnythingIsMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
    makeTree("small", "tree", {"--files", "1", "--size", "10"});
    pack({at("tree")});
    ASSERT_EQ(0, ::mkdir(at("sticky").c_str(), 01777));
    ASSERT_EQ(0, ::chmod(at("sticky").c_str(), 01777));
    ASSERT_EQ(0, ::mkdir(at("elsewhere").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(at("elsewhere").c_str(), at("sticky/results").c_str()));
    ASSERT_EQ(0, ::lchown(at("sticky/results").c_str(), 4321, 4321));
    ToolRun r = restore({"--results", at("sticky/results"), "--dest", at("out"), "--source", at("tree") + ":2"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot use results folder")) << r.err;
    EXPECT_EQ(2u, E2eDirEntries(at("elsewhere"))) << "something was made through the link";
}

// A settings file in a folder its group may write (root:adm 2775, as a shared configuration folder
// often is) is refused, and the reason names that group and what would be used; the same folder
// closed to its group is used.
TEST_F(HostSettings, ASettingsFolderItsGroupMayWriteIsNamedByItsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to a group";
    makeTree("small", "tree", {"--files", "1", "--size", "10"});
    pack({at("tree")});
    const struct group* adm = ::getgrnam("adm");
    const gid_t gid = adm ? adm->gr_gid : 4;
    const std::string named = adm ? "group adm (gid " + std::to_string(gid) + ")" : "gid 4";
    ASSERT_EQ(0, ::mkdir(at("conf").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("conf").c_str(), 0, gid));
    std::ofstream(at("conf/settings")) << E2eReadFile(at("settings"));
    ASSERT_EQ(0, ::chmod(at("conf/settings").c_str(), 0600));
    const struct {
        mode_t mode;
        int status;
        std::string says;
    } cases[] = {
        {02775, 2,
         "folder [" + at("conf") + "] may be written by the members of " + named +
             " (mode 2775); it would be used once only root or uid 0 may write it"},
        {02755, 0, "restore finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(0, ::chmod(at("conf").c_str(), c.mode));
        ToolRun r = restore({"--dest", at("out-" + std::to_string(jobId + 1)), "--source", at("tree") + ":2",
                             "--settings", at("conf/settings")});
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
    }
}

// No value the host writes into the job's settings or task file may carry a control character:
// a line break there would forge a line of its own (a task option the user never gave). The job
// is refused as a wrong argument before anything is made.
TEST_F(HostSettings, ControlCharactersNeverReachTheJobsFiles) {
    const struct {
        const char* option;
        std::string value;
    } cases[] = {
        {"--map", at("map\nschedule 7 5 true")},
        {"--results", at("results\nx")},
        {"--log", at("logs\r")},
        {"--sync-table", at("table\x1b[2J")},
        {"--sync-lock-dir", at("locks\t")},
        {"--task-option", "8=a\rb"},
        {"--db-user", "db\x7fuser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string fresh = at("fresh-results");
        ToolRun r =
            E2eRun("fsr-restore", {"--store", at("store"), "--results", fresh, "--no-progress", c.option, c.value});
        EXPECT_EQ(3, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("control character")) << r.err;
        struct stat st;
        EXPECT_NE(0, ::lstat(fresh.c_str(), &st)) << "the job went as far as its results folder";
    }
}

}  // namespace
