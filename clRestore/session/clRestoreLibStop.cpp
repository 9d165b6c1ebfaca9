// Session end: finalize, the one fatal-stop routine, the full-disk exit and the bounded waits for
// the worker threads.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "PerfCounter.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "session/clRestoreLibResultsFile.h"
#include "objects/clRestorePathSafety.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "config/HBPI.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "hsm/RKHSMLowLevel.h"
#include "intake/clRestoreLibResults.h"
#include "meta/CRestoreTimestampHandler.h"
#include "job/HBJobClient.h"
#include "sys/FsrProcessExit.h"
#include "threads/FsrClock.h"
#include "threads/HbThread.h"
#include "util/FXMisc.h"

namespace {

// The pipeline thread's end is awaited this long in all (the log announces it in seconds).
constexpr int kPipelineEndWaitSeconds = 300;
constexpr unsigned long kAliveWaitMs = 10000;

bool waitForAlive(HbSafeFlags* flag, const char* what, unsigned long waitMs = kAliveWaitMs) {
    try {
        HbMonitorLock lock(flag);
        if (static_cast<int>(*flag) != 0) flag->wait(waitMs);
        return static_cast<int>(*flag) == 0;
    } catch (const char* text) {
        FSR_LOG(-1, "Got error while waiting for %s: %s\n", what, text);
        return false;
    }
}
}  // namespace

struct FclRestore::StopSteps {
    FclRestore& s;

    // The steps of finalize2.
    // Waits for the pipeline thread within the announced time, then joins it or gives up on it.
    // False when it did not end.
    bool endPipelineThread();
    void reportStubsNotRestored();
    // A job that neither failed nor stopped: partial success where it applies, and the end.
    void reportSuccess(unsigned long long appType);
    void releaseJobResources();
    // Records whether a fatal stop happened on this thread's own account and sends FSR_MSG_STOP
    // to the restore head at most once per session.
    void sendStopToRestoreHeadOnce(const char* logLine);
};

bool FclRestore::waitForPLThreadToDie() { return waitForAlive(m_pipelineAlive.get(), "pipeline thread"); }
bool FclRestore::waitForPRThreadToDie() { return waitForAlive(m_processAlive.get(), "PR thread"); }

void FclRestore::finalize() { finalize2(); }

void FclRestore::finalize2() {
    StopSteps steps{*this};
    // 1. The job's performance counters.
    m_perfCounters->StopPerfCounters("FclRestore::finalize", "For All The Files", true, true, -1);
    // 2. Read failures raised once.
    if (m_jobClientReady && m_readFailure) {
        setPendingCause(FSR_EVT_ACL_UNSUPPORTED);
        m_readFailure = false;
    }
    // 3. The pipeline thread ended and the pipeline closed.
    bool pipelineEnded = true;
    if (_archive) {
        if (m_pipelineThread) pipelineEnded = steps.endPipelineThread();
        FSR_LOG(0, "Closing pipeline...");
        FsrArchiveClosePipeline(_archive);
    }
    // A stopped job's folders restored so far get their times, as the restore end gives them.
    // A pipeline thread that did not end may still hold its item: its folders are left then.
    if ((m_fatal.load() || m_stopReceived.load()) && pipelineEnded) settleFoldersOfUnfinishedJob();
    // 4. Stubs that could not be restored where the destination holds no extended attributes.
    const unsigned long long appType = getAppType();
    if (isUnixFileSystemAppType(appType) && m_hsmCtx && m_hsmCtx->getuseDriver() == 2 && m_stubsNotRestored)
        steps.reportStubsNotRestored();
    // 5. The outcome to the controller.
    FSR_LOG(0, "[%d] [%d] [%d]", m_fatal.load(), m_stopReceived.load(), m_finalizeOverride);
    if ((m_fatal.load() || m_stopReceived.load()) && m_finalizeOverride == 0)
        FSR_LOG(0, "Restore failed");
    else
        steps.reportSuccess(appType);
    // 6. The sync lock, the shares, the proxy connection and job control.
    steps.releaseJobResources();
    // 7. What the restore user was given on the agent's folders for this job.
    revokeAgentDirsFromRestoreUser();
    // 8. Settings the job could not read: it went on with their defaults, which it says.
    for (const std::string& unread : HBPlatformInfo::takeUnreadSettings()) {
        FSR_LOG(-1, "The setting %s could not be read; the job took its default", unread.c_str());
        noteOptionNotActed("the setting " + unread + " could not be read; the job took its default");
    }
}

bool FclRestore::StopSteps::endPipelineThread() {
    FSR_LOG(0, "Waiting (%d sec.) for PL thread to end", kPipelineEndWaitSeconds);
    // Waits of the usual length until the announced time is up, the last one cut to fit.
    const int64_t deadline = FsrClock::nowMs() + kPipelineEndWaitSeconds * 1000LL;
    bool ended = s.waitForPLThreadToDie();
    for (int64_t left = deadline - FsrClock::nowMs(); !ended && left > 0; left = deadline - FsrClock::nowMs())
        ended = waitForAlive(s.m_pipelineAlive.get(), "pipeline thread",
                             static_cast<unsigned long>(std::min<int64_t>(left, kAliveWaitMs)));
    if (ended) {
        s.m_pipelineThread->joinThread();
        return true;
    }
    FSR_LOG(-1, "PL thread not finished. Will terminate.");
    if (s.m_pipelineThread->terminateThread() != 0) {
        const char* e = s.m_pipelineThread->getLastError();
        FSR_LOG(-1, "PL thread Will terminate failed:%s. Close PL can fail.", e ? e : "");
    }
    return false;
}

void FclRestore::StopSteps::reportStubsNotRestored() {
    std::string mountPoints;
    if (!(s.m_setParams && (s.m_setParams->options & FSR_OPT_DEST_GIVEN))) {
        std::string dest = s.getDestPath();
        if (!s.m_destStubObject) s.m_destStubObject = s.m_hsmCtx->getByFileName(dest.c_str(), true);
        if (!s.m_destStubObject)
            FSR_LOG(-1, "Error creating DMR object for %s", dest.c_str());
        else
            mountPoints = static_cast<RKHSMLowLevelDriverless*>(s.m_destStubObject)->getNonXATTRmountPoints();
    } else {
        mountPoints = s.getDestPath();
    }
    if (mountPoints.empty()) return;
    *s.m_event << mountPoints;
    s.m_event->MajorEvent(FSR_ERR_STUB_NOT_RESTORABLE, 0, 0);
    FSR_LOG(0, " Stubs were not restored to mount point(s) %s. ", mountPoints.c_str());
    if (s.m_rstJobClient) {
        *s.m_rstJobClient << mountPoints;
        s.m_rstJobClient->setPendingCause(FSR_ERR_STUB_NOT_RESTORABLE, nullptr, false, 0, 300, 0, 0, false, 0, 0, 0, 0);
    }
    s.m_stubsNotRestored = false;
}

void FclRestore::StopSteps::reportSuccess(unsigned long long appType) {
    if (s.m_partialSuccess.load() && !(s.m_factory && (s.m_factory->getOptions() & FSR_OPT_INDEX_CACHE))) {
        if (isDatabaseAppType(appType)) {
            FSR_LOG(0, "PARTIAL SUCCESS encountered for DB restores.");
        } else if (s.isDistributedRestore()) {
            FSR_LOG(2, "Skip PARTIAL SUCCESS message to JM for Distributed Restore");
        } else {
            HBPlatformInfo info;
            unsigned long long skip = 0;
            if (info.getNumber("Fieldkit", "nSkipJMPartialSuccess", &skip) == 0 || skip == 0) {
                if (s.m_rstJobClient) s.m_rstJobClient->complete(3, 1, 0);
            } else {
                FSR_LOG(2, "Skip PARTIAL SUCCESS message to JM");
            }
        }
    }
    FSR_LOG(0, "Restore successful - sending FSR_MSG_RESTORE_END");
    s.sendMsgToFIR(FSR_MSG_RESTORE_END);
    if (s.IsSyncRestore() && s.m_storeResults) {
        HBPlatformInfo info;
        std::string section = "Tessaly/" + HBPI_Focus::getFocus() + "/FileSystemAgent";
        if (info.delRegField(section.c_str(), "sSyncRestoreInProgress") != 1)
            FSR_LOG(0, "Failed to removed regKey=%s from section=%s, FULLKEY=%s", "sSyncRestoreInProgress",
                    "FileSystemAgent", section.c_str());
    }
}

void FclRestore::StopSteps::releaseJobResources() {
    FclRestoreUNIX* modes = s.m_internal;
    FXMisc::WaitForHookFile("sync_restore.hook", static_cast<uint32_t>(s.getJobID()), 0);
    if (s.IsSyncRestore()) {
        CTqError e = modes->unLockSyncScan();
        if (e.IsError()) FSR_LOG(-1, "%s", e.AsString().c_str());
    }
    if (modes->ShouldUnmountShares() && s.ShouldAutoMountAnyShare()) {
        // No item is restored any more: the job's kept folder descriptors would hold the shares busy.
        FsrRestorePathGuard::instance().endJob();
        CTqError e =
            modes->UnmountShares(s.m_srcPaths, s.m_setParams ? static_cast<int>(s.m_setParams->numSrcPaths) : 0);
        if (e.IsError())
            FSR_LOG(-1, "Failed to unmount some Source Shares or the Destination Share, Error [%s]",
                    e.AsString().c_str());
    }
    modes->DisconnectSkiffProxyApiConnection();
    if (s.m_jobCtrl && !s.m_jobCtrl->finishedWorkWithoutExit(120000))
        FSR_LOG(-1, "Error in unregistering job control for the job %lld", s.getJobID());
}

void FclRestore::StopSteps::sendStopToRestoreHeadOnce(const char* logLine) {
    if (s.m_internal->ExchangeStopMsgSent()) return;
    FSR_LOG(0, "%s", logLine);
    s.sendMsgToRestoreHead(FSR_MSG_STOP);
}

void FclRestore::terminateOnFatalError() {
    std::string text = getFailureText();
    if (!text.empty()) FSR_LOG(-1, "Restore: Job Failure reason is %s.", text.c_str());
    m_fatal.store(1);
    ResultsFileSteps{*this}.flushResultsFile();
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    StopSteps{*this}.sendStopToRestoreHeadOnce("Sending FSR_MSG_STOP");
}

void FclRestore::dropUnfinishedItem() {
    if (_ro && FsRestoreUnixObject::giveUpUnfinished(_ro)) {
        // Written apart from its name: what was there keeps its content.
        deleteItemObject(_ro);
    } else if (m_item.m_removePartialFile && _ro) {
        _ro->closeObject();
        FsRestoreUnixObject::removeUnfinishedMadeAtName(_ro);
        deleteItemObject(_ro);
    }
}

void FclRestore::settleFoldersOfUnfinishedJob() {
    // Removing the cut item writes in its folder: that comes before the folder's times.
    dropUnfinishedItem();
    m_folderFixups.applyModes();
    // The handler keeps only what is still to apply.
    if (IsTimestampRestoreEnabled() && !isDistributedRestore() && m_internal && m_internal->GetRestoreTsHandler())
        (void)m_internal->GetRestoreTsHandler()->Apply();
    settleFolders(true);
}

void FclRestore::settleFolders(bool endedShort) {
    // A folder whose item never came (cut off, never reached, lost with the stream) is as
    // unfinished as one a stop cut: a rerun under the default rule must not take it for newer work.
    const bool cut = endedShort || m_itemsLost.load();
    m_folderFixups.settleUnrestored(cut ? FsrFolderFixups::Unrestored::All : FsrFolderFixups::Unrestored::FailedItems);
    finishFolders();
}

void FclRestore::finishFolders() {
    m_folderFixups.restoreKeptTimes();
    // Before the job reports its end: what the results will call restored is on disk, and a
    // power cut after the end cannot leave a file empty under its archived times.
    std::string why;
    if (!m_folderFixups.durable().flush(&why))
        noteOptionNotActed("the restored data could not all be flushed to disk (" + why +
                           "); items restored may be lost if the machine stops now");
    // A job killed while its record could not be written would have left its folders to a rerun
    // that takes them for newer work: the summary says so.
    const std::string record = m_folderFixups.journal().writeFailure();
    if (!record.empty())
        noteOptionNotActed("the record of the job's folders for a rerun after a kill could not be kept (" + record +
                           ")");
    // The folders are settled: a later job needs no record of them, but of those whose times
    // could not be set, which the record keeps for the rerun as this job's unfinished ones.
    m_folderFixups.journal().complete(m_folderFixups.unsettled());
}

void FclRestore::processDiskFullError() {
    // Whatever the full disk cuts from here is failed for it, not for a write error.
    m_endedByFullDisk.store(true);
    // Items the writers hold ahead of the pipeline's own item are recorded first, in stream
    // order; one of them meeting the full disk itself ends the job there (and drops this item).
    if (m_smallFiles.writers && !m_smallFiles.diskFull) {
        WriterSteps{*this}.writersBarrier();
        if (m_smallFiles.diskFull) return;
    }
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) std::strcpy(host, "UNKNOWN");
    host[sizeof(host) - 1] = '\0';
    std::string item;
    if (_ro)
        item = _ro->getTranslatedPathname();
    else if (m_srcPaths && m_srcPaths[0].path)
        item = m_srcPaths[0].path;
    if (m_jobClientReady) {
        *m_rstJobClient << item << host;
        FSR_LOG(0, "Sending Pending Cause : FCL_ERR_DISK_FULL");
        setPendingCause(FCL_ERR_DISK_FULL);
    }
    // The process ends before the item's end and before the restore end: the item that met the
    // full disk is recorded as failed now, and the folders restored so far get their times and
    // results, so that the results tell what was restored and what was not.
    if (_ro) {
        const std::string path = _ro->getTranslatedPathname();
        HandleRestoreFileUpdate(path.c_str(), FCL_ERR_DISK_FULL, _ro, std::string());
        if (m_factory) m_factory->setErrCode(FSR_CODE_NOT_RECORDED);  // recorded once
    }
    // Items the writers hold behind it are settled after it: those written whole are recorded,
    // the others leave nothing (what was at their names is untouched) and get no line.
    if (m_smallFiles.writers) {
        m_smallFiles.diskFull = true;
        WriterSteps{*this}.writersBarrier();
    }
    // Containers still apart from their names are not whole: their names keep what they held.
    settleContainersApart(false, FSR_ERR_RESTORE_FAILED, FSR_CAUSE_DISK_FULL);
    settleFoldersOfUnfinishedJob();
    terminateOnFatalError();
    FSR_LOG(0, "Send critical event : FCL_ERR_DISK_FULL");
    if (m_event) {
        *m_event << item << host;
        m_event->CriticalEvent(FCL_ERR_DISK_FULL, 0, 0);
    }
    if (m_jobCtrl) m_jobCtrl->finishedWorkWithoutExit(120000);
    // No pause before the end: the pending cause, the event and the results above are written
    // when this runs, so waiting would only hold the job.
    // With a test hook installed the call returns; the stop flags are set, so the calling thread
    // ends its work at its next check.
    FsrProcessExit(0);
}
