// Restore as another user: the password check and its outcomes, the enforced job user, the agent
// folders opened to the restore user, and the owner restored items take from their destination.
//
// Choosing an identity changes the process's groups, so each choice runs in a forked child that
// writes what it saw into a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef FSR_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "FsrAccountsTestKit.h"
#include "FsrChildProcess.h"
#include "FsrTempTree.h"
#include "ModesSession.h"
#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"
#include "SessionProbe.h"

#if defined(FSR_HAVE_OPENSSL) || defined(FSR_HAVE_LIBCRYPT)
#include <dlfcn.h>

// First in this file, so that it also runs first when the whole program runs in one process.
TEST(PasswordLibraries, EachIsLoadedOnlyOnceAPasswordIsUsed) {
    struct Library {
        const char* soname;
        std::function<bool()> use;  // false: the library is not installed
    };
    const std::vector<Library> libraries = {
#ifdef FSR_HAVE_OPENSSL
        {FSR_LIBCRYPTO_SONAME, [] { return HBPassword::available(); }},
#endif
#ifdef FSR_HAVE_LIBCRYPT
        {FSR_LIBCRYPT_SONAME, [] { return HbPwEnt::canCheckPasswords(); }},
#endif
    };
    auto loaded = [](const char* soname) {
        void* lib = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
        if (lib) dlclose(lib);
        return lib != nullptr;
    };
    for (const Library& l : libraries)
        EXPECT_FALSE(loaded(l.soname)) << "a process that uses no password pays for loading " << l.soname;
    for (const Library& l : libraries) {
        if (!l.use()) GTEST_SKIP() << "the library " << l.soname << " is not installed";
        EXPECT_TRUE(loaded(l.soname)) << l.soname;
    }
}
#endif

namespace {

const long long kJob = 77;
const char kPassword[] = "Quartz-Zebra-71!";  // distinctive, so a leak into the log shows

class UserSession : public ModesSession {
public:
    UserSession() { setInit(29, kJob); }
    void setJobResultsDir(const std::string& d) { m_jobResultsDir = strdup(d.c_str()); }
    void openDirs() { openAgentDirsToRestoreUser(); }
    void closeDirs() { revokeAgentDirsFromRestoreUser(); }
};

// What a child saw after choosing the identity.
struct Outcome {
    int result = 99;
    bool impersonated = false;
    long uid = -1;
    std::string name;
    std::string refusal;  // why the check refused the job, and what would work
};

class RestoreUser : public ::testing::Test {
protected:
    FsrTempTree tree;
    ModesSettings settings{tree};

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the key file must be root's and ids are switched";
        ASSERT_TRUE(tree.mkdirs("jobs"));
        ASSERT_TRUE(tree.mkdirs("log"));
        writeKey(tree.path("key"));
        useSettings("");
        CLogWriterInterface::setLogDirectory(tree.path("log"));
        HbPwEnt::setShadowFileForTests(tree.path("shadow"));
    }
    void TearDown() override {
        HbPwEnt::setShadowFileForTests("");
        CLogWriterInterface::setLogDirectory("");
    }
    static void writeKey(const std::string& path) { ASSERT_TRUE(FsrWriteKeyFile(path)); }
    void useSettings(const std::string& extra) {
        settings.write("[Job]\ndJobFilesDir=" + tree.path("jobs") + "\n[Base]\nsPasswordKeyFile=" + tree.path("key") +
                       "\n" + extra);
    }
    static void task(const std::string& text) { std::ofstream(FsrTaskFilePath(kJob)) << text; }
    static std::string encipher(const std::string& plain) {
        std::string out;
        EXPECT_EQ(HBPassword::encrypt(plain, out), 0);
        return out;
    }
    static long today() { return static_cast<long>(time(nullptr) / 86400); }
    static std::string hashOf(const std::string& plain) { return FsrShadowHash(plain); }
    // Runs the chooser in a child and reads what it saw.
    Outcome choose(bool enforcedChooser) {
        const std::string out = tree.path("outcome");
        ::unlink(out.c_str());
        int rc = FsrRunInChild([&]() {
            UserSession s;
            std::string name;
            int r = enforcedChooser ? s.CheckImpersonateUser(name) : s.VerifyUserPassword(name);
            std::ofstream(out) << r << " " << (g_impersonated ? 1 : 0) << " " << static_cast<long>(uPwd.pw_uid) << " "
                               << SessionProbe::getImpersonation(s) << " [" << name << "]\n"
                               << s.identityRefusal() << "\n";
            return 0;
        });
        EXPECT_EQ(rc, 0);
        Outcome o;
        std::ifstream in(out);
        int flag = 0;
        std::string rest;
        in >> o.result >> o.impersonated >> o.uid >> flag;
        std::getline(in, rest);
        EXPECT_EQ(flag, o.impersonated ? 1 : 0) << "the session's flag goes with the process-wide one";
        size_t a = rest.find('['), b = rest.rfind(']');
        if (a != std::string::npos && b != std::string::npos) o.name = rest.substr(a + 1, b - a - 1);
        std::getline(in, o.refusal);
        return o;
    }
    std::string log() const { return tree.readFile("log/hbcl.log"); }
};

TEST_F(RestoreUser, PasswordOutcomes) {
    if (!HBPassword::available() || !HbPwEnt::canCheckPasswords())
        GTEST_SKIP() << "this build has no password cipher or check (they fail closed)";
    const std::string good = encipher(kPassword);
    std::string tampered = good;
    tampered[30] = tampered[30] == '0' ? '1' : '0';
    const std::string hash = hashOf(kPassword);
    const std::string now = std::to_string(today());
    // Each refusal says what is wrong and what would work (checked as "what; remedy").
    struct Case {
        const char* what;
        const char* user;
        std::string shadow;  // the user's shadow line after its name
        std::string options;
        int result;
        bool impersonated;
        long uid;
        const char* says;  // in the refusal; null: none
    } cases[] = {
        {"right password", "nobody", hash + ":" + now + ":0:99999:7:::", "", 1, true, 65534, nullptr},
        {"wrong password", "nobody", hashOf("other") + ":" + now + ":0:99999:7:::", "", -1, false, -1,
         "wrong password; give the account's current password"},
        {"locked with !", "nobody", "!" + hash + ":" + now + ":0:99999:7:::", "", -1, false, -1,
         "account locked; unlock the account"},
        {"locked with *", "nobody", "*:" + now + ":0:99999:7:::", "", -1, false, -1, "account locked; unlock"},
        {"no password at all", "nobody", ":" + now + ":0:99999:7:::", "", -1, false, -1, "account locked; unlock"},
        {"account expired", "nobody", hash + ":" + now + ":0:99999:7::1:", "", -1, false, -1,
         "account expired; extend the account's expiry date"},
        {"password expired", "nobody", hash + ":" + std::to_string(today() - 100) + ":0:30:7:::", "", -1, false, -1,
         "password expired; set a new password"},
        {"password must be changed", "nobody", hash + ":0:0:99999:7:::", "", -1, false, -1,
         "password expired; set a new password"},
        {"unknown user", "fsr-no-such-user", hash + ":" + now + ":0:99999:7:::", "", -1, false, -1,
         "this host has no account named [fsr-no-such-user]; name an account of this host"},
        {"already that user", "root", hash + ":" + now + ":0:99999:7:::", "", 1, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.writeFile("shadow", std::string(c.user) + ":" + c.shadow + "\n", 0600);
        task("option 0x3dc4af91 1\noption 0x4322b07d " + std::string(c.user) + "\noption 0x646e91de " + good + "\n");
        Outcome o = choose(false);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.impersonated, c.impersonated);
        if (c.uid >= 0) {
            EXPECT_EQ(o.uid, c.uid);
        }
        EXPECT_EQ(o.name, c.user);
        if (c.says) {
            EXPECT_NE(std::string::npos, o.refusal.find(c.says)) << o.refusal;
        } else {
            EXPECT_EQ("", o.refusal);
        }
    }
    // The job's side: what it asked for and how its password arrived.
    tree.writeFile("shadow", "nobody:" + hash + ":" + now + ":0:99999:7:::\n", 0600);
    struct JobCase {
        const char* what;
        std::string options;
        int result;
        std::string says;  // in the refusal; empty: none
    } jobs[] = {
        {"not asked for", "option 0x3dc4af91 0\n", 0, ""},
        {"option missing", "", 0, ""},
        {"no user name", "option 0x3dc4af91 1\noption 0x646e91de " + good + "\n", -1,
         "the job names no user to restore as; name an account"},
        {"no password", "option 0x3dc4af91 1\noption 0x4322b07d nobody\n", -1,
         "no password for [nobody]; give the account's password"},
        {"password does not decipher",
         "option 0x3dc4af91 1\noption 0x4322b07d nobody\noption 0x646e91de " + tampered + "\n", -1,
         "does not decipher with the key in [" + tree.path("key") + "]"},
        {"password not enciphered",
         "option 0x3dc4af91 1\noption 0x4322b07d nobody\noption 0x646e91de " + std::string(kPassword) + "\n", -1,
         "not an enciphered text; encipher it"},
    };
    for (const JobCase& c : jobs) {
        SCOPED_TRACE(c.what);
        task(c.options);
        Outcome o = choose(false);
        EXPECT_EQ(o.result, c.result);
        EXPECT_FALSE(o.impersonated);
        if (!c.says.empty()) {
            EXPECT_NE(std::string::npos, o.refusal.find(c.says)) << o.refusal;
        } else {
            EXPECT_EQ("", o.refusal);
        }
        EXPECT_EQ(std::string::npos, o.refusal.find(kPassword)) << "the refusal names the password";
    }
    // The password is never written to the log, in any of these outcomes.
    const std::string text = log();
    EXPECT_NE(text.find("verifying passwd for user [nobody]"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST_F(RestoreUser, TheKeyFileMustBeRootsAloneOrNothingDeciphers) {
    if (!HBPassword::available()) GTEST_SKIP() << "this build has no password cipher (it fails closed)";
    const std::string long100(100, 'p');
    const std::string enciphered = encipher(long100);
    // The plain text is as long as the cipher text, not a fixed size.
    std::vector<char> out(enciphered.size());
    int len = static_cast<int>(out.size());
    ASSERT_EQ(HBPassword::decrypt(enciphered.c_str(), out.data(), len), 0);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(len)), long100);
    len = 50;
    EXPECT_NE(HBPassword::decrypt(enciphered.c_str(), out.data(), len), 0) << "a buffer too short is refused";

    // Each refusal names the key file, what is wrong with it and what would work.
    const std::string key = "the password key file [" + tree.path("key") + "] ";
    const std::string openKey = "the password key file [" + tree.path("open/key") + "] ";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string says;
    } cases[] = {
        {"readable by others", [&] { ASSERT_EQ(::chmod(tree.path("key").c_str(), 0644), 0); },
         key + "is refused: it must be a 32-byte regular file owned by root, mode 0600"},
        {"readable by the group", [&] { ASSERT_EQ(::chmod(tree.path("key").c_str(), 0640), 0); },
         key + "is refused: it must be a 32-byte regular file owned by root, mode 0600"},
        {"owned by another user", [&] { ASSERT_EQ(::chown(tree.path("key").c_str(), 65534, 0), 0); },
         key + "cannot be used: [" + tree.path("key") + "] belongs to uid 65534, not root or uid 0"},
        // Root's own link to a good key is followed (the rule for links); another user's is not.
        {"another user's symbolic link to a good key",
         [&] {
             writeKey(tree.path("real-key"));
             ASSERT_EQ(::unlink(tree.path("key").c_str()), 0);
             ASSERT_TRUE(tree.symlink(tree.path("real-key"), "key"));
             ASSERT_EQ(::lchown(tree.path("key").c_str(), 65534, 65534), 0);
         },
         key + "cannot be used: the symbolic link " + tree.path("key") +
             " belongs to uid 65534 and leads to what uid 0 owns, where uid 65534, who could have put it there, "
             "may not write; name the path it leads to instead"},
        // Root's key in a folder any user may write: another key could be swapped in.
        {"in a folder others may write",
         [&] {
             ASSERT_TRUE(tree.mkdirs("open", 0777));
             ASSERT_EQ(::chmod(tree.path("open").c_str(), 0777), 0);
             writeKey(tree.path("open/key"));
             settings.write("[Job]\ndJobFilesDir=" + tree.path("jobs") +
                            "\n[Base]\nsPasswordKeyFile=" + tree.path("open/key") + "\n");
         },
         openKey + "cannot be used: folder [" + tree.path("open") +
             "] may be written by any user (mode 0777); it would be used once only root or uid 0 may write it"},
        {"too short", [&] { ASSERT_EQ(::truncate(tree.path("key").c_str(), 16), 0); },
         key + "is refused: it must be a 32-byte regular file"},
        {"missing", [&] { ASSERT_EQ(::unlink(tree.path("key").c_str()), 0); }, key + "cannot be used: ["},
        {"not named in the settings", [&] { settings.write("[Job]\ndJobFilesDir=" + tree.path("jobs") + "\n"); },
         "the password key file is not set ([Base] sPasswordKeyFile); name root's 32-byte key file, mode 0600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(tree.path("key").c_str());
        writeKey(tree.path("key"));
        useSettings("");
        c.spoil();
        std::vector<char> plain(enciphered.size(), 'x');
        int n = static_cast<int>(plain.size());
        std::string why;
        EXPECT_NE(HBPassword::decrypt(enciphered.c_str(), plain.data(), n, &why), 0);
        EXPECT_EQ(std::string(plain.data(), 100).find('p'), std::string::npos) << "nothing deciphered is left";
        EXPECT_NE(std::string::npos, why.find(c.says)) << why;
    }
}

// Where the build has no cipher or no libcrypt, no password is ever accepted.
TEST(RestoreUserClosed, WithoutTheCipherOrCheckEveryPasswordFails) {
    if (HBPassword::available() && HbPwEnt::canCheckPasswords()) GTEST_SKIP() << "this build has both";
    char out[64];
    int len = sizeof out;
    if (!HBPassword::available()) {
        EXPECT_NE(HBPassword::decrypt("00112233445566778899aabbccddeeff0011223344", out, len), 0);
    }
    if (!HbPwEnt::canCheckPasswords()) {
        EXPECT_TRUE(HbPwEnt("root").checkPassword("").IsError());
    }
}

TEST_F(RestoreUser, EnforcedJobUser) {
    struct Case {
        const char* what;
        const char* enforce;  // the global parameter, null when absent
        const char* userId;   // option 0x1d4ca, null when absent
        int result;
        bool impersonated;
        const char* name;
        const char* logLine;
    } cases[] = {
        {"not enforced", nullptr, "65534:ops", 0, false, "", "impersonation is not enforced"},
        {"enforced off", "0", "65534:ops", 0, false, "", "impersonation is not enforced"},
        {"uid with a group text", "1", "65534:ops", 0, true, "65534", "User ID [65534] is set"},
        {"uid alone", "1", "65534", 0, true, "65534", "global param is set to enforce impersonate user"},
        {"no user id", "1", nullptr, 0, false, "", "User ID is not set"},
        {"the agent's own uid", "1", "0", 0, false, "0", "is same as current user"},
        {"letters never read as root", "1", "abc:ops", -1, false, "abc", "is not a user id"},
        {"nothing before the colon", "1", ":ops", -1, false, "", "is not a user id"},
        {"a sign", "1", "-5", -1, false, "-5", "is not a user id"},
        {"letters after digits", "1", "12ab:ops", -1, false, "12ab", "is not a user id"},
        {"too large", "1", "99999999999", -1, false, "99999999999", "is not a user id"},
        {"no such account", "1", "59999", -1, false, "59999", "user ID [59999] not found in system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(tree.path("log/hbcl.log").c_str());
        useSettings(c.enforce ? std::string("[GlobalParam]\nEnforceUnixUserPermissionsOnRestore=") + c.enforce + "\n"
                              : "");
        task(c.userId ? std::string("option 0x1d4ca ") + c.userId + "\n" : "");
        Outcome o = choose(true);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.impersonated, c.impersonated);
        if (c.impersonated) {
            EXPECT_EQ(o.uid, 65534);
        }
        EXPECT_EQ(o.name, c.name);
        EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
    }
}

#ifdef FSR_HAVE_LIBACL
// The permission bits (rwx as 4, 2, 1) of path's ACL entry of this tag (and uid, for a named user);
// -1 when it has none.
int aclEntry(const std::string& path, acl_tag_t wanted, uid_t uid = 0) {
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return -1;
    int perms = -1;
    acl_entry_t e;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(e, &tag);
        if (tag != wanted) continue;
        if (tag == ACL_USER) {
            uid_t* q = static_cast<uid_t*>(acl_get_qualifier(e));
            bool same = q && *q == uid;
            acl_free(q);
            if (!same) continue;
        }
        acl_permset_t p;
        acl_get_permset(e, &p);
        perms = (acl_get_perm(p, ACL_READ) ? 4 : 0) | (acl_get_perm(p, ACL_WRITE) ? 2 : 0) |
                (acl_get_perm(p, ACL_EXECUTE) ? 1 : 0);
    }
    acl_free(acl);
    return perms;
}
#endif

// The agent's log, lock and temporary folders, its logs and the install home are left as they are
// (the logs are written through descriptors opened before the identity changes); the job-results
// folders give the user search rights for the job only, and the job's end takes back exactly what
// it added.
TEST_F(RestoreUser, OnlyTheResultsFoldersAreOpenedAndOnlyForTheJob) {
#ifndef FSR_HAVE_LIBACL
    GTEST_SKIP() << "this build has no ACL support: nothing is opened";
#else
    const uid_t user = 65534;
    for (const char* d : {"agent/log/locks", "agent/temp/inner", "agent/jr/a/b/results/HB_JobResults",
                          "agent/home/certificates", "agent/home/sshf"})
        ASSERT_TRUE(tree.mkdirs(d, 0700));
    ASSERT_TRUE(tree.writeFile("agent/log/hbcl.log", "x", 0600));
    ASSERT_TRUE(tree.writeFile("agent/log/PerformanceMetrics.log", "x", 0640));
    ASSERT_TRUE(tree.writeFile("agent/temp/use_tessaly_group", "", 0600));
    // Entries that were there before the job: the user's own (read) and another user's under a
    // narrow mask, which the job must not widen beyond the bits it needs.
    auto setAcl = [&](const char* rel, const char* text) {
        acl_t acl = acl_from_text(text);
        ASSERT_NE(nullptr, acl);
        ASSERT_EQ(0, acl_set_file(tree.path(rel).c_str(), ACL_TYPE_ACCESS, acl));
        acl_free(acl);
    };
    setAcl("agent/jr/a/b", "u::rwx,u:65534:r--,g::---,m::r--,o::---");
    setAcl("agent/jr/a", "u::rwx,u:4242:rwx,g::---,m::r--,o::---");
    useSettings("[EventManager]\ndEVLOGDIR=" + tree.path("agent/log") +
                "\n[Base]\ndTESSALYTEMPDIR=" + tree.path("agent/temp") + "\ndBASEHOME=" + tree.path("agent/home") +
                "\nsPasswordKeyFile=" + tree.path("key") + "\n");
    const std::string results = tree.path("agent/jr/a/b/results");
    auto aclText = [&](const char* rel) {
        acl_t acl = acl_get_file(tree.path(rel).c_str(), ACL_TYPE_ACCESS);
        char* t = acl ? acl_to_any_text(acl, nullptr, ',', 0) : nullptr;
        std::string out = t ? t : "";
        acl_free(t);
        acl_free(acl);
        return out;
    };
    const char* untouched[] = {
        "agent/log",  "agent/log/hbcl.log", "agent/log/PerformanceMetrics.log", "agent/log/locks", "agent/temp",
        "agent/home", "agent/home/sshf",    "agent/home/certificates"};
    struct During {
        const char* path;
        std::string acl;  // while the job runs
    } during[] = {
        {"agent/jr/a/b/results", "user::rwx,user:nobody:--x,group::---,mask::--x,other::---"},
        {"agent/jr/a/b/results/HB_JobResults", "user::rwx,user:nobody:--x,group::---,mask::--x,other::---"},
        {"agent/jr/a/b", "user::rwx,user:nobody:r-x,group::---,mask::r-x,other::---"},
        {"agent/jr/a", "user::rwx,user:4242:rwx,user:nobody:--x,group::---,mask::r-x,other::---"},
    };
    std::map<std::string, std::string> before;
    for (const char* p : untouched) before[p] = aclText(p);
    for (const During& d : during) before[d.path] = aclText(d.path);
    const std::string out = tree.path("during");
    int rc = FsrRunInChild([&]() {
        uPwd.pw_uid = user;
        UserSession s;
        s.setJobResultsDir(results);
        s.openDirs();
        std::ofstream o(out);
        for (const During& d : during) o << aclText(d.path) << "\n";
        s.closeDirs();
        s.closeDirs();                   // a second end finds nothing left to take back
        return ::umask(0) == 0 ? 0 : 1;  // start-up leaves the mask at 0
    });
    EXPECT_EQ(rc, 0);
    std::ifstream in(out);
    for (const During& d : during) {
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(d.acl, line) << d.path;
    }
    for (const auto& b : before) EXPECT_EQ(b.second, aclText(b.first.c_str())) << b.first << " after the job";
    EXPECT_EQ(::access(tree.path("agent/temp/use_tessaly_group").c_str(), F_OK), 0);
    EXPECT_NE(::access(tree.path("agent/temp/use_tessaly_group.bak").c_str(), F_OK), 0);
#endif
}

// What the job gave is taken back only while it is as the job left it: an entry another hand
// changed meanwhile, and a folder that is no longer the one the job opened, are left alone.
TEST_F(RestoreUser, TheJobsEndTakesBackOnlyWhatIsStillAsTheJobLeftIt) {
#ifndef FSR_HAVE_LIBACL
    GTEST_SKIP() << "this build has no ACL support: nothing is opened";
#else
    ASSERT_TRUE(tree.mkdirs("jr/a/results/HB_JobResults", 0700));
    const std::string results = tree.path("jr/a/results");
    int rc = FsrRunInChild([&]() {
        uPwd.pw_uid = 65534;
        UserSession s;
        s.setJobResultsDir(results);
        s.openDirs();
        // Another hand widens the user's entry on the results folder, and replaces HB_JobResults.
        acl_t acl = acl_from_text("u::rwx,u:65534:rwx,g::---,m::rwx,o::---");
        if (!acl || acl_set_file(results.c_str(), ACL_TYPE_ACCESS, acl) != 0) return 1;
        acl_free(acl);
        if (std::rename((results + "/HB_JobResults").c_str(), (results + "/old").c_str()) != 0) return 2;
        if (::mkdir((results + "/HB_JobResults").c_str(), 0700) != 0) return 3;
        acl = acl_from_text("u::rwx,u:65534:--x,g::---,m::--x,o::---");
        if (!acl || acl_set_file((results + "/HB_JobResults").c_str(), ACL_TYPE_ACCESS, acl) != 0) return 4;
        acl_free(acl);
        s.closeDirs();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(7, aclEntry(results, ACL_USER, 65534));
    EXPECT_EQ(1, aclEntry(results + "/HB_JobResults", ACL_USER, 65534)) << "not the folder the job opened";
    EXPECT_EQ(1, aclEntry(results + "/old", ACL_USER, 65534)) << "no longer at the name the job opened";
#endif
}

// The temporary folder is named by the settings and the job needs nothing of it: its marker is not
// renamed, also where the folder is reached through a link a local user could plant (in a folder
// others may write).
TEST_F(RestoreUser, TheTemporaryFoldersMarkerIsNotRenamedThroughALink) {
    ASSERT_TRUE(tree.mkdirs("outside", 0700));
    ASSERT_TRUE(tree.writeFile("outside/use_tessaly_group", "", 0600));
    ASSERT_TRUE(tree.mkdirs("shared", 0777));
    ASSERT_EQ(::chmod(tree.path("shared").c_str(), 0777), 0);
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "shared/temp"));
    useSettings("[Base]\ndTESSALYTEMPDIR=" + tree.path("shared/temp") + "\nsPasswordKeyFile=" + tree.path("key") +
                "\n");
    int rc = FsrRunInChild([&]() {
        uPwd.pw_uid = 65534;
        UserSession s;
        s.openDirs();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(::access(tree.path("outside/use_tessaly_group").c_str(), F_OK), 0);
    EXPECT_NE(::access(tree.path("outside/use_tessaly_group.bak").c_str(), F_OK), 0);
}

TEST_F(RestoreUser, DestinationOwnersComeFromTheDeepestExistingFolder) {
    ASSERT_TRUE(tree.mkdirs("data/deep", 0755));
    ASSERT_EQ(::chown(tree.path("data").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chown(tree.path("data/deep").c_str(), 5151, 5252), 0);
    ASSERT_TRUE(tree.writeFile("data/file", "x"));
    ASSERT_EQ(::chown(tree.path("data/file").c_str(), 6161, 6262), 0);
    ASSERT_TRUE(tree.symlink("deep", "data/link"));
    struct Case {
        const char* what;
        std::string path;
        unsigned long long uid, gid;
    } cases[] = {
        {"the folder itself", tree.path("data/deep"), 5151, 5252},
        {"missing below it", tree.path("data/new/sub"), 4242, 4343},
        {"a trailing slash", tree.path("data/new/"), 4242, 4343},
        {"a link is not followed", tree.path("data/link"), 0, 0},  // the link's own owner (root)
        {"below a file", tree.path("data/file/x"), 0, 0},          // not a folder: no owner to take
        {"nothing but the root", "/fsr-no-such-top/a/b", 0, 0},
        {"relative without a slash", "fsr-no-such-name", 0, 0},
        {"relative with a slash", "fsr-no-such/name", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserSession s;
        unsigned long long uid = 99, gid = 99;
        s.PickUIDGIDFromDestDir(c.path, uid, gid);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(gid, c.gid);
    }
    // Asked again, a folder answers from the session's cache even when its owner changed.
    UserSession s;
    unsigned long long uid = 0, gid = 0;
    s.GetUIDGIDForDestDir(tree.path("data/deep"), uid, gid);
    EXPECT_EQ(uid, 5151u);
    ASSERT_EQ(::chown(tree.path("data/deep").c_str(), 7171, 7272), 0);
    s.GetUIDGIDForDestDir(tree.path("data/deep"), uid, gid);
    EXPECT_EQ(uid, 5151u);
    EXPECT_EQ(gid, 5252u);
    UserSession fresh;
    fresh.GetUIDGIDForDestDir(tree.path("data/deep"), uid, gid);
    EXPECT_EQ(uid, 7171u);
}

}  // namespace
