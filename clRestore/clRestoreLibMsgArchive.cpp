// Archive files: the close (with the proxy seek batch and the deferred folder times) and the
// chunk requests.
#include <cerrno>
#include <cstring>
#include <string>

#include "CTqError.h"
#include "FsrMessages.h"
#include "clRestoreLib.h"
#include "clRestoreLibCompanion.h"
#include "clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "meta/CRestoreTimestampHandler.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"

namespace {
const size_t kOpenChunkRecord = sizeof(FSROpenChunk);
}  // namespace

bool FclRestore::OnMsgCloseArchive() {
    const unsigned long long appType = getAppType();
    if ((appType == 104 || appType == 125) && m_ignoreMsgsForRevert) m_ignoreMsgsForRevert = false;
    if (m_archiveOpen == 0) {
        FSR_LOG(0, "Ignoring Close messages because no archive file is open.");
        return true;
    }
    bool flushed = true;
    if (isProxyClientDestination() && m_internal->m_seekBatch.count() > 0) {
        FSR_LOG(3, "Sending %u seek messages to MV", m_internal->m_seekBatch.count());
        // The batch is emptied by the flush whatever it answers, and the close still goes out:
        // the restore head must end the archive file's stream or the pipeline thread never ends.
        flushed = flushProxySeekBatch(m_internal->m_seekBatch.count());
    }
    sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);

    FSR_LOG(0, "Waiting for readPipeline thread to exit...");
    while (m_processStop.load() == 0 && !waitForPLThreadToDie()) KeepAliveRestoreHeadSession();

    boost::shared_ptr<CRestoreTimestampHandler>& ts = m_internal->GetRestoreTsHandler();
    if (ts) {
        CTqError err = ts->Close();
        if (err.IsError()) FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString().c_str());
    }
    return flushed;
}

bool FclRestore::OnMsgOpenChunk(FSROpenChunk* msg) {
    if (!msg) return true;
    if (m_archiveOpen == 0) FSR_LOG(0, "recd the open chunk message and the arch file is not open yet.");
    m_currentChunkId = static_cast<long long>(msg->chunkId());
    FSR_LOG(0, "FYI the current chunk being restored id %lld", m_currentChunkId);
    // The announced length of the data after the record is trusted only as far as it arrived.
    size_t following = msg->followingDataLength();
    const size_t received = m_currentMsgLength > kOpenChunkRecord ? m_currentMsgLength - kOpenChunkRecord : 0;
    if (following > received) {
        FSR_LOG(0, "Open chunk announces %zu bytes after the record but %zu arrived; forwarding %zu", following,
                received, received);
        following = received;
        msg->words[10] = following;  // the forwarded record tells what it carries
    }
    hbsDatabuf buf(msg, static_cast<uint32_t>(kOpenChunkRecord + following));
    sendMsgToRestoreHead(FSR_MSG_OPEN_CHUNK, &buf);
    return true;
}
