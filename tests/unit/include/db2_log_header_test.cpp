// The DB2 log-file header in both sizes: big-endian integers decoded by value on any host,
// 32-bit fields sign-extended, names of 16 bytes without a NUL, and every other length refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Db2LogFileHeader.h"

namespace {
// The list holds ints and the iterator-range constructor turns each one into a byte, so a value
// must lie in 0 to 255 to arrive unchanged.
std::vector<unsigned char> bytes(std::initializer_list<int> v) {
    return std::vector<unsigned char>(v.begin(), v.end());
}

TEST(Db2LogFileHeader, WideRecordDecodesBigEndianFields) {
    std::vector<unsigned char> p(56, 0);
    std::memcpy(p.data(), "S0000005.LOG", 12);
    // size 0x0102030405060708, mtime -2, ctime 1, curr 0x7fffffffffffffff, file number 9
    const std::vector<unsigned char> words =
        bytes({1, 2, 3, 4, 5,    6,    7,    8,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0,
               0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0,    0,    0, 0, 0, 9});
    // Five 8-byte integers follow the 16-byte name, in the order size, mtime, ctime,
    // currFileNumber, fileNumber: 16 + 5 * 8 = 56, which fills the record exactly.
    std::memcpy(p.data() + 16, words.data(), words.size());
    Db2LogFileHeader_t h;
    ASSERT_TRUE(DecodeDb2LogFileHeader(p.data(), p.size(), h));
    EXPECT_EQ(Db2LogFileName(h), "S0000005.LOG");
    EXPECT_EQ(h.size, 0x0102030405060708LL);
    EXPECT_EQ(h.mtime, -2);
    EXPECT_EQ(h.ctime, 1);
    EXPECT_EQ(h.currFileNumber, 0x7fffffffffffffffLL);
    EXPECT_EQ(h.fileNumber, 9);
}

TEST(Db2LogFileHeader, NarrowRecordIsSignExtended) {
    std::vector<unsigned char> p(36, 0);
    std::memcpy(p.data(), "S0000001.LOG", 12);
    const std::vector<unsigned char> words =
        bytes({0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 1, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 3});
    // The same five fields take 4 bytes each here, 16 + 5 * 4 = 36, and the length alone selects
    // this layout. The word 80 00 00 00 has its sign bit set and widens to -2147483648, while 7f
    // ff ff ff stays positive.
    std::memcpy(p.data() + 16, words.data(), words.size());
    Db2LogFileHeader_t h;
    ASSERT_TRUE(DecodeDb2LogFileHeader(p.data(), p.size(), h));
    EXPECT_EQ(Db2LogFileName(h), "S0000001.LOG");
    EXPECT_EQ(h.size, -1);
    EXPECT_EQ(h.mtime, -2147483648LL);
    EXPECT_EQ(h.ctime, 256);
    EXPECT_EQ(h.currFileNumber, 2147483647);
    EXPECT_EQ(h.fileNumber, 3);
}

TEST(Db2LogFileHeader, SixteenByteNameHasNoTerminator) {
    std::vector<unsigned char> p(56, 0);
    // Sixteen characters fill the name field completely, so the field width has to end the name.
    // The text comes back as stored, dot segments included.
    std::memcpy(p.data(), "../../etc/passwd", 16);
    Db2LogFileHeader_t h;
    ASSERT_TRUE(DecodeDb2LogFileHeader(p.data(), p.size(), h));
    EXPECT_EQ(Db2LogFileName(h), "../../etc/passwd");
}

TEST(Db2LogFileHeader, OtherLengthsAreRefusedAndLeaveItCleared) {
    std::vector<unsigned char> p(64, 'x');
    // 35, 37, 55 and 57 sit one byte either side of the two accepted sizes. The buffer has 64
    // bytes, so each length tried is backed by real memory.
    for (size_t len : {size_t(0), size_t(35), size_t(37), size_t(40), size_t(55), size_t(57), size_t(64)}) {
        SCOPED_TRACE(len);
        Db2LogFileHeader_t h;
        // With every byte preset to 0x5a, the empty name and zero numbers below can only come from
        // the decoder clearing the record on refusal.
        std::memset(&h, 0x5a, sizeof h);
        EXPECT_FALSE(DecodeDb2LogFileHeader(p.data(), len, h));
        EXPECT_EQ(Db2LogFileName(h), "");
        EXPECT_EQ(h.size, 0);
        EXPECT_EQ(h.fileNumber, 0);
    }
    Db2LogFileHeader_t h;
    // 56 is an accepted length, so here it is the null pointer that causes the refusal.
    EXPECT_FALSE(DecodeDb2LogFileHeader(nullptr, 56, h));
}

TEST(Db2LogFileHeader, EncodeRoundTripsInBothSizes) {
    Db2LogFileHeader_t in;
    // Clearing comes first because the memcpy below writes 12 name bytes and no NUL; the other 4
    // must already be zero.
    ClearDb2LogFileHeader(in);
    std::memcpy(in.name, "S0000042.LOG", 12);
    in.size = -5;
    in.mtime = 1700000000;
    in.ctime = 1700000001;
    in.currFileNumber = 42;
    // Every value fits in 32 bits, so the narrow form loses nothing: -5 is restored by sign
    // extension.
    in.fileNumber = 43;
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide);
        unsigned char buf[56];
        const size_t n = EncodeDb2LogFileHeader(in, wide, buf);
        EXPECT_EQ(n, wide ? 56u : 36u);
        // Big-endian on the wire whatever the host: the last byte of fileNumber is 43.
        EXPECT_EQ(buf[n - 1], 43);
        EXPECT_EQ(buf[n - 2], 0);
        Db2LogFileHeader_t out;
        ASSERT_TRUE(DecodeDb2LogFileHeader(buf, n, out));
        EXPECT_EQ(Db2LogFileName(out), "S0000042.LOG");
        EXPECT_EQ(out.size, -5);
        EXPECT_EQ(out.mtime, 1700000000);
        EXPECT_EQ(out.ctime, 1700000001);
        EXPECT_EQ(out.currFileNumber, 42);
        EXPECT_EQ(out.fileNumber, 43);
    }
}
}  // namespace
