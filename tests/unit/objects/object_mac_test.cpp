// macOS items: the data fork goes into the file, the resource fork and Finder information into
// extended attributes where the host has the calls, and otherwise into an AppleDouble companion.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "ByteOrder.h"
#include "FsrDataObject.h"
#include "FsrMessageIds.h"
#include "FsrTempTree.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/clRestorePathSafety.h"

namespace {
const unsigned kFile = S_IFREG | 0644;
const uint64_t kT = 1500000000;

// The host's extended-attribute calls, recorded.
struct XattrCall {
    std::string name;
    std::string value;
    // Byte offset inside the attribute at which this value belongs. A fork that arrives in several
    // pieces makes several calls with rising positions.
    uint32_t position;
};
// These recorders sit at namespace scope because the code under test calls plain function
// pointers, which can't carry a fixture. SetUp clears them so that one test's calls never count in
// the next.
std::vector<XattrCall> g_calls;
int g_failWith = 0;
// Stands in for the attribute call. It copies exactly size bytes, since fork data is binary and
// not null-terminated, and it records the call before failing, so g_calls also holds refused
// attempts.
int recordSet(int, const char* name, const void* value, size_t size, uint32_t position, int) {
    g_calls.push_back({name, std::string(static_cast<const char*>(value), size), position});
    if (g_failWith) {
        errno = g_failWith;
        return -1;
    }
    return 0;
}
std::vector<std::string> g_removed;
int recordRemove(int, const char* name, int) {
    g_removed.push_back(name);
    return 0;
}

// One 12-byte AppleDouble entry: what the part is, where it starts in the companion, and how long
// it is. The comparison operator lets whole vectors of entries be checked at once.
struct Descriptor {
    uint32_t id, offset, length;
    bool operator==(const Descriptor& o) const { return id == o.id && offset == o.offset && length == o.length; }
};

// Reads the entry table of a companion file: a 26-byte header whose last two bytes are the entry
// count, then 12 bytes per entry, all big-endian. Too short a file gives an empty list. The header
// checks use EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<Descriptor> descriptors(const std::string& ad) {
    std::vector<Descriptor> out;
    if (ad.size() < 26) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ad.data());
    EXPECT_EQ(load_be32(p), 0x00051607u);
    EXPECT_EQ(load_be32(p + 4), 0x00020000u);
    uint16_t n = load_be16(p + 24);
    // The size check stops at the last whole entry present, so a count larger than the file holds
    // can't lead to a read past its end.
    for (uint16_t i = 0; i < n && 26 + 12u * (i + 1) <= ad.size(); ++i)
        out.push_back({load_be32(p + 26 + 12 * i), load_be32(p + 30 + 12 * i), load_be32(p + 34 + 12 * i)});
    return out;
}

class ObjectMac : public FsrDataObjectTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; the macro makes this
        // one stop too.
        ASSERT_NO_FATAL_FAILURE(FsrDataObjectTest::SetUp());
        g_calls.clear();
        g_removed.clear();
        g_failWith = 0;
        // The stream: 600 bytes of data fork, 308 of resource fork, the 92-byte attribute block.
        for (int i = 0; i < 600; ++i) dataFork.push_back(static_cast<char>('d' + i % 7));
        // Each part repeats its own pattern, so bytes that end up in the wrong part, or shifted
        // within the fork, show up in the comparisons.
        for (int i = 0; i < 308; ++i) rsrcFork.push_back(static_cast<char>('R' + i % 5));
        for (int i = 0; i < 60; ++i) extra.push_back(static_cast<char>('e'));
        for (int i = 0; i < 32; ++i) finder.push_back(static_cast<char>('F' + i % 3));
        stream = dataFork + rsrcFork + extra + finder;
    }
    void TearDown() override {
        // The pointers are global and outlive the test. Left set, they would send the
        // companion-only tests down the attribute path.
        _fsetxattr_func = nullptr;
        _fremovexattr_func = nullptr;
        FsrDataObjectTest::TearDown();
    }
    // The item is 1000 bytes long and h_offset marks the end of its data fork. The resource fork's
    // length follows from the two: 1000 - 600 - 92 = 308.
    RKFileHeader header(uint8_t hfsFlags) {
        RKFileHeader h = FsrMakeHeader(kFile, kT, kT, 1000);
        h.h_hfsflags[0] = hfsFlags;
        h.h_offset = 600;
        return h;
    }
    // Restores the stream in pieces of the given size; the companion is opened as the file object
    // opens it.
    void restore(FsrDataObject& o, size_t piece) {
        ASSERT_EQ(o.openAsFile(), 1);
        ASSERT_TRUE(o.openCompanion());
        for (size_t off = 0; off < stream.size(); off += piece) {
            std::string p = stream.substr(off, piece);
            EXPECT_EQ(o.writeData(&p[0], static_cast<int>(p.size())), 1) << "piece at " << off;
        }
        EXPECT_EQ(o.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
    }
    std::string dataFork, rsrcFork, extra, finder, stream;
};
}  // namespace

TEST_F(ObjectMac, CompanionFileWithoutAttributeCalls) {
    // The sizes put the part boundaries in different places. 1000 brings everything in one call;
    // with 250 the third piece (500 to 749) crosses from data fork to resource fork; with 45 the
    // attribute block is itself split, its Finder information at byte 990.
    for (size_t piece : {size_t(1000), size_t(250), size_t(45)}) {
        std::string name = "doc" + std::to_string(piece);
        RKFileHeader h = header(0x2);
        FsrDataObject o(&h, &factory, tree.path("dest/" + name));
        restore(o, piece);
        EXPECT_EQ(tree.readFile("dest/" + name), dataFork);
        std::string ad = tree.readFile("dest/._" + name);
        ASSERT_EQ(ad.size(), 462u) << piece;
        // Three entries end the table at 26 + 3 * 12 = 62. Finder information takes 32 bytes from
        // there, the fork 308 from 94, and the extra block 60 from 402, which gives the 462 bytes
        // in all.
        EXPECT_EQ(descriptors(ad), (std::vector<Descriptor>{{9, 62, 32}, {2, 94, 308}, {0x80000001, 402, 60}}));
        EXPECT_EQ(ad.substr(62, 32), finder);
        EXPECT_EQ(ad.substr(94, 308), rsrcFork);
        EXPECT_EQ(ad.substr(402, 60), extra);
        EXPECT_EQ(FsrStat(tree.path("dest/._" + name)).st_mtime, static_cast<time_t>(kT));
    }

    // Without the extra information.
    RKFileHeader h = header(0x2 | 0x10);
    // One entry fewer moves every part down by 12: the table ends at 50, the fork starts at 82 and
    // the file ends at 390. The stream still carries the 60 extra bytes, which must be skipped to
    // reach the Finder information.
    FsrDataObject o(&h, &factory, tree.path("dest/noextra"));
    restore(o, 128);
    std::string ad = tree.readFile("dest/._noextra");
    ASSERT_EQ(ad.size(), 390u);
    EXPECT_EQ(descriptors(ad), (std::vector<Descriptor>{{9, 50, 32}, {2, 82, 308}}));
}

TEST_F(ObjectMac, AttributeCallsTakeForkAndFinderInformation) {
    _fsetxattr_func = recordSet;
    _fremovexattr_func = recordRemove;
    RKFileHeader h = header(0x2);
    FsrDataObject o(&h, &factory, tree.path("dest/xa"));
    restore(o, 700);  // the fork arrives in two pieces: 100 bytes, then 208
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].name, "com.apple.ResourceFork");
    EXPECT_EQ(g_calls[0].position, 0u);
    EXPECT_EQ(g_calls[1].position, 100u);
    EXPECT_EQ(g_calls[0].value + g_calls[1].value, rsrcFork);
    EXPECT_EQ(g_calls[2].name, "com.apple.FinderInfo");
    EXPECT_EQ(g_calls[2].value, finder);
    std::string ad = tree.readFile("dest/._xa");
    // The fork went into the attribute, so its entry is gone from the companion. Finder
    // information is kept in both places.
    EXPECT_EQ(descriptors(ad), (std::vector<Descriptor>{{9, 50, 32}, {0x80000001, 82, 60}}));
    EXPECT_EQ(ad.size(), 142u);

    // A call that answers EAGAIN counts as done.
    g_calls.clear();
    g_failWith = EAGAIN;
    FsrDataObject again(&h, &factory, tree.path("dest/again"));
    restore(again, 1000);
    EXPECT_EQ(tree.readFile("dest/again"), dataFork);

    // Any other failure fails the piece with a code.
    g_failWith = EIO;
    // The first call to fail here is the one for the fork, as the data fork needs none. One piece
    // holds the whole stream, so the failure has to come back from this single writeData.
    FsrDataObject bad(&h, &factory, tree.path("dest/bad"));
    ASSERT_EQ(bad.openAsFile(), 1);
    EXPECT_EQ(bad.writeData(&stream[0], static_cast<int>(stream.size())), 0);
    EXPECT_EQ(factory.getErrCode(), FSR_ERR_WRITE);
}

TEST_F(ObjectMac, DataForkEndingInAHoleKeepsItsLength) {
    RKFileHeader h = header(0x2);
    // The data fork is 100 bytes followed by an 8192-byte hole, so it ends at 8292 and the item at
    // 8692.
    h.h_offset = 100 + 8192;
    h.h_size = h.h_offset + 308 + 92;
    FsrDataObject o(&h, &factory, tree.path("dest/holey"));
    ASSERT_EQ(o.openAsFile(), 1);
    ASSERT_TRUE(o.openCompanion());
    std::string head = dataFork.substr(0, 100);
    EXPECT_EQ(o.writeData(&head[0], 100), 1);
    // The hole must advance the position in the stream just as data does. Otherwise the next piece
    // would be taken for more data fork instead of the start of the resource fork.
    EXPECT_EQ(o.makeHole(8192), 1);
    std::string rest = rsrcFork + extra + finder;
    EXPECT_EQ(o.writeData(&rest[0], static_cast<int>(rest.size())), 1);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(tree.readFile("dest/holey"), head + std::string(8192, '\0'));
    std::string ad = tree.readFile("dest/._holey");
    EXPECT_EQ(descriptors(ad).size(), 3u);
    EXPECT_EQ(ad.substr(94, 308), rsrcFork);
}

TEST_F(ObjectMac, ItemsMarkedWithoutDataWriteNothing) {
    RKFileHeader h = header(0x1 | 0x4);
    FsrDataObject o(&h, &factory, tree.path("dest/none"));
    ASSERT_EQ(o.openAsFile(), 1);
    // The pieces are accepted and dropped: the answer is success, yet the file stays empty.
    EXPECT_EQ(o.writeData(&stream[0], static_cast<int>(stream.size())), 1);
    EXPECT_EQ(o.closeObject(), 1);
    EXPECT_EQ(FsrStat(tree.path("dest/none")).st_size, 0);
    EXPECT_EQ(HB_DFMF_NAME("/a/b/name"), "/a/b/._name");
}

TEST_F(ObjectMac, AnOldForkAttributeGoesBeforeTheNewForkIsWritten) {
    _fsetxattr_func = recordSet;
    _fremovexattr_func = recordRemove;
    RKFileHeader h = header(0x2);
    FsrDataObject o(&h, &factory, tree.path("dest/old"));
    ASSERT_EQ(o.openAsFile(), 1);
    // Opening the item already removes the old attribute. The new fork is written by position, so
    // a longer old one could otherwise keep its tail.
    EXPECT_EQ(g_removed, std::vector<std::string>{"com.apple.ResourceFork"});
    EXPECT_TRUE(g_calls.empty()) << "removed before any of the new fork is written";
    EXPECT_EQ(o.writeData(&stream[0], static_cast<int>(stream.size())), 1);
    EXPECT_EQ(o.closeObject(), 1);
}

TEST_F(ObjectMac, CompanionIsOpenedAsAFileOfItsOwnBeneathTheDestination) {
    ASSERT_TRUE(tree.writeFile("outside", "keep"));
    ASSERT_TRUE(tree.writeFile("dest/other", "keep"));
    struct Case {
        const char* name;
        // Returns whether planting worked, so a setup that failed isn't mistaken for a result of
        // openCompanion.
        std::function<bool()> plant;  // what sits at "._" + name before the item
        bool opens;
    } cases[] = {
        {"link", [&] { return tree.symlink(tree.path("outside"), "dest/._link"); }, true},
        {"fifo", [&] { return mkfifo(tree.path("dest/._fifo").c_str(), 0644) == 0; }, true},
        {"linked", [&] { return link(tree.path("dest/other").c_str(), tree.path("dest/._linked").c_str()) == 0; },
         true},
        {"old", [&] { return tree.writeFile("dest/._old", std::string(5000, 'x')); }, true},
        {"dir", [&] { return tree.mkdirs("dest/._dir"); }, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.plant()) << c.name;
        RKFileHeader h = header(0x2);
        FsrDataObject o(&h, &factory, tree.path(std::string("dest/") + c.name));
        ASSERT_EQ(o.openAsFile(), 1) << c.name;
        EXPECT_EQ(o.openCompanion(), c.opens) << c.name;
        // A directory in the way is refused and left there, so there is no companion to write or
        // inspect.
        if (!c.opens) continue;
        EXPECT_EQ(o.writeData(&stream[0], static_cast<int>(stream.size())), 1) << c.name;
        EXPECT_EQ(o.closeObject(), 1) << c.name;
        struct stat st;
        // lstat looks at the name itself, so a planted link still in place would be seen as a
        // link, not as the file it leads to.
        ASSERT_EQ(lstat(tree.path(std::string("dest/._") + c.name).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(FsrHasKind(tree.path(std::string("dest/._") + c.name), S_IFREG)) << c.name;
        // One link and exactly 462 bytes show that the companion shares no inode with dest/other
        // and keeps nothing of the 5000 old bytes.
        EXPECT_EQ(st.st_nlink, 1u) << c.name;
        EXPECT_EQ(st.st_size, 462) << c.name;
    }
    // Writing through the planted symbolic link or hard link would have changed these two files.
    EXPECT_EQ(tree.readFile("outside"), "keep");
    EXPECT_EQ(tree.readFile("dest/other"), "keep");
}
