// A restore as an ordinary user, end to end as root: the test makes the user, the key file and
// the enciphered password file, runs fsr-restore with --restore-as, and removes the user again.
// The restored items belong to that user, and the job cannot write where the user may not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "E2eRestoreFixture.h"
#include "FsrAccountsTestKit.h"
#include "FsrTestUser.h"
#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "config/HBPlatformInfo.h"

namespace {

const char kPassword[] = "Lantern-Orbit-5309";  // distinctive, so a leak into the log shows

class RestoreAsUser : public E2eRestore {
protected:
    std::unique_ptr<FsrTestUser> account;
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and to restore as it";
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0)
            GTEST_SKIP() << "useradd or userdel is missing";
        if (!HBPassword::available() || !HbPwEnt::canCheckPasswords())
            GTEST_SKIP() << "this build has no password cipher or check";
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        account.reset(new FsrTestUser("fsre2e", {"-M", "-s", "/usr/sbin/nologin", "-p", FsrShadowHash(kPassword)}));
        ASSERT_TRUE(account->made()) << account->error();
        user = account->name();
        uid = account->uid();
        gid = account->gid();
        // The user must reach its destinations below the scratch folder.
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0711));
        ASSERT_TRUE(FsrWriteKeyFile(at("key")));
        std::ofstream(at("settings"), std::ios::app) << "[Base]\nsPasswordKeyFile=" << at("key") << "\n";
        passwordFile("pw", kPassword);
    }
    void TearDown() override {
        account.reset();
        E2eRestore::TearDown();
    }
    // The password enciphered under the job's key, in a file of the scratch folder.
    void passwordFile(const std::string& rel, const std::string& plain) {
        HBPlatformInfo::setSettingsFile(at("settings"));
        std::string enciphered;
        ASSERT_EQ(0, HBPassword::encrypt(plain, enciphered));
        HBPlatformInfo::setSettingsFile("");
        std::ofstream(at(rel)) << enciphered << "\n";
    }
    void ownDest(const std::string& rel) {
        ASSERT_EQ(0, ::mkdir(at(rel).c_str(), 0755));
        ASSERT_EQ(0, ::chown(at(rel).c_str(), uid, gid));
    }
    ToolRun restoreAs(const std::string& dest, const std::string& pw = "pw") {
        return restore(
            {"--dest", at(dest), "--source", at("src") + ":2", "--restore-as", user, "--password-file", at(pw)}, false);
    }
    void makeSource() {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/d").c_str(), 0755));
        std::ofstream(at("src/top")) << "top\n";
        std::ofstream(at("src/d/f")) << "inner\n";
        ASSERT_EQ(0, ::chmod(at("src/top").c_str(), 0644));
        ASSERT_EQ(0, ::chmod(at("src/d/f").c_str(), 0644));
        pack({at("src")});
    }
    void expectOwnedByUser(const std::string& rel) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st)) << rel;
        EXPECT_EQ(uid, st.st_uid) << rel;
        EXPECT_EQ(gid, st.st_gid) << rel;
    }
};

TEST_F(RestoreAsUser, FilesBelongToTheUserAndThePasswordStaysOutOfTheLog) {
    makeSource();
    ownDest("dest");
    ToolRun r = restoreAs("dest");
    ASSERT_EQ(0, r.status) << r.out << r.err << lastLog();
    for (const char* rel : {"dest/src", "dest/src/top", "dest/src/d", "dest/src/d/f"}) expectOwnedByUser(rel);
    EXPECT_EQ("inner\n", E2eReadFile(at("dest/src/d/f")));
    const std::string log = lastLog();
    EXPECT_NE(std::string::npos, log.find("impersonate user=" + user));
    EXPECT_EQ(std::string::npos, log.find(kPassword));
    EXPECT_EQ(std::string::npos, r.out.find(kPassword));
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
    EXPECT_EQ(0555u, st.st_mode & 07777);
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    EXPECT_EQ(uid, st.st_uid);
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
