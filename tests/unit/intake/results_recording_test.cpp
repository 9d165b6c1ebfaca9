// Per-item result recording: the status table, byte-exact result lines, counters, the reserved
// codes and the progress reports that recorded items trigger.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "IntakeSession.h"
#include "RecorderFactory.h"
#include "intake/clRestoreGen.h"
#include "modes/clRestoreLibCompanion.h"
#include "intake/clRestoreLibResults.h"
#include "job/FsrJobFiles.h"
#include "job/HBJobClient.h"
#include "threads/HbThread.h"

namespace {
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tempPath(const char* tag) {
    return std::string("/tmp/intake_") + tag + "_" + std::to_string(getpid()) + ".txt";
}

std::string bracket(uint32_t id) {
    return " [ " + FsrCatalogueText(FSR_MSG_ID_RESULT_DETAIL) + "  " + FsrCatalogueText(id) + "  ] ";
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        path = tempPath("results");
        s.useFactory(&f);
        s.useStatistics(10);
        s.useInitData(29, 10);
        s.useRawResults(path);
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string lines() {
        s.closeRawResults();
        return readAll(path);
    }

    RecorderFactory f{0x20};
    IntakeSession s;
    std::string path;
};
}  // namespace

TEST(StatusMapping, EveryCodeOfTheTable) {
    using C = FsrItemCounter;
    struct Row {
        int code;
        int status;
        C counter;
        uint32_t id;
    } rows[] = {
        {0, 5, C::Succeeded, 0},
        {0x1700003e, 3, C::Failed, 0x1700003e},
        {0x17000040, 4, C::Skipped, 0x17000040},
        {0x1700004c, 3, C::Failed, 0x1700004c},
        {0x1700005b, 7, C::Skipped, 0x1700005b},
        {0x1700005c, 8, C::Skipped, 0x1700005c},
        {0x1700005e, 10, C::Failed, 0x1700005e},
        {0x1700005f, 12, C::Failed, 0x17000060},
        {0x17000060, 12, C::Failed, 0x17000060},
        {0x17000065, 4, C::Skipped, 0x17000065},
        {0x17000071, 14, C::Succeeded, 0x17000071},
        {0x17000072, 3, C::Failed, 0x17000072},
        {0x17000076, 17, C::Succeeded, 0x17000076},
        {0x17000077, 15, C::Succeeded, 0x17000077},
        {0x1700008a, 3, C::Failed, 0x1700008a},
        {0x1700008b, 3, C::Failed, 0x1700008b},
        {0x1700008c, 4, C::Skipped, 0x1700008c},
        {0x17000094, 4, C::Skipped, 0x17000094},
        {0x170000a7, 4, C::Skipped, 0x170000a7},
        {0x170000ad, 4, C::Skipped, 0x170000ad},
        {0x170000b1, 4, C::Skipped, 0x170000b1},
        // anything else fails with its own text, or the generic one when it has none
        {-1, 3, C::Failed, 0x1700003e},
        {7, 3, C::Failed, 0x1700003e},
        {100000, 3, C::Failed, 0x1700003e},
        {0x17000012, 3, C::Failed, 0x17000012},
        {0x17000017, 3, C::Failed, 0x17000017},
        {0x1700002e, 3, C::Failed, 0x1700002e},
        {0x17000046, 3, C::Failed, 0x17000046},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        FsrStatusMapping m = FsrMapRestoreStatus(r.code);
        EXPECT_TRUE(m.record);
        EXPECT_EQ(m.status, r.status);
        EXPECT_EQ(m.counter, r.counter);
        EXPECT_EQ(m.messageId, r.id);
        EXPECT_EQ(m.readFailure, r.code == 0x1700005f || r.code == 0x17000060);
        EXPECT_EQ(m.stubsNotRestored, r.code == 0x17000072);
    }
    EXPECT_FALSE(FsrMapRestoreStatus(99999).record);
    EXPECT_FALSE(FsrMapRestoreStatus(99998).record);
}

TEST_F(Recording, ResultLinesAreByteExact) {
    s.HandleRestoreFileUpdate("/d/ok", 0, nullptr, std::string());
    s.HandleRestoreFileUpdate("/d/a\nb\rc", 0x1700004c, nullptr, std::string());
    s.HandleRestoreFileUpdate("/d/t", 0x17000040, nullptr, "  DATA");
    s.HandleRestoreFileUpdate("/d/r", 0x1700003e, std::string("proxy reason"), nullptr, std::string());
    std::string expected = "/d/ok  5\n";
    expected += "/d/a<LF>b<CR>c " + bracket(0x1700004c) + " 3\n";
    expected += "/d/t  DATA " + bracket(0x17000040) + " 4\n";
    expected += "/d/r " + bracket(0x1700003e) + " 3\n";  // no proxy: the catalogue text, not the reason
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 2u);
    EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 1u);
}

TEST_F(Recording, ResultsNameTheCauseBesideTheCode) {
    // The cause the factory keeps with the code, one given with the record, and none for a code
    // the factory does not hold.
    f.setErrCode(0x17000017);
    f.setErrCause(FsrCauseOfErrno(EXDEV));
    s.HandleRestoreFileUpdate("/d/escape", 0x17000017, nullptr, std::string());
    FsrRecordItemWithCause(s, "/d/link", 0x17000065, FSR_CAUSE_LINK_NOT_DONE, nullptr);
    s.HandleRestoreFileUpdate("/d/other", 0x17000012, nullptr, std::string());
    f.setErrCode(0x17000017);  // a new code drops the old cause
    s.HandleRestoreFileUpdate("/d/plain", 0x17000017, nullptr, std::string());
    auto withCause = [](uint32_t id, uint32_t cause) {
        return " [ " + FsrCatalogueText(FSR_MSG_ID_RESULT_DETAIL) + "  " + FsrCatalogueText(id) + " " +
               FsrCatalogueText(cause) + "  ] ";
    };
    std::string expected = "/d/escape " + withCause(0x17000017, FSR_CAUSE_LINK_OUTSIDE) + " 3\n";
    expected += "/d/link " + withCause(0x17000065, FSR_CAUSE_LINK_NOT_DONE) + " 4\n";
    expected += "/d/other " + bracket(0x17000012) + " 3\n";
    expected += "/d/plain " + bracket(0x17000017) + " 3\n";
    EXPECT_EQ(lines(), expected);
    // Each code and cause the engine sets has a text of its own.
    for (uint32_t id :
         {0x17000012u, 0x17000014u, 0x17000017u, 0x1700002eu, 0x17000046u, 0x17000065u, 0x1700008cu,
          uint32_t(FSR_CAUSE_LINK_OUTSIDE), uint32_t(FSR_CAUSE_SOCKET_SETTING), uint32_t(FSR_CAUSE_DENY_LIST)})
        EXPECT_EQ(FsrCatalogueText(id).find("message 0x"), std::string::npos) << std::hex << id;
    EXPECT_NE(FsrCatalogueText(0x17000065), FsrCatalogueText(FSR_CAUSE_LINK_NOT_DONE));
}

// One mapping of a failed call's errno for every item: no room (the file system's or the user's
// quota) is the full-disk code that ends the job, each with a cause that says which; the other
// errnos keep the caller's code and name their own cause, or none.
TEST(ErrnoFailure, EachErrnoGivesItsCodeAndCause) {
    struct Case {
        int err;
        uint32_t code;  // the caller's
        uint32_t wantCode;
        uint32_t wantCause;
    } cases[] = {
        {ENOSPC, FSR_ERR_CREATE, FCL_ERR_DISK_FULL, FSR_CAUSE_DISK_FULL},
        {EDQUOT, FSR_ERR_CREATE, FCL_ERR_DISK_FULL, FSR_CAUSE_QUOTA},
        {EDQUOT, FSR_ERR_WRITE, FCL_ERR_DISK_FULL, FSR_CAUSE_QUOTA},
        {EACCES, FSR_ERR_CREATE, FSR_ERR_CREATE, FSR_CAUSE_NO_PERMISSION},
        {EPERM, FSR_ERR_CLOSE_STEP, FSR_ERR_CLOSE_STEP, FSR_CAUSE_NO_PERMISSION},
        {EIO, FSR_ERR_WRITE, FSR_ERR_WRITE, FSR_CAUSE_IO_ERROR},
        {EROFS, FSR_ERR_CREATE, FSR_ERR_CREATE, FSR_CAUSE_READ_ONLY},
        {EAGAIN, FSR_ERR_WRITE, FSR_ERR_WRITE, FSR_CAUSE_NONE},
        {0, FSR_ERR_WRITE, FSR_ERR_WRITE, FSR_CAUSE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.err) + " with code " + std::to_string(c.code));
        const FsrErrnoFailure f = FsrFailureOfErrno(c.err, c.code);
        EXPECT_EQ(f.code, c.wantCode);
        EXPECT_EQ(f.cause, c.wantCause);
        EXPECT_EQ(f.cause, FsrCauseOfErrno(c.err));
    }
    // A quota used up never reads as a full file system.
    EXPECT_EQ(FsrCatalogueText(FSR_CAUSE_QUOTA).find("full"), std::string::npos);
    EXPECT_NE(FsrCatalogueText(FSR_CAUSE_QUOTA), FsrCatalogueText(FSR_CAUSE_DISK_FULL));
    EXPECT_EQ(FsrCatalogueText(FCL_ERR_DISK_FULL).find("file system is full"), std::string::npos);
}

TEST_F(Recording, ReservedCodesRecordNothingAndKeepTheSkipFlag) {
    s.m_item.m_curWrittenBytes = 12;
    s.m_item.m_noResultLine = true;
    s.HandleRestoreFileUpdate("/d/x", 99999, nullptr, std::string());
    s.HandleRestoreFileUpdate("/d/y", 99998, nullptr, std::string());
    EXPECT_EQ(s.m_stats->getNumFiles(), 0u);
    EXPECT_EQ(s.m_item.m_curWrittenBytes, 12u);
    EXPECT_TRUE(s.m_item.m_noResultLine);
    // The next recorded item writes no line, is counted, and clears the flag.
    s.HandleRestoreFileUpdate("/d/z", 0, nullptr, std::string());
    EXPECT_FALSE(s.m_item.m_noResultLine);
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(s.m_item.m_curWrittenBytes, 0u);
    EXPECT_EQ(lines(), "");
}

TEST_F(Recording, StubsRestoredAsDataAreNotRecordedUnlessTheyCameWithoutData) {
    f.setRestoreDataNotStub(true);
    s.m_item.bStubWithNoData = false;
    s.HandleRestoreFileUpdate("/d/stub", 0, nullptr, "  STUB");
    EXPECT_EQ(s.m_stats->getNumFiles(), 0u);
    s.m_item.bStubWithNoData = true;
    s.HandleRestoreFileUpdate("/d/stub", 0, nullptr, "  STUB");
    s.m_item.bStubWithNoData = false;
    EXPECT_EQ(lines(), "/d/stub  STUB  5\n");
}

TEST_F(Recording, FlagsOfReadFailuresAndStubs) {
    s.HandleRestoreFileUpdate("/d/acl", 0x1700005f, nullptr, std::string());
    EXPECT_TRUE(s.m_readFailure);
}

TEST_F(Recording, WithoutOptionBit20CountersMoveButNoLineAndNoReport) {
    RecorderFactory quiet(0);
    s.useFactory(&quiet);
    s.useStatistics(10, 0);
    s.HandleRestoreFileUpdate("/d/q", 0, nullptr, std::string());
    EXPECT_EQ(s.m_stats->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(lines(), "");
    EXPECT_TRUE(s.sent().empty());
}

TEST_F(Recording, ProgressReachesTheControllerAtTheInterval) {
    s.useStatistics(4, 300);
    s.HandleRestoreFileUpdate("/d/1", 0, nullptr, std::string());  // first test answers true
    s.HandleRestoreFileUpdate("/d/2", 0x17000040, nullptr, std::string());
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, FSR_MSG_RESTORE_ITEM);
    EXPECT_EQ(m[1].type, FSR_MSG_PROGRESS_REPORT_5_9);
    ASSERT_EQ(m[1].record.size(), sizeof(FSRProgressReport_5_9));
    FSRProgressReport_5_9 rep;
    memcpy(&rep, m[1].record.data(), sizeof(rep));
    EXPECT_EQ(rep.sequenceNumber, 3u);
    EXPECT_EQ(rep.jobId, 4711u);
    EXPECT_EQ(rep.filesToRestore, 10u);  // first report: the init data's count
    EXPECT_EQ(rep.filesSucceeded, 1u);
    EXPECT_EQ(rep.finalReport, 0);

    // Interval 0: every recorded item reports; later reports carry no total.
    s.m_stats->SetTimeIntervalToUpdate(0);
    s.HandleRestoreFileUpdate("/d/3", 0x1700003e, nullptr, std::string());
    m = s.sent();
    ASSERT_EQ(m.size(), 2u);
    memcpy(&rep, m[1].record.data(), sizeof(rep));
    EXPECT_EQ(rep.filesToRestore, 0u);
    EXPECT_EQ(rep.filesSucceeded, 1u);
    EXPECT_EQ(rep.filesSkipped, 1u);
    EXPECT_EQ(rep.filesFailed, 1u);
}

TEST_F(Recording, FinalReportAndDependantPath) {
    s.updateRestoreProgress(1);
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 2u);
    FSRProgressReport_5_9 rep;
    memcpy(&rep, m[1].record.data(), sizeof(rep));
    EXPECT_EQ(rep.finalReport, 1);

    char dependant[] = "/d/dep";
    EXPECT_TRUE(s.sendSrcPathToFIR(dependant));
    m = s.sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, FSR_MSG_SRC_PATH);
    EXPECT_EQ(m[0].text, "/d/dep");
    EXPECT_FALSE(s.DependantPathAlreadySentToFIR("/D/DEP"));
}

TEST_F(Recording, BlockLevelLiveRestoreStepsTheJobsPercentageAndEndsItAt100) {
    s.m_internal->m_isFsBlockLevelLiveRestore = true;
    const long long jobId = 880000 + getpid();
    unlink(FsrJobFilePath(jobId).c_str());
    HBRstJobClient job;
    ASSERT_TRUE(job.init("client1", jobId, 0, false, nullptr));
    s.m_rstJobClient = &job;
    std::vector<uint64_t> totals;
    for (int i = 0; i < 6; ++i) {
        if (i == 2) s.HandleRestoreFileUpdate("/d/1", 0x1700003e, nullptr, std::string());
        s.updateRestoreProgress(0);
        std::vector<SentMessage> m = s.sent();
        ASSERT_FALSE(m.empty());
        FSRProgressReport_5_9 rep;
        memcpy(&rep, m.back().record.data(), sizeof(rep));
        totals.push_back(rep.filesToRestore);
    }
    s.updateRestoreProgress(1);
    std::vector<SentMessage> m = s.sent();
    FSRProgressReport_5_9 rep;
    memcpy(&rep, m.back().record.data(), sizeof(rep));
    s.m_rstJobClient = nullptr;

    // No count of files is known ahead: none is announced until the final report counts them.
    EXPECT_EQ(std::vector<uint64_t>(6, 0), totals);
    EXPECT_EQ(1u, rep.filesToRestore);
    EXPECT_EQ(1u, rep.filesFailed);
    std::vector<std::string> progress;
    for (const std::string& l : FsrReadJobLines(jobId))
        if (l.compare(0, 13, "JOB_PROGRESS ") == 0) progress.push_back(l.substr(13));
    // Each report before the last steps by 20 (the recorded item's report among them), never
    // past 100; the final one sets 100.
    EXPECT_EQ(std::vector<std::string>({"20", "40", "60", "80", "100", "100", "100", "100"}), progress);
    unlink(FsrJobFilePath(jobId).c_str());
}

TEST_F(Recording, ItemTypeComesFromTheObjectOffTheProcessThread) {
    RecorderObject ro(&f, "/d/obj");
    ro.itemType = " STUB";
    s.HandleRestoreFileUpdate("/d/obj", 0, &ro, std::string());
    EXPECT_EQ(lines(), "/d/obj  STUB  5\n");
}

TEST_F(Recording, DistributedRestorePrefixesTheItemWithTheArchiveId) {
    s.m_internal->m_isDistributedRestore = true;
    strcpy(s.currentItemName(), "/d/item");
    s.updateRestoreProgress(0);
    std::vector<SentMessage> m = s.sent();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "0|/d/item");
    FSRProgressReport_5_9 rep;
    memcpy(&rep, m[1].record.data(), sizeof(rep));
    EXPECT_EQ(rep.sequenceNumber, 0u);  // no archive file open
}

// The current-item record is filled by the pipeline thread at each header and sent by the process
// thread when a seek decision's record asks for a progress report. Here the two threads take turns
// by relaxed flags, which order nothing for the race detector: only what the engine itself does
// orders the fills and the send, and each report carries the item as one fill left it.
TEST_F(Recording, ASeekDecisionsReportSendsTheCurrentItemAsOneFillLeftIt) {
    s.useStatistics(10, 0);  // every record reports progress
    HbThread process;
    s.m_processThread = &process;
    std::promise<void> idKnown;
    struct Ctx {
        IntakeSession* s;
        std::shared_future<void> known;
        std::atomic<int> turn{0};
        void waitFor(int n) const {
            while (turn.load(std::memory_order_relaxed) < n) std::this_thread::yield();
        }
    } ctx{&s, idKnown.get_future().share()};
    ASSERT_EQ(0, process.createThread(
                     [](void* a) -> void* {
                         Ctx& c = *static_cast<Ctx*>(a);
                         c.known.wait();
                         c.waitFor(1);
                         FsrRecordSettledItem(*c.s, "/settled/a", 0x17000065, 40, 0, std::string(), true);
                         c.turn.store(2, std::memory_order_relaxed);
                         return nullptr;
                     },
                     &ctx));
    idKnown.set_value();
    const auto fill = [this](const char* name) {
        RKFileHeader hdr;
        hdr.clearAll();
        std::strncpy(hdr.h_filename, name, sizeof hdr.h_filename - 1);
        hdr.h_size = 7;
        s.sendRestoreItem(&hdr);
    };
    fill("/src/first");
    ctx.turn.store(1, std::memory_order_relaxed);
    ctx.waitFor(2);
    fill("/src/second");
    process.joinThread();
    s.m_processThread = nullptr;
    s.updateRestoreProgress(0);
    std::vector<std::string> items;
    for (const SentMessage& m : s.sent()) {
        if (m.type != FSR_MSG_RESTORE_ITEM) continue;
        ASSERT_EQ(sizeof(FSRRestoreItem), m.record.size());
        FSRRestoreItem item;
        memcpy(&item, m.record.data(), sizeof item);
        EXPECT_EQ(7u, item.size);
        items.push_back(m.text);
    }
    EXPECT_EQ(std::vector<std::string>({"/src/first", "/src/second"}), items)
        << "the decision's report or the pipeline's did not send the item its last fill left";
}

// A folder's line waits for its times on the pipeline's item. Items the process thread settles
// meanwhile (seek decisions) each get their own line and count their own size; the folder's wait
// and the pipeline's current sizes stay as they were, so the folder is told once.
TEST_F(Recording, ItemsSettledOnTheProcessThreadLeaveThePipelineItemAsItWas) {
    s.m_item.m_noResultLine = true;
    s.m_stats->setCurrFileSizes(7, 3);
    HbThread process;
    s.m_processThread = &process;
    // The thread records once it is known as the process thread.
    std::promise<void> idKnown;
    struct Ctx {
        IntakeSession* s;
        std::shared_future<void> known;
    } ctx{&s, idKnown.get_future().share()};
    ASSERT_EQ(0, process.createThread(
                     [](void* a) -> void* {
                         Ctx& c = *static_cast<Ctx*>(a);
                         c.known.wait();
                         c.s->UpdateStatistics("/settled/a", 0x17000065, 40, 0, nullptr);
                         c.s->UpdateStatistics("/settled/b", 0, 50, 20, nullptr);
                         return nullptr;
                     },
                     &ctx));
    idKnown.set_value();
    process.joinThread();
    s.m_processThread = nullptr;
    EXPECT_TRUE(s.m_item.m_noResultLine) << "a settled item ended the folder's wait";
    EXPECT_EQ(7u, s.m_stats->getCurrFileSize());
    EXPECT_EQ(3u, s.m_stats->getCurrFileCompSize());
    EXPECT_EQ(40u, s.m_stats->getNumBytesSkipped());
    EXPECT_EQ(50u, s.m_stats->getNumBytesSucceeded());
    // The folder's own record writes no line and ends its wait.
    s.HandleRestoreFileUpdate("/d/folder/", 0, nullptr, std::string());
    EXPECT_FALSE(s.m_item.m_noResultLine);
    EXPECT_EQ(3u, s.m_stats->getNumFilesSucceeded() + s.m_stats->getNumFilesSkipped());
    EXPECT_EQ(lines(), "/settled/a " + bracket(0x17000065) + " 4\n/settled/b  5\n");
}
