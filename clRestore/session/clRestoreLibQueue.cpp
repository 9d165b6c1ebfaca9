// The request queue and the process thread: every controller request is served here, one at a
// time and in arrival order, after the arbiter has seen it.
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <queue>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibResults.h"
#include "session/clRestoreLibPerfTimer.h"
#include "session/clRestoreLibQueue.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibRevert.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "events/EvDebug.h"
#include "events/EvEvent.h"
#include "job/RestoreArbiter.h"
#include "threads/FsrClock.h"
#include "threads/HbMutex.h"

namespace {
const char kQueueTag[] = "FclRestore::processRestoreMsgs";
const size_t kMaxPeerText = 64 * 1024;

// The record a request's payload holds, or null when the payload is shorter than the record.
template <class T>
T* recordOf(FclRestoreMsg* msg) {
    if (!msg->payload || FsrPayloadLength(msg->payload) < sizeof(T)) return nullptr;
    return static_cast<T*>(FsrPayloadData(msg->payload));
}
}  // namespace

bool FsrIsSeekRequest(uint64_t type) {
    switch (type) {
    case FSR_MSG_SEEK_TO_OFFSET:
    case FSR_MSG_SEEK_TO_OFFSET_10:
    case FSR_MSG_SEEK_TO_OFFSET_10_V2:
    case FSR_MSG_SNAP_SRC_PATH:
    case FSR_MSG_SNAP_SRC_PATH_ARRAY: return true;
    default: return false;
    }
}

void FclRestore::QueueSteps::releaseQueuedMsg(FclRestoreMsg* msg) {
    if (!msg) return;
    if (msg->payload) FsrNetFree(s.m_network, msg->type, msg->payload);
    delete msg;
}

int FclRestore::processRestoreMsgs() {
    QueueSteps steps{*this};
    // Clears the alive flag on every way out, so that waits for this thread end.
    struct AliveGuard {
        HbSafeFlags& flag;
        ~AliveGuard() { flag = 0; }
    } alive{*m_processAlive};
    std::unique_ptr<ThLvlEvDebugFileInstance> threadLog;
    if (m_multiStreamSynthFull) threadLog.reset(new ThLvlEvDebugFileInstance("processRestoreMsgs"));

    // 1. The archive object takes tagged buffers.
    FSR_LOG(2, "Setting Multi tagged buffer");
    if (!_archive) {
        FSR_LOG(-1, "Archive object is not allocated in processRestoreMsgs");
        return 0;
    }
    FsrArchiveSetOptions(_archive, 1);
    int holdPasses = 0;

    while (m_processStop.load() == 0) {
        // 2. Read-error reports the controller did not answer in time.
        steps.endErrorReportWaitAfterTimeout();
        // 3. While seek forwarding is held, no request is taken.
        if (m_internal->m_suspendReasons.load() != 0) {
            steps.holdPass(holdPasses);
            continue;
        }
        // 4. The next request.
        QueueSteps::OwnedMsg owned;
        const int taken = steps.takeNext(owned);
        if (taken == 0) return 0;
        if (taken < 0) continue;
        FclRestoreMsg* msg = owned.get();
        // 5. The arbiter, the requests served here, and the handler of the request's type.
        bool handled = false;
        if (m_arbiter->messageHandler(m_initData, m_setParams, m_srcPaths, msg, &handled) < 0) return 0;
        steps.handleHere(msg, handled);
        if (!handled) steps.dispatchMsg(msg);
    }

    // 6. The PostgreSQL log files restored, listed for the database.
    // The list grows as items are recorded (under the record lock), on the pipeline thread too.
    std::unique_lock<std::recursive_mutex> recordLock(m_internal->m_resultsLock);
    if (getAppType() == FSR_APP_POSTGRESQL && m_factory && (m_factory->getOptions() & FSR_OPT_LOG_RESTORE) &&
        !m_internal->m_postgresLogFiles.empty()) {
        std::string why, kept;
        const int listed = m_internal->copyLogFilesList(getJobID(), &why, &kept);
        if (!kept.empty())
            setLogListNote(kept +
                           " is left as it is: it cannot be told for an earlier job's own, or it could not "
                           "be removed; move or remove it if it is");
        if (listed != 0) {
            FSR_LOG(-1, "CopyLogFilesList failed to copy list of log files to temp file.");
            // The list is the job's answer to the database: without it the job has failed.
            setLogListError(why);
        }
    }
    FSR_LOG(0, "Exiting the processRestoreMsgs thread...");
    return 1;
}

void FclRestore::QueueSteps::endErrorReportWaitAfterTimeout() {
    if (s.m_errorReports.waitOverdue(FsrClock::nowSeconds())) {
        FSR_LOG(0, "Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT");
        s.sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
    }
}

void FclRestore::QueueSteps::holdPass(int& holdPasses) {
    FclRestoreUNIX* modes = s.m_internal;
    // A controller stop ends the hold: the requests queued behind it must still be served (the
    // stop purged the seeks), or the job would wait forever for a probe reply.
    if (s.m_stopReceived.load()) {
        FSR_LOG(0, "Stop received, seek forwarding no longer held");
        modes->ResumeRestoreMessageProcessor();
        return;
    }
    TQSLEEP_InTeRnAl(1000);
    if (++holdPasses > 9) {
        s.KeepAliveRestoreHeadSession();
        holdPasses = 0;
    }
    if (modes->m_seeksSent.load() < modes->m_seeksAllowed.load()) modes->ResumeRestoreMessageProcessor();
}

int FclRestore::QueueSteps::takeNext(OwnedMsg& owned) {
    FsrScopedPerfTimer waitTimer(*s.m_perfCounters, kQueueTag, FsrPerfRow::RestQueMsgWait);
    bool got = s.m_queuedMsgSem->wait(1000);
    waitTimer.stop();
    if (!got) {
        s.KeepAliveRestoreHeadSession();
        return -1;
    }
    int rc = s.m_queueLock->lock();
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::lock failed with code %d", rc);
        return 0;
    }
    if (s.m_msgQueue->empty()) {
        rc = s.m_queueLock->unlock();
        if (rc != 0) {
            FSR_LOG(-1, "HbMutex::unlock2 failed with code %d", rc);
            return 0;
        }
        return -1;
    }
    FclRestoreMsg* msg = s.m_msgQueue->front();
    s.m_msgQueue->pop();
    s.m_freeSlotSem->release(1);
    rc = s.m_queueLock->unlock();
    // The popped request is the caller's: it is released on every way out of its pass.
    FclRestore* session = &s;
    owned = OwnedMsg(msg, [session](FclRestoreMsg* m) { QueueSteps{*session}.releaseQueuedMsg(m); });
    if (rc != 0) {
        FSR_LOG(-1, "HbMutex::unlock1 failed with code %d", rc);
        return 0;
    }
    return 1;
}

void FclRestore::QueueSteps::handleHere(FclRestoreMsg* msg, bool& handled) {
    switch (msg->type) {
    case FSR_MSG_OPEN_ARCHIVE:
    case FSR_MSG_PRE_OPEN_ARCHIVE:
        if (handled) s.sendMsgToFIR(FSR_MSG_SUCCESS);
        break;
    case FSR_MSG_ERROR_REPORT_7_0:
        answerErrorReport(msg);
        handled = true;
        break;
    case FSR_MSG_WAIT_ARCHIVE_CLOSED:
        waitArchiveClosed();
        handled = true;
        break;
    default: break;
    }
}

void FclRestore::QueueSteps::answerErrorReport(FclRestoreMsg* msg) {
    FSRErrorReport* rep = recordOf<FSRErrorReport>(msg);
    std::string path;
    // The path is the peer's text: read with a bound, and a missing one is "".
    if (rep && rep->path) path.assign(rep->path, strnlen(rep->path, kMaxPeerText));
    if (rep && !s.m_errorReports.takeRecorded(rep->archFile.archiveFileId, rep->offset)) {
        const std::string place = FsrArchivePlaceNote(rep->archFile.archiveFileId, rep->offset);
        if (path.empty())
            // No item of the job is named: there is nothing to record a result for.
            FSR_LOG(-1, "The archive could not be read at %s; the controller names no item there", place.c_str());
        else {
            // Named where it would have gone, as every other line names its item; the archived
            // path stays where no destination can be told.
            std::string dest;
            if (s.m_internal && s.m_internal->TranslatePath(s.m_factory, path, false, dest) == 0 && !dest.empty())
                path = dest;
            FsrRecordItemWithNote(s, path.c_str(), FSR_ERR_ARCHIVE_READ, place, nullptr);
        }
    }
    const int pending = s.m_errorReports.answered();
    FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", pending);
    if (pending == 0 && s.m_errorReports.waiting()) {
        s.sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
        s.m_errorReports.setWaiting(false);
    }
}

void FclRestore::QueueSteps::waitArchiveClosed() {
    const int pending = s.m_errorReports.pending();
    if (pending < 1) {
        s.sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
        s.m_errorReports.setWaiting(false);
    } else {
        FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", pending);
        s.m_errorReports.setWaiting(true);
    }
}

void FclRestore::QueueSteps::dispatchMsg(FclRestoreMsg* msg) {
    const uint64_t type = msg->type;
    s.m_currentMsgLength = msg->payload ? FsrPayloadLength(msg->payload) : 0;
    if (type >= FSR_MSG_FIRST && type <= FSR_MSG_LAST && type != FSR_MSG_STOP)
        FSR_LOG(2, "Processing %s", FsrMessageName(type));
    if (s.m_revert.pending) {
        switch (type) {
        case FSR_MSG_READ_ALL: RevertSteps{s}.RevertPendingArchive(); return;
        case FSR_MSG_SEEK_TO_OFFSET:
        case FSR_MSG_SEEK_TO_OFFSET_10:
        case FSR_MSG_SEEK_TO_OFFSET_10_V2:
        case FSR_MSG_NAS_SEEK_ARCHIVE: RevertSteps{s}.refuseRevert("the job selects items of the archive file"); return;
        default: break;
        }
    }
    switch (type) {
    case FSR_MSG_OPEN_ARCHIVE: s.OnMsgOpenArchive(recordOf<FSROpenArchive>(msg)); return;
    case FSR_MSG_CLOSE_ARCHIVE: s.OnMsgCloseArchive(); return;
    case FSR_MSG_RESTORE_END:
        if (s._archive) FsrArchiveSendPerfCounters(s._archive, true);
        s.OnMsgRestoreEnd();
        return;
    case FSR_MSG_RESTART_INFO: s.OnMsgRestartInfo(); return;
    case FSR_MSG_READ_ALL: s.sendMsgToRestoreHead(FSR_MSG_READ_ALL); return;
    case FSR_MSG_SRC_PATH: s.OnMsgSrcPath(recordOf<FSRSrcPath>(msg)); return;
    case FSR_MSG_SET_PARAMS: s.OnMsgSetParams(recordOf<FSRSetParams>(msg)); return;
    case FSR_MSG_STOP: return;
    case FSR_MSG_DEST_PATH: s.OnMsgDestPath(static_cast<FSRDestPath*>(FsrPayloadData(msg->payload))); return;
    case FSR_MSG_ARCHIVE_ID: s.OnMsgArchiveId(static_cast<FSRArchiveId*>(FsrPayloadData(msg->payload))); return;
    case FSR_MSG_OPEN_CHUNK: s.OnMsgOpenChunk(recordOf<FSROpenChunk>(msg)); return;
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK: s.OnMsgArchFilesEndingInChunk(recordOf<FSRArchFileIdArray>(msg)); return;
    case FSR_GET_META_DATA_FOLDER: s.OnMsgGetMetaDataFolder(recordOf<FSRMetaDataFolder>(msg)); return;
    case FSR_JOB_START: s.OnMsgJobStart(msg->payload); return;
    case FSR_JOB_END: s.OnMsgJobEnd(msg->payload); return;
    case FSR_MSG_PRE_OPEN_ARCHIVE: s.OnMsgPreOpenArchive(recordOf<FSRPreOpenArchive>(msg)); return;
    case FSR_MSG_SNAP_SRC_PATH: s.OnMsgSnapSrc(static_cast<FSRSnapSrcPath*>(FsrPayloadData(msg->payload))); return;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY:
        s.OnMsgSnapSrcArray(static_cast<FSRSnapSrcPathArray*>(FsrPayloadData(msg->payload)));
        return;
    case FSR_MSG_RESTORE_VSRESTORE_END:
        s.OnMsgVSRestoreEnd(static_cast<FSRVirtualServerRestoreEnd*>(FsrPayloadData(msg->payload)));
        return;
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
        s.OnMsgVSRestoreInfo(static_cast<FSRVirtualServerRestoreInfo*>(FsrPayloadData(msg->payload)));
        return;
    case FSR_MSG_NAS_SEEK_ARCHIVE:
        s.OnMsgNasSeekArchive(static_cast<FSRNasSeekArchiveArray*>(FsrPayloadData(msg->payload)));
        return;
    case FSR_MSG_SEEK_TO_OFFSET: s.OnMsgSeekToOffset(recordOf<FSRSeekArchiveArray>(msg)); return;
    case FSR_MSG_INIT_DATA_VER2: s.OnMsgInitDataVer2(recordOf<FSRInitDataVer2>(msg)); return;
    case FSR_MSG_SEEK_TO_OFFSET_10: s.OnMsgSeekToOffset10(recordOf<FSRSeekArchiveArray_10>(msg)); return;
    case FSR_MSG_SEEK_TO_OFFSET_10_V2: {
        FSRSeekArchiveArray_10_V2* rec = recordOf<FSRSeekArchiveArray_10_V2>(msg);
        FSR_LOG(5, "Processing new seek buffer with [%d] elements", rec ? static_cast<int>(rec->count()) : 0);
        s.OnMsgSeekToOffset10V2(rec);
        return;
    }
    case FSR_MSG_START_VM_REPLICATION: s.OnMsgStartVMReplication(); return;
    case FSR_MSG_DISTRIBUTED_TASKID: s.OnMsgDistributedTaskId(recordOf<int>(msg)); return;
    default:
        *s.m_event << static_cast<unsigned long long>(type);
        s.m_event->MajorEvent(FSR_ERR_UNRECOGNIZED_MESSAGE, 0, 0);
        FSR_LOG(2, "Unrecognized message [%lx][%s] from HBRestoreFiles object", static_cast<unsigned long>(type),
                FsrMessageName(type));
        return;
    }
}

bool FclRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder* req) {
    if (!req) return false;
    FSRMetaDataFolder reply;
    reply.id1 = req->id1;
    reply.id2 = req->id2;
    static char empty[] = "";
    reply.folder = empty;
    return sendRecordToFIR(FSR_MSG_METADATA_FOLDER, &reply, sizeof(reply)) == 1;
}
