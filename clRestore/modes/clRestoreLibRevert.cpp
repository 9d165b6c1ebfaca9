// Database snapshot revert: a MySQL or PostgreSQL restore whose task asks for it reverts the
// database volumes to the backup job's hardware snapshot instead of reading the archive file.
#include <cstdint>
#include <string>

#include "modes/clRestoreLibRevert.h"

#include "modes/clRestoreLibCompanion.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"

#include "CTqError.h"
#include "FsrMessages.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "options/EvTask.h"
#include "snap/HBSnapClientAPI.h"

int FclRestore::RevertSteps::CheckAndDoRevertForDB(FSROpenArchive* msg, bool& reverted) {
    FSR_LOG(0, "Enter.");
    if (!msg) {
        FSR_LOG(0, "Invalid argument: FSROpenArchive is NULL");
        // The open request must not stay unanswered.
        s.sendMsgToFIR(FSR_MSG_FAILURE);
        return -1;
    }
    const unsigned long long appType = s.m_initData ? s.getAppType() : 0;
    const long long jobId = s.m_initData ? static_cast<long long>(s.m_initData->jobId) : 0;
    bool revert = false;
    if (appType == FSR_APP_POSTGRESQL && (!s.m_factory || (s.m_factory->getOptions() & FSR_OPT_LOG_RESTORE))) {
        FSR_LOG(0, "PostgreSQL Log Restore job");
    } else if (isSnapshotRevertAppType(appType)) {
        boost::shared_ptr<EvRstTask> task;
        CTqError err = s.m_internal->getRestoreTaskObject(jobId, task, false);
        if (err.IsError()) {
            FSR_LOG(-1, "%s", err.AsString().c_str());
            s.sendMsgToFIR(FSR_MSG_FAILURE);
            return -1;
        }
        bool asked = false;
        if (task->getOptionBool(FSR_TASKOPT_REVERT_RESTORE, asked) != 0) {
            FSR_LOG(0, "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore");
        } else {
            FSR_LOG(0, "revert option is %s taskId = %lld", asked ? "set" : "not set", jobId);
            revert = asked;
        }
    }
    if (!revert) return 0;

    // The volumes are reverted in place and whole: a job that puts its items elsewhere would find
    // nothing there, and its live volumes changed under it.
    const uint64_t options = s.m_setParams ? s.m_setParams->options : 0;
    const char* refusal = nullptr;
    if (options & FSR_OPT_DEST_GIVEN)
        refusal = "the job restores to a destination";
    else if (s.m_factory && s.m_factory->isFileMappingEnabled())
        refusal = "the job maps its items to other places";
    if (refusal) {
        s.sendMsgToFIR(FSR_MSG_FAILURE);
        refuseRevert(refusal);
        return -1;
    }
    // Whether the controller asks for the archive file whole or selects items shows only in the
    // requests after the open: the revert waits for them.
    s.m_revert.archive = *msg;
    s.m_revert.pending = true;
    reverted = true;
    s.sendMsgToFIR(FSR_MSG_SUCCESS);
    FclRestore::m_ignoreMsgsForRevert = true;
    return 0;
}

void FclRestore::RevertSteps::refuseRevert(const char* why) {
    s.m_revert.pending = false;
    std::string text = std::string("Restore: A snapshot revert restores whole archive files in place, but ") + why +
                       ". Nothing was reverted.";
    FSR_LOG(-1, "%s", text.c_str());
    s.setFailureText(text.c_str());
    s.terminateOnFatalError();
}

bool FclRestore::RevertSteps::RevertPendingArchive() {
    s.m_revert.pending = false;
    const FSROpenArchive* msg = &s.m_revert.archive;
    const long long jobId = s.m_initData ? static_cast<long long>(s.m_initData->jobId) : 0;
    const unsigned long copy = s.m_initData ? static_cast<unsigned long>(s.m_initData->copyPrecedence) : 0;
    FSR_LOG(0, "Archive <%ld %ld %ld> with copy=%lu, jobId=%lld currentJobId=%lld", static_cast<long>(msg->fleetNumber),
            static_cast<long>(msg->storagePolicyNumber), static_cast<long>(msg->archiveFileId), copy, jobId, jobId);
    FSR_LOG(0, "Attempting revert ...");
    SMVolSnapInfo request;
    request.setJobId(static_cast<int>(jobId));
    request.setArchFileId(static_cast<int>(msg->archiveFileId));
    request.setFleetId(static_cast<int>(msg->fleetNumber));
    request.setCopyParam(static_cast<int>(copy));
    request.setRetrieveValidFlags(30);
    HBSnapClientAPI snaps;
    if (!snaps.getVolumeSnaps(request)) {
        FSR_LOG(0, "getVolumeSnaps failed for archFile <%ld %ld %ld> with rc=%d", static_cast<long>(msg->fleetNumber),
                static_cast<long>(msg->storagePolicyNumber), static_cast<long>(msg->archiveFileId), 0);
        if (s.m_event) s.m_event->CriticalEvent(FSR_ERR_NO_SNAPSHOT, 0, 0);
        FSR_LOG(0, "The snapshot is not available for revert restore");
        s.setFailureText("Restore: the snapshot revert found no snapshot of the archive file to revert to.");
        s.setPendingCause(FSR_ERR_NO_SNAPSHOT);
        s.terminateOnFatalError();
        return false;
    }
    if (snaps.revertVolumeSnaps(request) == 0) {
        // The open was answered already: the failure ends the job.
        FSR_LOG(0, "Failed to revert snapshot for ArchFile");
        s.setFailureText("Restore: Failed to revert the snapshot of the archive file.");
        s.terminateOnFatalError();
        return false;
    }
    if (s.m_stats && s.m_initData) s.m_stats->setFilesSucceeded(s.m_initData->numFilesToRestore);
    FSR_LOG(0, "Revert success");
    return true;
}
