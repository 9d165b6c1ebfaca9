// The restore session's life through the controller channel, the archive store and job control:
// start-up, queueing and dispatch, the pipeline thread, keep-alives, and the three ways a job
// ends (restore end, controller stop, fatal error), plus the full queue and transport failures.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "SessionHarness.h"
#include "StreamBuilder.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibPerfTimer.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"
#include "job/RestoreArbiter.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"
#include "threads/FsrClock.h"
#include "threads/HbMutex.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"
#include "HbSync.h"
#include "sys/FsrProcessExit.h"
#include "FsrChildProcess.h"
#include "SessionProbe.h"

namespace {

using harness::kJobId;
using harness::readFile;
const uint32_t kArchiveFileId = 7;

// A session that ends the job on restore end (the restore-end handler is not part of this build);
// buffer handlers record what reached them.
class TestSession : public FclRestore {
public:
    std::mutex lock;
    std::vector<uint32_t> buffers;
    std::atomic<int> pipelineRuns{0};

    bool OnMsgRestoreEnd() override {
        sendMsgToRestoreHead(FSR_MSG_RESTORE_END);
        terminateReceiveMsgsThread();
        terminateProcessMsgsThread();
        return true;
    }
    HBDWORD readPipeline() override {
        pipelineRuns++;
        return FclRestore::readPipeline();
    }
    void note(uint32_t t) {
        std::lock_guard<std::mutex> g(lock);
        buffers.push_back(t);
    }
    void OnBufferPlFsHdr(void*, RKFileHeader*, FSRPreHeader*) override { note(PL_FS_HDR); }
    void OnBufferPlData(void*, int) override { note(PL_DATA); }
    void OnBufferPlFsEof(void*, RKFileHeader*) override { note(PL_FS_EOF); }
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> g(lock);
        return buffers;
    }
    using FclRestore::launchReadPipelineThread;
    std::vector<uint64_t> arbiterSeen() { return m_arbiter->seenTypes(); }
    std::vector<std::string> failedItems;
    void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject*, const std::string&) override {
        std::lock_guard<std::mutex> g(lock);
        failedItems.push_back(std::string(path) + " " + std::to_string(code));
    }
    // As the read-error handler does for every report it sends.
    void addPendingErrorReports(int n) {
        for (int i = 0; i < n; ++i) m_errorReports.sent();
    }
    void setOpenItem(FsRestoreObject* ro) { _ro = ro; }
    void setRemovePartialFile(bool v) { m_item.m_removePartialFile = v; }
    FsRestoreArchive* archive() { return _archive; }
    size_t queued() {
        if (!m_msgQueue || m_queueLock->lock() != 0) return 0;
        size_t n = m_msgQueue->size();
        m_queueLock->unlock();
        return n;
    }
    // The queue's free slots, which the receive loop waits for.
    HbSemaphore& freeSlots() { return *m_freeSlotSem; }
    // The restore head counts as used long ago, with a keep-alive due every second: the next
    // keep-alive step sends one. Only for the thread that takes those steps.
    void keepAliveDueAtOnce() {
        m_keepAliveInterval = 1;
        m_restoreHeadLastUse.store(0);
    }
};

// A gate a thread waits at until the test opens it. The wait ends at the hang bound even so: a
// test that never opens it fails instead of hanging.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> holding{false};  // a thread has come to the gate
    void pass() {
        std::unique_lock<std::mutex> l(m);
        holding = true;
        cv.wait_for(l, harness::kHangBound, [this] { return go; });
    }
    void open() {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> l(m);
        go = false;
        holding = false;
    }
    ~Gate() { open(); }
};

// The shared session fixture, with the archive this suite restores; the job runs with no task
// options unless a test writes them.
class SessionTest : public harness::Fixture {
protected:
    void SetUp() override {
        harness::Fixture::SetUp();
        ::unlink(FsrTaskFilePath(kJobId).c_str());
    }
    void writeArchive() {
        StreamBuilder s(kArchiveFileId);
        s.regularFile("/data/a", "hello");
        s.restoreHeadName("head-1");
        s.record(0x83, "ignored");
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(dir + "/store"));
    }
};

TEST_F(SessionTest, NewSessionHasTheDocumentedDefaults) {
    TestSession s;
    EXPECT_EQ(0u, s.getAppType());
    EXPECT_EQ(-1, s.getJobID());
    EXPECT_EQ(-1, s.GetMinHoleSize());
    EXPECT_EQ(1800, SessionProbe::getKeepAliveInterval(s));
    EXPECT_TRUE(s.isCaseSensitive());
    EXPECT_EQ("", s.getDestPath());
    EXPECT_FALSE(s.isStubRestoreSupported("/never/probed"));
    EXPECT_EQ(0, s.m_finalizeOverride);
    EXPECT_FALSE(SessionProbe::item(s).bStubWithNoData);
    EXPECT_FALSE(s.IsHadoopRestore());
    EXPECT_TRUE(s.getIsProxyHeaderEntry());
    EXPECT_EQ(20u, SessionProbe::getInternal(s)->GetRestrePerfCounterInfo().size());
}

// The row each measuring step names is registered under the name, base type, flag and id the
// reports carry for it.
TEST_F(SessionTest, PerformanceRowsAreRegisteredUnderTheNamesTheirStepsUse) {
    struct Row {
        FsrPerfRow row;
        const char* name;
        uint32_t base;
        bool flag;
        int32_t id;
    } rows[] = {
        {FsrPerfRow::RecvRestMsgs, "recvRestMsgs", 0, false, 8033},
        {FsrPerfRow::SendMsgToRestHead, "sendMsgToRestHead", 0, false, 8034},
        {FsrPerfRow::NetworkRead, "NetworkRead", 0, false, 8035},
        {FsrPerfRow::SendMsgToFir, "sendMsgToFIR", 0, false, 8036},
        {FsrPerfRow::RecvData, "RecvData", 0, false, 8004},
        {FsrPerfRow::RecvHole, "RecvHole", 1, false, 8037},
        {FsrPerfRow::RecvEof, "RecvEOF", 0, false, 8005},
        {FsrPerfRow::CloseAfile, "Close AFile", 0, false, 8038},
        {FsrPerfRow::HiWater, "Hi Water", 0, false, 8039},
        {FsrPerfRow::LoWater, "Lo Water", 0, false, 8040},
        {FsrPerfRow::SlotWait, "Slot Wait", 0, false, 8041},
        {FsrPerfRow::RestQueMsgWait, "RestQue Msg Wait", 0, false, 8042},
        {FsrPerfRow::DiskWrite, "DiskWrite", 1, false, 8001},
        {FsrPerfRow::RecvRestMsgsBytes, "Read recvRestMsgs", 1, true, 8043},
        {FsrPerfRow::SendMsgToFirBytes, "Send sendMsgToFIR", 1, true, 8044},
        {FsrPerfRow::ReadPipelineBytes, "readPipeline", 1, false, 8024},
        {FsrPerfRow::SendMsgToRestHeadBytes, "sendMsgToRestHead", 1, true, 8045},
        {FsrPerfRow::OpenFile, "Open File", 0, false, 8003},
        {FsrPerfRow::SeekDecision, "Seek Decision", 0, false, 8046},
        {FsrPerfRow::WriteOptHdr, "Write Opt Hdr", 0, false, 8047},
    };
    TestSession s;
    s.initPerfCounters(nullptr);
    const std::vector<_rstrPerfCounterInfo>& table = SessionProbe::getInternal(s)->GetRestrePerfCounterInfo();
    ASSERT_EQ(table.size(), static_cast<size_t>(kFsrPerfRowCount));
    EXPECT_EQ(SessionProbe::getPerfCounters(s).rowCount(), table.size());
    for (const Row& r : rows) {
        const int i = static_cast<int>(r.row);
        SCOPED_TRACE(r.name);
        ASSERT_LT(static_cast<size_t>(i), table.size());
        EXPECT_EQ(table[static_cast<size_t>(i)].name, r.name);
        EXPECT_EQ(table[static_cast<size_t>(i)].baseType, r.base);
        EXPECT_EQ(table[static_cast<size_t>(i)].flag, r.flag);
        EXPECT_EQ(table[static_cast<size_t>(i)].counterId, r.id);
        EXPECT_EQ(SessionProbe::getPerfCounters(s).rowName(i), r.name);
    }
}

TEST_F(SessionTest, WholeJobEndsNormallyWithRestoreEnd) {
    writeArchive();
    writeSettings("[Fieldkit]\nOptimizeRunLengths=1025\n[Hbd]\nnKEEPALIVEINTERVAL=5\n");
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    EXPECT_EQ(std::vector<uint64_t>{FSR_MSG_SUCCESS}, replies(20));
    EXPECT_EQ(2048, s.GetMinHoleSize());
    EXPECT_EQ(300, SessionProbe::getKeepAliveInterval(s));
    EXPECT_EQ(kJobId, s.getJobID());

    std::thread host([&] { s.receiveRestoreMsgs(); });
    send(FSR_MSG_KEEPALIVE);
    FSROpenArchive open;
    open.archiveFileId = kArchiveFileId;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    send(FSR_MSG_READ_ALL);
    send(FSR_MSG_CLOSE_ARCHIVE);
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();

    std::vector<uint64_t> r = replies(20);
    EXPECT_TRUE(contains(r, FSR_MSG_SUCCESS));      // archive opened
    EXPECT_TRUE(contains(r, FSR_MSG_RESTORE_END));  // job ended well
    EXPECT_FALSE(contains(r, FSR_MSG_FAILURE));
    // A keep-alive is neither queued nor answered.
    EXPECT_FALSE(contains(r, FSR_MSG_KEEPALIVE));
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_FS_EOF}), s.seen());
    EXPECT_EQ(1, s.pipelineRuns.load());
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_READ_ALL));
    EXPECT_EQ(0u, s.archive()->headRequests(FSR_MSG_STOP));
    EXPECT_EQ(0, s.isFatal());
    std::string jf = jobFile();
    EXPECT_NE(std::string::npos, jf.find("REGISTER client=client1 flags=4"));
    EXPECT_NE(std::string::npos, jf.find("INIT client=client1"));
    EXPECT_NE(std::string::npos, jf.find("FINISHED timeout=120000"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("Restore Head Name = head-1"));
    EXPECT_NE(std::string::npos, l.find("Restore successful - sending FSR_MSG_RESTORE_END"));
}

// A stop signal the host takes itself (blocked in every thread, taken from the pending set) still
// waits for it after the receive loop's rounds: setting it to be ignored would discard it. A host
// that leaves SIGINT to the session finds it ignored, as an agent process that outlives its
// terminal needs. Dispositions and what the host takes are the process's: each job runs in a child.
TEST_F(SessionTest, AStopSignalTheHostTakesWaitsThroughTheReceiveLoop) {
    enum Outcome { Kept = 0, NotStarted, Discarded, Ignored, NotIgnored };
    const struct {
        const char* what;
        bool hostTakes;
        int expected;
    } cases[] = {
        {"the host takes SIGINT", true, Kept},
        {"the host leaves SIGINT to the session", false, Ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int outcome = FsrRunInChild([&] {
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGINT);
            sigaddset(&stops, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // the session's threads inherit it
            struct sigaction host = {};
            host.sa_handler = [](int) {};
            sigaction(SIGINT, &host, nullptr);
            if (c.hostTakes) {
                FclRestore::setHostTakesSignal(SIGINT);
                FclRestore::setHostTakesSignal(SIGTERM);
            }
            TestSession s;
            sendInit();
            if (!s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr)) return int(NotStarted);
            replies(20);
            ::kill(::getpid(), SIGINT);  // Ctrl-C while the job runs
            send(FSR_MSG_KEEPALIVE);
            send(FSR_MSG_RESTORE_END);
            s.receiveRestoreMsgs();
            s.finalize();
            sigset_t pending;
            sigpending(&pending);
            struct sigaction now = {};
            sigaction(SIGINT, nullptr, &now);
            if (c.hostTakes) return int(sigismember(&pending, SIGINT) && now.sa_handler != SIG_IGN ? Kept : Discarded);
            return int(now.sa_handler == SIG_IGN ? Ignored : NotIgnored);
        });
        EXPECT_EQ(c.expected, outcome) << "0 kept for the host, 1 no session, 2 discarded, 3 ignored, 4 not ignored";
    }
}

TEST_F(SessionTest, FatalErrorOfAHandlerStopsTheJob) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    // A synthetic-full job fails on a seek that finds no archive file open.
    FSRSetParams p;
    p.options = 0x200;
    send(FSR_MSG_SET_PARAMS, &p, sizeof(p));
    FSRSeekArchiveArray seeks;
    seeks.entries.resize(2);
    send(FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof(seeks));
    host.join();
    s.finalize();
    EXPECT_EQ(1, s.isFatal());
    EXPECT_FALSE(contains(replies(20), FSR_MSG_RESTORE_END));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("Failing the restore as the option to Fail on Failure is selected"));
    EXPECT_NE(std::string::npos, l.find("[1] [0] [0]"));
    EXPECT_NE(std::string::npos, l.find("Restore failed"));
    // Nothing is started after a fatal stop.
    EXPECT_FALSE(s.launchReadPipelineThread(FclRestore::readPipelineStatic));
}

TEST_F(SessionTest, StartupAnswersTheFirstMessage) {
    struct Case {
        uint64_t first;
        bool withInit;
        const char* failureText;
    } cases[] = {
        {FSR_MSG_STOP, false, ""},
        {FSR_MSG_SET_PARAMS, false,
         "Restore: Wrong parameters for the job. Possible mismatched version of Dirigent or corrupted install."},
    };
    for (const Case& c : cases) {
        TestSession s;
        FSRSetParams p;
        if (c.first == FSR_MSG_SET_PARAMS)
            send(c.first, &p, sizeof(p));
        else
            send(c.first);
        EXPECT_FALSE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
        EXPECT_EQ(std::vector<uint64_t>{FSR_MSG_FAILURE}, replies(20));
        EXPECT_EQ(c.failureText, s.getFailureText());
        s.finalize();
    }
    std::string events = readFile(dir + "/log/events.log");
    EXPECT_EQ(1u, std::count(events.begin(), events.end(), '\n'));
    EXPECT_NE(std::string::npos, events.find("0x17000029"));
}

TEST_F(SessionTest, AnUnknownRestoreUserFailsStartUp) {
    writeTask("option 0x3dc4af91 1\noption 0x4322b07d fsr-no-such-user-joe\n");
    TestSession s;
    sendInit();
    EXPECT_FALSE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    // The fixed words, then what is wrong and what would work.
    EXPECT_EQ(
        "Restore: Error impersonating as user. The restore user cannot be used: this host has no account named "
        "[fsr-no-such-user-joe]; name an account of this host.",
        s.getFailureText());
    EXPECT_NE(std::string::npos, jobFile().find("PENDING_CAUSE 0x17000073 type=300 [fsr-no-such-user-joe]"));
    EXPECT_NE(std::string::npos, log().find("impersonate user [fsr-no-such-user-joe] does not exist"));
    s.finalize();
}

// A pipeline thread that does not end until the test lets it.
Gate g_stuckPipeline;
void* stuckPipeline(void*) {
    g_stuckPipeline.pass();
    return nullptr;
}

TEST_F(SessionTest, FinalizeWaitsForThePipelineThreadAsLongAsItsLogSays) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    g_stuckPipeline.close();
    ASSERT_TRUE(s.launchReadPipelineThread(stuckPipeline));
    int64_t waited = 0;
    {
        FsrScopedClockScale fast(0.002);  // the 300 s wait lasts 0.6 s
        const int64_t before = FsrClock::nowMs();
        s.finalize();
        waited = FsrClock::nowMs() - before;
    }
    g_stuckPipeline.open();
    EXPECT_TRUE(log().find("Waiting (300 sec.) for PL thread to end") != std::string::npos);
    EXPECT_TRUE(log().find("PL thread not finished. Will terminate.") != std::string::npos);
    EXPECT_GE(waited, 300000) << "nominal milliseconds";
    // Far below ten times as long (300 waits of 10 s), with seconds of real time to spare for the
    // rest of the finalize on a busy machine.
    EXPECT_LT(waited, 2000000) << "nominal milliseconds";
}

// ---- The request queue. ----

// A started session whose receive loop runs on `host`. The arbiter consumes the seek requests
// (their handler is not part of these tests) and holds the process thread on FSR_MSG_ARCHIVE_ID
// at `gate` until the test opens it, after running `whileServingArchiveId` where a test set one.
class SessionQueueTest : public SessionTest {
protected:
    static constexpr size_t kQueueSlots = 256;

    void SetUp() override {
        SessionTest::SetUp();
        RestoreArbiter::setDefaultPolicy([this](uint64_t type, bool* handled) {
            if (type == FSR_MSG_SEEK_TO_OFFSET) *handled = true;
            if (type != FSR_MSG_ARCHIVE_ID) return 0;
            *handled = true;
            if (whileServingArchiveId) whileServingArchiveId();
            gate.pass();
            return 0;
        });
        s.reset(new TestSession);
        sendInit();
        ASSERT_TRUE(s->initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
        replies(20);
        host = std::thread([this] { s->receiveRestoreMsgs(); });
    }
    void TearDown() override {
        // A test that stopped half-way leaves the job running: it ends before the session goes.
        if (host.joinable()) {
            s->terminateOnFatalError();
            gate.open();
            host.join();
        }
        s.reset();
        SessionTest::TearDown();
    }
    // Holds the process thread on a request of its own, so that the next ones stay queued.
    void holdProcessThread() {
        send(FSR_MSG_ARCHIVE_ID);
        ASSERT_TRUE(eventually([&] { return gate.holding.load(); }));
    }
    void sendSeeks(size_t n) {
        FSRSeekArchiveArray seeks;
        for (size_t i = 0; i < n; ++i) send(FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof(seeks));
    }
    // Lets the process thread go on and waits for the receive loop to end.
    void letTheJobEnd() {
        gate.open();
        host.join();
    }

    Gate gate;
    std::function<void()> whileServingArchiveId;
    std::unique_ptr<TestSession> s;
    std::thread host;
};

TEST_F(SessionQueueTest, ControllerStopPurgesSeeksAndEndsWithoutRestoreEnd) {
    writeArchive();
    FSROpenArchive open;
    open.archiveFileId = kArchiveFileId;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    ASSERT_TRUE(eventually([&] { return s->archive()->headRequests(FSR_MSG_OPEN_ARCHIVE) == 1; }));
    ASSERT_NO_FATAL_FAILURE(holdProcessThread());
    sendSeeks(1);
    send(FSR_MSG_READ_ALL);
    sendSeeks(1);
    send(FSR_MSG_WAIT_ARCHIVE_CLOSED);
    sendSeeks(1);
    ASSERT_TRUE(eventually([&] { return s->queued() == 5; }));
    send(FSR_MSG_STOP);
    ASSERT_TRUE(eventually([&] { return s->isStopReceived() == 1 && s->queued() == 4; }));
    letTheJobEnd();
    s->finalize();
    // The seeks are gone, the rest keeps its order, restore end follows the wait, stop is last.
    EXPECT_EQ((std::vector<uint64_t>{FSR_MSG_OPEN_ARCHIVE, FSR_MSG_ARCHIVE_ID, FSR_MSG_READ_ALL,
                                     FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END}),
              s->arbiterSeen());
    std::vector<uint64_t> r = replies(20);
    EXPECT_TRUE(contains(r, FSR_MSG_WAIT_ARCHIVE_CLOSED));
    EXPECT_FALSE(contains(r, FSR_MSG_RESTORE_END));
    // FSR_MSG_STOP goes to the restore head exactly once.
    EXPECT_EQ(1u, s->archive()->headRequests(FSR_MSG_STOP));
    EXPECT_NE(std::string::npos, log().find("Restore failed"));
    EXPECT_NE(std::string::npos, jobFile().find("FINISHED"));
}

TEST_F(SessionQueueTest, FullQueueHoldsTheNextRequestAndDropsItOnStop) {
    ASSERT_NO_FATAL_FAILURE(holdProcessThread());
    sendSeeks(kQueueSlots);
    send(FSR_MSG_ARCHIVE_ID);  // no slot for this one
    ASSERT_TRUE(eventually([&] { return s->queued() >= kQueueSlots && sessionEnd->Pending() == 0; }));
    // The receive loop has it. Two more waits for a slot begin only after one of them ran out
    // without a slot, and a request queued without a slot would be in the queue by then.
    const unsigned long waits = s->freeSlots().waitsBegun();
    ASSERT_TRUE(eventually([&] { return s->freeSlots().waitsBegun() >= waits + 2 || s->queued() > kQueueSlots; }));
    EXPECT_EQ(kQueueSlots, s->queued());
    s->terminateOnFatalError();  // the receive loop ends while it waits for a slot
    letTheJobEnd();
    EXPECT_EQ(kQueueSlots, s->queued());
    s->finalize();
    EXPECT_EQ(std::vector<uint64_t>{FSR_MSG_ARCHIVE_ID}, s->arbiterSeen());
}

TEST_F(SessionQueueTest, StopReachesAFullQueue) {
    ASSERT_NO_FATAL_FAILURE(holdProcessThread());
    sendSeeks(kQueueSlots);
    ASSERT_TRUE(eventually([&] { return s->queued() == kQueueSlots; }));
    // The stop is served before the receiver waits for a slot: it frees the seeks' slots.
    send(FSR_MSG_STOP);
    ASSERT_TRUE(eventually([&] { return s->isStopReceived() == 1 && s->queued() == 1; }));
    send(FSR_MSG_RESTORE_END);
    letTheJobEnd();
    s->finalize();
    EXPECT_EQ((std::vector<uint64_t>{FSR_MSG_ARCHIVE_ID, FSR_MSG_STOP, FSR_MSG_RESTORE_END}), s->arbiterSeen());
    EXPECT_FALSE(contains(replies(20), FSR_MSG_RESTORE_END));
}

TEST_F(SessionQueueTest, FullSeekWindowHoldsEveryRequest) {
    // The window fills while the process thread serves a request (as the seek that fills it
    // would), so the thread meets the full window before it looks for the next request. The
    // held thread keeps the restore head alive every ten passes of its hold: from then on a
    // keep-alive is due at each such step.
    FclRestoreUNIX* c = SessionProbe::getInternal(*s);
    TestSession* session = s.get();
    whileServingArchiveId = [c, session] {
        c->m_seeksSent.store(c->m_seeksAllowed.load());
        c->m_suspendReasons.store(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_WINDOW_FULL);
        session->keepAliveDueAtOnce();
    };
    gate.open();
    send(FSR_MSG_ARCHIVE_ID);
    send(FSR_MSG_RESTORE_END);
    // Both requests are in: each one taken or queued.
    ASSERT_TRUE(eventually([&] { return s->arbiterSeen().size() + s->queued() == 2; }));
    // Its keep-alive (there is no restore head to take it) shows that the held thread went ten
    // times round its hold; a request taken meanwhile would be in the arbiter's list by then.
    ASSERT_TRUE(
        eventually([&] { return has(log(), "Failed to Send Keep Alive Message") || s->arbiterSeen().size() > 1; }));
    EXPECT_EQ(1u, s->queued());                                // not even restore end is taken
    c->m_seeksAllowed.fetch_add(c->m_seekMarkerBatch.load());  // a probe reply came back
    letTheJobEnd();
    s->finalize();
    EXPECT_EQ(0, c->m_suspendReasons.load());
    EXPECT_EQ((std::vector<uint64_t>{FSR_MSG_ARCHIVE_ID, FSR_MSG_RESTORE_END}), s->arbiterSeen());
}

TEST_F(SessionTest, ReceiveErrorEndsTheLoopOnceAndDetachesTheWorkers) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    sessionEnd->FailNextReceive("wire cut");
    s.receiveRestoreMsgs();
    EXPECT_TRUE(FclRestore::suddenExitFlag.load());
    EXPECT_EQ(1, s.isFatal());
    std::vector<uint64_t> r = replies(20);
    EXPECT_EQ(1, std::count(r.begin(), r.end(), FSR_MSG_FAILURE));
    EXPECT_NE(std::string::npos, log().find("Error [wire cut] from CHbNetwork::ReceiveXDRMessage."));
    EXPECT_NE(std::string::npos, log().find("Exiting thread without waiting for children threads to complete ..."));
    s.finalize();
}

TEST_F(SessionTest, SendFailureIsReportedToTheCaller) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    sessionEnd->FailNextSend("peer gone");
    EXPECT_EQ(0, s.sendMsgToFIR(FSR_MSG_SUCCESS));
    EXPECT_EQ(1, s.sendMsgToFIR(FSR_MSG_SUCCESS));
    // The restore head is not connected before an archive file is opened.
    EXPECT_EQ(0, s.sendMsgToRestoreHead(FSR_MSG_KEEPALIVE));
    EXPECT_NE(std::string::npos, log().find("CHbNetwork::SendXDRMessage() returned error [peer gone]"));
    EXPECT_NE(std::string::npos, log().find("Could not send FSR_MSG_KEEPALIVE to Restore Head - not connected!"));
    EXPECT_EQ(0, s.isFatal());
    s.terminateOnFatalError();
    s.finalize();
}

TEST_F(SessionTest, KeepAliveReachesAnIdleRestoreHeadOnly) {
    writeArchive();
    writeSettings("[Hbd]\nnKEEPALIVEINTERVAL=1\n");
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    std::thread host([&] { s.receiveRestoreMsgs(); });
    // Nominal time stands still from the head's first use until the keep-alive has been judged,
    // however long the machine takes for it.
    FsrClock::setScale(0);
    FSROpenArchive open;
    open.archiveFileId = kArchiveFileId;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    ASSERT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE) == 1; }));
    // The restore head was just used: nothing goes out. The receive thread takes the second
    // keep-alive only when it is done with the first.
    send(FSR_MSG_KEEPALIVE);
    send(FSR_MSG_KEEPALIVE);
    auto received = [&] {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find("Received FSR_MSG_KEEPALIVE"); at != std::string::npos;
             at = l.find("Received FSR_MSG_KEEPALIVE", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return received() == 2; }));
    EXPECT_EQ(std::string::npos, log().find("Sent Keep Alive Message"));
    // 60 nominal seconds (the interval) pass in 0.6 s at this clock scale.
    const int64_t used = FsrClock::nowSeconds();
    FsrClock::setScale(clockScale());
    ASSERT_TRUE(eventually([&] { return FsrClock::nowSeconds() > used + 61; }));
    send(FSR_MSG_KEEPALIVE);
    EXPECT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_KEEPALIVE) >= 1; }));
    send(FSR_MSG_CLOSE_ARCHIVE);
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();
    EXPECT_FALSE(contains(s.arbiterSeen(), FSR_MSG_KEEPALIVE));
    EXPECT_FALSE(contains(replies(20), FSR_MSG_KEEPALIVE));
}

TEST_F(SessionTest, WaitArchiveClosedIsAnsweredAfterTheLastErrorReportReply) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    // Real time: the 180 s the session gives the reports cannot run out while the test looks.
    FsrScopedClockScale realTime(1.0);
    s.addPendingErrorReports(2);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    send(FSR_MSG_WAIT_ARCHIVE_CLOSED);
    FSRErrorReport rep;
    char path[] = "/data/lost";
    rep.path = path;
    send(FSR_MSG_ERROR_REPORT_7_0, &rep, sizeof(rep));
    ASSERT_TRUE(eventually([&] { return s.arbiterSeen().size() == 2; }));
    EXPECT_FALSE(contains(replies(5), FSR_MSG_WAIT_ARCHIVE_CLOSED));
    send(FSR_MSG_ERROR_REPORT_7_0, &rep, sizeof(rep));
    std::vector<uint64_t> r;
    ASSERT_TRUE(eventually([&] {
        for (uint64_t t : replies(0)) r.push_back(t);
        return contains(r, FSR_MSG_WAIT_ARCHIVE_CLOSED);
    }));
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();
    const std::string item = "/data/lost " + std::to_string(0x1700005e);
    EXPECT_EQ((std::vector<std::string>{item, item}), s.failedItems);
}

TEST_F(SessionTest, FailedPipelineReadStopsTheJobOnce) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    // No archive file is open, so the first read fails.
    ASSERT_TRUE(s.launchReadPipelineThread(FclRestore::readPipelineStatic));
    EXPECT_TRUE(eventually([&] { return s.waitForPLThreadToDie(); }));
    EXPECT_EQ(1, s.isFatal());
    std::vector<uint64_t> r = replies(20);
    EXPECT_EQ(1, std::count(r.begin(), r.end(), FSR_MSG_FATAL_ERROR));
    EXPECT_EQ(0u, s.getFailureText().find("Restore: Failed to get messages from the Datamover."));
    EXPECT_NE(std::string::npos, jobFile().find("PENDING_CAUSE 0x1700000a"));
    s.receiveRestoreMsgs();  // returns at once: the fatal stop set its flag
    s.finalize();
    EXPECT_FALSE(contains(replies(20), FSR_MSG_RESTORE_END));
}

namespace {
std::atomic<int> g_exitCalls{0};
void recordExit(int) { g_exitCalls++; }

class OpenFile : public FsRestoreObject {
public:
    // Made with its file: the identity is that of the file the item's open would have made.
    explicit OpenFile(std::string p) : m_path(std::move(p)) { m_madeKnown = ::lstat(m_path.c_str(), &m_made) == 0; }
    const std::string& getTranslatedPathname() override { return m_path; }
    int closeObject() override {
        closed = true;
        return 1;
    }
    // The file at its name stands for one the item's open made.
    bool madeUnfinishedAtName() const override { return true; }
    bool identityAtName(struct stat* st) const override {
        if (m_madeKnown) *st = m_made;
        return m_madeKnown;
    }
    bool closed = false;

private:
    std::string m_path;
    struct stat m_made {};
    bool m_madeKnown = false;
};
}  // namespace

TEST_F(SessionTest, FullDiskReportsTheItemAndEndsThroughTheExitCall) {
    FsrProcessExitHook previous = FsrSetProcessExitHook(recordExit);
    g_exitCalls = 0;
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    std::string partial = dir + "/partial";
    std::ofstream(partial) << "half";
    s.setOpenItem(new OpenFile(partial));
    int64_t took = 0;
    {
        FsrScopedClockScale realTime(1.0);  // so that the work itself is a small part of the measure
        const int64_t before = FsrClock::nowMs();
        s.processDiskFullError();
        took = FsrClock::nowMs() - before;
    }
    FsrSetProcessExitHook(previous);
    EXPECT_EQ(1, g_exitCalls.load());
    EXPECT_LT(took, 5000) << "nominal milliseconds: nothing to wait for before the end";
    {
        // The item that met the full disk is counted failed, once.
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_EQ(std::vector<std::string>{partial + " " + std::to_string(0x17000046)}, s.failedItems);
    }
    EXPECT_EQ(1, s.isFatal());
    EXPECT_NE(0, ::access(partial.c_str(), F_OK));  // the partial file is removed
    EXPECT_NE(std::string::npos, jobFile().find("PENDING_CAUSE 0x17000046 type=300 [" + partial + "]"));
    EXPECT_NE(std::string::npos, readFile(dir + "/log/events.log").find("0x17000046"));
    s.finalize();
}

TEST_F(SessionTest, DestroyingASessionWithAnOpenItemRemovesThePartialFile) {
    for (bool remove : {true, false}) {
        std::string partial = dir + "/partial";
        std::ofstream(partial) << "half";
        {
            TestSession s;
            OpenFile* ro = new OpenFile(partial);
            s.setOpenItem(ro);
            if (!remove) s.setRemovePartialFile(false);
        }
        EXPECT_EQ(remove, ::access(partial.c_str(), F_OK) != 0);
        ::unlink(partial.c_str());
    }
}

// A partial file is removed through the path-safety layer: a folder of its path swapped for a
// link to somewhere outside the destination since the item was opened is not followed.
TEST_F(SessionTest, APartialFileIsNeverRemovedThroughASwappedInLink) {
    FsrProcessExitHook previous = FsrSetProcessExitHook(recordExit);
    const std::string dest = dir + "/dest", outside = dir + "/outside";
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(outside.c_str(), (dest + "/sub").c_str()));
    const std::string victim = outside + "/partial";
    FsrRestorePathGuard::instance().beginJob(dest);
    for (const char* how : {"full disk", "session end"}) {
        std::ofstream(victim) << "not the job's";
        {
            TestSession s;
            s.setOpenItem(new OpenFile(dest + "/sub/partial"));
            if (std::string(how) == "full disk") {
                sendInit();
                ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
                s.processDiskFullError();
                s.finalize();
            }
        }
        EXPECT_EQ(0, ::access(victim.c_str(), F_OK)) << how << ": a file outside the destination was removed";
    }
    FsrRestorePathGuard::instance().endJob();
    FsrSetProcessExitHook(previous);
}

TEST_F(SessionTest, ArchiveFileThatCannotBeOpenedIsSkippedAndTheJobGoesOn) {
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    send(FSR_MSG_CLOSE_ARCHIVE);  // before any open: only logged
    FSROpenArchive open;
    open.archiveFileId = 99;  // not in the store
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();
    std::vector<uint64_t> r = replies(20);
    EXPECT_TRUE(contains(r, FSR_MSG_SUCCESS));
    EXPECT_TRUE(contains(r, FSR_MSG_RESTORE_END));
    EXPECT_EQ(0, SessionProbe::getArchiveOpen(s));
    EXPECT_EQ(0, s.pipelineRuns.load());
    EXPECT_FALSE(s.isCrossMachineRestore());
    EXPECT_NE(std::string::npos, readFile(dir + "/log/events.log").find("0x18000032"));
    EXPECT_NE(std::string::npos, log().find("Ignoring Close messages because no archive file is open."));
}

TEST_F(SessionTest, ArbiterAndUnrecognisedRequests) {
    writeArchive();
    // The arbiter consumes the open request: it is answered, and no archive file is opened.
    RestoreArbiter::setDefaultPolicy([](uint64_t type, bool* handled) {
        if (type == FSR_MSG_OPEN_ARCHIVE) *handled = true;
        return 0;
    });
    TestSession s;
    sendInit();
    ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
    replies(20);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    FSROpenArchive open;
    open.archiveFileId = kArchiveFileId;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    sendInit();  // a second init data is not expected any more
    send(FSR_MSG_SUCCESS);
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();
    std::vector<uint64_t> r = replies(20);
    EXPECT_EQ(1, std::count(r.begin(), r.end(), FSR_MSG_SUCCESS));
    EXPECT_TRUE(contains(r, FSR_MSG_RESTORE_END));
    EXPECT_EQ(0, s.pipelineRuns.load());
    EXPECT_EQ(0u, s.archive()->headRequests(FSR_MSG_OPEN_ARCHIVE));
    std::string events = readFile(dir + "/log/events.log");
    size_t first = events.find("0x1700000e");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, events.find("0x1700000e", first + 1));
}

TEST_F(SessionTest, PreOpenNotesTheArchiveFileKind) {
    struct Case {
        uint64_t type;
        bool snap;
        bool vmSnap;
    } cases[] = {{0, false, false}, {1, true, false}, {3, false, true}, {7, false, false}};
    for (const Case& c : cases) {
        TestSession s;
        sendInit();
        ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
        replies(20);
        FSRPreOpenArchive pre;
        pre.word0 = c.type;
        EXPECT_TRUE(s.OnMsgPreOpenArchive(&pre)) << c.type;
        EXPECT_EQ(c.snap, SessionProbe::getInternal(s)->m_isSnapArchiveFile) << c.type;
        EXPECT_EQ(c.vmSnap, (s.archive()->getOptions() & 0x40) != 0) << c.type;
        s.terminateOnFatalError();
        s.finalize();
    }
    EXPECT_NE(std::string::npos, log().find("Unknown Archive File Type in PreOpenArchive [7]"));
}

}  // namespace
