// What an item carries besides its data reaches every name of it: the ACLs and attributes of a
// file restored under several hard-link names, and the stub data of an HSM stub (or the stub
// fails where the destination cannot hold it). Through the buffer handlers, real factory and objects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "RealFactoryIntake.h"
#include "StreamBuilder.h"
#include "acl/AclBlob.h"
#include "acl/HbACL.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObjectData.h"

namespace {

std::vector<unsigned char> nameBuffer(const std::string& name) {
    return BufferOf(std::vector<unsigned char>(name.c_str(), name.c_str() + name.size() + 1));
}

std::string xattr(const std::string& path, const char* name) {
    char value[2048];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
}

AclBlob collect(const std::string& path) {
    AclBlob got;
    std::string err;
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW);
    EXPECT_TRUE(got.collect(fd, false, &err)) << err;
    ::close(fd);
    return got;
}

class ItemFidelity : public RealFactoryIntake {
protected:
    RKFileHeader file(const std::string& name, uint32_t flags = 0) { return header(name, flags, 0, S_IFREG | 0640); }
};

// A carrier item with two names and an optional header, before or after the names: both names
// are one file with the archived ACL and attribute.
TEST_F(ItemFidelity, HardLinkedFileKeepsItsAclAndAttributesUnderEveryName) {
    if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
    start(FSR_OPT_OVERWRITE | FSR_OPT_ACL_RESTORE);
    AclBlob blob;
    blob.hasAccess = true;
    blob.access = {{AclBlob::TAG_USER_OBJ, 6, 0},
                   {AclBlob::TAG_USER, 4, 4321},
                   {AclBlob::TAG_GROUP_OBJ, 4, 0},
                   {AclBlob::TAG_MASK, 4, 0},
                   {AclBlob::TAG_OTHER, 0, 0}};
    blob.xattrs = {{"user.origin", "archive"}};
    const std::vector<unsigned char> opt = BufferOf(blob.encodeOptHeader());
    for (bool optFirst : {false, true}) {
        SCOPED_TRACE(optFirst ? "optional header before the names" : "optional header after the names");
        const std::string tag = optFirst ? "early" : "late";
        RKFileHeader carrier = file("ignored");
        strcpy(carrier.h_filename, "/__HBHardLink@-@-Files__/1.2");
        carrier.h_nlink = 2;
        carrier.h_inode_lo = optFirst ? 11 : 12;
        carrier.h_xflags = FSR_HDRFLAG_OWN_PLATFORM_ACL;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(carrier)));
        if (optFirst) s.route(PL_FS_OPT_HDR, opt);
        s.route(PL_FS_OPT_HDR2, nameBuffer("/src/one-" + tag));
        s.route(PL_FS_OPT_HDR2, nameBuffer("/src/two-" + tag));
        if (!optFirst) s.route(PL_FS_OPT_HDR, opt);
        s.route(PL_DATA, std::string("shared"));
        s.route(PL_FS_EOF, std::string());

        for (const std::string& name : {"one-" + tag, "two-" + tag}) {
            SCOPED_TRACE(name);
            const std::string path = k->destPath(name);
            EXPECT_EQ(FsrReadFile(path), "shared");
            EXPECT_EQ(xattr(path, "user.origin"), "archive");
            AclBlob got = collect(path);
            EXPECT_TRUE(got.hasAccess && AclBlob::IsExtended(got.access)) << "archived ACL missing";
        }
        struct stat one, two;
        ASSERT_EQ(0, lstat(k->destPath("one-" + tag).c_str(), &one));
        ASSERT_EQ(0, lstat(k->destPath("two-" + tag).c_str(), &two));
        EXPECT_EQ(one.st_ino, two.st_ino);
    }
}

// A stub item runs the session's stub handling: its stub data is kept with the file where the
// destination can hold it, and its folder is watched for recalls; elsewhere the item fails with
// the stub code, nothing is left and nothing is watched.
TEST_F(ItemFidelity, StubItemIsRestoredAsAStubOrFails) {
    FsrTempTree state;
    ScopedSettings settings("[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" + state.root() + "\n");
    start(FSR_OPT_OVERWRITE, true);
    for (bool supported : {true, false}) {
        SCOPED_TRACE(supported ? "destination takes stubs" : "destination cannot hold stubs");
        s.m_stubSupportByDest[k->dest()] = supported;
        const std::string name = supported ? "stub-kept" : "stub-refused";
        const uint64_t succeededBefore = s.m_stats->getNumFilesSucceeded();
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(file(name, RKF_HSM_STUB))));
        s.route(PL_DATA, std::string("stub bytes"));
        s.route(PL_FS_EOF, std::string());
        const std::string path = k->destPath(name);
        if (supported) {
            EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), succeededBefore + 1);
            EXPECT_EQ(xattr(path, "user.fsr.hsm.stub").substr(0, 10), "stub bytes");
        } else {
            EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), succeededBefore);
            EXPECT_EQ(k->factory().getErrCode(), 0x17000072u);
            struct stat st;
            EXPECT_NE(0, lstat(path.c_str(), &st));
        }
    }
    const std::string parent = k->destPath("stub-kept").substr(0, k->destPath("stub-kept").rfind('/'));
    EXPECT_EQ(state.readFile("watches"), parent + "\n");
    EXPECT_EQ(state.readFile("trees-client1"), parent + "\n");
}

// A stub item over an older file takes the name only whole: one cut before its end (a bad end, or
// the next item's header) leaves the older file at the name with its content and its own time, so
// a rerun finds it older than the archive; a whole one is a stub with the archived time.
TEST_F(ItemFidelity, AStubOverAnOlderFileTakesTheNameOnlyWhole) {
    FsrTempTree state;
    ScopedSettings settings("[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" + state.root() + "\n");
    start(0, true);
    s.m_stubSupportByDest[k->dest()] = true;
    const std::string path = k->destPath("stub");
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    const RKFileHeader h = file("stub", RKF_HSM_STUB);
    for (bool badEnd : {true, false}) {
        SCOPED_TRACE(badEnd ? "a bad end" : "the next header before the end");
        std::ofstream(path, std::ios::trunc) << "older\n";
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW));
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
        s.route(PL_DATA, std::string("stub "));
        if (badEnd) {
            s.route(PL_FS_BAD_FILE, std::string());
        } else {
            const RKFileHeader next = file("next");
            s.route(PL_FS_HDR, BufferOf(HeaderPayload(next)));
            s.route(PL_FS_EOF, std::string());
        }
        EXPECT_EQ("older\n", FsrReadFile(path)) << "the cut stub emptied the older file";
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(1000000, st.st_mtime) << "the older file got another time";
        EXPECT_EQ("", xattr(path, "user.fsr.hsm.stub"));
    }
    s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
    s.route(PL_DATA, std::string("stub bytes"));
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ("stub bytes", xattr(path, "user.fsr.hsm.stub").substr(0, 10));
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(static_cast<time_t>(h.h_mtime), st.st_mtime);
}

// The stub steps that follow an item's close (its stub data and the archive's times) act on the
// item itself: a folder on its way swapped for a link before the item's end leads them nowhere else.
TEST_F(ItemFidelity, StubStateGoesToTheItemItselfWhenItsFolderIsSwappedForALink) {
    FsrTempTree state, outside;
    ScopedSettings settings("[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" + state.root() + "\n");
    start(FSR_OPT_OVERWRITE, true);
    s.m_stubSupportByDest[k->dest()] = true;
    ASSERT_TRUE(outside.writeFile("stub", "someone else's\n", 0600));
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, outside.path("stub").c_str(), old, AT_SYMLINK_NOFOLLOW));

    const RKFileHeader h = file("dir/stub", RKF_HSM_STUB);
    s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
    s.route(PL_DATA, std::string("stub bytes"));
    const std::string dir = k->destPath("dir");
    ASSERT_EQ(0, ::rename(dir.c_str(), (dir + ".moved").c_str()));
    ASSERT_EQ(0, ::symlink(outside.root().c_str(), dir.c_str()));
    s.route(PL_FS_EOF, std::string());

    struct stat st;
    ASSERT_EQ(0, ::lstat(outside.path("stub").c_str(), &st));
    EXPECT_EQ(1000000, st.st_mtime) << "the archive's times reached a file outside";
    EXPECT_EQ("", xattr(outside.path("stub"), "user.fsr.hsm.stub")) << "a file outside became a stub";
    EXPECT_EQ("someone else's\n", outside.readFile("stub"));
    const std::string restored = dir + ".moved/stub";
    EXPECT_EQ("stub bytes", xattr(restored, "user.fsr.hsm.stub").substr(0, 10));
    ASSERT_EQ(0, ::lstat(restored.c_str(), &st));
    EXPECT_EQ(static_cast<time_t>(h.h_mtime), st.st_mtime);
}

// With writer threads a new file is written apart and linked in at its free name: a stub item is
// one too. Its stub data and the archive's times go through the staged file before it takes the
// name, so the name never holds an empty file that is no stub; beside it, a stub whose folder is
// swapped for a link before its end still changes nothing outside.
TEST_F(ItemFidelity, StagedStubAtAFreeNameIsAStubWhenItTakesItsName) {
    FsrTempTree state, outside;
    ScopedSettings settings("[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" + state.root() +
                            "\n[Fieldkit]\nnRestoreWriterThreads=2\n");
    start(FSR_OPT_OVERWRITE, true);
    s.startSmallFileWriters();
    s.m_stubSupportByDest[k->dest()] = true;
    ASSERT_TRUE(outside.writeFile("stub", "someone else's\n", 0600));

    const RKFileHeader free = file("stub-free", RKF_HSM_STUB);
    s.route(PL_FS_HDR, BufferOf(HeaderPayload(free)));
    s.route(PL_DATA, std::string("stub bytes"));
    s.route(PL_FS_EOF, std::string());
    const RKFileHeader swapped = file("dir/stub", RKF_HSM_STUB);
    s.route(PL_FS_HDR, BufferOf(HeaderPayload(swapped)));
    s.route(PL_DATA, std::string("stub bytes"));
    const std::string dir = k->destPath("dir");
    ASSERT_EQ(0, ::rename(dir.c_str(), (dir + ".moved").c_str()));
    ASSERT_EQ(0, ::symlink(outside.root().c_str(), dir.c_str()));
    s.route(PL_FS_EOF, std::string());
    s.stopSmallFileWriters();

    EXPECT_EQ(0u, failed());
    const std::string path = k->destPath("stub-free");
    EXPECT_EQ("stub bytes", xattr(path, "user.fsr.hsm.stub").substr(0, 10));
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(static_cast<time_t>(free.h_mtime), st.st_mtime);
    EXPECT_EQ("stub bytes", xattr(dir + ".moved/stub", "user.fsr.hsm.stub").substr(0, 10));
    EXPECT_EQ("", xattr(outside.path("stub"), "user.fsr.hsm.stub")) << "a file outside became a stub";
    EXPECT_EQ("someone else's\n", outside.readFile("stub"));
}

// A job that overwrites stubs only writes a stub on disk whole, in place: the file it makes whole is
// no longer a stub. A plain file beside it is left as it was.
TEST_F(ItemFidelity, AStubMadeWholeInPlaceIsNoLongerAStub) {
    FsrTempTree state;
    ScopedSettings settings("[Platform]\nsClientName=client1\n[HSM]\ndStateDir=" + state.root() +
                            "\n[Job]\ndJobFilesDir=" + state.root() + "\n");
    ASSERT_TRUE(state.writeFile("4242.task", "schedule 7 5 true\n"));
    start(FSR_OPT_OVERWRITE);
    k->factory().InitializeJobOptions(4242);
    ASSERT_TRUE(k->factory().getOverwriteStubsOnlyOption());
    const std::string stub = k->destPath("was-a-stub");
    const std::string plain = k->destPath("plain");
    ASSERT_TRUE(k->tree().writeFile(k->relative(stub), "", 0644));
    ASSERT_EQ(0, ::lsetxattr(stub.c_str(), "user.fsr.hsm.stub", "stub", 4, 0));
    ASSERT_TRUE(k->tree().writeFile(k->relative(plain), "mine\n", 0644));
    for (const char* name : {"was-a-stub", "plain"}) {
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(file(name))));
        s.route(PL_DATA, std::string("all of it\n"));
        s.route(PL_FS_EOF, std::string());
    }
    EXPECT_EQ(1u, succeeded());
    EXPECT_EQ("all of it\n", FsrReadFile(stub));
    char probe[1];
    EXPECT_GT(0, ::lgetxattr(stub.c_str(), "user.fsr.hsm.stub", probe, 0)) << "the file made whole is still a stub";
    EXPECT_EQ("mine\n", FsrReadFile(plain));
}

}  // namespace
