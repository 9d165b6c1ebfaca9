// Fixture of the end-to-end suites that restore as an ordinary user (root only): a throwaway
// account, the key file and the enciphered password file; fsr-restore runs with --restore-as.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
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

inline constexpr char kRestoreUserPassword[] = "Lantern-Orbit-5309";  // distinctive, so a leak into the log shows

// A test calls makeSource(), then ownDest() for its destination, restoreAs() to run the tool and
// expectOwnedByUser() on what came out. The uid and gid stay 0, which is root, until SetUp() has
// made the account.
class RestoreAsUser : public E2eRestore {
protected:
    std::unique_ptr<FsrTestUser> account;
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;

    void SetUp() override {
        // These checks come before the base set-up, so a machine that can't run the suite skips it
        // without making a scratch folder or an account.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and to restore as it";
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0)
            GTEST_SKIP() << "useradd or userdel is missing";
        if (!HBPassword::available() || !HbPwEnt::canCheckPasswords())
            GTEST_SKIP() << "this build has no password cipher or check";
        E2eRestore::SetUp();
        // A skip or a failed assertion in the base returns only from the base's own SetUp(), so it
        // has to be asked for here.
        if (IsSkipped() || HasFatalFailure()) return;
        // The useradd option -p takes a hash, while passwordFile() below enciphers the plain text;
        // both must come from the same constant or the password check fails.
        account.reset(
            new FsrTestUser("fsre2e", {"-M", "-s", "/usr/sbin/nologin", "-p", FsrShadowHash(kRestoreUserPassword)}));
        ASSERT_TRUE(account->made()) << account->error();
        user = account->name();
        uid = account->uid();
        gid = account->gid();
        // The user must reach its destinations below the scratch folder.
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0711));
        ASSERT_TRUE(FsrWriteKeyFile(at("key")));
        // Appended, so that settings already in the file stay; it must come before passwordFile(),
        // which enciphers under these settings.
        std::ofstream(at("settings"), std::ios::app) << "[Base]\nsPasswordKeyFile=" << at("key") << "\n";
        passwordFile("pw", kRestoreUserPassword);
    }
    void TearDown() override {
        // Also runs after a skipped SetUp(), when the account is still null and reset() does
        // nothing.
        account.reset();
        E2eRestore::TearDown();
    }
    // The password enciphered under the job's key, in a file of the scratch folder.
    void passwordFile(const std::string& rel, const std::string& plain) {
        HBPlatformInfo::setSettingsFile(at("settings"));
        std::string enciphered;
        ASSERT_EQ(0, HBPassword::encrypt(plain, enciphered));
        HBPlatformInfo::setSettingsFile("");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the tool reads it.
        std::ofstream(at(rel)) << enciphered << "\n";
    }
    void ownDest(const std::string& rel) {
        ASSERT_EQ(0, ::mkdir(at(rel).c_str(), 0755));
        // Root made the folder, and mode 0755 lets only its owner write.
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
        // Set outright, since the umask shapes a new file's mode: 077 would leave 0600.
        ASSERT_EQ(0, ::chmod(at("src/top").c_str(), 0644));
        ASSERT_EQ(0, ::chmod(at("src/d/f").c_str(), 0644));
        pack({at("src")});
    }
    void expectOwnedByUser(const std::string& rel) {
        struct stat st;
        // lstat judges a symlink itself, not its target.
        ASSERT_EQ(0, ::lstat(at(rel).c_str(), &st)) << rel;
        EXPECT_EQ(uid, st.st_uid) << rel;
        EXPECT_EQ(gid, st.st_gid) << rel;
    }
};
