// The Windows backup-stream parser: streams cut anywhere, stub data, limits and failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "objects/winStreamParser.h"

namespace {

using Bytes = std::string;

// Shifting, rather than copying the integer's memory, gives little-endian bytes whatever the
// host's order: 0x1234 with n = 4 appends 34 12 00 00. n may be at most 8, as a larger shift would
// exceed the width of v.
void putLE(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One stream: header, UTF-16 name of `name` (ASCII), payload.
Bytes stream(uint32_t id, const Bytes& payload, const std::string& name = "", uint32_t attrs = 0) {
    Bytes out;
    putLE(out, id, 4);
    putLE(out, attrs, 4);
    putLE(out, payload.size(), 8);
    // The name length counts bytes, not characters: "alt" is stored as 6. With the fixed 20-byte
    // header, the payload therefore starts at 20 + 2 * name.size(), which the tests below use to
    // place their cuts.
    putLE(out, name.size() * 2, 4);
    for (char c : name) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out + payload;
}

// The factor 131 alone would repeat every 256 bytes, so the i >> 7 term shifts each repeat: with
// seed 1, byte 0 is 17 and byte 256 is 19. Misplaced or repeated blocks then show up in a
// comparison, and different seeds keep the payloads of neighbouring streams apart.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return b;
}

// A restore parser writing into a fresh temporary file.
class TempOutput {
public:
    TempOutput() {
        char path[] = "/tmp/winstream_XXXXXX";
        fd_ = mkstemp(path);
        // The name goes at once while the open descriptor keeps the file alive, so nothing stays
        // in /tmp even if a test aborts.
        unlink(path);
    }
    ~TempOutput() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    Bytes contents() const {
        struct stat st;
        fstat(fd_, &st);
        Bytes b(static_cast<size_t>(st.st_size), '\0');
        if (st.st_size > 0) {
            // pread leaves the file position alone, so the contents can be checked between two
            // writes to the same descriptor.
            EXPECT_EQ(pread(fd_, &b[0], b.size(), 0), st.st_size);
        }
        return b;
    }

private:
    int fd_;
};

// Holds copies, because the parser and the temporary file are gone when feed() returns.
struct Outcome {
    int rc = 0;
    Bytes file;
    Bytes stub;
    unsigned stubId = 0;
};

// Feeds `input` cut at the given offsets (ascending) and collects what the parser produced.
Outcome feed(const Bytes& input, const std::vector<size_t>& cuts, unsigned stubId = WinStreamParser::kNoStream) {
    TempOutput out;
    WinStreamRestore parser;
    parser.setHandle(out.fd());
    parser.setStubdataStreamId(stubId);
    Outcome o;
    size_t start = 0;
    // The end of the input is added as the last cut, so an empty list means one call with
    // everything. No cut may lie beyond input.size(), since the pieces are taken from the input by
    // pointer.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        // Only a descending offset is skipped. Equal offsets, or a cut at 0, still cause a call
        // with length 0, so empty buffers are exercised too.
        if (end < start) continue;
        int rc = parser.parse(input.data() + start, static_cast<unsigned>(end - start));
        // A later 0 must not hide an earlier failure, so the last nonzero result is kept.
        if (rc != 0) o.rc = rc;
        start = end;
    }
    o.file = out.contents();
    o.stub.assign(parser.getStubData().begin(), parser.getStubData().end());
    // Read back rather than copied from the argument, because the parser may move the stub to
    // another stream while parsing.
    o.stubId = parser.getStubdataStreamId();
    return o;
}

// Records every handler call.
class Recorder : public WinStreamNoOp {
public:
    struct Call {
        uint32_t id;
        Bytes data;
        unsigned long long tot, off;
    };
    std::vector<Call> calls;
    int handleData(const char* d, unsigned n, unsigned long long t, unsigned long long o) override {
        // The bytes are copied because d is only a pointer handed in for this call. t is the size
        // of the whole payload and o the place of this piece in it.
        calls.push_back({BACKUP_DATA, Bytes(d, n), t, o});
        return 0;
    }
    int handleAlternateData(const char* d, unsigned n, unsigned long long t, unsigned long long o) override {
        calls.push_back({BACKUP_ALTERNATE_DATA, Bytes(d, n), t, o});
        return 0;
    }
};

TEST(WinStreamParser, OnlyTheMainDataStreamReachesTheFile) {
    Bytes data = pattern(300, 1);
    Bytes input = stream(BACKUP_SECURITY_DATA, pattern(40, 2)) + stream(BACKUP_DATA, data) +
                  stream(BACKUP_ALTERNATE_DATA, pattern(33, 3), ":Zone.Identifier:$DATA") + stream(BACKUP_EA_DATA, "") +
                  stream(BACKUP_OBJECT_ID, pattern(64, 4));
    Outcome o = feed(input, {});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.file, data);
    EXPECT_TRUE(o.stub.empty());
}

// The same stream split at every offset (two and three pieces, and byte by byte) gives the same file.
TEST(WinStreamParser, CutAnywhereGivesTheSameFile) {
    Bytes data = pattern(97, 5);
    // An empty data stream comes before the filled one, so a payload of length 0 must neither
    // disturb the file nor swallow the next header. The input is 231 bytes long.
    Bytes input = stream(BACKUP_SECURITY_DATA, pattern(12, 6)) + stream(BACKUP_ALTERNATE_DATA, pattern(9, 7), "alt") +
                  stream(BACKUP_DATA, "") + stream(BACKUP_DATA, data) +
                  stream(BACKUP_PROPERTY_DATA, pattern(5, 8), "p");
    for (size_t a = 0; a <= input.size(); ++a) {
        Outcome o = feed(input, {a});
        ASSERT_EQ(o.rc, 0) << "cut at " << a;
        ASSERT_EQ(o.file, data) << "cut at " << a;
    }
    // The steps of 3 and 2 keep this to 4563 pairs instead of 27028; each pair costs a parser and
    // a temporary file.
    for (size_t a = 0; a <= input.size(); a += 3)
        for (size_t b = a; b <= input.size(); b += 2) {
            Outcome o = feed(input, {a, b});
            ASSERT_EQ(o.rc, 0) << "cuts " << a << "," << b;
            ASSERT_EQ(o.file, data) << "cuts " << a << "," << b;
        }
    std::vector<size_t> every;
    // Cuts at 1 to size - 1 make every piece a single byte, so no header field ever arrives whole.
    for (size_t i = 1; i < input.size(); ++i) every.push_back(i);
    Outcome o = feed(input, every);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.file, data);
}

TEST(WinStreamParser, StubDataIsTheSameWhereverTheStreamIsCut) {
    // Empty data stream: the stub moves to the sparse block, whose 8-byte offset is left out.
    Bytes sparse = Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "STUBDATA-1234";
    Bytes input = stream(BACKUP_DATA, "") + stream(BACKUP_SPARSE_BLOCK, sparse) + stream(BACKUP_REPARSE_DATA, "RP");
    // Every pair is tried here, as the input has only 83 bytes. Cuts inside the 8-byte offset
    // matter most: the number of bytes still to be left out has to survive from one call to the
    // next.
    for (size_t a = 0; a <= input.size(); ++a)
        for (size_t b = a; b <= input.size(); ++b) {
            Outcome o = feed(input, {a, b}, BACKUP_DATA);
            ASSERT_EQ(o.rc, 0);
            ASSERT_EQ(o.stubId, unsigned(BACKUP_SPARSE_BLOCK));
            ASSERT_EQ(o.stub, "STUBDATA-1234RP") << "cuts " << a << "," << b;
            ASSERT_TRUE(o.file.empty());
        }
}

TEST(WinStreamParser, StubStreamChoices) {
    // Stub in the data stream: kept in memory, nothing written.
    Outcome data = feed(stream(BACKUP_DATA, "abcdef") + stream(BACKUP_REPARSE_DATA, "R"), {3}, BACKUP_DATA);
    EXPECT_EQ(data.stub, "abcdefR");
    EXPECT_TRUE(data.file.empty());
    // Reparse data is always kept; a sparse block only when it carries the stub.
    Outcome plain = feed(
        stream(BACKUP_DATA, "xyz") + stream(BACKUP_REPARSE_DATA, "RR") + stream(BACKUP_SPARSE_BLOCK, "0123456789"), {});
    // Without a stub stream id the data goes to the file, and the sparse block ends up in neither
    // the file nor the stub.
    EXPECT_EQ(plain.file, "xyz");
    EXPECT_EQ(plain.stub, "RR");
    // With stub data already present, a sparse block is taken whole.
    Outcome nine =
        feed(stream(BACKUP_REPARSE_DATA, "R") + stream(BACKUP_SPARSE_BLOCK, "0123456789"), {}, BACKUP_SPARSE_BLOCK);
    // The reparse byte "R" came first, so the stub is no longer empty and the first 8 bytes of the
    // block are kept. Leaving them out would give "R89".
    EXPECT_EQ(nine.stub, "R0123456789");
}

TEST(WinStreamParser, StubDataIsCapped) {
    Bytes big(WinStreamRestore::kMaxStubData + 5000, 'r');
    // Bytes over the cap are dropped without failing the item, hence the expected result of 0.
    Outcome o = feed(stream(BACKUP_REPARSE_DATA, big), {1000, 70000});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.stub.size(), WinStreamRestore::kMaxStubData);
}

TEST(WinStreamParser, PiecesCarrySizeAndOffset) {
    Recorder r;
    Bytes input = stream(BACKUP_DATA, "0123456789");
    // 24 bytes are the 20-byte header and 4 payload bytes, so "0123" is delivered at once with
    // offset 0, and the rest follows with offset 4. Both pieces report the full size of 10.
    ASSERT_EQ(r.parse(input.data(), 24), 0);
    ASSERT_EQ(r.parse(input.data() + 24, static_cast<unsigned>(input.size() - 24)), 0);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].data, "0123");
    EXPECT_EQ(r.calls[0].off, 0u);
    EXPECT_EQ(r.calls[0].tot, 10u);
    EXPECT_EQ(r.calls[1].data, "456789");
    EXPECT_EQ(r.calls[1].off, 4u);
    EXPECT_EQ(r.calls[1].tot, 10u);
}

TEST(WinStreamParser, NameLengthLimits) {
    // Ruled limit: names up to 1024 bytes are accepted, longer ones fail the item.
    struct Case {
        size_t chars;
        bool ok;
    };
    // 512 characters take exactly 1024 bytes in UTF-16 and pass; 513 take 1026 and fail before any
    // payload is delivered.
    for (Case c : {Case{128, true}, Case{512, true}, Case{513, false}}) {
        Recorder r;
        Bytes input = stream(BACKUP_ALTERNATE_DATA, "payload", std::string(c.chars, 'n'));
        int rc = r.parse(input.data(), static_cast<unsigned>(input.size()));
        EXPECT_EQ(rc == 0, c.ok) << c.chars;
        EXPECT_EQ(r.calls.size(), c.ok ? 1u : 0u);
    }
    // A name split over many buffers delivers the payload only once complete.
    Recorder r;
    Bytes input = stream(BACKUP_ALTERNATE_DATA, "payload", std::string(300, 'q'));
    for (size_t i = 0; i < input.size(); i += 7) {
        ASSERT_EQ(r.parse(input.data() + i, static_cast<unsigned>(std::min<size_t>(7, input.size() - i))), 0);
        // Header and name end at 20 + 600 = 620. The call at i = 609 reaches 616 and must deliver
        // nothing; the one at i = 616 reaches 623 and brings the first three payload bytes.
        if (i + 7 <= 20 + 600) {
            EXPECT_TRUE(r.calls.empty());
        }
    }
    // The payload is spread over two buffers, so the pieces are joined before comparing.
    Bytes got;
    for (auto& c : r.calls) got += c.data;
    EXPECT_EQ(got, "payload");
}

TEST(WinStreamParser, FailureIsFinal) {
    TempOutput out;
    WinStreamRestore parser;
    parser.setHandle(out.fd());
    Bytes bad = stream(10, "zzz");
    EXPECT_EQ(parser.parse(bad.data(), static_cast<unsigned>(bad.size())), -1);
    EXPECT_TRUE(parser.hasFailed());
    Bytes good = stream(BACKUP_DATA, "later");
    WinStreamRestore second;
    second.setHandle(out.fd());
    ASSERT_EQ(second.parse(bad.data(), 7), 0);  // the first 7 header bytes say nothing yet
    EXPECT_EQ(second.parse(bad.data() + 7, static_cast<unsigned>(bad.size() - 7)), -1);
    // Even a well-formed stream is refused once the parser has failed, and the file stays empty.
    EXPECT_EQ(second.parse(good.data(), static_cast<unsigned>(good.size())), -1);
    EXPECT_TRUE(out.contents().empty());
}

TEST(WinStreamParser, WriteFailuresAreReported) {
    {
        TempOutput out;
        WinStreamRestore parser;
        parser.setHandle(out.fd());
        Bytes input = stream(BACKUP_DATA, pattern(100, 9)) + stream(BACKUP_DATA, "more");
        // Lets 10 bytes through and then fails with ENOSPC, which is why the file ends up with 10
        // of the 100 bytes.
        RKFile::injectShortWrite(10, ENOSPC);
        EXPECT_EQ(parser.parse(input.data(), static_cast<unsigned>(input.size())), -1);
        // The injection is set on the class, not on this parser, so it is switched off before
        // other writes can meet it.
        RKFile::injectShortWrite(0, 0);
        EXPECT_TRUE(parser.didWriteFail());
        EXPECT_EQ(parser.getLastError(), ENOSPC);
        // Four bytes are less than a header and would otherwise return 0, so the -1 comes from the
        // remembered failure.
        EXPECT_EQ(parser.parse(input.data(), 4), -1);
        EXPECT_EQ(out.contents().size(), 10u);
    }
    {
        WinStreamRestore parser;  // no descriptor: the item fails, parsing itself goes on
        Bytes input = stream(BACKUP_DATA, "abc");
        EXPECT_EQ(parser.parse(input.data(), static_cast<unsigned>(input.size())), 0);
        EXPECT_TRUE(parser.didWriteFail());
        EXPECT_EQ(parser.getLastError(), -1);
    }
}

TEST(WinStreamParser, LittleEndianFieldsOnAnyHost) {
    const unsigned char b32[4] = {1, 0, 0, 0};
    const unsigned char b64[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    const unsigned char b16[2] = {0x34, 0x12};
    unsigned int w32;
    unsigned long long w64;
    unsigned short w16;
    // Copying the bytes puts them in memory as a stream would hold them. A big-endian host sees
    // w32 as 0x01000000, and parse_ulong must still return 1.
    std::memcpy(&w32, b32, 4);
    std::memcpy(&w64, b64, 8);
    std::memcpy(&w16, b16, 2);
    EXPECT_EQ(WinStreamParser::parse_ulong(&w32), 1u);
    EXPECT_EQ(WinStreamParser::parse_ulonglong(&w64), 0xfedcba9876543210ULL);
    EXPECT_EQ(WinStreamParser::parse_ushort(&w16), 0x1234);
}

TEST(WinStreamParser, BackupDataOfOneBuffer) {
    WinStreamRestoreFSDM fsdm;
    Bytes input = stream(BACKUP_SECURITY_DATA, "sec") + stream(BACKUP_DATA, "hello");
    std::vector<char> out;
    ASSERT_EQ(fsdm.getBackupData(input.data(), static_cast<unsigned>(input.size()), out), 0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), "hello");
    WinStreamRestoreFSDM broken;
    Bytes bad = stream(77, "x");
    EXPECT_EQ(broken.getBackupData(bad.data(), static_cast<unsigned>(bad.size()), out), -1);
}

TEST(WinStreamParser, LoggerLogsEveryPiece) {
    WinStreamLogger logger;
    Bytes input = stream(BACKUP_DATA, "abc", "n") + stream(BACKUP_LINK, "");
    // Only the return values are checked here, not the logged text.
    EXPECT_EQ(logger.parse(input.data(), static_cast<unsigned>(input.size())), 0);
    EXPECT_EQ(logger.logIt("Data", "0123456789", 10, 10, 0), 0);
    logger.logName("name");
}

// Random and mutated inputs, cut at random points: never a crash, never a write after a failure.
TEST(WinStreamParser, FuzzRandomInputs) {
    // The fixed seed produces the same inputs on every run, so a failing iteration can be
    // repeated.
    std::mt19937 rng(12345);
    Bytes valid = stream(BACKUP_SECURITY_DATA, pattern(20, 1)) + stream(BACKUP_DATA, pattern(64, 2)) +
                  stream(BACKUP_ALTERNATE_DATA, pattern(10, 3), "ads") + stream(BACKUP_SPARSE_BLOCK, pattern(20, 4));
    for (int iter = 0; iter < 3000; ++iter) {
        Bytes input;
        if (iter % 2 == 0) {
            input = valid;
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips; ++f) input[rng() % input.size()] = static_cast<char>(rng());
        } else {
            input.resize(rng() % 200);
            // About three bytes in four are below 12, which makes small ids and lengths common
            // enough to get past the header checks now and then.
            for (char& c : input) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 12);
        }
        std::vector<size_t> cuts;
        int n = static_cast<int>(rng() % 6);
        // The test for an empty input also guards the modulo against division by zero.
        for (int i = 0; i < n && !input.empty(); ++i) cuts.push_back(rng() % input.size());
        // The loop below computes end - start as unsigned, so the cuts must ascend; equal cuts
        // give empty pieces.
        std::sort(cuts.begin(), cuts.end());
        TempOutput out;
        WinStreamRestore parser;
        parser.setHandle(out.fd());
        // Since 2 and 3 share no factor, both mutated and random inputs meet both stub settings.
        parser.setStubdataStreamId(iter % 3 == 0 ? BACKUP_DATA : WinStreamParser::kNoStream);
        size_t start = 0;
        bool failed = false;
        off_t sizeAtFailure = 0;
        cuts.push_back(input.size());
        for (size_t end : cuts) {
            int rc = parser.parse(input.data() + start, static_cast<unsigned>(end - start));
            if (failed) {
                ASSERT_EQ(rc, -1);
                struct stat st;
                fstat(out.fd(), &st);
                ASSERT_EQ(st.st_size, sizeAtFailure);
            } else if (rc != 0) {
                failed = true;
                struct stat st;
                fstat(out.fd(), &st);
                // Taken after the failing call, so bytes it wrote before failing are allowed; the
                // file must not change after that.
                sizeAtFailure = st.st_size;
            }
            start = end;
        }
        // The cap must hold for failed and completed inputs alike.
        ASSERT_LE(parser.getStubData().size(), WinStreamRestore::kMaxStubData);
    }
}

}  // namespace
