// A symbolic link, FIFO, device or socket that takes the place of an older item at its name does so
// whole or not at all: the new object is made beside the older one and takes its name in one step.
// Through the host program, with the preloaded fault injector failing the call that makes the new
// object (the last such call of the job, counted first): the older item stays at its name as it was,
// the item's line says it failed and no temporary name is left; without the fault the older item is
// replaced. And another user who swaps something of his in at the name while the job is about to
// put the new object there (the job held at that moment by the injector) keeps it there, and root's
// older item, which he swapped away, stays whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

constexpr time_t kOlder = 1000;           // the older item's time: the default overwrite rule replaces it
constexpr time_t kArchived = 1577880000;  // the archived item's time (2020)
constexpr uid_t kOwner = 4321;            // its owner and group (as root)

struct Kind {
    const char* what;
    mode_t type;
    const char* call;  // the call that makes it, as the injector knows it
    bool needsRoot;
};
const Kind kKinds[] = {{"link", S_IFLNK, "symlink", false},
                       {"FIFO", S_IFIFO, "mknod", false},
                       {"device", S_IFCHR, "mknod", true},
                       {"socket", S_IFSOCK, "mknod", false}};

class ReplaceWhole : public E2eRestore {
protected:
    // src/item of the kind, packed.
    void packItem(const Kind& k) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        const std::string item = at("src/item");
        switch (k.type) {
        case S_IFLNK: ASSERT_EQ(0, ::symlink("the-target", item.c_str())); break;
        case S_IFIFO: ASSERT_EQ(0, ::mkfifo(item.c_str(), 0640)); break;
        case S_IFCHR: ASSERT_EQ(0, ::mknod(item.c_str(), S_IFCHR | 0600, makedev(1, 3))); break;
        default: {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(s, 0);
            struct sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(item.size(), sizeof addr.sun_path);
            std::strcpy(addr.sun_path, item.c_str());
            ASSERT_EQ(0, ::bind(s, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr));
            ::close(s);
        }
        }
        // As root: the item is another user's, with a mode and a time of its own, all of which a
        // restored item must carry before it counts as whole.
        if (geteuid() == 0) {
            ASSERT_EQ(0, ::lchown(item.c_str(), kOwner, kOwner));
            if (k.type != S_IFLNK) {
                ASSERT_EQ(0, ::chmod(item.c_str(), 0600));
            }
            const struct timespec t[2] = {{kArchived, 0}, {kArchived, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, item.c_str(), t, AT_SYMLINK_NOFOLLOW));
        }
        pack({at("src")});
    }

    // What path holds is the whole new item of kind k: its kind, owner, mode, time and target.
    void expectWhole(const Kind& k, const std::string& path, const std::string& why) {
        struct stat now {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &now)) << why;
        EXPECT_EQ(k.type, now.st_mode & S_IFMT) << why;
        EXPECT_EQ(kOwner, now.st_uid) << why;
        EXPECT_EQ(kOwner, now.st_gid) << why;
        if (k.type != S_IFLNK) {
            EXPECT_EQ(0600u, now.st_mode & 07777) << why;
        }
        EXPECT_EQ(kArchived, now.st_mtime) << why;
        if (k.type == S_IFLNK) {
            EXPECT_TRUE(FsrIsLinkTo(path, "the-target")) << why;
        }
        if (k.type == S_IFCHR) {
            EXPECT_EQ(makedev(1, 3), now.st_rdev) << why;
        }
    }
    // What dest/src/item holds after a job that did not end well: the older file as it was
    // (older given), nothing (none was there), or the whole new item; restored says what its line
    // said.
    void expectOlderOrWhole(const Kind& k, const std::string& dest, const struct stat* older, int line,
                            const std::string& why) {
        const std::string item = dest + "/src/item";
        struct stat now {};
        if (::lstat(item.c_str(), &now) != 0) {
            EXPECT_EQ(nullptr, older) << "the older item is gone: " << why;
            EXPECT_FALSE(E2eRestoredStatus(line)) << "restored, but nothing is there: " << why;
            return;
        }
        if (older && S_ISREG(now.st_mode)) {
            EXPECT_EQ(older->st_ino, now.st_ino) << why;
            EXPECT_EQ(kOlder, now.st_mtime) << why;
            EXPECT_EQ("older\n", E2eReadFile(item)) << why;
            EXPECT_FALSE(E2eRestoredStatus(line)) << "restored, but the older item is there: " << why;
            return;
        }
        expectWhole(k, item, "a name holds a new item that is not whole: " + why);
    }

    // The older item at dest/src/item: a file of the user's with its own content and an old time.
    void plantOlder(const std::string& dest, struct stat* st) {
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
        ASSERT_TRUE(E2eWriteWithTime(dest + "/src/item", "older\n", kOlder));
        ASSERT_EQ(0, ::lstat((dest + "/src/item").c_str(), st));
    }

    struct Injected {
        ToolRun run;
        long calls = -1;
        long injected = 0;
    };
    // One job into dest with the injector preloaded: the nth call of `call` below dest fails with
    // err (nth 0: every call only counted), or with hold, waits there for the test.
    Injected runInjected(const std::string& dest, const char* call, long nth, int err,
                         const std::string& hold = std::string(), const std::vector<std::string>& more = {},
                         const std::string& under = std::string()) {
        std::string report;
        const std::vector<std::string> env = injectedJob(dest, call, nth, err, hold, report, more, under);
        Injected out;
        out.run = E2eRunProgram("/usr/bin/env", env, 600);
        expectBystandersUnchanged();
        if (sscanf(E2eReadFile(report).c_str(), "calls %ld injected %ld", &out.calls, &out.injected) != 2)
            out.calls = -1;
        return out;
    }
    // The command line of such a job (for /usr/bin/env), and the injector's report file; more: the
    // job's further arguments; under: where the calls count (dest when empty).
    std::vector<std::string> injectedJob(const std::string& dest, const char* call, long nth, int err,
                                         const std::string& hold, std::string& report,
                                         const std::vector<std::string>& more = {},
                                         const std::string& under = std::string()) {
        std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        args.insert(args.end(), more.begin(), more.end());
        const std::vector<std::string> all = restoreArgs(args);
        report = at("reports/" + std::to_string(jobId));
        std::vector<std::string> env =
            E2eWithInjector({std::string("FSR_FAULT_CALL=") + call, "FSR_FAULT_UNDER=" + (under.empty() ? dest : under),
                             "FSR_FAULT_NTH=" + std::to_string(nth), "FSR_FAULT_ERRNO=" + std::to_string(err),
                             "FSR_FAULT_REPORT=" + report});
        if (!hold.empty()) env.push_back("FSR_FAULT_HOLD=" + hold);
        env.push_back(E2eToolPath("fsr-restore"));
        env.insert(env.end(), all.begin(), all.end());
        return env;
    }
    // A job into dest killed (SIGKILL) where the nth call of `call` below dest is about to be made;
    // false when it ended before it got there.
    bool killedAt(const std::string& dest, const char* call, long nth) {
        const std::string hold = at("hold/at-" + std::to_string(jobId + 1));
        for (const std::string& fifo : {hold + ".at", hold + ".go"})
            if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
        std::string report;
        const std::vector<std::string> env = injectedJob(dest, call, nth, 0, hold, report);
        const pid_t pid = E2eStartProgram("/usr/bin/env", env, at("hold/job.out"));
        if (pid <= 0) return false;
        // Its word that it is there comes through the FIFO; the job ending first ends the wait.
        const int word = ::open((hold + ".at").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        bool held = false;
        int status = 0;
        while (word >= 0 && !held && ::waitpid(pid, &status, WNOHANG) == 0) {
            struct pollfd p {
                word, POLLIN, 0
            };
            char b;
            if (::poll(&p, 1, 200) > 0 && ::read(word, &b, 1) == 1) held = true;
        }
        if (word >= 0) ::close(word);
        if (held) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        expectBystandersUnchanged({at("hold/job.out"), at("hold/job.out.err")});
        return held;
    }

    // The names in folder that a job gives what it makes before it takes its own name.
    static std::vector<std::string> stagedNames(const std::string& folder) {
        std::vector<std::string> found;
        DIR* d = ::opendir(folder.c_str());
        if (!d) return found;
        while (struct dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, ".fsr-", 5) == 0) found.push_back(e->d_name);
        ::closedir(d);
        return found;
    }

    // What dest/src/item holds is the older file, the same one, as it was.
    void expectOlderThere(const std::string& dest, const struct stat& older, const ToolRun& r) {
        struct stat now {};
        ASSERT_EQ(0, ::lstat((dest + "/src/item").c_str(), &now)) << "the older item is gone\n" << E2E_EXPLAIN(r);
        EXPECT_TRUE(S_ISREG(now.st_mode)) << "the name holds something new\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(older.st_ino, now.st_ino);
        EXPECT_EQ(kOlder, now.st_mtime);
        EXPECT_EQ("older\n", E2eReadFile(dest + "/src/item"));
    }

    // The result lines of the last job, as its results folder holds them.
    std::string resultsText() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(results, ec))
            if (e.path().filename() == "RestoreResults.txt") text += E2eReadFile(e.path().string());
        return text;
    }
    // The status of path's line in the last job's results (-1: no line).
    int lineOf(const std::string& path) const {
        const auto lines = lastResults();
        auto it = lines.find(path);
        return it == lines.end() ? -1 : it->second;
    }
    // The host's summary line of the item at path ("failed: ..."), "" when there is none.
    static std::string summaryLine(const std::string& out, const std::string& path) {
        const size_t p = out.find("failed:    " + path + " ");
        return p == std::string::npos ? std::string() : out.substr(p, out.find('\n', p) - p);
    }
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.what; }

class ReplaceWholeKinds : public ReplaceWhole, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        ReplaceWhole::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::string(FSR_SANITIZE_BUILD) == "thread") GTEST_SKIP() << "the injector runs in the other builds";
        if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "making a device needs root";
        ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
        jobAreas = {at("reports")};
        packItem(GetParam());
    }
};

TEST_P(ReplaceWholeKinds, AFailedMakeLeavesTheOlderItemWholeAndASuccessfulOneReplacesIt) {
    const Kind& k = GetParam();
    // How many calls that make such an object a whole job makes below its destination.
    struct stat older {};
    plantOlder(at("count"), &older);
    Injected counted = runInjected(at("count"), k.call, 0, EIO);
    ASSERT_EQ(0, counted.run.status) << E2E_EXPLAIN(counted.run);
    ASSERT_GT(counted.calls, 0) << "the injector was not loaded, or nothing was made\n" << E2E_EXPLAIN(counted.run);

    // The last of them fails: the older item is at its name as it was, the line says the item
    // failed and why, and nothing is left beside it.
    plantOlder(at("fault"), &older);
    Injected failed = runInjected(at("fault"), k.call, counted.calls, EIO);
    EXPECT_EQ(1, failed.injected) << E2E_EXPLAIN(failed.run);
    EXPECT_TRUE(failed.run.status > 0 && failed.run.status <= 2) << E2E_EXPLAIN(failed.run);
    expectOlderThere(at("fault"), older, failed.run);
    EXPECT_FALSE(E2eRestoredStatus(lineOf(at("fault/src/item")))) << E2E_EXPLAIN(failed.run);
    const std::string summary = summaryLine(failed.run.out, at("fault/src/item"));
    EXPECT_NE(std::string::npos, summary.find("input/output error")) << failed.run.out;
    EXPECT_EQ(std::vector<std::string>{}, stagedNames(at("fault/src")));

    // Without it the new object is at the name, in the older item's place.
    plantOlder(at("ok"), &older);
    ToolRun replaced = restore({"--dest", at("ok"), "--source", at("src") + ":2"});
    EXPECT_EQ(0, replaced.status) << E2E_EXPLAIN(replaced);
    EXPECT_TRUE(E2eRestoredStatus(lineOf(at("ok/src/item")))) << E2E_EXPLAIN(replaced);
    struct stat now {};
    ASSERT_EQ(0, ::lstat(at("ok/src/item").c_str(), &now));
    EXPECT_EQ(k.type, now.st_mode & S_IFMT) << E2E_EXPLAIN(replaced);
    if (k.type == S_IFLNK) {
        EXPECT_TRUE(FsrIsLinkTo(at("ok/src/item"), "the-target"));
    }
    if (k.type == S_IFCHR) {
        EXPECT_EQ(makedev(1, 3), now.st_rdev);
    }
    EXPECT_EQ(std::vector<std::string>{}, stagedNames(at("ok/src")));
}

// Another user owns the folder and a file of his beside root's older item. The job is held just
// before it puts the new object at the name (its first rename there), and he swaps his file in at
// the name then: the job leaves his file there and root's file where he put it, both whole, makes
// nothing at the name, says the item failed and leaves no temporary name.
TEST_P(ReplaceWholeKinds, WhatAnotherUserSwapsInAtTheNameBeforeTheRenameStaysAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 4321;
    const std::string dest = at("out");
    struct stat older {};
    plantOlder(dest, &older);
    const std::string item = dest + "/src/item", his = dest + "/src/his";
    ASSERT_TRUE(E2eWriteWithTime(his, "his\n", kOlder));
    ASSERT_EQ(0, ::chown(his.c_str(), kOther, kOther));
    ASSERT_EQ(0, ::chown((dest + "/src").c_str(), kOther, kOther));
    // He reaches his folder and the FIFOs through which the injector holds the job.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0755));
    jobAreas.push_back(at("hold"));
    const std::string hold = at("hold/rename"), holdAt = hold + ".at", holdGo = hold + ".go";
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
        const int swapped = ::renameat2(AT_FDCWD, his.c_str(), AT_FDCWD, item.c_str(), RENAME_EXCHANGE);
        const int go = ::open(holdGo.c_str(), O_WRONLY);
        if (go < 0 || ::write(go, "g", 1) != 1) ::_exit(5);
        ::_exit(swapped == 0 ? 0 : 6);
    }
    Injected r = runInjected(dest, "rename", 1, 0, hold);
    int status = 0;
    if (::waitpid(racer, &status, WNOHANG) == 0) {
        // The job never came to the moment: he is still waiting for it.
        ::kill(racer, SIGKILL);
        ::waitpid(racer, &status, 0);
    }
    ASSERT_EQ(1, r.injected) << "the job made no rename at the name\n" << E2E_EXPLAIN(r.run);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not swap: " << status;

    struct stat now {};
    ASSERT_EQ(0, ::lstat(item.c_str(), &now)) << E2E_EXPLAIN(r.run);
    EXPECT_TRUE(S_ISREG(now.st_mode)) << "the job put its object over what he swapped in\n" << E2E_EXPLAIN(r.run);
    EXPECT_EQ(kOther, now.st_uid);
    EXPECT_EQ("his\n", E2eReadFile(item));
    ASSERT_EQ(0, ::lstat(his.c_str(), &now)) << "root's older file is gone\n" << E2E_EXPLAIN(r.run);
    EXPECT_EQ(older.st_ino, now.st_ino);
    EXPECT_EQ("older\n", E2eReadFile(his));
    EXPECT_FALSE(E2eRestoredStatus(lineOf(item))) << E2E_EXPLAIN(r.run);
    EXPECT_NE(0, r.run.status) << E2E_EXPLAIN(r.run);
    EXPECT_EQ(std::vector<std::string>{}, stagedNames(dest + "/src"));
}

// A job killed at any call of an item's placement (the call that makes it, its owner, its times,
// the rename that names it), at a free name and over an older file: the name holds the older file
// as it was, nothing, or the whole new item (never one without its owner, mode or time), and a
// rerun with the default rule finishes it, with no temporary name left.
TEST_P(ReplaceWholeKinds, AJobKilledAtAnyStepOfThePlacementLeavesTheNameAsItWasAndTheRerunFinishesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the item its owner";
    const Kind& k = GetParam();
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas.push_back(at("hold"));
    int job = 0;
    for (const bool older : {false, true}) {
        for (const char* call : {k.call, "chown", "utimens", "rename"}) {
            const std::string counted = at("count-" + std::to_string(job++));
            struct stat was {};
            if (older) plantOlder(counted, &was);
            const Injected c = runInjected(counted, call, 0, EIO);
            ASSERT_EQ(0, c.run.status) << E2E_EXPLAIN(c.run);
            for (long nth = 1; nth <= c.calls; ++nth) {
                const std::string why = std::string(older ? "over an older file" : "at a free name") + ", killed at " +
                                        call + " " + std::to_string(nth);
                SCOPED_TRACE(why);
                const std::string dest = at("killed-" + std::to_string(job++));
                if (older)
                    plantOlder(dest, &was);
                else
                    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
                ASSERT_TRUE(killedAt(dest, call, nth)) << "the job never came to the call";
                expectOlderOrWhole(k, dest, older ? &was : nullptr, -1, why);
                const ToolRun rerun = restore({"--dest", dest, "--source", at("src") + ":2"});
                EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
                expectWhole(k, dest + "/src/item", "after the rerun, " + why);
                EXPECT_EQ(std::vector<std::string>{}, stagedNames(dest + "/src"));
            }
        }
    }
}

// A step of the placement that fails (EIO or EPERM at the owner or the times, EIO at the rename
// that names it or at the removal of the older file after the exchange), at each of its calls:
// the name holds the older file as it was and the line says failed, or the whole new item and
// the line says restored; an older file the job could not remove is named on the line; a rerun
// with the default rule finishes the item and leaves no temporary name.
TEST_P(ReplaceWholeKinds, AFailedStepOfThePlacementFailsTheItemOrTheNameHoldsItWholeAndTheRerunFinishesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the item its owner";
    const Kind& k = GetParam();
    const struct {
        const char* call;
        int err;
    } faults[] = {{"chown", EIO},     {"chown", EPERM}, {"utimens", EIO},
                  {"utimens", EPERM}, {"rename", EIO},  {"unlink", EIO}};
    int job = 0;
    for (const auto& f : faults) {
        const std::string counted = at("count-" + std::to_string(job++));
        struct stat was {};
        plantOlder(counted, &was);
        const Injected c = runInjected(counted, f.call, 0, f.err);
        ASSERT_EQ(0, c.run.status) << E2E_EXPLAIN(c.run);
        for (long nth = 1; nth <= c.calls; ++nth) {
            const std::string why =
                std::string(f.call) + " " + std::to_string(nth) + " fails with " + std::strerror(f.err);
            SCOPED_TRACE(why);
            const std::string dest = at("fault-" + std::to_string(job++));
            plantOlder(dest, &was);
            const Injected r = runInjected(dest, f.call, nth, f.err);
            EXPECT_EQ(1, r.injected) << E2E_EXPLAIN(r.run);
            const int line = lineOf(dest + "/src/item");
            expectOlderOrWhole(k, dest, &was, line, why);
            // What stays under a temporary name is named on the item's line.
            const std::vector<std::string> left = stagedNames(dest + "/src");
            const std::string lines = resultsText();
            for (const std::string& name : left)
                EXPECT_NE(std::string::npos, lines.find("/src/" + name)) << name << " is named nowhere\n" << lines;
            const ToolRun rerun = restore({"--dest", dest, "--source", at("src") + ":2"});
            EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
            expectWhole(k, dest + "/src/item", "after the rerun, " + why);
            EXPECT_EQ(std::vector<std::string>{}, stagedNames(dest + "/src")) << E2E_EXPLAIN(rerun);
        }
    }
}

// A regular file replaces the older one in one exchange, then removes it from the temporary name;
// where that removal fails (EIO at each of the job's unlinks in turn), the older file stays under
// the temporary name, the file's line names it, and the next run (which finds the file whole and
// keeps it) removes it.
TEST_F(ReplaceWhole, AnOlderFileTheExchangeCouldNotRemoveIsNamedAndRemovedByTheNextRun) {
    if (std::string(FSR_SANITIZE_BUILD) == "thread") GTEST_SKIP() << "the injector runs in the other builds";
    ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
    jobAreas = {at("reports")};
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_TRUE(E2eWriteWithTime(at("src/item"), "the archived file\n", kArchived));
    pack({at("src")});
    struct stat older {};
    plantOlder(at("count"), &older);
    const Injected counted = runInjected(at("count"), "unlink", 0, EIO);
    ASSERT_EQ(0, counted.run.status) << E2E_EXPLAIN(counted.run);
    bool leftOnce = false;
    for (long nth = 1; nth <= counted.calls; ++nth) {
        SCOPED_TRACE("unlink " + std::to_string(nth) + " fails");
        const std::string dest = at("fault-" + std::to_string(nth));
        plantOlder(dest, &older);
        const Injected r = runInjected(dest, "unlink", nth, EIO);
        EXPECT_EQ("the archived file\n", E2eReadFile(dest + "/src/item")) << E2E_EXPLAIN(r.run);
        const std::string lines = resultsText();
        for (const std::string& name : stagedNames(dest + "/src")) {
            leftOnce = true;
            EXPECT_NE(std::string::npos, lines.find("/src/" + name)) << name << " is named nowhere\n" << lines;
        }
        const ToolRun rerun = restore({"--dest", dest, "--source", at("src") + ":2"});
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        EXPECT_EQ(std::vector<std::string>{}, stagedNames(dest + "/src")) << E2E_EXPLAIN(rerun);
    }
    EXPECT_TRUE(leftOnce) << "no failed removal left the older file";
}

// A small file taken for new (nothing was at its name as the items before it showed) finds its
// name taken when it is given it, after its batch's sync: the file put there meanwhile is
// judged by the job's rules as at any open, and an item that replaces it carries its whole content
// (read back from the file it was written into, which keeps no copy in memory), with no temporary
// name left.
class ReplaceWholeWriters : public E2eWithWriters<ReplaceWhole> {};

TEST_P(ReplaceWholeWriters, ASmallFileWhoseNameIsTakenBeforeItIsGivenIsJudgedAgainWithItsWholeContent) {
    if (std::string(FSR_SANITIZE_BUILD) == "thread") GTEST_SKIP() << "the injector runs in the other builds";
    ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas = {at("reports"), at("hold")};
    // Forty files found free first, so that the last one is taken for new; it alone in its folder,
    // where the injector holds the job at the first name given.
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/b").c_str(), 0755));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(
            E2eWriteWithTime(at("src/a/f" + std::to_string(100 + i)), "file " + std::to_string(i) + "\n", kArchived));
    std::string archived;
    for (int i = 0; archived.size() < 6000; ++i) archived += "line " + std::to_string(i) + " of the archived file\n";
    ASSERT_TRUE(E2eWriteWithTime(at("src/b/x"), archived, kArchived));
    pack({at("src")});
    struct Case {
        const char* what;
        const char* policy;  // the job's overwrite rule ("": its default)
        bool replaced;       // the item replaces what was put at its name
    } cases[] = {
        {"the default rule keeps a newer file", "", false},
        {"an unconditional overwrite replaces it", "always", true},
        {"a job that never overwrites keeps it", "never", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("out-" + std::to_string(++n)), item = dest + "/src/b/x";
        const std::string hold = at("hold/link-" + std::to_string(n));
        for (const std::string& fifo : {hold + ".at", hold + ".go"}) ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            char b = 0;
            const int held = ::open((hold + ".at").c_str(), O_RDONLY);
            if (held < 0 || ::read(held, &b, 1) != 1) ::_exit(4);
            const int fd = ::open(item.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const bool put = fd >= 0 && ::write(fd, "put there meanwhile\n", 20) == 20;
            if (fd >= 0) ::close(fd);
            const int go = ::open((hold + ".go").c_str(), O_WRONLY);
            if (go < 0 || ::write(go, "g", 1) != 1) ::_exit(5);
            ::_exit(put ? 0 : 6);
        }
        std::vector<std::string> more;
        if (*c.policy) more = {"--overwrite", c.policy};
        const Injected r = runInjected(dest, "link", 1, 0, hold, more, dest + "/src/b");
        int status = 0;
        if (::waitpid(racer, &status, WNOHANG) == 0) {
            // The job never gave the name: the racer still waits for it.
            ::kill(racer, SIGKILL);
            ::waitpid(racer, &status, 0);
        }
        ASSERT_EQ(1, r.injected) << "the item took its name without a link\n" << E2E_EXPLAIN(r.run);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nothing was put at the name: " << status;
        EXPECT_EQ(0, r.run.status) << E2E_EXPLAIN(r.run);
        EXPECT_EQ(c.replaced ? archived : std::string("put there meanwhile\n"), E2eReadFile(item))
            << E2E_EXPLAIN(r.run);
        EXPECT_EQ(c.replaced, E2eRestoredStatus(lineOf(item))) << resultsText();
        EXPECT_NE(-1, lineOf(item)) << resultsText();
        EXPECT_EQ("file 39\n", E2eReadFile(dest + "/src/a/f139"));
        EXPECT_EQ(std::vector<std::string>{}, stagedNames(dest + "/src/b"));
    }
}

E2E_WITH_AND_WITHOUT_WRITERS(ReplaceWholeWriters);

INSTANTIATE_TEST_SUITE_P(EachKind, ReplaceWholeKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& each) {
                             std::string name = each.param.what;
                             name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
                             return name;
                         });

}  // namespace
