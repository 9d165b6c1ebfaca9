// Wire records: archive item header conversion, buffer header, pre-header, error report,
// current-item name and the small records' defaults.
#include "ByteOrder.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "pipeline/RKFileHeaderOrder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A header with a distinct value in every field, so a swapped or misplaced field shows.
RKFileHeader madeUpHeader() {
    RKFileHeader h;
    // The constructor leaves most of the name field unset, as a later test shows. Without
    // clearAll, the memcmp of whole records would compare leftover stack bytes.
    h.clearAll();
    h.h_version = 1;
    h.h_opaque1 = 0x01020304;
    h.h_nlink = 3;
    // The size counts the terminator: "/data/a/b.txt" has 13 characters plus the NUL. It has to
    // change along with the name below.
    h.h_namesize = 14;
    // A regular file with permissions 0755: 0x8000 is the file type and 0x1ed the permission bits.
    h.h_mode = 0x81ed;
    h.h_uid = 0x1122334455667788ULL;
    h.h_gid = 0x99aabbccddeeff00ULL;
    h.h_opaque2 = 0x0a0b0c0d;
    h.h_dev = 0x80;
    h.h_xflags = 0x8100000000000001ULL;
    h.h_size = 0x0000000123456789ULL;
    h.h_mtime = 1700000000;
    h.h_ctime = 1700000001;
    h.h_offset = 0x10000;
    h.h_opaque3 = 0xfedcba9876543210ULL;
    h.h_opaque4 = 0x11111111;
    h.h_opaque5 = 0x22222222;
    h.h_inode_hi = 0x7;
    h.h_flags = RKF_LONG_PATH | RKF_EXTENT;
    h.h_rdev = 0x0801;
    h.h_inode_lo = 0x12345678;
    h.h_hfsflags[0] = 0x00;
    h.h_hfsflags[1] = 0x00;
    h.h_hfsflags[2] = 0x00;
    h.h_hfsflags[3] = 0x10;
    h.h_atime = 1699999999;
    h.h_ostype = 0x31;
    std::strcpy(h.h_filename, "/data/a/b.txt");
    return h;
}

// Wire bytes of a header: a zeroed 1160-byte buffer with the given name bytes behind the fixed part.
std::vector<unsigned char> wireHeader(const std::string& nameBytes) {
    // Zeros behind the name serve as its terminator, and the fixed fields read as 0 unless a test
    // stores into them. A name longer than the room behind the fixed part is cut to fit.
    std::vector<unsigned char> w(sizeof(RKFileHeader), 0);
    std::memcpy(w.data() + RKFH_FIXED_BYTES, nameBytes.data(),
                std::min(nameBytes.size(), sizeof(RKFileHeader) - RKFH_FIXED_BYTES));
    return w;
}

}  // namespace

TEST(RKFileHeaderConversion, MadeUpHeaderSurvivesRoundTripThroughNetworkOrder) {
    const RKFileHeader orig = madeUpHeader();
    RKFileHeader net;
    ConvertRKFileHeaderByteOrder(&orig, &net);

    // The wire form is big-endian whatever the host: check a 32- and a 64-bit field's bytes.
    const auto* w = reinterpret_cast<const unsigned char*>(&net);
    EXPECT_EQ(load_be32(w + 0x04), 0x01020304u);
    // The raw first byte is checked besides the loaded value, because a mistake shared by the load
    // and store helpers would cancel out in the loaded value.
    EXPECT_EQ(w[0x04], 0x01);
    EXPECT_EQ(load_be64(w + 0x18), 0x1122334455667788ULL);
    EXPECT_EQ(w[0x18], 0x11);

    RKFileHeader back;
    back.clearAll();
    EXPECT_EQ(ConvertRKFileHeaderFromNetOrder(&net, &back), 0);
    // Comparing the whole record also covers the unused end of the name, which both sides must
    // have as zeros.
    EXPECT_EQ(std::memcmp(&back, &orig, sizeof orig), 0);
}

TEST(RKFileHeaderConversion, EveryIntegerFieldIsReadBigEndianFromItsOffset) {
    std::vector<unsigned char> w = wireHeader("x");
    // Each field gets a value that names its place in the offset table: 0xA0000000 plus the index
    // for 32-bit fields, a 0xB prefix for 64-bit ones. Two swapped fields therefore cannot cancel
    // out.
    for (size_t i = 0; i < 14; ++i) store_be32(w.data() + RKFH_U32_OFFSETS[i], 0xA0000000u + uint32_t(i));
    for (size_t i = 0; i < 9; ++i) store_be64(w.data() + RKFH_U64_OFFSETS[i], 0xB000000000000000ULL + i);
    RKFileHeader h;
    ASSERT_TRUE(DecodeRKFileHeader(w.data(), w.size(), &h));
    // The members here and in u64 must be listed in the order of the offset tables, since index i
    // links the two. A change to one needs the same change in the other.
    const uint32_t u32[14] = {h.h_version, h.h_opaque1,  h.h_nlink, h.h_namesize, h.h_opaque2,  h.h_dev,   h.h_opaque4,
                              h.h_opaque5, h.h_inode_hi, h.h_flags, h.h_rdev,     h.h_inode_lo, h.h_atime, h.h_ostype};
    const uint64_t u64[9] = {h.h_mode,  h.h_uid,   h.h_gid,    h.h_xflags, h.h_size,
                             h.h_mtime, h.h_ctime, h.h_offset, h.h_opaque3};
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(u32[i], 0xA0000000u + i) << "32-bit field at 0x" << std::hex << RKFH_U32_OFFSETS[i];
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(u64[i], 0xB000000000000000ULL + i) << "64-bit field at 0x" << std::hex << RKFH_U64_OFFSETS[i];
    // Index 8 is h_inode_hi and index 11 is h_inode_lo, so the joined number is
    // 0xA0000008A000000B.
    EXPECT_EQ(h.inode(), (uint64_t(0xA0000008u) << 32) | 0xA000000Bu);
}

TEST(RKFileHeaderConversion, HfsBytesAreCopiedAsReceived) {
    std::vector<unsigned char> w = wireHeader("mac");
    const unsigned char hfs[4] = {0x01, 0x02, 0x03, 0x04};
    // These four bytes at 0x78 form an array and not an integer, so neither direction may swap
    // them. Swapping would turn 01 02 03 04 into 04 03 02 01 on a little-endian host.
    std::memcpy(w.data() + 0x78, hfs, 4);
    RKFileHeader h;
    ASSERT_TRUE(DecodeRKFileHeader(w.data(), w.size(), &h));
    EXPECT_EQ(std::memcmp(h.h_hfsflags, hfs, 4), 0);

    RKFileHeader net;
    ConvertRKFileHeaderByteOrder(&h, &net);
    EXPECT_EQ(std::memcmp(net.h_hfsflags, hfs, 4), 0);
}

TEST(RKFileHeaderConversion, NameIsBoundedAndNulFilled) {
    struct Case {
        const char* what;
        std::string nameBytes;
        std::string expected;
    };
    std::string full(1028, 'n');
    // 5 letters, the NUL and 1022 more letters make 1028, the full name field, so text follows the
    // terminator up to the last byte.
    std::string afterNul = std::string("short") + '\0' + std::string(1022, 'z');
    const Case cases[] = {
        {"1028 bytes without NUL keep 1027", full, std::string(1027, 'n')},
        {"bytes after the NUL are dropped", afterNul, "short"},
        {"empty name", std::string(1028, '\0'), ""},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> w = wireHeader(c.nameBytes);
        RKFileHeader src;
        // The wire bytes are copied over the object as they are, which makes src a header still in
        // network order.
        std::memcpy(static_cast<void*>(&src), w.data(), sizeof src);
        RKFileHeader dst;
        std::memset(dst.h_filename, 'Q', sizeof dst.h_filename);  // stale content must go
        EXPECT_EQ(ConvertRKFileHeaderFromNetOrder(&src, &dst), 0);
        EXPECT_EQ(std::string(dst.h_filename), c.expected) << c.what;
        // The rest of the field has to be NUL, not just the first byte after the name. The memcmp
        // checks on whole records depend on it.
        for (size_t i = c.expected.size(); i < sizeof dst.h_filename; ++i)
            ASSERT_EQ(dst.h_filename[i], '\0') << c.what << " at " << i;

        // Converted in place, and decoded from the payload into a record full of stale bytes:
        // byte for byte the same record.
        RKFileHeader inPlace;
        std::memcpy(static_cast<void*>(&inPlace), w.data(), sizeof inPlace);
        // Source and destination are the same object here, so each field must be read before it is
        // overwritten, and clearing the destination first would destroy the input.
        EXPECT_EQ(ConvertRKFileHeaderFromNetOrder(&inPlace, &inPlace), 0);
        EXPECT_EQ(std::memcmp(&inPlace, &dst, sizeof dst), 0) << c.what;
        RKFileHeader decoded;
        // Any byte that decoding fails to write keeps its 'Q' and makes the comparison with dst
        // fail, in the fixed part as well as in the name.
        std::memset(static_cast<void*>(&decoded), 'Q', sizeof decoded);
        ASSERT_TRUE(DecodeRKFileHeader(w.data(), w.size(), &decoded));
        EXPECT_EQ(std::memcmp(&decoded, &dst, sizeof dst), 0) << c.what;
    }
}

TEST(RKFileHeaderConversion, ShortPayloadIsRefusedAndCutNameIsTerminated) {
    std::vector<unsigned char> w = wireHeader("abcdefgh");
    RKFileHeader h = madeUpHeader();
    // The fixed part is the minimum; one byte less returns false, and the old record stays whole
    // so that the caller can go on using it.
    EXPECT_FALSE(DecodeRKFileHeader(w.data(), RKFH_FIXED_BYTES - 1, &h));
    EXPECT_STREQ(h.h_filename, "/data/a/b.txt");  // untouched on refusal

    // The length admits three name bytes, so "defgh" must stay out of the name although it is in
    // the buffer. h_version changes from 1 to 0, which shows the old header was replaced.
    ASSERT_TRUE(DecodeRKFileHeader(w.data(), RKFH_FIXED_BYTES + 3, &h));
    EXPECT_STREQ(h.h_filename, "abc");
    EXPECT_EQ(h.h_version, 0u);
}

TEST(RKFileHeaderFields, HfsFlagsDependOnVersion) {
    struct Case {
        uint32_t version;
        unsigned char bytes[4];
        uint32_t flags;
        bool mac;
    };
    const Case cases[] = {
        {1, {0, 0, 0, 1}, 1, true},  // version 1: one big-endian word
        {1, {0x10, 0, 0, 0}, 0x10000000, true},
        {0, {0, 1, 2, 3}, 0, false},  // version 0: only the first byte counts
        {0, {0x10, 0xff, 0xff, 0xff}, 0x10, true},
        {2, {0, 0, 0, 1}, 0, false},
    };
    // hfsFlags picks its reading by version and isHfsItem follows from a non-zero result. The
    // bytes 0, 1, 2, 3 give 0 under version 0, although version 1 would read them as 0x00010203.
    // Version 2 yields 0 whatever the bytes, so a new version needs its own rule.
    for (const Case& c : cases) {
        RKFileHeader h;
        h.h_version = c.version;
        std::memcpy(h.h_hfsflags, c.bytes, 4);
        EXPECT_EQ(h.hfsFlags(), c.flags) << "version " << c.version;
        EXPECT_EQ(h.isHfsItem(), c.mac) << "version " << c.version;
    }
}

TEST(RKFileHeaderFields, ConstructorZeroesFixedPartOnlyAndClearAllZeroesWhole) {
    alignas(RKFileHeader) unsigned char raw[sizeof(RKFileHeader)];
    // Building the object on top of 0xAA bytes makes visible which ones the constructor leaves
    // alone.
    std::memset(raw, 0xAA, sizeof raw);
    auto* h = new (raw) RKFileHeader();
    // The bound is inclusive on purpose: the byte at RKFH_FIXED_BYTES is the first of the name, so
    // a new header has an empty name. The byte after it still holds 0xAA, so code that needs the
    // whole record zeroed must call clearAll.
    for (size_t i = 0; i <= RKFH_FIXED_BYTES; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    EXPECT_EQ(raw[RKFH_FIXED_BYTES + 1], 0xAA);

    h->clearAll();
    for (size_t i = 0; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    // An object made by placement new is not destroyed by leaving the scope, so the destructor is
    // called by hand; the storage itself is a local array.
    h->~RKFileHeader();
}

TEST(RKFileHeaderFields, VersionFixLeavesCurrentHeadersUnchanged) {
    for (uint32_t version : {0u, 1u}) {
        RKFileHeader h = madeUpHeader();
        h.h_version = version;
        RKFileHeader before = h;
        RKFileHeaderVersionFix(&h);
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "version " << version;
    }
}

TEST(RestoreItem, NameIsWholeBelow1024AndShortenedFrom1024) {
    struct Case {
        size_t len;
        size_t expectedLen;
    };
    // A name of 1024 or more keeps its first and last 508 characters around "...": 508 + 3 + 508 =
    // 1019. For length 1024 the tail starts at 516, so just 8 characters are lost. 1023 is the
    // longest name kept whole.
    for (const Case c : {Case{0, 0}, Case{1023, 1023}, Case{1024, 1019}, Case{5000, 1019}}) {
        std::string name;
        for (size_t i = 0; i < c.len; ++i) name += char('a' + i % 26);
        char buf[FSR_RESTORE_ITEM_NAME_SIZE];
        FillRestoreItemName(buf, name.c_str());
        std::string got(buf);
        ASSERT_EQ(got.size(), c.expectedLen) << "length " << c.len;
        if (c.len < 1024) {
            EXPECT_EQ(got, name);
        } else {
            EXPECT_EQ(got, name.substr(0, 508) + "..." + name.substr(c.len - 508));
        }
    }
}

TEST(RestoreItem, FilledFromHeader) {
    RKFileHeader h = madeUpHeader();
    // A directory with permissions 0755, replacing the file mode of the made-up header.
    h.h_mode = 0x41ed;
    char buf[FSR_RESTORE_ITEM_NAME_SIZE];
    FSRRestoreItem item;
    FillRestoreItem(&item, h, 0x17000017, buf);
    // isDir carries the type bit of the mode and not 1, so it has to be tested against zero.
    EXPECT_EQ(item.isDir, 0x4000u);
    // The item points into the caller's buffer and holds no copy, so buf must outlive each use of
    // item.name.
    EXPECT_EQ(item.name, buf);
    EXPECT_STREQ(item.name, "/data/a/b.txt");
    EXPECT_EQ(item.mtime, h.h_mtime);
    EXPECT_EQ(item.size, h.h_size);
    EXPECT_EQ(item.one, 1u);
    EXPECT_EQ(item.errorCode, 0x17000017u);
    EXPECT_EQ(item.zero, 0u);
}

TEST(SmallRecords, Defaults) {
    fileRange_t whole;
    EXPECT_EQ(whole.start, 0);
    EXPECT_EQ(whole.end, -1);
    EXPECT_EQ(whole.current, 0);
    // Giving a start does not move current: it begins at 0 even when start is 100.
    fileRange_t part(100, 200);
    EXPECT_EQ(part.start, 100);
    EXPECT_EQ(part.end, 200);
    EXPECT_EQ(part.current, 0);

    UserGroupID ids;
    EXPECT_EQ(ids.getUID(), 0u);
    EXPECT_EQ(ids.getGID(), 0u);

    OpenArgs_t args;
    EXPECT_EQ(args.fleetId, 2u);
    EXPECT_TRUE(args.reserved.empty());

    FSRProbeRstHead marker(8192);
    EXPECT_EQ(marker.forwardedCount, 8192u);
    EXPECT_EQ(marker.one, 1u);

    FclRestoreMsg msg(FSR_MSG_CLOSE_ARCHIVE);
    EXPECT_EQ(msg.type, FSR_MSG_CLOSE_ARCHIVE);
    EXPECT_EQ(msg.payload, nullptr);

    FSRInitData init;
    EXPECT_EQ(init.options, nullptr);
    EXPECT_EQ(init.numFilesToRestore, 0u);
}

TEST(SmallRecords, SeekArrayOwnsItsNamesAcrossMoves) {
    FSRSeekArchiveArray a;
    for (int i = 0; i < 3; ++i) {
        FSRSeekArchive e;
        e.offset = uint64_t(i);
        // strdup allocates with malloc, so the array that owns the names has to release them with
        // free. The null in the middle shows that an entry without a name is accepted in moves and
        // on release.
        e.name = i == 1 ? nullptr : strdup("item");
        a.entries.push_back(e);
    }
    FSRSeekArchiveArray b(std::move(a));
    // The source must be left empty after the move; if it kept its entries, both arrays would
    // release the same names.
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(b.count(), 3u);
    FSRSeekArchiveArray c;
    c = std::move(b);
    EXPECT_EQ(c.count(), 3u);
    EXPECT_STREQ(c.entries[2].name, "item");
    // Leak or double free shows under the address sanitizer.
}

TEST(PipelineBufferHeader, WriterZeroesAndAccessorsReadBigEndian) {
    // The 0xFF background shows any header byte the writer skips, and the 4 extra bytes stand for
    // the start of a payload that it must not touch.
    std::vector<unsigned char> buf(PL_BUFFER_HEADER_SIZE + 4, 0xFF);
    WritePipelineBufferHeader(buf.data(), 0x01020304, 0x0A0B0C0D, 7);
    const unsigned char len[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(buf.data() + 36, len, 4), 0);
    EXPECT_EQ(PipelineBufferPayloadLength(buf.data()), 0x01020304u);
    EXPECT_EQ(PipelineBufferStoredBytes(buf.data()), 0x0A0B0C0Du);
    EXPECT_EQ(PipelineBufferArchiveFileId(buf.data()), 7u);
    // The three values fill bytes 36 to 47, with the payload length first. All other header bytes
    // must be zero, so old buffer content does not travel with a reused buffer.
    for (size_t i = 0; i < PL_BUFFER_HEADER_SIZE; ++i) {
        if (i < 36 || i >= 48) {
            ASSERT_EQ(buf[i], 0) << "byte " << i;
        }
    }
    EXPECT_EQ(PipelineBufferPayload(buf.data()), buf.data() + 96);
    EXPECT_EQ(buf[96], 0xFF);  // payload untouched
}

TEST(PipelineBufferHeader, TypeNames) {
    EXPECT_STREQ(PipelineBufferTypeName(PL_HOLE), "PL_HOLE");
    EXPECT_EQ(PL_FS_PROBE_REPLY, 0x151u);
    // An unlisted type gives a fixed text and not null, so the result can go straight into a log
    // line.
    EXPECT_STREQ(PipelineBufferTypeName(0x83), "PL_UNKNOWN");
}

// A name is taken whole or not at all: one that goes on past 1024 bytes is refused, never cut to
// another name.
TEST(PreHeaderDecode, NameIsTakenWholeWithin1024BytesOrRefused) {
    constexpr uint32_t kWire = FSR_PREHDR_HLINK_MEMBER | FSR_PREHDR_FIRST;
    struct Case {
        const char* what;
        std::string nameBytes;
        std::string expected;
        uint32_t wireFlags;
        uint32_t flags;
    };
    // The limit applies to the name without its terminator. 1024 bytes are accepted whether the
    // payload ends there or a NUL follows, and 1025 are refused even when a NUL comes later.
    const Case cases[] = {
        {"terminated name", std::string("/a/b") + '\0' + "junk", "/a/b", kWire, kWire},
        {"payload ends before a NUL", "abcde", "abcde", kWire, kWire},
        {"no name at all", "", "", kWire, kWire},
        {"1024 bytes, then the payload ends", std::string(1024, 'p'), std::string(1024, 'p'), kWire, kWire},
        {"1024 bytes, then a NUL", std::string(1024, 'p') + '\0' + "junk", std::string(1024, 'p'), kWire, kWire},
        {"1025 bytes", std::string(1025, 'p'), "", kWire, kWire | FSR_PREHDR_NAME_REFUSED},
        {"longer than 1024, NUL later", std::string(1100, 'p') + '\0', "", kWire, kWire | FSR_PREHDR_NAME_REFUSED},
        {"the engine's own mark on the wire is dropped", "/a", "/a", kWire | FSR_PREHDR_NAME_REFUSED, kWire},
    };
    for (const Case& c : cases) {
        // The flags and the version take 4 bytes each in front of the name. The payload length can
        // end the name, so no terminator is added here.
        std::vector<unsigned char> p(8 + c.nameBytes.size());
        store_be32(p.data(), c.wireFlags);
        store_be32(p.data() + 4, 9);
        if (!c.nameBytes.empty()) std::memcpy(p.data() + 8, c.nameBytes.data(), c.nameBytes.size());
        FSRPreHeader ph;
        std::memset(ph.name, 'Q', sizeof ph.name);
        // A refused name still returns true, since flags and version are good. A caller must check
        // FSR_PREHDR_NAME_REFUSED to tell it from a name that was empty on the wire. Because that
        // bit is removed from the incoming flags, finding it set means this decoder refused the
        // name.
        ASSERT_TRUE(DecodeFSRPreHeader(p.data(), p.size(), &ph)) << c.what;
        EXPECT_EQ(ph.flags, c.flags) << c.what;
        EXPECT_EQ(ph.version, 9u) << c.what;
        EXPECT_EQ(std::string(ph.name), c.expected) << c.what;
        for (size_t i = c.expected.size(); i < sizeof ph.name; ++i)
            ASSERT_EQ(ph.name[i], '\0') << c.what << " at " << i;
    }
}

TEST(PreHeaderDecode, ShortPayloadGivesZeroRecord) {
    // Seven bytes is one short of flags plus version. The flags word is complete with 0x10, yet it
    // must not be taken from a refused payload.
    const unsigned char p[7] = {0, 0, 0, 0x10, 0, 0, 0};
    FSRPreHeader ph;
    // Preset so that the zero below proves the record was cleared.
    ph.flags = 0x10;
    EXPECT_FALSE(DecodeFSRPreHeader(p, sizeof p, &ph));
    EXPECT_EQ(ph.flags, 0u);
    EXPECT_EQ(ph.name[0], '\0');
}

TEST(ErrorReportDecode, TakesLowHalvesAndWholeOffset) {
    std::vector<unsigned char> p(80, 0);
    // High halves carry noise that must not reach the record.
    for (size_t off : {0x00, 0x08, 0x20, 0x28, 0x30, 0x48}) store_be32(p.data() + off, 0xDEADBEEF);
    // These 32-bit values lie in the low half of an 8-byte big-endian slot, so 11 is stored at
    // 0x04 while the slot at 0x00 starts with noise. Reading at the slot's start would return
    // 0xDEADBEEF.
    store_be32(p.data() + 0x04, 11);
    store_be32(p.data() + 0x0C, 22);
    store_be64(p.data() + 0x10, 0x5555);  // stays 0 in the record
    store_be32(p.data() + 0x24, 33);
    store_be32(p.data() + 0x2C, 44);
    store_be32(p.data() + 0x34, 55);
    // The offset uses all 8 bytes, unlike its neighbours: high word 2 and low word 3 make
    // 8589934595. Taking the low half alone would give 3.
    store_be64(p.data() + 0x38, 0x0000000200000003ULL);
    store_be64(p.data() + 0x40, 0x1234);  // a pointer never comes from the stream
    store_be32(p.data() + 0x4C, 66);

    FSRErrorReport r;
    ASSERT_TRUE(DecodeFSRErrorReport(p.data(), p.size(), &r));
    EXPECT_EQ(r.nodeLo, 11u);
    EXPECT_EQ(r.itemId2, 22u);
    EXPECT_EQ(r.archFile.word0, 0u);
    EXPECT_EQ(r.archFile.word1, 0u);
    EXPECT_EQ(r.archFile.word2, 33u);
    EXPECT_EQ(r.archFile.word3, 44u);
    EXPECT_EQ(r.archFile.archiveFileId, 55u);
    EXPECT_EQ(r.offset, 0x0000000200000003ULL);
    EXPECT_EQ(r.path, nullptr);
    EXPECT_EQ(r.nodeHi, 66u);

    FSRErrorReport shortRep;
    shortRep.offset = 9;
    // The record needs 80 bytes. With 79 it is refused and cleared, so the preset offset of 9
    // turns to 0.
    EXPECT_FALSE(DecodeFSRErrorReport(p.data(), 79, &shortRep));
    EXPECT_EQ(shortRep.offset, 0u);
}

TEST(MessageCodes, ValuesAndNames) {
    // Literal numbers pin the codes, so inserting or renumbering a message fails here even where
    // the code using the constants would still compile.
    EXPECT_EQ(FSR_MSG_INIT_DATA, 0x18000001u);
    EXPECT_EQ(FSR_MSG_STOP, 0x18000017u);
    EXPECT_EQ(FSR_MSG_KEEPALIVE, 0x18000031u);
    EXPECT_EQ(FSR_MSG_SEEK_TO_OFFSET, 0x18000095u);
    EXPECT_STREQ(FsrMessageName(FSR_MSG_OPEN_ARCHIVE), "FSR_MSG_OPEN_ARCHIVE");
    EXPECT_STREQ(FsrMessageName(FSR_GET_META_DATA_FOLDER), "FSR_GET_META_DATA_FOLDER");
    // A code without a name gives a fixed text, in the same way as an unlisted buffer type.
    EXPECT_STREQ(FsrMessageName(0x18000003), "FSR_MSG_UNKNOWN");
}

TEST(ByteOrderHelpers, StoreWritesBigEndianAndLoadReadsIt) {
    unsigned char b[8];
    store_be16(b, 0x0102);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(load_be16(b), 0x0102);
    store_be64(b, 0x0102030405060708ULL);
    // The first and last bytes are checked directly, because a store and a load that both used the
    // host's order would still round-trip.
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(load_be64(b), 0x0102030405060708ULL);
}

TEST(ByteOrderHelpers, LittleEndianLoadsReadTheLowByteFirst) {
    // Unaligned on purpose: the loads never go through a cast pointer.
    const unsigned char b[9] = {0xff, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    // Starting at b + 1 reads 08 07 as 0x0708. The 0xff in front would appear in the result if a
    // load rounded its address down.
    EXPECT_EQ(load_le16(b + 1), 0x0708);
    EXPECT_EQ(load_le32(b + 1), 0x05060708u);
    EXPECT_EQ(load_le64(b + 1), 0x0102030405060708ULL);
}
