// The pipeline thread: one per archive file, it reads the archive file's tagged buffers and hands
// each to the buffer handler of its type, then gives the buffer back.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FsrAppTypes.h"
#include "FsrMessageIds.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "session/clRestoreLibPerfTimer.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "events/EvDebug.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "sys/FsrIdentity.h"
#include "threads/HbThread.h"

namespace {
const char kPipeTag[] = "FclRestore::readPipeline";
}  // namespace

// Zeroes the whole record, and does nothing for null. The thread clears its one pre-header at
// start, before each PL_FS_PREHDR is read into it and after an item's end or bad-file buffer, so
// no item sees the values of the one before.
void FclRestore::initializePreHdr(FSRPreHeader* pre) {
    if (pre) std::memset(static_cast<void*>(pre), 0, sizeof(*pre));
}

// Registers row i of the companion's table as counter i. The timers pass FsrPerfRow values as
// counter numbers, so the table order must match that enum: the row at index 4 is the one RecvData
// measures.
void FclRestore::initPerfCounters(EvEvent* ev) {
    m_perfCounters->initPerfCounters(ev);
    std::vector<_rstrPerfCounterInfo>& rows = m_internal->GetRestrePerfCounterInfo();
    for (size_t i = 0; i < rows.size(); ++i)
        m_perfCounters->AddPerfCounter(static_cast<int>(i), rows[i].name, static_cast<CTRBASETYPE>(rows[i].baseType),
                                       rows[i].flag);
}

// Returns true once the new thread is created. False means either a fatal stop, where errno is
// left alone, or a failed creation, where errno holds the reason.
bool FclRestore::launchReadPipelineThread(void* (*entry)(void*)) {
    // Nothing is started after a fatal stop, and the previous archive file's thread has ended
    // and is joined before the next one starts.
    if (m_fatal.load()) return false;
    // The old thread is told to stop and joined before its object is deleted, and running is
    // enabled again only after the join, so two pipeline threads never read for one session.
    if (m_pipelineThread) {
        terminateReadPipelineThread();
        m_pipelineThread->joinThread();
        delete m_pipelineThread;
        m_pipelineThread = nullptr;
        enableReadPipelineThread();
    }
    // Each archive file starts with no kept folders.
    FsrRestorePathGuard::instance().dropKeptDirs();
    m_pipelineThread = new HbThread();
    *m_pipelineAlive = 1;
    // The alive flag is raised before the thread exists. A thread that ends at once clears it
    // itself, and raising it afterwards would leave it at 1 with nothing running. When creation
    // fails no thread will clear it, so it is cleared here.
    if (const int err = m_pipelineThread->createThread(entry, this)) {
        *m_pipelineAlive = 0;
        errno = err;  // the caller reports why
        return false;
    }
    return true;
}

// Has the signature that launchReadPipelineThread() takes; the argument is the session it passed
// to createThread(). The exit code is 0 after a normal end and 0xFFFFFFFF when the switch to the
// restore user failed.
void* FclRestore::readPipelineStatic(void* session) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a thread's exit code travels in its void* result
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<FclRestore*>(session)->readPipeline()));
}

// Has three outcomes: 0 for a read error, with the outputs untouched; 1 with a null buffer when
// nothing came; 1 with a buffer, which the caller must give back through FsrArchiveFree().
int FclRestore::readOneBuffer(void** buf, size_t* size, unsigned long* type) {
    FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::NetworkRead, FsrPerfRow::ReadPipelineBytes);
    void* b = nullptr;
    uint32_t s = 0, t = 0;
    int errValue = 0;
    if (!FsrArchiveRead(_archive, &b, &s, &t, &errValue)) {
        timer.cancel();
        FSR_LOG(-1, "HBArchive returned read error, %d", errValue);
        return 0;
    }
    // A read that brought nothing is dropped from the counters, so idle waiting does not count as
    // network reading.
    if (!b)
        timer.cancel();
    else
        timer.stop(s);
    *type = t;
    *buf = b;
    *size = s;
    return 1;
}

// Returns true when no switch is needed or the switch worked. On false the job has already been
// failed and reported, and readPipeline() leaves before any writer starts or buffer is read.
bool FclRestore::impersonateOnPipelineThread() {
    if (!m_impersonation) return true;
    FSR_LOG(4, "impersonating with user uid [%d] gid [%d]", static_cast<int>(uPwd.pw_uid),
            static_cast<int>(uPwd.pw_gid));
    if (FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::RestoreUser)) == 0) return true;
    // Saved at once, because the logging and reporting calls below may change errno before it is
    // used in the event, the failure text and the job client.
    int err = errno;
    FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err, uName.c_str(),
            static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
    *m_event << err;
    m_event->MajorEvent(FSR_ERR_IMPERSONATION, 0, 0);
    setFailureText(impersonationFailureText("the system refused the switch to uid " + std::to_string(uPwd.pw_uid) +
                                            " gid " + std::to_string(uPwd.pw_gid) + " (" + std::strerror(err) + ")")
                       .c_str());
    if (m_jobClientReady) {
        *m_rstJobClient << err;
        setPendingCause(FSR_ERR_IMPERSONATION);
    }
    terminateOnFatalError();
    return false;
}

// Undoes the switch at the thread's end. A failed switch back is only logged, and the original
// umask is restored either way.
void FclRestore::dropImpersonationOnPipelineThread() {
    if (!m_impersonation) return;
    if (FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::Original)) != 0)
        FSR_LOG(-1, "error [%d] impersonating to root user uid [%d] gid [%d]", errno, static_cast<int>(uid_orig),
                static_cast<int>(gid_orig));
    ::umask(orig_mask);
}

// Fails an item still open when the loop ends; with none open it does nothing. A fatal stop
// outranks a controller stop: with both set the code is FSR_ERR_WRITE, and the cause is a full
// disk if that ended the job, otherwise none. With only the stop set, the code is
// FSR_ERR_RESTORE_FAILED and the cause is FSR_CAUSE_STOPPED unless the disk was full.
void FclRestore::closeOpenItemAtEnd(const RKFileHeader&) {
    if (!_ro && !m_item.m_hlRestoreObject) return;
    // The sibling restore tool keeps its open item across archive files.
    if (getAppType() == FSR_APP_FBR && m_internal->m_isHyprecProcess && !m_item.m_hlRestoreObject) return;
    // The stream ended inside the item: it is not whole, so it fails (its partial file goes). A
    // job that failed (a full destination) or was stopped cut it off itself; otherwise the archive
    // did not deliver it whole.
    const int code = m_fatal.load()          ? FSR_ERR_WRITE
                     : m_stopReceived.load() ? FSR_ERR_RESTORE_FAILED
                                             : FSR_ERR_ARCHIVE_READ;
    // Its line says why, as the index-free engine's does: the stop or the full destination.
    const uint32_t cause = endedByFullDisk()                          ? FSR_CAUSE_DISK_FULL
                           : m_stopReceived.load() && !m_fatal.load() ? FSR_CAUSE_STOPPED
                                                                      : FSR_CAUSE_NONE;
    // Items are noted as lost only when the archive fell short, not when the job cut the stream
    // off itself.
    if (code == FSR_ERR_ARCHIVE_READ) noteItemsLost();
    ItemFailures{*this}.failUnfinishedItem("The stream ended before the end of %s; the item failed", code,
                                           std::string(), cause);
}

// Runs one archive file from start to end on its own thread: take the restore user's ids, start
// the small-file writers, read and dispatch until the stop flag is set, then settle what is left
// and take the original ids back.
HBDWORD FclRestore::readPipeline() {
    // Clears the alive flag on every way out, so that the waits for this thread end.
    struct AliveGuard {
        HbSafeFlags& flag;
        ~AliveGuard() { flag = 0; }
    } alive{*m_pipelineAlive};
    std::unique_ptr<ThLvlEvDebugFileInstance> threadLog;
    if (m_multiStreamSynthFull) threadLog.reset(new ThLvlEvDebugFileInstance("readPipeline"));

    // Both headers live outside the loop because an item arrives as several buffers: what one
    // dispatch stores here, later ones for the same item read.
    RKFileHeader hdr;
    FSRPreHeader pre;
    initializePreHdr(&pre);
    m_readFailureCount = 0;
    if (m_factory) m_factory->initializeThread();
    if (!impersonateOnPipelineThread()) return 0xFFFFFFFF;
    WriterSteps{*this}.startSmallFileWriters();
    // Declared after the alive guard and so destroyed before it: the writers have been stopped by
    // the time the flag tells waiters that this thread is gone. On a normal end this is a second
    // stop, after the explicit one below the loop.
    struct WritersGuard {
        FclRestore& session;
        ~WritersGuard() { WriterSteps{session}.stopSmallFileWriters(); }
    } writers{*this};

    int failedReads = 0;
    long fileHeaders = 1;
    while (m_pipelineStop.load() == 0) {
        void* buf = nullptr;
        size_t size = 0;
        unsigned long type = 0;
        if (!readOneBuffer(&buf, &size, &type)) {
            WriterSteps{*this}.writersBarrier();
            // Only the first failure in a run is reported and ends the job; later ones are just
            // logged while the loop waits for the stop flag. An idle read does not reset the
            // count: fail, idle, fail counts 1 then 2, and only the first is reported.
            if (++failedReads == 1) {
                if (m_factory) m_factory->setErrCode(FSR_ERR_PIPELINE_READ);
                setFailureText(
                    "Restore: Failed to get messages from the Datamover. Possible causes: Services down on "
                    "Client, Datamover or Dirigent, lost network connectivity to Dirigent or Datamover, out "
                    "of process memory or handles, or corrupted install.");
                if (m_jobClientReady) {
                    *m_rstJobClient << "";
                    setPendingCause(FSR_ERR_PIPELINE_READ);
                }
                terminateOnFatalError();
                sendMsgToFIR(FSR_MSG_FATAL_ERROR);
            } else {
                FSR_LOG(-1, "Error while reading from pipeline");
            }
            continue;
        }
        if (!buf) {
            // Nothing came for a while: the written items take their names and get their lines
            // now, rather than wait for the stream.
            WriterSteps{*this}.recordWrittenItems(true);
            continue;
        }
        m_lastBufferSize = static_cast<int>(size);
        failedReads = 0;
        try {
            dispatchBuffer(buf, size, type, hdr, pre, fileHeaders);
        } catch (const ClExceptError& e) {
            // Last line of defence: a refusal that escaped a handler fails the item, never the
            // process.
            ItemFailures{*this}.failItemOnFactoryError(e, "handling of a buffer");
        }
        // Outside the try block, so the buffer goes back even when its handler threw. The call
        // names no buffer, so it belongs exactly once after each read that delivered one; failed
        // and idle passes skip it.
        FsrArchiveFree(_archive);
    }

    // The order matters: the writers stop before the open item is failed and the containers are
    // settled, and the ids are switched back only after that, so this cleanup still runs as the
    // restore user.
    WriterSteps{*this}.stopSmallFileWriters();
    closeOpenItemAtEnd(hdr);
    // A stopped or failed job ends here: no container still apart from its name is whole.
    if (m_fatal.load() || m_stopReceived.load())
        settleContainersApart(false, FSR_ERR_RESTORE_FAILED, FSR_CAUSE_STOPPED);
    dropImpersonationOnPipelineThread();
    // The factory's per-thread cleanup, the counterpart of initializeThread(), is skipped on a
    // sudden exit.
    if (!suddenExitFlag.load() && m_factory) m_factory->terminateThread();
    FSR_LOG(0, "Exiting the readPipeline thread...");
    return 0;
}

// Routes one buffer by its type, on the pipeline thread. The handlers borrow the buffer, and the
// caller gives it back afterwards. If a handler throws, its step's timer goes out of scope
// unstopped and the measurement is dropped.
void FclRestore::dispatchBuffer(void* buf, size_t size, unsigned long type, RKFileHeader& hdr, FSRPreHeader& pre,
                                long& fileHeaders) {
    const int isize = static_cast<int>(size);
    // While writers are running they see the type first; a false answer means the buffer needs no
    // handler here.
    if (m_smallFiles.writers && !WriterSteps{*this}.beforeBufferWithWriters(type)) return;
    switch (type) {
    case PL_DATA: {
        FSR_LOG(5, "Received PL_DATA buffer");
        // The byte count goes to the DiskWrite row alone: for a 65536-byte buffer RecvData records
        // its time with 0 bytes and DiskWrite records 65536.
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::RecvData, FsrPerfRow::DiskWrite);
        OnBufferPlData(buf, isize);
        timer.stop(size);
        break;
    }
    case PL_FS_HDR: {
        FSR_LOG(5, "Received PL_FS_HDR buffer");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::OpenFile);
        // Fills the item's header and also takes the pre-header, which an earlier PL_FS_PREHDR
        // buffer may have filled.
        OnBufferPlFsHdr(buf, &hdr, &pre);
        timer.stop();
        // The label is built only when a per-file reset will use it.
        const long iteration = fileHeaders++;
        // The number advances for each header even when no label is built, so it still counts
        // headers: the first gets 1.
        if (m_perfCounters->isEnabled() && m_perfCounters->isPerFile()) {
            char label[64];
            std::snprintf(label, sizeof(label), "ITERRATION %ld in finalize ", iteration);
            m_perfCounters->ResetPerfCounters(label, hdr.h_filename, static_cast<long long>(hdr.h_size));
        }
        break;
    }
    case PL_FS_OPT_HDR: {
        FSR_LOG(5, "Received PL_FS_OPT_HDR buffer");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::WriteOptHdr);
        OnBufferPlFsOptHdr(buf, isize);
        timer.stop();
        break;
    }
    case PL_FS_EOF: {
        FSR_LOG(5, "Received PL_FS_EOF buffer");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::RecvEof);
        OnBufferPlFsEof(buf, &hdr);
        initializePreHdr(&pre);
        timer.stop();
        break;
    }
    case PL_FS_CLOSE_AFILE: {
        FSR_LOG(2, "Received PL_FS_CLOSE_AFILE buffer. Exiting thread...");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::CloseAfile);
        // Runs on the very thread it stops, so it must not wait for that thread. The buffer is
        // still given back, and the loop then ends at its next test.
        terminateReadPipelineThread();
        timer.stop();
        break;
    }
    case PL_FS_BAD_FILE:
        FSR_LOG(5, "Received PL_FS_BAD_FILE buffer");
        OnBufferPlFsBadEof(buf, &hdr);
        initializePreHdr(&pre);
        break;
    case PL_FS_READ_ERR:
        FSR_LOG(0, "Received PL_FS_READ_ERR buffer");
        // Unlike the bad-file case, this leaves the pre-header as it is and passes no item header.
        OnBufferPlFsReadErr(buf);
        break;
    case PL_FS_PREHDR:
        FSR_LOG(5, "Received PL_FS_PREHDR buffer");
        initializePreHdr(&pre);
        OnBufferPlFsPreHdr(buf, &pre);
        ProcessPlFsPreHdr(&pre, &hdr);
        break;
    case PL_DM_SI_LINK: OnBufferPlDmSiLink(buf, isize); break;
    case PL_FS_RESTORE_HEAD_NAME: {
        // The name is the peer's text: bounded by the payload length.
        const char* text = static_cast<const char*>(buf) + PL_BUFFER_HEADER_SIZE;
        // The size counts the bytes after the buffer header, so the scan stops at the first NUL or
        // at size, whichever comes first; size 0 gives an empty name. The name is only logged.
        std::string name(text, size > 0 ? strnlen(text, size) : 0);
        FSR_LOG(0, "Restore Head Name = %s", name.c_str());
        break;
    }
    case PL_FS_HI_WATER_MARK: {
        FSR_LOG(0, "Received PL_FS_HI_WATER_MARK buffer");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::HiWater);
        OnBufferPlFsHiWaterMark();
        timer.stop();
        break;
    }
    case PL_FS_LO_WATER_MARK: {
        FSR_LOG(0, "Received PL_FS_LO_WATER_MARK buffer");
        FsrScopedPerfTimer timer(*m_perfCounters, kPipeTag, FsrPerfRow::LoWater);
        OnBufferPlFsLoWaterMark();
        timer.stop();
        break;
    }
    // From here on most types go straight to their handler without a timer.
    case PL_FS_EXTENTS: OnBufferPlFsExtents(buf, isize); break;
    case PL_FS_EXTENT_DATA: OnBufferPlFsExtentData(buf, isize); break;
    case PL_SDM_PARAMERTERS: OnBufferPlSdmParameters(buf, isize); break;
    case PL_SDM_PADDING: OnBufferPlSdmPadding(buf, isize); break;
    case PL_FS_OPT_HDR2: OnBufferPlFsOptHdr2(buf, isize); break;
    case PL_FS_OPT_HDR3: OnBufferPlFsOptHdr3(buf, isize); break;
    case PL_FS_OPT_HDR4: OnBufferPlFsOptHdr4(buf, isize); break;
    case PL_FS_INDEX_HDR: OnBufferPlFsIndexHdr(buf, isize); break;
    case PL_VS_DISK_INFO: OnBufferPlVSDiskInfo(buf, isize); break;
    case PL_VS_VOL_HEADER_INFO: OnBufferPlVSVolHeaderInfo(buf, isize); break;
    case PL_VS_VOL_HEADER_METADATA: OnBufferPlVSVolHeaderMetadata(buf, isize); break;
    case PL_VS_VOL_HEADER_METADATA_EOF: OnBufferPlVSVolHeaderMetadataEof(buf, isize); break;
    case PL_FS_OPEN_AFILE: OnBufferAFileOpened(buf); break;
    case PL_HOLE: OnBufferPlHole(buf); break;
    case PL_FS_CLDEDUP: OnBufferPlFsCldedup(buf, isize); break;
    case PL_FS_PROBE_REPLY: OnBufferPlFSProbeReply(buf, isize); break;
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR: OnBufferPlFSSystemStateItemMetadataHdr(buf, isize); break;
    // A type with no case is dropped silently; the caller still gives its buffer back.
    default: break;
    }
}
