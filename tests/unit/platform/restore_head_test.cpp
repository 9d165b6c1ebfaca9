// The restore head answers seeks, seek markers, snapshot-source paths, read-all, close and stop
// in the stream, and reports damaged or truncated archive files as read errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <sys/stat.h>

#include "ByteOrder.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "PipelineDrain.h"
#include "StreamBuilder.h"
#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "net/FsrChannelRecords.h"
#include "pipeline/FsRestoreArchive.h"
#include "threads/FsrClock.h"

namespace {

constexpr uint32_t kId = 9;

class RestoreHeadTest : public ::testing::Test {
protected:
    // Three items /a, /b, /c; their offsets are kept for seeks.
    void SetUp() override {
        s.item("/a").header(StreamBuilder::fileHeader("/a", S_IFREG | 0644, 3)).data("aaa").eof();
        offB = s.offset();
        s.item("/b").header(StreamBuilder::fileHeader("/b", S_IFREG | 0644, 2)).data("bb").eof();
        offC = s.offset();
        s.item("/c").preHeader(0x1, 4, "/c").header(StreamBuilder::fileHeader("/c", S_IFDIR | 0755)).eof();
        s.closeAfile();
    }

    CHbNetwork* openArchive(FsRestoreArchive& archive, int expect = 0) {
        EXPECT_TRUE(s.writeTo(tree.root()));
        archive.setStoreDirectory(tree.root());
        archive.setSliceMs(5);
        OpenArgs_t args;
        args.archiveFileId = kId;
        OpenRet_t ret;
        EXPECT_EQ(expect, archive.open(&args, &ret)) << archive.lastError();
        return ret.restoreHead;
    }

    static bool seek(CHbNetwork* head, std::vector<uint64_t> offsets) {
        FSRSeekArchiveArray a;
        for (uint64_t o : offsets) {
            FSRSeekArchive e;
            e.offset = o;
            e.name = strdup("item");
            a.entries.push_back(e);
        }
        return SendToHead(head, FSR_MSG_SEEK_TO_OFFSET, &a, 16);
    }

    static std::vector<std::string> names(const DrainResult& d) {
        std::vector<std::string> out;
        for (const auto& i : ParseItems(d.buffers)) out.push_back(i.path);
        return out;
    }

    static std::vector<uint32_t> types(const DrainResult& d) {
        std::vector<uint32_t> out;
        for (const auto& b : d.buffers) out.push_back(b.type);
        return out;
    }

    FsrTempTree tree;
    StreamBuilder s{kId};
    uint64_t offB = 0, offC = 0;
};

TEST_F(RestoreHeadTest, SeeksStreamExactlyTheAskedItemsInOrder) {
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    FSROpenArchive open;
    open.archiveFileId = kId;
    ASSERT_TRUE(SendToHead(head, FSR_MSG_OPEN_ARCHIVE, &open, 8));
    ASSERT_TRUE(seek(head, {offC}));
    ASSERT_TRUE(seek(head, {offB}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ((std::vector<std::string>{"/c", "/b"}), names(d));
    // /c's pre-header comes with it; the stream ends with the close buffer.
    EXPECT_EQ(
        (std::vector<uint32_t>{PL_FS_PREHDR, PL_FS_HDR, PL_FS_EOF, PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_CLOSE_AFILE}),
        types(d));
    EXPECT_EQ(1u, archive.headRequests(FSR_MSG_OPEN_ARCHIVE));
    EXPECT_EQ(2u, archive.headRequests(FSR_MSG_SEEK_TO_OFFSET));
    // After the close buffer nothing more comes, and reads still return at once.
    ReadBufArgs_t a;
    ReadBufRet_t r;
    EXPECT_EQ(1, archive.readBuffer(&a, &r));
    EXPECT_EQ(nullptr, r.buffer);
}

TEST_F(RestoreHeadTest, SeekMarkersComeBackAsProbeRepliesInStreamOrder) {
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    ASSERT_TRUE(seek(head, {offB}));
    FSRProbeRstHead marker(4096);
    ASSERT_TRUE(SendToHead(head, FSR_MSG_PROBE_RST_HEAD, &marker, 48));
    ASSERT_TRUE(seek(head, {offC}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    std::vector<uint32_t> t = types(d);
    ASSERT_EQ(PL_FS_PROBE_REPLY, t[3]);  // after /b's three buffers, before /c
    const auto& reply = d.buffers[3].payload;
    ASSERT_EQ(16u, reply.size());
    EXPECT_EQ(4096u, load_be64(reply.data()));
    EXPECT_EQ(1u, load_be64(reply.data() + 8) & 1);
}

TEST_F(RestoreHeadTest, SnapSourcePathsAndReadAll) {
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    FSRSnapSrcPath snap{};
    snap.path = const_cast<char*>("\\b");  // a leading backslash is tolerated
    ASSERT_TRUE(SendToHead(head, FSR_MSG_SNAP_SRC_PATH, &snap, 80));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ((std::vector<std::string>{"/b", "/a", "/b", "/c"}), names(d));
    std::vector<uint32_t> t = types(d);
    EXPECT_EQ(1, std::count(t.begin(), t.end(), PL_FS_CLOSE_AFILE));
}

TEST_F(RestoreHeadTest, StopEndsTheStreamAtOnce) {
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    ASSERT_TRUE(seek(head, {offB, offC}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_STOP));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_CLOSE_AFILE}), types(d));
}

// Requests still on their way when the stream takes a stop (thousands of snapshot-source paths
// behind it, one request per item) are dropped unserved, whether the stream is read on to its end
// first or the pipeline is closed at once: none is looked up after the stop.
TEST_F(RestoreHeadTest, RequestsThatComeAfterAStopAreDroppedUnserved) {
    constexpr uint64_t kBehind = 5000;
    for (const bool readOn : {true, false}) {
        SCOPED_TRACE(readOn ? "the stream read to its end, then closed" : "the pipeline closed at once");
        FsRestoreArchive archive;
        CHbNetwork* head = openArchive(archive);
        ASSERT_NE(nullptr, head);
        FSRSnapSrcPath snap{};
        snap.path = const_cast<char*>("\\b");
        ASSERT_TRUE(SendToHead(head, FSR_MSG_SNAP_SRC_PATH, &snap, 80));
        ASSERT_TRUE(SendToHead(head, FSR_MSG_STOP));
        // Never held back: a stop waits at the restore head.
        for (uint64_t i = 0; i < kBehind; ++i) ASSERT_TRUE(SendToHead(head, FSR_MSG_SNAP_SRC_PATH, &snap, 80));
        if (readOn) {
            DrainResult d = DrainArchive(archive);
            ASSERT_TRUE(d.closed);
            EXPECT_EQ((std::vector<uint32_t>{PL_FS_CLOSE_AFILE}), types(d));
        }
        archive.closePipeline();
        EXPECT_EQ(1u, archive.headRequests(FSR_MSG_SNAP_SRC_PATH)) << "requests served after the stop";
        EXPECT_EQ(kBehind, archive.droppedAfterStop());
        EXPECT_EQ(0u, head->PeerPending());
        // An archive file opened after the stop is served again.
        ASSERT_EQ(head, openArchive(archive));
        ASSERT_TRUE(SendToHead(head, FSR_MSG_SNAP_SRC_PATH, &snap, 80));
        ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
        DrainResult again = DrainArchive(archive);
        ASSERT_TRUE(again.closed);
        EXPECT_EQ((std::vector<std::string>{"/b"}), names(again));
    }
}

// A stalling data mover (the hold tests use to stop a job in the middle): once the set number of
// items has ended, the stream stops right after the next item's data, and only a stop ends it.
TEST_F(RestoreHeadTest, AHoldStallsTheStreamInsideTheNextItemUntilAStop) {
    ASSERT_TRUE(tree.writeFile("settings.ini", "[Datamover]\nnHoldAfterItems=1\n"));
    const std::string previous = HBPlatformInfo::getSettingsFile();
    HBPlatformInfo::setSettingsFile(tree.path("settings.ini"));
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    HBPlatformInfo::setSettingsFile(previous);
    ASSERT_NE(nullptr, head);
    ASSERT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    // Every read after the hold returns nothing, however many there are.
    DrainResult held = DrainArchive(archive, 200);
    EXPECT_FALSE(held.closed);
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_HDR, PL_DATA}), types(held));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_STOP));
    DrainResult stopped = DrainArchive(archive);
    EXPECT_TRUE(stopped.closed);
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_CLOSE_AFILE}), types(stopped));
}

// The hold counts the job's items, not one archive file's: a job whose stream comes in several
// archive files (or chunks) is held inside the item after its Nth wherever that lies, and the
// hold is said once in the log; a stop ends it for every archive file opened after it too.
TEST_F(RestoreHeadTest, AHoldCountsTheItemsOfEveryArchiveFileOfTheJobAndIsLogged) {
    ASSERT_TRUE(tree.writeFile("settings.ini", "[Datamover]\nnHoldAfterItems=4\n"));
    const std::string previousSettings = HBPlatformInfo::getSettingsFile();
    const std::string previousLog = CLogWriterInterface::logDirectory();
    HBPlatformInfo::setSettingsFile(tree.path("settings.ini"));
    ASSERT_TRUE(tree.mkdirs("log", 0700));
    CLogWriterInterface::setLogDirectory(tree.path("log"));
    FsRestoreArchive archive;
    const auto readAll = [&] {
        CHbNetwork* head = openArchive(archive);
        EXPECT_NE(nullptr, head);
        if (head) {
            EXPECT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
            EXPECT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
        }
        return head;
    };
    // The first archive file's three items all end: the hold lies beyond it.
    ASSERT_NE(nullptr, readAll());
    DrainResult first = DrainArchive(archive);
    EXPECT_TRUE(first.closed);
    const std::vector<uint32_t> firstTypes = types(first);
    EXPECT_EQ(3, std::count(firstTypes.begin(), firstTypes.end(), PL_FS_EOF));
    EXPECT_EQ(std::string::npos, tree.readFile("log/hbcl.log").find("holds the stream"));
    // The second one's first item is the job's fourth: held inside the next one.
    CHbNetwork* second = readAll();
    ASSERT_NE(nullptr, second);
    DrainResult held = DrainArchive(archive, 200);
    EXPECT_FALSE(held.closed);
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_HDR, PL_DATA}), types(held));
    const std::string log = tree.readFile("log/hbcl.log");
    EXPECT_NE(std::string::npos, log.find("The restore head holds the stream inside an item after 4 items ended"))
        << log;
    ASSERT_TRUE(SendToHead(second, FSR_MSG_STOP));
    EXPECT_TRUE(DrainArchive(archive).closed);
    // Opened after the stop: streamed whole, never held again.
    ASSERT_NE(nullptr, readAll());
    DrainResult after = DrainArchive(archive);
    EXPECT_TRUE(after.closed);
    const std::vector<uint32_t> afterTypes = types(after);
    EXPECT_EQ(3, std::count(afterTypes.begin(), afterTypes.end(), PL_FS_EOF));
    HBPlatformInfo::setSettingsFile(previousSettings);
    CLogWriterInterface::setLogDirectory(previousLog);
}

TEST_F(RestoreHeadTest, ReadBufferWaitsOnlyOneSliceWhenNothingIsAsked) {
    FsRestoreArchive archive;
    ASSERT_NE(nullptr, openArchive(archive));
    archive.setSliceMs(20);
    auto t0 = std::chrono::steady_clock::now();
    ReadBufArgs_t a;
    ReadBufRet_t r;
    EXPECT_EQ(1, archive.readBuffer(&a, &r));
    EXPECT_EQ(nullptr, r.buffer);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Damaged and truncated archive files: every case ends in a read-error buffer (with the archive
// id and offset) and the close buffer, never in a crash or a stream that does not end.
struct DamageCase {
    const char* name;
    std::function<void(StreamBuilder&, uint64_t offB, uint64_t offC)> damage;
    bool readAll;  // read-all instead of seeking /b
    uint64_t (*errorOffset)(uint64_t offB, uint64_t offC, size_t size);
    uint64_t seekAt = 0;  // 0: seek /b
};
// The case's name where a failure or the list of tests shows the parameter (its bytes hold
// addresses that change with every run, and ctest takes the shown value into the entry's name).
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedArchive : public RestoreHeadTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedArchive, YieldsAReadErrorAndStillCloses) {
    const DamageCase& c = GetParam();
    c.damage(s, offB, offC);
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    if (c.readAll)
        ASSERT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
    else
        ASSERT_TRUE(seek(head, {c.seekAt ? c.seekAt : offB}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive, 500);
    ASSERT_FALSE(d.readFailed);
    ASSERT_TRUE(d.closed) << "stream did not end";
    const DrainedBuffer* err = nullptr;
    for (const auto& b : d.buffers)
        if (b.type == PL_FS_READ_ERR) err = &b;
    ASSERT_NE(nullptr, err);
    FSRErrorReport report;
    ASSERT_TRUE(DecodeFSRErrorReport(err->payload.data(), err->payload.size(), &report));
    EXPECT_EQ(kId, report.archFile.archiveFileId);
    EXPECT_EQ(c.errorOffset(offB, offC, s.size()), report.offset);
    EXPECT_FALSE(archive.readErrors().empty());
}

const DamageCase kDamage[] = {
    {"TruncatedInsideAnItem", [](StreamBuilder& s, uint64_t, uint64_t offC) { s.truncateAt(offC - 3); }, false,
     [](uint64_t, uint64_t offC, size_t) { return offC - 104; }},
    {"TruncatedBeforeTheCloseRecord", [](StreamBuilder& s, uint64_t, uint64_t) { s.truncateAt(s.size() - 104); }, true,
     [](uint64_t, uint64_t, size_t size) { return uint64_t(size); }},
    {"HugeAnnouncedLength",
     [](StreamBuilder& s, uint64_t offB, uint64_t) {
         unsigned char len[4];
         store_be32(len, 0x7fffffff);
         s.overwrite(offB + 4, len, 4);
     },
     false, [](uint64_t offB, uint64_t, size_t) { return offB; }},
    {"BufferHeaderDisagreesWithLength",
     [](StreamBuilder& s, uint64_t offB, uint64_t) {
         unsigned char len[4];
         store_be32(len, 5);
         s.overwrite(offB + 8 + 36, len, 4);
     },
     false, [](uint64_t offB, uint64_t, size_t) { return offB; }},
    {"ItemWithoutItsEndOfFile",
     [](StreamBuilder& s, uint64_t, uint64_t) {
         StreamBuilder t(kId);
         t.item("/x").header(StreamBuilder::fileHeader("/x", S_IFREG | 0644, 1)).data("x").closeAfile();
         s = t;
     },
     false, [](uint64_t, uint64_t, size_t) { return uint64_t(ARCHIVE_FILE_HEADER_SIZE); }, ARCHIVE_FILE_HEADER_SIZE},
    {"ReadAllMeetsACloseRecordBeforeTheEnd",
     [](StreamBuilder& s, uint64_t offB, uint64_t) {
         // /a as in the whole file, then a close record where /b began, and more records after it.
         StreamBuilder t(kId);
         t.item("/a").header(StreamBuilder::fileHeader("/a", S_IFREG | 0644, 3)).data("aaa").eof();
         ASSERT_EQ(offB, t.offset());
         t.closeAfile().regularFile("/y", "y").closeAfile();
         s = t;
     },
     true, [](uint64_t offB, uint64_t, size_t) { return offB; }},
    {"ReadAllStopsAtADamagedRecord",
     [](StreamBuilder& s, uint64_t, uint64_t offC) {
         unsigned char len[4];
         store_be32(len, 0xffffffff);
         s.overwrite(offC + 4, len, 4);
     },
     true, [](uint64_t, uint64_t offC, size_t) { return offC; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedArchive, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return i.param.name; });

// Places the archive file cannot be read at (repeated I/O errors of its medium) are read errors
// that name the archive file and the offset, in the stream; the stream never fails as a whole, and
// the next item is served once the file reads again.
TEST_F(RestoreHeadTest, ReadFailuresOfTheArchiveFileAreReadErrorsAndTheStreamGoesOn) {
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    ArchiveFileReader::InjectReadFailures(EIO, 3);
    ASSERT_TRUE(seek(head, {offB}));
    DrainResult first = DrainArchive(archive, 50);
    ArchiveFileReader::InjectReadFailures(0, 0);
    ASSERT_FALSE(first.readFailed);
    ASSERT_EQ(1u, first.buffers.size());
    ASSERT_EQ(uint32_t(PL_FS_READ_ERR), first.buffers[0].type);
    FSRErrorReport report;
    ASSERT_TRUE(DecodeFSRErrorReport(first.buffers[0].payload.data(), first.buffers[0].payload.size(), &report));
    EXPECT_EQ(kId, report.archFile.archiveFileId);
    EXPECT_EQ(offB, report.offset);
    ASSERT_EQ(1u, archive.readErrors().size());
    EXPECT_NE(std::string::npos, archive.readErrors()[0].find("read error at offset " + std::to_string(offB)))
        << archive.readErrors()[0];
    ASSERT_TRUE(seek(head, {offC}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult rest = DrainArchive(archive);
    ASSERT_FALSE(rest.readFailed);
    ASSERT_TRUE(rest.closed);
    EXPECT_EQ((std::vector<std::string>{"/c"}), names(rest));
}

TEST_F(RestoreHeadTest, SeekCasesThatUseAnIndexEntryAtAWrongOffsetStillFindTheRest) {
    // The bad entry gives a read error; the good seek after it is still served.
    s.indexEntry(offB + 1, "/bogus");
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_TRUE(seek(head, {offB + 1, offC}));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ(PL_FS_READ_ERR, d.buffers[0].type);
    EXPECT_EQ((std::vector<std::string>{"/c"}), names(d));
}

TEST_F(RestoreHeadTest, OpenRefusesMissingOrForeignFiles) {
    {
        FsRestoreArchive archive;  // no store configured
        OpenArgs_t args;
        args.archiveFileId = kId;
        OpenRet_t ret;
        EXPECT_EQ(FSR_ARCHIVE_NO_STORE, archive.open(&args, &ret));
        ReadBufArgs_t a;
        ReadBufRet_t r;
        EXPECT_EQ(0, archive.readBuffer(&a, &r));  // nothing open: a failed read
    }
    {
        FsRestoreArchive archive;
        archive.setStoreDirectory(tree.root());
        OpenArgs_t args;
        args.archiveFileId = 12345;
        OpenRet_t ret;
        EXPECT_EQ(FSR_ARCHIVE_NOT_FOUND, archive.open(&args, &ret));
        EXPECT_EQ(nullptr, ret.restoreHead);
    }
    {
        unsigned char junk[8] = {'N', 'O', 'T', 'A', 'R', 'C', 'H', 0};
        s.overwrite(0, junk, sizeof junk);
        FsRestoreArchive archive;
        openArchive(archive, FSR_ARCHIVE_DAMAGED);
        EXPECT_NE(std::string::npos, archive.lastError().find("magic"));
    }
}

TEST_F(RestoreHeadTest, RequestsFromAnotherThreadWhileTheStreamIsRead) {
    // As in a restore: the process thread forwards seeks and markers while the pipeline thread
    // reads. Every item and every marker comes back, in the order asked.
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_NE(nullptr, head);
    std::thread sender([&] {
        for (int i = 0; i < 300; ++i) {
            seek(head, {i % 2 ? offC : offB});
            if ((i + 1) % 100 == 0) {
                FSRProbeRstHead marker(uint64_t(i + 1));
                SendToHead(head, FSR_MSG_PROBE_RST_HEAD, &marker, 48);
            }
        }
        SendToHead(head, FSR_MSG_CLOSE_ARCHIVE);
    });
    DrainResult d = DrainArchive(archive, 1000000);
    sender.join();
    ASSERT_TRUE(d.closed);
    std::vector<std::string> got = names(d);
    ASSERT_EQ(300u, got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(i % 2 ? "/c" : "/b", got[i]) << i;
    std::vector<uint64_t> tokens;
    size_t headersBefore = 0, headersAtFirstMarker = 0;
    for (const auto& b : d.buffers) {
        if (b.type == PL_FS_HDR) ++headersBefore;
        if (b.type == PL_FS_PROBE_REPLY) {
            tokens.push_back(load_be64(b.payload.data()));
            if (tokens.size() == 1) headersAtFirstMarker = headersBefore;
        }
    }
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 300}), tokens);
    EXPECT_EQ(100u, headersAtFirstMarker);
}

// A sender far ahead of the stream is held back: the restore head never holds more than its bound
// of seeks and the connection never more than its bound of requests, while every item still
// comes back in order. A stop sent while the head is full is served at once, not behind them.
TEST_F(RestoreHeadTest, PendingSeeksStayBoundedAndAStopStillPassesThem) {
    const size_t perRequest = 64;
    const size_t requests = 2 * FsRestoreArchive::kMaxPendingSeeks / perRequest;
    // Real time: a sender waits a whole second for a reader that does not look before it sends
    // past the bound, so a head thread that a busy machine holds off a moment still counts as alive.
    FsrScopedClockScale realTime(1.0);
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop while full" : "whole stream");
        FsRestoreArchive archive;
        CHbNetwork* head = openArchive(archive);
        ASSERT_NE(nullptr, head);
        std::atomic<size_t> mostWaiting{0};
        std::atomic<bool> sentAll{false};
        std::atomic<bool> readerPaused{false};
        std::thread sender([&] {
            for (size_t r = 0; r < requests; ++r) {
                seek(head, std::vector<uint64_t>(perRequest, r % 2 ? offC : offB));
                mostWaiting = std::max(mostWaiting.load(), head->PeerPending());
            }
            sentAll = true;
            // The stop goes out only once the reader below has stopped throwing buffers away:
            // otherwise that loop could take the stop and discard its close buffer.
            while (stop && !readerPaused) std::this_thread::yield();
            SendToHead(head, stop ? FSR_MSG_STOP : FSR_MSG_CLOSE_ARCHIVE);
        });
        DrainResult d;
        if (stop) {
            // Read a little, then only once everything is sent: the head is full by then.
            DrainArchive(archive, 10);
            bool readFailed = false;
            bool closedEarly = false;
            while (!sentAll && !readFailed && !closedEarly) {
                ReadBufArgs_t a;
                ReadBufRet_t r;
                readFailed = archive.readBuffer(&a, &r) != 1;
                closedEarly = r.buffer && r.type == PL_FS_CLOSE_AFILE;
            }
            readerPaused = true;
            sender.join();
            ASSERT_FALSE(readFailed) << archive.lastError();
            ASSERT_FALSE(closedEarly) << "the stream ended before the stop was sent";
            d = DrainArchive(archive, 3000);  // reads, empty ones too: far fewer than the held seeks would give
        } else {
            d = DrainArchive(archive, 10000000);
            sender.join();
        }
        ASSERT_TRUE(d.closed);
        // Taking a stop takes the requests before it too: at most those the connection held.
        const size_t taken = stop ? FsRestoreArchive::kMaxWaitingRequests + 1 : 1;
        EXPECT_LE(archive.mostPendingSeeks(), FsRestoreArchive::kMaxPendingSeeks + taken * perRequest);
        if (!stop) {
            EXPECT_LE(mostWaiting.load(), FsRestoreArchive::kMaxWaitingRequests + 1);
            std::vector<std::string> got = names(d);
            ASSERT_EQ(requests * perRequest, got.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ((i / perRequest) % 2 ? "/c" : "/b", got[i]) << i;
        } else {
            EXPECT_LT(names(d).size(), 2u) << "at most the item in progress ends before the stop";
            EXPECT_EQ(1u, archive.headRequests(FSR_MSG_STOP));
        }
    }
}

TEST_F(RestoreHeadTest, StoreDirectoryFromTheSettings) {
    ASSERT_TRUE(s.writeTo(tree.root()));
    ASSERT_TRUE(tree.writeFile("settings.ini", "[Datamover]\nsArchiveStoreDir=" + tree.root() + "\n"));
    const std::string previous = HBPlatformInfo::getSettingsFile();
    HBPlatformInfo::setSettingsFile(tree.path("settings.ini"));
    FsRestoreArchive archive;
    OpenArgs_t args;
    args.archiveFileId = kId;
    OpenRet_t ret;
    EXPECT_EQ(0, archive.open(&args, &ret)) << archive.lastError();
    EXPECT_NE(nullptr, ret.restoreHead);
    // The open's own store directory wins over the setting.
    args.reserved = tree.path("elsewhere");
    EXPECT_EQ(FSR_ARCHIVE_NOT_FOUND, archive.open(&args, &ret));
    HBPlatformInfo::setSettingsFile(previous);
}

TEST_F(RestoreHeadTest, ForeignKindTakesRequestsDirectly) {
    FsRestoreArchive archive;
    ASSERT_NE(nullptr, openArchive(archive));
    archive.setForeignKind(true);
    EXPECT_FALSE(archive.isHBArchive());
    FSRSeekArchiveArray a;
    FSRSeekArchive e;
    e.offset = offB;
    a.entries.push_back(e);
    hbsDatabuf seekBuf(&a, 16);
    EXPECT_TRUE(archive.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET, &seekBuf));
    EXPECT_TRUE(archive.handleRestoreHeadMessage(FSR_MSG_CLOSE_ARCHIVE, nullptr));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ((std::vector<std::string>{"/b"}), names(d));
}

TEST_F(RestoreHeadTest, SecondArchiveFileOnTheSameConnection) {
    StreamBuilder second(kId + 1);
    second.regularFile("/z", "zz").closeAfile();
    ASSERT_TRUE(second.writeTo(tree.root()));
    FsRestoreArchive archive;
    CHbNetwork* head = openArchive(archive);
    ASSERT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    ASSERT_TRUE(DrainArchive(archive).closed);
    OpenArgs_t args;
    args.archiveFileId = kId + 1;
    OpenRet_t ret;
    ASSERT_EQ(0, archive.open(&args, &ret));
    EXPECT_EQ(head, ret.restoreHead);
    ASSERT_TRUE(SendToHead(head, FSR_MSG_READ_ALL));
    ASSERT_TRUE(SendToHead(head, FSR_MSG_CLOSE_ARCHIVE));
    DrainResult d = DrainArchive(archive);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ((std::vector<std::string>{"/z"}), names(d));
    EXPECT_EQ(kId + 1, d.buffers[0].archiveFileId);
    ASSERT_TRUE(SendToHead(head, FSR_MSG_RESTORE_END));
    archive.closePipeline();
    EXPECT_FALSE(archive.isPipeLineRunning());
    EXPECT_EQ(1u, archive.headRequests(FSR_MSG_RESTORE_END));
}

}  // namespace
