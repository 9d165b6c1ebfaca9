#include "net/ScriptedController.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>

#include "FsrMessages.h"
#include "net/FsrChannelRecords.h"
#include "pipeline/ArchiveFormat.h"
#include "threads/FsrClock.h"
#include "threads/HbThread.h"

namespace {
// Length of one receive unit of the controller's end.
constexpr int kSliceMs = 10;
// The longest receive wait in units (a nominal second): a wait ends as a message comes, the
// channel closes or stop() wakes it, so its length only bounds the look at the reply deadline.
constexpr int64_t kLongestWaitUnits = 100;
// Seek requests the session may hold (unread, queued or in hand) before the controller sends the next one.
constexpr size_t kRequestsAhead = 2;

char* cstr(const std::string& s) { return const_cast<char*>(s.c_str()); }

// The requests that name the items to read, in each form the controller sends them.
bool IsSeekRequest(uint64_t type) {
    return type == FSR_MSG_SEEK_TO_OFFSET || type == FSR_MSG_SEEK_TO_OFFSET_10 ||
           type == FSR_MSG_SEEK_TO_OFFSET_10_V2 || type == FSR_MSG_SNAP_SRC_PATH || type == FSR_MSG_SNAP_SRC_PATH_ARRAY;
}

// Seek requests sent that the session has not taken out of its hands yet.
size_t SeeksHeld(const CHbNetwork& end) {
    return end.PeerHolds({FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET_10, FSR_MSG_SEEK_TO_OFFSET_10_V2,
                          FSR_MSG_SNAP_SRC_PATH, FSR_MSG_SNAP_SRC_PATH_ARRAY});
}
}  // namespace

ScriptedController::ScriptedController(std::shared_ptr<CHbNetwork> end, ControllerScript script)
    : m_end(std::move(end)), m_script(std::move(script)) {
    m_end->SetTimeUnitMs(kSliceMs);
    if (m_script.seeksPerRequest == 0) m_script.seeksPerRequest = 1;
}

ScriptedController::~ScriptedController() { stop(); }

int ScriptedController::start() {
    return m_thread.joinable() ? 0 : FsrStartThread(m_thread, [this] { run(); });
}

void ScriptedController::runHere() { run(); }

void ScriptedController::stop() {
    m_stop = true;
    // A receive in progress ends now rather than at the end of its wait.
    m_end->WakeReceiver();
    if (m_thread.joinable()) m_thread.join();
}

bool ScriptedController::waitDone(int timeoutMs) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_done.load(); });
}

bool ScriptedController::send(uint64_t type, void* record, uint32_t length) {
    return sendRecorded(type, record, length);
}

bool ScriptedController::sendRecorded(uint64_t type, void* record, uint32_t length) {
    hbsDatabuf buf(record, length);
    bool timedOut = false;
    // Before the stop goes out (from whichever thread sends it): the play sends no request behind
    // it but the one it may be sending at this moment.
    if (type == FSR_MSG_STOP) m_stopSent = true;
    bool ok = m_end->SendXDRMessage(type, record ? &buf : nullptr, 0, -1, &timedOut) == 0;
    if (ok) {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_sentCount[type];
        if (m_script.keepItemMessages ||
            !(IsSeekRequest(type) || type == FSR_MSG_KEEPALIVE || type == FSR_MSG_ERROR_REPORT_7_0))
            m_sent.push_back(type);
    }
    return ok;
}

std::vector<RecordedMessage> ScriptedController::messages() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
}

std::vector<RecordedMessage> ScriptedController::messagesOf(uint64_t type) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<RecordedMessage> out;
    for (const auto& m : m_received)
        if (m.type == type) out.push_back(m);
    return out;
}

size_t ScriptedController::count(uint64_t type) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_receivedCount.find(type);
    return it == m_receivedCount.end() ? 0 : it->second;
}

size_t ScriptedController::sentCount(uint64_t type) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sentCount.find(type);
    return it == m_sentCount.end() ? 0 : it->second;
}

bool ScriptedController::waitFor(uint64_t type, int timeoutMs, size_t howMany) const {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = m_receivedCount.find(type);
        return it != m_receivedCount.end() && it->second >= howMany;
    });
}

ControllerTally ScriptedController::tally() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_tally;
}

std::string ScriptedController::outcome() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_outcome;
}

std::vector<uint64_t> ScriptedController::sent() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sent;
}

std::string ScriptedController::pathAt(uint64_t archiveFileId, uint64_t offset) const {
    // Looked up in the item index on demand (error reports are few), not kept for every item.
    if (archiveFileId > UINT32_MAX) return std::string();
    ArchiveIndexFile index;
    std::string path;
    if (!index.open(ArchiveIndexPath(m_script.store, archiveFileId)) || index.archiveFileId() != archiveFileId ||
        !index.pathAt(offset, &path))
        return std::string();
    return path;
}

void ScriptedController::record(uint64_t type, const hbsDatabuf_v2& buf) {
    RecordedMessage m;
    m.type = type;
    const void* d = buf.data;
    switch (type) {
    case FSR_MSG_RESTORE_ITEM:
        if (d && buf.length >= sizeof(FSRRestoreItem)) {
            memcpy(static_cast<void*>(&m.item), d, sizeof m.item);
            m.text = m.item.name ? m.item.name : "";
            m.item.name = nullptr;
        }
        break;
    case FSR_MSG_PROGRESS_REPORT_5_9:
    case FSR_MSG_PROGRESS_REPORT_11_14: {
        size_t n =
            type == FSR_MSG_PROGRESS_REPORT_5_9 ? sizeof(FSRProgressReport_5_9) : sizeof(FSRProgressReport_11_14);
        if (d && buf.length >= n) {
            memcpy(static_cast<void*>(&m.progress), d, n);
            m.text = m.progress.base.subclientName ? m.progress.base.subclientName : "";
            m.progress.base.subclientName = nullptr;
        }
        break;
    }
    case FSR_MSG_ERROR_REPORT:
        if (d && buf.length >= sizeof(FSRErrorReport)) {
            memcpy(static_cast<void*>(&m.errorReport), d, sizeof m.errorReport);
            m.errorReport.path = nullptr;
            m.text = pathAt(m.errorReport.archFile.archiveFileId, m.errorReport.offset);
        }
        break;
    case FSR_MSG_SRC_PATH:
        if (d && buf.length >= sizeof(FSRSrcPath)) {
            memcpy(static_cast<void*>(&m.srcPath), d, sizeof m.srcPath);
            m.text = m.srcPath.path ? m.srcPath.path : "";
            m.srcPath.path = nullptr;
        }
        break;
    case FSR_MSG_METADATA_FOLDER:
        if (d && buf.length >= sizeof(FSRMetaDataFolder)) {
            const auto* f = static_cast<const FSRMetaDataFolder*>(d);
            m.text = f->folder ? f->folder : "";
            m.folderIds = {f->id1, f->id2};
        }
        break;
    default: break;
    }
    if (type == FSR_MSG_ERROR_REPORT) {
        // The controller answers every read-error report with the failed item's path.
        FSRErrorReport reply = m.errorReport;
        reply.path = cstr(m.text);
        sendRecorded(FSR_MSG_ERROR_REPORT_7_0, &reply, sizeof reply);
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (type == FSR_MSG_PROGRESS_REPORT_5_9 || type == FSR_MSG_PROGRESS_REPORT_11_14) {
        m_tally.reports++;
        m_tally.succeeded = m.progress.base.filesSucceeded;
        m_tally.skipped = m.progress.base.filesSkipped;
        m_tally.failed = m.progress.base.filesFailed;
        m_tally.bytes = m.progress.base.bytes;
    }
    if (type == FSR_MSG_RESTORE_ITEM) m_tally.current = m.text;
    if (type == FSR_MSG_ERROR_REPORT) {
        auto& e = m_readErrors[m.errorReport.archFile.archiveFileId];
        if (e.first++ == 0) e.second = m.errorReport.offset;
    }
    ++m_receivedCount[type];
    const bool perItem = type == FSR_MSG_RESTORE_ITEM || type == FSR_MSG_PROGRESS_REPORT_5_9 ||
                         type == FSR_MSG_PROGRESS_REPORT_11_14 || type == FSR_MSG_ERROR_REPORT;
    if (m_script.keepItemMessages || !perItem) m_received.push_back(std::move(m));
    m_changed.notify_all();
}

bool ScriptedController::pollOnce(int timeoutUnits) {
    if (m_script.onTick) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastTick >= std::chrono::milliseconds(m_script.tickMs)) {
            m_lastTick = now;
            m_script.onTick();
        }
        // The next tick is due within a wait's time at most.
        if (timeoutUnits > 0) timeoutUnits = std::min(timeoutUnits, std::max(1, m_script.tickMs / kSliceMs));
    }
    uint64_t type = 0;
    bool timedOut = false;
    unsigned char block[256];
    hbsDatabuf_v2 buf(block, sizeof block);
    if (m_end->ReceiveXDRMessage(nullptr, &type, &buf, 0, timeoutUnits, &timedOut) != 0) {
        if (!timedOut) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        return false;
    }
    record(type, buf);
    m_end->FreeReceivedMessage(type, &buf);
    return true;
}

uint64_t ScriptedController::awaitAny(std::initializer_list<uint64_t> types) {
    const auto deadline = FsrClock::realDeadlineMs(uint64_t(m_script.replyTimeoutMs));
    const int64_t endMs = FsrClock::nowMs() + m_script.replyTimeoutMs;  // the same, on the engine's clock
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (; m_seen < m_received.size(); ++m_seen)
                for (uint64_t t : types)
                    if (m_received[m_seen].type == t) {
                        ++m_seen;
                        return t;
                    }
        }
        // A closed connection may still hold the answer that was sent before it closed.
        if (m_stop || (m_end->IsClosed() && m_end->Pending() == 0) || std::chrono::steady_clock::now() > deadline)
            return 0;
        const int64_t now = FsrClock::nowMs();
        if (m_script.keepAliveEveryMs > 0 && now - m_lastKeepAliveMs >= m_script.keepAliveEveryMs) {
            m_lastKeepAliveMs = now;
            sendRecorded(FSR_MSG_KEEPALIVE, nullptr, 0);
        }
        // Wait for a message until the deadline or the next keep-alive, whichever comes first.
        int64_t quietMs = endMs - now;
        if (m_script.keepAliveEveryMs > 0)
            quietMs = std::min<int64_t>(quietMs, m_script.keepAliveEveryMs - (now - m_lastKeepAliveMs));
        pollOnce(
            static_cast<int>(std::max<int64_t>(1, std::min(kLongestWaitUnits, (quietMs + kSliceMs - 1) / kSliceMs))));
    }
}

void ScriptedController::noAnswer(const std::string& what, const std::string& before) {
    // In the user's words: the summary shows it on its controller: line.
    finish(m_end->IsClosed() ? "the engine closed the connection before " + before
                             : "no answer from the engine: the controller waited for " + what);
}

void ScriptedController::finish(const std::string& outcome) {
    std::lock_guard<std::mutex> g(m_lock);
    m_outcome = outcome;
    m_done = true;
    m_changed.notify_all();
}

void ScriptedController::paceSends() {
    const auto deadline = FsrClock::realDeadlineMs(uint64_t(m_script.replyTimeoutMs));
    for (;;) {
        while (pollOnce(0)) {  // take the session's answers as they come
        }
        // Counted until the session is done with them, not only until it reads them off the
        // channel: its receiver takes requests into the session's own queue as they come.
        if (m_stop || m_stopSent || m_end->IsClosed() || SeeksHeld(*m_end) <= kRequestsAhead ||
            std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A text the receiver may free: a copy from the C allocator, or null for an empty one.
static char* seekText(const std::string& text) { return text.empty() ? nullptr : strdup(text.c_str()); }

void ScriptedController::sendSeekRequest(const std::vector<std::pair<uint64_t, std::string>>& entries) {
    switch (m_script.seekForm) {
    case ControllerSeekForm::Offset: {
        FSRSeekArchiveArray req;
        for (const auto& e : entries) {
            FSRSeekArchive one;
            one.offset = e.first;
            one.name = seekText(e.second);
            req.entries.push_back(one);
        }
        sendRecorded(FSR_MSG_SEEK_TO_OFFSET, &req, 16);
        return;
    }
    case ControllerSeekForm::Offset10: {
        // The controller names each item by its path; the link name is the item's own name.
        FSRSeekArchiveArray_10 req;
        for (const auto& e : entries) {
            FSRSeekArchive_10 one;
            one.offset = e.first;
            one.linkName = seekText(e.second);
            one.path = seekText(e.second);
            req.entries.push_back(one);
        }
        sendRecorded(FSR_MSG_SEEK_TO_OFFSET_10, &req, 16);
        return;
    }
    case ControllerSeekForm::Offset10V2: {
        FSRSeekArchiveArray_10_V2 req;
        for (const auto& e : entries) {
            FSRSeekArchive_10_V2 one;
            one.base.offset = e.first;
            one.base.linkName = seekText(e.second);
            one.base.path = seekText(e.second);
            one.seekInfo[0] = e.first;  // the extra seek information: here the item's offset
            req.entries.push_back(one);
        }
        sendRecorded(FSR_MSG_SEEK_TO_OFFSET_10_V2, &req, 16);
        return;
    }
    case ControllerSeekForm::SnapSource:
        // One request per item, its path in the form a snapshot source names it: a leading
        // backslash, which the session takes off before the restore head looks the path up.
        for (const auto& e : entries) {
            std::string path = "\\" + e.second;
            FSRSnapSrcPath one = FSRSnapSrcPath();
            one.path = &path[0];
            sendRecorded(FSR_MSG_SNAP_SRC_PATH, &one, sizeof one);
        }
        return;
    case ControllerSeekForm::SnapSourceArray: {
        std::vector<std::string> paths;
        for (const auto& e : entries) paths.push_back("\\" + e.second);
        std::vector<FSRSnapSrcPath> list(paths.size(), FSRSnapSrcPath());
        for (size_t i = 0; i < paths.size(); ++i) list[i].path = &paths[i][0];
        FSRSnapSrcPathArray req = FSRSnapSrcPathArray();
        req.count = static_cast<uint32_t>(list.size());
        req.entries = list.data();
        sendRecorded(FSR_MSG_SNAP_SRC_PATH_ARRAY, &req, sizeof req);
        return;
    }
    }
}

std::string ScriptedController::sendSeeks(uint32_t archiveFileId, bool everyItem,
                                          const std::vector<uint64_t>& offsets) {
    auto kept = m_indexes.find(archiveFileId);
    std::shared_ptr<ArchiveIndexFile> opened;
    if (kept != m_indexes.end()) {
        opened = kept->second;
    } else {
        opened = std::make_shared<ArchiveIndexFile>();
        opened->open(ArchiveIndexPath(m_script.store, archiveFileId));
    }
    ArchiveIndexFile& index = *opened;
    const bool haveIndex = index.isOpen();
    // The entries of the next request: offset and the item's path as the index gives it.
    std::vector<std::pair<uint64_t, std::string>> batch;
    // A job that was told to stop asks for no further item (thousands of them, one request each in
    // a snapshot-source form, would each be taken and passed on before the stop could end).
    auto stopped = [&]() { return m_stop || m_stopSent; };
    auto flush = [&]() {
        if (stopped()) batch.clear();
        if (batch.empty()) return;
        sendSeekRequest(batch);
        batch.clear();
    };
    auto add = [&](uint64_t offset, const std::string& name) {
        batch.emplace_back(offset, name);
        if (batch.size() < m_script.seeksPerRequest) return;
        flush();
        paceSends();
    };
    // Every item: the offset table in order, each offset once, named by its first (carrier) entry.
    std::string failure;
    if (everyItem && !haveIndex) failure = "no item index: " + index.error();
    uint64_t prev = 0;
    for (uint64_t r = 0; everyItem && haveIndex && r < index.count() && !stopped(); ++r) {
        uint64_t offset = 0;
        std::string name;
        if (!index.byOffsetRank(r, &offset, &name)) {
            // The items from here on cannot be sought: the file is not wholly restored.
            failure = index.error() + " (" + std::to_string(index.count() - r) + " of " +
                      std::to_string(index.count()) + " index entries not sought)";
            break;
        }
        if (r > 0 && offset == prev) continue;
        prev = offset;
        add(offset, name);
    }
    for (uint64_t offset : offsets) {
        if (stopped()) break;
        std::string name;
        if (!haveIndex || !index.pathAt(offset, &name)) name.clear();
        add(offset, name);
    }
    if (!batch.empty()) {
        flush();
        // Only what has come: the close goes out behind the seeks without waiting for a quiet
        // slice, and later answers are taken while the controller waits for the next one.
        while (pollOnce(0)) {}
    }
    return failure;
}

void ScriptedController::run() {
    play();
    // A session still waiting for its first message learns that no job is coming.
    if (!m_startupOk) m_end->Close();
}

void ScriptedController::play() {
    const ControllerScript& s = m_script;
    // Offsets of the named items to seek, from the item indexes. An archive file without named
    // items is sought item by item straight from its index's offset table while the job runs;
    // here its items are only counted.
    std::vector<std::vector<uint64_t>> seeks(s.archives.size());
    std::vector<bool> seekEvery(s.archives.size(), false);
    // Whether each archive file is one this play can restore from (a session told to open one that
    // is not would skip its items without a word), looked at before the job starts: once a stream
    // runs the session may act as the restore user, which on this host this play shares (a real
    // controller reads the store on its own machine).
    std::vector<std::string> unusable(s.archives.size());
    uint64_t itemsSought = 0;
    for (size_t a = 0; a < s.archives.size(); ++a) {
        const ControllerArchive& arch = s.archives[a];
        ArchiveFileReader file;
        if (!file.open(ArchiveFilePath(s.store, arch.archiveFileId)))
            unusable[a] = file.error();
        else if (file.archiveFileId() != arch.archiveFileId)
            unusable[a] = "the archive file holds archive file " + std::to_string(file.archiveFileId());
        const auto given = s.openedIndexes.find(arch.archiveFileId);
        std::shared_ptr<ArchiveIndexFile> opened;
        if (given != s.openedIndexes.end() && given->second && given->second->isOpen()) opened = given->second;
        if (!opened) {
            opened = std::make_shared<ArchiveIndexFile>();
            opened->open(ArchiveIndexPath(s.store, arch.archiveFileId));
        }
        ArchiveIndexFile& index = *opened;
        const bool haveIndex = index.isOpen();
        if (haveIndex) m_indexes[arch.archiveFileId] = opened;
        if (!haveIndex && !arch.readAll && arch.extraOffsets.empty()) return finish("no item index: " + index.error());
        if (arch.readAll) continue;
        std::set<uint64_t> chosen;
        if (arch.items.empty() && !arch.itemOffsets.empty()) {
            // Handed over, not copied: the script's list is not looked at again.
            seeks[a] = std::move(m_script.archives[a].itemOffsets);
        } else if (arch.items.empty()) {
            seekEvery[a] = haveIndex;
            uint64_t prev = 0;
            for (uint64_t r = 0; haveIndex && r < index.count(); ++r) {
                uint64_t off = 0;
                if (!index.byOffsetRank(r, &off, nullptr)) return finish("item index: " + index.error());
                itemsSought += (r == 0 || off != prev);
                prev = off;
            }
        } else {
            for (const auto& p : arch.items) {
                uint64_t off = 0;
                if (!haveIndex || !index.offsetOf(p, &off)) return finish("item not in the index: " + p);
                chosen.insert(off);
            }
        }
        if (!chosen.empty()) seeks[a].assign(chosen.begin(), chosen.end());
        seeks[a].insert(seeks[a].end(), arch.extraOffsets.begin(), arch.extraOffsets.end());
        itemsSought += seeks[a].size();
    }

    if (s.stopAsFirstMessage) {
        sendRecorded(FSR_MSG_STOP, nullptr, 0);
        uint64_t r = awaitAny({FSR_MSG_SUCCESS, FSR_MSG_FAILURE});
        return finish(r == FSR_MSG_FAILURE ? "stopped at start-up" : "no answer to the stop");
    }
    FSRInitData init;
    init.fleetNumber = s.fleetNumber;
    init.appNumber = s.appNumber;
    init.appType = s.appType;
    init.copyPrecedence = s.copyPrecedence;
    init.sequenceNumber = s.sequenceNumber;
    init.jobId = s.jobId;
    init.srcClientName = cstr(s.srcClient);
    init.destClientName = cstr(s.destClient);
    init.subclientName = cstr(s.subclient);
    init.numFilesToRestore = s.numFilesToRestore ? s.numFilesToRestore : itemsSought;
    init.extraKey = s.extraKey.empty() ? nullptr : cstr(s.extraKey);
    init.extraValue = s.extraValue.empty() ? nullptr : cstr(s.extraValue);
    init.options = s.options.empty() ? nullptr : cstr(s.options);
    m_initSent = true;
    if (!sendRecorded(FSR_MSG_INIT_DATA, &init, sizeof init)) return finish("cannot send init data");
    uint64_t r = awaitAny({FSR_MSG_SUCCESS, FSR_MSG_FAILURE});
    if (r != FSR_MSG_SUCCESS)
        return r == FSR_MSG_FAILURE ? finish("start-up failed") : noAnswer("its start", "it had started");
    m_startupOk = true;

    FSRSetParams params;
    params.destPath = s.destPath.empty() ? nullptr : cstr(s.destPath);
    std::vector<std::pair<std::string, uint64_t>> sources = s.sourcePaths;
    if (sources.empty()) sources.emplace_back("/", 0);
    params.numSrcPaths = sources.size();
    params.options = s.optionBits;
    sendRecorded(FSR_MSG_SET_PARAMS, &params, sizeof params);
    for (size_t i = 0; i < sources.size(); ++i) {
        FSRSrcPath sp(i, sources[i].second, cstr(sources[i].first));
        sendRecorded(FSR_MSG_SRC_PATH, &sp, sizeof sp);
    }
    if (s.inject) s.inject(*this, -1);
    if (s.sendInitDataVer2) {
        FSRInitDataVer2 second = s.initDataVer2;
        sendRecorded(FSR_MSG_INIT_DATA_VER2, &second, sizeof second);
    }
    if (s.jobStartEnd) sendRecorded(FSR_JOB_START, nullptr, 0);
    for (const auto& ids : s.metaDataFolderRequests) {
        FSRMetaDataFolder req;
        req.id1 = ids.first;
        req.id2 = ids.second;
        sendRecorded(FSR_GET_META_DATA_FOLDER, &req, sizeof req);
        if (awaitAny({FSR_MSG_METADATA_FOLDER}) == 0)
            return noAnswer("its metadata folder", "it named its metadata folder");
    }

    std::string notRestored;  // archive files not (wholly) restored, with the reason of each
    auto notRestoredFile = [&](uint32_t id, const std::string& why) {
        notRestored +=
            (notRestored.empty() ? "" : "; ") + std::string("archive file ") + std::to_string(id) + ": " + why;
    };
    // A stopped job opens no further archive file.
    for (size_t a = 0; a < s.archives.size() && !m_stop && !m_stopSent; ++a) {
        const ControllerArchive& arch = s.archives[a];
        if (!unusable[a].empty()) {
            notRestoredFile(arch.archiveFileId, unusable[a]);
            continue;
        }
        if (arch.preOpen) {
            FSRPreOpenArchive pre;
            pre.word0 = static_cast<uint32_t>(arch.preOpenType);
            sendRecorded(FSR_MSG_PRE_OPEN_ARCHIVE, &pre, sizeof pre);
        }
        FSROpenArchive open;
        open.fleetNumber = 2;
        open.storagePolicyNumber = 1;
        open.archiveFileId = arch.archiveFileId;
        sendRecorded(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
        r = awaitAny({FSR_MSG_SUCCESS, FSR_MSG_FAILURE});
        if (r == 0)
            return noAnswer("the open of archive file " + std::to_string(arch.archiveFileId),
                            "it opened archive file " + std::to_string(arch.archiveFileId));
        if (r == FSR_MSG_FAILURE) {
            notRestoredFile(arch.archiveFileId, "the session could not open it");
            continue;
        }
        if (arch.chunkId >= 0) {
            // Before the stream is asked for, so that the chunk id is set when its buffers come.
            FSROpenChunk chunk;
            chunk.words[4] = static_cast<uint64_t>(arch.chunkId);
            sendRecorded(FSR_MSG_OPEN_CHUNK, &chunk, sizeof chunk);
        }
        if (arch.readAll) {
            sendRecorded(FSR_MSG_READ_ALL, nullptr, 0);
        } else {
            const std::string failure = sendSeeks(arch.archiveFileId, seekEvery[a], seeks[a]);
            if (!failure.empty()) notRestoredFile(arch.archiveFileId, failure);
        }
        if (s.inject) s.inject(*this, static_cast<int>(a));
        sendRecorded(FSR_MSG_CLOSE_ARCHIVE, nullptr, 0);
        if (!arch.endingInChunk.empty()) {
            // The session takes it after the close, once the chunk's buffers are all handled.
            FSRArchFileIdArray ending;
            for (uint32_t id : arch.endingInChunk) ending.ids.push_back(static_cast<int32_t>(id));
            sendRecorded(FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, &ending, sizeof ending);
        }
    }
    if (s.jobStartEnd) sendRecorded(FSR_JOB_END, nullptr, 0);
    if (s.waitArchiveClosed) {
        sendRecorded(FSR_MSG_WAIT_ARCHIVE_CLOSED, nullptr, 0);
        if (awaitAny({FSR_MSG_WAIT_ARCHIVE_CLOSED}) == 0)
            return noAnswer("the end of the archive files", "it had finished the archive files");
    }
    sendRecorded(FSR_MSG_RESTORE_END, nullptr, 0);
    // A tolerated failure (FSR_MSG_FAILURE for one item) does not end the job; a fatal one does.
    r = awaitAny({FSR_MSG_RESTORE_END, FSR_MSG_FATAL_ERROR});
    if (r == FSR_MSG_RESTORE_END) {
        // Every read-error report has been answered by now (the wait for archive closed).
        std::map<uint64_t, std::pair<size_t, uint64_t>> readErrors;
        {
            std::lock_guard<std::mutex> g(m_lock);
            readErrors = m_readErrors;
        }
        for (const auto& e : readErrors)
            notRestoredFile(static_cast<uint32_t>(e.first),
                            std::to_string(e.second.first) + (e.second.first == 1 ? " read error" : " read errors") +
                                " (the first at offset " + std::to_string(e.second.second) + ")");
        return finish(notRestored.empty() ? "completed" : "archive files not restored: " + notRestored);
    }
    if (r == FSR_MSG_FATAL_ERROR) return finish("the session failed");
    return noAnswer("the restore's end", "it reported the restore's end");
}

std::string ScriptedController::summary() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::ostringstream o;
    o << "controller: " << (m_outcome.empty() ? "running" : m_outcome) << "\n";
    for (const auto& m : m_received) {
        o << "  " << FsrMessageName(m.type);
        switch (m.type) {
        case FSR_MSG_RESTORE_ITEM:
            o << " " << m.text << " size " << m.item.size << " error 0x" << std::hex << m.item.errorCode << std::dec;
            break;
        case FSR_MSG_PROGRESS_REPORT_5_9:
        case FSR_MSG_PROGRESS_REPORT_11_14:
            o << " succeeded " << m.progress.base.filesSucceeded << " skipped " << m.progress.base.filesSkipped
              << " failed " << m.progress.base.filesFailed << " bytes " << m.progress.base.bytes;
            break;
        case FSR_MSG_ERROR_REPORT:
            o << " archive file " << m.errorReport.archFile.archiveFileId << " offset " << m.errorReport.offset << " "
              << m.text;
            break;
        case FSR_MSG_SRC_PATH: o << " " << m.text; break;
        default: break;
        }
        o << "\n";
    }
    return o.str();
}
