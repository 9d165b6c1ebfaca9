// Items through the buffer handlers: pre-header and file header to restore object, data, holes
// and the end of an item, driven by hand-made buffers against a recording factory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ByteOrder.h"
#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "IntakeSession.h"
#include "RecorderFactory.h"
#include "StreamBuilder.h"
#include "intake/clRestoreGen.h"
#include "modes/clRestoreLibCompanion.h"
#include "intake/clRestoreLibResults.h"

namespace {
std::vector<unsigned char> header(const std::string& name, uint64_t mode = S_IFREG | 0644, uint64_t size = 0,
                                  uint32_t flags = 0) {
    RKFileHeader h = StreamBuilder::fileHeader(name, mode, size);
    h.h_flags = flags;
    return BufferOf(HeaderPayload(h));
}

std::vector<unsigned char> holeOf(uint32_t n) {
    std::vector<unsigned char> p(4);
    store_be32(p.data(), n);
    return BufferOf(p);
}

bool has(const std::vector<std::string>& calls, const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}

class Items : public ::testing::Test {
protected:
    void SetUp() override {
        resultsPath = "/tmp/intake_items_" + std::to_string(getpid()) + ".txt";
        s.useFactory(&f);
        s.useStatistics(10);
        s.useInitData(33, 10);  // an application type whose lines carry no item type
        s.useRawResults(resultsPath);
    }
    void TearDown() override { unlink(resultsPath.c_str()); }
    std::string lines() {
        s.closeRawResults();
        std::ifstream in(resultsPath);
        std::stringstream b;
        b << in.rdbuf();
        return b.str();
    }

    RecorderFactory f{0x20};
    IntakeSession s;
    std::string resultsPath;
};
}  // namespace

TEST_F(Items, RegularItemIsCreatedOpenedWrittenClosedRecordedAndDeleted) {
    s.route(PL_FS_HDR, header("/a", S_IFREG | 0644, 3));
    s.route(PL_DATA, BufferOf(std::string("abc"), 2));
    EXPECT_EQ(s.m_item.m_curWrittenBytes, 3u);
    EXPECT_EQ(s.m_item.m_curStoredBytes, 2u);
    s.route(PL_FS_EOF, std::string());
    std::vector<std::string> expected = {"create /a v0", "open /a", "write /a 3", "close /a", "delete /a"};
    EXPECT_EQ(f.calls, expected);
    EXPECT_EQ(f.written["/a"], "abc");
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(s.m_stats->getNumBytesSucceeded(), 3u);
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_EQ(lines(), "/a  5\n");
}

TEST_F(Items, TwoPreHeadersInARowKeepOnlyTheSecond) {
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_VERSION_VALID, 7, "")));
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(0, 9, "")));
    EXPECT_EQ(s.pre.flags, 0u);
    s.route(PL_FS_HDR, header("/a"));
    s.route(PL_FS_EOF, std::string());
    // The version of the first pre-header is gone with its flags.
    s.route(PL_FS_PREHDR, BufferOf(PreHeaderPayload(FSR_PREHDR_VERSION_VALID, 7, "")));
    s.route(PL_FS_HDR, header("/b"));
    s.route(PL_FS_EOF, std::string());
    // A header after an end of item, without a pre-header of its own, sees a zero one.
    s.route(PL_FS_HDR, header("/c"));
    EXPECT_EQ(f.versions, (std::vector<unsigned long>{0, 7, 0}));
}

TEST_F(Items, PreHeaderNameIsBoundedByThePayload) {
    // A name without terminator running to the payload's end, one that runs on past what the
    // record holds (refused, never cut), and a length word that claims more than was received.
    std::vector<unsigned char> p = PreHeaderPayload(0, 0, std::string(1024, 'n'));
    p.pop_back();
    s.route(PL_FS_PREHDR, BufferOf(p));
    EXPECT_EQ(strlen(s.pre.name), 1024u);
    p = PreHeaderPayload(0, 0, std::string(2000, 'n'));
    p.pop_back();
    s.route(PL_FS_PREHDR, BufferOf(p));
    EXPECT_EQ(s.pre.name[0], '\0');
    EXPECT_EQ(s.pre.flags, FSR_PREHDR_NAME_REFUSED);
    std::vector<unsigned char> lying = BufferOf(PreHeaderPayload(FSR_PREHDR_VERSION_VALID, 7, "x"));
    store_be32(lying.data() + PL_HDR_PAYLOAD_LENGTH_OFFSET, 100000);
    s.route(PL_FS_PREHDR, lying);
    EXPECT_EQ(s.pre.flags, 0u);
}

TEST_F(Items, ShortFileHeaderIsRefusedAndRecordedAsFailed) {
    std::vector<unsigned char> p = HeaderPayload(StreamBuilder::fileHeader("/short", S_IFREG | 0644));
    p.resize(100);  // not even the fixed part
    s.route(PL_FS_HDR, BufferOf(p));
    EXPECT_TRUE(f.calls.empty());
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
}

TEST_F(Items, HeaderNameCutByThePayloadIsTerminated) {
    std::vector<unsigned char> p = HeaderPayload(StreamBuilder::fileHeader("/abcdef", S_IFREG | 0644));
    p.resize(offsetof(RKFileHeader, h_filename) + 4);  // "/abc" and nothing after it
    s.route(PL_FS_HDR, BufferOf(p));
    EXPECT_TRUE(has(f.calls, "create /abc v0"));
}

// A skipped item carries an explicit skip code, never the previous item's failure.
TEST_F(Items, ItemSkippedByANameRuleGetsItsOwnSkipCode) {
    s.useInitData(125, 10);
    f.failWriteWith = 0x17000012;
    s.route(PL_FS_HDR, header("/data/base/1"));
    s.route(PL_DATA, std::string("x"));
    s.route(PL_FS_EOF, std::string());
    f.failWriteWith = 0;
    s.route(PL_FS_HDR, header("/data/postmaster.pid"));
    EXPECT_EQ(f.getErrCode(), static_cast<unsigned long>(FSR_CODE_SKIPPED_BY_RULE));
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 1u);
    std::string out = lines();
    EXPECT_NE(out.find("/base/1 "), std::string::npos);  // "/data" prefix removed
    EXPECT_NE(out.find("/postmaster.pid "), std::string::npos);
    EXPECT_NE(out.find(" 4\n"), std::string::npos);
}

TEST_F(Items, NameRulesRewriteOrSkip) {
    struct Case {
        uint64_t appType;
        std::string in;
        uint64_t mode;
        std::string created;  // empty: skipped
    } cases[] = {
        {125, "/data/base/1", S_IFREG | 0600, "/base/1"},
        {128, "/a/b/c/d", S_IFREG | 0600, "/c/d"},
        {104, "/x+NOBROWSE+/db/t.frm", S_IFREG | 0600, "/db/t.frm"},
        {5, "/a/b/~HB_SYB_DEVICES~~dev~raw1", S_IFREG | 0600, "/HB_SYB_DEVICES//dev/raw1"},
        {29, "/placeholder", 0x4000, ""},
        {29, "/realdir", S_IFDIR | 0755, "/realdir"},
    };
    // The MySQL metadata fetch has its own tests; here it counts as done.
    FclRestore::m_mysqlIndexFetched = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        s.useInitData(c.appType, 10);
        f.calls.clear();
        RKFileHeader h = StreamBuilder::fileHeader(c.in, c.mode);
        h.h_nlink = 1;
        h.h_atime = 5;
        h.h_mtime = 5;
        h.h_ctime = 5;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
        if (c.created.empty()) {
            EXPECT_TRUE(f.calls.empty());
            EXPECT_EQ(f.getErrCode(), static_cast<unsigned long>(FSR_CODE_SKIPPED_BY_RULE));
        } else {
            EXPECT_TRUE(has(f.calls, "create " + c.created + " v0"));
        }
        s.route(PL_FS_EOF, std::string());
    }
    FclRestore::m_mysqlIndexFetched = false;
}

// A shallow directory of a Cassandra job is skipped; a device, whose type shares the directory
// bit, is not.
TEST_F(Items, CassandraSkipsShallowDirectoriesButNotDevices) {
    s.m_internal->m_isCassandraRestore = true;
    s.m_internal->m_cassandraDataDirs["n1"] = "/data";
    for (uint64_t mode : {static_cast<uint64_t>(S_IFDIR | 0755), static_cast<uint64_t>(S_IFBLK | 0600)}) {
        SCOPED_TRACE(mode);
        f.calls.clear();
        RKFileHeader h = StreamBuilder::fileHeader("/a/b/n1/ks/dev", mode);
        h.h_nlink = 1;
        s.route(PL_FS_HDR, BufferOf(HeaderPayload(h)));
        if ((mode & S_IFMT) == S_IFDIR) {
            EXPECT_TRUE(f.calls.empty());
            EXPECT_EQ(f.getErrCode(), static_cast<unsigned long>(FSR_CODE_SKIPPED_BY_RULE));
        } else {
            EXPECT_FALSE(f.calls.empty());
            EXPECT_EQ(f.getErrCode(), 0u);
        }
        s.route(PL_FS_EOF, std::string());
    }
}

// Names that a rule joins under a destination or staging directory must not climb out of it.
TEST_F(Items, JoinedNamesWithDotDotAreRefused) {
    s.m_internal->m_isCassandraStagedRestore = true;
    s.m_internal->m_cassandraStagingLocs["n1"] = "/stage";
    s.route(PL_FS_HDR, header("/a/b/n1/../../../etc/passwd"));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(f.getErrCode(), 0x1700002eu);
    s.route(PL_FS_HDR, header("/a/b/n1/ks/f.db"));
    EXPECT_TRUE(has(f.calls, "create /stage/a/b/n1/ks/f.db v0"));
}

TEST_F(Items, HolesBecomeSparseHolesOrZerosByTheThreshold) {
    struct Case {
        int threshold;
        unsigned long options;
        uint32_t length;
        std::vector<std::string> calls;
    } cases[] = {
        {4096, 0x20, 4095, {"write /h 4095"}},
        {4096, 0x20, 4096, {"hole /h 4096"}},
        {-1, 0x20, 200000, {"write /h 65536", "write /h 65536", "write /h 65536", "write /h 3392"}},
        {-1, 0x20 | 0x2000000, 200000, {"hole /h 200000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        RecorderFactory local(c.options);
        s.useFactory(&local);
        s.m_holeThreshold = c.threshold;
        s.route(PL_FS_HDR, header("/h"));
        local.calls.clear();
        s.route(PL_HOLE, holeOf(c.length));
        EXPECT_EQ(local.calls, c.calls);
        EXPECT_EQ(s.m_item.m_curWrittenBytes, c.length);
        if (c.calls[0].rfind("write", 0) == 0) {
            EXPECT_EQ(local.written["/h"], std::string(c.length, '\0'));
        }
        s.route(PL_FS_EOF, std::string());
    }
}

TEST_F(Items, ShortHolePayloadIsIgnored) {
    s.route(PL_FS_HDR, header("/h"));
    f.calls.clear();
    s.route(PL_HOLE, BufferOf(std::string("\x01\x02", 2)));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(s.m_item.m_curWrittenBytes, 0u);
}

TEST_F(Items, DataWithoutObjectIsCountedAndTheEndRecordsTheHeaderName) {
    f.failOpenWith = 0x17000017;
    s.route(PL_FS_HDR, header("/nope", S_IFREG | 0644, 4));
    EXPECT_EQ(s._ro, nullptr);
    s.route(PL_DATA, std::string("data"));
    EXPECT_EQ(s.m_item.m_curWrittenBytes, 4u);
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
    EXPECT_EQ(s.m_stats->getNumBytesFailed(), 4u);
    std::string out = lines();
    EXPECT_EQ(out.rfind("/nope ", 0), 0u);
    EXPECT_NE(out.find(" 3\n"), std::string::npos);
}

TEST_F(Items, EndRecordWithoutItsOwnHeaderRecordsNothing) {
    // Before any item, after an item's own end, and after the end of an item that failed.
    f.failOpenWith = 0x17000017;
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_HDR, header("/nope", S_IFREG | 0644, 4));
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_EOF, std::string());
    f.failOpenWith = 0;
    s.route(PL_FS_HDR, header("/a", S_IFREG | 0644, 3));
    s.route(PL_DATA, BufferOf(std::string("abc"), 2));
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
    const std::string out = lines();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(out.rfind("/nope ", 0), 0u) << out;
    EXPECT_NE(out.find("\n/a  5\n"), std::string::npos) << out;
}

// No object restored nothing: an item of a job without a factory (one that could not be made) is
// counted failed, never restored.
TEST_F(Items, AnItemOfAJobWithoutAFactoryIsCountedFailedNeverRestored) {
    s.useFactory(nullptr);
    s.route(PL_FS_HDR, header("/nofactory", S_IFREG | 0644, 4));
    EXPECT_EQ(s._ro, nullptr);
    s.route(PL_DATA, std::string("data"));
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 0u);
    EXPECT_EQ(s.m_stats->getNumBytesSucceeded(), 0u);
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 1u);
}

TEST_F(Items, FactoryExceptionBecomesTheItemsCode) {
    f.throwOnCreate = 0x1700005c;
    s.route(PL_FS_HDR, header("/m"));
    EXPECT_EQ(s._ro, nullptr);
    EXPECT_EQ(f.getErrCode(), 0x1700005cu);
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 1u);
}

TEST_F(Items, RemovePartialFileFollowsTheItemKind) {
    s.route(PL_FS_HDR, header("/f"));
    EXPECT_TRUE(s.m_item.m_removePartialFile);
    s.route(PL_FS_EOF, std::string());
    s.route(PL_FS_HDR, header("/d", S_IFDIR | 0755));
    EXPECT_FALSE(s.m_item.m_removePartialFile);
    s.route(PL_FS_EOF, std::string());
    f.setValidateOnly(true);
    s.route(PL_FS_HDR, header("/v"));
    EXPECT_FALSE(s.m_item.m_removePartialFile);
}

// An item whose end never came is closed and deleted before the next one replaces it, in every
// application type (106 out of place included).
TEST_F(Items, OpenItemWithoutEndIsClosedBeforeTheNextHeader) {
    RecorderFactory oop(0x20 | 0x8);
    s.useFactory(&oop);
    s.useInitData(106, 10);
    s.route(PL_FS_HDR, header("/first"));
    s.route(PL_FS_BAD_FILE, std::string());
    s.route(PL_FS_HDR, header("/second"));
    EXPECT_TRUE(has(oop.calls, "close /first"));
    EXPECT_TRUE(has(oop.calls, "delete /first"));
    ASSERT_NE(s._ro, nullptr);
    EXPECT_EQ(s._ro->getTranslatedPathname(), "/second");
    s.route(PL_FS_EOF, std::string());  // the object must not outlive this test's factory
}

TEST_F(Items, HeadersReportOnlyWhenTheJobAsksForItemReports) {
    struct Case {
        unsigned long options;
        bool reported;
    } cases[] = {{0x20, true}, {0, false}, {0x800, false}, {0x20 | 0x800, false}};
    for (const Case& c : cases) {
        RecorderFactory factory(c.options);
        IntakeSession session;
        session.useFactory(&factory);
        session.useStatistics(10);
        session.useInitData(33, 10);
        session.route(PL_FS_HDR, header("/first", S_IFREG | 0644, 12));
        EXPECT_EQ(c.reported, !session.sent().empty()) << std::hex << c.options;
        session.route(PL_FS_EOF, std::string());
    }
}

TEST_F(Items, FirstHeaderReportsTheCurrentItemAndProgress) {
    s.route(PL_FS_HDR, header("/first", S_IFREG | 0644, 12));
    std::vector<SentMessage> m = s.sent();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].type, FSR_MSG_RESTORE_ITEM);
    EXPECT_EQ(m[0].text, "/first");
    EXPECT_EQ(m[1].type, FSR_MSG_PROGRESS_REPORT_5_9);
    s.route(PL_FS_EOF, std::string());
    s.sent();
    s.route(PL_FS_HDR, header("/second"));  // within the interval: nothing is sent
    EXPECT_TRUE(s.sent().empty());
}

// The item's sizes reach the statistics at its end, yet a progress report that falls inside the
// item still counts the bytes written so far, and the totals count each byte once.
TEST_F(Items, ProgressInsideAnItemCountsItsBytesSoFar) {
    s.useStatistics(10, 0);  // interval 0: every test for a report answers yes
    s.route(PL_FS_HDR, header("/big", S_IFREG | 0644, 9));
    s.sent();
    auto bytesReported = [&]() -> int64_t {
        int64_t bytes = -1;
        for (const SentMessage& m : s.sent()) {
            if (m.type != FSR_MSG_PROGRESS_REPORT_5_9) continue;
            FSRProgressReport_5_9 rep;
            memcpy(&rep, m.record.data(), sizeof(rep));
            bytes = static_cast<int64_t>(rep.bytes);
            EXPECT_EQ(rep.compressedBytes, rep.bytes / 3 * 2);
        }
        return bytes;
    };
    for (int i = 1; i <= 3; ++i) {
        s.route(PL_DATA, BufferOf(std::string("abc"), 2));
        EXPECT_EQ(bytesReported(), 3 * i) << "after data buffer " << i;
    }
    s.route(PL_FS_EOF, std::string());
    EXPECT_EQ(bytesReported(), 9);
    EXPECT_EQ(s.m_stats->getNumBytesSucceeded(), 9u);
    EXPECT_EQ(s.m_stats->getNumCompBytesSucceeded(), 6u);
    EXPECT_EQ(s.m_stats->getNumBytes(), 9u);
    EXPECT_EQ(s.m_stats->getCurrFileSize(), 0u);
    EXPECT_EQ(lines(), "/big  5\n");
}
