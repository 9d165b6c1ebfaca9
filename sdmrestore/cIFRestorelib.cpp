// The index-free engine's per-archive-file state and the buffer handlers that swap it in around
// the session's own handlers.
#include "sdmrestore/cIFRestorelib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/clRestorePathSafety.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "pipeline/FsRestoreArchive.h"
#include "pipeline/RKFileHeaderOrder.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibResults.h"

namespace {
// An item whose end never came fails as a write that could not be completed, as in the session.
constexpr int kItemIncomplete = FSR_ERR_WRITE;

// Gives up an unfinished item's object so that what was at its name stays as it was. A staged
// copy is dropped before anything is closed (its close would put it in place over what was
// there); otherwise the object is closed and, with removeMade, the file its own open made at the
// name goes, and only while the name still holds that file. A file written over what was there
// is never removed: it was not this job's to make.
void abandonObject(FsRestoreObject* ro, bool removeMade) {
    // A file whose create was left for a writer was never made: there is nothing to give up, and
    // its close would set metadata at a name that is not its own.
    const FsRestoreFile* file = dynamic_cast<const FsRestoreFile*>(ro);
    if (file && file->createDeferred()) return;
    if (FsRestoreUnixObject::giveUpUnfinished(ro)) return;
    const std::string path = ro->getTranslatedPathname();
    const int made = removeMade && !path.empty() ? FsRestoreUnixObject::dupFileMadeAtName(ro) : -1;
    ro->closeObject();
    if (made < 0) return;
    if (FsrRemoveIfSame(path, made) == 0) FSR_LOG(0, "Unlinking %s", path.c_str());
    close(made);
}
}  // namespace

IFRestoreInfo::IFRestoreInfo()
    : restoreObject(nullptr), archFileId(0), chunkId(0), errCode(0), errCause(0), isOpen(false), removePartial(false) {
    fileHeader.clearAll();
    preHeader.clear();
}

IFRestoreInfo::~IFRestoreInfo() { archFileId = 0; }

void IFRestoreInfo::CleanRestoreObject() {
    // An object told not to restore its item never had its destination to itself.
    if (restoreObject) abandonObject(restoreObject, removePartial && restoreObject->isFileProcessed());
    item.release(restoreObject);
    delete restoreObject;
    restoreObject = nullptr;
    collected.reset();
}

void IFRestoreInfo::resetItem() {
    restoreObject = nullptr;
    archFileId = 0;
    errCode = 0;
    errCause = 0;
    isOpen = false;
    removePartial = false;
    fileHeader.h_filename[0] = '\0';
    fileHeader.h_ostype = 0;
    preHeader.flags = 0;
    preHeader.version = 0;
    preHeader.name[0] = '\0';
}

cIFRestore::cIFRestore() : m_rcIdPending(true), m_lowestStateChunkId(LLONG_MAX) {}

cIFRestore::~cIFRestore() {
    // The threads that use the states end before the states go: the session's destructor would
    // join them only after this part of the object is gone.
    stopAndJoinThreads();
    Cleanup();
}

void cIFRestore::Cleanup() {
    std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
    for (auto& entry : m_archFileInfoMap) {
        entry.second->CleanRestoreObject();
        delete entry.second;
    }
    m_archFileInfoMap.clear();
    refreshLowestChunkId();
}

bool cIFRestore::SetRcIdOnce() {
    const uint64_t rcid = _archive ? _archive->GetResourceConsumerId() : 0;
    FSR_LOG(0, "Got rcid from the hbarchive as [%d], setting the same for the job object", static_cast<int>(rcid));
    if (m_rstJobClient) m_rstJobClient->setRCID(rcid);
    return true;
}

uint64_t cIFRestore::bufferKey(const void* buf) { return static_cast<uint64_t>(PipelineBufferArchiveFileId(buf)); }

IFRestoreInfo* cIFRestore::getRestoreObjectFromData(void* buf) {
    auto it = m_archFileInfoMap.find(bufferKey(buf));
    if (it == m_archFileInfoMap.end()) return nullptr;
    if (m_factory) {
        m_factory->setErrCode(it->second->errCode);
        m_factory->setErrCause(it->second->errCause);
    }
    return it->second;
}

void cIFRestore::refreshLowestChunkId() {
    long long lowest = LLONG_MAX;
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second->chunkId < lowest) lowest = entry.second->chunkId;
    // An item held for its batch is not restored yet: the point a rerun starts from stays at or
    // before its chunk.
    if (!m_smallFiles.writers || m_smallFiles.writers->empty()) m_heldFromChunkId = LLONG_MAX;
    if (m_heldFromChunkId < lowest) lowest = m_heldFromChunkId;
    m_lowestStateChunkId.store(lowest);
}

void cIFRestore::reportStateAllocFailure() {
    if (m_event) m_event->CriticalEvent(0x48000015, 0, 0);
    FSR_LOG(-1, "Could not alloc memory for IFRestoreInfoobject");
    setFailureText("Restore: Insufficient Memory for process execution.");
    setPendingCause(0x48000015);
}

IFRestoreInfo* cIFRestore::stateFor(uint64_t key, bool& created) {
    created = false;
    auto it = m_archFileInfoMap.find(key);
    if (it != m_archFileInfoMap.end()) return it->second;
    IFRestoreInfo* info = new (std::nothrow) IFRestoreInfo();
    if (!info) {
        reportStateAllocFailure();
        return nullptr;
    }
    created = true;
    info->archFileId = key;
    info->chunkId = getCurrentChunkId();
    initializePreHdr(&info->preHeader);
    m_archFileInfoMap[key] = info;
    return info;
}

void cIFRestore::abandonStaleItem(IFRestoreInfo* info, uint64_t key) {
    failStateItem(info, key,
                  "### OnBufferPlFsHdr stale file information remaining, did not receive end of file for the last "
                  "object on archive file. Will clean this file - and continue on the new one. [%lu].",
                  kItemIncomplete);
}

void cIFRestore::abandonOpenItems() {
    m_streamCut.store(true);
    // A stop cut the items, a full destination every item still open, whichever archive file it
    // belongs to; a job that failed otherwise cut them while writing.
    uint32_t cause = FSR_CAUSE_STOPPED;
    if (endedByFullDisk()) {
        cause = FSR_CAUSE_DISK_FULL;
        failOpenItems("The destination is full: the unfinished item of archive file [%lu] is abandoned.",
                      FCL_ERR_DISK_FULL, std::string(), cause);
    } else if (isStopReceived() && !isFatal()) {
        failOpenItems("The job was stopped: the unfinished item of archive file [%lu] is abandoned.",
                      FSR_ERR_RESTORE_FAILED, std::string(), cause);
    } else {
        failOpenItems("The job failed: the unfinished item of archive file [%lu] is abandoned.", kItemIncomplete);
    }
    // No container still apart from its name is whole.
    settleContainersApart(false, FSR_ERR_RESTORE_FAILED, cause);
}

void cIFRestore::recordUnfinished(const std::string& name, FsRestoreObject* ro, int code, const std::string& note,
                                  uint32_t cause) {
    if (m_factory) m_factory->setErrCode(static_cast<unsigned long>(code));
    FsrRecordItemWithCause(*this, name.c_str(), code, cause, ro, note);
}

void cIFRestore::failStateItem(IFRestoreInfo* info, uint64_t key, const char* why, int code, const std::string& note,
                               uint32_t cause) {
    if (!info->isOpen) return;
    // The items whose end came before (held for their batch) are recorded first, in their order:
    // whole, they take their names whatever cut this one.
    if (m_smallFiles.writers) WriterSteps{*this}.writersBarrier();
    FSR_LOG(0, why, static_cast<unsigned long>(key));
    swapIn(info);
    const int ownCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
    const uint32_t ownCause = m_factory ? m_factory->getErrCause() : 0;
    // An item collected for a writer made nothing yet (abandonObject): its kept data goes.
    if (std::unique_ptr<FsrSmallFileJob> job = std::move(m_smallFiles.deferred))
        if (m_smallFiles.writers) m_smallFiles.writers->recycle(*job);
    // The objects the item holds: its own and a hard-link carrier's (the same once data came).
    FsRestoreObject* objects[2] = {_ro, m_item.m_hlRestoreObject != _ro ? m_item.m_hlRestoreObject : nullptr};
    const bool carrierIsCurrent = m_item.m_hlRestoreObject && m_item.m_hlRestoreObject == _ro;
    _ro = nullptr;
    m_item.m_hlRestoreObject = nullptr;
    bool recorded = false;
    for (int i = 0; i < 2; ++i) {
        FsRestoreObject* ro = objects[i];
        if (!ro) continue;
        const bool carrier = i == 1 || carrierIsCurrent;
        const std::string path = ro->getTranslatedPathname();
        // A delayed open whose path never came was never opened: nothing to give up. Only a
        // regular file's own data is partial (never in a validate-only job, never what an object
        // told not to restore its item found there); a carrier's other names keep its file.
        if (!m_item.m_delayedOpen) abandonObject(ro, !carrier && info->removePartial && ro->isFileProcessed());
        recordUnfinished(path, ro, code, note, cause);
        recorded = true;
        deleteItemObject(ro);
    }
    // An item refused before it had an object keeps its own code, as its end would have recorded
    // it (a carrier that never got its first name has no name to record).
    if (!recorded && !m_item.bDelayOpenObject && !m_item.m_exchange && ownCode != 0) {
        if (m_factory) {
            m_factory->setErrCode(static_cast<unsigned long>(ownCode));
            m_factory->setErrCause(ownCause);
        }
        HandleRestoreFileUpdate(info->fileHeader.h_filename, ownCode, nullptr, std::string());
    }
    // Further names of a hard-linked symbolic link wait for its close, which never comes.
    std::vector<std::string> names;
    names.swap(m_item.m_pendingLinkNames);
    for (const std::string& name : names) recordUnfinished(name, nullptr, code, note, cause);
    forgetItemState();
    m_item.bStubWithNoData = false;
    if (m_factory) m_factory->setErrCode(0);
    swapOut(info);
    info->resetItem();
}

bool cIFRestore::failOpenItems(const char* why, int code, const std::string& note, uint32_t cause) {
    std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
    bool failed = false;
    for (auto& entry : m_archFileInfoMap) {
        failed |= entry.second->isOpen;
        failStateItem(entry.second, entry.first, why, code, note, cause);
    }
    return failed;
}

void cIFRestore::endState(IFRestoreInfo* info, uint64_t key, const char* why) {
    // The stream held no more of the item: its archive file ends before the item does.
    if (info->isOpen) noteItemsLost();
    failStateItem(info, key, why, FSR_ERR_ARCHIVE_READ, "(archive file " + std::to_string(key) + ")",
                  FSR_CAUSE_ARCHIVE_GONE);
    swapIn(info);
    if (!m_item.previousName.empty()) {
        closeHardLinkGroup(nullptr, "Unlinking HlinkBaseFile = %s");
        m_item.previousName.clear();
    }
    swapOut(info);
    info->CleanRestoreObject();
}

bool cIFRestore::OnMsgRestoreEnd() {
    {
        std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
        for (auto& entry : m_archFileInfoMap)
            endState(entry.second, entry.first,
                     "The restore ended before the end of the item of archive file [%lu]; the item failed.");
    }
    logItemsNeverReached();
    return FclRestore::OnMsgRestoreEnd();
}

void cIFRestore::logItemsNeverReached() {
    if (!m_streamCut.load() || !m_stats) return;
    // The stream has no item index: only a count the controller announced tells how many are
    // missing.
    const uint64_t announced = m_initData ? m_initData->numFilesToRestore : 0;
    const uint64_t recorded =
        m_stats->getNumFilesSucceeded() + m_stats->getNumFilesSkipped() + m_stats->getNumFilesFailed();
    if (announced > recorded)
        FSR_LOG(-1, "The stream was cut: %llu of the %llu items announced were never reached and not restored",
                static_cast<unsigned long long>(announced - recorded), static_cast<unsigned long long>(announced));
    else if (announced == 0)
        FSR_LOG(-1,
                "The stream was cut: the items after the cut were never reached and not restored (how many is not "
                "known: no count was announced)");
}

void cIFRestore::swapIn(IFRestoreInfo* info) {
    if (m_factory) {
        m_factory->setErrCode(info->errCode);
        m_factory->setErrCause(info->errCause);
    }
    _ro = info->restoreObject;
    // In one move: the park is left empty, as a new item starts.
    m_item = std::exchange(info->item, FsrItemState());
    m_smallFiles.deferred = std::move(info->collected);
}

void cIFRestore::swapOut(IFRestoreInfo* info) {
    info->errCode = m_factory ? m_factory->getErrCode() : 0;
    info->errCause = m_factory ? m_factory->getErrCause() : 0;
    if (m_factory) {
        m_factory->setErrCode(0);
        m_factory->setErrCause(0);
    }
    _ro = nullptr;
    info->item = std::exchange(m_item, FsrItemState());
    info->collected = std::move(m_smallFiles.deferred);
}

void cIFRestore::OnBufferPlFsPreHdr(void* buf) {
    const uint64_t key = bufferKey(buf);
    auto it = m_archFileInfoMap.find(key);
    if (it != m_archFileInfoMap.end() && it->second->isOpen) {
        abandonStaleItem(it->second, key);
        it->second->resetItem();
    }
    bool created = false;
    IFRestoreInfo* info = stateFor(key, created);
    if (!info) return;
    info->archFileId = key;
    info->chunkId = getCurrentChunkId();
    initializePreHdr(&info->preHeader);
    refreshLowestChunkId();
    // A code the pre-header leaves (a refused hard-link name) was recorded there; the item's own
    // code stays as it was.
    const uint64_t itemCode = info->errCode;
    swapIn(info);
    FclRestore::OnBufferPlFsPreHdr(buf, &info->preHeader);
    if (!_ro) info->restoreObject = nullptr;
    swapOut(info);
    info->errCode = itemCode;
}

void cIFRestore::OnBufferPlFsHdr(void* buf) {
    if (m_rcIdPending) m_rcIdPending = !SetRcIdOnce();
    // Only the item flags are read here; a header too short to hold them is refused by the
    // session's handler below.
    uint32_t itemFlags = 0;
    const int len = bufferPayloadLength(buf);
    RKFileHeader converted;
    if (len >= static_cast<int>(sizeof(RKFileHeader)) &&
        DecodeRKFileHeader(PipelineBufferPayload(buf), static_cast<size_t>(len), &converted)) {
        RKFileHeaderVersionFix(&converted);
        itemFlags = converted.h_flags;
    }
    const uint64_t key = bufferKey(buf);
    auto it = m_archFileInfoMap.find(key);
    IFRestoreInfo* info = nullptr;
    if (it != m_archFileInfoMap.end()) {
        info = it->second;
        if (info->isOpen) {
            // An extent item keeps the id its archive file's state had.
            const uint64_t keptId = info->archFileId;
            abandonStaleItem(info, key);
            info->archFileId = keptId;
            // The pre-header belonged to the abandoned item (a new item's own pre-header would
            // have closed the stale one already).
            initializePreHdr(&info->preHeader);
        }
        info->errCode = 0;
        if (!(itemFlags & RKF_EXTENT)) {
            info->archFileId = key;
            info->chunkId = getCurrentChunkId();
        }
    } else {
        bool created = false;
        info = stateFor(key, created);
        if (!info) return;
    }
    if (m_archFileInfoMap.find(key) == m_archFileInfoMap.end()) {
        FSR_LOG(-1, "~~~~~ ERROR Insertion in the archive file info map failed.");
        return;
    }
    info->isOpen = true;
    // A progress report from the session's handler below counts this item's chunk already.
    refreshLowestChunkId();
    swapIn(info);
    FclRestore::OnBufferPlFsHdr(buf, &info->fileHeader, &info->preHeader);
    info->restoreObject = _ro;
    info->removePartial =
        S_ISREG(static_cast<mode_t>(info->fileHeader.h_mode)) && !(m_factory && m_factory->getValidateOnlyOption());
    swapOut(info);
}

void cIFRestore::OnBufferPlFsOptHdr(void* buf, int size) {
    serveItem(buf, [&] { FclRestore::OnBufferPlFsOptHdr(buf, size); });
}

void cIFRestore::OnBufferPlFsOptHdr2(void* buf, int size) {
    serveItem(buf, [&] { FclRestore::OnBufferPlFsOptHdr2(buf, size); });
}

void cIFRestore::OnBufferPlData(void* buf, int size) {
    serveItem(buf, [&] { FclRestore::OnBufferPlData(buf, size); });
}

void cIFRestore::OnBufferPlHole(void* buf) {
    serveItem(buf, [&] { FclRestore::OnBufferPlHole(buf); });
}

void cIFRestore::OnBufferPlFsIndexHdr(void* buf, int size) {
    IFRestoreInfo* info = getRestoreObjectFromData(buf);
    serveItem(buf, [&] {
        FclRestore::OnBufferPlFsIndexHdr(buf, size);
        // It may complete a delayed open: a state without an object takes the one made now.
        if (info && !info->restoreObject) info->restoreObject = _ro;
    });
}

void cIFRestore::OnBufferPlFsEof(void* buf) {
    IFRestoreInfo* info = getRestoreObjectFromData(buf);
    // An end without its item (abandoned, or never begun) has nothing to record.
    if (!info || !info->isOpen) {
        if (m_factory) {
            m_factory->setErrCode(0);
            m_factory->setErrCause(0);
        }
        return;
    }
    // The session's handler closes the object, records the item's result and deletes it.
    swapIn(info);
    info->restoreObject = nullptr;
    FclRestore::OnBufferPlFsEof(buf, &info->fileHeader);
    swapOut(info);
    if (m_smallFiles.writers && !m_smallFiles.writers->empty())
        m_heldFromChunkId = std::min<long long>(m_heldFromChunkId, info->chunkId);
    info->resetItem();
}

void cIFRestore::OnBufferPlFsOptHdr3(void*, int) {
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
}

void cIFRestore::OnBufferPlFsOptHdr4(void*, int) {
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
}

void cIFRestore::OnBufferPlFsOptHdrHls(void*, int) {
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR_HLS buffer as not relevant on Unix.");
}

void cIFRestore::OnBufferPlDb2LogFileHdr(void*, size_t size) {
    FSR_LOG(4, "Trace in. len =%ld", static_cast<long>(size));
    FSR_LOG(4, "Trace out.");
}

void cIFRestore::OnBufferPlFsOpenAf(void*) {}
