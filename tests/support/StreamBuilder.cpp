/*
 * Builds an archive file as one byte vector, with its item index kept beside it. The constructor
 * lays down the file header, and every record method ends in record(), which appends at the
 * current end, so the order of calls is the order in the file. An item's index entry must be noted
 * before its first record, because it takes the offset reached so far. writeTo() dumps the bytes
 * as they stand, damage included, while writeStore() parses them again and passes each record
 * through the store's writers.
 */
#include "StreamBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "ByteOrder.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "armgr/ArMgrClientAPI.h"
#include "pipeline/RKFileHeaderOrder.h"

// The file's own id also starts as the id in the buffer headers; as() later changes only the
// latter.
StreamBuilder::StreamBuilder(uint32_t archiveFileId) : m_id(archiveFileId), m_bufferId(archiveFileId) {
    m_bytes.assign(ARCHIVE_FILE_HEADER_SIZE, 0);
    memcpy(m_bytes.data(), ARCHIVE_FILE_MAGIC, 8);
    store_be32(&m_bytes[8], ARCHIVE_FORMAT_VERSION_UNCHECKED);
    store_be32(&m_bytes[12], archiveFileId);
}

RKFileHeader StreamBuilder::fileHeader(const std::string& name, uint64_t mode, uint64_t size) {
    RKFileHeader h;
    h.clearAll();
    h.h_mode = mode;
    h.h_size = size;
    h.h_nlink = 1;
    h.h_uid = 1000;
    h.h_gid = 1000;
    h.h_mtime = 1700000000;
    h.h_ctime = 1700000001;
    h.h_atime = 1700000002;
    h.h_ostype = 0x19;
    // A name too long for the field is cut to leave room for a terminator, and h_namesize counts
    // that terminator: "/a" gives 3.
    size_t n = std::min(name.size(), sizeof h.h_filename - 1);
    memcpy(h.h_filename, name.data(), n);
    h.h_namesize = static_cast<uint32_t>(n + 1);
    return h;
}

// A storedBytes of 0 stands for the payload length, so a non-empty payload cannot be given a
// stored count of zero.
std::vector<unsigned char> StreamBuilder::pipelineBuffer(const void* payload, size_t len, uint32_t storedBytes,
                                                         uint32_t archiveFileId) {
    std::vector<unsigned char> b(PL_BUFFER_HEADER_SIZE + len, 0);
    WritePipelineBufferHeader(b.data(), static_cast<uint32_t>(len),
                              storedBytes ? storedBytes : static_cast<uint32_t>(len), archiveFileId);
    if (len) memcpy(b.data() + PL_BUFFER_HEADER_SIZE, payload, len);
    return b;
}

StreamBuilder& StreamBuilder::item(const std::string& path) { return indexEntry(offset(), path); }

StreamBuilder& StreamBuilder::indexEntry(uint64_t off, const std::string& path) {
    m_index.push_back(ArchiveIndexEntry{off, path});
    return *this;
}

// A record is its type, its payload length, a pipeline buffer header at prefix and the payload at
// overhead. The payload must not point into m_bytes, since the resize may move that storage.
StreamBuilder& StreamBuilder::record(uint32_t type, const void* payload, size_t len, uint32_t storedBytes) {
    size_t at = m_bytes.size();
    constexpr size_t prefix = ArchiveRecordPrefixSize(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    constexpr size_t overhead = ArchiveRecordOverhead(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    m_bytes.resize(at + overhead + len);
    store_be32(&m_bytes[at], type);
    store_be32(&m_bytes[at + 4], static_cast<uint32_t>(len));
    WritePipelineBufferHeader(&m_bytes[at + prefix], static_cast<uint32_t>(len),
                              storedBytes ? storedBytes : static_cast<uint32_t>(len), m_bufferId);
    // Records without a payload, such as eof(), pass a null pointer and have no byte at this
    // index, so the copy is skipped.
    if (len) memcpy(&m_bytes[at + overhead], payload, len);
    return *this;
}

StreamBuilder& StreamBuilder::record(uint32_t type, const std::string& payload) {
    return record(type, payload.data(), payload.size());
}

StreamBuilder& StreamBuilder::preHeader(uint32_t flags, uint32_t version, const std::string& name) {
    // The extra zero byte terminates the name: "abc" makes a payload of 12 bytes.
    std::vector<unsigned char> p(8 + name.size() + 1, 0);
    store_be32(&p[0], flags);
    store_be32(&p[4], version);
    memcpy(&p[8], name.data(), name.size());
    return record(PL_FS_PREHDR, p.data(), p.size());
}

StreamBuilder& StreamBuilder::header(const RKFileHeader& hostOrder) {
    RKFileHeader net;
    ConvertRKFileHeaderByteOrder(&hostOrder, &net);
    return record(PL_FS_HDR, &net, sizeof net);
}

StreamBuilder& StreamBuilder::optHeader(const AclBlob& acl) {
    std::vector<unsigned char> p = acl.encodeOptHeader();
    return record(PL_FS_OPT_HDR, p.data(), p.size());
}

StreamBuilder& StreamBuilder::optHeader2(const std::string& linkName) {
    return record(PL_FS_OPT_HDR2, linkName.c_str(), linkName.size() + 1);
}

StreamBuilder& StreamBuilder::indexHeader(const std::vector<IndexMetaEntry>& entries, bool continues) {
    std::vector<unsigned char> p = EncodeIndexHeader(entries, continues);
    return record(PL_FS_INDEX_HDR, p.data(), p.size());
}

StreamBuilder& StreamBuilder::data(const std::string& bytes, uint32_t storedBytes) {
    return record(PL_DATA, bytes.data(), bytes.size(), storedBytes);
}

StreamBuilder& StreamBuilder::hole(uint32_t length) {
    unsigned char p[4];
    store_be32(p, length);
    return record(PL_HOLE, p, sizeof p);
}

StreamBuilder& StreamBuilder::eof() { return record(PL_FS_EOF, nullptr, 0); }

StreamBuilder& StreamBuilder::badFile() { return record(PL_FS_BAD_FILE, nullptr, 0); }

// The two node halves are not adjacent, and bytes of the report that are not set here stay zero.
StreamBuilder& StreamBuilder::readError(uint64_t off, uint64_t archiveFileId, uint64_t nodeLo, uint64_t nodeHi) {
    unsigned char p[FSR_ERROR_REPORT_WIRE_SIZE] = {};
    store_be64(p + 0x00, nodeLo);
    store_be64(p + 0x30, archiveFileId);
    store_be64(p + 0x38, off);
    store_be64(p + 0x48, nodeHi);
    return record(PL_FS_READ_ERR, p, sizeof p);
}

StreamBuilder& StreamBuilder::probeReply(uint64_t token, uint64_t flags) {
    unsigned char p[16];
    store_be64(p, token);
    store_be64(p + 8, flags);
    return record(PL_FS_PROBE_REPLY, p, sizeof p);
}

StreamBuilder& StreamBuilder::restoreHeadName(const std::string& name) {
    return record(PL_FS_RESTORE_HEAD_NAME, name.c_str(), name.size() + 1);
}

StreamBuilder& StreamBuilder::closeAfile() { return record(PL_FS_CLOSE_AFILE, nullptr, 0); }

// Five bytes with a chunk of 2 become data records of 2, 2 and 1 bytes; empty contents give a
// header followed directly by the EOF. The chunk must be above 0, or the loop would not advance.
StreamBuilder& StreamBuilder::regularFile(const std::string& path, const std::string& contents, uint32_t mode,
                                          size_t chunk) {
    item(path).header(fileHeader(path, 0100000 | mode, contents.size()));
    for (size_t at = 0; at < contents.size(); at += chunk) data(contents.substr(at, chunk));
    return eof();
}

// Only shortens; index entries beyond the cut stay in the index.
StreamBuilder& StreamBuilder::truncateAt(size_t size) {
    if (size < m_bytes.size()) m_bytes.resize(size);
    return *this;
}

StreamBuilder& StreamBuilder::overwrite(size_t off, const void* bytes, size_t len) {
    // Writing past the end grows the file, with any gap zero-filled: 4 bytes at offset 10 of a
    // 12-byte file leave 14.
    if (off + len > m_bytes.size()) m_bytes.resize(off + len);
    memcpy(&m_bytes[off], bytes, len);
    return *this;
}

bool StreamBuilder::writeTo(const std::string& store) const {
    FILE* f = fopen(ArchiveFilePath(store, m_id).c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(m_bytes.data(), 1, m_bytes.size(), f) == m_bytes.size();
    // The close comes first in the expression so that it runs even after a short write, and its
    // result counts because buffered bytes may fail only then. The index's finish() below is
    // placed first for the same reason.
    ok = (fclose(f) == 0) && ok;
    ArchiveIndexWriter idx;
    ok = ok && idx.create(ArchiveIndexPath(store, m_id), m_id);
    for (const auto& e : m_index) ok = ok && idx.add(e.offset, e.path);
    return idx.finish() && ok;
}

// Needs a non-null why, as failures write through it. Both files are completed under their claimed
// temporary names before anything is published.
bool StreamBuilder::writeStore(const std::string& store, std::string* why) const {
    ArchiveNewFiles files(store, m_id);
    if (!files.claim(why)) return false;
    ArchiveFileWriter file;
    ArchiveIndexWriter index;
    // The comma expression sets the cause first and then yields false as the return value; the
    // later failures use the same form.
    if (!file.createOn(files.filePartFd(), m_id) || !index.createOn(files.indexPartFd(), m_id))
        return *why = "cannot create the archive file's temporary files", false;
    // Each record again through the writer; an item's index offset moves with the checksums.
    constexpr size_t prefix = ArchiveRecordPrefixSize(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    constexpr size_t overhead = ArchiveRecordOverhead(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    // Maps each record's start in m_bytes to its start in the new file.
    std::map<uint64_t, uint64_t> moved;
    bool closed = false;
    for (size_t at = ARCHIVE_FILE_HEADER_SIZE; at < m_bytes.size();) {
        if (m_bytes.size() - at < overhead) return *why = "a record cut short at " + std::to_string(at), false;
        const uint32_t type = load_be32(&m_bytes[at]);
        const uint32_t len = load_be32(&m_bytes[at + 4]);
        // Compares against the bytes left, which the check above made at least overhead, so the
        // subtraction cannot wrap even when a damaged length is huge.
        if (m_bytes.size() - at - overhead < len) return *why = "a record cut short at " + std::to_string(at), false;
        const unsigned char* buffer = &m_bytes[at + prefix];
        // Taken before the append, while the writer's offset is still where this record will
        // start.
        moved[at] = file.offset();
        if (type == PL_FS_CLOSE_AFILE) {
            closed = true;  // finish() writes the file's close
            break;
        }
        // Both header values are read back from the record itself, because m_bufferId now holds
        // only the last id given to as().
        if (!file.appendFor(load_be32(buffer + 44), type, &m_bytes[at + overhead], len, load_be32(buffer + 40)))
            return *why = "cannot write the archive file", false;
        // An item is counted at the record that ends it, so one with a header but no end is not
        // counted.
        if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) file.countItem();
        at += overhead + len;
    }
    if (!closed) return *why = "the records do not end with the archive file's close", false;
    for (const ArchiveIndexEntry& e : m_index) {
        auto it = moved.find(e.offset);
        // An entry pointing inside a record, at the end of the bytes or after the close record
        // finds no match and fails the whole write.
        if (it == moved.end())
            return *why = "an index entry at " + std::to_string(e.offset) + " starts no record", false;
        if (!index.add(it->second, e.path)) return *why = "cannot write the item index", false;
    }
    if (!file.finish() || !index.finish()) return *why = "cannot finish the archive file", false;
    ArchiveFileTableRow row;
    row.number = m_id;
    row.name = "afile_" + std::to_string(m_id);
    return files.publishAndEnter(store, row, why);
}
