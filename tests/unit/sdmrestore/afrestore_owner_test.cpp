// The application-free engine's database user and its owner and mode changes: the user from the
// caller or the restore task; paths changed only beneath the base folder, never through a link;
// directories made with their exact mode whatever the umask, which stays as it was.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "IndexFreeSession.h"
#include "RecorderFactory.h"
#include "RestoreKindsFixture.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"

namespace {

const char kUser[] = "nobody";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    bool found = false;
};

Account account(const char* name) {
    Account a;
    if (struct passwd* pw = getpwnam(name)) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        a.found = true;
    }
    return a;
}

struct stat lstatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// An engine whose base folder is a temporary tree, beside a folder outside it.
struct Bench {
    FsrTempTree logs;
    FsrTempTree base;
    FsrTempTree outside;
    RecorderFactory factory{0x20, ""};
    AppFreeSession engine{&factory};
    Bench() {
        CLogWriterInterface::setLogDirectory(logs.root());
        engine.useInitData(1);
        engine.SaveDestDirBasePath(const_cast<char*>(base.root().c_str()));
    }
    ~Bench() { CLogWriterInterface::setLogDirectory(""); }
};

// The process's umask for a test, put back afterwards.
struct ScopedUmask {
    mode_t previous;
    explicit ScopedUmask(mode_t m) : previous(umask(m)) {}
    ~ScopedUmask() { umask(previous); }
};

mode_t currentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

TEST(AfRestoreOwner, DatabaseUserFromTheCallerOrTheRestoreTask) {
    const Account nobody = account(kUser);
    ASSERT_TRUE(nobody.found) << "the test needs the account " << kUser;
    FsrTempTree jobs;
    ScopedSettings settings("[Job]\ndJobFilesDir=" + jobs.root() + "\n");
    struct Case {
        const char* what;
        bool useGiven;
        const char* given;
        const char* taskLine;  // written to the restore job's task file ("" for none)
        const char* user;
        bool resolved;
    } cases[] = {
        {"given user", true, kUser, "", kUser, true},
        {"given user unknown to the system", true, "no-such-user-af", "", "no-such-user-af", false},
        {"user of the restore task", false, "ignored", "option 0x4322b07d nobody\n", kUser, true},
        {"restore task without the option", false, kUser, "option 0x1 x\n", "", false},
    };
    const uid_t euid = geteuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        std::ofstream(FsrTaskFilePath(4711), std::ios::trunc) << c.taskLine;
        EXPECT_EQ(0, b.engine.ImpersonateUserAF(c.useGiven, c.given));
        EXPECT_EQ(c.user, b.engine.GetUserName());
        EXPECT_EQ(c.resolved ? static_cast<int32_t>(nobody.uid) : 0, b.engine.GetUserUid());
        EXPECT_EQ(c.resolved ? static_cast<int32_t>(nobody.gid) : 0, b.engine.GetUserGid());
        // The process keeps its own identity.
        EXPECT_EQ(euid, geteuid());
    }
    // An unknown user later leaves the ids an earlier look-up found.
    Bench b;
    b.engine.ImpersonateUserAF(true, kUser);
    b.engine.ImpersonateUserAF(true, "no-such-user-af");
    EXPECT_EQ(static_cast<int32_t>(nobody.uid), b.engine.GetUserUid());
    EXPECT_NE(std::string::npos,
              FsrReadFile(b.logs.root() + "/hbcl.log").find("getpwnam() failed for user=<no-such-user-af>"));
}

TEST(AfRestoreOwner, ModeAndOwnerChangeOnlyWhatLiesBeneathTheBaseWithoutLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "giving paths to another user needs root";
    const Account nobody = account(kUser);
    ASSERT_TRUE(nobody.found);
    Bench b;
    ASSERT_TRUE(b.base.mkdirs("logs/NODE0000", 0700));
    ASSERT_TRUE(b.base.writeFile("logs/NODE0000/S1.LOG", "log", 0600));
    ASSERT_TRUE(b.outside.writeFile("victim", "keep", 0600));
    ASSERT_TRUE(b.base.symlink(b.outside.path("victim"), "logs/link"));
    ASSERT_TRUE(b.base.symlink(b.outside.root(), "logs/dirlink"));
    const std::string root = b.base.root();

    EXPECT_EQ(0, b.engine.SetPermissionAndOwnerForFile(root + "/logs/NODE0000", 0, kUser));
    EXPECT_TRUE(FsrHasMode(root + "/logs/NODE0000", 0755));
    struct stat st = lstatOf(root + "/logs/NODE0000");
    EXPECT_EQ(nobody.uid, st.st_uid);
    EXPECT_EQ(nobody.gid, st.st_gid);

    // A user unknown to the system: the mode still changes, the owner does not.
    EXPECT_EQ(0, b.engine.SetPermissionAndOwnerForFile(root + "/logs/NODE0000/S1.LOG", 0640, "no-such-user-af"));
    EXPECT_TRUE(FsrHasMode(root + "/logs/NODE0000/S1.LOG", 0640));
    st = lstatOf(root + "/logs/NODE0000/S1.LOG");
    EXPECT_EQ(0u, st.st_uid);

    EXPECT_EQ(0, b.engine.SetPermissionAndOwnerForFile(root, 0750, kUser));
    EXPECT_TRUE(FsrHasMode(root, 0750));

    struct Refusal {
        const char* what;
        std::string path;
    } refusals[] = {
        {"missing", root + "/logs/none"},
        {"a link as the path", root + "/logs/link"},
        {"through a linked folder", root + "/logs/dirlink/victim"},
        {"outside the base", b.outside.path("victim")},
        {"up and out", root + "/logs/../../" + b.outside.root().substr(b.outside.root().rfind('/') + 1) + "/victim"},
        {"relative", "logs/NODE0000"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(-1, b.engine.SetPermissionAndOwnerForFile(r.path, 0777, kUser));
    }
    EXPECT_TRUE(FsrHasMode(b.outside.path("victim"), 0600));
    st = lstatOf(b.outside.path("victim"));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, lstatOf(b.outside.root()).st_uid);
}

// The base folder itself is reached under the rule for links: through root's link, or another
// user's to what that user owns; never through another user's link to what is not theirs.
TEST(AfRestoreOwner, TheBaseIsReachedOnlyThroughALinkItsMakerCouldWriteAnyway) {
    if (geteuid() != 0) GTEST_SKIP() << "giving links to another user needs root";
    constexpr uid_t kOther = 4321;
    Bench b;
    FsrTempTree homes;
    ASSERT_TRUE(b.base.writeFile("f", "keep", 0600));
    ASSERT_TRUE(homes.mkdirs("other", 0755));
    ASSERT_EQ(0, chown(homes.path("other").c_str(), kOther, kOther));
    ASSERT_TRUE(homes.symlink(b.base.root(), "other/base"));
    ASSERT_EQ(0, lchown(homes.path("other/base").c_str(), kOther, kOther));
    ASSERT_TRUE(homes.symlink(b.base.root(), "rootlink"));

    const std::string refused = homes.path("other/base");
    b.engine.SaveDestDirBasePath(const_cast<char*>(refused.c_str()));
    EXPECT_EQ(-1, b.engine.SetPermissionAndOwnerForFile(refused + "/f", 0777, kUser));
    EXPECT_EQ(-1, b.engine.CreateDirAndSetPermission(refused + "/new", 1, 0, kUser));
    EXPECT_TRUE(FsrHasMode(b.base.path("f"), 0600));
    EXPECT_EQ(0u, lstatOf(b.base.path("f")).st_uid);
    EXPECT_NE(0, access(b.base.path("new").c_str(), F_OK));
    EXPECT_NE(std::string::npos,
              FsrReadFile(b.logs.root() + "/hbcl.log").find("the symbolic link " + refused + " belongs to uid 4321"));

    const std::string allowed = homes.path("rootlink");
    b.engine.SaveDestDirBasePath(const_cast<char*>(allowed.c_str()));
    EXPECT_EQ(0, b.engine.SetPermissionAndOwnerForFile(allowed + "/f", 0640, kUser));
    EXPECT_TRUE(FsrHasMode(b.base.path("f"), 0640));
}

TEST(AfRestoreOwner, DirectoriesAreMadeWithTheirExactModeAndOnlyNewOnesGoToTheUser) {
    const Account nobody = account(kUser);
    const bool root = geteuid() == 0;
    Bench b;
    ScopedUmask mask(077);
    const std::string base = b.base.root();
    ASSERT_TRUE(b.base.mkdirs("x", 0700));

    // Recursive: y and z are made and given to the user; x stays as it was.
    EXPECT_EQ(0, b.engine.CreateDirAndSetPermission(base + "/x/y/z", 1, 0750, kUser));
    EXPECT_EQ(077u, currentUmask());
    for (const char* made : {"/x/y", "/x/y/z"}) {
        EXPECT_TRUE(FsrHasKind(base + made, S_IFDIR));
        EXPECT_TRUE(FsrHasMode(base + made, 0750));
        struct stat st = lstatOf(base + made);
        if (root) {
            EXPECT_EQ(nobody.uid, st.st_uid) << made;
        }
    }
    EXPECT_TRUE(FsrHasMode(base + "/x", 0700));
    EXPECT_EQ(geteuid(), lstatOf(base + "/x").st_uid);

    // An existing directory changes neither mode nor owner.
    EXPECT_EQ(0, b.engine.CreateDirAndSetPermission(base + "/x", 1, 0777, kUser));
    EXPECT_TRUE(FsrHasMode(base + "/x", 0700));
    EXPECT_EQ(geteuid(), lstatOf(base + "/x").st_uid);

    // Not recursive: one new directory, mode 0 meaning 0755, its owner unchanged.
    EXPECT_EQ(0, b.engine.CreateDirAndSetPermission(base + "/x/single", 0, 0, kUser));
    EXPECT_TRUE(FsrHasMode(base + "/x/single", 0755));
    EXPECT_EQ(geteuid(), lstatOf(base + "/x/single").st_uid);
    EXPECT_EQ(-1, b.engine.CreateDirAndSetPermission(base + "/x/missing/leaf", 0, 0, kUser));

    // Never through a link, never outside the base.
    ASSERT_TRUE(b.base.symlink(b.outside.root(), "l"));
    EXPECT_EQ(-1, b.engine.CreateDirAndSetPermission(base + "/l/new", 1, 0, kUser));
    EXPECT_EQ(-1, b.engine.CreateDirAndSetPermission(b.outside.path("new"), 1, 0, kUser));
    EXPECT_NE(0, access(b.outside.path("new").c_str(), F_OK));
    EXPECT_EQ(077u, currentUmask());
}

TEST(AfRestoreOwner, PlaceholderNamesForItemsWithoutOne) {
    Bench b;
    std::string dir, first, second;
    EXPECT_FALSE(b.engine.FormUnknownFilePaths("", dir, first));
    ASSERT_TRUE(b.engine.FormUnknownFilePaths("/restore/db/", dir, first));
    EXPECT_EQ("/restore/db/UNKNOWN", dir);
    ASSERT_TRUE(b.engine.FormUnknownFilePaths("/restore/db", dir, second));
    EXPECT_EQ("/restore/db/UNKNOWN", dir);
    EXPECT_NE(first, second);
    for (const std::string& n : {first, second}) {
        EXPECT_EQ(".unk", n.substr(n.size() - 4));
        EXPECT_TRUE(AFIsValidNameComponent(n)) << n;
    }
    std::vector<std::string> to{"old"};
    AFRestoreLib::CopyVector(to, {"a", "b"});
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), to);
}

}  // namespace
