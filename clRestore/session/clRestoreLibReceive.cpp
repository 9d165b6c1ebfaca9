// The controller connection: the receive loop on the host's thread, the stop request, the send
// paths to the controller and to the restore head, and the restore head's keep-alive.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <queue>

#include "FsrMessages.h"
#include "HbSync.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibQueue.h"
#include "session/clRestoreLibResultsFile.h"
#include "session/clRestoreLibPerfTimer.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "threads/FsrClock.h"
#include "threads/HbMutex.h"
#include "threads/HbThread.h"

namespace {
const char kRecvTag[] = "FclRestore::receiveRestoreMsgs";

// Gives back a received message on every path out of a round unless it was handed on.
struct ReceivedGuard {
    CHbNetwork* net;
    uint64_t type;
    hbsDatabuf_v2* payload;
    ~ReceivedGuard() {
        if (payload) FsrNetFree(net, type, payload);
    }
    hbsDatabuf_v2* release() {
        hbsDatabuf_v2* p = payload;
        payload = nullptr;
        return p;
    }
};
// A request read on while the one in hand waits for a queue slot.
struct ReadAhead {
    uint64_t type;
    hbsDatabuf_v2* payload;
    bool stopServed;  // a stop already served as it was read: it only goes to the queue
};
// Requests read on at most while one waits for a slot (a controller paces itself far below).
const size_t kMaxReadAhead = 65536;

// The signals an agent process ignores, and those of them its host takes itself (a bit each).
const int kIgnoredSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGALRM};
std::atomic<uint64_t> g_hostTakes{0};
uint64_t signalBit(int sig) { return sig > 0 && sig < 64 ? uint64_t(1) << sig : 0; }
}  // namespace

void FclRestore::setHostTakesSignal(int sig) { g_hostTakes.fetch_or(signalBit(sig)); }

struct FclRestore::ReceiveSteps {
    FclRestore& s;
    enum class SlotWait { Got, Dropped, Stopped };

    // A controller stop: the queue loses its seeks, the restore head is told once.
    void serveStop();
    // Waits for a free queue slot for the request of that type in hand, reading on meanwhile:
    // Got a slot; Dropped when a stop read meanwhile ended the seek in hand; Stopped.
    SlotWait waitForQueueSlot(uint64_t type, std::deque<ReadAhead>& readAhead);
};

void FclRestore::receiveRestoreMsgs() {
    // Only a session whose start-up succeeded has a queue to fill.
    if (!m_msgQueue || !m_freeSlotSem || !m_queuedMsgSem) {
        FSR_LOG(-1, "Restore: the session was not started; no request is received.");
        return;
    }
    bool fatalExit = false;
    // Requests read on while the one in hand waited for a queue slot, in arrival order (a stop
    // among them is served as it is read; its entry then only goes to the queue).
    std::deque<ReadAhead> readAhead;
    while (m_receiveStop.load() == 0) {
        // Set every round (whatever set them back meanwhile), but never for a signal the host
        // takes: a stop signal waiting for it would be discarded.
        const uint64_t hostTakes = g_hostTakes.load();
        for (const int sig : kIgnoredSignals)
            if (!(hostTakes & signalBit(sig))) signal(sig, SIG_IGN);
        if (_archive) FsrArchiveSendPerfCounters(_archive, false);

        uint64_t type = 0;
        hbsDatabuf_v2* payload = nullptr;
        bool stopServed = false;
        if (!readAhead.empty()) {
            type = readAhead.front().type;
            payload = readAhead.front().payload;
            stopServed = readAhead.front().stopServed;
            readAhead.pop_front();
        } else {
            FsrScopedPerfTimer receiveTimer(*m_perfCounters, kRecvTag, FsrPerfRow::RecvRestMsgs,
                                            FsrPerfRow::RecvRestMsgsBytes);
            std::string err;
            int rc = FsrNetReceive(m_network, 1, &type, &payload, &err);
            if (rc == 0) {
                // A stop raised meanwhile woke the receive: leave at once instead of pausing.
                if (m_receiveStop.load() == 0) FsrNetPause(m_network, 100);
                receiveTimer.stopTimeOnly();
                continue;
            }
            if (rc < 0) {
                receiveTimer.cancel();
                FSR_LOG(-1, "Error [%s] from CHbNetwork::ReceiveXDRMessage.", err.c_str());
                terminateOnFatalError();
                fatalExit = true;
                sendMsgToFIR(FSR_MSG_FAILURE);
                break;
            }
            receiveTimer.stop(FsrPayloadLength(payload));
        }
        ReceivedGuard guard{m_network, type, payload};

        if (type == FSR_MSG_KEEPALIVE) {
            FSR_LOG(0, "Received FSR_MSG_KEEPALIVE");
            KeepAliveRestoreHeadSession();
            continue;
        }

        // A controller stop is served before waiting for a queue slot, so a full queue never
        // holds it back; the stop itself is queued afterwards like any other request.
        if (type == FSR_MSG_STOP && !stopServed) ReceiveSteps{*this}.serveStop();

        // Waiting for a slot, the connection is read on: a stop behind the requests that fill the
        // queue is served as it comes, and the seeks it ends are not queued.
        FsrScopedPerfTimer slotTimer(*m_perfCounters, kRecvTag, FsrPerfRow::SlotWait);
        const ReceiveSteps::SlotWait got = ReceiveSteps{*this}.waitForQueueSlot(type, readAhead);
        slotTimer.stop();
        if (got != ReceiveSteps::SlotWait::Got) continue;  // stopped while waiting, or a seek the stop ended: dropped

        FclRestoreMsg* msg = new FclRestoreMsg(type);
        msg->payload = guard.release();
        int lrc = m_queueLock->lock();
        if (lrc != 0) {
            FSR_LOG(-1, "HBMutex::lock failed with code %lu", static_cast<unsigned long>(lrc));
            QueueSteps{*this}.releaseQueuedMsg(msg);
            m_freeSlotSem->release(1);
            terminateOnFatalError();
            fatalExit = true;
            continue;
        }
        m_msgQueue->push(msg);
        int urc = m_queueLock->unlock();
        if (urc != 0) {
            FSR_LOG(-1, "HBMutex::unlock failed with code %lu", static_cast<unsigned long>(urc));
            terminateOnFatalError();
            fatalExit = true;
            continue;
        }
        m_queuedMsgSem->release(1);
    }
    // Requests read on and not queued when the loop ended.
    for (const ReadAhead& r : readAhead)
        if (r.payload) FsrNetFree(m_network, r.type, r.payload);
    readAhead.clear();

    if (fatalExit && !m_multiStreamSynthFull) {
        if (!m_internal->ExchangeStopMsgSent()) {
            FSR_LOG(-1, "Fatal Error encountered: Sending FSR_MSG_STOP");
            processStopMsg();
            sendMsgToRestoreHead(FSR_MSG_STOP);
        }
        FSR_LOG(0, "Exiting thread without waiting for children threads to complete ...");
        suddenExitFlag.store(true);
        m_workersDetached = true;
    } else {
        FSR_LOG(0, "Waiting for children threads to complete...");
    }
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    FSR_LOG(0, "Finishing restore");
    // "Detached" workers are not waited for here; the destructor joins them.
    if (!m_workersDetached) {
        joinThread(m_processThread);
        joinThread(m_pipelineThread);
    }
    FSR_LOG(0, "Exiting the receiveRestoreMsgs thread...");
}

void FclRestore::ReceiveSteps::serveStop() {
    const bool alreadySent = s.m_internal->ExchangeStopMsgSent();
    FSR_LOG(0, "Received FSR_MSG_STOP");
    s.processStopMsg();
    if (!alreadySent) s.sendMsgToRestoreHead(FSR_MSG_STOP);
}

FclRestore::ReceiveSteps::SlotWait FclRestore::ReceiveSteps::waitForQueueSlot(uint64_t type,
                                                                              std::deque<ReadAhead>& readAhead) {
    bool readMore = true;  // the connection may have more for now
    while (s.m_receiveStop.load() == 0) {
        // While the connection has requests waiting, the slot is only looked at between them.
        if (s.m_freeSlotSem->wait(readMore ? 0 : 100)) return SlotWait::Got;
        readMore = false;
        if (readAhead.size() >= kMaxReadAhead) continue;
        uint64_t next = 0;
        hbsDatabuf_v2* payload = nullptr;
        std::string err;
        // A failed connection is met again by the loop's own receive, in its turn.
        if (FsrNetReceive(s.m_network, 0, &next, &payload, &err) <= 0) continue;
        readMore = true;
        readAhead.push_back(ReadAhead{next, payload, false});
        if (next != FSR_MSG_STOP) continue;
        serveStop();
        readAhead.back().stopServed = true;
        // The stop ends the seeks read before it, as it ends those queued; the one in hand too.
        for (auto it = readAhead.begin(); it + 1 != readAhead.end();) {
            if (!FsrIsSeekRequest(it->type)) {
                ++it;
                continue;
            }
            if (it->payload) FsrNetFree(s.m_network, it->type, it->payload);
            it = readAhead.erase(it);
        }
        if (FsrIsSeekRequest(type)) return SlotWait::Dropped;
    }
    return SlotWait::Stopped;
}

void FclRestore::terminateReceiveMsgsThread() {
    m_receiveStop.store(1);
    FsrNetWake(m_network);
}

int FclRestore::processStopMsg() {
    // Outside the queue lock: the recording thread holds the results lock while it sends.
    ResultsFileSteps{*this}.flushResultsFile();
    int rc = m_queueLock->lock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::lock failed with code %d", rc);
        return 0;
    }
    m_stopReceived.store(1);
    FSR_LOG(0, "Removing messages from the queue...");
    size_t n = m_msgQueue ? m_msgQueue->size() : 0;
    for (size_t i = 0; i < n; ++i) {
        FclRestoreMsg* msg = m_msgQueue->front();
        m_msgQueue->pop();
        if (FsrIsSeekRequest(msg->type)) {
            QueueSteps{*this}.releaseQueuedMsg(msg);
            m_freeSlotSem->release(1);
            continue;
        }
        m_msgQueue->push(msg);
        if (msg->type == FSR_MSG_WAIT_ARCHIVE_CLOSED) {
            m_msgQueue->push(new FclRestoreMsg(FSR_MSG_RESTORE_END));
            m_queuedMsgSem->release(1);
        }
    }
    rc = m_queueLock->unlock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::unlock failed with code %d", rc);
        return 0;
    }
    return 1;
}

int FclRestore::sendMsgToFIR(unsigned long type) {
    if (isDistributedRestore() && type == FSR_MSG_WAIT_ARCHIVE_CLOSED) updateRestoreProgress(0);
    int rc = m_controllerSendLock->lock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::lock failed with code %d", rc);
        return 0;
    }
    std::string err;
    bool sent = FsrNetSend(m_network, type, nullptr, 0, &err);
    if (!sent) FSR_LOG(-1, "CHbNetwork::SendXDRMessage() returned error [%s]", err.c_str());
    rc = m_controllerSendLock->unlock();
    if (rc != 0) {
        FSR_LOG(-1, sent ? "HbMutex::unlock2 failed with code %d" : "HbMutex::unlock1 failed with code %d", rc);
        return 0;
    }
    return sent ? 1 : 0;
}

int FclRestore::sendMsgToFIR(unsigned long type, hbsDatabuf* data) {
    return sendRecordToFIR(type, FsrDatabufData(data), FsrDatabufLength(data));
}

int FclRestore::sendRecordToFIR(unsigned long type, const void* record, size_t len) {
    static const char kTag[] = "FclRestore::sendMsgToFIR";
    int rc = m_controllerSendLock->lock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::lock failed with code %d", rc);
        return 0;
    }
    FsrScopedPerfTimer timer(*m_perfCounters, kTag, FsrPerfRow::SendMsgToFir, FsrPerfRow::SendMsgToFirBytes);
    std::string err;
    bool sent = FsrNetSend(m_network, type, record, len, &err);
    if (sent) {
        timer.stop(len);
    } else {
        timer.cancel();
        FSR_LOG(-1, "CHbNetwork::SendXDRMessage() returned error [%s]", err.c_str());
    }
    rc = m_controllerSendLock->unlock();
    if (rc != 0) {
        FSR_LOG(-1, sent ? "HbMutex::unlock2 failed with code %d" : "HbMutex::unlock1 failed with code %d", rc);
        return 0;
    }
    return sent ? 1 : 0;
}

int FclRestore::sendMsgToRestoreHead(unsigned long type) { return sendMsgToRestoreHead(type, nullptr); }

int FclRestore::sendMsgToRestoreHead(unsigned long type, hbsDatabuf* data) {
    static const char kTag[] = "FclRestore::sendMsgToRestoreHead";
    if (_archive && !FsrArchiveIsOwnKind(_archive)) {
        if (FsrArchiveHandleHeadMessage(_archive, type, data)) return 1;
        terminateOnFatalError();
        return 0;
    }
    CHbNetwork* head = m_restoreHead.load();
    if (!head) {
        FSR_LOG(-1, "Could not send %s to Restore Head - not connected!", FsrMessageName(type));
        return 0;
    }
    // A stop never waits behind another send: one that waits for room at a restore head that
    // holds its stream would hold it for good. The connection takes it whatever is queued.
    if (type == FSR_MSG_STOP) {
        std::string err;
        if (FsrNetSend(head, type, FsrDatabufData(data), FsrDatabufLength(data), &err)) {
            UpdateRestoreHeadSessionUsage();
            return 1;
        }
        FSR_LOG(-1, "CHbNetwork::SendXDRMessage() returned error [%s]", err.c_str());
        return 0;
    }
    int rc = m_restoreHeadSendLock->lock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::lock failed with code %d", rc);
        return 0;
    }
    // Only a message with data is measured.
    std::optional<FsrScopedPerfTimer> timer;
    if (data) timer.emplace(*m_perfCounters, kTag, FsrPerfRow::SendMsgToRestHead, FsrPerfRow::SendMsgToRestHeadBytes);
    std::string err;
    size_t len = FsrDatabufLength(data);
    bool sent = FsrNetSend(head, type, FsrDatabufData(data), len, &err);
    if (timer && sent) timer->stop(len);
    if (!sent) FSR_LOG(-1, "CHbNetwork::SendXDRMessage() returned error [%s]", err.c_str());
    rc = m_restoreHeadSendLock->unlock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::unlock2 failed with code %d", rc);
        return 0;
    }
    if (!sent) return 0;
    UpdateRestoreHeadSessionUsage();
    return 1;
}

void FclRestore::UpdateRestoreHeadSessionUsage() { m_restoreHeadLastUse.store(FsrClock::nowSeconds()); }

void FclRestore::KeepAliveRestoreHeadSession() {
    // Never used is -1, not 0: the nominal clock starts at zero, so 0 is a real time of use.
    time_t last = m_restoreHeadLastUse.load();
    if (last < 0 || m_keepAliveInterval == 0) return;
    if (FsrClock::nowSeconds() - last <= m_keepAliveInterval) return;
    if (sendMsgToRestoreHead(FSR_MSG_KEEPALIVE))
        FSR_LOG(0, "Sent Keep Alive Message to FSRestoreHead");
    else
        FSR_LOG(-1, "Failed to Send Keep Alive Message to FSRestoreHead");
}

bool FclRestore::launchProcessRestoreMsgsThread(void* (*entry)(void*)) {
    if (m_fatal.load()) return false;  // nothing is started after a fatal stop
    if (m_processThread) {
        m_processThread->joinThread();
        delete m_processThread;
    }
    m_processThread = new HbThread();
    *m_processAlive = 1;
    if (const int err = m_processThread->createThread(entry, this)) {
        *m_processAlive = 0;
        errno = err;  // the caller reports why
        return false;
    }
    return true;
}

void* FclRestore::processRestoreMsgsStatic(void* session) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a thread's exit code travels in its void* result
    return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<FclRestore*>(session)->processRestoreMsgs()));
}
