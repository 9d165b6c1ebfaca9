#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "FsrMessageIds.h"
#include "FsrObjectTestKit.h"
#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "hsm/RKHSMLowLevel.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixDir.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixLink.h"
#include "objects/clRestoreUnixSpecial.h"
#include "objects/clUnixUtils.h"

namespace {
const unsigned kFile = S_IFREG | 0644;
const unsigned kDir = S_IFDIR | 0755;
const uint64_t kT = 1500000000;  // archive times of the items

class ObjectOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        ASSERT_TRUE(tree.mkdirs("dest"));
        ASSERT_TRUE(tree.mkdirs("outside"));
        ASSERT_TRUE(tree.writeFile("outside/secret", "keep"));
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
    }
    void TearDown() override { FsrRestorePathGuard::instance().endJob(); }

    // Puts something at dest/rel with modification and change time relative to the archive's.
    void plant(const std::string& rel, bool dir, long delta) {
        std::string p = tree.path("dest/" + rel);
        if (dir)
            ASSERT_TRUE(tree.mkdirs("dest/" + rel));
        else
            ASSERT_TRUE(tree.writeFile("dest/" + rel, "old"));
        // The change time cannot be set: it is "now", later than the archive's, so only the
        // modification time decides whether the archive copy is newer.
        struct utimbuf ut = {static_cast<time_t>(kT + delta), static_cast<time_t>(kT + delta)};
        ASSERT_EQ(::utime(p.c_str(), &ut), 0);
    }

    FsrTempTree tree;
};
}  // namespace

TEST_F(ObjectOpen, OverwriteDecisionTable) {
    // SameTimeCut: the archived time on a file of another length than the archived one.
    enum Disk { Missing, Newer, Older, Same, SameTimeCut, DirThere, FileThere };
    enum Policy {
        Plain,
        Overwrite,
        OnlyIfExists,
        DoNotOverwrite,
        StubsOnly,
        StubsOnlyOverwrite,
        IndexCacheOnlyIfExists
    };
    struct Case {
        Policy policy;
        Disk disk;
        bool itemIsDir;
        bool restored;
        unsigned long code;
    } cases[] = {
        {Plain, Missing, false, true, 0},
        {Plain, Newer, false, false, FSR_ERR_NOT_NEWER},
        {Plain, Same, false, false, FSR_ERR_NOT_NEWER},
        {Plain, SameTimeCut, false, true, 0},  // a cut file is restored again
        {Plain, Older, false, true, 0},
        {Plain, DirThere, false, false, FSR_ERR_NOT_NEWER},  // a newer directory is in the way
        {Plain, Newer, true, false, FSR_ERR_NOT_NEWER},      // a folder found keeps what it has
        {Plain, Older, true, true, 0},                       // an older one takes the archive's
        {Plain, FileThere, true, true, 0},
        {Overwrite, Newer, false, true, 0},
        {Overwrite, Same, false, true, 0},
        {Overwrite, Missing, false, true, 0},
        {Overwrite, DirThere, false, true, 0},
        {Overwrite, DirThere, true, true, 0},
        {OnlyIfExists, Missing, false, false, FSR_ERR_SKIPPED},
        {OnlyIfExists, Missing, true, false, FSR_ERR_SKIPPED},
        {OnlyIfExists, Older, false, true, 0},
        {OnlyIfExists, Newer, false, false, FSR_ERR_NOT_NEWER},
        {IndexCacheOnlyIfExists, Missing, false, true, 0},
        {DoNotOverwrite, Missing, false, true, 0},
        {DoNotOverwrite, Older, false, false, FSR_ERR_NOT_OVERWRITTEN},
        {DoNotOverwrite, Newer, false, false, FSR_ERR_NOT_OVERWRITTEN},
        {DoNotOverwrite, DirThere, true, false, FSR_ERR_NOT_OVERWRITTEN},
        {StubsOnly, Missing, false, false, FSR_ERR_SKIPPED},  // no HSM object: falls back to 0x4
        {StubsOnly, Older, false, false, FSR_ERR_SKIPPED},
        {StubsOnly, Older, true, false, FSR_ERR_SKIPPED},  // a folder is no stub: kept
        {StubsOnlyOverwrite, Newer, false, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        std::string rel = "item" + std::to_string(n++);
        unsigned long options = 0x8;
        if (c.policy == Overwrite || c.policy == StubsOnlyOverwrite) options |= 0x4;
        if (c.policy == IndexCacheOnlyIfExists) options |= 0x100;
        FsrTestFactory factory(options, tree.path("dest").c_str());
        factory.setRestoreOnlyIfExists(c.policy == OnlyIfExists || c.policy == IndexCacheOnlyIfExists);
        factory.setDoNotOverwrite(c.policy == DoNotOverwrite);
        factory.setOverwriteStubsOnly(c.policy == StubsOnly || c.policy == StubsOnlyOverwrite);
        switch (c.disk) {
        case Missing: break;
        case Newer: plant(rel, c.itemIsDir, 100); break;
        case Older: plant(rel, c.itemIsDir, -100); break;
        case Same:
        case SameTimeCut: plant(rel, c.itemIsDir, 0); break;
        case DirThere: plant(rel, true, 100); break;
        case FileThere: plant(rel, false, 100); break;
        }
        RKFileHeader h = FsrMakeHeader(c.itemIsDir ? kDir : kFile, kT, 0);
        // The planted file's length ("old"), but for the cut one.
        h.h_size = c.disk == SameTimeCut ? 4096 : 3;
        FsrTestObject o(&h, &factory, tree.path("dest/" + rel));
        factory.setErrCode(0);
        EXPECT_EQ(o.openObject(), 1);
        EXPECT_EQ(!o.dontRestore(), c.restored);
        EXPECT_EQ(o.isFileProcessed(), c.restored);
        EXPECT_EQ(factory.getErrCode(), c.code);
    }
}

// A job that overwrites stubs only asks the HSM layer whether the file on disk is a stub: only a
// stub is overwritten, whatever option bit 0x4 says; without an HSM context bit 0x4 decides.
TEST_F(ObjectOpen, StubsOnlyOverwritesExactlyTheStubsOnDisk) {
    RKHSMLowLevelCtx ctx(2);
    enum Disk { Missing, Plain, Stub };
    struct Case {
        const char* what;
        bool hsm;
        bool bit4;
        Disk disk;
        bool itemIsDir;
        bool restored;
        unsigned long code;
        uint32_t cause;  // the skip names what is at the name, never its age
    } cases[] = {
        {"a stub on disk, newer, without 0x4", true, false, Stub, false, true, 0, 0},
        {"a plain file on disk with 0x4", true, true, Plain, false, false, FSR_ERR_SKIPPED, FSR_CAUSE_NOT_A_STUB},
        {"nothing on disk with 0x4", true, true, Missing, false, false, FSR_ERR_SKIPPED, FSR_CAUSE_STUBS_ONLY_MISSING},
        {"a directory item", true, false, Missing, true, true, 0, 0},
        {"no HSM context, a plain file with 0x4", false, true, Plain, false, true, 0, 0},
        {"no HSM context, a stub without 0x4", false, false, Stub, false, false, FSR_ERR_SKIPPED, FSR_CAUSE_NONE},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = "stubs" + std::to_string(n++);
        FsrTestFactory factory(0x8 | (c.bit4 ? 0x4 : 0), tree.path("dest").c_str());
        factory.setOverwriteStubsOnly(true);
        if (c.disk != Missing) plant(rel, false, 100);
        if (c.disk == Stub) {
            ASSERT_EQ(::lsetxattr(tree.path("dest/" + rel).c_str(), "user.fsr.hsm.stub", "s", 1, 0), 0);
        }
        RKFileHeader h = FsrMakeHeader(c.itemIsDir ? kDir : kFile, kT, 0);
        FsrTestObject o(&h, &factory, tree.path("dest/" + rel));
        o._hsmEnabled = true;
        o._hsmCtx = c.hsm ? &ctx : nullptr;
        factory.setErrCode(0);
        EXPECT_EQ(o.openObject(), 1);
        EXPECT_EQ(!o.dontRestore(), c.restored);
        EXPECT_EQ(factory.getErrCode(), c.code);
        EXPECT_EQ(factory.getErrCause(), c.cause);
    }
}

namespace {
// Stub items under an HSM context whose state (watches, migrated trees) lives in "hsm" of the tree.
class StubWatch : public ObjectOpen {
protected:
    void SetUp() override {
        ObjectOpen::SetUp();
        previous = HBPlatformInfo::getSettingsFile();
        useStateDir(tree.path("hsm"));
    }
    void TearDown() override {
        HBPlatformInfo::setSettingsFile(previous);
        ObjectOpen::TearDown();
    }
    void useStateDir(const std::string& dir) {
        std::ofstream(tree.path("settings")) << "[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" << dir << "\n";
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    std::vector<std::string> lines(const std::string& rel) {
        std::vector<std::string> out;
        std::ifstream in(tree.path(rel));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Opens an item at dest/rel; answers openObject's result.
    int open(const std::string& rel, unsigned mode, bool stub) {
        RKFileHeader h = FsrMakeHeader(mode, kT, 0);
        FsrTestObject o(&h, &factory, tree.path("dest/" + rel));
        o._hsmEnabled = true;
        o._hsmCtx = &ctx;
        o._isStub = stub;
        return o.openObject();
    }
    std::string previous;
    RKHSMLowLevelCtx ctx{2};
    FsrTestFactory factory{0x8 | 0x4, nullptr};
};
}  // namespace

// The parent folder of a stub item is watched once; a folder inside a tree an earlier restore
// recorded has that tree watched instead, and the tree is not recorded again. Other items start no
// watch.
TEST_F(StubWatch, StubParentsAreWatchedOnce) {
    ASSERT_TRUE(tree.mkdirs("hsm"));
    std::ofstream(tree.path("hsm/trees-client1")) << tree.path("dest/old") << "\n";
    struct Step {
        const char* rel;
        unsigned mode;
        bool stub;
    } steps[] = {
        {"a/one", kFile, true},
        {"a/two", kFile, true},              // watched already
        {"old/deep/three", kFile, true},     // inside a recorded tree: the tree is watched
        {"plain/four", kFile, false},        // not a stub
        {"dev/five", S_IFCHR | 0600, true},  // devices make no parent and start no watch
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rel);
        EXPECT_EQ(open(s.rel, s.mode, s.stub), 1);
    }
    EXPECT_EQ(lines("hsm/watches"), (std::vector<std::string>{tree.path("dest/a"), tree.path("dest/old")}));
    EXPECT_EQ(lines("hsm/trees-client1"), (std::vector<std::string>{tree.path("dest/old"), tree.path("dest/a")}));
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/dev")));
}

// A watch that cannot be started fails the stub item, naming the HSM state folder; a plain item
// beside it is not affected.
TEST_F(StubWatch, AWatchThatCannotStartFailsTheStub) {
    ASSERT_TRUE(tree.writeFile("blocked", "a file where the state folder belongs"));
    useStateDir(tree.path("blocked"));
    factory.setErrCode(0);
    EXPECT_EQ(open("a/stub", kFile, true), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_CREATE);
    // The refusal was the state folder's, not the destination's.
    EXPECT_EQ(factory.getErrCause(), FSR_CAUSE_HSM_STATE_FOLDER);
    factory.setErrCode(0);
    EXPECT_EQ(open("a/plain", kFile, false), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
}

TEST_F(ObjectOpen, SilentSkipsAndUnsafeNames) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(kFile, kT, 0);
    FsrTestObject guid(&h, &factory, tree.path("dest/{5e1c7b20-93af-4d61-b8e2-0a4f6c19d3b7}/f"));
    EXPECT_EQ(guid.openObject(), 1);
    EXPECT_TRUE(guid.dontRestore());
    EXPECT_EQ(factory.getErrCode(), FSR_CODE_NOT_RECORDED);

    factory.setErrCode(0);
    FsrTestObject dots(&h, &factory, tree.path("dest/a/../../outside/secret"));
    EXPECT_EQ(dots.openObject(), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_BAD_PATH);
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
}

// Each kind of object, given a name that reached it with a ".." component.
template <class Kind>
unsigned long unsafeNameCode(FsrTestFactory& factory, unsigned mode, const std::string& name) {
    struct Named : Kind {
        Named(RKFileHeader* h, FsrTestFactory* f, const std::string& n) : Kind(h, f) {
            this->_filename = n;
            this->_realName = n;
        }
    };
    RKFileHeader h = FsrMakeHeader(mode, kT, 0);
    factory.setErrCode(0);
    Named o(&h, &factory, name);
    EXPECT_EQ(o.openObject(), 0) << std::oct << mode;
    return factory.getErrCode();
}

TEST_F(ObjectOpen, EveryKindKeepsTheUnsafeNameCode) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    const std::string name = tree.path("dest/a/../../outside/secret");
    EXPECT_EQ(unsafeNameCode<FsRestoreFile>(factory, kFile, name), FSR_ERR_BAD_PATH);
    EXPECT_EQ(unsafeNameCode<FsRestoreDirectory>(factory, kDir, name), FSR_ERR_BAD_PATH);
    EXPECT_EQ(unsafeNameCode<FsRestoreSymlink>(factory, S_IFLNK | 0777, name), FSR_ERR_BAD_PATH);
    EXPECT_EQ(unsafeNameCode<FsRestoreSpecial>(factory, S_IFIFO | 0644, name), FSR_ERR_BAD_PATH);
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
}

TEST_F(ObjectOpen, HardLinksFollowTheFirstMemberOnceItsContentExists) {
    reset_inode_table();
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(kFile, kT, 0, 4, 2, 77);

    // A first member that failed is never linked to.
    {
        FsrTestObject failed(&h, &factory, tree.path("dest/failed"));
        ASSERT_EQ(failed.openAsFile(), 1);
        EXPECT_FALSE(failed.isHardLink());
        factory.setErrCode(FSR_ERR_WRITE);  // a data piece failed
        failed.closeObject();
        factory.setErrCode(0);
    }
    FsrTestObject first(&h, &factory, tree.path("dest/first"));
    ASSERT_EQ(first.openAsFile(), 1);
    EXPECT_FALSE(first.isHardLink());
    ASSERT_EQ(::write(first.handle(), "data", 4), 4);
    ASSERT_EQ(first.commitHardLinkRecord(), 1);
    EXPECT_STREQ(find_inode_file(77, 0x801, kT, 4), tree.path("dest/first").c_str());

    // Second member, parent missing: the chain is made and the link is made on the second try.
    FsrTestObject second(&h, &factory, tree.path("dest/new/sub/second"));
    ASSERT_EQ(second.openObject(), 1);
    EXPECT_TRUE(second.isHardLink());
    // Third member, a different file in the way: it is removed and the link made.
    ASSERT_TRUE(tree.writeFile("dest/third", "other"));
    FsrTestObject third(&h, &factory, tree.path("dest/third"));
    ASSERT_EQ(third.openObject(), 1);
    EXPECT_TRUE(third.isHardLink());
    // A member at the recorded path itself counts as linked.
    FsrTestObject same(&h, &factory, tree.path("dest/first"));
    ASSERT_EQ(same.openObject(), 1);
    EXPECT_TRUE(same.isHardLink());
    struct stat a, b, c;
    ASSERT_EQ(::stat(tree.path("dest/first").c_str(), &a), 0);
    ASSERT_EQ(::stat(tree.path("dest/new/sub/second").c_str(), &b), 0);
    ASSERT_EQ(::stat(tree.path("dest/third").c_str(), &c), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    EXPECT_EQ(a.st_nlink, 3u);
    // Another size: not the same group.
    RKFileHeader other = FsrMakeHeader(kFile, kT, 0, 5, 2, 77);
    FsrTestObject stranger(&other, &factory, tree.path("dest/stranger"));
    ASSERT_EQ(stranger.openObject(), 1);
    EXPECT_FALSE(stranger.isHardLink());
    first.dropHardLinkRecord();
    EXPECT_EQ(find_inode_file(77, 0x801, kT, 4), nullptr);
}

TEST_F(ObjectOpen, SymlinkAttacksFail) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(kFile, kT, 0);

    // A link planted where the item goes is replaced, never written through.
    ASSERT_TRUE(tree.symlink(tree.path("outside/secret"), "dest/planted"));
    FsrTestObject planted(&h, &factory, tree.path("dest/planted"));
    ASSERT_EQ(planted.openAsFile(), 1);
    ASSERT_EQ(::write(planted.handle(), "new", 3), 3);
    EXPECT_TRUE(FsrHasKind(tree.path("dest/planted"), S_IFREG));
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");

    // A link in a parent directory that leads outside.
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "dest/parent"));
    FsrTestObject viaParent(&h, &factory, tree.path("dest/parent/secret"));
    EXPECT_EQ(viaParent.openAsFile(), 0);
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
    EXPECT_FALSE(viaParent.CreateDirsIteratively(tree.path("dest/parent/newdir")));
    EXPECT_TRUE(FsrIsAbsent(tree.path("outside/newdir")));

    // A link this job restored earlier, even one that stays inside, is not traversed later.
    ASSERT_TRUE(tree.mkdirs("dest/real"));
    ASSERT_TRUE(tree.symlink("real", "dest/restored"));
    ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(tree.path("dest/restored")));
    FsrTestObject viaRestored(&h, &factory, tree.path("dest/restored/file"));
    EXPECT_EQ(viaRestored.openAsFile(), 0);
    EXPECT_TRUE(FsrIsAbsent(tree.path("dest/real/file")));

    // In place, the same: a link restored by the job pointing outside is not followed.
    FsrTestFactory inPlace(0x4);  // a new job: in place
    EXPECT_EQ(FsrRestorePathGuard::instance().root(), "");
    ASSERT_TRUE(tree.symlink(tree.path("outside"), "dest/restored2"));
    ASSERT_TRUE(FsrRestorePathGuard::instance().noteRestoredLink(tree.path("dest/restored2")));
    FsrTestObject inPlaceItem(&h, &inPlace, tree.path("dest/restored2/secret"));
    EXPECT_EQ(inPlaceItem.openAsFile(), 0);
    EXPECT_EQ(tree.readFile("outside/secret"), "keep");
}

TEST_F(ObjectOpen, CreatesMissingParentsWithPrivateModes) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(kFile, kT, 0);
    FsrTestObject o(&h, &factory, tree.path("dest/x/y/z/file"));
    mode_t old = ::umask(0);
    int rc = o.openAsFile();
    ::umask(old);
    ASSERT_EQ(rc, 1);
    for (const char* d : {"dest/x", "dest/x/y", "dest/x/y/z"}) {
        EXPECT_TRUE(FsrHasKind(tree.path(d), S_IFDIR));
        EXPECT_TRUE(FsrHasMode(tree.path(d), 0700u)) << d;
    }
    EXPECT_TRUE(FsrHasMode(tree.path("dest/x/y/z/file"), 0644u));  // the archive's mode, applied after open
    // A regular file where a directory of the chain belongs stops it.
    ASSERT_TRUE(tree.writeFile("dest/blocker", "f"));
    FsrTestObject blocked(&h, &factory, tree.path("dest/blocker/sub/file"));
    EXPECT_EQ(blocked.openAsFile(), 0);
    EXPECT_FALSE(blocked.CreateDirsIteratively(tree.path("dest/blocker/sub")));
}

TEST_F(ObjectOpen, LongPathsSwitchToTheHandler) {
    FsrTestFactory factory(0x8 | 0x4, tree.path("dest").c_str());
    RKFileHeader h = FsrMakeHeader(kFile, kT, 0);
    std::string base = tree.path("dest");
    std::string shortOne = base + "/" + std::string(1023 - base.size() - 1, 's');
    ASSERT_EQ(shortOne.size(), 1023u);
    FsrTestObject s(&h, &factory, shortOne);
    ASSERT_EQ(s.openObject(), 1);
    EXPECT_FALSE(s.inLongPathMode());
    FsrTestObject edge(&h, &factory, shortOne + "t");
    ASSERT_EQ(edge.openObject(), 1);
    EXPECT_TRUE(edge.inLongPathMode());

    std::string longPath = base;
    while (longPath.size() < 4500) longPath += "/" + std::string(250, 'L');
    longPath += "/file";
    FsrTestObject l(&h, &factory, longPath);
    ASSERT_EQ(l.openAsFile(), 1);
    EXPECT_TRUE(l.inLongPathMode());
    ASSERT_EQ(::write(l.handle(), "xyz", 3), 3);
    FsrTestObject again(&h, &factory, longPath);
    ASSERT_EQ(again.openObject(), 1);  // overwrite: the existing long file is found and kept
    EXPECT_EQ(again.StatFile(longPath), 0);
    struct utimbuf ut = {1000, 2000};
    EXPECT_EQ(again.Utime(longPath, &ut), 0);
    EXPECT_EQ(again.StatFile("/nonexistent"), 0);  // the cached answer, whatever the path
}

TEST(ObjectConstruction, HeaderValuesAndForkSizes) {
    FsrTestFactory factory(0);
    RKFileHeader h = FsrMakeHeader(S_IFREG | 0600, 100, 100, 1000);
    h.h_version = 1;
    h.h_hfsflags[3] = 5;
    h.h_offset = 600;
    FsrTestObject hfs(&h, &factory, "/x");
    EXPECT_EQ(hfs.isFromHFS, 5u);
    EXPECT_EQ(hfs.hfsDataSize, 600u);
    EXPECT_EQ(hfs.hfsAttrSize, 92u);
    EXPECT_EQ(hfs.hfsRsrcSize, 308u);
    h.h_version = 2;  // the same bytes in a later header: the first byte only
    FsrTestObject plain(&h, &factory, "/x");
    EXPECT_EQ(plain.isFromHFS, 0u);
    EXPECT_EQ(plain.hfsDataSize, 1000u);
    EXPECT_EQ(plain.hfsRsrcSize, 0u);
    EXPECT_EQ(plain.GetRestoredItemType(), " DATA");

    h.h_flags = 0xC | 0x4000;
    factory.setRestoreDataNotStub(true);
    FsrTestObject stub(&h, &factory, "/x");
    EXPECT_TRUE(stub._dontRestoreStubWithGUID);
    EXPECT_EQ(stub.GetRestoredItemType(), " STUB");
    EXPECT_EQ(stub._extentFileOffset, 600u);  // a non-HFS extent keeps the header's offset
    stub.setStubWithNoData(true);
    EXPECT_FALSE(stub._dontRestoreStubWithGUID);
    EXPECT_FALSE(stub.seekToExtentOffset());  // nothing open: no seek
    h.h_version = 1;
    FsrTestObject hfsExtent(&h, &factory, "/x");
    EXPECT_EQ(hfsExtent._extentFileOffset, 0u);
    h.h_flags = 0x8;
    FsrTestObject notStub(&h, &factory, "/x");
    EXPECT_FALSE(notStub._dontRestoreStubWithGUID);
}
