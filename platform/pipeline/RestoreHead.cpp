/*
 * Turns the session's requests into a queue of tasks and plays them out as one stream of buffers.
 * handle() only queues, apart from a stop, which also resets the stream; next() does the reading,
 * finishing the item in progress before it takes another task, so answers keep the order of the
 * requests. A request that cannot be met is queued as well and becomes a read error at its turn.
 * The class takes no lock of its own, so handle() and next() must not run at the same time.
 */
#include "pipeline/RestoreHead.h"

#include <cstring>

#include "ByteOrder.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "net/FsrChannelRecords.h"

RestoreHead::RestoreHead(std::string archivePath, uint32_t archiveFileId)
    : m_path(std::move(archivePath)), m_id(archiveFileId) {}

bool RestoreHead::open(const std::string& indexPath) {
    if (!m_reader.open(m_path)) {
        m_error = m_reader.error();
        return false;
    }
    // The id inside the file counts, not its name: a file that holds another archive file is
    // refused here, and an index made for another one below.
    if (m_reader.archiveFileId() != m_id) {
        m_error = m_path + " holds archive file " + std::to_string(m_reader.archiveFileId()) + ", not " +
                  std::to_string(m_id);
        return false;
    }
    // Only the header is read here: seeks look their items up in the file, so the memory of a
    // job does not grow with the archive file's number of items.
    if (!m_index.open(indexPath)) {
        m_error = m_index.error();
        return false;
    }
    if (m_index.archiveFileId() != m_id) {
        m_error = indexPath + " indexes archive file " + std::to_string(m_index.archiveFileId());
        return false;
    }
    return true;
}

// Looks the type up with find, so asking about a type that never came gives 0 and adds no entry.
uint64_t RestoreHead::requestsOf(uint64_t type) const {
    auto it = m_requests.find(type);
    return it == m_requests.end() ? 0 : it->second;
}

// Every task enters the queue here so that m_pendingSeeks stays equal to the seeks in m_tasks;
// next() takes one off as it pops a seek, and the places that clear the queue set it to 0.
void RestoreHead::addTask(Task t) {
    if (t.kind == TaskKind::Seek || t.kind == TaskKind::BadSeek) ++m_pendingSeeks;
    m_tasks.push_back(std::move(t));
}

// The offset is checked when the request comes, but a bad one is still queued so that its error
// appears in the stream at its place. After a failed lookup, a text in m_index.error() means the
// index could not answer, as opposed to having no such item.
void RestoreHead::queueSeek(uint64_t offset) {
    if (m_index.hasOffset(offset))
        addTask(Task{TaskKind::Seek, offset, std::string()});
    else if (!m_index.error().empty())
        addTask(Task{TaskKind::BadSeek, offset, m_index.error()});
    else
        addTask(Task{TaskKind::BadSeek, offset, "no item starts at offset " + std::to_string(offset)});
}

// Tries the path as given, then with one leading slash, then with none: "\dir\a" is looked up as
// is, as "/dir\a" and as "dir\a". Separators further inside are not changed. A path that is not
// found has no offset, so its error carries 0.
void RestoreHead::queuePath(const char* path) {
    std::string p = path ? path : "";
    std::string bare = p;
    while (!bare.empty() && (bare[0] == '\\' || bare[0] == '/')) bare.erase(0, 1);
    uint64_t offset = 0;
    if (m_index.offsetOf(p, &offset) || m_index.offsetOf("/" + bare, &offset) || m_index.offsetOf(bare, &offset))
        addTask(Task{TaskKind::Seek, offset, std::string()});
    else
        addTask(Task{TaskKind::BadSeek, 0, "no item with path " + p});
}

bool RestoreHead::handle(uint64_t type, const void* record, uint32_t /*length*/) {
    // Counted before the type is looked at, so unknown types show up in requestsOf() too.
    ++m_requests[type];
    switch (type) {
    case FSR_MSG_OPEN_ARCHIVE:
    case FSR_MSG_OPEN_CHUNK:
    case FSR_MSG_RESTORE_END:
    case FSR_MSG_KEEPALIVE: return true;
    case FSR_MSG_SEEK_TO_OFFSET:
        // A request without a record is accepted and queues nothing.
        if (record)
            for (const auto& e : static_cast<const FSRSeekArchiveArray*>(record)->entries) queueSeek(e.offset);
        return true;
    case FSR_MSG_SEEK_TO_OFFSET_10:
        if (record)
            for (const auto& e : static_cast<const FSRSeekArchiveArray_10*>(record)->entries) queueSeek(e.offset);
        return true;
    case FSR_MSG_SEEK_TO_OFFSET_10_V2:
        if (record)
            for (const auto& e : static_cast<const FSRSeekArchiveArray_10_V2*>(record)->entries)
                queueSeek(e.base.offset);
        return true;
    case FSR_MSG_PROBE_RST_HEAD: {
        uint64_t token = record ? static_cast<const FSRProbeRstHead*>(record)->forwardedCount : 0;
        addTask(Task{TaskKind::Marker, token, std::string()});
        return true;
    }
    case FSR_MSG_SNAP_SRC_PATH:
        queuePath(record ? static_cast<const FSRSnapSrcPath*>(record)->path : nullptr);
        return true;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY:
        if (record) {
            const auto* a = static_cast<const FSRSnapSrcPathArray*>(record);
            for (uint32_t i = 0; a->entries && i < a->count; ++i) queuePath(a->entries[i].path);
        }
        return true;
    case FSR_MSG_READ_ALL: addTask(Task{TaskKind::ReadAll, 0, std::string()}); return true;
    case FSR_MSG_CLOSE_ARCHIVE: addTask(Task{TaskKind::Close, 0, std::string()}); return true;
    // Everything that could keep next() busy has to go. next() looks at m_holding and m_streaming
    // before it looks at the queue, so leaving either set would delay the close; clearing
    // m_holdAfter keeps a new hold from starting. The close is then the one task left, and the
    // following next() returns it.
    case FSR_MSG_STOP:
        m_holding = false;
        m_holdAfter = 0;
        m_tasks.clear();
        m_pendingSeeks = 0;
        m_streaming = false;
        addTask(Task{TaskKind::Close, 0, std::string()});
        return true;
    default: return false;
    }
}

// Overwrites rec with the report, so whatever record was read into it is not delivered. The buffer
// is zeroed first, leaving the other report words 0; 0x30 and 0x38 are words 6 and 7 of 8 bytes
// each. The text goes to m_readErrors alone, not into the stream.
void RestoreHead::readError(ArchiveRecord& rec, uint64_t offset, const std::string& why) {
    m_readErrors.push_back(m_path + ": " + why);
    rec.type = PL_FS_READ_ERR;
    rec.length = FSR_ERROR_REPORT_WIRE_SIZE;
    rec.offset = offset;
    rec.buffer.assign(ARCHIVE_BUFFER_HEADER_SIZE + FSR_ERROR_REPORT_WIRE_SIZE, 0);
    WritePipelineBufferHeader(rec.buffer.data(), FSR_ERROR_REPORT_WIRE_SIZE, FSR_ERROR_REPORT_WIRE_SIZE, m_id);
    unsigned char* p = PipelineBufferPayload(rec.buffer.data());
    store_be64(p + 0x30, m_id);
    store_be64(p + 0x38, offset);
}

// Must run before m_pos moves on, while it is still the offset of rec. For an item sought at 400,
// a pre-header read at 400 is its own, and one read at 900 belongs to the next item. The call also
// notes the first header, so it may be made just once per record.
bool RestoreHead::beginsAnotherItem(const ArchiveRecord& rec) {
    // An item starts at its pre-header or, without one, at its header; it has one header.
    if (rec.type == PL_FS_PREHDR) return m_pos != m_itemStart;
    if (rec.type != PL_FS_HDR) return false;
    if (m_itemHeaderSeen) return true;
    m_itemHeaderSeen = true;
    return false;
}

// Each turn of the loop either returns a buffer or state, or changes what is streamed and goes
// round again, so a seek and its first record are handled in one call.
RestoreHead::Next RestoreHead::next(ArchiveRecord& rec) {
    if (m_closed) return Next::Finished;
    // Only a stop ends a hold, so until then each call gives Idle, even with tasks waiting.
    if (m_holding) return Next::Idle;
    for (;;) {
        if (m_streaming) {
            ArchiveReadResult r = m_reader.read(m_pos, rec);
            if (r == ArchiveReadResult::Damaged || r == ArchiveReadResult::IoError) {
                // The item cannot be delivered whole: a read error in its place, as a medium
                // that cannot be read there would give, and the next request is served. Nothing
                // after a damaged record can be trusted: read-all ends here too.
                m_streaming = false;
                readError(rec, m_pos, m_reader.error());
                return Next::Buffer;
            }
            if (r == ArchiveReadResult::End || rec.type == PL_FS_CLOSE_AFILE) {
                m_streaming = false;
                if (r == ArchiveReadResult::End) {
                    readError(rec, m_pos,
                              "archive file ends at offset " + std::to_string(m_pos) +
                                  " without its close record (truncated)");
                    return Next::Buffer;
                }
                // The close record came while a sought item was still open. The error names the
                // start of the item, which is the offset the session asked for.
                if (!m_readAll) {
                    readError(rec, m_itemStart,
                              "item at offset " + std::to_string(m_itemStart) + " ends without its end-of-file record");
                    return Next::Buffer;
                }
                // Records after the close record would be lost without a word: the file is damaged.
                ArchiveRecord after;
                // Read into a separate record because rec.next is still needed as the place to
                // look. Anything but a clean end counts, a damaged record included.
                if (m_reader.read(rec.next, after) != ArchiveReadResult::End) {
                    readError(
                        rec, m_pos,
                        "a close record at offset " + std::to_string(m_pos) + " is not the end of the archive file");
                    return Next::Buffer;
                }
                continue;  // read-all done; the close request sends the close buffer
            }
            // A sought item that ends without its end-of-file record ends where the next item
            // begins: what follows is that item's, streamed by its own seek.
            if (!m_readAll && beginsAnotherItem(rec)) {
                m_streaming = false;
                readError(rec, m_itemStart,
                          "item at offset " + std::to_string(m_itemStart) + " ends without its end-of-file record");
                return Next::Buffer;
            }
            // Moved on only once the record is known to be delivered; the errors above still need
            // the old position.
            m_pos = rec.next;
            const bool itemEnd = rec.type == PL_FS_EOF || rec.type == PL_FS_BAD_FILE;
            // A sought item is done at its end record, while read-all runs on into the next item.
            if (!m_readAll && itemEnd) m_streaming = false;
            if (itemEnd) ++m_itemsEnded;
            // With a hold after 2 items, the first data buffer after the second item's end still
            // goes out and the next call gives Idle, so the stream stops inside an item and not
            // between two.
            if (m_holdAfter && m_itemsEnded >= m_holdAfter && rec.type == PL_DATA) m_holding = true;
            return Next::Buffer;
        }
        if (m_tasks.empty()) return Next::Idle;
        // Copied before the pop, which destroys the queued task; its value and reason are used
        // below.
        Task t = m_tasks.front();
        m_tasks.pop_front();
        if (t.kind == TaskKind::Seek || t.kind == TaskKind::BadSeek) --m_pendingSeeks;
        switch (t.kind) {
        case TaskKind::Seek:
            m_streaming = true;
            m_readAll = false;
            m_itemHeaderSeen = false;
            // Both start at the sought offset: m_pos moves with each record, while m_itemStart
            // stays for the error texts and for telling the item's own pre-header from the next
            // one's.
            m_pos = m_itemStart = t.value;
            continue;
        case TaskKind::BadSeek: readError(rec, t.value, t.why); return Next::Buffer;
        case TaskKind::ReadAll:
            m_streaming = true;
            // The header flag needs no reset here, as it is used for sought items only and each
            // seek clears it.
            m_readAll = true;
            m_pos = m_itemStart = ArchiveFileReader::firstRecordOffset();
            continue;
        // Reaching the front of the queue means that all tasks queued before it have been
        // answered, which is what the reply tells the session. The payload is two 8-byte words,
        // the token and the flags.
        case TaskKind::Marker: {
            rec.type = PL_FS_PROBE_REPLY;
            rec.length = 16;
            rec.offset = 0;
            rec.buffer.assign(ARCHIVE_BUFFER_HEADER_SIZE + 16, 0);
            WritePipelineBufferHeader(rec.buffer.data(), 16, 16, m_id);
            unsigned char* p = PipelineBufferPayload(rec.buffer.data());
            store_be64(p, t.value);
            store_be64(p + 8, 1);
            return Next::Buffer;
        }
        case TaskKind::Close:
            // From here on next() gives Finished; tasks queued behind the close are dropped, and
            // any added later are not served.
            m_closed = true;
            m_tasks.clear();
            m_pendingSeeks = 0;
            rec.type = PL_FS_CLOSE_AFILE;
            rec.length = 0;
            rec.offset = 0;
            rec.buffer.assign(ARCHIVE_BUFFER_HEADER_SIZE, 0);
            WritePipelineBufferHeader(rec.buffer.data(), 0, 0, m_id);
            return Next::Buffer;
        }
    }
}
