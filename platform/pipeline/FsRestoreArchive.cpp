#include "pipeline/FsRestoreArchive.h"

#include <algorithm>
#include <cerrno>

#include "FsrMessages.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbKeptFile.h"
#include "events/CLogWriterInterface.h"
#include "pipeline/RestoreHead.h"

namespace {
std::mutex g_defaultLock;
std::string g_defaultStore;
}  // namespace

void FsRestoreArchive::SetDefaultStoreDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_defaultLock);
    g_defaultStore = dir;
}

FsRestoreArchive::FsRestoreArchive(HBJobCtrlClient*, void*, const char* clientName)
    : m_clientName(clientName ? clientName : "") {
    auto ends = CHbNetwork::CreatePair("restore-head");
    m_sessionEnd = ends.first;
    m_headEnd = ends.second;
    m_sessionEnd->SetSendLimit(kMaxWaitingRequests);
}

FsRestoreArchive::~FsRestoreArchive() { m_sessionEnd->Close(); }

void FsRestoreArchive::setStoreDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> g(m_lock);
    m_store = dir;
}

void FsRestoreArchive::setPerfCounterInfo(PerfCounter*, const std::vector<_rstrPerfCounterInfo>*) {}

std::string FsRestoreArchive::lastError() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lastError;
}

void FsRestoreArchive::handleLocked(uint64_t type, const void* record, uint32_t length) {
    // The stop dropped everything the stream was asked for: what comes after it is dropped too,
    // rather than looked up in the index one by one (thousands of paths on their way).
    if (m_headStopped) {
        ++m_droppedAfterStop;
        ++m_headDropped;
        return;
    }
    bool counted = false;
    for (auto& r : m_requests)
        if (r.first == type) {
            ++r.second;
            counted = true;
        }
    if (!counted) m_requests.emplace_back(type, 1);
    if (type == FSR_MSG_STOP) {
        m_stopTaken = true;
        m_headStopped = m_head != nullptr;
    }
    if (m_head) m_head->handle(type, record, length);
}

void FsRestoreArchive::pumpLocked(bool bounded) {
    for (;;) {
        uint64_t type = 0;
        bool timedOut = false;
        hbsDatabuf_v2 buf;
        const size_t waiting = m_headEnd->Pending();
        if (waiting == 0) {
            m_waitingWithoutStop = 0;
            return;
        }
        // A stop drops every pending seek anyway: it is never held back behind them.
        if (bounded && m_head && m_head->pendingSeeks() >= kMaxPendingSeeks) {
            if (waiting == m_waitingWithoutStop) return;
            if (!m_headEnd->Holds(FSR_MSG_STOP)) {
                m_waitingWithoutStop = waiting;
                return;
            }
        }
        m_waitingWithoutStop = 0;
        if (m_headEnd->ReceiveXDRMessage(nullptr, &type, &buf, 0, 0, &timedOut) != 0) return;
        handleLocked(type, buf.data, buf.length);
        m_headEnd->FreeReceivedMessage(type, &buf);
        if (m_head) m_mostPendingSeeks = std::max(m_mostPendingSeeks, m_head->pendingSeeks());
    }
}

int FsRestoreArchive::open(OpenArgs_t* args, OpenRet_t* ret) {
    if (m_openHook) m_openHook();
    std::lock_guard<std::mutex> g(m_lock);
    std::string store = (args && !args->reserved.empty()) ? args->reserved : m_store;
    if (store.empty()) {
        std::lock_guard<std::mutex> d(g_defaultLock);
        store = g_defaultStore;
    }
    if (store.empty()) {
        HBPlatformInfo settings;
        settings.getString("Datamover", "sArchiveStoreDir", store);
    }
    if (store.empty()) {
        m_lastError = "no archive store directory configured";
        return FSR_ARCHIVE_NO_STORE;
    }
    if (!args || args->archiveFileId > 0xffffffffULL) {
        m_lastError = "archive file id out of range";
        return FSR_ARCHIVE_NOT_FOUND;
    }
    // A new archive file ends the previous one's restore head; requests already sent for it are
    // answered (noted) first, or dropped when its stream was stopped.
    pumpLocked();
    endHeadLocked();
    // Requests from here on are the new archive file's.
    m_headStopped = false;
    const uint32_t id = static_cast<uint32_t>(args->archiveFileId);
    auto head = std::make_unique<RestoreHead>(ArchiveFilePath(store, id), id);
    unsigned long long holdAfter = 0;
    // A stop ends the hold for good: an archive file opened after it is not held again.
    if (!m_stopTaken) {
        HbLookBatch settingsLooks;  // the object's focus and the setting: one look at the settings file
        if (HBPlatformInfo().getNumber("Datamover", "nHoldAfterItems", &holdAfter) != 0)
            head->holdAfterItems(holdAfter, m_itemsEndedBefore);
    }
    if (!head->open(ArchiveIndexPath(store, id))) {
        m_lastError = head->error();
        return (m_lastError.find("cannot open") != std::string::npos) ? FSR_ARCHIVE_NOT_FOUND : FSR_ARCHIVE_DAMAGED;
    }
    m_head = std::move(head);
    if (ret) {
        ret->restoreHead = m_sessionEnd.get();
        ret->copyId = args->copyPrecedence;
        ret->appType = 0;
    }
    m_lastError.clear();
    return 0;
}

int FsRestoreArchive::readBuffer(ReadBufArgs_t*, ReadBufRet_t* ret) {
    ret->buffer = nullptr;
    ret->type = 0;
    ret->size = 0;
    ret->error = 0;
    size_t heldBack = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_head) {
            m_lastError = "no archive file is open";
            ret->error = EBADF;
            return 0;
        }
        pumpLocked(true);
        heldBack = m_waitingWithoutStop;
        if (heldBack >= kMaxWaitingRequests && !m_fullAnnounced) {
            // Said once: from here a send of the session waits for room, and a test that stops the
            // job in that state waits for this line.
            m_fullAnnounced = true;
            FSR_LOG(-1,
                    "The restore head takes no more requests for now (%zu wait behind %zu seeks not yet "
                    "streamed); the session's sends wait for room.",
                    heldBack, m_head->pendingSeeks());
        }
        RestoreHead::Next n = m_head->next(m_record);
        if (m_head->holding() && !m_holdAnnounced) {
            // Said once, as the held item's first data goes out: a test that stops or kills the
            // job in the middle waits for this line, not for a count of restored items.
            m_holdAnnounced = true;
            FSR_LOG(-1,
                    "The restore head holds the stream inside an item after %llu items ended "
                    "([Datamover] nHoldAfterItems); only a stop ends the hold.",
                    static_cast<unsigned long long>(m_head->itemsEnded()));
        }
        if (n == RestoreHead::Next::Failed) {
            m_lastError = m_head->error();
            ret->error = EIO;
            return 0;
        }
        if (n == RestoreHead::Next::Buffer) {
            ret->type = m_record.type;
            ret->size = m_record.length;
            ret->buffer = m_record.buffer.data();
            if (m_record.next > m_record.offset) m_bytesDelivered += m_record.next - m_record.offset;
            return 1;
        }
    }
    // Nothing to send: one bounded wait for the next request, outside the lock; it ends as the
    // request arrives. Requests left waiting for now (seeks beyond the pending bound) do not end
    // it, else a held stream would spin here: only one more request does (a stop among them).
    if (heldBack)
        m_headEnd->WaitPendingOtherThan(heldBack, m_sliceMs.load());
    else
        m_headEnd->WaitPending(m_sliceMs.load());
    return 1;
}

void FsRestoreArchive::freeBuffer(FreeBufArgs_t*) {
    // The buffer is reused by the next read; nothing to release.
}

void FsRestoreArchive::closePipeline() {
    std::lock_guard<std::mutex> g(m_lock);
    pumpLocked();
    endHeadLocked();
}

void FsRestoreArchive::endHeadLocked() {
    if (!m_head) return;
    if (m_headStopped && m_headDropped)
        FSR_LOG(0, "The restore head dropped %llu requests that came after the stop, unserved.",
                static_cast<unsigned long long>(m_headDropped));
    m_headDropped = 0;
    for (const auto& e : m_head->readErrors()) m_readErrors.push_back(e);
    m_itemsEndedBefore = m_head->itemsEnded();
    m_head.reset();
}

void FsRestoreArchive::setOptions(uint64_t options) { m_options.fetch_or(options); }

int FsRestoreArchive::PreOpenArchiveFile(FSRPreOpenArchive* request) {
    std::lock_guard<std::mutex> g(m_lock);
    handleLocked(FSR_MSG_PRE_OPEN_ARCHIVE, request, sizeof(FSRPreOpenArchive));
    return 0;
}

bool FsRestoreArchive::handleRestoreHeadMessage(uint64_t type, hbsDatabuf* payload) {
    std::lock_guard<std::mutex> g(m_lock);
    pumpLocked();
    handleLocked(type, payload ? payload->data : nullptr, payload ? payload->length : 0);
    return true;
}

bool FsRestoreArchive::isPipeLineRunning() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_head != nullptr;
}

void FsRestoreArchive::SendRestorePerfCounters(bool) { ++m_perfSends; }

uint64_t FsRestoreArchive::headRequests(uint64_t type) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& r : m_requests)
        if (r.first == type) return r.second;
    return 0;
}

uint64_t FsRestoreArchive::droppedAfterStop() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_droppedAfterStop;
}

size_t FsRestoreArchive::mostPendingSeeks() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mostPendingSeeks;
}

std::vector<std::string> FsRestoreArchive::readErrors() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> all = m_readErrors;
    if (m_head)
        for (const auto& e : m_head->readErrors()) all.push_back(e);
    return all;
}
