#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FsrFd.h"
#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "FsrObjectTestKit.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbPathWalk.h"
#include "fileio/HbUtf8Calls.h"

namespace {
class PathSafety : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        ASSERT_TRUE(tree.mkdirs("dest"));
        ASSERT_TRUE(tree.mkdirs("outside"));
        ASSERT_TRUE(tree.writeFile("outside/secret", "keep"));
        dest = tree.path("dest");
        FsrRestorePathGuard::instance().beginJob(dest);
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }

    // errno of a failed parent open, 0 when it succeeded (the descriptor is closed).
    int openParentErr(const std::string& path, bool create = false) {
        std::string leaf;
        int fd = FsrOpenParentDir(path, leaf, create, 0700);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }

    FsrTempTree tree;
    std::string dest;
};
}  // namespace

TEST(PathSafetyNames, DotDotComponentsAreRefused) {
    struct {
        const char* name;
        bool unsafe;
    } cases[] = {
        // clang-format off
        {"/a/b/c", false},  {"/a/../b", true},   {"..", true},        {"/a/..", true},
        {"../a", true},     {"/a/..b/c", false}, {"/a/b../c", false}, {"/a/.../c", false},
        {"/a//../c", true}, {"/a/./c", false},   {"", false},         {"/a/b/..//", true},
        {".", false},       {"...", false},      {"/..", true},       {"a/..", true},
        {"a..", false},     {"..a", false},      {"/.", false},       {"/a/.", false},
        {"./..", true},     {"/a./.b", false},   {"../", true},       {"/a/.b./..", true},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(FsrNameIsUnsafe(c.name), c.unsafe) << c.name;
}

TEST_F(PathSafety, ResolvesBeneathTheDestinationAndCreatesParents) {
    std::string leaf;
    std::vector<std::string> created;
    int fd = FsrOpenParentDir(dest + "/a/b/c/file", leaf, true, 0700, &created);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(leaf, "file");
    ::close(fd);
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0], dest + "/a");
    EXPECT_EQ(created[2], dest + "/a/b/c");
    EXPECT_TRUE(FsrHasKind(dest + "/a/b", S_IFDIR));
    EXPECT_TRUE(FsrHasMode(dest + "/a/b", 0700u));
}

TEST_F(PathSafety, PlantedLinksNeverLeadOutside) {
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "dest/abs"));  // absolute, outside
    ASSERT_TRUE(tree.symlink("../outside", "dest/rel"));          // relative, climbing out
    ASSERT_TRUE(tree.mkdirs("dest/in"));
    ASSERT_TRUE(tree.symlink("in", "dest/inner"));  // stays inside
    EXPECT_EQ(openParentErr(dest + "/abs/secret"), EXDEV);
    EXPECT_EQ(openParentErr(dest + "/rel/secret"), EXDEV);
    EXPECT_EQ(openParentErr(dest + "/abs/new/file", true), EXDEV);
    EXPECT_EQ(openParentErr(dest + "/inner/file"), 0);
    EXPECT_EQ(openParentErr(tree.path("outside/secret")), EXDEV);   // not beneath at all
    EXPECT_EQ(openParentErr(dest + "/../outside/secret"), EINVAL);  // ".." by name
    struct stat st;
    EXPECT_NE(::lstat(tree.path("outside/new").c_str(), &st), 0);  // nothing made outside
}

TEST_F(PathSafety, LinksRestoredByTheJobAreNeverTraversed) {
    ASSERT_TRUE(tree.mkdirs("dest/real"));
    ASSERT_TRUE(tree.symlink("real", "dest/restored"));  // inside the root, but restored by us
    EXPECT_EQ(openParentErr(dest + "/restored/file"), 0);
    ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(dest + "/restored"));
    EXPECT_EQ(openParentErr(dest + "/restored/file"), ELOOP);

    // In place: links of the system are followed, links restored by the job are not.
    FsrRestorePathGuard::instance().beginJob("");
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "dest/system"));
    EXPECT_EQ(openParentErr(dest + "/system/secret"), 0);
    ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(dest + "/system"));
    EXPECT_EQ(openParentErr(dest + "/system/secret"), ELOOP);
    EXPECT_EQ(FsrRestorePathGuard::instance().restoredLinkCount(), 1u);
}

TEST_F(PathSafety, FinalComponentIsNeverFollowed) {
    ASSERT_TRUE(tree.symlink(tree.path("outside/secret"), "dest/item"));
    struct stat st;
    ASSERT_EQ(FsrLstat(dest + "/item", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_LT(FsrOpenNoFollow(dest + "/item", O_WRONLY | O_TRUNC, 0), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
}

// Looks and opens in a kept folder use its descriptor as it is: it stays usable call after call.
TEST_F(PathSafety, KeptFoldersServeRepeatedLooksAndOpens) {
    ASSERT_TRUE(tree.mkdirs("dest/a/b"));
    ASSERT_TRUE(tree.writeFile("dest/a/b/f", "data"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        struct stat st;
        ASSERT_EQ(FsrLstat(dest + "/a/b/f", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        int fd = FsrOpenNoFollow(dest + "/a/b/f", O_RDONLY | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        char buf[8] = {};
        EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
        ::close(fd);
        EXPECT_EQ(FsrLstat(dest + "/a/b/missing", &st), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

// A mode is set on the object at the name itself; a link there is refused and what it points to
// keeps its mode.
TEST_F(PathSafety, ModesByNameNeverFollowTheFinalComponent) {
    ASSERT_TRUE(tree.writeFile("dest/file", "x", 0600));
    ASSERT_TRUE(tree.mkdirs("dest/folder", 0700));
    ASSERT_EQ(::chmod(tree.path("outside/secret").c_str(), 0600), 0);
    ASSERT_TRUE(tree.symlink(tree.path("outside/secret"), "dest/link"));
    int dir = ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct Case {
        const char* leaf;
        bool changes;
    };
    for (const Case& c : {Case{"file", true}, Case{"folder", true}, Case{"link", false}}) {
        SCOPED_TRACE(c.leaf);
        const int rc = HbFchmodatNoFollow(dir, c.leaf, 0751);
        if (c.changes) {
            EXPECT_EQ(rc, 0) << strerror(errno);
            EXPECT_TRUE(FsrHasMode(dest + "/" + c.leaf, 0751u));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP) << strerror(errno);
        }
    }
    EXPECT_EQ(HbFchmodatNoFollow(dir, "absent", 0751), -1);
    EXPECT_EQ(errno, ENOENT);
    ::close(dir);
    EXPECT_TRUE(FsrHasMode(tree.path("outside/secret"), 0600u));
}

TEST_F(PathSafety, LongPathsOverFourKilobytesWorkThroughTheHandler) {
    std::string comp(200, 'd');
    std::string path = dest;
    for (int i = 0; i < 25; ++i) path += "/" + comp + std::to_string(i);
    ASSERT_GT(path.size(), 5000u);
    HbLongPathHandler* h = HbLongPathHandler::GetHandler();
    ASSERT_NE(h, nullptr);
    std::map<std::string, bool> made;
    ASSERT_TRUE(h->CreateDirsIteratively_Long(path.c_str(), &made)) << strerror(errno);
    EXPECT_EQ(made.size(), 25u);
    EXPECT_TRUE(made.count(path));
    std::string file = path + "/data.bin";
    int fd = h->openRestoreFile_long(file.c_str(), nullptr, true);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(h->lstat_long(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // beyond what a path call reaches
    ASSERT_EQ(h->chmod_long(file.c_str(), 0640), 0);
    struct utimbuf ut = {1000000000, 1200000000};
    ASSERT_EQ(h->utime_long(file.c_str(), &ut), 0);
    ASSERT_EQ(h->lstat_long(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    // Through the path-safety layer too, which walks the same way.
    EXPECT_EQ(FsrLstat(file, &st), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(h->lchown_long(file.c_str(), 1234, 4321), 0);
        ASSERT_EQ(h->lstat_long(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    // A planted link on a long path is refused like any other.
    ASSERT_EQ(::symlinkat(tree.path("outside").c_str(), AT_FDCWD, (dest + "/" + comp + "0x").c_str()), 0);
    std::string viaLink = dest + "/" + comp + "0x" + path.substr(dest.size() + comp.size() + 2) + "/f";
    EXPECT_LT(h->openRestoreFile_long(viaLink.c_str(), nullptr, true), 0);
    EXPECT_EQ(errno, EXDEV);
}

TEST_F(PathSafety, ALinkSwappedInBetweenCheckAndUseIsNotFollowed) {
    // In place the component walk runs (the kernel's beneath walk is for out-of-place restores).
    FsrRestorePathGuard::instance().beginJob("");
    ASSERT_TRUE(tree.mkdirs("dest/sub"));
    std::string sub = dest + "/sub";
    std::string outside = tree.path("outside");
    bool swapped = false;
    HbWalkSetCheckUseHook([&](const std::string& name) {
        if (name != "sub" || swapped) return;
        swapped = ::rename(sub.c_str(), (sub + ".gone").c_str()) == 0 && ::symlink(outside.c_str(), sub.c_str()) == 0;
    });
    std::string leaf;
    int fd = FsrOpenParentDir(sub + "/secret", leaf, false, 0700);
    int err = errno;
    HbWalkSetCheckUseHook(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << strerror(err);
}

// Copies (the stub copies of an archive) resolve both names under the same rules as every item.
TEST_F(PathSafety, CopiesNeverReachOutsideOnEitherEnd) {
    ASSERT_TRUE(tree.writeFile("dest/stub", "stub data", 0640));
    ASSERT_TRUE(tree.mkdirs("dest/real"));
    ASSERT_TRUE(tree.writeFile("dest/real/file", "inside"));
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "dest/planted"));
    ASSERT_TRUE(tree.symlink(tree.path("dest/real"), "dest/restored"));
    ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(dest + "/restored"));
    ASSERT_EQ(::mkfifo(tree.path("dest/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string from, to;
        int err;
    } cases[] = {
        {"into a planted link's target", dest + "/stub", dest + "/planted/copy", EXDEV},
        {"from a planted link's target", dest + "/planted/secret", dest + "/copy", EXDEV},
        {"through a link this job restored", dest + "/stub", dest + "/restored/copy", ELOOP},
        {"from a link this job restored", dest + "/restored/file", dest + "/copy", ELOOP},
        {"from a FIFO (never waits for a writer)", dest + "/fifo", dest + "/copy", EINVAL},
        {"from a link as the final name", dest + "/planted", dest + "/copy", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FsrCopyFile(c.from, c.to), c.err);
        EXPECT_TRUE(FsrIsAbsent(dest + "/copy")) << "a failed copy left a file";
    }
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
    EXPECT_TRUE(FsrIsAbsent(tree.path("outside/copy")));
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/real/copy")));
}

TEST_F(PathSafety, CopiesReplaceWhatIsInTheWayAndNeverEmptyTheSource) {
    ASSERT_TRUE(tree.writeFile("dest/stub", "stub data", 0640));
    struct Case {
        const char* name;
        const char* to;
        bool (*plant)(const FsrTempTree&);
    } cases[] = {
        {"a new name", "dest/new", [](const FsrTempTree&) { return true; }},
        {"a FIFO planted at the name", "dest/fifo",
         [](const FsrTempTree& t) { return ::mkfifo(t.path("dest/fifo").c_str(), 0600) == 0; }},
        {"a hard link to a file outside", "dest/hard",
         [](const FsrTempTree& t) {
             return ::link(t.path("outside/secret").c_str(), t.path("dest/hard").c_str()) == 0;
         }},
        {"a link to a file outside", "dest/soft",
         [](const FsrTempTree& t) { return t.symlink(t.path("outside/secret"), "dest/soft"); }},
        {"an older copy", "dest/older",
         [](const FsrTempTree& t) { return t.writeFile("dest/older", "older and longer", 0666); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant(tree));
        ASSERT_EQ(FsrCopyFile(dest + "/stub", tree.path(c.to)), 0);
        struct stat st;
        ASSERT_EQ(::lstat(tree.path(c.to).c_str(), &st), 0);
        EXPECT_TRUE(FsrHasKind(tree.path(c.to), S_IFREG));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(FsrHasMode(tree.path(c.to), 0640u));
        EXPECT_EQ(tree.readFile(c.to), "stub data");
    }
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
    // A copy onto the source itself (another spelling of its name) leaves it whole.
    EXPECT_EQ(FsrCopyFile(dest + "/stub", dest + "/./stub"), 0);
    EXPECT_EQ(tree.readFile("dest/stub"), "stub data");
    // A copy whose data does not reach the disk (its close fails) leaves the older file whole.
    ASSERT_TRUE(tree.writeFile("dest/kept", "the older copy", 0644));
    HbUtf8InjectFailure("close_utf", EIO, 1);
    EXPECT_EQ(FsrCopyFile(dest + "/stub", dest + "/kept"), EIO);
    HbUtf8ClearInjectedFailures();
    EXPECT_EQ(tree.readFile("dest/kept"), "the older copy");
}

// Removing and renaming a name after a check: only while the name still holds what was looked at,
// never replacing anything, and never a folder by the removal meant for a file.
TEST_F(PathSafety, RemovalsAndMovesActOnlyOnWhatWasChecked) {
    ASSERT_TRUE(tree.writeFile("dest/mine", "mine"));
    ASSERT_TRUE(tree.writeFile("dest/other", "other"));
    ASSERT_TRUE(tree.mkdirs("dest/folder"));
    FsrFd dir(::open(tree.path("dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.fd, 0);
    struct stat mine, other, folder;
    ASSERT_EQ(0, ::fstatat(dir.fd, "mine", &mine, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, ::fstatat(dir.fd, "other", &other, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, ::fstatat(dir.fd, "folder", &folder, AT_SYMLINK_NOFOLLOW));

    // The name holds something else than was checked: nothing moves, nothing goes.
    EXPECT_EQ(-1, FsrUnlinkChecked(dir.fd, "other", &mine));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(-1, FsrMoveChecked(dir.fd, "other", "moved", &mine));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(tree.readFile("dest/other"), "other");
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/moved")));
    // A taken new name is never replaced; a folder is never removed as a file.
    EXPECT_EQ(-1, FsrMoveChecked(dir.fd, "mine", "other", &mine));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, FsrUnlinkChecked(dir.fd, "folder", nullptr));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_TRUE(FsrHasKind(tree.path("dest/folder"), S_IFDIR));
    // What was checked is still there: it moves and goes.
    EXPECT_EQ(0, FsrMoveChecked(dir.fd, "mine", "moved", &mine));
    EXPECT_EQ(tree.readFile("dest/moved"), "mine");
    EXPECT_EQ(0, FsrUnlinkChecked(dir.fd, "moved", &mine));
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/moved")));
    EXPECT_EQ(0, FsrUnlinkChecked(dir.fd, "other", nullptr));
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/other")));
}

// The engine's own temporary names: another user who may write the folder swaps his file in at
// a staged file's temporary name. Placing it then moves nothing to the item's name (the swapped
// file stays where he put it), and giving it up removes nothing of his; with the staged file
// still there, it is placed (replacing what holds the name) or given up as ever.
TEST_F(PathSafety, StagedNamesMoveAndGoOnlyWithTheStagedFile) {
    FsrFd dir(::open(tree.path("dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.fd, 0);
    struct Case {
        const char* name;
        bool swap;
        bool place;    // else given up
        bool replace;  // the item's name holds an older file
    } cases[] = {
        {"placed", false, true, false},     {"placed-over", false, true, true},
        {"given-up", false, false, false},  {"swapped-placed", true, true, false},
        {"swapped-over", true, true, true}, {"swapped-given-up", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.replace) {
            ASSERT_TRUE(tree.writeFile(std::string("dest/") + c.name, "older"));
        }
        std::string tmp;
        FsrFd staged(FsrOpenStaged(dir.fd, 0644, tmp, true, c.name));
        ASSERT_GE(staged.fd, 0);
        ASSERT_FALSE(tmp.empty());
        ASSERT_EQ(4, ::write(staged.fd, "item", 4));
        const std::string tmpPath = tree.path("dest/" + tmp);
        if (c.swap) {
            ASSERT_EQ(0, ::rename(tmpPath.c_str(), (tmpPath + ".his-now").c_str()));
            ASSERT_TRUE(tree.writeFile("dest/" + tmp, "his"));
        }
        const std::string kept = tmp;
        if (c.place) {
            const int rc = FsrPlaceStaged(dir.fd, -1, tmp, c.name, c.replace);
            if (c.swap) {
                EXPECT_EQ(-1, rc);
                EXPECT_EQ(ESTALE, errno);
                EXPECT_EQ(tree.readFile("dest/" + kept), "his") << "his file left its name";
                EXPECT_EQ(tree.readFile(std::string("dest/") + c.name), c.replace ? "older" : "")
                    << "his file took the item's name";
            } else {
                EXPECT_EQ(0, rc);
                EXPECT_TRUE(tmp.empty());
                EXPECT_EQ(tree.readFile(std::string("dest/") + c.name), "item");
                EXPECT_TRUE(FsrIsAbsent(tmpPath));
            }
        } else {
            FsrDiscardStaged(dir.fd, tmp);
            if (c.swap) {
                EXPECT_EQ(tree.readFile("dest/" + kept), "his") << "his file was removed";
            } else {
                EXPECT_TRUE(FsrIsAbsent(tmpPath));
            }
        }
    }
}

// An item given up removes from its name only the file its open made: a file another user put
// at the name since (the one made moved away) stays, and the item's own file goes.
TEST_F(PathSafety, AGivenUpItemRemovesOnlyTheFileItMade) {
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "kept");
        const std::string path = tree.path(swap ? "dest/swapped" : "dest/kept");
        FsrTestFactory factory(0x8 | 0x4, dest.c_str());
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, 1500000000, 4);
        FsrTestObject o(&h, &factory, path);
        ASSERT_EQ(o.openObject(), 1);
        int fd = -1;
        ASSERT_TRUE(o.OpenRestoreFile(path, fd));
        ::close(fd);
        if (swap) {
            ASSERT_EQ(0, ::rename(path.c_str(), (path + ".made").c_str()));
            ASSERT_TRUE(tree.writeFile("dest/swapped", "his"));
        }
        EXPECT_EQ(FsRestoreUnixObject::removeUnfinishedMadeAtName(&o), !swap);
        if (swap) {
            EXPECT_EQ(tree.readFile("dest/swapped"), "his") << "a file the item did not make was removed";
        } else {
            EXPECT_TRUE(FsrIsAbsent(path));
        }
    }
}

// A folder at the aside name a replaced folder takes (made from the item's name, so known in
// advance) is taken for one an earlier job left only when nobody but root or the agent's user
// could have put it there; another user's folder, or one in a folder others may write, stays.
TEST_F(PathSafety, OnlyAnAsideFolderNobodyElseCouldHavePutIsAnEarlierJobs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        mode_t parentMode;
        uid_t owner;
        int answer;  // FsrRecoverReplacedFolder
    } cases[] = {
        {"root's-folder", 0755, 0, 1},
        // Left where it is, and answered for the item to name it.
        {"others-may-write", 0777, 0, 3},
        {"another-user's-folder", 0755, 2000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = tree.path(std::string("dest/") + c.name);
        ASSERT_TRUE(tree.mkdirs(std::string("dest/") + c.name));
        ASSERT_EQ(0, ::chmod(parent.c_str(), c.parentMode));
        FsrFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir.fd, 0);
        // The aside name, as a job that moved "item" aside and was killed would have left it.
        std::string aside;
        ASSERT_EQ(0, ::mkdirat(dir.fd, "item", 0755));
        const auto noteAside = [&] {
            DIR* d = ::opendir(parent.c_str());
            for (struct dirent* e; d && (e = ::readdir(d));)
                if (std::strncmp(e->d_name, ".fsr-replaced.", 14) == 0) aside = e->d_name;
            if (d) ::closedir(d);
            errno = EIO;
            return -1;  // the new item fails: the folder goes back to its name
        };
        ASSERT_EQ(-1, FsrReplaceFolderAt(dir.fd, "item", noteAside, nullptr));
        ASSERT_FALSE(aside.empty());
        ASSERT_EQ(0, ::renameat(dir.fd, "item", dir.fd, aside.c_str()));
        ASSERT_EQ(0, ::fchownat(dir.fd, aside.c_str(), c.owner, c.owner, AT_SYMLINK_NOFOLLOW));
        std::string found;
        EXPECT_EQ(c.answer, FsrRecoverReplacedFolder(dir.fd, "item", found));
        if (c.answer == 1) {
            EXPECT_TRUE(FsrHasKind(parent + "/item", S_IFDIR)) << "the earlier job's folder is not back";
        } else {
            EXPECT_TRUE(FsrHasKind(parent + "/" + aside, S_IFDIR)) << "the planted folder was taken";
            EXPECT_TRUE(FsrIsAbsent(parent + "/item"));
            EXPECT_EQ(aside, found) << "the folder left is not named";
        }
    }
}

// A folder the job makes is staged under the name keyed by its own, where a killed job leaves it:
// what is there goes only where only a job could have put it, and whatever stays there (another
// user's, or a folder with something in it) neither is touched nor keeps the folder from being made.
TEST_F(PathSafety, AFolderIsMadeWhateverStaysAtItsStagedName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        uid_t parentOwner;
        mode_t kind;          // of what stands at the staged name
        bool holdsSomething;  // a folder with a file in it
        bool stays;
    } cases[] = {
        {"an-empty-folder-in-root's-folder", 0, S_IFDIR, false, false},
        {"a-folder-with-a-file-in-root's-folder", 0, S_IFDIR, true, true},
        {"an-empty-folder-in-another-user's-folder", 2000, S_IFDIR, false, true},
        {"a-file-in-root's-folder", 0, S_IFREG, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = std::string("dest/") + c.name;
        ASSERT_TRUE(tree.mkdirs(rel));
        const std::string parent = tree.path(rel);
        ASSERT_EQ(0, ::chown(parent.c_str(), c.parentOwner, c.parentOwner));
        const std::string staged = HbKeyedStagedName('d', "sub");
        if (c.kind == S_IFDIR) {
            ASSERT_TRUE(tree.mkdirs(rel + "/" + staged, 0700));
            if (c.holdsSomething) {
                ASSERT_TRUE(tree.writeFile(rel + "/" + staged + "/f", "f"));
            }
        } else {
            ASSERT_TRUE(tree.writeFile(rel + "/" + staged, "f"));
        }
        struct stat before {};
        ASSERT_EQ(0, ::lstat((parent + "/" + staged).c_str(), &before));
        FsrFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir.fd, 0);
        struct stat made {};
        ASSERT_EQ(0, FsrRestorePathGuard::instance().makeFolderAt(dir.fd, "sub", 0700, parent + "/sub", &made))
            << std::strerror(errno);
        struct stat named {};
        ASSERT_EQ(0, ::lstat((parent + "/sub").c_str(), &named));
        EXPECT_TRUE(S_ISDIR(named.st_mode));
        EXPECT_EQ(made.st_ino, named.st_ino);
        EXPECT_TRUE(FsrRestorePathGuard::instance().madeFolder(named.st_dev, named.st_ino));
        struct stat after {};
        if (c.stays) {
            ASSERT_EQ(0, ::lstat((parent + "/" + staged).c_str(), &after)) << "what stood there was taken";
            EXPECT_EQ(before.st_ino, after.st_ino);
        } else {
            EXPECT_TRUE(FsrIsAbsent(parent + "/" + staged)) << "a killed job's empty folder stays";
        }
        // Nothing of the job's own is left beside it.
        DIR* d = ::opendir(parent.c_str());
        for (struct dirent* e; d && (e = ::readdir(d));)
            if (std::strncmp(e->d_name, ".fsr-", 5) == 0) {
                EXPECT_EQ(staged, e->d_name) << "left: " << e->d_name;
            }
        if (d) ::closedir(d);
    }
}
