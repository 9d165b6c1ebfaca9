// The ACL helper applies blobs onto real files of this machine's file system: access and default
// ACLs, extended attributes, the before/after-data split, and never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FsrScratch.h"
#include "acl/AclBlob.h"
#include "acl/HbACL.h"
#include "fileio/HbLeafOpen.h"

namespace {

using Entry = AclBlob::Entry;

// A file capability (version 2, little-endian as the kernel stores it): CAP_NET_BIND_SERVICE permitted.
std::string capabilityValue() {
    unsigned char v[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00};
    return std::string(reinterpret_cast<char*>(v), sizeof v);
}

std::vector<Entry> sorted(std::vector<Entry> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class HbAclHelperTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir = scratch.root();
        dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(dirFd, 0);
        HbACL::Helper::SetOptions(0);
    }
    void TearDown() override {
        close(dirFd);
        HbACL::Helper::SetOptions(0);
    }
    std::shared_ptr<HbACL::Helper> load(const AclBlob& b) {
        auto h = HbACL::Helper::getInstance(HbACL::Helper::ACL_TYPE_POSIX);
        auto bytes = b.encode();
        EXPECT_EQ(h->fromNetworkBuffer(bytes.data(), bytes.size(), 0), 0) << h->getLastError();
        return h;
    }
    AclBlob collect(const std::string& path, bool isDir) {
        int fd = open(path.c_str(), O_PATH | O_NOFOLLOW);
        AclBlob got;
        std::string err;
        EXPECT_TRUE(got.collect(fd, isDir, &err)) << err;
        close(fd);
        return got;
    }
    std::string dir;
    int dirFd = -1;
};

AclBlob sampleBlob(bool withDefault) {
    AclBlob b;
    b.hasAccess = true;
    b.access = {{AclBlob::TAG_USER_OBJ, 6, 0},  {AclBlob::TAG_USER, 4, 12345}, {AclBlob::TAG_GROUP_OBJ, 4, 0},
                {AclBlob::TAG_GROUP, 6, 23456}, {AclBlob::TAG_MASK, 6, 0},     {AclBlob::TAG_OTHER, 0, 0}};
    if (withDefault) {
        b.hasDefault = true;
        b.defaults = {{AclBlob::TAG_USER_OBJ, 7, 0},
                      {AclBlob::TAG_USER, 5, 777},
                      {AclBlob::TAG_GROUP_OBJ, 5, 0},
                      {AclBlob::TAG_MASK, 5, 0},
                      {AclBlob::TAG_OTHER, 1, 0}};
    }
    b.xattrs = {{"user.note", std::string("hello\0world", 11)}, {"trusted.tag", "t"}};
    return b;
}

TEST_F(HbAclHelperTest, AccessAndDefaultAclsAndAttributesRoundTrip) {
    if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
    if (geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
    // A directory through its parent and leaf, a file through its own descriptor.
    ASSERT_EQ(mkdirat(dirFd, "d", 0750), 0);
    int fd = openat(dirFd, "f", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    AclBlob dirBlob = sampleBlob(true);
    auto h = load(dirBlob);
    h->setAt(dirFd, "d", false, false);
    EXPECT_EQ(h->getLastErrno(), 0) << h->getLastError();
    AclBlob fileBlob = sampleBlob(false);
    auto hf = load(fileBlob);
    hf->setFd(fd, false);
    EXPECT_EQ(hf->getLastErrno(), 0) << hf->getLastError();
    close(fd);

    AclBlob gotDir = collect(dir + "/d", true);
    EXPECT_EQ(sorted(gotDir.access), sorted(dirBlob.access));
    EXPECT_EQ(sorted(gotDir.defaults), sorted(dirBlob.defaults));
    EXPECT_EQ(gotDir.xattrs.size(), 2u);
    AclBlob gotFile = collect(dir + "/f", false);
    EXPECT_EQ(sorted(gotFile.access), sorted(fileBlob.access));
    EXPECT_FALSE(gotFile.hasDefault);
    ASSERT_EQ(gotFile.xattrs.size(), 2u);
    EXPECT_EQ(gotFile.xattrs[1].name, "user.note");
    EXPECT_EQ(gotFile.xattrs[1].value, std::string("hello\0world", 11));
    EXPECT_EQ(h->isExtendedAcl(), 1);
}

// An ACL of more entries than any Linux file system stores (a crafted archive's) is refused as it
// is applied, naming its size and the bound, before libacl spends minutes building it; nothing of
// it reaches the item.
TEST_F(HbAclHelperTest, AnAclLargerThanAnyFileSystemStoresIsRefusedAtOnce) {
    if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
    std::vector<Entry> huge = {{AclBlob::TAG_USER_OBJ, 6, 0}, {AclBlob::TAG_GROUP_OBJ, 4, 0}};
    for (uint32_t id = 1000; huge.size() < 70000; ++id) huge.push_back({AclBlob::TAG_USER, 4, id});
    huge.push_back({AclBlob::TAG_MASK, 6, 0});
    huge.push_back({AclBlob::TAG_OTHER, 0, 0});
    const struct {
        const char* what;
        bool folder;
        bool access;  // else the default ACL is the large one
        const char* told;
    } cases[] = {
        {"a file's access ACL", false, true, "the access ACL has 70002 entries, more than the 8191"},
        {"a folder's default ACL", true, false, "the default ACL has 70002 entries, more than the 8191"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string leaf = c.folder ? "big-dir" : "big-file";
        if (c.folder) {
            ASSERT_EQ(mkdirat(dirFd, leaf.c_str(), 0750), 0);
        } else {
            const int fd = openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        AclBlob b = sampleBlob(c.folder);
        b.xattrs.clear();
        (c.access ? b.access : b.defaults) = huge;
        auto h = load(b);
        h->setAt(dirFd, leaf.c_str(), false, false);
        EXPECT_EQ(E2BIG, h->getLastErrno()) << h->getLastError();
        EXPECT_NE(std::string::npos, std::string(h->getLastError()).find(c.told)) << h->getLastError();
        const AclBlob got = collect(dir + "/" + leaf, c.folder);
        EXPECT_FALSE(got.hasAccess) << "part of the refused ACLs was set";
        EXPECT_FALSE(got.hasDefault) << "part of the refused ACLs was set";
    }
}

TEST_F(HbAclHelperTest, CapabilityGoesAfterTheDataAndSurvivesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "file capabilities need root";
    AclBlob b;
    b.xattrs = {{"security.capability", capabilityValue()}, {"user.a", "1"}};
    auto h = load(b);
    EXPECT_TRUE(h->hasPostDataPart());
    int fd = openat(dirFd, "bin", O_RDWR | O_CREAT | O_EXCL, 0755);
    ASSERT_GE(fd, 0);
    h->setFd(fd, false);
    ASSERT_EQ(h->getLastErrno(), 0) << h->getLastError();
    EXPECT_LT(fgetxattr(fd, "security.capability", nullptr, 0), 0) << "the capability waits for the data";
    EXPECT_EQ(fgetxattr(fd, "user.a", nullptr, 0), 1);
    ASSERT_EQ(write(fd, "data", 4), 4);
    h->setFd(fd, true);
    ASSERT_EQ(h->getLastErrno(), 0) << h->getLastError();
    char buf[64];
    ASSERT_EQ(fgetxattr(fd, "security.capability", buf, sizeof buf), 20);
    EXPECT_EQ(std::string(buf, 20), capabilityValue());
    close(fd);

    // With everything after the data, the before-data call does nothing.
    HbACL::Helper::SetOptions(HbACL::Helper::OPT_ALL_AFTER_DATA);
    AclBlob only;
    only.xattrs = {{"user.late", "x"}};
    auto late = load(only);
    EXPECT_TRUE(late->hasPostDataPart());
    fd = openat(dirFd, "late", O_RDWR | O_CREAT | O_EXCL, 0644);
    late->setFd(fd, false);
    EXPECT_LT(fgetxattr(fd, "user.late", nullptr, 0), 0);
    late->setFd(fd, true);
    EXPECT_EQ(fgetxattr(fd, "user.late", nullptr, 0), 1);
    close(fd);
}

TEST_F(HbAclHelperTest, NeverActsThroughALinkInTheItemsPlace) {
    int fd = openat(dirFd, "target", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlinkat("target", dirFd, "item"), 0);
    AclBlob b;
    b.xattrs = {{"user.x", "1"}};
    auto h = load(b);
    h->setAt(dirFd, "item", false, false);
    EXPECT_EQ(h->getLastErrno(), ELOOP);
    EXPECT_EQ(h->getFailureWeight(), 1);
    EXPECT_LT(getxattr((dir + "/target").c_str(), "user.x", nullptr, 0), 0);

    // A symbolic-link item gets its attributes on the link itself; user attributes are refused
    // there by the kernel, which counts as a light failure.
    h->setAt(dirFd, "item", true, false);
    EXPECT_EQ(h->getLastErrno(), EPERM);
    EXPECT_EQ(h->getFailureWeight(), 0);
    EXPECT_LT(getxattr((dir + "/target").c_str(), "user.x", nullptr, 0), 0);
}

// A symbolic-link item's trusted attribute goes on the link the item checked, through the
// descriptor held on it: neither on what the link leads to nor on a link put at its name since.
TEST_F(HbAclHelperTest, ALinksAttributesGoOnlyOnTheLinkChecked) {
    if (geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
    int fd = openat(dirFd, "target", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    AclBlob b;
    b.xattrs = {{"trusted.tag", "t"}};
    auto h = load(b);
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "kept");
        const std::string leaf = swapped ? "swapped" : "kept";
        ASSERT_EQ(symlinkat("target", dirFd, leaf.c_str()), 0);
        struct stat checked;
        ASSERT_EQ(fstatat(dirFd, leaf.c_str(), &checked, AT_SYMLINK_NOFOLLOW), 0);
        HbLeafExpect expect;
        expect.kind = S_IFLNK;
        expect.add(checked);
        if (swapped) {  // made while the checked one stands, so that its inode is another
            ASSERT_EQ(symlinkat("target", dirFd, "new"), 0);
            ASSERT_EQ(renameat(dirFd, "new", dirFd, leaf.c_str()), 0);
        }
        h->setAt(dirFd, leaf.c_str(), true, false, &expect);
        const std::string path = dir + "/" + leaf;
        EXPECT_LT(getxattr((dir + "/target").c_str(), "trusted.tag", nullptr, 0), 0) << "set where the link leads";
        if (swapped) {
            EXPECT_EQ(h->getLastErrno(), ESTALE);
            EXPECT_LT(lgetxattr(path.c_str(), "trusted.tag", nullptr, 0), 0) << "set on a link put there since";
        } else {
            EXPECT_EQ(h->getLastErrno(), 0) << h->getLastError();
            EXPECT_EQ(lgetxattr(path.c_str(), "trusted.tag", nullptr, 0), 1);
        }
    }
}

TEST_F(HbAclHelperTest, RefusesBlobsItCannotRead) {
    auto h = HbACL::Helper::getInstance(HbACL::Helper::ACL_TYPE_POSIX);
    const char junk[] = "not a blob at all";
    EXPECT_EQ(h->fromNetworkBuffer(junk, sizeof junk, 0), -1);
    EXPECT_EQ(h->getLastErrno(), EINVAL);
    EXPECT_EQ(h->fromNetworkBuffer(nullptr, 0, 0), -1);
    AclBlob b;
    b.xattrs = {{"lustre.lov", "layout"}};
    auto bytes = b.encode();
    bytes.resize(bytes.size() - 1);  // the value runs past the end
    EXPECT_EQ(h->fromNetworkBuffer(bytes.data(), bytes.size(), 0), -1);
    auto ok = load(b);
    char v[16] = {};
    EXPECT_EQ(ok->getXattr("/ignored", "lustre.lov", v, sizeof v), 6);
    EXPECT_STREQ(v, "layout");
    EXPECT_EQ(ok->getXattr("/ignored", "missing", v, sizeof v), -1);
}

// A folder is asked once whether files made in it inherit ACL entries: a "no" holds until this
// process sets or removes a default ACL, and is asked again then.
TEST_F(HbAclHelperTest, AFolderWithoutDefaultAclIsAskedAgainOnlyAfterADefaultAclChanged) {
    if (!HbACL::Helper::isAclSupported()) GTEST_SKIP() << "this build has no ACL support";
    ASSERT_EQ(mkdirat(dirFd, "d", 0750), 0);
    ASSERT_EQ(mkdirat(dirFd, "other", 0750), 0);
    const int d = openat(dirFd, "d", O_PATH | O_DIRECTORY);
    ASSERT_GE(d, 0);
    std::atomic<uint64_t> seen{0};
    EXPECT_TRUE(HbACL::Helper::folderGivesNoAcl(d, seen));
    EXPECT_NE(seen.load(), 0u) << "the answer was not kept";

    // The engine gives the folder a default ACL: the kept answer goes, and files made there now
    // inherit.
    auto h = load(sampleBlob(true));
    h->setAt(dirFd, "d", false, false);
    ASSERT_EQ(h->getLastErrno(), 0) << h->getLastError();
    EXPECT_FALSE(HbACL::Helper::folderGivesNoAcl(d, seen));
    EXPECT_FALSE(HbACL::Helper::folderGivesNoAcl(d, seen)) << "a yes is asked each time";

    // Removed again by the engine: no once more.
    const int fd = openat(dirFd, "d", O_PATH | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(HbACL::Helper::dropUnarchivedAcls(fd, true, false), 0);
    close(fd);
    EXPECT_TRUE(HbACL::Helper::folderGivesNoAcl(d, seen));

    // Another folder's default ACL set by the engine also makes every kept answer stale.
    const uint64_t before = seen.load();
    h->setAt(dirFd, "other", false, false);
    ASSERT_EQ(h->getLastErrno(), 0) << h->getLastError();
    EXPECT_TRUE(HbACL::Helper::folderGivesNoAcl(d, seen));
    EXPECT_NE(seen.load(), before);
    close(d);
}

}  // namespace
