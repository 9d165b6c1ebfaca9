// A restore as an ordinary user, end to end as root: the test makes the user, the key file and
// the enciphered password file, runs fsr-restore with --restore-as, and removes the user again.
// The restored items belong to that user, and the job cannot write where the user may not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>

#include "FsrScratch.h"
#include "E2eRestoreAsUser.h"

namespace {

TEST_F(RestoreAsUser, FilesBelongToTheUserAndThePasswordStaysOutOfTheLog) {
    makeSource();
    ownDest("dest");
    ToolRun r = restoreAs("dest");
    ASSERT_EQ(0, r.status) << r.out << r.err << lastLog();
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

// A restore user's new file is written apart from its name too: a job killed while it writes a
// large file leaves nothing cut short at the file's name.
TEST_F(RestoreAsUser, AKilledJobLeavesNoFileCutShortAtItsName) {
    makeTree("large", "src", {"--files", "1", "--size", "67108864"});
    pack({at("src")});
    ownDest("dest");
    const std::vector<std::string> args = restoreArgs(
        {"--dest", at("dest"), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at("pw")}, false);
    pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), args, at("host.out"));
    ASSERT_GT(pid, 0);
    // Killed once the file is being written: its folder holds something besides "." and ".." (a
    // staged file or the file).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (E2eDirEntries(at("dest/src")) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    E2eWait(pid, 300);
    struct stat st;
    if (::lstat(at("dest/src/large0").c_str(), &st) != 0) return;  // nothing at the name: as it should be
    if (st.st_size == 67108864 && E2eReadFile(at("dest/src/large0")) == E2eReadFile(at("src/large0")))
        GTEST_SKIP() << "the file was whole before the kill arrived";
    ADD_FAILURE() << "the file's name holds " << st.st_size << " bytes of a file cut short";
}

TEST_F(RestoreAsUser, AWrongPasswordFailsTheJobBeforeAnyItem) {
    makeSource();
    ownDest("dest");
    passwordFile("wrong", "Lantern-Orbit-0000");
    ToolRun r = restoreAs("dest", "wrong");
    EXPECT_EQ(2, r.status) << r.out << lastLog();
    EXPECT_NE(std::string::npos, r.out.find("Restore: Error impersonating as user."));
    EXPECT_EQ(2u, E2eDirEntries(at("dest")));
    EXPECT_EQ(std::string::npos, lastLog().find("Lantern-Orbit-0000"));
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

// A password file that is a FIFO (or anything but a regular file) fails the job at once with the
// cause; the host program never waits on it.
class HostPasswordFile : public E2eRestore {};

TEST_F(HostPasswordFile, APasswordFileThatIsNotARegularFileFailsAtOnce) {
    const std::string fifo = at("pw");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Only a hang reaches this bound.
    ToolRun r = E2eRun("fsr-restore",
                       restoreArgs({"--dest", at("dest"), "--restore-as", "nobody", "--password-file", fifo}), 60);
    ASSERT_NE(-1, r.status) << "the host program did not end\n" << r.out << r.err;
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              (r.out + r.err).find("cannot read the password file: [" + fifo + "] is not a regular file"))
        << r.out << r.err;
}

}  // namespace
