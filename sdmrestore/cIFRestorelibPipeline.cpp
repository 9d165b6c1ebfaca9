// The index-free engine's pipeline thread: reads the tagged buffers of an interleaved stream and
// hands each to its handler under the engine's lock, then gives the buffer back.
#include <cstring>
#include <mutex>
#include <string>

#include "ByteOrder.h"
#include "FsrJobOptions.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "FsrMessageIds.h"
#include "PerfCounter.h"
#include "PipelineBuffer.h"
#include "HbSync.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibResults.h"
#include "sdmrestore/cIFRestorelib.h"
#include "session/clRestoreLibPerfTimer.h"
#include "session/clRestoreLibTransport.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "threads/FsrClock.h"

namespace {
const char kPipeTag[] = "cIFRestore::readPipeline";
// PL_FS_OPEN_AFILE: fleet id, storage-policy number, archive-file id.
constexpr size_t kOpenAfilePayload = 12;
constexpr uint32_t kIgnoredType = 0x14a;
constexpr uint64_t kDebugWaitMs = 50000;
}  // namespace

bool cIFRestore::debugWaitRequested() {
    HBPlatformInfo info;
    char value[10] = {};
    if (info.getString("Fieldkit", "HBDebugRestorePipeline", value, sizeof(value)) != 0) return false;
    return value[0] == 'Y';
}

void cIFRestore::announceArchiveFile(void* buf, size_t size) {
    FSR_LOG(0, "Received PL_FS_OPEN_AFILE buffer");
    if (size < kOpenAfilePayload || bufferPayloadLength(buf) < static_cast<int>(kOpenAfilePayload)) {
        FSR_LOG(-1, "PL_FS_OPEN_AFILE buffer of %zu payload bytes is too short; ignored", size);
        return;
    }
    const unsigned char* p = PipelineBufferPayload(buf);
    uint32_t fleet = load_be32(p);
    if (fleet == 0) fleet = 2;
    FSR_LOG(2, "Archive file announced: fleet [%u] storage policy [%u] archive file [%u]", fleet, load_be32(p + 4),
            load_be32(p + 8));
    FSR_LOG(0, "Calling OnBufferPlFsOpenAf");
    OnBufferPlFsOpenAf(buf);
}

void cIFRestore::writeCollectedItemHere(void* buf, unsigned long type) {
    if (type == PL_DATA || type == PL_FS_EOF || type == PL_FS_HDR || type == PL_FS_PREHDR || type == PL_FS_READ_ERR)
        return;
    auto it = m_archFileInfoMap.find(bufferKey(buf));
    if (it == m_archFileInfoMap.end() || !it->second->collected) return;
    IFRestoreInfo* info = it->second;
    swapIn(info);
    WriterSteps{*this}.undeferItem();
    // Its create may have failed here (the item is recorded failed, its object gone).
    if (!_ro) info->restoreObject = nullptr;
    swapOut(info);
}

void cIFRestore::dispatchBuffer(void* buf, size_t size, unsigned long type, long& fileHeaders) {
    const int isize = static_cast<int>(size);
    PerfCounter& perf = *m_perfCounters;
    writeCollectedItemHere(buf, type);
    switch (type) {
    case PL_DATA: {
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::RecvData, FsrPerfRow::DiskWrite);
        OnBufferPlData(buf, isize);
        timer.stop(size);
        break;
    }
    case PL_FS_HDR: {
        OnBufferPlFsHdr(buf);
        char label[80];
        std::snprintf(label, sizeof(label), "ITERRATION %ld in finalize == Resetting the performance counters",
                      fileHeaders++);
        perf.ResetPerfCounters(label, nullptr, 0);
        break;
    }
    case PL_FS_OPT_HDR: {
        // Measured on the disk-write row alone, with its bytes.
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::DiskWrite);
        OnBufferPlFsOptHdr(buf, isize);
        timer.stop(size);
        break;
    }
    case PL_FS_EOF: {
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::RecvEof);
        OnBufferPlFsEof(buf);
        timer.stop();
        break;
    }
    case PL_FS_CLOSE_AFILE: {
        FSR_LOG(0, "Received PL_FS_CLOSE_AFILE buffer. Exiting thread...");
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::CloseAfile);
        terminateReadPipelineThread();
        timer.stop();
        break;
    }
    case PL_FS_READ_ERR:
        FSR_LOG(0, "Received PL_FS_READ_ERR buffer");
        OnBufferPlFsReadErr(buf);
        break;
    case PL_FS_PREHDR: OnBufferPlFsPreHdr(buf); break;
    case PL_FS_RESTORE_HEAD_NAME: {
        FSR_LOG(0, "Received PL_FS_RESTORE_HEAD_NAME buffer");
        // The peer's text, bounded by what arrived.
        const char* text = reinterpret_cast<const char*>(PipelineBufferPayload(buf));
        std::string name(text, strnlen(text, size));
        FSR_LOG(0, "Restore Head Name = %s", name.c_str());
        break;
    }
    case PL_FS_HI_WATER_MARK: {
        FSR_LOG(0, "Received PL_FS_HI_WATER_MARK buffer");
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::HiWater);
        FclRestore::OnBufferPlFsHiWaterMark();
        timer.stop();
        break;
    }
    case PL_FS_LO_WATER_MARK: {
        FSR_LOG(0, "Received PL_FS_LO_WATER_MARK buffer");
        FsrScopedPerfTimer timer(perf, kPipeTag, FsrPerfRow::LoWater);
        FclRestore::OnBufferPlFsLoWaterMark();
        timer.stop();
        break;
    }
    // Buffers about their archive file's current item that the session's own handlers serve:
    // handled with that item in the session (serveItem), never with none or another file's; one of
    // an archive file that has no item state yet is dropped.
    case PL_FS_EXTENTS: serveItem(buf, [&] { OnBufferPlFsExtents(buf, isize); }); break;
    case PL_FS_OPT_HDR2: OnBufferPlFsOptHdr2(buf, isize); break;
    case PL_FS_EXTENT_DATA: serveItem(buf, [&] { OnBufferPlFsExtentData(buf, isize); }); break;
    case PL_SDM_PARAMERTERS: serveItem(buf, [&] { OnBufferPlSdmParameters(buf, isize); }); break;
    case PL_SDM_PADDING: serveItem(buf, [&] { OnBufferPlSdmPadding(buf, isize); }); break;
    case PL_FS_INDEX_HDR: OnBufferPlFsIndexHdr(buf, isize); break;
    case PL_DB2_LOG_FILE_HDR: OnBufferPlDb2LogFileHdr(buf, static_cast<size_t>(size)); break;
    case PL_FS_OPEN_AFILE: announceArchiveFile(buf, size); break;
    case PL_FS_OPT_HDR3: OnBufferPlFsOptHdr3(buf, isize); break;
    case PL_HOLE: OnBufferPlHole(buf); break;
    case PL_FS_OPT_HDR4: OnBufferPlFsOptHdr4(buf, isize); break;
    case PL_FS_OPT_HDR_HLS: OnBufferPlFsOptHdrHls(buf, isize); break;
    case kIgnoredType: break;
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR:
        serveItem(buf, [&] { OnBufferPlFSSystemStateItemMetadataHdr(buf, isize); });
        break;
    default:
        if (m_event) m_event->MajorEvent(FSR_ERR_UNKNOWN_BUFFER, 0, 0);
        FSR_LOG(0, "Unknown buffer type [%lx]", type);
        break;
    }
}

void cIFRestore::OnBufferPlFsReadErr(void* buf) {
    const int len = bufferPayloadLength(buf);
    FSRErrorReport report;
    if (len >= 0 && DecodeFSRErrorReport(PipelineBufferPayload(buf), static_cast<size_t>(len), &report)) {
        // The archive file's stream ends at this place: the items still open, of whichever
        // archive file they are, miss what came after it.
        m_streamCut.store(true);
        const std::string place = FsrArchivePlaceNote(report.archFile.archiveFileId, report.offset);
        const bool failed =
            failOpenItems("The archive could not be read; the unfinished item of archive file [%lu] failed",
                          FSR_ERR_ARCHIVE_READ, place);
        // The controller's answer to the report records nothing more for it (as in the session).
        const unsigned long options = m_factory ? m_factory->getOptions() : 0;
        if (failed && (m_seek.failOnSeekFailure || !(options & FSR_OPT_INDEX_RECONSTRUCTION)))
            m_errorReports.noteRecorded(report.archFile.archiveFileId, report.offset);
    }
    // No item is in the session between buffers: the session's handler only reports the place.
    FclRestore::OnBufferPlFsReadErr(buf);
}

HBDWORD cIFRestore::readPipeline() {
    if (!impersonateOnPipelineThread()) {
        // The job is stopped already; the flag still drops so that no one waits for this thread.
        *m_pipelineAlive = 0;
        return 0xFFFFFFFF;
    }
    m_readFailureCount = 0;
    if (m_factory && !m_factory->initializeThread()) {
        FSR_LOG(0, "Thread initialization failed. Exiting...");
    } else {
        if (debugWaitRequested()) {
            FSR_LOG(0, "WAITING 50 SECONDS FOR DEBUGGER...");
            FsrWaitUntil([this] { return m_pipelineStop.load() != 0; }, nullptr, kDebugWaitMs);
        }
        FSR_LOG(0, "In cIFRestore...");
        // Small files go to the writers and are made durable a batch at a time, taking their names
        // after it, as the session's are. An item collected for a writer is parked with its
        // archive file's state while other archive files' buffers are served (swapIn, swapOut).
        {
            std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
            WriterSteps{*this}.startSmallFileWriters();
        }
        long fileHeaders = 1;
        while (m_pipelineStop.load() == 0) {
            void* buf = nullptr;
            size_t size = 0;
            unsigned long type = 0;
            if (!readOneBuffer(&buf, &size, &type)) {
                if (m_factory) m_factory->setErrCode(FSR_ERR_PIPELINE_READ);
                setFailureText(
                    "Restore: Failed to get messages from the datamover. Possible causes: Services down on "
                    "Client, Datamover and/or Dirigent, lost network connectivity to dirigent, datamover, "
                    "Out of process memory, handles or corrupted install.");
                if (m_jobClientReady) {
                    *m_rstJobClient << "";
                    setPendingCause(FSR_ERR_PIPELINE_READ);
                }
                FSR_LOG(0, "Before sending the FSR_MSG_FATAL_ERROR messaged.");
                m_fatal.store(1);
                sendMsgToFIR(FSR_MSG_FATAL_ERROR);
                terminateOnFatalError();
                continue;
            }
            if (!buf) {
                // Nothing came for a while: the held items take their names and get their lines.
                std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
                WriterSteps{*this}.recordWrittenItems(true);
                continue;
            }
            m_lastBufferSize = static_cast<int>(size);
            {
                std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
                // A held item that met a full disk ended the job: nothing after it is handled.
                if (!m_smallFiles.writers || WriterSteps{*this}.beforeBufferWithWriters(type))
                    dispatchBuffer(buf, size, type, fileHeaders);
                refreshLowestChunkId();
            }
            FsrArchiveFree(_archive);
        }
    }
    {
        // The whole items held take their names and lines before the open ones are failed.
        std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
        WriterSteps{*this}.stopSmallFileWriters();
    }
    if (isStopReceived() || isFatal()) abandonOpenItems();
    if (!suddenExitFlag.load() && m_factory) m_factory->terminateThread();
    // The identity goes back before the flag drops: the next archive file's thread may start as
    // soon as it does, and ids are process-wide.
    dropImpersonationOnPipelineThread();
    *m_pipelineAlive = 0;
    FSR_LOG(0, "Exiting the thread...");
    return 0;
}
