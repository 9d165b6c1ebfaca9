// Directories kept across items: only where nobody but the engine's user could move them, and
// forgotten whenever the job changes the tree or its identity.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "FsrChildProcess.h"
#include "FsrDataObject.h"
#include "FsrTempTree.h"
#include "RestoreKindsFixture.h"
#include "objects/FsrFolderFixups.h"
#include "objects/clRestoreDirCache.h"
#include "sys/FsrIdentity.h"

namespace {
const uint64_t kT = 1500000000;

class KeptDirs : public FsrDataObjectTest {
protected:
    void SetUp() override {
        FsrDataObjectTest::SetUp();
        ASSERT_EQ(::chmod(tree.path("dest").c_str(), 0755), 0);
    }
    // Restores one small file at dest/rel; answers whether it was restored whole.
    bool restore(const std::string& rel) {
        RKFileHeader h = FsrMakeHeader(S_IFREG | 0644, kT, kT, 4);
        h.h_uid = static_cast<uint32_t>(geteuid());
        h.h_gid = static_cast<uint32_t>(getegid());
        FsrDataObject o(&h, &factory, tree.path("dest/" + rel));
        int fd = -1;
        if (o.openObject() != 1 || !o.OpenRestoreFile(o._filename, fd)) return false;
        o._handle = fd;
        char data[] = "data";
        return o.postOpenObject(IMPERSONATION_NONE) == 1 && o.writeData(data, 4) == 1 && o.closeObject() == 1;
    }
    bool kept(const std::string& rel) const { return FsrDirCache::instance().holds(rel); }
};
}  // namespace

TEST_F(KeptDirs, AFolderIsKeptOnlyWhenNobodyElseCanMoveIt) {
    struct Case {
        const char* top;
        unsigned topMode;
        uid_t topOwner;  // 0: the engine's own user
        bool expectKept;
    } cases[] = {
        {"private", 0755, 0, true},  {"world", 0777, 0, false},       {"group", 0775, 0, false},
        {"sticky", 01777, 0, false}, {"foreign", 0755, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        if (c.topOwner != 0 && geteuid() != 0) continue;  // only root can give a folder away
        const std::string top = std::string("dest/") + c.top;
        ASSERT_TRUE(tree.mkdirs(top + "/sub"));
        ASSERT_EQ(::chmod(tree.path(top).c_str(), c.topMode), 0);
        if (c.topOwner != 0) {
            ASSERT_EQ(::chown(tree.path(top).c_str(), c.topOwner, c.topOwner), 0);
        }
        ASSERT_TRUE(restore(std::string(c.top) + "/sub/f1"));
        EXPECT_EQ(kept(std::string(c.top) + "/sub"), c.expectKept);
        EXPECT_EQ(FsrReadFile(tree.path(top + "/sub/f1")), "data");
    }
}

TEST_F(KeptDirs, AKeptFolderCannotBeRenamedByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    ASSERT_TRUE(tree.mkdirs("dest/a/b"));
    ASSERT_TRUE(restore("a/b/f1"));
    ASSERT_TRUE(kept("a/b"));
    const std::string a = tree.path("dest/a"), b = tree.path("dest/a/b");
    int status = FsrRunInChild([&] {
        if (FsrBecomeNobody() != 0) return 1;
        if (std::rename(b.c_str(), (b + "-moved").c_str()) == 0 || errno != EACCES) return 2;
        if (std::rename(a.c_str(), (a + "-moved").c_str()) == 0 || errno != EACCES) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(restore("a/b/f2"));
    EXPECT_EQ(FsrReadFile(b + "/f2"), "data");
}

// A folder on a world-writable chain is walked for every item: when it is moved away and another
// put in its place, the next item goes to the folder that is at the name now.
TEST_F(KeptDirs, AWorldWritableFolderOnTheChainIsWalkedPerItem) {
    ASSERT_TRUE(tree.mkdirs("dest/pub/sub"));
    ASSERT_EQ(::chmod(tree.path("dest/pub").c_str(), 0777), 0);
    ASSERT_TRUE(restore("pub/sub/f1"));
    ASSERT_EQ(std::rename(tree.path("dest/pub/sub").c_str(), tree.path("dest/pub/old").c_str()), 0);
    ASSERT_TRUE(tree.mkdirs("dest/pub/sub"));
    ASSERT_TRUE(restore("pub/sub/f2"));
    EXPECT_EQ(FsrReadFile(tree.path("dest/pub/sub/f2")), "data");
    EXPECT_NE(::access(tree.path("dest/pub/old/f2").c_str(), F_OK), 0);
}

TEST_F(KeptDirs, ForgottenWhenTheJobChangesTheTreeOrItsIdentity) {
    ASSERT_TRUE(tree.mkdirs("dest/d/real"));
    RKFileHeader dh = FsrMakeHeader(S_IFDIR | 0755, kT, kT, 0);
    dh.h_uid = static_cast<uint32_t>(geteuid());
    dh.h_gid = static_cast<uint32_t>(getegid());
    FsrDataObject folder(&dh, &factory, tree.path("dest/d/real"));
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> event;
        bool needsRoot;
    } cases[] = {
        {"link made",
         [&] {
             ASSERT_TRUE(tree.symlink("real", "dest/d/ln"));
             ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(tree.path("dest/d/ln")));
         },
         false},
        {"item removed",
         [&] {
             ASSERT_TRUE(tree.writeFile("dest/d/gone", "x"));
             ASSERT_EQ(folder.Unlink(tree.path("dest/d/gone")), 0);
         },
         false},
        {"folder given to another user",
         [&] { ASSERT_EQ(folder.lChownFile(tree.path("dest/d/real"), 65534, getegid()), 0); }, true},
        {"folder above given to another user",
         [&] { ASSERT_EQ(folder.ChownFile(tree.path("dest/d"), 65534, getegid()), 0); }, true},
        {"folder made group-writable", [&] { ASSERT_EQ(folder.lChmodFile(tree.path("dest/d/real"), 0775), 0); }, false},
        {"folder made world-writable", [&] { ASSERT_EQ(folder.ChmodFile(tree.path("dest/d/real"), 0757), 0); }, false},
        {"identity changed", [&] { ASSERT_EQ(FsrChangeIds(FsrIdChange()), 0); }, false},
        {"new job", [&] { FsrRestorePathGuard::instance().beginJob(tree.path("dest")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;  // only root can give a folder away
        for (const char* rel : {"dest/d", "dest/d/real"}) {
            ASSERT_EQ(::chown(tree.path(rel).c_str(), geteuid(), getegid()), 0);
            ASSERT_EQ(::chmod(tree.path(rel).c_str(), 0755), 0);
        }
        ASSERT_TRUE(restore("d/real/f"));
        ASSERT_TRUE(kept("d/real"));
        c.event();
        EXPECT_FALSE(kept("d/real"));
        EXPECT_FALSE(kept(""));
    }
}

// Owners and modes that leave every folder to the engine's user alone keep the folders: a new
// folder is given its archived owner and mode right after it is made, and the items below it go
// on from the kept folders instead of walking from the destination again.
TEST_F(KeptDirs, KeptWhileChangedFoldersStayTheEnginesAlone) {
    ASSERT_TRUE(tree.mkdirs("dest/d/real"));
    ASSERT_TRUE(tree.writeFile("dest/d/real/open", "x"));
    RKFileHeader dh = FsrMakeHeader(S_IFDIR | 0755, kT, kT, 0);
    FsrDataObject folder(&dh, &factory, tree.path("dest/d/real"));
    struct Case {
        const char* name;
        std::function<int()> change;
    } cases[] = {
        {"own owner", [&] { return folder.lChownFile(tree.path("dest/d/real"), geteuid(), getegid()); }},
        {"own owner, named with a slash",
         [&] { return folder.ChownFile(tree.path("dest/d/real/"), geteuid(), getegid()); }},
        {"private mode", [&] { return folder.lChmodFile(tree.path("dest/d/real"), 0700); }},
        {"private mode above", [&] { return folder.ChmodFile(tree.path("dest/d"), 0751); }},
        {"a file open to all", [&] { return folder.ChmodFile(tree.path("dest/d/real/open"), 0777); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(restore("d/real/f"));
        ASSERT_TRUE(kept("d/real"));
        ASSERT_EQ(c.change(), 0);
        EXPECT_TRUE(kept("d/real"));
        EXPECT_TRUE(kept(""));
    }
}

// A folder the job makes in a kept folder is kept from its close on, for the items below it, when
// it too ends up with nobody but the engine's user able to change it; otherwise the items below it
// walk to it.
TEST(KeptDirsMade, AMadeFolderIsKeptOnlyWhenNobodyElseCanMoveIt) {
    struct Case {
        const char* name;
        uint64_t mode;
        uint64_t owner;  // ~0: the engine's own user
        bool expectKept;
    } cases[] = {
        {"private", 040755, ~0ull, true}, {"group-writable", 040775, ~0ull, false}, {"world", 040777, ~0ull, false},
        {"sticky", 041777, ~0ull, false}, {"foreign", 040755, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ~0ull && !kindsIsRoot()) continue;  // only root can give a folder away
        RestoreKindsFixture fx;
        KindsItem top("top", 040755);
        top.uid = geteuid();
        top.gid = getegid();
        ASSERT_EQ(fx.restore(top).close, 1);
        KindsItem made(std::string("top/") + c.name, c.mode);
        made.uid = c.owner == ~0ull ? geteuid() : c.owner;
        made.gid = c.owner == ~0ull ? getegid() : c.owner;
        KindsResult r = fx.restore(made);
        ASSERT_EQ(r.close, 1) << std::hex << r.err;
        EXPECT_TRUE(FsrDirCache::instance().holds(fx.destRelative("top")));
        EXPECT_EQ(FsrDirCache::instance().holds(fx.destRelative(made.name)), c.expectKept);
        KindsResult below = fx.restore(KindsItem(made.name + "/f", 0100644, {"data"}));
        ASSERT_EQ(below.close, 1) << std::hex << below.err;
        EXPECT_EQ(fx.readRestored(below.path), "data");
    }
}

// A change of owner or mode to something no kept folder depends on leaves the kept folders as
// they are; a later item below a changed folder looks at that folder afresh.
TEST_F(KeptDirs, AChangeNothingKeptDependsOnKeepsTheKeptFolders) {
    ASSERT_TRUE(tree.mkdirs("dest/d/real"));
    ASSERT_TRUE(tree.mkdirs("dest/d/other"));
    RKFileHeader dh = FsrMakeHeader(S_IFDIR | 0755, kT, kT, 0);
    FsrDataObject folder(&dh, &factory, tree.path("dest/d/real"));
    ASSERT_TRUE(restore("d/real/f"));
    ASSERT_TRUE(kept("d/real"));
    ASSERT_EQ(folder.ChmodFile(tree.path("dest/d/other"), 0777), 0);
    EXPECT_TRUE(kept("d/real"));
    EXPECT_TRUE(kept("d"));
    ASSERT_TRUE(restore("d/other/f"));
    EXPECT_FALSE(kept("d/other"));
    EXPECT_EQ(FsrReadFile(tree.path("dest/d/other/f")), "data");
}

// A path beneath the destination made of plain names gets its kept folder and final component;
// one trailing slash names the same final component, as a walk takes it. Anything else (an empty,
// "." or ".." component, the destination itself or a path beside it) gets nothing, so the caller
// walks and applies the usual checks.
TEST_F(KeptDirs, KeptParentOnlyForPlainNamesBeneathTheDestination) {
    ASSERT_TRUE(tree.mkdirs("dest/a/b"));
    ASSERT_TRUE(tree.mkdirs("destx"));
    struct Case {
        std::string path;
        const char* folder;  // kept folder expected (relative to dest); null: none
        const char* leaf;
    } cases[] = {
        {tree.path("dest/f"), "", "f"},
        {tree.path("dest/a/b/f"), "a/b", "f"},
        {tree.path("dest/a/.f"), "a", ".f"},
        {tree.path("dest/a/..f"), "a", "..f"},
        {tree.path("dest/a/b/.."), nullptr, nullptr},
        {tree.path("dest/a/./f"), nullptr, nullptr},
        {tree.path("dest/a//f"), nullptr, nullptr},
        {tree.path("dest/a/b/"), "a", "b"},
        {tree.path("dest/a/b//"), nullptr, nullptr},
        {tree.path("dest/a//"), nullptr, nullptr},
        {tree.path("dest/../dest/f"), nullptr, nullptr},
        {tree.path("dest/."), nullptr, nullptr},
        {tree.path("dest"), nullptr, nullptr},
        {tree.path("dest") + "/", nullptr, nullptr},
        {tree.path("destx/f"), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string leaf = "stale";
        std::shared_ptr<const HbDirHandle> dir = FsrRestorePathGuard::instance().keptParentDir(c.path, leaf);
        if (!c.folder) {
            EXPECT_FALSE(dir);
            continue;
        }
        ASSERT_TRUE(dir);
        EXPECT_EQ(leaf, c.leaf);
        EXPECT_TRUE(kept(c.folder));
        struct stat viaFd, viaName;
        ASSERT_EQ(::fstat(dir->fd, &viaFd), 0);
        ASSERT_EQ(::stat(tree.path(std::string("dest/") + c.folder).c_str(), &viaName), 0);
        EXPECT_EQ(viaFd.st_ino, viaName.st_ino);
    }
}

// At restore end a kept folder gets its times through its kept descriptor, and only while that is
// the folder recorded for the name: what sits at the name now (a link to a folder outside, put
// there behind the job's back) never gets them, and a kept folder other than the recorded one is
// left to the walk, which refuses it.
TEST_F(KeptDirs, FolderTimesAtTheEndGoOnlyToTheKeptFolderRecorded) {
    ASSERT_TRUE(tree.mkdirs("outside"));
    const time_t outsideBefore = FsrStat(tree.path("outside")).st_mtime;
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> swap;  // run once the folder is recorded
        bool recordOther;                                     // the record names another folder
        bool expectSet;
        const char* timed;  // what gets the times (beneath dest), or null
    } cases[] = {
        {"unchanged", nullptr, false, true, "b"},
        {"replaced by a link to a folder outside",
         [&](const std::string& folder) {
             ASSERT_EQ(std::rename(folder.c_str(), (folder + "-moved").c_str()), 0);
             ASSERT_EQ(::symlink(tree.path("outside").c_str(), folder.c_str()), 0);
         },
         false, true, "b-moved"},
        {"recorded as another folder", nullptr, true, false, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = "c" + std::to_string(n++);
        ASSERT_TRUE(tree.mkdirs("dest/" + top + "/b"));
        ASSERT_TRUE(restore(top + "/b/f"));
        ASSERT_TRUE(kept(top + "/b"));
        const std::string folder = tree.path("dest/" + top + "/b");
        FsrFolderFixups fixups;
        fixups.noteFolder(folder, FsrStat(c.recordOther ? tree.path("outside") : folder));
        if (c.swap) c.swap(folder);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(kT), 0}};
        EXPECT_EQ(fixups.applyTimes(folder, times), c.expectSet);
        if (c.timed) {
            EXPECT_EQ(FsrStat(tree.path("dest/" + top + "/" + c.timed)).st_mtime, static_cast<time_t>(kT));
        }
        if (!c.expectSet) {
            EXPECT_NE(FsrStat(folder).st_mtime, static_cast<time_t>(kT));
        }
        EXPECT_EQ(FsrStat(tree.path("outside")).st_mtime, outsideBefore);
    }
}

// The share of the descriptor limit the kept folders may take is the one the job began with: it is
// taken once, when the job begins, not asked of the system for every folder kept. A limit raised
// during the job leaves the bound as it was (the job needs no more), and the next job takes the
// new one. Run in a child: the limit is the process's own.
TEST_F(KeptDirs, TheBoundOnKeptFoldersIsTheLimitTheJobBeganWith) {
    const int status = FsrRunInChild([&] {
        struct rlimit was;
        if (::getrlimit(RLIMIT_NOFILE, &was) != 0 || was.rlim_max < 1024) return 2;
        // A chain deeper than an eighth of the limit the job begins with (80: 10 folders).
        std::string chain;
        for (int i = 0; i < 24; ++i) chain += "c" + std::to_string(i) + "/";
        if (!tree.mkdirs("dest/" + chain)) return 3;
        struct rlimit low = was;
        low.rlim_cur = 80;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 4;
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
        if (::setrlimit(RLIMIT_NOFILE, &was) != 0) return 5;
        const auto keptOfChain = [&] {
            int n = 0;
            for (size_t slash = chain.find('/'); slash != std::string::npos; slash = chain.find('/', slash + 1))
                n += kept(chain.substr(0, slash)) ? 1 : 0;
            return n;
        };
        if (!restore(chain + "f") || FsrReadFile(tree.path("dest/" + chain + "f")) != "data") return 6;
        const int duringJob = keptOfChain();
        if (duringJob < 1 || duringJob > 10) return 10 + duringJob;
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
        if (!restore(chain + "g")) return 7;
        return keptOfChain() == 24 ? 0 : 50 + keptOfChain();
    });
    EXPECT_EQ(0, status) << "10+n: n folders of the chain kept under a bound of 10 (the limit was raised during the "
                            "job); 50+n: the next job kept only n of the 24";
}
