// ACLs and extended attributes of an item's optional header reach the restored item on this
// machine's file system, before or after the data, and failures are never silent.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FsrDataObject.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrTempTree.h"
#include "acl/AclBlob.h"
#include "acl/HbACL.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "session/clRestoreLib.h"
#include "objects/clRestorePathSafety.h"

namespace {
const unsigned kFile = S_IFREG | 0640;
const unsigned kDir = S_IFDIR | 0750;
// A moment well in the past, so a file carrying it cannot have got it from the clock during the
// test.
const uint64_t kT = 1500000000;
// The bits 0x8 and 0x4 are in every option set used here. FSR_OPT_ACL_RESTORE is what the
// "disabled" case below leaves out.
const unsigned long kAclJob = 0x8 | 0x4 | FSR_OPT_ACL_RESTORE;

// Compares ACLs as sets: the order in which entries are read back need not be the order in which
// they were written. The argument is a copy, so the caller's list keeps its order.
std::vector<AclBlob::Entry> sorted(std::vector<AclBlob::Entry> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Entries are tag, permission bits and id. Owner 6, mask 4 and other 0 agree with the mode 0640 of
// kFile, because the group bits of a mode show the mask once an ACL has one. The named user 4321
// makes the list more than a mode can express, so it has to be stored as an ACL.
AclBlob aclBlob(bool withDefault) {
    AclBlob b;
    b.hasAccess = true;
    b.access = {{AclBlob::TAG_USER_OBJ, 6, 0},
                {AclBlob::TAG_USER, 4, 4321},
                {AclBlob::TAG_GROUP_OBJ, 4, 0},
                {AclBlob::TAG_MASK, 4, 0},
                {AclBlob::TAG_OTHER, 0, 0}};
    // Only directories can carry a default ACL, so tests ask for this part with directory items.
    if (withDefault) {
        b.hasDefault = true;
        b.defaults = {{AclBlob::TAG_USER_OBJ, 7, 0},
                      {AclBlob::TAG_GROUP, 5, 99},
                      {AclBlob::TAG_GROUP_OBJ, 5, 0},
                      {AclBlob::TAG_MASK, 5, 0},
                      {AclBlob::TAG_OTHER, 0, 0}};
    }
    b.xattrs = {{"user.origin", "archive"}};
    return b;
}

std::string capability() {
    // The unnamed rest of the array is zero, and the string is built with an explicit length
    // because zero bytes would otherwise end it early. The length of 20 is what the capability
    // test expects to read back.
    const unsigned char v[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04};
    return std::string(reinterpret_cast<const char*>(v), sizeof v);
}

// Works from a descriptor, so it can also read an item whose path is too long for a system call. A
// failed read is reported, but the test goes on with whatever was collected.
AclBlob collectAt(int fd, bool isDir) {
    AclBlob got;
    std::string err;
    EXPECT_TRUE(got.collect(fd, isDir, &err)) << err;
    return got;
}

AclBlob collect(const std::string& path, bool isDir) {
    // O_PATH opens the item without access to its content, and O_NOFOLLOW makes a symbolic link
    // yield itself instead of its target.
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW);
    AclBlob got = collectAt(fd, isDir);
    ::close(fd);
    return got;
}

// Runs a job around each test on process-wide state: the path guard and the ACL helper's options.
// The one factory keeps its error code for the whole test, so tests that restore several items
// clear it in between.
class ObjectAcl : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here prevents the test body from running, but TearDown still runs and calls
        // endJob without a job having begun.
        if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
        if (geteuid() != 0) GTEST_SKIP() << "trusted and security attributes need root";
        ASSERT_TRUE(tree.mkdirs("dest"));
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
        HbACL::Helper::SetOptions(0);
        FsRestoreUnixObject::createHoles(0);
    }
    void TearDown() override {
        FsrRestorePathGuard::instance().endJob();
        // One test switches to applying everything after the data, and this keeps that choice from
        // reaching the next test.
        HbACL::Helper::SetOptions(0);
    }
    RKFileHeader header(unsigned mode) {
        RKFileHeader h = FsrMakeHeader(mode, kT, kT, 4);
        // Marks the payload as coming from this platform. Without the flag it is passed over
        // without an error, as the "foreign" case shows.
        h.h_xflags = FSR_HDRFLAG_OWN_PLATFORM_ACL;
        return h;
    }
    FsrTempTree tree;
    FsrTestFactory factory{kAclJob, nullptr};
};
}  // namespace

TEST_F(ObjectAcl, AccessDefaultAndAttributesRoundTrip) {
    // A file gets its ACL through its own descriptor right after open.
    RKFileHeader hf = header(kFile);
    FsrDataObject file(&hf, &factory, tree.path("dest/file"));
    ASSERT_EQ(file.openAsFile(), 1);
    AclBlob fb = aclBlob(false);
    auto payload = fb.encodeOptHeader();
    // The order is that of a restore stream: open, optional header, data, close.
    EXPECT_EQ(file.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    char data[] = "data";
    EXPECT_EQ(file.writeData(data, 4), 1);
    EXPECT_EQ(file.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    AclBlob got = collect(tree.path("dest/file"), false);
    EXPECT_EQ(sorted(got.access), sorted(fb.access));
    EXPECT_EQ(got.xattrs, fb.xattrs);
    EXPECT_EQ(tree.readFile("dest/file"), "data");
    // Writing data changes the modification time, so finding the archived one shows that times
    // were set after the data.
    EXPECT_EQ(FsrStat(tree.path("dest/file")).st_mtime, static_cast<time_t>(kT));

    // A directory has no descriptor: the ACL goes through its parent's descriptor and its name.
    ASSERT_TRUE(tree.mkdirs("dest/dir", 0750));
    RKFileHeader hd = header(kDir);
    FsrDataObject dir(&hd, &factory, tree.path("dest/dir"));
    AclBlob db = aclBlob(true);
    payload = db.encodeOptHeader();
    EXPECT_EQ(dir.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_EQ(dir.closeObject(), 1);
    got = collect(tree.path("dest/dir"), true);
    EXPECT_EQ(sorted(got.access), sorted(db.access));
    // The default list is what new children inherit; it is stored separately from the access list
    // and so compared separately.
    EXPECT_EQ(sorted(got.defaults), sorted(db.defaults));
    EXPECT_EQ(FsrStat(tree.path("dest/dir")).st_mtime, static_cast<time_t>(kT));
}

TEST_F(ObjectAcl, AfterTheDataPartSurvivesTheDataAndTimesComeLast) {
    // The capability goes on at close, after the data that would clear it.
    RKFileHeader h = header(S_IFREG | 0755);
    FsrDataObject o(&h, &factory, tree.path("dest/tool"));
    ASSERT_EQ(o.openAsFile(), 1);
    AclBlob b = aclBlob(false);
    // The kernel removes this attribute from a file when data is written to it, so setting it
    // together with the other attributes before the data would lose it.
    b.xattrs.push_back({"security.capability", capability()});
    auto payload = b.encodeOptHeader();
    EXPECT_EQ(o.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    // With no buffer and a size of 0 the call returns the length of the value, or a negative
    // result if there is none. The attribute must still be absent here, although the header was
    // accepted.
    EXPECT_LT(::fgetxattr(o._handle, "security.capability", nullptr, 0), 0);
    char data[] = "code";
    EXPECT_EQ(o.writeData(data, 4), 1);
    EXPECT_EQ(o.closeObject(), 1);
    char value[64];
    EXPECT_EQ(::getxattr(tree.path("dest/tool").c_str(), "security.capability", value, sizeof value), 20);
    EXPECT_EQ(FsrStat(tree.path("dest/tool")).st_mtime, static_cast<time_t>(kT));

    // Everything after the data (destinations that rewrite attributes while data is written).
    HbACL::Helper::SetOptions(HbACL::Helper::OPT_ALL_AFTER_DATA);
    FsrDataObject late(&h, &factory, tree.path("dest/late"));
    ASSERT_EQ(late.openAsFile(), 1);
    AclBlob lb = aclBlob(false);
    payload = lb.encodeOptHeader();
    EXPECT_EQ(late.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    // The header has been accepted but nothing may show on the file yet; the ACL appears after the
    // close.
    EXPECT_FALSE(collect(tree.path("dest/late"), false).hasAccess);
    EXPECT_EQ(late.writeData(data, 4), 1);
    EXPECT_EQ(late.closeObject(), 1);
    AclBlob got = collect(tree.path("dest/late"), false);
    EXPECT_EQ(sorted(got.access), sorted(lb.access));
    EXPECT_EQ(got.xattrs, lb.xattrs);
    struct stat st = FsrStat(tree.path("dest/late"));
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kT));
    // collect opens with O_PATH and reads no content, so checking the ACL first does not disturb
    // the access time.
    EXPECT_EQ(st.st_atime, static_cast<time_t>(kT));
}

TEST_F(ObjectAcl, PayloadsThatCannotBeUsed) {
    AclBlob good = aclBlob(false);
    auto goodPayload = good.encodeOptHeader();
    // One payload is cut after its first 10 bytes, the other loses its last 3, so the damage lies
    // near the start in one and at the very end in the other.
    std::vector<unsigned char> shortPayload(goodPayload.begin(), goodPayload.begin() + 10);
    std::vector<unsigned char> badBlob(goodPayload.begin(), goodPayload.end() - 3);
    // A damaged payload gives result 0 and an error code. One that is foreign or switched off
    // gives 1, no code and no ACL. FSR_OPT_ACL_ONLY applies the ACL even though
    // FSR_OPT_ACL_RESTORE is not set.
    struct Case {
        const char* name;
        std::vector<unsigned char> payload;
        unsigned long options;
        uint64_t hdrFlags;
        int result;
        unsigned long code;
        bool aclApplied;
    } cases[] = {
        {"short", shortPayload, kAclJob, FSR_HDRFLAG_OWN_PLATFORM_ACL, 0, FSR_ERR_ACL_APPLY, false},
        {"truncated", badBlob, kAclJob, FSR_HDRFLAG_OWN_PLATFORM_ACL, 0, FSR_ERR_ACL_APPLY, false},
        {"foreign", goodPayload, kAclJob, 0, 1, 0, false},
        {"disabled", goodPayload, 0x8 | 0x4, FSR_HDRFLAG_OWN_PLATFORM_ACL, 1, 0, false},
        {"acl-only job", goodPayload, 0x8 | 0x4 | FSR_OPT_ACL_ONLY, FSR_HDRFLAG_OWN_PLATFORM_ACL, 1, 0, true},
    };
    for (auto& c : cases) {
        // A separate factory for each case carries that case's options and starts without the
        // previous case's error code.
        FsrTestFactory f(c.options, nullptr);
        FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
        RKFileHeader h = header(kFile);
        h.h_xflags = c.hdrFlags;
        std::string path = tree.path(std::string("dest/") + c.name);
        FsrDataObject o(&h, &f, path);
        ASSERT_EQ(o.openAsFile(), 1) << c.name;
        EXPECT_EQ(o.writeOptHeader(c.payload.data(), static_cast<int>(c.payload.size())), c.result) << c.name;
        EXPECT_EQ(f.getErrCode(), c.code) << c.name;
        // The item's data is kept whatever became of its ACL.
        char data[] = "kept";
        EXPECT_EQ(o.writeData(data, 4), 1) << c.name;
        o.closeObject();
        EXPECT_EQ(tree.readFile(std::string("dest/") + c.name), "kept") << c.name;
        // A file with nothing beyond its mode bits reports hasAccess as false, so this tells
        // whether an ACL was really set.
        EXPECT_EQ(collect(path, false).hasAccess, c.aclApplied) << c.name;
    }
}

TEST_F(ObjectAcl, ApplyFailuresByWeight) {
    // An ACL the file system refuses does not take the item's data: the file stays whole, and its
    // result says that its ACL could not be set.
    RKFileHeader h = header(kFile);
    FsrDataObject o(&h, &factory, tree.path("dest/bad"));
    ASSERT_EQ(o.openAsFile(), 1);
    AclBlob b;
    b.hasAccess = true;
    // The list is invalid twice over: POSIX ACLs know no tag 0x40, and a list must have an
    // owning-group entry, which is missing here.
    b.access = {{AclBlob::TAG_USER_OBJ, 6, 0},
                {AclBlob::TAG_USER, 4, 7},
                {AclBlob::TAG_MASK, 4, 0},
                {AclBlob::TAG_OTHER, 0, 0},
                {0x40, 7, 0}};  // an entry of an unknown kind
    auto payload = b.encodeOptHeader();
    // This payload can be decoded and fails only when applied, so the call returns 1. The
    // truncated payload above, which cannot be decoded, returns 0.
    EXPECT_EQ(o.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    char data[] = "whole";
    EXPECT_EQ(o.writeData(data, 5), 1);
    // The close succeeds as well, so the error code is the sole sign that the ACL is missing.
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_ACL_APPLY);
    EXPECT_EQ(tree.readFile("dest/bad"), "whole");

    // An attribute the destination refuses (user attributes on a symbolic link) only makes the job
    // partially successful.
    factory.setErrCode(0);
    ASSERT_TRUE(tree.writeFile("dest/target", "t"));
    ASSERT_TRUE(tree.symlink("target", "dest/link"));
    RKFileHeader hl = header(S_IFLNK | 0777);
    FsrDataObject link(&hl, &factory, tree.path("dest/link"));
    AclBlob lb;
    // Linux allows user attributes on regular files and directories but not on symbolic links,
    // while root may set trusted ones on a link. One attribute is therefore refused and the other
    // must still arrive.
    lb.xattrs = {{"user.x", "1"}, {"trusted.y", "2"}};
    payload = lb.encodeOptHeader();
    EXPECT_EQ(link.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    // The length 1 is that of the value "2". The link itself must carry the attribute, and the
    // next check shows that it did not go through to the target.
    EXPECT_EQ(::lgetxattr(tree.path("dest/link").c_str(), "trusted.y", nullptr, 0), 1);
    EXPECT_LT(::getxattr(tree.path("dest/target").c_str(), "trusted.y", nullptr, 0), 0);
}

// Attributes the kernel refuses (a namespace it does not know) do not stop the rest of the item,
// but the item's result carries the code: it is not reported as a clean restore.
TEST_F(ObjectAcl, RefusedAttributesAreInTheItemsResult) {
    struct Case {
        const char* name;
        std::vector<AclBlob::Xattr> xattrs;
        unsigned long code;
    } cases[] = {
        {"accepted", {{"user.kept", "1"}}, 0},
        {"refused", {{"user.kept", "1"}, {"bogus.refused", "2"}}, FSR_ERR_ACL_APPLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's factory, so a code left by one would be counted against
        // the next.
        factory.setErrCode(0);
        const std::string rel = std::string("dest/") + c.name;
        RKFileHeader h = header(kFile);
        FsrDataObject o(&h, &factory, tree.path(rel));
        ASSERT_EQ(o.openAsFile(), 1);
        AclBlob b = aclBlob(false);
        // Only the attributes are replaced. The access entries stay, so the test can show that a
        // refused attribute does not cost the item its ACL.
        b.xattrs = c.xattrs;
        auto payload = b.encodeOptHeader();
        EXPECT_EQ(o.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
        char data[] = "kept";
        EXPECT_EQ(o.writeData(data, 4), 1);
        // The close still returns 1 for the refused attribute, so a caller that looks only at
        // return values would miss it.
        EXPECT_EQ(o.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), c.code);
        EXPECT_EQ(tree.readFile(rel), "kept");
        EXPECT_EQ(::getxattr(tree.path(rel).c_str(), "user.kept", nullptr, 0), 1);
        EXPECT_EQ(sorted(collect(tree.path(rel), false).access), sorted(b.access));
        EXPECT_EQ(FsrStat(tree.path(rel)).st_mtime, static_cast<time_t>(kT));
    }
}

// The path is built one level at a time because no system call accepts it whole. Each level adds
// 201 characters with its slash, so 25 levels give 5025, above the limit of 4096, while a single
// name of 200 stays below the limit of 255.
TEST_F(ObjectAcl, LongPathsThroughDescriptorsOnly) {
    // A directory below a path longer than the system's path limit.
    std::string rel = "dest";
    int fd = ::open(tree.path("dest").c_str(), O_PATH | O_DIRECTORY);
    const std::string component(200, 'c');
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0750), 0);
        // The next level is opened relative to the current one, so the old descriptor can be
        // closed only afterwards. After the loop fd refers to the deepest directory.
        int next = ::openat(fd, component.c_str(), O_PATH | O_DIRECTORY);
        ::close(fd);
        fd = next;
        rel += "/" + component;
    }
    std::string path = tree.path(rel);
    ASSERT_GT(path.size(), 4096u);
    // Changing the working directory is one way to reach such a path, but it would affect the
    // whole process. The directory is compared before and after to rule that out.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);

    RKFileHeader h = header(kDir);
    FsrDataObject o(&h, &factory, path);
    AclBlob b = aclBlob(true);
    auto payload = b.encodeOptHeader();
    EXPECT_EQ(o.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // Collecting by path would fail on the length, so the descriptor kept from building the tree
    // is used.
    AclBlob got = collectAt(fd, true);
    EXPECT_EQ(sorted(got.access), sorted(b.access));
    EXPECT_EQ(sorted(got.defaults), sorted(b.defaults));
    ::close(fd);
}

TEST_F(ObjectAcl, PassThroughRuleOfImpersonatedRestores) {
    // uPwd is a global that holds the restore user. It is saved here and put back at the end, so
    // later tests do not run as user 4242.
    struct passwd saved = uPwd;
    uPwd.pw_uid = 4242;
    AclBlob ext = aclBlob(false);
    AclBlob plain;
    plain.xattrs = {{"user.a", "b"}};
    auto extPayload = ext.encodeOptHeader();
    auto plainPayload = plain.encodeOptHeader();

    RKFileHeader h = header(kFile);  // owned by uid 0, not the restore user
    FsrDataObject other(&h, &factory, tree.path("dest/other"));
    // The refusal needs a regular file, an extended ACL and an owner other than the restore user.
    // The checks that follow change one of these at a time, and each change is enough to let the
    // item through.
    EXPECT_FALSE(other.ShouldRestoreFileBasedOnACL(extPayload.data(), static_cast<int>(extPayload.size())));
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_ACL_PASSTHROUGH);

    // Cleared so that the final check covers the three accepted items alone.
    factory.setErrCode(0);
    FsrDataObject noExt(&h, &factory, tree.path("dest/noext"));
    EXPECT_TRUE(noExt.ShouldRestoreFileBasedOnACL(plainPayload.data(), static_cast<int>(plainPayload.size())));
    RKFileHeader hd = header(kDir);
    FsrDataObject dir(&hd, &factory, tree.path("dest/d"));
    EXPECT_TRUE(dir.ShouldRestoreFileBasedOnACL(extPayload.data(), static_cast<int>(extPayload.size())));
    // The objects were given the address of h, so the owner is changed only after the earlier ones
    // have been asked.
    h.h_uid = 4242;
    FsrDataObject mine(&h, &factory, tree.path("dest/mine"));
    EXPECT_TRUE(mine.ShouldRestoreFileBasedOnACL(extPayload.data(), static_cast<int>(extPayload.size())));
    EXPECT_EQ(factory.getErrCode(), 0u);
    uPwd = saved;
}

// This stands outside the fixture because SetUp skips builds without ACL support, so it has to
// begin and end the job itself.
TEST(ObjectAclUnsupported, BuildWithoutAclsRestoresWithoutThem) {
    if (HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has ACL support";
    FsrTempTree tree;
    ASSERT_TRUE(tree.mkdirs("dest"));
    FsrTestFactory factory(kAclJob, nullptr);
    FsrRestorePathGuard::instance().beginJob(tree.path("dest"));
    RKFileHeader h = FsrMakeHeader(kFile, kT, kT, 4);
    h.h_xflags = FSR_HDRFLAG_OWN_PLATFORM_ACL;
    FsrDataObject o(&h, &factory, tree.path("dest/f"));
    ASSERT_EQ(o.openAsFile(), 1);
    auto payload = aclBlob(false).encodeOptHeader();
    EXPECT_EQ(o.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    // The payload was accepted with result 1, yet no helper was created to hold or apply it.
    EXPECT_FALSE(o._aclHelper);
    char data[] = "data";
    EXPECT_EQ(o.writeData(data, 4), 1);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(tree.readFile("dest/f"), "data");
    FsrRestorePathGuard::instance().endJob();
}

// Below a restored directory whose default ACL the archive holds, an item that the archive holds
// without an ACL gets none: nothing it inherited on creation stays.
TEST_F(ObjectAcl, ItemsWithoutArchivedAclKeepNoInheritedEntries) {
    ASSERT_TRUE(tree.mkdirs("dest/parent", 0750));
    RKFileHeader hp = header(kDir);
    FsrDataObject parent(&hp, &factory, tree.path("dest/parent"));
    auto withDefault = aclBlob(true).encodeOptHeader();
    // The default ACL must be in place before any child is created, since the kernel hands it down
    // at creation and not later.
    ASSERT_EQ(parent.writeOptHeader(withDefault.data(), static_cast<int>(withDefault.size())), 1);
    ASSERT_EQ(parent.closeObject(), 1);
    // Without a default ACL on the parent, the checks on the children would pass without proving
    // anything.
    ASSERT_TRUE(collect(tree.path("dest/parent"), true).hasDefault);

    AclBlob attributesOnly;
    attributesOnly.xattrs = {{"user.origin", "archive"}};
    struct Case {
        const char* what;
        const AclBlob* blob;  // null: the item came without an optional header
    };
    for (const Case& c : {Case{"no optional header", nullptr}, Case{"attributes only", &attributesOnly}}) {
        SCOPED_TRACE(c.what);
        const std::string tag = c.blob ? "attrs" : "none";
        RKFileHeader hf = header(kFile);
        FsrDataObject file(&hf, &factory, tree.path("dest/parent/file-" + tag));
        ASSERT_EQ(file.openAsFile(), 1);
        std::vector<unsigned char> payload = c.blob ? c.blob->encodeOptHeader() : std::vector<unsigned char>();
        if (c.blob) {
            EXPECT_EQ(file.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
        }
        char data[] = "data";
        EXPECT_EQ(file.writeData(data, 4), 1);
        EXPECT_EQ(file.closeObject(), 1) << std::hex << factory.getErrCode();
        AclBlob got = collect(tree.path("dest/parent/file-" + tag), false);
        // A new file takes its access entries from the parent's default list, here including group
        // 99, so an entry found now was inherited and not archived.
        EXPECT_FALSE(got.hasAccess) << "inherited access entries stayed";
        // While an ACL has a mask, the group bits of the mode show that mask. Removing the ACL
        // must therefore still leave the archived permissions in place.
        EXPECT_TRUE(FsrHasMode(tree.path("dest/parent/file-" + tag), 0640u));

        // The directory is made before its object exists, so it already carries inherited access
        // and default lists when the restore reaches it.
        ASSERT_TRUE(tree.mkdirs("dest/parent/dir-" + tag, 0750));
        RKFileHeader hd = header(kDir);
        FsrDataObject dir(&hd, &factory, tree.path("dest/parent/dir-" + tag));
        if (c.blob) {
            EXPECT_EQ(dir.writeOptHeader(payload.data(), static_cast<int>(payload.size())), 1);
        }
        // Without an optional header this is the one call made on the object, so the inherited
        // lists must be gone by the time it returns.
        EXPECT_EQ(dir.closeObject(), 1) << std::hex << factory.getErrCode();
        got = collect(tree.path("dest/parent/dir-" + tag), true);
        EXPECT_FALSE(got.hasAccess);
        EXPECT_FALSE(got.hasDefault) << "inherited default ACL stayed";
    }
}
