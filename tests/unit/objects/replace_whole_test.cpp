// A link, FIFO, device or socket that takes an older item's place is made beside it under a staged
// name and takes the name in one step: a job killed in between leaves the older item at its name,
// and what it left under the staged name is removed by the next run, whether that run replaces the
// item again or only opens it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrChildProcess.h"
#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrScratch.h"
#include "RestoreKindsFixture.h"
#include "objects/clRestorePathSafety.h"

namespace {

std::vector<std::string> stagedNamesIn(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind(".fsr-", 0) == 0) found.push_back(e->d_name);
    ::closedir(d);
    return found;
}

// A job killed right after it made the new link for dir/leaf beside the older item there: answers
// the staged name it left (empty when it left none or not one).
std::string killedAfterTheMake(const std::string& dir, const char* leaf) {
    EXPECT_EQ(100, FsrRunInChild([&]() {
                  FsrFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                  struct stat older;
                  if (parent.fd < 0 || ::fstatat(parent.fd, leaf, &older, AT_SYMLINK_NOFOLLOW) != 0) return 1;
                  struct stat made;
                  const auto makeThenDie = [&](const char* tmp) {
                      if (::symlinkat("new", parent.fd, tmp) == 0) ::raise(SIGKILL);
                      return -1;
                  };
                  (void)FsrReplaceWithNew(parent.fd, leaf, older, makeThenDie, &made);
                  return 2;
              }));
    const std::vector<std::string> left = stagedNamesIn(dir);
    return left.size() == 1 ? left[0] : std::string();
}

TEST(ReplaceWhole, AJobKilledBeforeTheRenameLeavesTheOlderItemAndTheNextRunFinishesIt) {
    FsrTempTree tree;
    ASSERT_TRUE(tree.writeFile("item", "older"));
    const std::string left = killedAfterTheMake(tree.root(), "item");
    ASSERT_FALSE(left.empty()) << "the killed job left no staged name";
    EXPECT_EQ("older", tree.readFile("item"));

    FsrFd parent(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat older;
    ASSERT_EQ(0, ::fstatat(parent.fd, "item", &older, AT_SYMLINK_NOFOLLOW));
    struct stat made;
    const auto makeAt = [&](const char* tmp) { return ::symlinkat("new", parent.fd, tmp); };
    ASSERT_EQ(0, FsrReplaceWithNew(parent.fd, "item", older, makeAt, &made));
    EXPECT_TRUE(FsrIsLinkTo(tree.path("item"), "new"));
    EXPECT_EQ(std::vector<std::string>{}, stagedNamesIn(tree.root()));
}

// In a folder others may write, a node of someone else's at the staged name when the job looks (his,
// swapped in for the one it made) is not put at the name: he would have it made the item's.
TEST(ReplaceWhole, ANodeOfAnotherUserAtTheStagedNameIsNotTakenForTheNewOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the node another owner";
    FsrTempTree tree;
    ASSERT_EQ(0, ::chmod(tree.root().c_str(), 0777));
    ASSERT_TRUE(tree.writeFile("item", "older"));
    FsrFd parent(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat older;
    ASSERT_EQ(0, ::fstatat(parent.fd, "item", &older, AT_SYMLINK_NOFOLLOW));
    struct stat made;
    const auto makeThenSwapped = [&](const char* tmp) {
        const int rc = ::symlinkat("his", parent.fd, tmp);
        return rc == 0 ? ::fchownat(parent.fd, tmp, 4321, 4321, AT_SYMLINK_NOFOLLOW) : rc;
    };
    errno = 0;
    EXPECT_EQ(-1, FsrReplaceWithNew(parent.fd, "item", older, makeThenSwapped, &made));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ("older", tree.readFile("item"));
}

// What a job killed between its one-step exchange and the removal of the older item left under the
// staged name goes; what only a running job or someone else can have put there stays.
TEST(ReplaceWhole, WhatAKilledJobLeftUnderTheStagedNameGoesAndNothingElse) {
    struct Case {
        const char* what;
        std::function<bool(const FsrTempTree&, const std::string& name, FsrFd& lock)> plant;
        bool removed;
    };
    const Case cases[] = {
        {"the older file it took out of its place",
         [](const FsrTempTree& t, const std::string& n, FsrFd&) { return t.writeFile(n, "older"); }, true},
        {"the new link it had not put in place",
         [](const FsrTempTree& t, const std::string& n, FsrFd&) { return t.symlink("new", n); }, true},
        {"a FIFO",
         [](const FsrTempTree& t, const std::string& n, FsrFd&) { return ::mkfifo(t.path(n).c_str(), 0600) == 0; },
         true},
        {"a staged file a running job holds",
         [](const FsrTempTree& t, const std::string& n, FsrFd& lock) {
             lock.fd = ::open(t.path(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;
         },
         false},
        {"a file with another name",
         [](const FsrTempTree& t, const std::string& n, FsrFd&) {
             return t.writeFile("other", "x") && ::link(t.path("other").c_str(), t.path(n).c_str()) == 0;
         },
         false},
        {"a folder", [](const FsrTempTree& t, const std::string& n, FsrFd&) { return t.mkdirs(n); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree tree;
        ASSERT_TRUE(tree.writeFile("item", "older"));
        const std::string name = killedAfterTheMake(tree.root(), "item");
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(tree.remove(name));
        FsrFd lock;
        ASSERT_TRUE(c.plant(tree, name, lock));
        FsrFd parent(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FsrSettleStagedNode(parent.fd, "item");
        struct stat st;
        EXPECT_EQ(c.removed, ::lstat(tree.path(name).c_str(), &st) != 0);
        EXPECT_EQ("older", tree.readFile("item"));
    }
}

// A node is finished under its staged name, before any name of the item holds it: it takes a
// free name (never one taken meanwhile) or the older item's place only once its finish succeeded;
// a failed finish, or a name taken meanwhile, leaves the name as it was and nothing beside it.
TEST(ReplaceWhole, ANodeTakesItsNameOnlyFinishedAndNeverOneTakenMeanwhile) {
    struct Case {
        const char* what;
        bool older;       // an older file at the name
        bool finishes;    // the finish succeeds
        bool takenFirst;  // something takes the free name during the finish
        int rc;
    };
    const Case cases[] = {
        {"free name", false, true, false, 0},
        {"free name, finish fails", false, false, false, -1},
        {"free name taken during the finish", false, true, true, -1},
        {"over an older file", true, true, false, 0},
        {"over an older file, finish fails", true, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree tree;
        if (c.older) {
            ASSERT_TRUE(tree.writeFile("item", "older"));
        }
        FsrFd parent(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat older {};
        if (c.older) {
            ASSERT_EQ(0, ::fstatat(parent.fd, "item", &older, AT_SYMLINK_NOFOLLOW));
        }
        bool finishedApart = false;
        const auto make = [&](const char* tmp) { return ::mkfifoat(parent.fd, tmp, 0600); };
        const auto finish = [&](const char* tmp, const struct stat& made) {
            struct stat there {};
            // The finish acts on the staged node, and the item's name does not hold it yet.
            finishedApart =
                ::fstatat(parent.fd, tmp, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == made.st_ino &&
                (::fstatat(parent.fd, "item", &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_ino != made.st_ino);
            if (c.takenFirst && !tree.writeFile("item", "someone's")) return false;
            errno = EIO;
            return c.finishes;
        };
        FsrNodePlacement placed;
        EXPECT_EQ(c.rc, FsrPlaceNode(parent.fd, "item", c.older ? &older : nullptr, make, finish, placed));
        EXPECT_TRUE(finishedApart);
        EXPECT_EQ(!c.finishes, placed.finishFailed);
        struct stat now {};
        const bool there = ::fstatat(parent.fd, "item", &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (c.rc == 0) {
            EXPECT_TRUE(there && S_ISFIFO(now.st_mode) && now.st_ino == placed.made.st_ino);
        } else if (c.older) {
            EXPECT_TRUE(there && now.st_ino == older.st_ino);
        } else if (c.takenFirst) {
            EXPECT_EQ("someone's", tree.readFile("item"));
        } else {
            EXPECT_FALSE(there);
        }
        EXPECT_EQ(std::vector<std::string>{}, stagedNamesIn(tree.root()));
    }
}

// The next run that only opens the item (its name holds something not older, so it is not
// restored) removes what was left too.
TEST(ReplaceWhole, OpeningTheItemRemovesWhatAKilledJobLeft) {
    RestoreKindsFixture fx(0);
    const std::string path = fx.destPath("item");
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string rel = fx.relative(path);
    ASSERT_TRUE(fx.tree().writeFile(rel, "older"));
    const std::string name = killedAfterTheMake(folder, "item");
    ASSERT_FALSE(name.empty());
    KindsItem item("item", 0120777, {"new"});
    item.mtime = 1000;  // older than what is there: skipped
    (void)fx.restore(item);
    EXPECT_EQ(std::vector<std::string>{}, stagedNamesIn(folder));
    EXPECT_EQ("older", fx.tree().readFile(rel));
}

}  // namespace
