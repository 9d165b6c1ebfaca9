// Symbolic links: targets collected from data buffers, dangling and long targets, replacing what is
// in the way (never following a link while removing), missing parents.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FsrPrivateMounts.h"
#include "FsrScratch.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreUnixFactory.h"
#include "FsrFd.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/clRestoreUnixLink.h"

namespace {

constexpr uint64_t kLink = 0120777;

std::string readLink(const std::string& path) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<size_t>(n));
}

TEST(KindsLink, TargetsFromDataBuffers) {
    struct Case {
        const char* what;
        std::vector<std::string> data;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"two pieces", {"abc", "/def"}, "abc/def"},
        {"device prefix", {"///device/sda1"}, "sda1"},
        {"prefix on a later piece", {"x/", "///device/y"}, "x/y"},
        {"short piece", {"///dev"}, "///dev"},
        {"dangling", {"/nonexistent/target/file"}, "/nonexistent/target/file"},
        {"long",
         {std::string(2000, 'a'), "/" + std::string(2000, 'b')},
         std::string(2000, 'a') + "/" + std::string(2000, 'b')},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx;
        KindsResult r = fx.restore(KindsItem("links/l" + std::to_string(n++), kLink, c.data));
        ASSERT_EQ(r.open, 1);
        ASSERT_EQ(r.close, 1) << std::hex << r.err;
        EXPECT_TRUE(FsrHasKind(r.path, S_IFLNK));
        EXPECT_EQ(readLink(r.path), c.target);
    }
}

TEST(KindsLink, LinkOwnerIsSetOnTheLinkItself) {
    if (!kindsIsRoot()) GTEST_SKIP() << "changing owners needs root";
    RestoreKindsFixture fx;
    ASSERT_TRUE(fx.tree().writeFile("target", "t"));
    KindsItem item("owned", kLink, {fx.tree().path("target")});
    item.uid = 3001;
    item.gid = 3002;
    KindsResult r = fx.restore(item);
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    struct stat st;
    ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 3001u);
    EXPECT_EQ(st.st_gid, 3002u);
    ASSERT_EQ(stat(fx.tree().path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(KindsLink, ReplacesWhatIsInTheWay) {
    struct Case {
        const char* what;
        unsigned long options;
        bool nonEmptyDir;
        bool ok;
    };
    for (Case c :
         {Case{"regular file", FSR_OPT_OVERWRITE, false, true}, Case{"non-empty dir, no overwrite", 0, true, false},
          Case{"non-empty dir, overwrite", FSR_OPT_OVERWRITE, true, true}}) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx(c.options);
        KindsItem item("spot", kLink, {"newtarget"});
        item.mtime = static_cast<uint64_t>(time(nullptr)) + 3600;  // newer than what is in the way
        const std::string rel = fx.destRelative(item.name);
        // Outside the tree being removed: a directory whose files must survive.
        ASSERT_TRUE(fx.tree().mkdirs("outside"));
        ASSERT_TRUE(fx.tree().writeFile("outside/precious", "keep me"));
        if (c.nonEmptyDir) {
            ASSERT_TRUE(fx.tree().mkdirs(rel + "/deep"));
            ASSERT_TRUE(fx.tree().writeFile(rel + "/deep/f", "x"));
            ASSERT_TRUE(fx.tree().symlink(fx.tree().path("outside"), rel + "/deep/escape"));
        } else {
            ASSERT_TRUE(fx.tree().writeFile(rel, "old"));
        }
        KindsResult r = fx.restore(item);
        ASSERT_EQ(r.open, 1) << std::hex << r.err;
        EXPECT_EQ(r.close, c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(readLink(fx.tree().path(rel)), "newtarget");
        } else {
            EXPECT_EQ(r.err, 0x17000017u);
            EXPECT_EQ(fx.tree().readFile(rel + "/deep/f"), "x");
        }
        EXPECT_EQ(fx.tree().readFile("outside/precious"), "keep me");
    }
}

// Only what the overwrite rules looked at at the link's name goes: another user who swaps the
// name between the item's open and its close (a file or a folder of root's moved there from his
// folder) loses root nothing, and the item fails; without a swap the old file is replaced.
TEST(KindsLink, OnlyWhatTheOverwriteCheckFoundIsRemoved) {
    struct Case {
        const char* what;
        bool swap;
        bool folder;  // what is swapped in is a folder with files below
    };
    for (Case c : {Case{"no swap", false, false}, Case{"a file swapped in", true, false},
                   Case{"a folder swapped in", true, true}}) {
        SCOPED_TRACE(c.what);
        RestoreKindsFixture fx(FSR_OPT_OVERWRITE);
        KindsItem item("spot", kLink, {"newtarget"});
        item.mtime = static_cast<uint64_t>(time(nullptr)) + 3600;
        const std::string rel = fx.destRelative(item.name);
        ASSERT_TRUE(fx.tree().writeFile(rel, "old"));
        if (c.folder) {
            ASSERT_TRUE(fx.tree().mkdirs("roots/deep"));
            ASSERT_TRUE(fx.tree().writeFile("roots/deep/keep", "root's"));
        } else {
            ASSERT_TRUE(fx.tree().writeFile("roots", "root's"));
        }
        std::unique_ptr<FsRestoreObject> obj = fx.open(item);
        ASSERT_TRUE(obj != nullptr);
        if (c.swap) {
            ASSERT_EQ(0, ::rename(fx.tree().path(rel).c_str(), fx.tree().path("moved").c_str()));
            ASSERT_EQ(0, ::rename(fx.tree().path("roots").c_str(), fx.tree().path(rel).c_str()));
        }
        for (const std::string& d : item.data)
            ASSERT_EQ(1, obj->writeData(const_cast<char*>(d.data()), static_cast<int>(d.size())));
        const int closed = obj->closeObject();
        if (!c.swap) {
            EXPECT_EQ(closed, 1);
            EXPECT_EQ(readLink(fx.tree().path(rel)), "newtarget");
            continue;
        }
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(fx.factory().getErrCode(), 0x17000017u);
        EXPECT_EQ(fx.tree().readFile(c.folder ? rel + "/deep/keep" : rel), "root's");
    }
}

TEST(KindsLink, RemovalNeverFollowsLinks) {
    FsrTempTree tree;
    ASSERT_TRUE(tree.mkdirs("victim/a/b"));
    ASSERT_TRUE(tree.mkdirs("outside/inner"));
    ASSERT_TRUE(tree.writeFile("outside/inner/file", "safe"));
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "victim/a/to_outside"));
    ASSERT_TRUE(tree.symlink(tree.path("outside/inner"), "victim/a/b/to_inner"));
    int dirFd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    EXPECT_EQ(FsrRemoveTreeAt(dirFd, "victim"), 0);
    close(dirFd);
    EXPECT_TRUE(FsrIsAbsent(tree.path("victim")));
    EXPECT_EQ(tree.readFile("outside/inner/file"), "safe");
}

// Removal never crosses into another mount, a bind mount of the same file system included (it
// keeps the device number): nothing at all is removed then.
TEST(KindsLink, RemovalStopsAtEveryMountBelowAndRemovesNothing) {
    FsrTempTree tree;
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        tree.root(),
        [&] {
            int failed = 0;
            for (const char* kind : {"tmpfs", "bind"}) {
                const std::string top = tree.path(kind);
                if (!tree.mkdirs(std::string(kind) + "/victim/mnt") || !tree.mkdirs(std::string(kind) + "/elsewhere") ||
                    !tree.writeFile(std::string(kind) + "/victim/own", "own") ||
                    !tree.writeFile(std::string(kind) + "/elsewhere/kept", "kept"))
                    return 2;
                const int m = std::string(kind) == "tmpfs"
                                  ? ::mount("tmpfs", (top + "/victim/mnt").c_str(), "tmpfs", 0, nullptr)
                                  : ::mount((top + "/elsewhere").c_str(), (top + "/victim/mnt").c_str(), nullptr,
                                            MS_BIND, nullptr);
                if (m != 0 || !tree.writeFile(std::string(kind) + "/victim/mnt/inside", "inside")) return 3;
                const int dirFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
                errno = 0;
                const int removed = FsrRemoveTreeAt(dirFd, "victim");
                const int err = errno;
                ::close(dirFd);
                if (removed != -1 || err != EXDEV) failed |= 4;
                if (tree.readFile(std::string(kind) + "/victim/own") != "own") failed |= 8;
                if (tree.readFile(std::string(kind) + "/victim/mnt/inside") != "inside") failed |= 16;
            }
            return failed;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    EXPECT_EQ(0, rc) << "2/3: set-up failed; 4: not refused with EXDEV; 8, 16: something was removed";
}

// An overlay whose layers lie on two file systems is one mount: a folder in it whose files come
// from the lower layer is removed whole (device numbers alone would take it for a mount below).
TEST(KindsLink, RemovalGoesThroughAnOverlayOfTwoFileSystems) {
    FsrTempTree tree;
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        tree.root(),
        [&] {
            if (const int mounted = FsrMountTmpfsOverlay(tree.root(), "victim/deep")) return mounted;
            const int dirFd = ::open(tree.path("ov").c_str(), O_RDONLY | O_DIRECTORY);
            const int removed = FsrRemoveTreeAt(dirFd, "victim");
            ::close(dirFd);
            if (removed != 0) return 4;
            if (!FsrIsAbsent(tree.path("ov/victim"))) return 5;
            return 0;
        },
        &why);
    if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
    if (rc == 3) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(0, rc) << "2: set-up failed; 4: the removal was refused; 5: the folder is still there";
}

// The folder replaced at a link's name is emptied through what was checked: whoever swaps another
// folder into its aside name between the new item's making and the removal (the moment the other
// user aims at) finds that folder untouched, and the folder that stood at the name is emptied
// wherever it went. Without a swap the replacement is whole.
TEST(KindsLink, AReplacedFolderIsEmptiedThroughWhatWasCheckedNotItsAsideName) {
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "another folder swapped into the aside name" : "no swap");
        FsrTempTree tree;
        ASSERT_TRUE(tree.mkdirs("parent/name/sub"));
        ASSERT_TRUE(tree.writeFile("parent/name/sub/old", "old"));
        ASSERT_TRUE(tree.mkdirs("parent/roots/deep"));
        ASSERT_TRUE(tree.writeFile("parent/roots/keep", "root's"));
        ASSERT_TRUE(tree.writeFile("parent/roots/deep/keep", "root's too"));
        FsrFd parent(::open(tree.path("parent").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(parent.fd, 0);
        std::string kept;
        const int rc = FsrReplaceFolderAt(
            parent.fd, "name",
            [&] {
                if (::symlinkat("target", parent.fd, "name") != 0) return -1;
                if (!swap) return 0;
                // The aside name, as the other user sees it in his folder.
                DIR* d = ::opendir(tree.path("parent").c_str());
                std::string aside;
                while (struct dirent* e = d ? ::readdir(d) : nullptr)
                    if (std::strncmp(e->d_name, kFsrReplacedPrefix, std::strlen(kFsrReplacedPrefix)) == 0)
                        aside = e->d_name;
                if (d) ::closedir(d);
                return aside.empty() ? -1 : ::renameat2(parent.fd, aside.c_str(), parent.fd, "roots", RENAME_EXCHANGE);
            },
            &kept);
        EXPECT_EQ(0, rc) << kept;
        EXPECT_EQ(readLink(tree.path("parent/name")), "target");
        // Root's folder, at whichever name it is now, is whole.
        std::string rootsNow = swap ? std::string() : "parent/roots";
        int entries = 0;
        DIR* d = ::opendir(tree.path("parent").c_str());
        ASSERT_NE(nullptr, d);
        while (struct dirent* e = ::readdir(d)) {
            ++entries;
            if (std::strncmp(e->d_name, kFsrReplacedPrefix, std::strlen(kFsrReplacedPrefix)) == 0)
                rootsNow = std::string("parent/") + e->d_name;
        }
        ::closedir(d);
        ASSERT_FALSE(rootsNow.empty()) << "root's folder is gone";
        EXPECT_EQ(tree.readFile(rootsNow + "/keep"), "root's");
        EXPECT_EQ(tree.readFile(rootsNow + "/deep/keep"), "root's too");
        // The folder that stood at the name is emptied, wherever it is now; nothing else is left.
        if (swap) {
            EXPECT_TRUE(FsrIsAbsent(tree.path("parent/roots/sub"))) << "the replaced folder was not emptied";
        }
        EXPECT_EQ(swap ? 5 : 4, entries);
    }
}

TEST(KindsLink, MissingParentsAreCreated) {
    RestoreKindsFixture fx;
    KindsResult r = fx.restore(KindsItem("a/b/c/link", kLink, {"../x"}));
    ASSERT_EQ(r.close, 1) << std::hex << r.err;
    EXPECT_EQ(readLink(r.path), "../x");
}

TEST(KindsLink, ATargetTheSystemCannotTakeFailsTheItem) {
    RestoreKindsFixture fx;
    std::unique_ptr<FsRestoreObject> obj = fx.open(KindsItem("l", kLink));
    ASSERT_TRUE(obj) << std::hex << fx.factory().getErrCode();
    std::string piece(PATH_MAX / 2, 'a');
    EXPECT_EQ(obj->writeData(&piece[0], static_cast<int>(piece.size())), 1);
    // PATH_MAX bytes in all: one more than the system takes.
    EXPECT_EQ(obj->writeData(&piece[0], static_cast<int>(piece.size())), 0);
    EXPECT_EQ(fx.factory().getErrCode(), FSR_ERR_CREATE);
    EXPECT_EQ(obj->closeObject(), 0);
    EXPECT_TRUE(FsrIsAbsent(obj->getTranslatedPathname())) << "nothing is made";
}

TEST(KindsLink, NegativeOptionalHeaderIsIgnored) {
    RestoreKindsFixture fx;
    std::unique_ptr<FsRestoreObject> obj = fx.open(KindsItem("l", kLink));
    ASSERT_TRUE(obj) << std::hex << fx.factory().getErrCode();
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(obj->writeOptHeader(buf, -5), 1);
    EXPECT_EQ(obj->writeData(const_cast<char*>("t"), 1), 1);
    EXPECT_EQ(obj->closeObject(), 1);
    EXPECT_EQ(readLink(obj->getTranslatedPathname()), "t");
}

}  // namespace
