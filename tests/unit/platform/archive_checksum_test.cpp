// Record checksums of archive files: the CRC32C itself, a flipped byte anywhere in a record or in
// the file header found by the reader, and archive files of the older form without checksums
// still read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "FsrTempTree.h"
#include "PipelineBuffer.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/Crc32c.h"

namespace {

// Known values of the Castagnoli CRC (RFC 3720, appendix B.4, and the usual check string).
TEST(Crc32c, MatchesKnownValuesInEveryImplementationAndInPieces) {
    std::string ascending(32, '\0'), descending(32, '\0');
    for (int i = 0; i < 32; ++i) {
        ascending[i] = static_cast<char>(i);
        descending[i] = static_cast<char>(31 - i);
    }
    const struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
        {ascending, 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(c.crc, Crc32c(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(c.crc, Crc32cExtendPortable(0, c.bytes.data(), c.bytes.size()));
        // Any split gives the same value.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            ASSERT_EQ(c.crc, Crc32cExtend(Crc32c(c.bytes.data(), cut), c.bytes.data() + cut, c.bytes.size() - cut));
    }
    // Both implementations agree on every length and alignment of a longer buffer.
    // Lengths around the blocks of three 1 KiB lanes and of three 128-byte lanes that the
    // instruction's loops take at once.
    std::vector<unsigned char> buf(10000 + 16);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + (i >> 7));
    for (size_t start = 0; start < 9; ++start)
        for (size_t len :
             {1, 7, 8, 9, 63, 383, 384, 385, 775, 1300, 3071, 3072, 3073, 3456, 3463, 4096, 6144, 6152, 10000})
            ASSERT_EQ(Crc32cExtendPortable(7, buf.data() + start, len), Crc32cExtend(7, buf.data() + start, len))
                << start << " " << len;
}

// Not a timed test: prints how fast the check runs here, for the notes on large files.
TEST(Crc32c, ReportsItsThroughput) {
    std::vector<unsigned char> buf(8 << 20, 0x5a);
    uint32_t crc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) crc = Crc32cExtend(crc, buf.data(), buf.size());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto t1 = std::chrono::steady_clock::now();
    uint32_t portable = 0;
    for (int i = 0; i < 2; ++i) portable = Crc32cExtendPortable(portable, buf.data(), buf.size());
    const double psecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    printf("[   INFO   ] CRC32C %s: %.0f MB/s; table-driven loop: %.0f MB/s\n",
           Crc32cUsesInstruction() ? "with the processor's instruction" : "table-driven",
           secs > 0 ? 64.0 * 1.048576 / secs : 0.0, psecs > 0 ? 16.0 * 1.048576 / psecs : 0.0);
    EXPECT_NE(0u, crc | portable);
}

class ChecksummedArchive : public ::testing::Test {
protected:
    // Three data records of different sizes and the close record.
    void write(uint32_t version) {
        ArchiveFileWriter w;
        ASSERT_TRUE(w.create(path, 4, true, version));
        for (size_t n : {size_t(10), size_t(300000), size_t(0)}) {
            std::string p(n, '\0');
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 13 + n);
            offsets.push_back(w.offset());
            payloads.push_back(p);
            ASSERT_TRUE(w.append(PL_DATA, p.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n / 2 + 1)));
        }
        ASSERT_TRUE(w.finish());
    }
    void flip(uint64_t offset) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        char c = 0;
        f.read(&c, 1);
        c ^= 0x10;
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(&c, 1);
        ASSERT_TRUE(f.good());
    }

    FsrTempTree tree;
    std::string path = tree.path("a.fsra");
    std::vector<uint64_t> offsets;
    std::vector<std::string> payloads;
};

TEST_F(ChecksummedArchive, ReadsBackWhatWasWritten) {
    for (uint32_t version : {ARCHIVE_FORMAT_VERSION, ARCHIVE_FORMAT_VERSION_UNCHECKED}) {
        SCOPED_TRACE(version);
        offsets.clear();
        payloads.clear();
        write(version);
        ArchiveFileReader r;
        ASSERT_TRUE(r.open(path)) << r.error();
        EXPECT_EQ(version, r.formatVersion());
        EXPECT_EQ(4u, r.archiveFileId());
        ArchiveRecord rec;
        uint64_t at = ArchiveFileReader::firstRecordOffset();
        for (size_t i = 0; i < offsets.size(); ++i) {
            ASSERT_EQ(offsets[i], at);
            ASSERT_EQ(ArchiveReadResult::Ok, r.read(at, rec)) << r.error();
            EXPECT_EQ(payloads[i],
                      std::string(reinterpret_cast<const char*>(PipelineBufferPayload(rec.buffer.data())), rec.length));
            EXPECT_EQ(payloads[i].size() / 2 + 1, PipelineBufferStoredBytes(rec.buffer.data()));
            EXPECT_EQ(at + ArchiveRecordOverhead(version) + payloads[i].size(), rec.next);
            at = rec.next;
        }
        ASSERT_EQ(ArchiveReadResult::Ok, r.read(at, rec));
        EXPECT_EQ(uint32_t(PL_FS_CLOSE_AFILE), rec.type);
        EXPECT_EQ(ArchiveReadResult::End, r.read(rec.next, rec));
    }
}

// A flipped byte in the type, the checksum, the buffer header or the payload of a record: that
// record is damaged and names its offset; the records before and after it still read.
TEST_F(ChecksummedArchive, AFlippedByteAnywhereInARecordIsFound) {
    write(ARCHIVE_FORMAT_VERSION);
    const uint64_t rec1 = offsets[1];
    const struct {
        const char* where;
        uint64_t offset;
    } spots[] = {{"type", rec1 + 3},
                 {"checksum", rec1 + 9},
                 {"buffer header, stored bytes", rec1 + 12 + 41},
                 {"buffer header, unused byte", rec1 + 12 + 70},
                 {"first payload byte", rec1 + 108},
                 {"a payload byte beyond the read window", rec1 + 108 + ArchiveFileReader::kWindowSize + 5},
                 {"last payload byte", offsets[2] - 1}};
    for (const auto& s : spots) {
        SCOPED_TRACE(s.where);
        flip(s.offset);
        ArchiveFileReader r;
        ASSERT_TRUE(r.open(path)) << r.error();
        ArchiveRecord rec;
        EXPECT_EQ(ArchiveReadResult::Ok, r.read(offsets[0], rec));
        ASSERT_EQ(ArchiveReadResult::Damaged, r.read(rec1, rec));
        EXPECT_NE(std::string::npos, r.error().find("offset " + std::to_string(rec1))) << r.error();
        EXPECT_NE(std::string::npos, r.error().find("checksum")) << r.error();
        EXPECT_EQ(ArchiveReadResult::Ok, r.read(offsets[2], rec));
        flip(s.offset);  // mended for the next spot
        ASSERT_EQ(ArchiveReadResult::Ok, r.read(rec1, rec)) << r.error();
    }
}

TEST_F(ChecksummedArchive, AFlippedHeaderByteRefusesTheFile) {
    write(ARCHIVE_FORMAT_VERSION);
    for (uint64_t at : {12u, 17u, 23u, 26u}) {
        SCOPED_TRACE(at);
        flip(at);
        ArchiveFileReader r;
        EXPECT_FALSE(r.open(path));
        EXPECT_NE(std::string::npos, r.error().find("damaged header")) << r.error();
        flip(at);
        EXPECT_TRUE(r.open(path)) << r.error();
    }
}

// The older form has nothing to check against: a flipped payload byte reads as it stands.
TEST_F(ChecksummedArchive, FilesOfTheOlderFormatReadWithoutChecks) {
    write(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    flip(offsets[1] + 104 + 7);
    ArchiveFileReader r;
    ASSERT_TRUE(r.open(path)) << r.error();
    ArchiveRecord rec;
    ASSERT_EQ(ArchiveReadResult::Ok, r.read(offsets[1], rec)) << r.error();
    EXPECT_NE(payloads[1],
              std::string(reinterpret_cast<const char*>(PipelineBufferPayload(rec.buffer.data())), rec.length));
    EXPECT_EQ(offsets[2], rec.next);
}

}  // namespace
