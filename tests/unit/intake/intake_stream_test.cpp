// Buffers about the stream: read errors (tolerated and fatal), water marks, probe replies that
// widen the seek window, and buffer types this engine does not restore.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "IntakeSession.h"
#include "RecorderFactory.h"
#include "modes/clRestoreLibCompanion.h"
#include "threads/FsrClock.h"
// The signature must match the definition exactly, or the direct call in ErrReportOrder fails to
// link.
void convertErrReportByteOrder(FSRErrorReport* report);
#include "session/clRestoreLib.h"

namespace {
// Builds an 80-byte read error record out of big-endian 64-bit words; the bytes no word is stored
// in stay zero. Callers pass values with a filled high half to see which fields keep 32 bits and
// which keep all 64.
std::vector<unsigned char> readErrorPayload(uint64_t nodeLo, uint64_t archiveId, uint64_t offset, uint64_t nodeHi) {
    std::vector<unsigned char> p(80, 0);
    store_be64(&p[0], nodeLo);
    // The two halves differ so that a test can tell which one was taken: itemId2 has to come out
    // as 0x22222222.
    store_be64(&p[8], 0x1111111122222222ULL);
    store_be64(&p[48], archiveId);
    store_be64(&p[56], offset);
    store_be64(&p[72], nodeHi);
    return p;
}

// Two big-endian words, with the flags in bytes 8 to 15. Bit one of the flags therefore sits in
// the very last byte.
std::vector<unsigned char> probe(uint64_t token, uint64_t flags) {
    std::vector<unsigned char> p(16);
    store_be64(&p[0], token);
    store_be64(&p[8], flags);
    return p;
}

// The factory is declared before the session that is given its address, so it is destroyed after
// it.
class Stream : public ::testing::Test {
protected:
    void SetUp() override { s.useFactory(&f); }
    RecorderFactory f{0x20};
    IntakeSession s;
};
}  // namespace

TEST_F(Stream, ToleratedReadErrorIsReportedAndCounted) {
    // Read before the buffer is routed, so the deadline has to lie between this time and the later
    // one plus 180, even if the second changes in between.
    const int64_t before = FsrClock::nowSeconds();
    s.route(PL_FS_READ_ERR, BufferOf(readErrorPayload(0xAAAAAAAA00000005ULL, 7, 0x123456789ULL, 2)));
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, FSR_MSG_ERROR_REPORT);
    FSRErrorReport r;
    memcpy(&r, m[0].record.data(), sizeof(r));
    EXPECT_EQ(r.nodeLo, 5u);  // the high half of a word is not taken
    EXPECT_EQ(r.itemId2, 0x22222222u);
    EXPECT_EQ(r.archFile.archiveFileId, 7u);
    EXPECT_EQ(r.offset, 0x123456789ULL);
    EXPECT_EQ(r.nodeHi, 2u);
    EXPECT_EQ(s.m_errorReports.pending(), 1);
    // The hold for the answers ends 180 s later on the clock the process thread compares it with.
    EXPECT_GE(s.m_errorReports.deadline(), before + 180);
    EXPECT_LE(s.m_errorReports.deadline(), FsrClock::nowSeconds() + 180);

    // A second error adds to the answers awaited, and the job still goes on.
    s.route(PL_FS_READ_ERR, BufferOf(readErrorPayload(1, 7, 0, 0)));
    EXPECT_EQ(s.m_errorReports.pending(), 2);
    EXPECT_EQ(s.m_fatal.load(), 0);
}

// The extra option bit 0x4000000 in the factory changes the outcome of the same payload: a single
// failure message goes out, and no answer is awaited.
TEST_F(Stream, ReadErrorDuringIndexReconstructionOnlyFails) {
    RecorderFactory idx(0x20 | 0x4000000);
    s.useFactory(&idx);
    s.route(PL_FS_READ_ERR, BufferOf(readErrorPayload(1, 7, 0, 0)));
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, FSR_MSG_FAILURE);
    EXPECT_EQ(s.m_errorReports.pending(), 0);
}

TEST_F(Stream, ReadErrorIsFatalWhenSeekFailuresFailTheJob) {
    s.m_seek.failOnSeekFailure = 1;
    s.route(PL_FS_READ_ERR, BufferOf(readErrorPayload(1, 7, 0, 0)));
    std::vector<SentMessage> m = s.sent();
    // At least two, since other messages may come between; the order that counts is the fatal
    // error first and the error report last.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.front().type, FSR_MSG_FATAL_ERROR);
    EXPECT_EQ(m.back().type, FSR_MSG_ERROR_REPORT);
    EXPECT_EQ(s.m_fatal.load(), 1);
}

TEST_F(Stream, ShortReadErrorIsIgnored) {
    std::vector<unsigned char> p = readErrorPayload(1, 7, 0, 0);
    // One byte under the full 80, the longest record that is still too short.
    p.resize(79);
    s.route(PL_FS_READ_ERR, BufferOf(p));
    EXPECT_TRUE(s.sent().empty());
    EXPECT_EQ(s.m_errorReports.pending(), 0);
}

TEST(ErrReportOrder, ConvertsLowHalvesAndTheOffset) {
    // All eight bytes of the offset differ, so a misplaced byte or a lost half would show.
    std::vector<unsigned char> p = readErrorPayload(0xFFFFFFFF00000009ULL, 3, 0x0102030405060708ULL, 4);
    FSRErrorReport r;
    memcpy(&r, p.data(), sizeof(r));
    convertErrReportByteOrder(&r);
    EXPECT_EQ(r.nodeLo, 9u);
    EXPECT_EQ(r.archFile.archiveFileId, 3u);
    EXPECT_EQ(r.offset, 0x0102030405060708ULL);
    EXPECT_EQ(r.nodeHi, 4u);
}

// Each reply with the lowest flag bit set adds 4096 to the window: 8192 becomes 12288.
TEST_F(Stream, ProbeRepliesWidenTheWindowOnlyWithBitOne) {
    ASSERT_EQ(s.m_internal->m_seeksAllowed.load(), 8192);
    s.route(PL_FS_PROBE_REPLY, BufferOf(probe(1, 0)));
    EXPECT_EQ(s.m_internal->m_seeksAllowed.load(), 8192);
    s.route(PL_FS_PROBE_REPLY, BufferOf(probe(2, 1)));
    EXPECT_EQ(s.m_internal->m_seeksAllowed.load(), 12288);
    // Every bit but the lowest is set, so a test for merely nonzero flags would wrongly widen the
    // window here.
    s.route(PL_FS_PROBE_REPLY, BufferOf(probe(3, 0xFFFFFFFFFFFFFFFEULL)));
    EXPECT_EQ(s.m_internal->m_seeksAllowed.load(), 12288);
    s.route(PL_FS_PROBE_REPLY, BufferOf(std::vector<unsigned char>(15, 0xFF)));  // short: ignored
    EXPECT_EQ(s.m_internal->m_seeksAllowed.load(), 12288);
}

TEST_F(Stream, WaterMarksGoToTheController) {
    s.route(PL_FS_HI_WATER_MARK, std::string());
    s.route(PL_FS_LO_WATER_MARK, std::string());
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, FSR_MSG_HI_WATER_MARK);
    EXPECT_EQ(m[1].type, FSR_MSG_LO_WATER_MARK);
}

TEST_F(Stream, IgnoredBuffersChangeNothing) {
    s.route(PL_FS_HDR, BufferOf(HeaderPayload([] {
                RKFileHeader h;
                h.clearAll();
                strcpy(h.h_filename, "/i");
                // Two characters and the terminating zero.
                h.h_namesize = 3;
                h.h_mode = 0100644;
                return h;
            }())));
    // Takes away what the header itself sent, so that the checks below see only the effects of the
    // ignored buffers.
    s.sent();
    f.calls.clear();
    for (uint32_t t : {PL_FS_OPT_HDR3, PL_FS_OPT_HDR4, PL_FS_EXTENTS}) s.route(t, std::string("acl"));
    // Called directly with a null buffer and no length: these handlers must not read their
    // arguments.
    s.OnBufferPlVSDiskInfo(nullptr, 0);
    s.OnBufferPlFsCldedup(nullptr, 0);
    s.OnBufferPlDmSiLink(nullptr, 0);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(s.sent().empty());
    // The item opened by the header is still open.
    EXPECT_NE(s._ro, nullptr);
}
