// Archive files: open (with the pipeline thread), pre-open, close (with the proxy seek batch and the
// deferred folder times), chunks and the small requests that travel with them.
#include <errno.h>

#include <cstring>
#include <string>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibRevert.h"
#include "session/clRestoreLibSeek.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "meta/CRestoreTimestampHandler.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"

namespace {
// Turns a null name into an empty string, because both strcmp and the %s log arguments need a real
// one. Two missing names therefore compare equal and count as the same machine.
const char* nameOr(const char* s) { return s ? s : ""; }
// Size of the fixed record at the front of an open chunk message; OnMsgOpenChunk takes what lies
// beyond it as the chunk's trailing data.
const size_t kOpenChunkRecord = sizeof(FSROpenChunk);
}  // namespace

bool FclRestore::OnMsgOpenArchive(FSROpenArchive* msg) {
    // An open the controller sent before its stop reached us: a stopped job restores nothing more
    // (and would wait for a stream nobody stops).
    if (isStopReceived()) {
        FSR_LOG(0, "The job was stopped: archive <%lu %lu %lu> is not opened.",
                static_cast<unsigned long>(msg->fleetNumber), static_cast<unsigned long>(msg->storagePolicyNumber),
                static_cast<unsigned long>(msg->archiveFileId));
        sendMsgToFIR(FSR_MSG_FAILURE);
        return false;
    }
    bool reverted = false;
    // The revert check runs before anything is opened, since a snapshot revert can take the place
    // of reading the archive file.
    if (RevertSteps{*this}.CheckAndDoRevertForDB(msg, reverted) != 0) {
        FSR_LOG(0, "Failure in doing revert check OR Operation.");
        return false;
    }
    if (reverted) {
        FSR_LOG(0, "The archive file is replaced by a snapshot revert");
        // From here the flag marks messages for this archive file as already covered by the
        // revert. OnMsgCloseArchive lowers it again for the snapshot revert application types.
        m_ignoreMsgsForRevert = true;
        return true;
    }
    FSR_LOG(0, "Opening archive <%lu %lu %lu %lu> with copyPrecdence = %lu",
            static_cast<unsigned long>(msg->fleetNumber), static_cast<unsigned long>(msg->storagePolicyNumber),
            static_cast<unsigned long>(msg->archiveFileId), static_cast<unsigned long>(msg->copyId),
            static_cast<unsigned long>(m_initData->copyPrecedence));
    // The archive's identity comes from the message, while application number, copy precedence and
    // job id come from m_initData, which must be set by now.
    OpenArgs_t args;
    args.archiveFileId = msg->archiveFileId;
    args.storagePolicyNumber = msg->storagePolicyNumber;
    args.appNumber = m_initData->appNumber;
    args.fleetId = static_cast<uint32_t>(msg->fleetNumber);
    args.copyPrecedence = m_initData->copyPrecedence;
    args.jobId = m_initData->jobId;

    const char* src = nameOr(m_initData->srcClientName);
    const char* dst = nameOr(m_initData->destClientName);
    // The comparison is exact, so "HostA" and "hosta" count as two machines. The flag is only ever
    // raised in this method: a later archive with equal names does not lower it.
    if (std::strcmp(src, dst) == 0) {
        FSR_LOG(0, "Same-machine restore: srcMach = %s destMach = %s", src, dst);
    } else {
        FSR_LOG(0, "Cross-machine restore: srcMach = %s destMach = %s", src, dst);
        m_crossMachine = true;
    }
    EnableRestoreOptimization();

    // Cleared before the attempt, so that after a failed open OnMsgCloseArchive sees no open file
    // and does not wait for a pipeline thread.
    m_archiveOpen = 0;
    OpenRet_t ret;
    int rc = _archive->open(&args, &ret);
    if (rc != 0) {
        // None of its items comes, whatever the controller makes of it.
        noteItemsLost();
        FSR_LOG(-1, "Error %d when opening archive <%lu %lu %lu>", rc, static_cast<unsigned long>(msg->fleetNumber),
                static_cast<unsigned long>(msg->storagePolicyNumber), static_cast<unsigned long>(msg->archiveFileId));
        // The head pointer is dropped only when no pipeline is running; with one still running,
        // the head stored earlier is left in place.
        if (!_archive->isPipeLineRunning()) {
            FSR_LOG(0, "Pipeline is not running. Reset head session object");
            m_restoreHead.store(nullptr);
        }
        // Absent parameters count as no options. With 0 neither bit is set, so the failed open
        // skips the reconstruction case, is answered with FSR_MSG_SUCCESS plus a major event, and
        // the job carries on.
        const uint64_t options = m_setParams ? m_setParams->options : 0;
        // The controller is told of the failure, yet the handler returns true and does not end the
        // job. This needs both the index reconstruction option and failOnSeekFailure at 0.
        if (m_seek.failOnSeekFailure == 0 && (options & FSR_OPT_INDEX_RECONSTRUCTION)) {
            sendMsgToFIR(FSR_MSG_FAILURE);
            return true;
        }
        if (!(options & FSR_OPT_INDEX_CACHE)) {
            sendMsgToFIR(FSR_MSG_SUCCESS);
            m_event->MajorEvent(FSR_EVT_ARCHIVE_NOT_OPENED, 0, 0);
            return true;
        }
        // What is left is an index cache restore, where an archive that cannot be opened is fatal.
        // The failure text and pending cause are set before terminateOnFatalError is called.
        setFailureText(
            "Restore: Archive file cannot be opened. Possible causes: Services down on Dirigent, lost "
            "network connectivity to Dirigent.");
        setPendingCause(FSR_ERR_LOST_CONNECTIVITY);
        sendMsgToFIR(FSR_MSG_FAILURE);
        terminateOnFatalError();
        return false;
    }
    m_archiveAppType = static_cast<long long>(ret.appType);
    // Stored before the thread is launched, so that the thread finds this archive's head and not
    // the previous one.
    m_restoreHead.store(ret.restoreHead);
    // The copy actually opened is written back into the message, because the same record is
    // forwarded to the restore head below.
    msg->copyId = ret.copyId;
    m_archiveOpenedOnce = true;

    FSR_LOG(0, "Launching the readPipeline thread...");
    enableReadPipelineThread();
    if (!launchReadPipelineThread(readPipelineStatic)) {
        // Saved at once, since the event and log calls that follow may overwrite errno.
        int err = errno;
        *m_event << static_cast<unsigned long long>(err);
        m_event->CriticalEvent(FSR_ERR_THREAD_START, 0, 0);
        FSR_LOG(-1, "Error [%lu] while spawning a thread", static_cast<unsigned long>(err));
        sendMsgToFIR(FSR_MSG_FAILURE);
        setFailureText(
            "Restore: Failed to spawn a read pipeline thread. Possible Cause: Insufficient system "
            "resources.");
        if (m_jobClientReady) {
            *m_rstJobClient << err;
            setPendingCause(FSR_ERR_THREAD_START);
        }
        terminateOnFatalError();
        return false;
    }
    FSR_LOG(3, "sendMsgToRestoreHead %p with archiveId:%lu copyId:%lu", static_cast<void*>(m_restoreHead.load()),
            static_cast<unsigned long>(msg->archiveFileId), static_cast<unsigned long>(msg->copyId));
    hbsDatabuf buf(msg, sizeof(*msg));
    if (!sendMsgToRestoreHead(FSR_MSG_OPEN_ARCHIVE, &buf)) return false;
    // Set before the answer, so that whoever sees the answer also sees the file open.
    m_archiveOpen = 1;
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return true;
}

bool FclRestore::OnMsgPreOpenArchive(FSRPreOpenArchive* msg) {
    if (!msg) return false;
    // The type steers options and flags but does not end the call: type 0 and unknown types such
    // as 6 are just logged and go on to the pre-open.
    const int type = msg->archiveFileType();
    switch (type) {
    case 0: FSR_LOG(-1, "PreOpenArchive indicates that this is a Normal Archive File"); break;
    case 1:
        m_internal->m_isSnapArchiveFile = true;
        FSR_LOG(-1, "PreOpenArchive indicates that this is a Snap Archive File");
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
        FSR_LOG(-1, "PreOpenArchive indicates that this is VMware Snap Archive File type [%d][%d]", type, 0x40);
        // The null test is needed because a missing archive object is not turned away until after
        // the switch.
        if (_archive) _archive->setOptions(0x40);
        break;
    default: FSR_LOG(-1, "Unknown Archive File Type in PreOpenArchive [%d]", type); break;
    }
    if (!_archive) {
        FSR_LOG(0, "HBArchive is not created for pre-open command.");
        return false;
    }
    // Works on a copy of the record so that its options pointer can be redirected without altering
    // the caller's message. The string is declared at this level to stay alive through
    // PreOpenArchiveFile.
    FSRPreOpenArchive local = *msg;
    std::string options;
    const bool blockLevel = m_internal->IsFsBlockLevelLiveRestore();
    if (blockLevel && msg->reservedOptions) {
        // The peer's text, read with a bound.
        options.assign(msg->reservedOptions, strnlen(msg->reservedOptions, 64 * 1024));
        // The flags go behind the peer's own text: "a=1" becomes
        // "a=1;#fsLiveRestore="1";#fsBlockLevelRestore="1"". The 64 KB bound covers the peer's
        // part, so the result can be somewhat longer.
        options += ";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\"";
        // The pointer is taken after the last append, because growing the string may move its
        // buffer.
        local.reservedOptions = &options[0];
        FSR_LOG(0, "FS Block Level Live Restore setting PreOpenArchive Reserved Option=[%s]", options.c_str());
    }
    if (_archive->PreOpenArchiveFile(&local) != 0) {
        FSR_LOG(0, "Failed call archive pre-open command.");
        return false;
    }
    // The result is ignored on purpose of the flow here: OnMsgJobStart answers false as a matter
    // of course, and that must not turn a successful pre-open into a failure.
    if (blockLevel && getAppType() == FSR_APP_MYSQL) OnMsgJobStart(nullptr);
    return true;
}

bool FclRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*) {
    FSR_LOG(0, "Error: We shouldn't be in this method");
    return false;
}

// This handler and the three after it accept their message by returning true and send no answer to
// the controller.
bool FclRestore::OnMsgArchiveId(FSRArchiveId*) { return true; }
bool FclRestore::OnMsgNasSeekArchive(FSRNasSeekArchiveArray*) { return true; }
bool FclRestore::OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*) { return true; }
bool FclRestore::OnMsgRestartInfo() { return true; }
bool FclRestore::OnMsgStartVMReplication() { return true; }

bool FclRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*) {
    // Unlike the handlers above, this one sends an explicit answer besides returning true.
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return true;
}

bool FclRestore::OnMsgCloseArchive() {
    // Closed without a selection of items: the archive file was asked for whole.
    if (m_revert.pending && !RevertSteps{*this}.RevertPendingArchive()) return false;
    const unsigned long long appType = getAppType();
    // Lowered ahead of the open test below, because an archive replaced by a revert was never
    // opened here and the method may return at that test.
    if (isSnapshotRevertAppType(appType) && m_ignoreMsgsForRevert) m_ignoreMsgsForRevert = false;
    if (m_archiveOpen == 0) {
        FSR_LOG(0, "Ignoring Close messages because no archive file is open.");
        return true;
    }
    // Remembers a failed flush until the end, so the remaining close steps still run and the
    // failure is reported afterwards.
    bool flushed = true;
    if (isProxyClientDestination() && m_internal->m_seekBatch.count() > 0) {
        FSR_LOG(3, "Sending %u seek messages to MV", m_internal->m_seekBatch.count());
        // The batch is emptied by the flush whatever it answers, and the close still goes out:
        // the restore head must end the archive file's stream or the pipeline thread never ends.
        flushed = SeekSteps{*this}.flushProxySeekBatch(m_internal->m_seekBatch.count());
    }
    sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);

    // The loop below ends when the thread has exited or m_processStop is set. Each unsuccessful
    // wait is followed by a keep-alive, so the restore head session is not left idle during a long
    // drain.
    FSR_LOG(0, "Waiting for readPipeline thread to exit...");
    while (m_processStop.load() == 0 && !waitForPLThreadToDie()) KeepAliveRestoreHeadSession();

    // Comes after the wait, so the handler is not closed while the pipeline is still being waited
    // for. An error from Close is logged and does not change the result.
    boost::shared_ptr<CRestoreTimestampHandler>& ts = m_internal->GetRestoreTsHandler();
    if (ts) {
        CTqError err = ts->Close();
        if (err.IsError()) FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString().c_str());
    }
    return flushed;
}

bool FclRestore::OnMsgOpenChunk(FSROpenChunk* msg) {
    if (!msg) return true;
    // A chunk without an open archive is only logged; its id is still recorded and the message
    // still forwarded.
    if (m_archiveOpen == 0) FSR_LOG(0, "recd the open chunk message and the arch file is not open yet.");
    m_currentChunkId = static_cast<long long>(msg->chunkId());
    FSR_LOG(0, "FYI the current chunk being restored id %lld", m_currentChunkId.load());
    // The announced length of the data after the record is trusted only as far as it arrived.
    size_t following = msg->followingDataLength();
    // The comparison guards the unsigned subtraction, which would wrap to a huge value for a
    // message shorter than the record. If 100 bytes follow the record and 500 are announced,
    // received is 100 and following is cut to 100.
    const size_t received = m_currentMsgLength > kOpenChunkRecord ? m_currentMsgLength - kOpenChunkRecord : 0;
    if (following > received) {
        FSR_LOG(0, "Open chunk announces %zu bytes after the record but %zu arrived; forwarding %zu", following,
                received, received);
        following = received;
        msg->words[10] = following;  // the forwarded record tells what it carries
    }
    // The buffer starts at the record and runs on into the bytes behind it, so both must lie in
    // one contiguous block.
    hbsDatabuf buf(msg, static_cast<uint32_t>(kOpenChunkRecord + following));
    sendMsgToRestoreHead(FSR_MSG_OPEN_CHUNK, &buf);
    return true;
}
