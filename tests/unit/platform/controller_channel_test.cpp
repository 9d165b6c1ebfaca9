// The controller connection delivers deep-copied records in order, its time-outs and injected
// failures work, and the scripted controller plays a job and records the session's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "StreamBuilder.h"
#include "FsrTempTree.h"
#include "FsrTestWait.h"
#include "net/CHbNetwork.h"
#include "net/ScriptedController.h"
#include "pipeline/ArchiveFormat.h"
#include "threads/FsrClock.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

bool sendRec(CHbNetwork& end, uint64_t type, void* rec = nullptr, uint32_t len = 0) {
    hbsDatabuf b(rec, len);
    bool timedOut = false;
    return end.SendXDRMessage(type, rec ? &b : nullptr, 0, -1, &timedOut) == 0;
}

TEST(ControllerChannel, RecordsArriveInOrderAsDeepCopies) {
    auto ends = CHbNetwork::CreatePair("test");
    {
        // The sender's strings are gone before the receiver looks.
        std::string dest = "/restore/here", src = "/data/a b";
        FSRSetParams params;
        params.destPath = &dest[0];
        params.numSrcPaths = 1;
        params.options = 0x28;
        ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_SET_PARAMS, &params, sizeof params));
        FSRSrcPath sp(0, 2, &src[0]);
        ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_SRC_PATH, &sp, sizeof sp));
        FSRSeekArchiveArray seeks;
        for (uint64_t o : {100u, 200u}) {
            FSRSeekArchive e;
            e.offset = o;
            e.name = strdup(("item" + std::to_string(o)).c_str());
            seeks.entries.push_back(e);
        }
        ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_SEEK_TO_OFFSET, &seeks, 16));
        ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_CLOSE_ARCHIVE));
        dest.assign(dest.size(), 'X');
        src.assign(src.size(), 'Y');
    }
    ASSERT_EQ(4u, ends.second->Pending());
    bool timedOut = false;
    uint64_t type = 0;

    // A record that fits the caller's block is copied into it; its strings live until the free.
    FSRSetParams local;
    hbsDatabuf_v2 buf(&local, sizeof local);
    ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));
    EXPECT_EQ(FSR_MSG_SET_PARAMS, type);
    EXPECT_EQ(&local, buf.data);
    EXPECT_STREQ("/restore/here", local.destPath);
    EXPECT_EQ(0x28u, local.options);
    EXPECT_EQ(0, ends.second->FreeReceivedMessage(type, &buf));
    EXPECT_EQ(&local, buf.data);

    // A block too short for the record: data points at the channel's copy until the free, then
    // the caller's block is back.
    unsigned char tiny[8];
    hbsDatabuf_v2 small(tiny, sizeof tiny);
    ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &small, 0, -1, &timedOut));
    EXPECT_EQ(FSR_MSG_SRC_PATH, type);
    ASSERT_NE(static_cast<void*>(tiny), small.data);
    auto* gotPath = static_cast<FSRSrcPath*>(small.data);
    EXPECT_EQ(2u, gotPath->stripLevel);
    EXPECT_STREQ("/data/a b", gotPath->path);
    // A queued copy of the buffer object carries the message; freeing it gives the block back.
    hbsDatabuf_v2* queued = new hbsDatabuf_v2(small);
    EXPECT_EQ(0, ends.second->FreeReceivedMessage(type, queued));
    EXPECT_EQ(static_cast<void*>(tiny), queued->data);
    delete queued;

    unsigned char scratch[128] = {};
    hbsDatabuf_v2 s(scratch, sizeof scratch);
    ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &s, 0, -1, &timedOut));
    EXPECT_EQ(FSR_MSG_SEEK_TO_OFFSET, type);
    const auto* arr = static_cast<const FSRSeekArchiveArray*>(s.data);
    ASSERT_EQ(2u, arr->count());
    EXPECT_EQ(200u, arr->entries[1].offset);
    EXPECT_STREQ("item200", arr->entries[1].name);
    ends.second->FreeReceivedMessage(type, &s);

    hbsDatabuf_v2 none;
    ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &none, 0, -1, &timedOut));
    EXPECT_EQ(FSR_MSG_CLOSE_ARCHIVE, type);
    EXPECT_EQ(0u, none.length);
    ends.second->FreeReceivedMessage(type, &none);
}

// Holds tells whether a message of a type waits at this end: messages sent to the other end and
// messages already received do not count, and two of a type count until both are received.
TEST(ControllerChannel, HoldsSeesOnlyWaitingMessagesOfThisEnd) {
    auto ends = CHbNetwork::CreatePair("test");
    EXPECT_FALSE(ends.second->Holds(FSR_MSG_STOP));
    ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_KEEPALIVE));
    ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_STOP));
    ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_STOP));
    EXPECT_TRUE(ends.second->Holds(FSR_MSG_STOP));
    EXPECT_TRUE(ends.second->Holds(FSR_MSG_KEEPALIVE));
    EXPECT_FALSE(ends.second->Holds(FSR_MSG_SUCCESS));
    EXPECT_FALSE(ends.first->Holds(FSR_MSG_STOP));
    const uint64_t expected[] = {FSR_MSG_KEEPALIVE, FSR_MSG_STOP, FSR_MSG_STOP};
    const bool stopStillHeld[] = {true, true, false};
    for (size_t i = 0; i < 3; ++i) {
        uint64_t type = 0;
        bool timedOut = false;
        hbsDatabuf_v2 buf;
        ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, 0, &timedOut));
        EXPECT_EQ(expected[i], type);
        ends.second->FreeReceivedMessage(type, &buf);
        EXPECT_EQ(stopStillHeld[i], ends.second->Holds(FSR_MSG_STOP)) << i;
    }
    EXPECT_FALSE(ends.second->Holds(FSR_MSG_KEEPALIVE));
}

TEST(ControllerChannel, TimeOutsAndClosing) {
    auto ends = CHbNetwork::CreatePair("test");
    ends.second->SetTimeUnitMs(20);
    uint64_t type = 0;
    bool timedOut = false;
    hbsDatabuf_v2 buf;
    // Time-out 1 (one unit of 20 ms): a time-out, told apart from an error.
    auto t0 = Clock::now();
    EXPECT_EQ(-1, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_GE(msSince(t0), 15);
    EXPECT_LT(msSince(t0), 60000);
    // Time-out 0 only looks.
    EXPECT_EQ(-1, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, 0, &timedOut));
    EXPECT_TRUE(timedOut);
    // Time-out -1 waits for a message from another thread...
    const pid_t receiver = FsrThreadId();
    std::thread sender([&] {
        EXPECT_TRUE(FsrAwaitThreadAsleep(receiver));
        sendRec(*ends.first, FSR_MSG_KEEPALIVE);
    });
    EXPECT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));
    EXPECT_EQ(FSR_MSG_KEEPALIVE, type);
    ends.second->FreeReceivedMessage(type, &buf);
    sender.join();
    // ...or until the channel closes: an error, not a time-out.
    std::thread closer([&] {
        EXPECT_TRUE(FsrAwaitThreadAsleep(receiver));
        ends.first->Close();
    });
    t0 = Clock::now();
    EXPECT_EQ(-1, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_LT(msSince(t0), 60000);
    closer.join();
    EXPECT_NE(std::string::npos, ends.second->GetLastErrorText().find("closed"));
    EXPECT_FALSE(sendRec(*ends.second, FSR_MSG_SUCCESS));
}

// A wake ends one wait of this end's receiver as a time-out: a receive (even one without a
// time-out) or a doze, whether it is waiting already or comes after the wake. A message waiting
// is still received first, and the other end's receiver is not woken.
TEST(ControllerChannel, WakeEndsOneWaitOfThisEndOnly) {
    auto ends = CHbNetwork::CreatePair("test");
    CHbNetwork& end = *ends.second;
    end.SetTimeUnitMs(600000);  // ten minutes per unit: only the wake can end these waits in time
    uint64_t type = 0;
    bool timedOut = false;
    hbsDatabuf_v2 buf;
    const pid_t receiver = FsrThreadId();
    for (int timeout : {1, -1}) {
        SCOPED_TRACE(timeout);
        std::thread waker([&] {
            EXPECT_TRUE(FsrAwaitThreadAsleep(receiver));  // woken while it waits
            end.WakeReceiver();
        });
        auto t0 = Clock::now();
        EXPECT_EQ(-1, end.ReceiveXDRMessage(nullptr, &type, &buf, 0, timeout, &timedOut));
        EXPECT_TRUE(timedOut);
        EXPECT_LT(msSince(t0), 60000);
        waker.join();
    }
    // Woken before it waits: the next receive answers at once, the one after waits again.
    end.SetTimeUnitMs(20);
    end.WakeReceiver();
    auto t0 = Clock::now();
    EXPECT_EQ(-1, end.ReceiveXDRMessage(nullptr, &type, &buf, 0, 6000, &timedOut));  // two minutes
    EXPECT_TRUE(timedOut);
    EXPECT_LT(msSince(t0), 60000);
    t0 = Clock::now();
    EXPECT_EQ(-1, end.ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_GE(msSince(t0), 15);
    // A waiting message comes first; the wake then ends the next wait.
    ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_KEEPALIVE));
    end.WakeReceiver();
    EXPECT_EQ(0, end.ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_EQ(FSR_MSG_KEEPALIVE, type);
    end.FreeReceivedMessage(type, &buf);
    EXPECT_TRUE(end.Doze(60000));
    // A doze runs its time without a wake; the other end is never woken by this end's wake.
    t0 = Clock::now();
    EXPECT_FALSE(end.Doze(20));
    EXPECT_GE(msSince(t0), 15);
    end.WakeReceiver();
    ends.first->SetTimeUnitMs(20);
    EXPECT_FALSE(ends.first->Doze(20));
    EXPECT_EQ(-1, ends.first->ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(end.Doze(60000));
}

// A wait for a pending message ends as a message arrives or the connection closes (not at the end
// of its time), answers at once when one waits already, takes nothing, and leaves a wake to the
// receiver; without either it runs its time and answers false.
TEST(ControllerChannel, WaitForAPendingMessageEndsWhenOneArrives) {
    uint64_t type = 0;
    bool timedOut = false;
    hbsDatabuf_v2 buf;
    struct Case {
        const char* what;
        std::function<void(CHbNetwork& from)> act;
    };
    const Case cases[] = {
        {"a message arrives", [](CHbNetwork& from) { sendRec(from, FSR_MSG_KEEPALIVE); }},
        {"the connection closes", [](CHbNetwork& from) { from.Close(); }},
    };
    const pid_t waiter = FsrThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ends = CHbNetwork::CreatePair("test");
        std::thread other([&] {
            EXPECT_TRUE(FsrAwaitThreadAsleep(waiter));  // the event comes while it waits
            c.act(*ends.first);
        });
        EXPECT_TRUE(ends.second->WaitPending(600000));  // ten minutes: only the event ends it in time
        other.join();
    }
    auto ends = CHbNetwork::CreatePair("test");
    CHbNetwork& end = *ends.second;
    auto t0 = Clock::now();
    EXPECT_FALSE(end.WaitPending(20));
    EXPECT_GE(msSince(t0), 15);
    // A message already waiting: at once, and it stays for the receiver; so does a wake.
    ASSERT_TRUE(sendRec(*ends.first, FSR_MSG_KEEPALIVE));
    end.WakeReceiver();
    EXPECT_TRUE(end.WaitPending(600000));
    EXPECT_EQ(1u, end.Pending());
    end.SetTimeUnitMs(20);
    EXPECT_EQ(0, end.ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_EQ(FSR_MSG_KEEPALIVE, type);
    end.FreeReceivedMessage(type, &buf);
    EXPECT_TRUE(end.Doze(600000));
}

TEST(ControllerChannel, InjectedFailuresSurfaceOnce) {
    auto ends = CHbNetwork::CreatePair("test");
    ends.first->FailNextSend("link down");
    EXPECT_FALSE(sendRec(*ends.first, FSR_MSG_SUCCESS));
    EXPECT_EQ("link down", ends.first->GetLastErrorText());
    EXPECT_EQ(0u, ends.second->Pending());
    EXPECT_TRUE(sendRec(*ends.first, FSR_MSG_SUCCESS));

    ends.second->FailNextReceive("");
    uint64_t type = 0;
    bool timedOut = true;
    hbsDatabuf_v2 buf;
    EXPECT_EQ(-1, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut));
    EXPECT_EQ(FSR_MSG_SUCCESS, type);
    ends.second->FreeReceivedMessage(type, &buf);
    EXPECT_STREQ("FSR_MSG_OPEN_ARCHIVE", HBS_FileSystemRestore_PM_STRING(FSR_MSG_OPEN_ARCHIVE));
    EXPECT_STREQ("FSR_MSG_UNKNOWN", HBS_PRIM_STRING(0x12345));
}

// A minimal session on the other end: answers the way the engine does and reports what it got.
class FakeSession {
public:
    // closeEarly: answers the wait for archive closed together with its restore end and closes
    // the connection at once, before the controller has asked for restore end.
    // initAfterKeepAlive: answers the init data only once a keep-alive has come, so the controller
    // is sure to wait for an answer however fast the machine is.
    explicit FakeSession(std::shared_ptr<CHbNetwork> end, bool closeEarly = false, bool initAfterKeepAlive = false)
        : m_end(std::move(end)), m_closeEarly(closeEarly), m_initAfterKeepAlive(initAfterKeepAlive) {
        m_end->SetTimeUnitMs(10);
        m_thread = std::thread([this] { run(); });
    }
    ~FakeSession() { join(); }
    // Ends the session thread; its records may be read afterwards.
    void join() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<uint64_t> received;
    std::vector<uint64_t> seekOffsets;
    std::string initSubclient;
    uint64_t initFiles = 0;
    std::string errorReplyPath;
    uint64_t initVer2BackupType = 0;

private:
    void send(uint64_t type, void* rec = nullptr, uint32_t len = 0) { sendRec(*m_end, type, rec, len); }
    void run() {
        bool waitingClose = false;
        bool initAnswerHeld = false;
        while (!m_stop) {
            uint64_t type = 0;
            bool timedOut = false;
            unsigned char block[128];
            hbsDatabuf_v2 buf(block, sizeof block);
            if (m_end->ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut) != 0) continue;
            received.push_back(type);
            switch (type) {
            case FSR_MSG_INIT_DATA: {
                auto* init = static_cast<FSRInitData*>(buf.data);
                initSubclient = init->subclientName;
                initFiles = init->numFilesToRestore;
                if (m_initAfterKeepAlive)
                    initAnswerHeld = true;
                else
                    send(FSR_MSG_SUCCESS);
                break;
            }
            case FSR_MSG_KEEPALIVE:
                if (initAnswerHeld) send(FSR_MSG_SUCCESS);
                initAnswerHeld = false;
                break;
            case FSR_MSG_OPEN_ARCHIVE: {
                send(FSR_MSG_SUCCESS);
                std::string name = "/src/a";
                FSRRestoreItem item;
                item.name = &name[0];
                item.size = 3;
                send(FSR_MSG_RESTORE_ITEM, &item, sizeof item);
                FSRProgressReport_5_9 progress;
                progress.filesSucceeded = 1;
                progress.subclientName = const_cast<char*>("default");
                send(FSR_MSG_PROGRESS_REPORT_5_9, &progress, sizeof progress);
                break;
            }
            case FSR_MSG_SEEK_TO_OFFSET:
                for (const auto& e : static_cast<FSRSeekArchiveArray*>(buf.data)->entries) {
                    seekOffsets.push_back(e.offset);
                    if (seekOffsets.size() == 2) {  // the second item fails to read
                        FSRErrorReport r;
                        r.archFile.archiveFileId = 5;
                        r.offset = e.offset;
                        send(FSR_MSG_ERROR_REPORT, &r, sizeof r);
                    }
                }
                break;
            case FSR_MSG_ERROR_REPORT_7_0: {
                auto* r = static_cast<FSRErrorReport*>(buf.data);
                errorReplyPath = r->path ? r->path : "";
                if (waitingClose) send(FSR_MSG_WAIT_ARCHIVE_CLOSED);
                waitingClose = false;
                break;
            }
            case FSR_MSG_WAIT_ARCHIVE_CLOSED:
                if (m_closeEarly) {
                    send(FSR_MSG_WAIT_ARCHIVE_CLOSED);
                    send(FSR_MSG_RESTORE_END);
                    m_end->Close();
                    // What the controller sent before it saw the close may still be queued; a
                    // session that closed reads no more.
                    m_end->FreeReceivedMessage(type, &buf);
                    return;
                } else if (errorReplyPath.empty())
                    waitingClose = true;
                else
                    send(FSR_MSG_WAIT_ARCHIVE_CLOSED);
                break;
            case FSR_MSG_RESTORE_END: send(FSR_MSG_RESTORE_END); break;
            case FSR_MSG_INIT_DATA_VER2:
                initVer2BackupType = static_cast<FSRInitDataVer2*>(buf.data)->backupType;
                break;
            case FSR_GET_META_DATA_FOLDER: {
                // Closing instead of answering: the controller's wait for the answer ends with it.
                if (m_closeEarly) {
                    m_end->Close();
                    break;
                }
                FSRMetaDataFolder reply = *static_cast<FSRMetaDataFolder*>(buf.data);
                reply.folder = const_cast<char*>("");
                send(FSR_MSG_METADATA_FOLDER, &reply, sizeof reply);
                break;
            }
            default: break;
            }
            m_end->FreeReceivedMessage(type, &buf);
        }
    }
    std::shared_ptr<CHbNetwork> m_end;
    const bool m_closeEarly;
    const bool m_initAfterKeepAlive;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Archive file 5 in the tree's store with the first `files` of /src/a ("aaa"), /src/b ("bb") and
// /src/c ("c") (s keeps the stream, for its index), and a script that plays it, asking for items
// (none: the whole file), each wait bounded well below the test's.
ControllerScript oneArchiveFile(const FsrTempTree& tree, StreamBuilder& s, size_t files,
                                const std::vector<std::string>& items = {}) {
    const char* names[] = {"/src/a", "/src/b", "/src/c"};
    const char* contents[] = {"aaa", "bb", "c"};
    for (size_t i = 0; i < files && i < 3; ++i) s.regularFile(names[i], contents[i]);
    s.closeAfile();
    EXPECT_TRUE(s.writeTo(tree.root()));
    ControllerScript script;
    script.store = tree.root();
    script.archives = {ControllerArchive{}};
    script.archives[0].archiveFileId = 5;
    script.archives[0].items = items;
    script.replyTimeoutMs = 10000;
    return script;
}

TEST(ScriptedControllerTest, PlaysAJobAndRecordsTheAnswers) {
    FsrTempTree tree;
    StreamBuilder s(5);
    ControllerScript script = oneArchiveFile(tree, s, 3, {"/src/b", "/src/a"});
    script.destPath = "/restore";
    script.sourcePaths = {{"/src", 1}};

    auto ends = CHbNetwork::CreatePair("controller");
    FakeSession session(ends.second);
    ScriptedController controller(ends.first, script);
    controller.start();
    ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
    // The read error the session reported keeps the archive file from counting as restored.
    EXPECT_EQ("archive files not restored: archive file 5: 1 read error (the first at offset " +
                  std::to_string(s.index()[1].offset) + ")",
              controller.outcome());
    EXPECT_TRUE(controller.startupSucceeded());
    session.join();
    // Seeks in file order, from the item index.
    ASSERT_EQ(2u, session.seekOffsets.size());
    EXPECT_EQ(s.index()[0].offset, session.seekOffsets[0]);
    EXPECT_EQ(s.index()[1].offset, session.seekOffsets[1]);
    EXPECT_EQ("/src/b", session.errorReplyPath);

    const std::vector<uint64_t> want = {FSR_MSG_INIT_DATA,        FSR_MSG_SET_PARAMS,     FSR_MSG_SRC_PATH,
                                        FSR_MSG_OPEN_ARCHIVE,     FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET,
                                        FSR_MSG_ERROR_REPORT_7_0, FSR_MSG_CLOSE_ARCHIVE,  FSR_MSG_WAIT_ARCHIVE_CLOSED,
                                        FSR_MSG_RESTORE_END};
    std::vector<uint64_t> got = controller.sent();
    // The error-report answer may come before or after the close: compare without it first.
    auto without = [](std::vector<uint64_t> v) {
        v.erase(std::remove(v.begin(), v.end(), FSR_MSG_ERROR_REPORT_7_0), v.end());
        return v;
    };
    EXPECT_EQ(without(want), without(got));
    EXPECT_EQ(1, std::count(got.begin(), got.end(), FSR_MSG_ERROR_REPORT_7_0));
    EXPECT_EQ("default", controller.messagesOf(FSR_MSG_PROGRESS_REPORT_5_9).at(0).text);
    EXPECT_EQ(1u, controller.messagesOf(FSR_MSG_PROGRESS_REPORT_5_9).at(0).progress.base.filesSucceeded);
    EXPECT_EQ("/src/a", controller.messagesOf(FSR_MSG_RESTORE_ITEM).at(0).text);
    auto reports = controller.messagesOf(FSR_MSG_ERROR_REPORT);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("/src/b", reports[0].text);  // the path of the item at the reported offset
    EXPECT_NE(std::string::npos, controller.summary().find("FSR_MSG_ERROR_REPORT archive file 5"));
}

// Not recording: the per-item messages are counted and the tally kept, but no copies, and the
// error report is still answered with the item's path, looked up in the index.
// The session's last answer counts even when the connection closed right after it was sent.
TEST(ScriptedControllerTest, AnswerSentJustBeforeTheCloseCompletesThePlay) {
    FsrTempTree tree;
    StreamBuilder s(5);
    const ControllerScript script = oneArchiveFile(tree, s, 1);
    auto ends = CHbNetwork::CreatePair("controller");
    FakeSession session(ends.second, true);
    ScriptedController controller(ends.first, script);
    controller.start();
    ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
    EXPECT_EQ("completed", controller.outcome()) << controller.summary();
}

// The play seeks from the item index that the script's maker opened and checked, not from what
// lies at the index's name by the time the play starts (here: nothing).
TEST(ScriptedControllerTest, SeeksFromTheIndexTheScriptsMakerOpened) {
    FsrTempTree tree;
    StreamBuilder s(5);
    ControllerScript script = oneArchiveFile(tree, s, 2, {"/src/b"});
    auto opened = std::make_shared<ArchiveIndexFile>();
    ASSERT_TRUE(opened->open(ArchiveIndexPath(tree.root(), 5))) << opened->error();
    script.openedIndexes[5] = opened;
    ASSERT_EQ(0, ::unlink(ArchiveIndexPath(tree.root(), 5).c_str()));

    auto ends = CHbNetwork::CreatePair("controller");
    FakeSession session(ends.second, true);
    ScriptedController controller(ends.first, script);
    controller.start();
    ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
    EXPECT_EQ("completed", controller.outcome()) << controller.summary();
    session.join();
    ASSERT_EQ(1u, session.seekOffsets.size());
    EXPECT_EQ(s.index()[1].offset, session.seekOffsets[0]);
}

// A script's inject sends its messages where it is called: once the source paths are out (-1),
// and once each archive file's read is asked for, before its close; a stop sent first keeps every
// archive file shut.
TEST(ScriptedControllerTest, InjectedMessagesGoWhereTheScriptSays) {
    FsrTempTree tree;
    StreamBuilder s(5);
    s.regularFile("/src/a", "aaa").closeAfile();
    ASSERT_TRUE(s.writeTo(tree.root()));
    struct Case {
        int stage;
        uint64_t type;
        std::vector<uint64_t> want;
    } cases[] = {
        {0,
         FSR_MSG_KEEPALIVE,
         {FSR_MSG_INIT_DATA, FSR_MSG_SET_PARAMS, FSR_MSG_SRC_PATH, FSR_MSG_OPEN_ARCHIVE, FSR_MSG_READ_ALL,
          FSR_MSG_KEEPALIVE, FSR_MSG_CLOSE_ARCHIVE, FSR_MSG_WAIT_ARCHIVE_CLOSED}},
        {-1,
         FSR_MSG_STOP,
         {FSR_MSG_INIT_DATA, FSR_MSG_SET_PARAMS, FSR_MSG_SRC_PATH, FSR_MSG_STOP, FSR_MSG_WAIT_ARCHIVE_CLOSED}},
    };
    for (const Case& c : cases) {
        ControllerScript script;
        script.store = tree.root();
        ControllerArchive arch;
        arch.archiveFileId = 5;
        arch.readAll = true;
        script.archives = {arch};
        script.replyTimeoutMs = 10000;
        std::vector<int> stages;
        script.inject = [&](ScriptedController& sc, int stage) {
            stages.push_back(stage);
            if (stage == c.stage) sc.send(c.type);
        };
        auto ends = CHbNetwork::CreatePair("controller");
        FakeSession session(ends.second, true);  // it ends the job at the wait for the close
        ScriptedController controller(ends.first, script);
        controller.start();
        ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
        session.join();
        EXPECT_EQ(c.want, session.received) << c.type;
        EXPECT_EQ(c.stage == 0 ? std::vector<int>({-1, 0}) : std::vector<int>({-1}), stages) << c.type;
    }
}

TEST(ScriptedControllerTest, WithoutRecordingPerItemMessagesAreOnlyCounted) {
    FsrTempTree tree;
    StreamBuilder s(5);
    ControllerScript script = oneArchiveFile(tree, s, 3, {"/src/b", "/src/a"});
    script.keepItemMessages = false;
    auto ends = CHbNetwork::CreatePair("controller");
    FakeSession session(ends.second);
    ScriptedController controller(ends.first, script);
    controller.start();
    ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
    session.join();
    // Read errors are counted for the outcome even when the reports are not kept.
    EXPECT_EQ("archive files not restored: archive file 5: 1 read error (the first at offset " +
                  std::to_string(s.index()[1].offset) + ")",
              controller.outcome());
    EXPECT_EQ("/src/b", session.errorReplyPath);
    for (uint64_t type : {FSR_MSG_RESTORE_ITEM, FSR_MSG_PROGRESS_REPORT_5_9, FSR_MSG_ERROR_REPORT}) {
        SCOPED_TRACE(FsrMessageName(type));
        EXPECT_EQ(1u, controller.count(type));
        EXPECT_TRUE(controller.messagesOf(type).empty());
    }
    EXPECT_EQ(1u, controller.count(FSR_MSG_RESTORE_END));
    EXPECT_EQ(1u, controller.tally().succeeded);
    EXPECT_EQ("/src/a", controller.tally().current);
    EXPECT_EQ(2u, controller.sentCount(FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_EQ(1u, controller.sentCount(FSR_MSG_ERROR_REPORT_7_0));
    const std::vector<uint64_t> sent = controller.sent();
    EXPECT_EQ(0, std::count(sent.begin(), sent.end(), FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), FSR_MSG_OPEN_ARCHIVE));
}

// A session that reads every request off the connection at once into a queue of its own (as the
// engine's receiver does) and lets go of a held seek request only when the connection is quiet:
// the controller counts the requests it holds, not only those unread, and never has more than
// three seek requests with it however many items the job has.
TEST(ScriptedControllerTest, SeeksArePacedByWhatTheSessionHoldsNotOnlyByWhatItHasNotRead) {
    FsrTempTree tree;
    StreamBuilder s(5);
    const int kItems = 48;
    for (int i = 0; i < kItems; ++i) s.regularFile("/src/f" + std::to_string(i), "x");
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(tree.root()));
    ControllerScript script;
    script.store = tree.root();
    script.archives = {ControllerArchive{}};
    script.archives[0].archiveFileId = 5;
    script.keepItemMessages = false;
    script.replyTimeoutMs = 20000;
    auto ends = CHbNetwork::CreatePair("controller");
    ends.second->SetTimeUnitMs(10);
    struct Held {
        uint64_t type = 0;
        unsigned char block[128] = {};
        hbsDatabuf_v2 buf{block, sizeof block};
    };
    std::atomic<bool> stop{false};
    size_t mostHeld = 0, seeks = 0;
    std::thread session([&] {
        CHbNetwork& end = *ends.second;
        std::deque<std::unique_ptr<Held>> held;
        auto answer = [&](uint64_t type) { sendRec(end, type); };
        while (!stop) {
            auto h = std::make_unique<Held>();
            bool timedOut = false;
            if (end.ReceiveXDRMessage(nullptr, &h->type, &h->buf, 0, 1, &timedOut) != 0) {
                if (!held.empty()) {  // quiet: the oldest request is done with
                    end.FreeReceivedMessage(held.front()->type, &held.front()->buf);
                    held.pop_front();
                }
                continue;
            }
            if (h->type == FSR_MSG_SEEK_TO_OFFSET) {
                seeks += static_cast<FSRSeekArchiveArray*>(h->buf.data)->entries.size();
                held.push_back(std::move(h));
                mostHeld = std::max(mostHeld, held.size() + end.Pending());
                continue;
            }
            if (h->type == FSR_MSG_INIT_DATA || h->type == FSR_MSG_OPEN_ARCHIVE) answer(FSR_MSG_SUCCESS);
            if (h->type == FSR_MSG_WAIT_ARCHIVE_CLOSED || h->type == FSR_MSG_RESTORE_END) answer(h->type);
            end.FreeReceivedMessage(h->type, &h->buf);
        }
        for (auto& r : held) end.FreeReceivedMessage(r->type, &r->buf);
    });
    ScriptedController controller(ends.first, script);
    controller.start();
    const bool done = controller.waitDone(60000);
    stop = true;
    session.join();
    ASSERT_TRUE(done) << controller.summary();
    EXPECT_EQ("completed", controller.outcome()) << controller.summary();
    EXPECT_EQ(size_t(kItems), seeks);
    EXPECT_EQ(size_t(kItems), controller.sentCount(FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_LE(mostHeld, 3u);
}

// A controller that sent a stop asks for no further item: the snapshot-source requests it has
// not sent yet (one per item) stay unsent, else the session would take and pass on each of them
// before the stop could end the job. At most the one going out as the stop was sent follows it.
TEST(ScriptedControllerTest, NoItemIsAskedForAfterAStop) {
    FsrTempTree tree;
    StreamBuilder s(5);
    const size_t kItems = 200, kAskedBeforeTheStop = 20;
    for (size_t i = 0; i < kItems; ++i) s.regularFile("/src/f" + std::to_string(i), "x");
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(tree.root()));
    ControllerScript script;
    script.store = tree.root();
    script.archives = {ControllerArchive{}};
    script.archives[0].archiveFileId = 5;
    script.seekForm = ControllerSeekForm::SnapSource;
    script.keepItemMessages = false;
    script.replyTimeoutMs = 20000;
    auto ends = CHbNetwork::CreatePair("controller");
    ends.second->SetTimeUnitMs(10);
    ScriptedController controller(ends.first, script);
    std::atomic<bool> stop{false};
    size_t asked = 0, askedAfterTheStop = 0;
    std::thread session([&] {
        CHbNetwork& end = *ends.second;
        bool stopAsked = false, stopCame = false;
        while (!stop) {
            unsigned char block[128] = {};
            hbsDatabuf_v2 buf{block, sizeof block};
            uint64_t type = 0;
            bool timedOut = false;
            if (end.ReceiveXDRMessage(nullptr, &type, &buf, 0, 1, &timedOut) != 0) continue;
            if (type == FSR_MSG_SNAP_SRC_PATH) {
                ++asked;
                askedAfterTheStop += stopCame;
            }
            // The user stops the job once some items were asked for.
            if (asked == kAskedBeforeTheStop && !stopAsked) stopAsked = controller.send(FSR_MSG_STOP);
            stopCame = stopCame || type == FSR_MSG_STOP;
            if (type == FSR_MSG_INIT_DATA || type == FSR_MSG_OPEN_ARCHIVE) sendRec(end, FSR_MSG_SUCCESS);
            if (type == FSR_MSG_WAIT_ARCHIVE_CLOSED || type == FSR_MSG_RESTORE_END) sendRec(end, type);
            end.FreeReceivedMessage(type, &buf);
        }
    });
    controller.start();
    const bool done = controller.waitDone(60000);
    stop = true;
    session.join();
    ASSERT_TRUE(done) << controller.summary();
    EXPECT_LE(askedAfterTheStop, 1u) << "items asked for after the stop";
    EXPECT_EQ(asked, controller.sentCount(FSR_MSG_SNAP_SRC_PATH));
    EXPECT_LT(asked, kItems);
    EXPECT_EQ(1u, controller.sentCount(FSR_MSG_CLOSE_ARCHIVE));
}

TEST(ScriptedControllerTest, SessionDetailsReachTheSession) {
    FsrTempTree tree;
    StreamBuilder s(5);
    s.regularFile("/src/a", "aaa").regularFile("/src/b", "bb").closeAfile();
    ASSERT_TRUE(s.writeTo(tree.root()));
    ControllerScript script;
    script.store = tree.root();
    script.subclient = "sub one";
    script.seeksPerRequest = 10;
    script.archives = {ControllerArchive{}};
    script.archives[0].archiveFileId = 5;
    script.keepAliveEveryMs = 1;
    auto ends = CHbNetwork::CreatePair("controller");
    FakeSession session(ends.second, false, true);
    ScriptedController controller(ends.first, script);
    controller.start();
    ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
    session.join();
    EXPECT_EQ("sub one", session.initSubclient);
    EXPECT_EQ(2u, session.initFiles);
    EXPECT_EQ(2u, session.seekOffsets.size());
    // Every item of the file, in one request; the number of files announced is the items sought.
    std::vector<uint64_t> sent = controller.sent();
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), FSR_MSG_SEEK_TO_OFFSET));
    EXPECT_GE(std::count(session.received.begin(), session.received.end(), FSR_MSG_KEEPALIVE), 1);
}

// The records a controller sends beside the items: the second init record and the job's start
// after the source paths, each metadata-folder question answered before the next request, the
// job's end after the last archive file; a session that goes away instead of answering the
// question ends the play.
TEST(ScriptedControllerTest, SendsTheJobsOtherRecordsInTheirPlaces) {
    FsrTempTree tree;
    StreamBuilder s(5);
    ControllerScript script = oneArchiveFile(tree, s, 1);
    script.sendInitDataVer2 = true;
    script.initDataVer2.backupType = 2;
    script.jobStartEnd = true;
    script.metaDataFolderRequests = {{7, 9}, {1, 2}};
    script.waitArchiveClosed = false;
    {
        auto ends = CHbNetwork::CreatePair("controller");
        FakeSession session(ends.second);
        ScriptedController controller(ends.first, script);
        controller.start();
        ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
        EXPECT_EQ("completed", controller.outcome()) << controller.summary();
        session.join();
        EXPECT_EQ(2u, session.initVer2BackupType);
        const std::vector<uint64_t> want = {FSR_MSG_INIT_DATA,
                                            FSR_MSG_SET_PARAMS,
                                            FSR_MSG_SRC_PATH,
                                            FSR_MSG_INIT_DATA_VER2,
                                            FSR_JOB_START,
                                            FSR_GET_META_DATA_FOLDER,
                                            FSR_GET_META_DATA_FOLDER,
                                            FSR_MSG_OPEN_ARCHIVE,
                                            FSR_MSG_CLOSE_ARCHIVE,
                                            FSR_JOB_END,
                                            FSR_MSG_RESTORE_END};
        std::vector<uint64_t> got = controller.sent();
        got.erase(std::remove(got.begin(), got.end(), FSR_MSG_SEEK_TO_OFFSET), got.end());
        EXPECT_EQ(want, got);
        const auto answers = controller.messagesOf(FSR_MSG_METADATA_FOLDER);
        ASSERT_EQ(2u, answers.size());
        EXPECT_EQ((std::pair<uint64_t, uint64_t>{7, 9}), answers[0].folderIds);
        EXPECT_EQ((std::pair<uint64_t, uint64_t>{1, 2}), answers[1].folderIds);
        EXPECT_EQ("", answers[0].text);
    }
    {
        auto ends = CHbNetwork::CreatePair("controller");
        FakeSession session(ends.second, true);
        ScriptedController controller(ends.first, script);
        controller.start();
        ASSERT_TRUE(controller.waitDone(20000)) << controller.summary();
        EXPECT_EQ("the engine closed the connection before it named its metadata folder", controller.outcome());
        EXPECT_EQ(0u, controller.sentCount(FSR_MSG_OPEN_ARCHIVE));
    }
}

// A host's periodic work rides on the play's thread: it is called while the play waits for an
// answer that does not come, again and again, never under the controller's lock (a look at the
// play's tally from there would wait for ever), and the play still ends as it would without it.
TEST(ScriptedControllerTest, TicksWhileThePlayWaitsOutsideItsLock) {
    auto ends = CHbNetwork::CreatePair("controller");
    ControllerScript script;  // nobody answers: the play waits for its start
    std::mutex lock;
    std::condition_variable changed;
    int ticks = 0;
    ScriptedController* self = nullptr;
    script.tickMs = 20;
    script.onTick = [&] {
        const ControllerTally t = self->tally();
        std::lock_guard<std::mutex> g(lock);
        ticks += t.reports == 0;
        changed.notify_all();
    };
    ScriptedController controller(ends.first, script);
    self = &controller;
    controller.start();
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return ticks >= 3; }))
            << "the play called its tick " << ticks << " times while it waited";
    }
    controller.stop();
    EXPECT_EQ("no answer from the engine: the controller waited for its start", controller.outcome());
}

TEST(ScriptedControllerTest, FailedStartUpEndsThePlayAndStopEndsItEarly) {
    {
        auto ends = CHbNetwork::CreatePair("controller");
        ControllerScript script;
        script.replyTimeoutMs = 5000;
        ScriptedController controller(ends.first, script);
        controller.start();
        // The session refuses the init data.
        uint64_t type = 0;
        bool timedOut = false;
        hbsDatabuf_v2 buf;
        ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));
        EXPECT_EQ(FSR_MSG_INIT_DATA, type);
        ends.second->FreeReceivedMessage(type, &buf);
        ASSERT_TRUE(sendRec(*ends.second, FSR_MSG_FAILURE));
        ASSERT_TRUE(controller.waitDone(5000));
        EXPECT_EQ("start-up failed", controller.outcome());
        EXPECT_FALSE(controller.startupSucceeded());
    }
    {
        auto ends = CHbNetwork::CreatePair("controller");
        ControllerScript script;
        ScriptedController controller(ends.first, script);
        controller.start();
        auto t0 = Clock::now();
        controller.stop();  // nobody answers; stop must not wait for the reply time-out
        EXPECT_LT(msSince(t0), 5000);
        EXPECT_EQ("no answer from the engine: the controller waited for its start", controller.outcome());
    }
    {
        // Nor for the end of the wait it is in: a nominal second lasts over a quarter of an hour here.
        FsrScopedClockScale slow(1000);
        auto ends = CHbNetwork::CreatePair("controller");
        ControllerScript script;
        ScriptedController controller(ends.first, script);
        controller.start();
        uint64_t type = 0;
        bool timedOut = false;
        hbsDatabuf_v2 buf;
        ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));  // it waits now
        ends.second->FreeReceivedMessage(type, &buf);
        auto t0 = Clock::now();
        controller.stop();
        EXPECT_LT(msSince(t0), 5000);
        EXPECT_EQ("no answer from the engine: the controller waited for its start", controller.outcome());
    }
    {
        // The session goes away after start-up: the play ends at once, not at the time-out.
        auto ends = CHbNetwork::CreatePair("controller");
        ControllerScript script;
        ScriptedController controller(ends.first, script);
        controller.start();
        uint64_t type = 0;
        bool timedOut = false;
        hbsDatabuf_v2 buf;
        ASSERT_EQ(0, ends.second->ReceiveXDRMessage(nullptr, &type, &buf, 0, -1, &timedOut));
        ends.second->FreeReceivedMessage(type, &buf);
        ASSERT_TRUE(sendRec(*ends.second, FSR_MSG_SUCCESS));
        ASSERT_TRUE(controller.waitFor(FSR_MSG_SUCCESS, 5000));
        // A tolerated failure does not end the play; the closed channel does.
        ASSERT_TRUE(sendRec(*ends.second, FSR_MSG_FAILURE));
        ends.second->Close();
        ASSERT_TRUE(controller.waitDone(5000));
        EXPECT_EQ("the engine closed the connection before it had finished the archive files", controller.outcome());
    }
}

}  // namespace
