// The index-free engine's progress report (the lowest chunk id still held in place of the
// subclient name) and the chunk ends that abandon archive files' unfinished items.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "CTqError.h"
#include "FsrJobOptions.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "TqStringHelpers.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "sdmrestore/cIFRestorelib.h"
#include "events/CLogWriterInterface.h"

int32_t StringCbPrintfA(char* dest, size_t size, const char* format, ...) {
    if (!dest || size == 0 || size > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(dest, size, format, args);
    va_end(args);
    if (n < 0) {
        dest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return static_cast<size_t>(n) >= size ? STRSAFE_E_INSUFFICIENT_BUFFER : STRSAFE_S_OK;
}

void cIFRestore::updateRestoreProgress(int final) {
    long long lowest = getCurrentChunkId();
    // A copy: the pipeline thread may fill the record for its next item while this report goes out.
    FSRRestoreItem item;
    char current[FSR_RESTORE_ITEM_NAME_SIZE];
    if (currentItemCopy(item, current)) {
        if (!isDistributedRestore()) {
            sendRecordToFIR(FSR_MSG_RESTORE_ITEM, &item, sizeof(FSRRestoreItem));
        } else {
            // The controller of a distributed restore tells archive files apart by this prefix.
            std::vector<char> name(FSR_RESTORE_ITEM_NAME_SIZE, '\0');
            std::string text = std::to_string(currentResourceConsumerId()) + "|" + current;
            StringCbCopyA(name.data(), name.size(), text.c_str());
            item.name = name.data();
            sendRecordToFIR(FSR_MSG_RESTORE_ITEM, &item, sizeof(item));
        }
    }
    // Kept by the holders of the engine's lock; see the class comment.
    const long long held = m_lowestStateChunkId.load();
    if (held < lowest) lowest = held;
    char text[1024];
    StringCbPrintfA(text, sizeof(text), " [%lld]", lowest);

    // The session's report, with the chunk text in place of the subclient name and the bytes of
    // finished items only (the current item's bytes mix several archive files here).
    FSRProgressReport_5_9 rep;
    FclRestore::PopulateRestoreProgress_5_9(final, rep);
    rep.subclientName = text;
    if (m_stats) rep.compressedBytes = rep.bytes = m_stats->getNumBytesSucceeded();
    sendRecordToFIR(FSR_MSG_PROGRESS_REPORT_5_9, &rep, sizeof(rep));
    if (m_factory && !(m_factory->getOptions() & FSR_OPT_NO_ITEM_PROGRESS) && m_stats) m_stats->updatePercentDone();
}

bool cIFRestore::OnMsgOpenArchive(FSROpenArchive* msg) {
    const bool answer = FclRestore::OnMsgOpenArchive(msg);
    if (msg && !m_archiveOpen && !m_ignoreMsgsForRevert) {
        // Nothing of this archive file comes, and the items still open went on in it.
        m_streamCut.store(true);
        failOpenItems("An archive file could not be opened; the unfinished item of archive file [%lu] failed",
                      FSR_ERR_ARCHIVE_READ,
                      "(archive file " + std::to_string(msg->archiveFileId) + " could not be opened)");
    }
    return answer;
}

bool cIFRestore::OnMsgOpenChunk(FSROpenChunk* msg) {
    const long long previous = m_lastOpenedChunkId;
    const bool answer = FclRestore::OnMsgOpenChunk(msg);
    const long long now = getCurrentChunkId();
    if (msg && previous > 0 && now > previous + 1) {
        // The chunks in between never came, and the items still open went on in them.
        m_streamCut.store(true);
        noteItemsLost();
        const std::string gap = now == previous + 2
                                    ? "chunk " + std::to_string(previous + 1)
                                    : "chunks " + std::to_string(previous + 1) + " to " + std::to_string(now - 1);
        failOpenItems("A chunk of the stream never came; the unfinished item of archive file [%lu] failed",
                      FSR_ERR_ARCHIVE_READ, "(" + gap + " never came)");
    }
    if (msg) m_lastOpenedChunkId = now;
    return answer;
}

bool cIFRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* msg) {
    if (!msg) {
        FSR_LOG(0, "Error: Null pointer received; cleanup of partially restored files may not be complete");
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(m_archFileInfoLock);
    for (int32_t id : msg->ids) {
        // A signed word on the wire; the key is its unsigned 32-bit value.
        const uint64_t key = static_cast<uint32_t>(id);
        auto it = m_archFileInfoMap.find(key);
        if (it == m_archFileInfoMap.end()) continue;
        endState(it->second, key,
                 "Archive file [%lu] ended in this chunk before the end of its item; the item failed.");
        delete it->second;
        m_archFileInfoMap.erase(it);
    }
    refreshLowestChunkId();
    return true;
}
