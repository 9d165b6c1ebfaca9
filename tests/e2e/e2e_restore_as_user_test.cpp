// A restore as an ordinary user, end to end as root: the test makes the user, the key file and
// the enciphered password file, runs fsr-restore with --restore-as, and removes the user again.
// The restored items belong to that user, and the job cannot write where the user may not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include "FsrScratch.h"
#include "E2eRestoreAsUser.h"
#include "pipeline/ArchiveFormat.h"

namespace {

TEST_F(RestoreAsUser, FilesBelongToTheUserAndThePasswordStaysOutOfTheLog) {
    makeSource();
    ownDest("dest");
    // The agent's folder, root's: the job's record of its folders is kept there and removed at its
    // end, though the job writes as the user.
    std::ofstream(at("settings"), std::ios::app) << "[FileSystemAgent]\ndAGENTDIR=" << at("agent") << "\n";
    jobAreas.push_back(at("agent"));
    ToolRun r = restoreAs("dest");
    ASSERT_EQ(0, r.status) << r.out << r.err << lastLog();
    EXPECT_EQ(2u, E2eDirEntries(at("agent/RestoreRestart/Folders"))) << "the record was not made or not removed";
    for (const char* rel : {"dest/src", "dest/src/top", "dest/src/d", "dest/src/d/f"}) expectOwnedByUser(rel);
    EXPECT_EQ("inner\n", E2eReadFile(at("dest/src/d/f")));
    const std::string log = lastLog();
    EXPECT_NE(std::string::npos, log.find("impersonate user=" + user));
    EXPECT_EQ(std::string::npos, log.find(kRestoreUserPassword));
    EXPECT_EQ(std::string::npos, r.out.find(kRestoreUserPassword));
}

TEST_F(RestoreAsUser, TheJobCannotWriteWhereTheUserMayNot) {
    makeSource();
    // A destination of root's that the user may not write: the job fails before any item.
    ASSERT_EQ(0, ::mkdir(at("rootdest").c_str(), 0755));
    ToolRun r = restoreAs("rootdest");
    EXPECT_EQ(2, r.status) << r.out << lastLog();
    EXPECT_EQ(2u, E2eDirEntries(at("rootdest")));
    // A destination still to be made is judged by its nearest existing folder: below root's folder
    // the job is refused with the privileges reason before any item, which names the user and the
    // destination, and is its one reason; below the user's own folder it is made and restored.
    const struct {
        const char* what;
        const char* dest;
        int status;
        std::string told;
    } missing[] = {
        {"below root's folder", "rootdest/new/deeper", 2,
         "  reason:    Restore: Insufficient privileges to restore to path. The restore user " + user + " (uid " +
             std::to_string(uid) + ") may not write in " + at("rootdest/new/deeper") + ".\n"},
        {"below the user's folder", "userdest/new", 0, "restore finished\n"},
    };
    ownDest("userdest");
    for (const auto& c : missing) {
        SCOPED_TRACE(c.what);
        ToolRun m = restoreAs(c.dest);
        EXPECT_EQ(c.status, m.status) << m.out << lastLog();
        EXPECT_NE(std::string::npos, m.out.find(c.told)) << m.out;
        EXPECT_EQ(std::string::npos, m.out.find("  failed:")) << m.out;
        EXPECT_EQ(std::string::npos, m.out.find("  controller:")) << m.out;
    }
    EXPECT_EQ(2u, E2eDirEntries(at("rootdest")));
    expectOwnedByUser("userdest/new/src/top");
    // The user's destination with a folder of root's inside: its items fail, the others are restored.
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("dest/src").c_str(), uid, gid));
    ASSERT_EQ(0, ::mkdir(at("dest/src/d").c_str(), 0755));
    r = restoreAs("dest");
    EXPECT_EQ(1, r.status) << r.out << lastLog();
    expectOwnedByUser("dest/src/top");
    EXPECT_NE(0, ::access(at("dest/src/d/f").c_str(), F_OK)) << "nothing is written into root's folder";
}

// Another user's file in a sticky folder, which the restore user may write but neither replace
// nor give its times: written in place, a kill or failure would leave it cut short with a time
// that a later run takes for newer. It keeps its content and its line says why; the job's other
// items are restored.
TEST_F(RestoreAsUser, AFileTheUserMayWriteButNotReplaceKeepsItsContentAndSaysWhy) {
    makeSource();
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(at("dest/src").c_str(), 01777));  // root's, sticky, open to all
    ASSERT_TRUE(E2eWriteWithTime(at("dest/src/top"), "older top", 1000));
    ASSERT_EQ(0, ::chmod(at("dest/src/top").c_str(), 0666));  // root's, which the user may write
    ToolRun r = restoreAs("dest");
    EXPECT_EQ(1, r.status) << r.out << lastLog();
    EXPECT_EQ("older top", E2eReadFile(at("dest/src/top")));
    struct stat st;
    ASSERT_EQ(0, ::lstat(at("dest/src/top").c_str(), &st));
    EXPECT_EQ(1000, st.st_mtime);
    EXPECT_EQ(0u, st.st_uid);
    const auto lines = lastResults();
    auto it = lines.find(at("dest/src/top"));
    ASSERT_NE(it, lines.end()) << r.out;
    EXPECT_FALSE(E2eRestoredStatus(it->second));
    EXPECT_NE(std::string::npos, r.out.find("Permission denied at the destination.")) << r.out;
    EXPECT_EQ("inner\n", E2eReadFile(at("dest/src/d/f")));
    expectOwnedByUser("dest/src/d/f");
}

// The user's own file in a folder of root's that the user may not write: nothing can be made
// beside it, but the user may write it and set its times, so it is restored in place; root's file
// beside it fails with the permission cause and keeps its content. A cut in its data leaves it
// with a time before any archived one (never taken for whole), and a rerun under the default rule
// restores it.
TEST_F(RestoreAsUser, TheUsersOwnFileInAFolderTheUserMayNotWriteIsRestoredInPlace) {
    jobAreas.push_back(at("store"));  // packed again after the cut
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/d").c_str(), 0755));
    const std::string data(100000, 'f');
    std::ofstream(at("src/d/f")) << data;
    std::ofstream(at("src/d/g")) << "g\n";
    pack({at("src")});
    struct stat archived;
    ASSERT_EQ(0, ::lstat(at("src/d/f").c_str(), &archived));

    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("dest/src").c_str(), uid, gid));
    ASSERT_EQ(0, ::mkdir(at("dest/src/d").c_str(), 0755));  // root's: the user may not write it
    auto older = [&](const std::string& rel, bool users) {
        ASSERT_TRUE(E2eWriteWithTime(at(rel), "older\n", 1000));
        if (users) {
            ASSERT_EQ(0, ::chown(at(rel).c_str(), uid, gid));
        }
    };
    older("dest/src/d/f", true);
    older("dest/src/d/g", false);
    ToolRun r = restoreAs("dest");
    EXPECT_EQ(1, r.status) << r.out << lastLog();
    EXPECT_TRUE(E2eReadFile(at("dest/src/d/f")) == data) << "the user's own file was not restored";
    expectOwnedByUser("dest/src/d/f");
    struct stat st;
    ASSERT_EQ(0, ::lstat(at("dest/src/d/f").c_str(), &st));
    EXPECT_EQ(archived.st_mtime, st.st_mtime);
    EXPECT_EQ("older\n", E2eReadFile(at("dest/src/d/g")));
    EXPECT_NE(std::string::npos, r.out.find("Permission denied at the destination.")) << r.out;
    auto lines = lastResults();
    EXPECT_TRUE(lines.count(at("dest/src/d/f")) && E2eRestoredStatus(lines[at("dest/src/d/f")])) << r.out;
    EXPECT_TRUE(lines.count(at("dest/src/d/g")) && !E2eRestoredStatus(lines[at("dest/src/d/g")])) << r.out;

    // The archive file cut inside the file's data: the file fails, with a time before any
    // archived one.
    older("dest/src/d/f", true);
    {
        ArchiveIndexFile index;
        ASSERT_TRUE(index.open(ArchiveIndexPath(at("store"), 1))) << index.error();
        uint64_t at_f = 0;
        ASSERT_TRUE(index.offsetOf(at("src/d/f"), &at_f));
        ASSERT_EQ(0, ::truncate(ArchiveFilePath(at("store"), 1).c_str(), off_t(at_f + 50000)));
    }
    r = restoreAs("dest");
    EXPECT_EQ(2, r.status) << r.out << lastLog();
    ASSERT_EQ(0, ::lstat(at("dest/src/d/f").c_str(), &st));
    EXPECT_LT(st.st_mtime, archived.st_mtime) << "a cut file looks newer than the archived one";
    lines = lastResults();
    EXPECT_FALSE(lines.count(at("dest/src/d/f")) && E2eRestoredStatus(lines[at("dest/src/d/f")])) << r.out;

    // The whole archive again: the default rule restores what the cut left.
    std::error_code ec;
    std::filesystem::remove_all(at("store"), ec);
    ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
    pack({at("src")});
    r = restoreAs("dest");
    EXPECT_EQ(1, r.status) << r.out << lastLog();
    EXPECT_TRUE(E2eReadFile(at("dest/src/d/f")) == data) << "the cut file was taken for whole or newer";
}

// The same file written in place by a job killed in its data, with no agent folder set (no folder
// record): every write moved its time past the archived one, yet the rerun under the default rule
// takes it for the killed job's cut work and restores it whole, with its archived time.
TEST_F(RestoreAsUser, TheUsersOwnFileCutInPlaceByAKillIsRestoredByTheRerun) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/d").c_str(), 0755));
    const std::string data(3u << 20, 'f');
    ASSERT_TRUE(E2eWriteWithTime(at("src/d/f"), data, 1600000000));
    pack({at("src")});
    struct stat archived;
    ASSERT_EQ(0, ::lstat(at("src/d/f").c_str(), &archived));
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("dest/src").c_str(), uid, gid));
    ASSERT_EQ(0, ::mkdir(at("dest/src/d").c_str(), 0755));  // root's: the user may not write it
    ASSERT_TRUE(E2eWriteWithTime(at("dest/src/d/f"), "older\n", 1000));
    ASSERT_EQ(0, ::chown(at("dest/src/d/f").c_str(), uid, gid));

    // Held inside the file, the item after the two folders (added to the settings, which hold the
    // user's key too, and taken out again for the rerun).
    jobAreas.push_back(at("settings"));
    const std::string settings = E2eReadFile(at("settings"));
    std::ofstream(at("settings"), std::ios::app) << "[Datamover]\nnHoldAfterItems=2\n";
    const std::vector<std::string> args = restoreArgs(
        {"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at("pw")}, false);
    const pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), args, at("host.out"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
    // Its first bytes are in the file before the kill.
    EXPECT_TRUE(E2eAwaitText(at("dest/src/d/f"), "ffff", pid)) << lastLog();
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    E2eWait(pid, 300);
    expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    struct stat st;
    ASSERT_EQ(0, ::lstat(at("dest/src/d/f").c_str(), &st));
    ASSERT_GT(st.st_mtime, archived.st_mtime) << "the row needs a cut file newer than the archived one";
    ASSERT_NE(data.size(), static_cast<size_t>(st.st_size)) << "the kill came after the file was whole";

    std::ofstream(at("settings"), std::ios::trunc) << settings;
    ToolRun r = restoreAs("dest");
    EXPECT_EQ(0, r.status) << r.out << lastLog();
    EXPECT_TRUE(E2eReadFile(at("dest/src/d/f")) == data) << "the cut file was taken for newer work";
    ASSERT_EQ(0, ::lstat(at("dest/src/d/f").c_str(), &st));
    EXPECT_EQ(archived.st_mtime, st.st_mtime);
    expectOwnedByUser("dest/src/d/f");
    // Whole again, it is the user's file as any other: a later rerun leaves it.
    r = restoreAs("dest");
    EXPECT_EQ(0, r.status) << r.out << lastLog();
    auto lines = lastResults();
    EXPECT_TRUE(lines.count(at("dest/src/d/f")) && !E2eRestoredStatus(lines[at("dest/src/d/f")])) << r.out;
}

// A restore user's new file is written apart from its name too: a job killed while it writes a
// large file leaves nothing cut short at the file's name.
TEST_F(RestoreAsUser, AKilledJobLeavesNoFileCutShortAtItsName) {
    makeTree("large", "src", {"--files", "1", "--size", "67108864"});
    pack({at("src")});
    ownDest("dest");
    // Held inside the file, the item after the folder: the job cannot finish it before the kill.
    // (Added to the settings: they hold the user's key too.)
    std::ofstream(at("settings"), std::ios::app) << "[Datamover]\nnHoldAfterItems=1\n";
    const std::vector<std::string> args = restoreArgs(
        {"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at("pw")}, false);
    pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), args, at("host.out"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    E2eWait(pid, 300);
    expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    struct stat st;
    if (::lstat(at("dest/src/large0").c_str(), &st) != 0) return;  // nothing at the name: as it should be
    ADD_FAILURE() << "the file's name holds " << st.st_size << " bytes of a file cut short";
}

// A job acting as the user has no writer threads (the id switches are the process's), yet its
// small files are made durable a batch at a time, not one sync a file, and each is whole.
TEST_F(RestoreAsUser, ManySmallFilesAreMadeDurableABatchAtATime) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    makeTree("small", "src", {"--files", "300"});
    pack({at("src")});
    ownDest("dest");
    const std::string trace = at("trace");
    jobAreas.push_back(trace);
    std::vector<std::string> all{"-f",
                                 "-qq",
                                 "-E",
                                 "ASAN_OPTIONS=detect_leaks=0",
                                 "-e",
                                 "trace=syncfs,fdatasync,fsync",
                                 "-o",
                                 trace,
                                 E2eToolPath("fsr-restore")};
    const std::vector<std::string> args = restoreArgs(
        {"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at("pw")}, false);
    all.insert(all.end(), args.begin(), args.end());
    ToolRun r = E2eRunProgram("/usr/bin/strace", all, 600);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    size_t syncs = 0;
    std::istringstream in(E2eReadFile(trace));
    for (std::string line; std::getline(in, line);)
        if (line.find("sync") != std::string::npos) ++syncs;
    EXPECT_GE(syncs, 3u) << "the files' data was not made durable before they took their names";
    EXPECT_LE(syncs, 300u / 16) << "about one sync a file";
    ToolRun c = compare(at("src"), at("dest/src"), {"--skip", "blocks,atime,owner"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
    expectOwnedByUser("dest/src");
}

// A user the job cannot restore as fails the job before any item, and its reason says, after the
// fixed words, what is wrong and what would work (never the password): a wrong password, a locked
// account, an unknown user, a key file in a folder others may swap. The right password still works.
TEST_F(RestoreAsUser, AWrongPasswordFailsTheJobBeforeAnyItem) {
    makeSource();
    passwordFile("wrong", "Lantern-Orbit-0000");
    const std::string fixed = "  reason:    Restore: Error impersonating as user. The restore user cannot be used: ";
    const std::string key = at("key");
    struct Case {
        const char* what;
        std::function<void()> set;   // makes the case
        std::function<void()> undo;  // puts things back
        std::string user;            // empty: the test's account
        const char* pw;
        std::string says;  // empty: the job works
    } cases[] = {
        {"a wrong password", [] {}, [] {}, "", "wrong",
         "the password check for [" + user + "] refused it: wrong password; give the account's current password."},
        {"a locked account", [&] { ASSERT_EQ(0, std::system(("/usr/sbin/usermod -L " + user).c_str())); },
         [&] { ASSERT_EQ(0, std::system(("/usr/sbin/usermod -U " + user).c_str())); }, "", "pw",
         "the password check for [" + user + "] refused it: account locked; unlock the account"},
        {"an unknown user", [] {}, [] {}, "fsr-no-such-user", "pw",
         "this host has no account named [fsr-no-such-user]; name an account of this host."},
        // Root's link to the key, which lies in a folder any user may write: another key (or
        // none) could be put there.
        {"a key file in a folder others may swap",
         [&] {
             ASSERT_EQ(0, ::mkdir(at("open").c_str(), 0777));
             ASSERT_EQ(0, ::chmod(at("open").c_str(), 0777));
             ASSERT_EQ(0, ::rename(key.c_str(), at("open/key").c_str()));
             ASSERT_EQ(0, ::symlink(at("open/key").c_str(), key.c_str()));
         },
         [&] {
             ASSERT_EQ(0, ::unlink(key.c_str()));
             ASSERT_EQ(0, ::rename(at("open/key").c_str(), key.c_str()));
         },
         "", "pw",
         "the password key file [" + key + "] cannot be used: folder [" + at("open") +
             "] may be written by any user (mode 0777); it would be used once only root or uid 0 may write it."},
        {"the right password", [] {}, [] {}, "", "pw", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = "dest" + std::to_string(jobId + 1);
        ownDest(dest);
        c.set();
        if (HasFatalFailure()) return;
        ToolRun r = restore({"--dest", at(dest), "--source", at("src") + ":2", "--restore-as",
                             c.user.empty() ? user : c.user, "--password-file", at(c.pw)},
                            false);
        c.undo();
        if (c.says.empty()) {
            EXPECT_EQ(0, r.status) << r.out << lastLog();
            expectOwnedByUser(dest + "/src/top");
            continue;
        }
        EXPECT_EQ(2, r.status) << r.out << lastLog();
        EXPECT_NE(std::string::npos, r.out.find(fixed + c.says)) << r.out;
        EXPECT_EQ(2u, E2eDirEntries(at(dest)));
        EXPECT_EQ(std::string::npos, (r.out + r.err + lastLog()).find("Lantern-Orbit-")) << "a password is shown";
    }
}

// A folder whose mode denies its owner write still gets its contents: it is restored writable
// and takes its own mode and times at the end of the job.
TEST_F(RestoreAsUser, AReadOnlyFolderGetsItsContentsAndThenItsMode) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/ro").c_str(), 0755));
    std::ofstream(at("src/ro/f")) << "kept\n";
    ASSERT_EQ(0, ::chmod(at("src/ro/f").c_str(), 0444));
    ASSERT_EQ(0, ::chmod(at("src/ro").c_str(), 0555));
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/ro").c_str(), times, 0));
    pack({at("src")});
    ownDest("dest");
    ToolRun r = restoreAs("dest");
    ASSERT_EQ(0, r.status) << r.out << lastLog();
    EXPECT_EQ("kept\n", E2eReadFile(at("dest/src/ro/f")));
    struct stat st;
    ASSERT_EQ(0, ::lstat(at("dest/src/ro").c_str(), &st));
    EXPECT_TRUE(FsrHasMode(at("dest/src/ro"), 0555u));
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    EXPECT_EQ(uid, st.st_uid);
}

// A folder of root's at an archived folder's name is left as it is: the job's deferred folder
// times and modes are made only where the restore user could make them itself.
TEST_F(RestoreAsUser, AFolderOfRootsKeepsItsTimesAndMode) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/d").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(at("src/d").c_str(), 0555));
    struct timespec archived[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/d").c_str(), archived, 0));
    pack({at("src")});
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("dest/src").c_str(), uid, gid));
    ASSERT_EQ(0, ::mkdir(at("dest/src/d").c_str(), 0750));
    // Only the modification time is looked at: reading the folder may move its access time on.
    struct timespec roots[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("dest/src/d").c_str(), roots, 0));
    ToolRun r = restoreAs("dest");
    ASSERT_NE(-1, r.status) << r.out << lastLog();
    struct stat st;
    ASSERT_EQ(0, ::lstat(at("dest/src/d").c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec) << lastLog();
    EXPECT_TRUE(FsrHasMode(at("dest/src/d"), 0750u));
    EXPECT_EQ(0u, st.st_uid);
}

// Whether path carries an access ACL beyond its mode (an entry of some user or group).
bool HasExtendedAcl(const std::string& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// The agent's own folders are left as they were: the restore user gets no rights on the log folder,
// its files and lock folder, the temporary folder or the install home (the engine writes its logs
// through descriptors it opened before it took the user's ids), the temporary folder's marker stays,
// and the search rights on the job-results folders last only as long as the job.
TEST_F(RestoreAsUser, TheAgentsFoldersAreLeftAsTheyWere) {
    makeSource();
    ownDest("dest");
    for (const char* d : {"agent", "agent/log", "agent/log/locks", "agent/temp", "agent/home", "agent/home/sshf"})
        ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0700)) << d;
    std::ofstream(at("agent/log/hbcl.log")) << "a line of an earlier job\n";
    std::ofstream(at("agent/log/PerformanceMetrics.log")) << "figures of an earlier job\n";
    ASSERT_EQ(0, ::chmod(at("agent/log/hbcl.log").c_str(), 0600));
    ASSERT_EQ(0, ::chmod(at("agent/log/PerformanceMetrics.log").c_str(), 0640));
    std::ofstream(at("agent/temp/use_tessaly_group")).close();
    std::ofstream(at("settings"), std::ios::app)
        << "[Base]\ndTESSALYTEMPDIR=" << at("agent/temp") << "\ndBASEHOME=" << at("agent/home")
        << "\n[EventManager]\nnLOGLEVEL=4\n[Fieldkit]\nnPerfCounters=1\nnPerfCountersPerFile=1\n";
    const char* agent[] = {"agent/log",       "agent/log/hbcl.log", "agent/log/PerformanceMetrics.log",
                           "agent/log/locks", "agent/temp",         "agent/home",
                           "agent/home/sshf"};
    std::map<std::string, struct stat> before;
    for (const char* rel : agent) ASSERT_EQ(0, ::lstat(at(rel).c_str(), &before[rel])) << rel;

    ToolRun r = restore({"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file",
                         at("pw"), "--log", at("agent/log")},
                        false);
    const std::string log = E2eReadFile(at("agent/log/hbcl.log"));
    ASSERT_EQ(0, r.status) << r.out << r.err << log;
    EXPECT_EQ("inner\n", E2eReadFile(at("dest/src/d/f")));
    for (const char* rel : agent) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st)) << rel;
        EXPECT_EQ(before[rel].st_mode, st.st_mode) << rel;
        EXPECT_FALSE(HasExtendedAcl(at(rel))) << rel << " was opened to the restore user";
    }
    for (const std::string& d : {results, results + "/HB_JobResults"})
        EXPECT_FALSE(HasExtendedAcl(d)) << d << " stays open to the restore user after the job";
    EXPECT_EQ(0, ::access(at("agent/temp/use_tessaly_group").c_str(), F_OK));
    EXPECT_NE(0, ::access(at("agent/temp/use_tessaly_group.bak").c_str(), F_OK));
    // The lines and figures written while the job ran as the user are in the agent's files.
    EXPECT_EQ(0u, log.find("a line of an earlier job\n"));
    const size_t asUser = log.find("impersonating with user uid [" + std::to_string(uid) + "]");
    EXPECT_NE(std::string::npos, asUser) << log;
    EXPECT_NE(std::string::npos, log.find("Exiting the readPipeline thread", asUser)) << log;
    EXPECT_EQ(std::string::npos, r.err.find("log file not written")) << r.err;
    const std::string figures = E2eReadFile(at("agent/log/PerformanceMetrics.log"));
    EXPECT_EQ(0u, figures.find("figures of an earlier job\n"));
    EXPECT_NE(std::string::npos, figures.find(": file [")) << figures;
}

// A start-up that fails after the restore user was given access takes it back as well.
TEST_F(RestoreAsUser, AStartUpThatFailsTakesTheUsersAccessBack) {
    makeSource();
    ownDest("dest");
    // A sync job whose lock folder is a symbolic link: start-up refuses it after the identity check.
    ASSERT_EQ(0, ::mkdir(at("realLocks").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(at("realLocks").c_str(), at("locks").c_str()));
    std::ofstream(at("sync.tab")) << "job " << jobId + 1 << " \"" << at("dest") << "\" 1500000000 1 0 0\nmap "
                                  << jobId + 1 << " \"" << at("src") << "\" \"" << at("dest/src") << "\"\n";
    ASSERT_EQ(0, ::chmod(at("sync.tab").c_str(), 0600));
    ToolRun r =
        restore({"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at("pw"),
                 "--overwrite", "always", "--sync-table", at("sync.tab"), "--sync-lock-dir", at("locks")},
                false);
    EXPECT_EQ(2, r.status) << r.out << lastLog();
    ASSERT_NE(std::string::npos, lastLog().find("impersonate user=" + user)) << "failed before the access was given";
    for (const std::string& d : {results, results + "/HB_JobResults"})
        EXPECT_FALSE(HasExtendedAcl(d)) << d << " stays open to the restore user\n" << lastLog();
    EXPECT_EQ(2u, E2eDirEntries(at("dest")));
}

// A socket node bound at path.
void BindSocket(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    EXPECT_EQ(0, ::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << path;
    ::close(s);
}

// Settings the job reads only once it acts as the user (at its first socket, its first owner and
// mode, its first data scanned for holes) are the job's own, though the host keeps them for root
// alone: here in a results folder the user is granted nothing on (its folder may be written by
// anyone). Each row sets one setting and shows it taken; none is named as unread.
TEST_F(RestoreAsUser, SettingsReadOnceTheJobActsAsTheUserAreTheJobsOwn) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    BindSocket(at("src/sock"));
    std::ofstream(at("src/plain")) << "plain\n";
    std::ofstream(at("src/writeonly")) << "the owner may not read it\n";
    ASSERT_EQ(0, ::chmod(at("src/writeonly").c_str(), 0200));
    // Data, a zero run too short for a hole under a large write block, data (too large for the
    // small-file path).
    std::ofstream(at("src/zeros")) << std::string(4096, 'd') << std::string(16384, '\0') << std::string(2u << 20, 'd');
    // The user's own items: the job may be told to restore nothing else.
    for (const char* rel : {"src", "src/sock", "src/plain", "src/writeonly", "src/zeros"})
        ASSERT_EQ(0, ::lchown(at(rel).c_str(), uid, gid)) << rel;
    pack({at("src")});
    ASSERT_EQ(0, ::mkdir(at("open").c_str(), 01777));
    ASSERT_EQ(0, ::chmod(at("open").c_str(), 01777));
    resultsIn = at("open");
    const std::string base = E2eReadFile(at("settings"));

    struct Row {
        const char* setting;
        const char* text;  // the settings it adds
        int status;
        std::function<void(const std::string& dest, const std::string& log)> taken;
    } rows[] = {
        {"nRestoreSockets", "[FileSystemAgent]\nnRestoreSockets=1\n", 0,
         [&](const std::string& dest, const std::string&) {
             struct stat st;
             EXPECT_TRUE(::lstat(at(dest + "/src/sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                 << "the socket was skipped";
         }},
        {"nRestoreOnlyUserData", "[FileSystemAgent]\nnRestoreOnlyUserData=1\n", 0,
         [&](const std::string& dest, const std::string&) {
             EXPECT_NE(0, ::access(at(dest + "/src/writeonly").c_str(), F_OK)) << "a file the user may not read";
             const auto lines = lastResults();
             EXPECT_TRUE(lines.count(at(dest + "/src/writeonly")) &&
                         !E2eRestoredStatus(lines.at(at(dest + "/src/writeonly"))));
             EXPECT_EQ("plain\n", E2eReadFile(at(dest + "/src/plain")));
         }},
        {"preventStickyBeforeWrite", "[FileSystemAgent]\npreventStickyBeforeWrite=yes\n", 0,
         [&](const std::string&, const std::string& log) {
             EXPECT_NE(std::string::npos, log.find("Will not enforce sticky bits before writing the data."));
         }},
        {"ignoreChownErrors", "[FileSystemAgent]\nignoreChownErrors=1\n", 0,
         [&](const std::string&, const std::string& log) {
             EXPECT_NE(std::string::npos, log.find("Registry set to ignore EINVAL errors."));
         }},
        {"nIbrixEnabled", "[FileSystemAgent]\nnIbrixEnabled=1\n", 0,
         [&](const std::string&, const std::string& log) {
             EXPECT_NE(std::string::npos, log.find("IBRIX restore enabled."));
         }},
        {"RestoreUserGroupForSync", "[FileSystemAgent]\nRestoreUserGroupForSync=0\n", 0,
         [&](const std::string&, const std::string& log) {
             EXPECT_NE(std::string::npos,
                       log.find("Additional Setting [FileSystemAgent]/[RestoreUserGroupForSync]=[0] is set"));
         }},
        // Zero runs of 1 KiB and more become holes; one write is at least the block.
        {"nBlockSize", "[Fieldkit]\nOptimizeRunLengths=1024\nnBlockSize=1048576\n", 0,
         [&](const std::string&, const std::string& log) {
             EXPECT_NE(std::string::npos, log.find("toWrite<blocksize (4096<1048576)"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        std::ofstream(at("settings"), std::ios::trunc) << base << "[EventManager]\nnLOGLEVEL=4\n" << row.text;
        const std::string dest = "dest" + std::to_string(jobId + 1);
        ownDest(dest);
        ToolRun r = restoreAs(dest);
        const std::string log = lastLog();
        EXPECT_EQ(row.status, r.status) << r.out;
        EXPECT_NE(std::string::npos, log.find("impersonating with user uid [" + std::to_string(uid) + "]"));
        EXPECT_EQ(std::string::npos, r.out.find("could not be read")) << r.out;
        row.taken(dest, log);
    }
}

// A set-user-id or set-group-id bit is kept where the file gets the owner (group) the archive
// gave it, whoever runs the job: the restore user could set it on its own file itself. Where the
// file gets another owner (another user's file restored as this one) the bit goes. Small files and
// large ones alike, though a write by anyone but root takes the bits off a file; both engines.
TEST_F(RestoreAsUser, SetIdBitsStayWhereTheFileGetsItsArchivedOwner) {
    const size_t large = 3u << 20;
    struct Row {
        const char* name;
        bool usersOwn;  // archived owner and group: the restore user's, else root's
        mode_t mode;
        size_t size;
        bool asUser;  // the job acts as the user; else root's job
        mode_t expected;
    } rows[] = {
        {"own-suid-small", true, 04755, 6, true, 04755},
        {"own-suid-large", true, 04755, large, true, 04755},
        {"own-sgid-small", true, 02755, 6, true, 02755},
        {"own-both-large", true, 06750, large, true, 06750},
        {"roots-suid-small", false, 04755, 6, true, 0755},
        {"roots-sgid-large", false, 02755, large, true, 0755},
        {"own-suid-small-by-root", true, 04755, 6, false, 04755},
        {"own-suid-large-by-root", true, 04755, large, false, 04755},
    };
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("src").c_str(), uid, gid));
    for (const Row& row : rows) {
        const std::string f = at(std::string("src/") + row.name);
        std::ofstream(f) << std::string(row.size, 'x');
        if (row.usersOwn) {
            ASSERT_EQ(0, ::chown(f.c_str(), uid, gid));
        }
        ASSERT_EQ(0, ::chmod(f.c_str(), row.mode));
    }
    pack({at("src")});
    // The same tree interleaved, in a store of its own, for the index-free engine.
    ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
    ToolRun packed = E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
    ASSERT_EQ(0, packed.status) << packed.out << packed.err;
    // Items whose paths are longer than 1,024 bytes go through the long-path calls.
    std::string longPath = "asuser-long";
    for (int i = 0; i < 5; ++i) longPath += "/" + std::string(220, static_cast<char>('k' + i));
    for (const bool indexFree : {false, true}) {
        SCOPED_TRACE(indexFree ? "index-free engine" : "main engine");
        const std::string engine = indexFree ? "-if" : "";
        auto job = [&](const std::string& dest, bool asUser) {
            std::vector<std::string> extra{"--dest", at(dest), "--source", at("src") + ":2"};
            if (asUser) extra.insert(extra.end(), {"--restore-as", user, "--password-file", at("pw")});
            std::vector<std::string> args = restoreArgs(extra, false);
            if (indexFree) {
                args[1] = at("istore");
                args.push_back("--index-free");
            }
            ToolRun r = E2eRun("fsr-restore", args, 600);
            EXPECT_EQ(0, r.status) << r.out << lastLog();
            expectBystandersUnchanged();
        };
        ownDest("asuser" + engine);
        job("asuser" + engine, true);
        ASSERT_EQ(0, ::mkdir(at("byroot" + engine).c_str(), 0755));
        job("byroot" + engine, false);
        if (!indexFree) {
            ownDest("asuser-long");
            job(longPath, true);
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string rel = (row.asUser ? "asuser" : "byroot") + engine + "/src/" + row.name;
            if (!indexFree && row.asUser) {
                struct stat st;
                ASSERT_EQ(0, ::lstat(at(longPath + "/src/" + row.name).c_str(), &st)) << "at a long path";
                EXPECT_EQ(row.expected, st.st_mode & 07777) << "at a long path: " << std::oct << (st.st_mode & 07777);
            }
            struct stat st;
            ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st));
            EXPECT_EQ(row.expected, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(row.size, static_cast<size_t>(st.st_size));
            if (row.asUser) {
                expectOwnedByUser(rel);
            }
        }
    }
}

// A password file that is a FIFO (or anything but a regular file) fails the job at once with the
// cause; the host program never waits on it.
class HostPasswordFile : public E2eRestore {};

TEST_F(HostPasswordFile, APasswordFileThatIsNotARegularFileFailsAtOnce) {
    const std::string fifo = at("pw");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Only a hang reaches this bound.
    ToolRun r = E2eRun("fsr-restore",
                       restoreArgs({"--dest", at("dest"), "--restore-as", "nobody", "--password-file", fifo}), 60);
    expectBystandersUnchanged();
    ASSERT_NE(-1, r.status) << "the host program did not end\n" << r.out << r.err;
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              (r.out + r.err).find("cannot read the password file: [" + fifo + "] is not a regular file"))
        << r.out << r.err;
}

}  // namespace
