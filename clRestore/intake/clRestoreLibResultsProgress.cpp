// Progress reports to the controller: the current item and the 5_9 progress record.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "intake/clRestoreGen.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "events/CLogWriterInterface.h"
#include "pipeline/FsRestoreArchive.h"
#include "job/HBJobClient.h"
#include "util/FXErrorUtil.h"

// Sends nothing itself: it refills the one shared item record from the archive header and the
// factory's current error code, and updateRestoreProgress later sends a copy. The lock keeps a
// report from copying a half-filled record.
void FclRestore::sendRestoreItem(RKFileHeader* hdr) {
    if (!m_currentItem || !hdr) return;
    unsigned long code = m_factory ? m_factory->getErrCode() : 0;
    std::lock_guard<std::mutex> g(m_currentItemLock);
    FillRestoreItem(m_currentItem, *hdr, code, m_currentItem->name);
}

// The record holds its name by pointer, so a plain struct copy would still point at the shared
// buffer. The text is therefore copied into the caller's buffer under the lock and copy.name is
// pointed there; that buffer must outlive copy. With no current item it answers false and leaves
// both outputs untouched.
bool FclRestore::currentItemCopy(FSRRestoreItem& copy, char* name) const {
    std::lock_guard<std::mutex> g(m_currentItemLock);
    if (!m_currentItem) return false;
    copy = *m_currentItem;
    FillRestoreItemName(name, m_currentItem->name);
    copy.name = name;
    return true;
}

// Reports the item first, then the counts, then refreshes the percentage. The item lock is held
// only while copying, so a slow send does not block the thread filling the next item.
void FclRestore::updateRestoreProgress(int final) {
    // A copy: the pipeline thread may fill the record for its next item while this report goes out.
    FSRRestoreItem item;
    char current[FSR_RESTORE_ITEM_NAME_SIZE];
    if (currentItemCopy(item, current)) {
        if (!isDistributedRestore()) {
            sendRecordToFIR(FSR_MSG_RESTORE_ITEM, &item, sizeof(FSRRestoreItem));
        } else {
            // The controller of a distributed restore tells archive files apart by this prefix.
            char* name = static_cast<char*>(calloc(1, FSR_RESTORE_ITEM_NAME_SIZE));
            if (!name) {
                FSR_LOG(-1, "Failed to allocate memory. Unable to update the current restore item [%s].", current);
            } else {
                // Consumer 7 restoring /data/a.txt is reported as "7|/data/a.txt"; with no archive
                // open the prefix is "0|".
                std::string text = std::to_string(static_cast<int>(currentResourceConsumerId())) + "|" + current;
                // Copying one byte less than the zeroed buffer keeps the terminator; an overlong
                // name loses its end, never its prefix.
                strncpy(name, text.c_str(), FSR_RESTORE_ITEM_NAME_SIZE - 1);
                item.name = name;
                sendRecordToFIR(FSR_MSG_RESTORE_ITEM, &item, sizeof(item));
                free(name);
            }
        }
    }
    // Runs even when there was no current item or its name could not be allocated; a failure is
    // logged and does not stop the percentage update below.
    CTqError err = SendRestoreProgress(final);
    if (err.GetCode() < 0) FSR_LOG(-1, "SendRestoreProgress failed with error [%s]", err.AsString().c_str());
    if (m_factory && !(m_factory->getOptions() & FSR_OPT_NO_ITEM_PROGRESS) && m_stats) m_stats->updatePercentDone();
}

CTqError FclRestore::SendRestoreProgress(int final) { return SendRestoreProgress_5_9(final); }

// Not a plain read: a call uses up the one-time total and, for a block-level live restore, also
// moves the job's percentage. Fill a record only when it is about to be sent.
CTqError FclRestore::PopulateRestoreProgress_5_9(int final, FSRProgressReport_5_9& rep) {
    if (m_initData) {
        rep.sequenceNumber = isDistributedRestore() ? currentResourceConsumerId() : m_initData->sequenceNumber;
        rep.jobId = m_initData->jobId;
        rep.subclientName = m_initData->subclientName;
    }
    // The total goes out once, with the first report, whichever thread sends it.
    if (m_totalAnnounced.exchange(1) == 0) {
        uint64_t files = m_initData ? m_initData->numFilesToRestore : 0;
        if (m_internal && m_internal->m_isHyprecProcess && getAppType() == FSR_APP_FBR && m_stats)
            files = m_stats->getNumFilesToRestore();
        rep.filesToRestore = files;
    } else {
        // With 500 files to restore, the first report carries 500 and the later ones 0.
        rep.filesToRestore = 0;
    }
    if (m_stats) {
        rep.filesSucceeded = m_stats->getNumFilesSucceeded();
        rep.filesSkipped = m_stats->getNumFilesSkipped();
        rep.filesFailed = m_stats->getNumFilesFailed();
        // Finished and current sizes are added: 1000 bytes succeeded and 200 in the current item
        // give 1200.
        rep.compressedBytes = m_stats->getNumCompBytesSucceeded() + m_stats->getCurrFileCompSize();
        rep.bytes = m_stats->getNumBytesSucceeded() + m_stats->getCurrFileSize();
    }
    // A block-level live restore knows no file count ahead: the job manager's percentage is
    // approximated in steps and set to 100 by the final report.
    if (m_internal && m_internal->IsFsBlockLevelLiveRestore()) {
        if (!final) {
            if (!m_rstJobClient || !m_rstJobClient->addJobProgress(20))
                FSR_LOG(-1, "Block Level Live Restore: approximating job progress failed");
            // Overrides the total set above, even in the first report.
            rep.filesToRestore = 0;
        } else {
            // Needs the counts filled in above: 8 succeeded, 1 skipped and 1 failed give a total
            // of 10.
            rep.filesToRestore = rep.filesSucceeded + rep.filesSkipped + rep.filesFailed;
            if (m_rstJobClient) m_rstJobClient->updateJobProgress(100);
        }
    }
    rep.finalReport = final;
    return CTqError::Success();
}

CTqError FclRestore::SendRestoreProgress_5_9(int final) {
    FSRProgressReport_5_9 rep;
    CTqError err = PopulateRestoreProgress_5_9(final, rep);
    if (err.GetCode() < 0)
        return err.Push(
            FXCodeLocation("../clRestore/clRestoreLib", "CTqError FclRestore::SendRestoreProgress_5_9(int)", __LINE__));
    sendRecordToFIR(FSR_MSG_PROGRESS_REPORT_5_9, &rep, sizeof(rep));
    return CTqError::Success();
}

// Fills the embedded 5_9 record first, so both formats share the one-time total: whichever is
// filled first takes it. The total in extra[1] is repeated in each report that has statistics.
CTqError FclRestore::PopulateRestoreProgress_11_14(int final, FSRProgressReport_11_14& rep) {
    CTqError err = PopulateRestoreProgress_5_9(final, rep.base);
    if (err.GetCode() < 0) return err;
    if (m_stats) {
        rep.extra[0] = m_stats->getObjectsProcessed();
        rep.extra[1] = m_stats->getNumFilesToRestore();
    }
    return CTqError::Success();
}

CTqError FclRestore::SendRestoreProgress_11_14(int final) {
    FSRProgressReport_11_14 rep;
    CTqError err = PopulateRestoreProgress_11_14(final, rep);
    if (err.GetCode() < 0)
        return err.Push(FXCodeLocation("../clRestore/clRestoreLib",
                                       "CTqError FclRestore::SendRestoreProgress_11_14(int)", __LINE__));
    sendRecordToFIR(FSR_MSG_PROGRESS_REPORT_11_14, &rep, sizeof(rep));
    return CTqError::Success();
}

// Answers 0 unless an archive is both present and open; distributed reports use the result as
// sequence number and name prefix.
uint64_t FclRestore::currentResourceConsumerId() const {
    return (_archive && m_archiveOpen) ? _archive->GetResourceConsumerId() : 0;
}
