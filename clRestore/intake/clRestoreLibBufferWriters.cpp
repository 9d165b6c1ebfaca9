// The pipeline thread's side of the small-file writers: which items go to a writer, the barriers,
// and recording the written items in stream order.
#include <typeinfo>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibWriters.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixFile.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibParams.h"

namespace {
// Off unless the settings ask: measured, handing items over cost more than the writes it saved.
constexpr unsigned kDefaultWriters = 0;
}  // namespace

void FclRestore::startSmallFileWriters() {
    unsigned long threads = kDefaultWriters;
    HBPlatformInfo info;
    unsigned long configured = 0;
    if (info.getNumber("Fieldkit", "nRestoreWriterThreads", &configured)) threads = configured;
    if (threads > FsrSmallFileWriters::kMaxThreads) threads = FsrSmallFileWriters::kMaxThreads;
    m_writersDiskFull = false;
    // Writers stay off while the job acts as another user: the id switches are the process's.
    if (threads == 0 || g_impersonated) return;
    m_writers.reset(new FsrSmallFileWriters(static_cast<unsigned>(threads)));
    FSR_LOG(2, "%lu writer threads for small files", threads);
}

void FclRestore::stopSmallFileWriters() {
    if (!m_writers) return;
    if (m_deferred) undeferItem();
    writersBarrier();
    m_writers.reset();
}

void FclRestore::pauseSmallFileWriters() {
    if (m_deferred) undeferItem();
    writersBarrier();
    m_writersPaused = true;
}

void FclRestore::resumeSmallFileWriters() { m_writersPaused = false; }

void FclRestore::beforeBufferWithWriters(unsigned long type) {
    if (type == PL_FS_HDR) {
        // An item whose end never came is failed by the header as it always was.
        if (m_deferred) undeferItem();
        recordWrittenItems();
        // The current-item message and progress of the next item follow the results before it.
        const unsigned long options = m_factory ? m_factory->getOptions() : 0;
        if ((options & FSR_OPT_RESULT_LINES) && !(options & FSR_OPT_NO_ITEM_PROGRESS)) writersBarrier();
        return;
    }
    if (m_deferred && (type == PL_DATA || type == PL_FS_EOF)) return;
    // Anything else depends on order: pre-headers (hard links), optional headers, holes, bad
    // ends, the end of the archive file.
    if (m_deferred) undeferItem();
    writersBarrier();
}

void FclRestore::writersBarrier() {
    if (!m_writers) return;
    while (std::unique_ptr<FsrSmallFileJob> job = m_writers->takeOldest()) recordWrittenItem(std::move(job));
}

void FclRestore::recordWrittenItems() {
    if (!m_writers) return;
    while (std::unique_ptr<FsrSmallFileJob> job = m_writers->takeDone()) recordWrittenItem(std::move(job));
}

void FclRestore::recordWrittenItem(std::unique_ptr<FsrSmallFileJob> job) {
    // Recorded in the middle of the pipeline's current item, which keeps its own code, byte counts
    // and results switch.
    const unsigned long code = m_factory ? m_factory->getErrCode() : 0;
    const uint32_t cause = m_factory ? m_factory->getErrCause() : 0;
    const unsigned long long written = m_curWrittenBytes;
    const unsigned long long stored = m_curStoredBytes;
    const uint64_t statSize = m_stats ? m_stats->getCurrFileSize() : 0;
    const uint64_t statComp = m_stats ? m_stats->getCurrFileCompSize() : 0;
    const bool skipLine = m_internal && m_internal->IsSkipAddtoRestoreStatus();
    if (m_internal) m_internal->SetSkipAddtoRestoreStatus(false);
    if (m_stats) {
        m_stats->setCurrFileSize(job->written);
        m_stats->setCurrFileCompSize(job->stored);
    }
    if (m_factory) {
        m_factory->setErrCode(static_cast<unsigned long>(job->code));
        m_factory->setErrCause(job->cause);
    }

    if (m_writersDiskFull) {
        // The job ended at an earlier item's full disk: this one would never have been started,
        // so nothing of it stays and it gets no result.
        const std::string& path = job->path;
        if (job->removePartialFile && !path.empty() && FsrRemoveLeaf(path) == 0)
            FSR_LOG(0, "Removing file %s on error", path.c_str());
    } else if (job->diskFull) {
        // As at a data buffer that met the full disk: the item is the current one for the
        // full-disk handling, which records it, removes its partial file and ends the job.
        m_writersDiskFull = true;
        FsRestoreObject* current = _ro;
        const bool removeCurrent = m_removePartialFile;
        _ro = job->ro;
        job->ro = nullptr;
        m_removePartialFile = job->removePartialFile;
        processDiskFullError();
        if (_ro) {
            _ro->closeObject();
            delete _ro;
        }
        _ro = current;
        m_removePartialFile = removeCurrent;
    } else {
        HandleRestoreFileUpdate(job->path.c_str(), static_cast<int>(job->code), job->ro, std::string());
    }
    delete job->ro;
    job->ro = nullptr;

    if (m_factory) {
        m_factory->setErrCode(code);
        m_factory->setErrCause(cause);
    }
    if (m_stats) {
        m_stats->setCurrFileSize(statSize);
        m_stats->setCurrFileCompSize(statComp);
    }
    m_curWrittenBytes = written;
    m_curStoredBytes = stored;
    if (m_internal) m_internal->SetSkipAddtoRestoreStatus(skipLine);
}

void FclRestore::deferItemIfSmall(RKFileHeader* hdr) {
    if (!m_writers || m_writersPaused || m_writersDiskFull || g_impersonated || !_ro || m_deferred) return;
    if (typeid(*_ro) != typeid(FsRestoreFile)) return;
    auto* file = static_cast<FsRestoreFile*>(_ro);
    if (!file->finishesOnItsOwn() || file->getDependantPath()) return;
    if (hdr->h_size > FsrSmallFileWriters::kMaxItemBytes) return;
    if (fileRange.start != 0 || fileRange.end != -1) return;
    if (bDelayOpenObject || m_hlRestoreObject || m_exchange || m_delayedOpen || bIgnoreOptHeaders ||
        !previousName.empty() || !m_pendingLinkNames.empty() || g_bStubWithNoData)
        return;
    if (!FsrIsUnixFileSystemAppType(getAppType())) return;
    if (m_factory && m_factory->getValidateOnlyOption()) return;
    if (m_internal && (m_internal->IsDistributedTimestampRestore() || m_internal->IsSkiffSyncRestore() ||
                       m_internal->m_isSkiffDownload || m_internal->IsContentIndexingRestore()))
        return;
    m_deferred.reset(new FsrSmallFileJob());
    m_deferred->path = _ro->getTranslatedPathname();
    if (m_deferred->path.empty()) m_deferred.reset();
}

bool FclRestore::collectDeferredData(void* buf, int size) {
    if (!m_deferred) return false;
    FsrSmallFileJob& job = *m_deferred;
    if (job.data.size() + static_cast<size_t>(size) > FsrSmallFileWriters::kMaxItemBytes) {
        undeferItem();
        return false;
    }
    const unsigned char* payload = PipelineBufferPayload(buf);
    job.data.insert(job.data.end(), payload, payload + size);
    job.pieces.push_back(static_cast<uint32_t>(size));
    return true;
}

void FclRestore::undeferItem() {
    std::unique_ptr<FsrSmallFileJob> job = std::move(m_deferred);
    if (!job) return;
    writersBarrier();
    size_t offset = 0;
    for (uint32_t length : job->pieces) {
        if (!_ro) break;
        _ro->writeData(job->data.data() + offset, static_cast<int>(length));
        offset += length;
        if (m_factory && m_factory->getErrCode() == static_cast<unsigned long>(FCL_ERR_DISK_FULL))
            processDiskFullError();
    }
}

bool FclRestore::submitDeferredItem() {
    if (!m_deferred) return false;
    const bool skipLine = m_internal && m_internal->IsSkipAddtoRestoreStatus();
    if (!_ro || bDelayOpenObject || m_hlRestoreObject || m_exchange || waitsForRealPath() ||
        !m_pendingLinkNames.empty() || _ro->getDependantPath() || skipLine) {
        undeferItem();
        return false;
    }
    std::unique_ptr<FsrSmallFileJob> job = std::move(m_deferred);
    job->ro = _ro;
    job->written = m_curWrittenBytes;
    job->stored = m_curStoredBytes;
    job->code = m_factory ? m_factory->getErrCode() : 0;
    job->cause = m_factory ? m_factory->getErrCause() : 0;
    job->removePartialFile = m_removePartialFile;
    if (!m_writers->submit(job, &m_pipelineStop)) {
        // Stopping with no room: the item is finished here, and recorded after those before it.
        FsrSmallFileWriters::finish(*job);
        writersBarrier();
        recordWrittenItem(std::move(job));
    }
    // What the end of an item resets.
    bIgnoreOptHeaders = false;
    m_curWrittenBytes = 0;
    m_curStoredBytes = 0;
    if (m_internal) m_internal->ResetSkiffObjects();
    _ro = nullptr;
    g_bStubWithNoData = false;
    return true;
}
