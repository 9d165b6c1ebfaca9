// A tree written by the archive writer comes back, buffer by buffer through the archive object,
// with every field as the source had it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/capability.h>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "PipelineDrain.h"
#include "FsrTempTree.h"
#include "pipeline/ArchiveWriter.h"
#include "pipeline/FsRestoreArchive.h"

namespace {

constexpr uint32_t kArchiveId = 41;

// The kernel's own ACL attribute form: little-endian version 2, then {tag, perm, id} entries.
std::string kernelAcl(const std::vector<AclBlob::Entry>& entries) {
    std::string v;
    auto le16 = [&](uint16_t x) {
        v.push_back(char(x & 0xff));
        v.push_back(char(x >> 8));
    };
    auto le32 = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(char((x >> (8 * i)) & 0xff));
    };
    le32(2);
    for (const auto& e : entries) {
        le16(e.tag);
        le16(e.perm);
        le32(e.tag == AclBlob::TAG_USER || e.tag == AclBlob::TAG_GROUP ? e.id : 0xffffffffu);
    }
    return v;
}

struct Source {
    std::string path;
    mode_t type;
};

class ArchiveRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        root = tree.path("src");
        ASSERT_TRUE(tree.mkdirs("src"));
        ASSERT_TRUE(tree.mkdirs("store"));
        store = tree.path("store");
    }

    // Writes the tree into archive file kArchiveId and reads it all back through the archive object.
    std::vector<ParsedItem> packAndRead(size_t bufferSize = 64 * 1024) {
        ArchiveWriterOptions opt;
        opt.store = store;
        opt.archiveFileId = kArchiveId;
        opt.dataBufferSize = bufferSize;
        ArchiveWriter w(opt);
        EXPECT_TRUE(w.begin()) << w.error();
        EXPECT_TRUE(w.addTree(root)) << w.error();
        EXPECT_TRUE(w.finish()) << w.error();
        for (const auto& warning : w.stats().warnings) ADD_FAILURE() << "writer warning: " << warning;

        FsRestoreArchive archive;
        archive.setStoreDirectory(store);
        archive.setSliceMs(5);
        OpenArgs_t args;
        args.archiveFileId = kArchiveId;
        OpenRet_t ret;
        EXPECT_EQ(0, archive.open(&args, &ret)) << archive.lastError();
        if (!ret.restoreHead) return {};
        EXPECT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_READ_ALL));
        EXPECT_TRUE(SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE));
        DrainResult d = DrainArchive(archive);
        EXPECT_TRUE(d.closed);
        EXPECT_FALSE(d.readFailed);
        for (const auto& b : d.buffers) {
            EXPECT_EQ(b.headerLength, b.payload.size()) << "buffer type " << b.type;
            EXPECT_EQ(kArchiveId, b.archiveFileId);
            EXPECT_NE(PL_FS_READ_ERR, b.type);
        }
        return ParseItems(d.buffers);
    }

    static const ParsedItem* find(const std::vector<ParsedItem>& items, const std::string& path) {
        for (const auto& i : items) {
            if (i.path == path) return &i;
            for (const auto& l : i.linkNames)
                if (l == path) return &i;
        }
        return nullptr;
    }

    // The item read back under the source's name root + rel carries the source's lstat fields, and
    // its data, link target or device numbers.
    void expectItemAsTheSourceHasIt(const std::vector<ParsedItem>& items, const std::string& rel) {
        const std::string p = root + rel;
        SCOPED_TRACE(p);
        const ParsedItem* it = find(items, p);
        ASSERT_NE(nullptr, it);
        struct stat st;
        ASSERT_EQ(0, lstat(p.c_str(), &st));
        const RKFileHeader& h = it->header;
        EXPECT_EQ(uint64_t(st.st_mode), h.h_mode);
        EXPECT_EQ(uint64_t(st.st_uid), h.h_uid);
        EXPECT_EQ(uint64_t(st.st_gid), h.h_gid);
        EXPECT_EQ(uint64_t(st.st_mtime), h.h_mtime);
        EXPECT_EQ(uint64_t(st.st_ctime), h.h_ctime);
        EXPECT_EQ(uint32_t(st.st_nlink), h.h_nlink);
        EXPECT_EQ(uint64_t(st.st_ino), h.inode());
        EXPECT_EQ(uint32_t(st.st_dev), h.h_dev);
        EXPECT_EQ(ARCHIVE_OSTYPE_UNIX, h.h_ostype);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(uint64_t(st.st_size), h.h_size);
            EXPECT_EQ(FsrReadFile(p), it->data);
            EXPECT_LE(it->largestData, 64u * 1024);
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(p.c_str(), target, sizeof target);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(target, size_t(n)), it->data);
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            EXPECT_EQ(major(st.st_rdev), major(h.h_rdev));
            EXPECT_EQ(minor(st.st_rdev), minor(h.h_rdev));
        }
    }

    // Packs the tree, whose names below root are exactly `names` ("" is root itself), and checks
    // that every item comes back whole, as the source has it, and in the index once per name.
    std::vector<ParsedItem> packAndCheckEveryName(const std::vector<std::string>& names) {
        std::vector<ParsedItem> items = packAndRead();
        for (const auto& i : items) EXPECT_TRUE(i.ended) << i.path;
        for (const auto& rel : names) {
            expectItemAsTheSourceHasIt(items, rel);
            if (HasFatalFailure()) return items;
        }
        std::map<std::string, uint64_t> offsets;
        if (indexOffsets(&offsets)) {
            EXPECT_EQ(names.size(), offsets.size());
        }
        return items;
    }

    // Every name the archive file's index holds, with the offset of its item.
    bool indexOffsets(std::map<std::string, uint64_t>* offsets) {
        uint32_t id = 0;
        std::vector<ArchiveIndexEntry> index;
        std::string why;
        if (!ReadArchiveIndex(ArchiveIndexPath(store, kArchiveId), &id, &index, &why)) {
            ADD_FAILURE() << "the index cannot be read: " << why;
            return false;
        }
        for (const auto& e : index) (*offsets)[e.path] = e.offset;
        return true;
    }

    // Data at 0 and at 2 MiB, holes between and behind.
    void makeSparseFile(const std::string& rel) {
        int fd = open(tree.path(rel).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(4096, pwrite(fd, std::string(4096, 'a').data(), 4096, 0));
        EXPECT_EQ(4096, pwrite(fd, std::string(4096, 'b').data(), 4096, 2 * 1024 * 1024));
        EXPECT_EQ(0, ftruncate(fd, 3 * 1024 * 1024));
        close(fd);
    }

    // A hard-link group of three names: src/hl-a, src/dir one/hl-b and src/hl-c.
    void makeHardLinkGroup() {
        ASSERT_TRUE(tree.mkdirs("src/dir one"));
        ASSERT_TRUE(tree.writeFile("src/hl-a", "linked data", 0644));
        ASSERT_EQ(0, link(tree.path("src/hl-a").c_str(), tree.path("src/dir one/hl-b").c_str()));
        ASSERT_EQ(0, link(tree.path("src/hl-a").c_str(), tree.path("src/hl-c").c_str()));
    }

    void makeSocket(const std::string& rel) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = tree.path(rel);
        ASSERT_LT(p.size(), sizeof a.sun_path);
        memcpy(a.sun_path, p.c_str(), p.size() + 1);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        close(s);
    }

    // Sets a POSIX ACL attribute ("system.posix_acl_access" or "..._default") on rel; false when
    // the file system takes none.
    bool setAcl(const std::string& rel, const char* attribute, const std::vector<AclBlob::Entry>& entries) {
        const std::string v = kernelAcl(entries);
        return setxattr(tree.path(rel).c_str(), attribute, v.data(), v.size(), 0) == 0;
    }

    static bool sameEntries(const std::vector<AclBlob::Entry>& want, const std::vector<AclBlob::Entry>& got) {
        return std::multiset<AclBlob::Entry>(want.begin(), want.end()) ==
               std::multiset<AclBlob::Entry>(got.begin(), got.end());
    }

    FsrTempTree tree;
    std::string root;
    std::string store;
};

// An extended attribute with a NUL byte inside.
const std::string kAttrValue("bin\0ary", 7);
// An access ACL with a named user, and a folder's default ACL with a named group.
const std::vector<AclBlob::Entry> kAccessAcl = {{AclBlob::TAG_USER_OBJ, 6, 0},
                                                {AclBlob::TAG_USER, 4, 2001},
                                                {AclBlob::TAG_GROUP_OBJ, 4, 0},
                                                {AclBlob::TAG_MASK, 4, 0},
                                                {AclBlob::TAG_OTHER, 0, 0}};
const std::vector<AclBlob::Entry> kDefaultAcl = {{AclBlob::TAG_USER_OBJ, 7, 0},
                                                 {AclBlob::TAG_GROUP_OBJ, 5, 0},
                                                 {AclBlob::TAG_GROUP, 5, 3003},
                                                 {AclBlob::TAG_MASK, 5, 0},
                                                 {AclBlob::TAG_OTHER, 5, 0}};

// Every kind of item any user can make comes back with its fields, its data and its place in the
// index.
TEST_F(ArchiveRoundTrip, EveryItemKindComesBackWithItsFields) {
    ASSERT_TRUE(tree.mkdirs("src/dir one", 0750));
    ASSERT_TRUE(tree.mkdirs("src/dir one/sub"));
    ASSERT_TRUE(tree.writeFile("src/dir one/plain.txt", "hello archive\n", 0640));
    ASSERT_TRUE(tree.writeFile("src/empty", "", 0600));
    std::string large(3 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 131) >> 3);
    ASSERT_TRUE(tree.writeFile("src/large.bin", large, 0644));
    // Names with a space, a newline and bytes that are not ASCII.
    ASSERT_TRUE(tree.writeFile("src/line\nbreak \xff\xfe", "odd name", 0644));
    ASSERT_EQ(0, symlink("dir one/plain.txt", tree.path("src/link").c_str()));
    ASSERT_NO_FATAL_FAILURE(makeSparseFile("src/sparse"));
    ASSERT_NO_FATAL_FAILURE(makeHardLinkGroup());
    ASSERT_EQ(0, mkfifo(tree.path("src/fifo").c_str(), 0620));
    ASSERT_NO_FATAL_FAILURE(makeSocket("src/sock"));

    std::vector<ParsedItem> items = packAndCheckEveryName(
        {"", "/dir one", "/dir one/sub", "/dir one/plain.txt", "/empty", "/large.bin", "/line\nbreak \xff\xfe", "/link",
         "/sparse", "/hl-a", "/dir one/hl-b", "/hl-c", "/fifo", "/sock"});
    const ParsedItem* link = find(items, root + "/link");
    ASSERT_NE(nullptr, link);
    EXPECT_EQ("dir one/plain.txt", link->data);
}

TEST_F(ArchiveRoundTrip, DeviceNodesComeBackWithTheirNumbers) {
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    ASSERT_EQ(0, mknod(tree.path("src/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)));
    ASSERT_EQ(0, mknod(tree.path("src/blockdev").c_str(), S_IFBLK | 0640, makedev(259, 70000)));
    packAndCheckEveryName({"", "/chardev", "/blockdev"});
}

TEST_F(ArchiveRoundTrip, OwnersComeBackAsTheSourceHasThem) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files other owners needs root";
    ASSERT_TRUE(tree.mkdirs("src/dir one"));
    ASSERT_TRUE(tree.writeFile("src/dir one/plain.txt", "hello archive\n", 0640));
    ASSERT_EQ(0, symlink("dir one/plain.txt", tree.path("src/link").c_str()));
    ASSERT_EQ(0, lchown(tree.path("src/dir one/plain.txt").c_str(), 1234, 5678));
    ASSERT_EQ(0, lchown(tree.path("src/link").c_str(), 4321, 8765));
    packAndCheckEveryName({"", "/dir one", "/dir one/plain.txt", "/link"});
}

// The archive carries the times exactly.
TEST_F(ArchiveRoundTrip, TimesComeBackExactly) {
    ASSERT_TRUE(tree.writeFile("src/plain.txt", "hello archive\n", 0640));
    timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, tree.path("src/plain.txt").c_str(), times, 0));
    std::vector<ParsedItem> items = packAndCheckEveryName({"", "/plain.txt"});
    const ParsedItem* plain = find(items, root + "/plain.txt");
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(1500000000u, plain->header.h_mtime);
    EXPECT_EQ(1600000000u, plain->header.h_atime);
}

TEST_F(ArchiveRoundTrip, AnExtendedAttributeComesBackWithEveryByte) {
    ASSERT_TRUE(tree.writeFile("src/plain.txt", "hello archive\n", 0640));
    ASSERT_EQ(0, setxattr(tree.path("src/plain.txt").c_str(), "user.comment", kAttrValue.data(), kAttrValue.size(), 0));
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* plain = find(items, root + "/plain.txt");
    ASSERT_NE(nullptr, plain);
    ASSERT_TRUE(plain->hasAcl) << plain->aclError;
    EXPECT_EQ(RKXF_PORTABLE_ACL, plain->header.h_xflags & RKXF_PORTABLE_ACL);
    ASSERT_EQ(1u, plain->acl.xattrs.size());
    EXPECT_EQ("user.comment", plain->acl.xattrs[0].name);
    EXPECT_EQ(kAttrValue, plain->acl.xattrs[0].value);
}

// The access ACL travels as ACL entries, not as one more extended attribute.
TEST_F(ArchiveRoundTrip, AnAccessAclComesBackWithItsEntries) {
    ASSERT_TRUE(tree.writeFile("src/plain.txt", "hello archive\n", 0640));
    ASSERT_EQ(0, setxattr(tree.path("src/plain.txt").c_str(), "user.comment", kAttrValue.data(), kAttrValue.size(), 0));
    if (!setAcl("src/plain.txt", "system.posix_acl_access", kAccessAcl))
        GTEST_SKIP() << "the scratch file system takes no ACLs";
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* plain = find(items, root + "/plain.txt");
    ASSERT_NE(nullptr, plain);
    ASSERT_TRUE(plain->hasAcl) << plain->aclError;
    EXPECT_EQ(1u, plain->acl.xattrs.size());
    EXPECT_TRUE(plain->acl.hasAccess);
    EXPECT_TRUE(sameEntries(kAccessAcl, plain->acl.access));
}

TEST_F(ArchiveRoundTrip, AFoldersDefaultAclComesBackAlone) {
    ASSERT_TRUE(tree.mkdirs("src/sub"));
    if (!setAcl("src/sub", "system.posix_acl_default", kDefaultAcl))
        GTEST_SKIP() << "the scratch file system takes no ACLs";
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* sub = find(items, root + "/sub");
    ASSERT_NE(nullptr, sub);
    ASSERT_TRUE(sub->hasAcl);
    EXPECT_TRUE(sameEntries(kDefaultAcl, sub->acl.defaults));
    EXPECT_FALSE(sub->acl.hasAccess);
}

TEST_F(ArchiveRoundTrip, AnItemWithoutAclsOrAttributesCarriesNoOptionalHeader) {
    ASSERT_TRUE(tree.writeFile("src/empty", "", 0600));
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* empty = find(items, root + "/empty");
    ASSERT_NE(nullptr, empty);
    EXPECT_FALSE(empty->hasAcl);
}

// Holes where the file has none of its data, data bytes only where it has.
TEST_F(ArchiveRoundTrip, ASparseFileTravelsAsHolesAndItsWrittenBlocks) {
    ASSERT_NO_FATAL_FAILURE(makeSparseFile("src/sparse"));
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* sparse = find(items, root + "/sparse");
    ASSERT_NE(nullptr, sparse);
    uint64_t holeBytes = 0;
    for (const auto& h : sparse->holes) holeBytes += h.second;
    EXPECT_GE(holeBytes, 2u * 1024 * 1024);
    EXPECT_LE(sparse->data.size() - holeBytes, 2u * 64 * 1024);  // only the written blocks as data
}

// The hard-link group is one carrier item listing every name, in the index under each name.
TEST_F(ArchiveRoundTrip, AHardLinkGroupIsOneCarrierItemUnderEveryName) {
    ASSERT_NO_FATAL_FAILURE(makeHardLinkGroup());
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* group = find(items, root + "/hl-a");
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(
        0, strncmp(group->header.h_filename, ARCHIVE_HARDLINK_CARRIER_PREFIX, strlen(ARCHIVE_HARDLINK_CARRIER_PREFIX)));
    EXPECT_EQ(3u, group->linkNames.size());
    EXPECT_EQ(group, find(items, root + "/hl-c"));
    EXPECT_EQ("linked data", group->data);
    int carriers = 0;
    for (const auto& i : items)
        carriers +=
            strncmp(i.header.h_filename, ARCHIVE_HARDLINK_CARRIER_PREFIX, strlen(ARCHIVE_HARDLINK_CARRIER_PREFIX)) == 0;
    EXPECT_EQ(1, carriers);
    std::map<std::string, uint64_t> offsets;
    ASSERT_TRUE(indexOffsets(&offsets));
    EXPECT_EQ(offsets[root + "/hl-a"], offsets[root + "/hl-c"]);
    EXPECT_EQ(offsets[root + "/hl-a"], offsets[root + "/dir one/hl-b"]);
}

TEST_F(ArchiveRoundTrip, LongPathsTravelInTheIndexHeader) {
    // Five levels of 230-byte names: well beyond the 1027 characters a file header can hold.
    std::string rel;
    for (int i = 0; i < 5; ++i) {
        rel += (rel.empty() ? "" : "/") + std::string(230, char('a' + i));
        ASSERT_TRUE(tree.mkdirs("src/" + rel));
    }
    ASSERT_TRUE(tree.writeFile("src/" + rel + "/deep file", "far down", 0600));
    std::vector<ParsedItem> items = packAndRead();
    const std::string deep = root + "/" + rel + "/deep file";
    ASSERT_GT(deep.size(), 1100u);
    const ParsedItem* it = find(items, deep);
    ASSERT_NE(nullptr, it);
    EXPECT_EQ(RKF_LONG_PATH, it->header.h_flags & RKF_LONG_PATH);
    EXPECT_EQ("far down", it->data);
    // The header's name is an ancestor of the real path that fits the header.
    std::string shortName = it->header.h_filename;
    EXPECT_LT(shortName.size(), 1024u);
    EXPECT_EQ(0u, deep.compare(0, shortName.size(), shortName));
    EXPECT_EQ('/', deep[shortName.size()]);
    // Short paths carry no long-path flag.
    EXPECT_EQ(0u, find(items, root)->header.h_flags & RKF_LONG_PATH);
}

TEST_F(ArchiveRoundTrip, AFileWithOneNameInTheTreeIsAnOrdinaryItem) {
    ASSERT_TRUE(tree.writeFile("outside", "shared"));
    ASSERT_EQ(0, link(tree.path("outside").c_str(), tree.path("src/inside").c_str()));
    std::vector<ParsedItem> items = packAndRead();
    const ParsedItem* it = find(items, root + "/inside");
    ASSERT_NE(nullptr, it);
    EXPECT_EQ(root + "/inside", std::string(it->header.h_filename));
    EXPECT_TRUE(it->linkNames.empty());
    EXPECT_EQ(2u, it->header.h_nlink);
    EXPECT_EQ("shared", it->data);
}

TEST_F(ArchiveRoundTrip, DataBuffersKeepTheirSizeWhateverTheFileSize) {
    std::string big(1024 * 1024 + 5, 'x');
    ASSERT_TRUE(tree.writeFile("src/big", big));
    std::vector<ParsedItem> items = packAndRead(4096);
    const ParsedItem* it = find(items, root + "/big");
    ASSERT_NE(nullptr, it);
    EXPECT_EQ(big, it->data);
    EXPECT_EQ(4096u, it->largestData);
}

// Packing reads the tree as a backup agent does: its access times stay as they were, even where
// any read would move them on (an access time not later than the modification time).
TEST_F(ArchiveRoundTrip, PackingLeavesTheSourcesAccessTimesAsTheyWere) {
    ASSERT_TRUE(tree.mkdirs("src/d"));
    ASSERT_TRUE(tree.writeFile("src/d/f", "contents"));
    const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* rel : {"src/d/f", "src/d", "src"})
        ASSERT_EQ(0, utimensat(AT_FDCWD, tree.path(rel).c_str(), old, AT_SYMLINK_NOFOLLOW)) << rel;
    std::vector<ParsedItem> items = packAndRead();
    ASSERT_EQ("contents", find(items, root + "/d/f")->data);
    for (const char* rel : {"src/d/f", "src/d", "src"}) {
        struct stat st;
        ASSERT_EQ(0, lstat(tree.path(rel).c_str(), &st)) << rel;
        EXPECT_EQ(1600000000, st.st_atime) << rel;
    }
}

// Whoever may not read without moving access times (neither the owner nor privileged) still packs
// the tree.
TEST_F(ArchiveRoundTrip, APackerThatMayNotKeepAccessTimesStillReadsTheTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files another owner";
    ASSERT_TRUE(tree.mkdirs("src/d"));
    ASSERT_TRUE(tree.writeFile("src/d/f", "contents"));
    for (const char* rel : {"src/d/f", "src/d", "src"}) ASSERT_EQ(0, lchown(tree.path(rel).c_str(), 4242, 4242));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root without the capability that lets it keep access times of other owners' files.
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &head, caps) != 0) _exit(3);
        caps[0].effective &= ~(1u << CAP_FOWNER);
        if (syscall(SYS_capset, &head, caps) != 0) _exit(3);
        if (open(tree.path("src/d/f").c_str(), O_RDONLY | O_NOATIME) >= 0 || errno != EPERM) _exit(4);
        ArchiveWriterOptions opt;
        opt.store = store;
        opt.archiveFileId = kArchiveId;
        ArchiveWriter w(opt);
        const bool ok = w.begin() && w.addTree(root) && w.finish();
        _exit(ok && w.stats().warnings.empty() && w.stats().dataBytes == 8 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(3, WEXITSTATUS(status)) << "cannot drop a capability here";
    ASSERT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
