// The ACL blob, the index-header payload and the item index: what is written reads back, and
// damaged input is refused with a reason instead of being read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ByteOrder.h"
#include "PipelineBuffer.h"
#include "FsrTempTree.h"
#include "acl/AclBlob.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/IndexHeader.h"

namespace {

AclBlob sampleAcl() {
    AclBlob a;
    a.hasAccess = true;
    a.access = {{AclBlob::TAG_USER_OBJ, 7, 0},
                {AclBlob::TAG_USER, 5, 70000},
                {AclBlob::TAG_GROUP_OBJ, 4, 0},
                {AclBlob::TAG_MASK, 5, 0},
                {AclBlob::TAG_OTHER, 0, 0}};
    a.hasDefault = true;
    a.defaults = {{AclBlob::TAG_USER_OBJ, 7, 0}, {AclBlob::TAG_GROUP, 1, 4000000000u}};
    a.xattrs = {{"user.a", std::string("\0\1\2", 3)}, {"trusted.b", ""}};
    return a;
}

TEST(AclBlobCodec, RoundTripAndBigEndianLayout) {
    AclBlob a = sampleAcl();
    std::vector<unsigned char> opt = a.encodeOptHeader();
    // Prefix: kind 1 and the blob length, big-endian; the blob starts 16 bytes in.
    EXPECT_EQ(AclBlob::OPT_HEADER_KIND_ACL, load_be32(opt.data()));
    EXPECT_EQ(opt.size() - 16, load_be32(opt.data() + 4));
    EXPECT_EQ(0, memcmp(opt.data() + 16, "FACL", 4));
    EXPECT_EQ(1u, load_be32(opt.data() + 20));
    EXPECT_EQ(4u, load_be32(opt.data() + 24));  // access, default, two attributes
    AclBlob b;
    std::string why;
    ASSERT_TRUE(b.decodeOptHeader(opt.data(), opt.size(), &why)) << why;
    EXPECT_TRUE(b.hasAccess && b.hasDefault);
    EXPECT_EQ(a.access, b.access);
    EXPECT_EQ(a.defaults, b.defaults);
    EXPECT_EQ(a.xattrs, b.xattrs);
    AclBlob empty;
    ASSERT_TRUE(b.decode(empty.encode().data(), empty.encode().size(), &why));
    EXPECT_TRUE(b.empty());
}

TEST(AclBlobCodec, DamagedBlobsAreRefused) {
    const std::vector<unsigned char> good = sampleAcl().encode();
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
    };
    const Case cases[] = {
        {"wrong magic", [](std::vector<unsigned char>& b) { b[0] = 'X'; }},
        {"newer version", [](std::vector<unsigned char>& b) { store_be32(&b[4], 2); }},
        {"more sections than present", [](std::vector<unsigned char>& b) { store_be32(&b[8], 9); }},
        {"name length past the end", [](std::vector<unsigned char>& b) { store_be32(&b[16], 0xfffffff0u); }},
        {"value length past the end", [](std::vector<unsigned char>& b) { store_be32(&b[20], 0xffffffffu); }},
        {"ACL value not whole entries",
         [](std::vector<unsigned char>& b) {
             store_be32(&b[20], 39);  // first section is the access ACL, 40 bytes
         }},
        {"cut short", [](std::vector<unsigned char>& b) { b.resize(b.size() - 3); }},
        {"shorter than a header", [](std::vector<unsigned char>& b) { b.resize(6); }},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> b = good;
        c.damage(b);
        AclBlob out;
        std::string why;
        EXPECT_FALSE(out.decode(b.data(), b.size(), &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    AclBlob out;
    std::string why;
    EXPECT_FALSE(out.decodeOptHeader(good.data(), 10, &why));
}

TEST(IndexHeaderCodec, EntriesContinuationAndDamage) {
    std::string longPath(5000, 'p');
    std::vector<unsigned char> p =
        EncodeIndexHeader({{INDEX_META_REAL_PATH, longPath}, {INDEX_META_EXTENT_COUNT, "12"}}, true);
    std::vector<IndexMetaEntry> entries;
    bool more = false;
    std::string why;
    ASSERT_TRUE(DecodeIndexHeader(p.data(), p.size(), &entries, &more, &why)) << why;
    EXPECT_TRUE(more);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(longPath, entries[0].value);
    EXPECT_EQ(INDEX_META_EXTENT_COUNT, entries[1].id);
    // Entries of several buffers collect in one list.
    std::vector<unsigned char> last = EncodeIndexHeader({{INDEX_META_EXTENT_SIZE, "4096"}}, false);
    ASSERT_TRUE(DecodeIndexHeader(last.data(), last.size(), &entries, &more, &why));
    EXPECT_FALSE(more);
    EXPECT_EQ(3u, entries.size());

    std::vector<unsigned char> cut(p.begin(), p.end() - 1);
    EXPECT_FALSE(DecodeIndexHeader(cut.data(), cut.size(), &entries, &more, &why));
    std::vector<unsigned char> big = p;
    store_be32(&big[16], 0xffffffffu);  // first entry's length
    EXPECT_FALSE(DecodeIndexHeader(big.data(), big.size(), &entries, &more, &why));
    std::vector<unsigned char> magic = p;
    magic[0] = 0;
    EXPECT_FALSE(DecodeIndexHeader(magic.data(), magic.size(), &entries, &more, &why));
}

TEST(ArchiveIndexFile, ReadsWhatWasWrittenAndRefusesDamage) {
    FsrTempTree t;
    const std::string path = t.path("i.fsri");
    ArchiveIndexWriter w;
    // The older form, without the checksum that would refuse every damage below at once.
    ASSERT_TRUE(w.create(path, 77, true, ARCHIVE_INDEX_VERSION_UNCHECKED));
    ASSERT_TRUE(w.add(32, "/a"));
    ASSERT_TRUE(w.add(1000, std::string("/b\nc\xff", 5)));
    ASSERT_TRUE(w.finish());
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchiveIndex(path, &id, &entries, &why)) << why;
    EXPECT_EQ(77u, id);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(std::string("/b\nc\xff", 5), entries[1].path);
    EXPECT_EQ(1000u, entries[1].offset);

    // A count larger than the entries present, tables that do not fit the file, and an entry
    // length past the entries.
    std::string bytes = FsrReadFile(path);
    std::string more = bytes;
    store_be64(&more[16], 3);
    ASSERT_TRUE(t.writeFile("more.fsri", more));
    EXPECT_FALSE(ReadArchiveIndex(t.path("more.fsri"), &id, &entries, &why));
    std::string moved = bytes;
    store_be64(&moved[24], 8);
    ASSERT_TRUE(t.writeFile("moved.fsri", moved));
    EXPECT_FALSE(ReadArchiveIndex(t.path("moved.fsri"), &id, &entries, &why));
    ASSERT_TRUE(t.writeFile("cut.fsri", bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(ReadArchiveIndex(t.path("cut.fsri"), &id, &entries, &why));
    std::string longer = bytes;
    store_be32(&longer[ARCHIVE_INDEX_HEADER_SIZE + 8], 0x7fffffff);
    ASSERT_TRUE(t.writeFile("longer.fsri", longer));
    EXPECT_FALSE(ReadArchiveIndex(t.path("longer.fsri"), &id, &entries, &why));
    EXPECT_NE(std::string::npos, why.find("runs past the entries"));
    std::string found;
    // The last entry's path one byte longer runs one byte into the offset table: refused, by the
    // whole read and by the lookup alike; as long as it is, it is read.
    std::string oneOver = bytes;
    const size_t last = ARCHIVE_INDEX_HEADER_SIZE + 12 + 2;  // behind the first entry (12-byte head, "/a")
    ASSERT_EQ(5u, load_be32(&oneOver[last + 8]));
    store_be32(&oneOver[last + 8], 6);
    ASSERT_TRUE(t.writeFile("one-over.fsri", oneOver));
    EXPECT_FALSE(ReadArchiveIndex(t.path("one-over.fsri"), &id, &entries, &why));
    EXPECT_NE(std::string::npos, why.find("runs past the entries")) << why;
    ArchiveIndexFile over;
    ASSERT_TRUE(over.open(t.path("one-over.fsri")));
    EXPECT_FALSE(over.pathAt(1000, &found));
    EXPECT_TRUE(over.pathAt(32, &found) && found == "/a");
    ArchiveIndexFile damaged;
    ASSERT_TRUE(damaged.open(t.path("longer.fsri")));
    EXPECT_FALSE(damaged.pathAt(32, &found));
    EXPECT_FALSE(damaged.error().empty());
}

// A read of the item index that comes back short, or is interrupted by a signal, goes on where it
// stopped, as the archive file's own reads do: the item is found, never failed for it.
TEST(ArchiveIndexFile, AReadCutShortOrInterruptedGoesOn) {
    FsrTempTree t;
    const std::string path = t.path("i.fsri");
    ArchiveIndexWriter w;
    ASSERT_TRUE(w.create(path, 9));
    ASSERT_TRUE(w.add(32, "/src"));
    ASSERT_TRUE(w.add(700, "/src/a"));
    ASSERT_TRUE(w.finish());
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "cut short");
        const int asked = 200;
        ArchiveInjectShortReads(asked, interrupted);
        ArchiveIndexFile index;
        const bool opened = index.open(path);
        uint64_t offset = 0;
        std::string found;
        const bool looked = opened && index.offsetOf("/src/a", &offset) && index.pathAt(32, &found);
        const int left = ArchiveInjectShortReads(0, false);
        ASSERT_LT(left, asked) << "no read of the index was cut";
        EXPECT_TRUE(opened) << index.error();
        EXPECT_TRUE(looked) << index.error();
        EXPECT_EQ(700u, offset);
        EXPECT_EQ("/src", found);
    }
}

// Every single-byte change anywhere in a checked index (header, entries, tables, checksum) is
// refused when it is opened, so no lookup or walk ever answers from it; the file as written reads
// back whole.
TEST(ArchiveIndexFile, EveryByteFlipOfACheckedIndexIsRefused) {
    FsrTempTree t;
    const std::string path = t.path("i.fsri");
    ArchiveIndexWriter w;
    ASSERT_TRUE(w.create(path, 5));
    for (const auto& e : {std::make_pair(32u, "/src"), std::make_pair(500u, "/src/a"), std::make_pair(900u, "/src/b"),
                          std::make_pair(900u, "/src/b-link")})
        ASSERT_TRUE(w.add(e.first, e.second));
    ASSERT_TRUE(w.finish());
    const std::string bytes = FsrReadFile(path);
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> entries;
    std::string why;
    ASSERT_TRUE(ReadArchiveIndex(path, &id, &entries, &why)) << why;
    ASSERT_EQ(4u, entries.size());
    for (size_t at = 0; at < bytes.size(); ++at)
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            ASSERT_TRUE(t.writeFile("flipped.fsri", damaged));
            ArchiveIndexFile index;
            EXPECT_FALSE(index.open(t.path("flipped.fsri"))) << "byte " << at << " ^ " << int(flip);
            EXPECT_FALSE(index.error().empty());
        }
    ASSERT_TRUE(t.writeFile("cut.fsri", bytes.substr(0, bytes.size() - 2)));
    ArchiveIndexFile cut;
    EXPECT_FALSE(cut.open(t.path("cut.fsri")));
}

// Records are read through a window of the file: records that cross its end, records longer than
// the window and records read out of order come back byte for byte, whatever the record read
// before them left in the reused buffer.
TEST(ArchiveFileReader, RecordsAcrossAndBeyondTheReadWindowComeBackExactly) {
    const size_t w = ArchiveFileReader::kWindowSize;
    const size_t sizes[] = {100, w - 150, 3, 0, w + 5000, 70000, 2 * w + 1, 17, w - ArchiveRecordOverhead(2), 1};
    FsrTempTree t;
    const std::string path = t.path("a.fsra");
    ArchiveFileWriter writer;
    ASSERT_TRUE(writer.create(path, 5));
    std::vector<uint64_t> offsets;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        std::string p(sizes[i], '\0');
        for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((k * 7 + i * 31 + k / 251) & 0xff);
        offsets.push_back(writer.offset());
        payloads.push_back(p);
        ASSERT_TRUE(writer.append(PL_DATA, p.data(), static_cast<uint32_t>(p.size())));
    }
    ASSERT_TRUE(writer.finish());

    ArchiveFileReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    std::vector<size_t> order;
    for (size_t i = 0; i < offsets.size(); ++i) order.push_back(i);  // forwards
    for (size_t i = offsets.size(); i-- > 0;) order.push_back(i);    // backwards
    for (size_t i : {4u, 0u, 6u, 1u, 9u, 4u}) order.push_back(i);    // jumping about
    ArchiveRecord rec;
    for (size_t i : order) {
        SCOPED_TRACE("record " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
        ASSERT_EQ(ArchiveReadResult::Ok, reader.read(offsets[i], rec)) << reader.error();
        EXPECT_EQ(uint32_t(PL_DATA), rec.type);
        EXPECT_EQ(offsets[i], rec.offset);
        ASSERT_EQ(sizes[i], rec.length);
        ASSERT_EQ(ARCHIVE_BUFFER_HEADER_SIZE + sizes[i], rec.buffer.size());
        EXPECT_EQ(sizes[i], PipelineBufferPayloadLength(rec.buffer.data()));
        EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(),
                               reinterpret_cast<const char*>(rec.buffer.data()) + ARCHIVE_BUFFER_HEADER_SIZE));
    }
    // The close record, then the end of the file.
    ASSERT_EQ(ArchiveReadResult::Ok, reader.read(offsets.back(), rec));
    const uint64_t closeAt = rec.next;
    ASSERT_EQ(ArchiveReadResult::Ok, reader.read(closeAt, rec));
    EXPECT_EQ(uint32_t(PL_FS_CLOSE_AFILE), rec.type);
    EXPECT_EQ(ArchiveReadResult::End, reader.read(rec.next, rec));
}

namespace {
// Bytes this process has read through read system calls so far (/proc/self/io), or -1.
long long bytesReadSoFar() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    long long n = -1;
    if (std::fscanf(f, "rchar: %lld", &n) != 1) n = -1;
    std::fclose(f);
    return n;
}
}  // namespace

// Read in order, an archive of data records (each a little over 64 KiB, so a window never ends on
// a record's end) costs one read of each byte, not the overlap of every window again.
TEST(ArchiveFileReader, RecordsReadInOrderReadEachByteOnce) {
    FsrTempTree t;
    const std::string path = t.path("a.fsra");
    ArchiveFileWriter writer;
    ASSERT_TRUE(writer.create(path, 5));
    const std::string payload(65536, 'd');
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 64; ++i) {
        offsets.push_back(writer.offset());
        ASSERT_TRUE(writer.append(PL_DATA, payload.data(), static_cast<uint32_t>(payload.size())));
    }
    ASSERT_TRUE(writer.finish());
    const long long fileSize = static_cast<long long>(writer.offset());
    ArchiveFileReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    const long long before = bytesReadSoFar();
    if (before < 0) GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    ArchiveRecord rec;
    for (uint64_t off : offsets) ASSERT_EQ(ArchiveReadResult::Ok, reader.read(off, rec)) << reader.error();
    const long long read = bytesReadSoFar() - before;
    EXPECT_LE(read, fileSize + fileSize / 50) << "bytes read for " << fileSize << " bytes of records";
}

// Lookups answer from the file alone, across several windows of the offset table, in any order;
// the names of a hard-link group share their carrier's offset, which names the carrier.
TEST(ArchiveIndexFile, LooksUpByOffsetAndPathWithoutLoadingTheIndex) {
    FsrTempTree t;
    const std::string path = t.path("big.fsri");
    ArchiveIndexWriter w;
    ASSERT_TRUE(w.create(path, 5));
    const uint64_t n = 3000;
    auto offsetOfItem = [](uint64_t i) { return 32 + i * 1000; };
    auto nameOf = [](uint64_t i) { return "/tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i); };
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(w.add(offsetOfItem(i), nameOf(i)));
        if (i % 100 == 0) {
            ASSERT_TRUE(w.add(offsetOfItem(i), nameOf(i) + ".link"));  // a later name
        }
    }
    ASSERT_TRUE(w.add(offsetOfItem(n), std::string(600, 'x')));  // longer than one read
    ASSERT_TRUE(w.finish());

    ArchiveIndexFile idx;
    ASSERT_TRUE(idx.open(path)) << idx.error();
    EXPECT_EQ(5u, idx.archiveFileId());
    EXPECT_EQ(n + n / 100 + 1, idx.count());
    std::string name;
    uint64_t off = 0;
    for (uint64_t i : {uint64_t(0), uint64_t(1), uint64_t(511), uint64_t(512), uint64_t(2999), uint64_t(1700),
                       uint64_t(3), uint64_t(2400), uint64_t(100), uint64_t(1500)}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(idx.hasOffset(offsetOfItem(i)));
        EXPECT_FALSE(idx.hasOffset(offsetOfItem(i) + 1));
        ASSERT_TRUE(idx.pathAt(offsetOfItem(i), &name)) << idx.error();
        EXPECT_EQ(nameOf(i), name);
        ASSERT_TRUE(idx.offsetOf(nameOf(i), &off));
        EXPECT_EQ(offsetOfItem(i), off);
    }
    EXPECT_FALSE(idx.hasOffset(0));
    EXPECT_FALSE(idx.hasOffset(offsetOfItem(n) + 1));
    EXPECT_TRUE(idx.error().empty());
    ASSERT_TRUE(idx.offsetOf(nameOf(2500) + ".link", &off));
    EXPECT_EQ(offsetOfItem(2500), off);
    EXPECT_FALSE(idx.offsetOf("/tree/d0/f", &off));
    ASSERT_TRUE(idx.pathAt(offsetOfItem(n), &name));
    EXPECT_EQ(std::string(600, 'x'), name);

    // Ascending seeks, as a job sends them: every offset answers, each from its carrier.
    uint64_t prev = 0, distinct = 0;
    for (uint64_t r = 0; r < idx.count(); ++r) {
        ASSERT_TRUE(idx.byOffsetRank(r, &off, &name));
        if (r > 0 && off == prev) {
            EXPECT_EQ(".link", name.substr(name.size() - 5));
            continue;
        }
        ASSERT_GT(off, prev);
        prev = off;
        ++distinct;
        // Names read in order cross the reader's read-ahead blocks: each must still be its own.
        EXPECT_EQ(off == offsetOfItem(n) ? std::string(600, 'x') : nameOf((off - 32) / 1000), name);
        ASSERT_TRUE(idx.hasOffset(off));
    }
    EXPECT_EQ(n + 1, distinct);
    EXPECT_FALSE(idx.byOffsetRank(idx.count(), &off, &name));
}

}  // namespace
