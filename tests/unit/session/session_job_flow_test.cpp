// A job from its parameters to restore end through the controller channel, and the seek path in
// detail: the seek window and its markers, holding and resuming the process thread, a stop while
// held, the restart skip, chunked opens, proxy seek batches and seek decisions.
#include <cstdlib>
#include <cstring>

#include "FsrJobOptions.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "SessionHarness.h"
#include "StreamBuilder.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "SessionProbe.h"

using namespace harness;

namespace {

const uint32_t kAfile = 7;
const char kKeepAliveSent[] = "Sent Keep Alive Message to FSRestoreHead";

class JobFlowTest : public Fixture {
protected:
    StreamBuilder stream{kAfile};
    uint64_t offA = 0, offB = 0;

    void writeArchive() {
        offA = stream.offset();
        stream.regularFile("/data/a", "alpha");
        offB = stream.offset();
        stream.regularFile("/data/b", "beta");
        stream.closeAfile();
        ASSERT_TRUE(stream.writeTo(dir + "/store"));
    }
    static FSRSeekArchive entryAt(uint64_t offset) {
        FSRSeekArchive e;
        e.offset = offset;
        return e;
    }
    // Parameters and one source path handed straight to the handlers (the process thread's role).
    void directJob(Session& s, uint64_t options, const char* dest = "") {
        FSRSetParams p;
        p.options = options;
        p.numSrcPaths = 1;
        p.destPath = const_cast<char*>(dest);
        ASSERT_TRUE(s.OnMsgSetParams(&p));
        char path[] = "/data";
        FSRSrcPath sp(0, 0, path);
        ASSERT_TRUE(s.OnMsgSrcPath(&sp));
        ASSERT_NE(nullptr, SessionProbe::getFactory(s));
    }
    void directOpen(Session& s) {
        FSROpenArchive open;
        open.archiveFileId = kAfile;
        ASSERT_TRUE(s.OnMsgOpenArchive(&open));
        ASSERT_EQ(1, SessionProbe::getArchiveOpen(s));
    }
    void directEnd(Session& s) {
        s.openGate();
        s.OnMsgCloseArchive();
        s.OnMsgRestoreEnd();
        s.finalize();
    }
};

TEST_F(JobFlowTest, ScriptedJobRestoresSelectedItemsAndWritesTheResultsFile) {
    writeArchive();
    Session s;
    start(s);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    sendParams(FSR_OPT_RESULT_LINES | FSR_OPT_DEST_GIVEN, 2, (dir + "/dest").c_str());
    sendSrcPath(0, "/data");
    sendSrcPath(1, "/other");
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    FSRSeekArchiveArray seeks;
    seeks.entries = {entryAt(offA), entryAt(offB)};
    send(FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof(seeks));
    send(FSR_MSG_CLOSE_ARCHIVE);
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();

    std::vector<uint64_t> r = replies(20);
    EXPECT_TRUE(contains(r, FSR_MSG_SUCCESS));
    EXPECT_TRUE(contains(r, FSR_MSG_RESTORE_END));
    EXPECT_EQ(0, s.isFatal());
    EXPECT_NE(nullptr, SessionProbe::getFactory(s));
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_HDR, PL_DATA, PL_FS_EOF}), s.seen());
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_CLOSE_ARCHIVE));
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_RESTORE_END));
    EXPECT_EQ(2, SessionProbe::getCurrentFileNumber(s));
    EXPECT_EQ(1, s.finalProgress.load());

    const std::string pid = std::to_string(getpid());
    std::vector<std::string> l = lines(readFile(resultsDir() + "/RestoreResults.txt"));
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ("BeginIndexedRestore pid:" + pid, l.front());
    EXPECT_EQ("EndIndexedRestore pid:" + pid, l.back());

    // A record that comes after restore end closed the file writes nothing.
    const std::string before = readFile(resultsDir() + "/RestoreResults.txt");
    s.HandleRestoreFileUpdate("/data/late", 0, nullptr, std::string());
    EXPECT_EQ(before, readFile(resultsDir() + "/RestoreResults.txt"));
    EXPECT_TRUE(has(log(), "Same-machine restore: srcMach = client1 destMach = client1"));
    EXPECT_FALSE(s.isCrossMachineRestore());
}

// Restore end stops the receive loop at once: the loop does not wait out its receive's time-out
// (here 30,000 nominal seconds, five minutes of real time under the test clock) and then pause.
TEST_F(JobFlowTest, RestoreEndEndsTheReceiveLoopAtOnce) {
    writeArchive();
    Session s;
    start(s);
    sessionEnd->SetTimeUnitMs(30000000);
    std::thread host([&] { s.receiveRestoreMsgs(); });
    sendParams(FSR_OPT_RESULT_LINES | FSR_OPT_DEST_GIVEN, 1, (dir + "/dest").c_str());
    sendSrcPath(0, "/data");
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    FSRSeekArchiveArray seeks;
    seeks.entries = {entryAt(offA)};
    send(FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof(seeks));
    send(FSR_MSG_CLOSE_ARCHIVE);
    send(FSR_MSG_RESTORE_END);
    const auto sent = std::chrono::steady_clock::now();
    host.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    s.finalize();
    EXPECT_LT(secs, static_cast<double>(kHangBound.count())) << "the loop waited out its receive";
    EXPECT_EQ(1, SessionProbe::getCurrentFileNumber(s));
    EXPECT_TRUE(contains(replies(20), FSR_MSG_RESTORE_END));
}

// Result lines recorded before a controller stop or a fatal stop are in the results file as soon
// as the stop is taken, not only when the job's end closes the file.
TEST_F(JobFlowTest, StopsWriteOutTheResultLinesRecordedSoFar) {
    const struct {
        const char* name;
        bool fatal;
    } cases[] = {{"controller stop", false}, {"fatal stop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FsrRemoveTree(resultsDir()));
        Session s;
        start(s);
        directJob(s, FSR_OPT_RESULT_LINES | FSR_OPT_DEST_GIVEN, (dir + "/dest").c_str());
        s.HandleRestoreFileUpdate("/data/before-stop", 0, nullptr, std::string());
        if (c.fatal)
            s.terminateOnFatalError();
        else
            s.processStopMsg();
        EXPECT_TRUE(has(readFile(resultsDir() + "/RestoreResults.txt"), "/data/before-stop"));
        s.finalize();
    }
}

TEST_F(JobFlowTest, WindowWithCustomBatchHoldsUntilAProbeReplyWidensIt) {
    // A keep-alive interval of a minute: the held process thread shows that it still holds by
    // keeping the idle head alive.
    writeSettings("[FileSystemAgent]\nnSeekMarkerBatchSize=4\n[Hbd]\nnKEEPALIVEINTERVAL=1\n");
    writeArchive();
    Session s;
    start(s, 29, nullptr, "client2");
    s.closeGate();
    std::thread host([&] { s.receiveRestoreMsgs(); });
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    FSRSeekArchiveArray empty;
    for (int i = 0; i < 9; ++i) send(FSR_MSG_SEEK_TO_OFFSET, &empty, sizeof(empty));

    // The hold is raised just after the eighth seek goes out, and then logged: wait for it rather
    // than race it.
    ASSERT_TRUE(awaitLog("Suspending restore message processor, reason=1"));
    ASSERT_EQ(8, SessionProbe::getInternal(s)->m_seeksSent.load());
    // The head counts a request only when its pipeline pumps it, and the pipeline may be parked at
    // the closed gate with the second marker still in the channel: check that the session sent it.
    ASSERT_TRUE(has(log(), "Sending seek marker, num-msgs=8"));
    EXPECT_EQ(1, SessionProbe::getInternal(s)->m_suspendReasons.load());
    EXPECT_EQ(8, SessionProbe::getInternal(s)->m_seeksAllowed.load());
    // Only the hold sends a keep-alive now, after ten of its passes at least and a minute of the
    // head's idleness: the ninth seek has waited that long.
    auto keepAlives = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(kKeepAliveSent); at != std::string::npos; at = text.find(kKeepAliveSent, at + 1))
            ++n;
        return n;
    };
    const size_t before = keepAlives(log());
    ASSERT_TRUE(awaitLog([&](const std::string& text) { return keepAlives(text) > before; }))
        << "the hold never kept the head alive";
    EXPECT_EQ(8, SessionProbe::getInternal(s)->m_seeksSent.load()) << "the ninth seek waits for a probe reply";

    s.openGate();
    ASSERT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_SEEK_TO_OFFSET) == 9; }));
    EXPECT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_PROBE_RST_HEAD) == 2; }));
    EXPECT_TRUE(eventually([&] { return s.tokens().size() == 2; }));
    EXPECT_EQ((std::vector<uint64_t>{4, 8}), s.tokens());
    // Each probe reply widens the window when the pipeline thread handles it.
    EXPECT_TRUE(eventually([&] { return SessionProbe::getInternal(s)->m_seeksAllowed.load() == 16; }));
    send(FSR_MSG_CLOSE_ARCHIVE);
    send(FSR_MSG_RESTORE_END);
    host.join();
    s.finalize();
    EXPECT_EQ(0, s.isFatal());
    EXPECT_TRUE(s.isCrossMachineRestore());
    std::string lg = log();
    EXPECT_TRUE(has(lg, "Suspending seek forwarding, seeks sent=8, seeks allowed=8"));
    EXPECT_TRUE(has(lg, "Suspending restore message processor, reason=1"));
    EXPECT_TRUE(has(lg, "Sending seek marker, num-msgs=4"));
}

TEST_F(JobFlowTest, DefaultWindowSendsAMarkerEvery4096SeeksAndAllowsTwoBatches) {
    writeArchive();
    Session s;
    start(s);
    s.closeGate();
    directOpen(s);
    FSRSeekArchiveArray empty;
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(s.OnMsgSeekToOffset(&empty));
    EXPECT_EQ(0, SessionProbe::getInternal(s)->m_suspendReasons.load());
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(s.OnMsgSeekToOffset(&empty));
    EXPECT_EQ(8192, SessionProbe::getInternal(s)->m_seeksSent.load());
    EXPECT_EQ(1, SessionProbe::getInternal(s)->m_suspendReasons.load()) << "the 8192nd seek holds the process thread";
    EXPECT_EQ(8192, SessionProbe::getInternal(s)->m_seeksAllowed.load());
    ASSERT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_PROBE_RST_HEAD) >= 1; }));
    s.openGate();
    ASSERT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_PROBE_RST_HEAD) == 2; }));
    ASSERT_TRUE(eventually([&] { return s.tokens().size() == 2; }));
    EXPECT_EQ((std::vector<uint64_t>{4096, 8192}), s.tokens());
    EXPECT_EQ(16384, SessionProbe::getInternal(s)->m_seeksAllowed.load());
    // The process thread sees forwarded < allowed and resumes.
    EXPECT_TRUE(eventually([&] { return SessionProbe::getInternal(s)->m_suspendReasons.load() == 0; }));
    directEnd(s);
}

TEST_F(JobFlowTest, StopWhileTheWindowHoldsEndsTheJob) {
    writeSettings("[FileSystemAgent]\nnSeekMarkerBatchSize=4\n");
    writeArchive();
    Session s;
    start(s);
    s.closeGate();
    std::thread host([&] { s.receiveRestoreMsgs(); });
    FSROpenArchive open;
    open.archiveFileId = kAfile;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof(open));
    FSRSeekArchiveArray empty;
    for (int i = 0; i < 10; ++i) send(FSR_MSG_SEEK_TO_OFFSET, &empty, sizeof(empty));
    ASSERT_TRUE(eventually([&] { return SessionProbe::getInternal(s)->m_suspendReasons.load() == 1; }));
    send(FSR_MSG_STOP);
    // No probe reply gets through (the gate is closed): only the stop can release the hold.
    ASSERT_TRUE(eventually([&] { return SessionProbe::getInternal(s)->m_suspendReasons.load() == 0; }));
    s.openGate();
    send(FSR_MSG_RESTORE_END);  // the controller winds the job down
    host.join();
    s.finalize();
    EXPECT_EQ(1, s.isStopReceived());
    EXPECT_EQ(8u, s.archive()->headRequests(FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_STOP));
    EXPECT_FALSE(contains(replies(20), FSR_MSG_RESTORE_END));
    EXPECT_TRUE(has(log(), "Stop received, seek forwarding no longer held"));
}

// A stop taken while an archive file is being opened holds for the pipeline thread the open
// launches after it: that thread ends at once, reading nothing, rather than waiting on a stream
// the stop ended (the archive file's close would wait for it without end).
TEST_F(JobFlowTest, AStopTakenBeforeAnOpenLaunchesItsPipelineEndsThatPipeline) {
    writeArchive();
    Session s;
    start(s);
    directJob(s, FSR_OPT_RESULT_LINES | FSR_OPT_DEST_GIVEN, (dir + "/dest").c_str());
    // The stop comes after the open looked for one and before it launches the pipeline thread.
    s.archive()->setOpenHook([&] { s.processStopMsg(); });
    directOpen(s);
    EXPECT_TRUE(s.waitForPLThreadToDie()) << "the pipeline launched after the stop reads on";
    EXPECT_TRUE(FsrIsAbsent(dir + "/dest/data/a"));
    directEnd(s);
    EXPECT_EQ(1, s.isStopReceived());
}

TEST_F(JobFlowTest, RestartSkipHoldsBackWholeRequestsUntilTheRestartNumber) {
    Session s;
    start(s);
    directJob(s, 0x2);
    s.setArchiveOpen(1);
    s.setRestartFileNumber(250);
    FSRSeekArchiveArray hundred;
    hundred.entries.resize(100);
    EXPECT_FALSE(s.OnMsgSeekToOffset(&hundred));
    EXPECT_FALSE(s.OnMsgSeekToOffset(&hundred));
    EXPECT_EQ(0, SessionProbe::getInternal(s)->m_seeksSent.load());
    EXPECT_TRUE(s.OnMsgSeekToOffset(&hundred)) << "the request reaching 300 is forwarded whole";
    EXPECT_EQ(1, SessionProbe::getInternal(s)->m_seeksSent.load());
    EXPECT_EQ(300, SessionProbe::getCurrentFileNumber(s));
    EXPECT_TRUE(s.items().empty()) << "held-back entries are not recorded";
    EXPECT_TRUE(has(log(), "Current file number = 200 < restart file number = 250"));
    s.setArchiveOpen(0);
    s.finalize();
}

TEST_F(JobFlowTest, SeeksWithoutAnOpenArchiveFileCountAsFailedItems) {
    Session s;
    start(s);
    FSRSeekArchiveArray three;
    three.entries.resize(3);
    EXPECT_TRUE(s.OnMsgSeekToOffset(&three));
    EXPECT_EQ(3u, s.getStatistics()->getNumFilesFailed());
    EXPECT_EQ(0, s.isFatal());
    s.setFailOnSeekFailure(1);
    EXPECT_TRUE(s.OnMsgSeekToOffset(&three));
    EXPECT_EQ(6u, s.getStatistics()->getNumFilesFailed()) << "still counted when the job stops";
    EXPECT_EQ(1, s.isFatal());
    s.finalize();
}

TEST_F(JobFlowTest, OpenChunkForwardsOnlyTheBytesThatArrived) {
    writeArchive();
    Session s;
    start(s);
    // Before any open the chunk is noted and still forwarded (the head is not connected yet).
    FSROpenChunk early;
    early.words[4] = 5;
    EXPECT_TRUE(s.OnMsgOpenChunk(&early));
    EXPECT_EQ(5, s.getCurrentChunkId());
    EXPECT_TRUE(has(log(), "recd the open chunk message and the arch file is not open yet."));

    directOpen(s);
    struct Case {
        uint32_t announced;
        size_t arrived;
        uint32_t forwarded;
    } cases[] = {{10, 10, 10}, {1000, 10, 10}, {64, 0, 0}};
    long long id = 40;
    for (const Case& c : cases) {
        // Exactly the bytes that arrived: reading past them is caught by the address checker.
        std::unique_ptr<unsigned char[]> block(new unsigned char[sizeof(FSROpenChunk) + c.arrived]());
        FSROpenChunk rec;
        rec.words[4] = static_cast<uint64_t>(++id);
        rec.words[10] = c.announced;
        std::memcpy(block.get(), &rec, sizeof(rec));
        s.setCurrentMsgLength(sizeof(FSROpenChunk) + c.arrived);
        FSROpenChunk* msg = reinterpret_cast<FSROpenChunk*>(block.get());
        EXPECT_TRUE(s.OnMsgOpenChunk(msg));
        EXPECT_EQ(c.forwarded, msg->followingDataLength()) << c.announced << " announced";
        EXPECT_EQ(id, s.getCurrentChunkId());
    }
    EXPECT_TRUE(eventually([&] { return s.archive()->headRequests(FSR_MSG_OPEN_CHUNK) == 3; }));
    directEnd(s);
}

TEST_F(JobFlowTest, ProxySeekBatchesFlushWhenFullAndAtCloseEvenWhenAFlushFails) {
    writeArchive();
    Session s;
    start(s);
    directJob(s, 0x2);
    s.setProxyDestination(true);
    directOpen(s);
    FclRestoreUNIX* c = SessionProbe::getInternal(s);

    FSRSeekArchiveArray_10 first;
    first.entries.resize(17);
    for (size_t i = 0; i < first.entries.size(); ++i) {
        first.entries[i].offset = 1000 + i;
        first.entries[i].linkName = strdup(("/l" + std::to_string(i)).c_str());
        first.entries[i].extraId = i;
    }
    EXPECT_TRUE(s.OnMsgSeekToOffset10(&first));
    EXPECT_EQ(1, c->m_seeksSent.load()) << "the first sixteen went out";
    ASSERT_EQ(1u, c->m_seekBatch.count());
    EXPECT_EQ(1016u, c->m_seekBatch.entries[0].offset) << "the seventeenth starts the next batch";
    EXPECT_STREQ("/l16?16", c->m_seekBatch.entries[0].name);

    FSRSeekArchiveArray_10 same;
    same.entries.resize(1);
    same.entries[0].offset = 1016;
    EXPECT_TRUE(s.OnMsgSeekToOffset10(&same));
    ASSERT_EQ(2u, c->m_seekBatch.count());
    EXPECT_EQ(SEEK_ARCHIVE_PRE_HDR_HOLD, c->m_seekBatch.entries[0].flags & SEEK_ARCHIVE_PRE_HDR_HOLD);
    EXPECT_EQ(nullptr, c->m_seekBatch.entries[1].name);

    // The flush at close is held back by the restart skip: the batch is still emptied and the
    // close still reaches the restore head.
    s.setRestartFileNumber(1000);
    EXPECT_FALSE(s.OnMsgCloseArchive());
    EXPECT_EQ(0u, c->m_seekBatch.count());
    EXPECT_EQ(1u, s.archive()->headRequests(FSR_MSG_CLOSE_ARCHIVE));
    s.OnMsgRestoreEnd();
    s.finalize();
}

TEST_F(JobFlowTest, SeekDecisionsSettleItemsWithoutReadingThem) {
    SeekDecisionScripted::Shared decider;
    decider.skip["\\skip\\me"] = {0x17000099, ""};
    decider.skip["/renamed"] = {0x1700009a, "/dest/new-name"};
    SeekDecisionFactoryObj::setDecidingMaker(
        [&](FsRestoreObjectsFactory*, FclRestore*) { return new SeekDecisionScripted(&decider); });
    writeArchive();
    {
        Session s;
        start(s);
        directJob(s, 0);
        directOpen(s);
        ASSERT_NE(nullptr, SessionProbe::getSeekDecision(s));
        EXPECT_TRUE(s.getStatistics()->isMultiThreadModeOn());

        FSRSeekArchiveArray_10_V2 req;
        req.entries.resize(4);
        const char* paths[] = {"\\skip\\me", "/read", "/renamed", "/extent"};
        for (size_t i = 0; i < 4; ++i) {
            req.entries[i].base.path = strdup(paths[i]);
            req.entries[i].base.offset = offA;
            req.entries[i].base.size = 10 * (i + 1);
            req.entries[i].seekInfo[0] = 70 + i;
        }
        req.entries[3].base.flags = SEEK_ARCHIVE_EXTENT_800;
        EXPECT_TRUE(s.OnMsgSeekToOffset10V2(&req));
        EXPECT_EQ(1, SessionProbe::getInternal(s)->m_seeksSent.load()) << "one request with the entries to read";
        EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"skip\\me", 0x17000099}, {"/dest/new-name", 0x1700009a}}),
                  s.items());
        {
            std::lock_guard<std::mutex> g(decider.lock);
            EXPECT_EQ((std::vector<std::string>{"\\skip\\me", "/read", "/renamed"}), decider.asked)
                << "an extent entry is never put to the decider";
            EXPECT_EQ((std::vector<uint64_t>{70, 71, 72}), decider.extraInfo);
        }

        FSRSeekArchiveArray_10 settled;
        settled.entries.resize(1);
        settled.entries[0].path = strdup("\\skip\\me");
        EXPECT_TRUE(s.OnMsgSeekToOffset10(&settled));
        EXPECT_EQ(1, SessionProbe::getInternal(s)->m_seeksSent.load()) << "nothing is forwarded";
        EXPECT_EQ(3u, s.items().size());

        directOpen(s);  // a second open keeps the object
        EXPECT_EQ(1, decider.made);
        directEnd(s);
        EXPECT_EQ(1, decider.restoreEnds);
        EXPECT_EQ(0, decider.destroyed);
    }
    EXPECT_EQ(1, decider.destroyed) << "the session destroys its decision object";
    SeekDecisionFactoryObj::setDecidingMaker(nullptr);
}

TEST_F(JobFlowTest, MissingOutOfPlaceDestinationGetsANonDecidingObject) {
    SeekDecisionScripted::Shared decider;
    SeekDecisionFactoryObj::setDecidingMaker(
        [&](FsRestoreObjectsFactory*, FclRestore*) { return new SeekDecisionScripted(&decider); });
    writeArchive();
    Session s;
    start(s);
    directJob(s, FSR_OPT_DEST_GIVEN, (dir + "/missing").c_str());
    directOpen(s);
    ASSERT_NE(nullptr, SessionProbe::getSeekDecision(s));
    EXPECT_FALSE(SessionProbe::getSeekDecision(s)->isEnabled());
    EXPECT_EQ(0, decider.made);
    EXPECT_TRUE(s.getStatistics()->isMultiThreadModeOn());
    directEnd(s);
    SeekDecisionFactoryObj::setDecidingMaker(nullptr);
}

TEST_F(JobFlowTest, AFailedOpenAnswersByTheJobsOptions) {
    struct Case {
        uint64_t options;
        uint64_t answer;
        bool fatal;
    } cases[] = {
        {0, FSR_MSG_SUCCESS, false},
        {0x4000000, FSR_MSG_FAILURE, false},
        {FSR_OPT_INDEX_CACHE, FSR_MSG_FAILURE, true},
    };
    for (const Case& c : cases) {
        Session s;
        start(s);
        FSRSetParams p;
        p.options = c.options;
        s.OnMsgSetParams(&p);
        FSROpenArchive open;
        open.archiveFileId = 12345;
        s.OnMsgOpenArchive(&open);
        EXPECT_EQ(std::vector<uint64_t>{c.answer}, replies(20)) << std::hex << c.options;
        EXPECT_EQ(c.fatal ? 1 : 0, s.isFatal());
        EXPECT_EQ(0, SessionProbe::getArchiveOpen(s));
        // A close before any successful open is only noted.
        EXPECT_TRUE(s.OnMsgCloseArchive());
        s.finalize();
    }
    EXPECT_TRUE(has(log(), "Ignoring Close messages because no archive file is open."));
    EXPECT_TRUE(has(readFile(dir + "/log/events.log"), "0x18000032"));
}

// A setting the job could not read (its settings file turned into something that is not a regular
// file while the job ran) is not taken as absent in silence: the job's end names it in the log and
// among what the job did not act on, which the host shows as a reason.
TEST_F(JobFlowTest, ASettingThatCannotBeReadIsNamedAtTheJobsEnd) {
    writeArchive();
    Session s;
    start(s);
    directJob(s, FSR_OPT_RESULT_LINES | FSR_OPT_DEST_GIVEN, (dir + "/dest").c_str());
    ASSERT_EQ(0, ::unlink((dir + "/settings").c_str()));
    ASSERT_EQ(0, ::mkfifo((dir + "/settings").c_str(), 0600));
    directOpen(s);  // the archive file's open reads the stream hold
    directEnd(s);
    const std::string named = "the setting [Datamover] nHoldAfterItems (" + std::string(std::strerror(EINVAL)) +
                              ") could not be read; the job took its default";
    const std::vector<std::string> notes = s.getOptionsNotActed();
    EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), named)) << ::testing::PrintToString(notes);
    EXPECT_TRUE(has(log(), "The setting [Datamover] nHoldAfterItems (" + std::string(std::strerror(EINVAL)) +
                               ") could not be read; the job took its default"));
}

}  // namespace
