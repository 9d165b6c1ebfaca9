// Data, holes and the end of an item.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixFile.h"
#include "ByteOrder.h"
#include "CTqError.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreUnixFactory.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "intake/clRestoreGen.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibBufferData.h"
#include "intake/clRestoreLibBufferLinks.h"
#include "intake/clRestoreLibItemFailures.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibResults.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibRestoreToVm.h"
#include "meta/CRestoreTimestampHandler.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbUtf8Calls.h"
#include "objects/clRestorePathSafety.h"
#include "FsrFd.h"

namespace {
constexpr uint32_t kZeroBlockSize = 65536;
// The item's real path was never read from the archive.
constexpr int kNotReadFromArchive = FSR_ERR_ARCHIVE_READ;

// One block of zeros for the whole process, never written to.
const unsigned char* zeroBlock() {
    static const unsigned char* block = new unsigned char[kZeroBlockSize]();
    return block;
}
}  // namespace

// (A content-indexing item keeps the flag after its path came; its object opens on its own.)
bool FclRestore::DataSteps::waitsForRealPath() const {
    return s.m_item.m_delayedOpen && !(s.m_internal && s.m_internal->IsContentIndexingRestore());
}

void FclRestore::OnBufferPlData(void* buf, int size) {
    if (m_internal && m_internal->IsDistributedTimestampRestore()) return;
    if (DataSteps{*this}.waitsForRealPath()) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping data.");
        return;
    }
    if (m_item.m_exchange) return;
    if (m_item.bDelayOpenObject) _ro = m_item.m_hlRestoreObject;
    if (size < 0) size = 0;

    m_item.m_curWrittenBytes += static_cast<unsigned long long>(size);
    m_item.m_curStoredBytes += PipelineBufferStoredBytes(buf);
    // The item's sizes reach the statistics once, at its end, and before a progress report that
    // falls inside it, so that report still counts the bytes written so far.
    if (!_ro) return;
    if (!WriterSteps{*this}.collectDeferredData(buf, size)) _ro->writeData(PipelineBufferPayload(buf), size);
    if (m_factory && m_factory->getErrCode() == static_cast<unsigned long>(FCL_ERR_DISK_FULL)) {
        // The items before this one are recorded first (one of them may have met the full disk).
        WriterSteps{*this}.writersBarrier();
        if (!m_smallFiles.diskFull) processDiskFullError();
    }
    if (m_stats && m_factory && (m_factory->getOptions() & FSR_OPT_RESULT_LINES) && m_stats->timeToUpdateByTime()) {
        // Progress counts the items before this one.
        WriterSteps{*this}.writersBarrier();
        m_stats->setCurrFileSizes(m_item.m_curWrittenBytes, m_item.m_curStoredBytes);
        updateRestoreProgress(0);
    }
}

void FclRestore::OnBufferPlHole(void* buf) {
    int len = bufferPayloadLength(buf);
    if (len < 4) {
        FSR_LOG(-1, "Hole buffer of %d payload bytes is too short; ignored", len);
        return;
    }
    uint64_t n = load_be32(PipelineBufferPayload(buf));
    m_item.m_curWrittenBytes += n;
    if (!_ro) return;

    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    const bool asHole =
        (options & FSR_OPT_SPARSE) || (m_holeThreshold >= 0 && n >= static_cast<uint64_t>(m_holeThreshold));
    if (asHole) {
        int64_t remaining = static_cast<int64_t>(n);
        if (fileRange.current <= fileRange.start) {
            int64_t s = std::max<int64_t>(fileRange.start - fileRange.current, 0);
            fileRange.current += std::min(remaining, s);
            remaining = std::max<int64_t>(remaining - s, 0);
        }
        if (remaining != 0 && fileRange.end > 0 && fileRange.end - fileRange.current < remaining)
            remaining = std::max<int64_t>(fileRange.end - fileRange.current, 0);
        if (remaining != 0) {
            _ro->makeHole(static_cast<int>(remaining));
            if (m_factory && m_factory->getErrCode() == static_cast<unsigned long>(FCL_ERR_DISK_FULL))
                processDiskFullError();
            fileRange.current += remaining;
        }
        return;
    }
    uint64_t left = n;
    while (left > 0) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kZeroBlockSize));
        _ro->writeHoleZeros(zeroBlock(), static_cast<int>(piece));
        left -= piece;
        const unsigned long code = m_factory ? m_factory->getErrCode() : 0;
        if (code != 0) {
            if (code == static_cast<unsigned long>(FCL_ERR_DISK_FULL)) processDiskFullError();
            break;
        }
    }
}

void FclRestore::OnBufferPlFsEof(void*, RKFileHeader* hdr) {
    const bool itemStarted = std::exchange(m_item.m_itemStarted, false);
    if (DataSteps{*this}.endCameShort(hdr)) {
        // Whatever was written of it is given up (the items the writers hold are recorded first).
        if (m_smallFiles.deferred)
            WriterSteps{*this}.undeferItem();
        else
            WriterSteps{*this}.writersBarrier();
        ItemFailures{*this}.failUnfinishedItem("The end of %s came before all of its data; the item failed",
                                               kNotReadFromArchive);
        if (m_internal) m_internal->ResetSkiffObjects();
        m_item.bStubWithNoData = false;
        return;
    }
    if (m_smallFiles.deferred && WriterSteps{*this}.submitDeferredItem()) return;
    LinkSteps{*this}.settleAclOnlyGroup();
    // Results go in stream order: the items still with the writers come first, unless this one's
    // result can wait its turn. A plain file written here (a large or sparse one; every file an
    // engine whose items interleave writes) takes its name with a batch, as the writers' items do,
    // rather than paying a sync of its own: its result then waits its turn too.
    const bool placementHeld = WriterSteps{*this}.holdPlacementOfOwnItem();
    const bool resultLater = placementHeld || WriterSteps{*this}.mayRecordEndLater();
    if (!resultLater) WriterSteps{*this}.writersBarrier();
    const bool delayOpenOnEntry = m_item.bDelayOpenObject;
    const bool exchangeOnEntry = m_item.m_exchange;
    // A carrier whose data came through _ro, and whose first name's result waits for its end.
    const bool carrierResultNow =
        m_item.m_carrierResultAtEnd && m_item.m_hlRestoreObject && m_item.m_hlRestoreObject == _ro;
    m_item.m_exchange = false;

    if (m_item.bDelayOpenObject && m_item.m_hlRestoreObject && m_item.m_hlRestoreObject != _ro) {
        std::string path = m_item.m_hlRestoreObject->getTranslatedPathname();
        memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
        strncpy(hdr->h_filename, path.c_str(), sizeof(hdr->h_filename) - 1);
        const bool made = m_item.m_hlRestoreObject->closeObject() != 0 &&
                          !FsRestoreUnixObject::leftUnplaced(m_item.m_hlRestoreObject);
        const int closeCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
        if (m_item.m_carrierResultAtEnd) DataSteps{*this}.recordCarrierEnd(path, m_item.m_hlRestoreObject);
        if (!m_item.m_pendingLinkNames.empty())
            LinkSteps{*this}.linkPendingNames(path, made, FSR_ERR_CREATE, closeCode);
        deleteItemObject(m_item.m_hlRestoreObject);
        bool& baseFile = HlinkBaseFileRef();
        if (baseFile) {
            baseFile = false;
            FSR_LOG(4, "Unlinking %s", path.c_str());
            removeHlinkBaseFile(path);
        }
    } else if (m_item.m_hlRestoreObject && m_item.m_hlRestoreObject == _ro) {
        // The data went to the carrier's object through _ro; it is closed and deleted below.
    }
    m_item.bDelayOpenObject = false;
    m_item.m_hlRestoreObject = nullptr;
    m_item.m_carrierResultAtEnd = false;
    m_item.bIgnoreOptHeaders = false;

    if (m_stats) {
        m_stats->setCurrFileSizes(m_item.m_curWrittenBytes, m_item.m_curStoredBytes);
    }
    const int code = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;

    if (!_ro) {
        // A stray end record (no header since the last end) has no item of its own: recording
        // the last header's name would report that item a second time, as restored.
        if (!itemStarted)
            FSR_LOG(1, "An end record with no item before it; nothing to record");
        else if (!delayOpenOnEntry && !exchangeOnEntry)
            // No object restored nothing: without a code of its own (no factory, say) it failed.
            HandleRestoreFileUpdate(m_item.m_failedOpenPath.empty() ? hdr->h_filename : m_item.m_failedOpenPath.c_str(),
                                    code != 0 ? code : FSR_ERR_RESTORE_FAILED, nullptr, std::string());
    } else if (DataSteps{*this}.waitsForRealPath()) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping close.");
        // Nothing was restored: the item fails instead of being reported with the code it had.
        const int failed = code != 0 && code != FSR_CODE_NOT_RECORDED ? code : kNotReadFromArchive;
        if (m_factory) m_factory->setErrCode(static_cast<unsigned long>(failed));
        HandleRestoreFileUpdate(_ro->getTranslatedPathname().c_str(), failed, _ro, std::string());
    } else {
        const int closed = _ro->closeObject();
        const int carrierCloseCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
        // The results that waited for a container this item settled come first, in stream order.
        recordContainerLinesDue();
        LinkSteps{*this}.noteFirstMemberEnd(_ro, closed != 0);
        if (carrierResultNow) DataSteps{*this}.recordCarrierEnd(_ro->getTranslatedPathname(), _ro);
        if (!m_item.m_pendingLinkNames.empty()) {
            // The carrier's own result is recorded with its first name; the others follow now.
            const int carrierCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
            LinkSteps{*this}.linkPendingNames(_ro->getTranslatedPathname(),
                                              closed != 0 && !FsRestoreUnixObject::leftUnplaced(_ro), FSR_ERR_CREATE,
                                              carrierCloseCode);
            if (m_factory) m_factory->setErrCode(static_cast<unsigned long>(carrierCode));
        }
        if (const char* dependant = _ro->getDependantPath()) {
            std::string copy = dependant;
            if (sendSrcPathToFIR(&copy[0]))
                FSR_LOG(0, "Sending Path,%s, to FIR", copy.c_str());
            else
                FSR_LOG(0, "Failed Sending Path,%s, to FIR", copy.c_str());
        }
        std::string name = _ro->getTranslatedPathname();
        if (name.empty() && FsrItemNameIsRoot(hdr, m_factory ? m_factory->getOptions() : 0)) name = "/";
        const int closeCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
        // (A held placement was asked for only while no written item had met a full disk.)
        if ((resultLater && !m_smallFiles.diskFull) || FsRestoreUnixObject::placementHeld(_ro)) {
            WriterSteps{*this}.recordEndLater(name, closeCode);
        } else if (!delayOpenOnEntry && !exchangeOnEntry) {
            DataSteps steps{*this};
            if (closeCode == 0 && steps.restoresToVirtualMachine())
                steps.handItemToVirtualMachine(name, hdr);
            else
                HandleRestoreFileUpdate(name.c_str(), closeCode, _ro, std::string());
        }
        if (_ro && m_internal && (closeCode == 0 || closeCode == static_cast<int>(FSR_ERR_NOT_NEWER))) {
            CTqError e = m_internal->MarkSkiffDriveFileRestoreComplete(closeCode != 0);
            if (e.IsError()) FSR_LOG(-1, "%s", e.AsString().c_str());
        }
    }

    if (m_internal) m_internal->ResetSkiffObjects();
    deleteItemObject(_ro);
    m_item.bStubWithNoData = false;
}

void FclRestore::DataSteps::recordCarrierEnd(const std::string& path, FsRestoreObject* carrier) {
    const int code = s.m_factory ? static_cast<int>(s.m_factory->getErrCode()) : 0;
    s.HandleRestoreFileUpdate(path.c_str(), code, carrier, std::string());
}

bool FclRestore::DataSteps::endCameShort(const RKFileHeader* hdr) const {
    // Only an item written here with its whole data: not one whose data goes elsewhere or is cut
    // to a byte range, nor one already failed. A hard-link group's carrier is such an item: its
    // data went to the carrier's object.
    FsRestoreObject* target = s.m_item.bDelayOpenObject ? s.m_item.m_hlRestoreObject : s._ro;
    if (!target || !hdr || s.m_item.m_exchange || (!s.m_item.bDelayOpenObject && s.m_item.m_hlRestoreObject) ||
        s.m_item.bStubWithNoData || waitsForRealPath())
        return false;
    if (fileRange.start != 0 || (fileRange.end != -1 && fileRange.end != 0)) return false;
    // Every engine and application type alike: a header tells its file's data size wherever it has
    // one. The application-free engines' headers made up for data that came without one say 0,
    // which nothing falls short of.
    if (s.m_factory && s.m_factory->getErrCode() != 0) return false;
    return FsRestoreUnixObject::dataCameShort(target, s.m_item.m_curWrittenBytes);
}

bool FclRestore::DataSteps::restoresToVirtualMachine() const {
    return s.m_internal && s.m_internal->m_agentlessRestoreToVMReady && s.m_internal->m_agentlessRestoreToVM &&
           s.m_internal->m_agentlessRestoreToVM->object();
}

// The machine takes the restored item; what it refuses fails the item with the code its answer
// names, and a skip says that the machine skipped it.
void FclRestore::DataSteps::handItemToVirtualMachine(const std::string& name, RKFileHeader* hdr) {
    VSAgentlessRestoreToVM* machine = s.m_internal->m_agentlessRestoreToVM->object();
    std::string reason;
    bool skipped = false;
    bool aclFailed = false;
    int code = 0;
    if (machine->RestoreFile(name.c_str(), s.m_item.m_curWrittenBytes, s.m_item.m_curStoredBytes, hdr, reason, skipped,
                             aclFailed) == 0) {
        code = static_cast<int>(skipped ? FSR_ERR_NOT_NEWER : aclFailed ? FSR_ERR_ACL_APPLY : FSR_ERR_RESTORE_FAILED);
        FSR_LOG(-1, "Can't restore file [%s] to VM. Error code [%d]", name.c_str(), code);
        if (!reason.empty()) FSR_LOG(1, "The virtual machine's reason for [%s]: %s", name.c_str(), reason.c_str());
    }
    if (code == 0) {
        s.UpdateStatistics(hdr->h_filename, code, s.m_item.m_curWrittenBytes, s.m_item.m_curStoredBytes, nullptr);
        return;
    }
    // A folder's line that waits for the restore end is this refusal now (HandleRestoreFileUpdate).
    if (s.m_stats) s.m_stats->setCurrFileSizes(s.m_item.m_curWrittenBytes, s.m_item.m_curStoredBytes);
    if (skipped) {
        FsrRecordItemWithText(s, hdr->h_filename, code, FSR_MSG_VM_SKIPPED, nullptr);
    } else if (!aclFailed) {
        // Nothing failed here: the machine refused the item, and its answer says how.
        const bool folder = S_ISDIR(static_cast<mode_t>(hdr->h_mode));
        FsrRecordItemWithCause(s, hdr->h_filename, code, folder ? FSR_CAUSE_VM_REFUSED_FOLDER : FSR_CAUSE_VM_REFUSED,
                               nullptr, reason.empty() ? std::string() : "(its answer: " + reason + ")");
    } else {
        s.HandleRestoreFileUpdate(hdr->h_filename, code, nullptr, std::string());
    }
}

// A bad end: the sender could not deliver the whole item, so it fails here and now rather than
// leaving its object open for the next item's buffers.
void FclRestore::OnBufferPlFsBadEof(void*, RKFileHeader*) {
    ItemFailures{*this}.failUnfinishedItem("Bad end of item for %s; the item failed", FSR_ERR_ARCHIVE_READ);
    if (m_internal) m_internal->ResetSkiffObjects();
    m_item.bStubWithNoData = false;
}

void FclRestore::deleteItemObject(FsRestoreObject* ro) {
    if (!ro) return;
    if (m_item.m_isHlinkBaseFile && FsRestoreUnixObject::fileMadeAtName(ro, &m_item.m_hlBaseMade))
        m_item.m_hlBaseMadePath = ro->getTranslatedPathname();
    if (m_item.m_hlRestoreObject == ro) m_item.m_hlRestoreObject = nullptr;
    if (_ro == ro) _ro = nullptr;
    // Offered to the writers before an open that failed: nothing may find it there afterwards.
    if (m_smallFiles.offeredFile && static_cast<FsRestoreObject*>(m_smallFiles.offeredFile) == ro)
        m_smallFiles.offeredFile = nullptr;
    delete ro;
}

void FclRestore::removeHlinkBaseFile(const std::string& path) {
    // Through the walk that judges every link on the way, as every removal is; a file its item
    // did not make there (or made unknown) stays.
    if (path.empty() || path != m_item.m_hlBaseMadePath) return;
    m_item.m_hlBaseMadePath.clear();
    (void)FsrRemoveLeaf(path, m_item.m_hlBaseMade);
}

void FclRestore::forgetItemState() {
    m_item.bDelayOpenObject = false;
    m_item.m_keptGroupFile.clear();
    m_item.bIgnoreOptHeaders = false;
    m_item.m_exchange = false;
    m_item.m_delayedOpen = false;
    free(m_item.m_delayedOptHdr);
    m_item.m_delayedOptHdr = nullptr;
    m_item.m_delayedOptHdrLen = 0;
}
