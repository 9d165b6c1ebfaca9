// The restore head of one opened archive file: it obeys the session's requests and produces the
// archive file's buffer stream from the file on disk (format in pipeline/ArchiveFormat.h).
//
// Requests (all kept in arrival order, so the stream answers them in that order):
//   FSR_MSG_OPEN_ARCHIVE            noted; the file was opened by FsRestoreArchive::open
//   FSR_MSG_SEEK_TO_OFFSET          each entry's offset: the item starting there is streamed, from
//   FSR_MSG_SEEK_TO_OFFSET_10(_V2)  its first record to its PL_FS_EOF (or PL_FS_BAD_FILE)
//   FSR_MSG_PROBE_RST_HEAD          seek marker: answered in the stream, after the items sought
//                                   before it, by PL_FS_PROBE_REPLY {token = the marker's count,
//                                   flags = 1 (one more batch granted)}
//   FSR_MSG_SNAP_SRC_PATH(_ARRAY)   the item with that path (as in the index; a leading '\' or '/'
//                                   difference is tolerated) is streamed like a seek
//   FSR_MSG_READ_ALL                every record of the file, in order
//   FSR_MSG_OPEN_CHUNK              noted
//   FSR_MSG_CLOSE_ARCHIVE           after everything asked before it: PL_FS_CLOSE_AFILE, the
//                                   stream's last buffer
//   FSR_MSG_STOP                    drops what is pending (and ends a hold); PL_FS_CLOSE_AFILE at once
//   FSR_MSG_RESTORE_END, FSR_MSG_KEEPALIVE  noted
// Read errors: a seek to an offset where no item starts, a path not in the index, a record that
// is damaged (cut short, or failing its checksum), a record the archive file cannot be read at
// (an I/O error), or an item that ends without its end-of-file record each give one
// PL_FS_READ_ERR buffer (80-byte report: archive-file id in word 6, the offset of the failing
// record in word 7, both big-endian) in place of the rest of the item; the stream then goes on
// with the next request. Read-all stops at the first damaged record (nothing after it can be
// trusted).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/ArchiveFormat.h"

class RestoreHead {
public:
    RestoreHead(std::string archivePath, uint32_t archiveFileId);

    // Opens the archive file and its index (only the index header is read); false with error().
    bool open(const std::string& indexPath);

    // Takes one request; false for a type the restore head does not know (it is only noted).
    bool handle(uint64_t type, const void* record, uint32_t length);

    enum class Next { Buffer, Idle, Finished, Failed };
    // The next buffer of the stream into rec (Buffer), nothing to send now (Idle), or the stream has
    // ended with PL_FS_CLOSE_AFILE (Finished). (Failed is not given by this restore head: what it
    // cannot read becomes a read error in the stream.)
    Next next(ArchiveRecord& rec);

    // Holds the stream after `items` items have ended and one more data buffer went (0: never);
    // `endedBefore` items already ended in the job's earlier archive files (a hold counts the
    // job's items, however its stream is cut into archive files or chunks).
    void holdAfterItems(uint64_t items, uint64_t endedBefore = 0) {
        m_holdAfter = items;
        m_itemsEnded = endedBefore;
    }
    bool holding() const { return m_holding; }
    // Items ended in this stream so far, those of earlier archive files given to holdAfterItems
    // included.
    uint64_t itemsEnded() const { return m_itemsEnded; }

    // Seeks (of any form) taken and not yet streamed.
    size_t pendingSeeks() const { return m_pendingSeeks; }

    const std::string& error() const { return m_error; }
    // Texts of the read errors reported in the stream, for logs and tests.
    const std::vector<std::string>& readErrors() const { return m_readErrors; }
    uint64_t requestsOf(uint64_t type) const;

private:
    enum class TaskKind { Seek, BadSeek, Marker, ReadAll, Close };
    struct Task {
        TaskKind kind;
        uint64_t value;   // offset, or the marker's count
        std::string why;  // BadSeek: the reason
    };

    void queueSeek(uint64_t offset);
    void queuePath(const char* path);
    void readError(ArchiveRecord& rec, uint64_t offset, const std::string& why);
    // While a sought item streams: rec begins the next item (a pre-header after the item's start,
    // or a second header), so the sought one ended without its end-of-file record.
    bool beginsAnotherItem(const ArchiveRecord& rec);

    std::string m_path;
    uint32_t m_id;
    ArchiveFileReader m_reader;
    ArchiveIndexFile m_index;
    void addTask(Task t);

    std::deque<Task> m_tasks;
    size_t m_pendingSeeks = 0;  // Seek and BadSeek tasks in m_tasks
    bool m_streaming = false;
    bool m_readAll = false;
    uint64_t m_pos = 0;
    uint64_t m_itemStart = 0;
    bool m_itemHeaderSeen = false;  // the sought item's header was streamed
    bool m_closed = false;
    uint64_t m_holdAfter = 0;
    uint64_t m_itemsEnded = 0;
    bool m_holding = false;
    std::string m_error;
    std::vector<std::string> m_readErrors;
    std::unordered_map<uint64_t, uint64_t> m_requests;
};
