// The item index: its writer and its on-disk reader (format in pipeline/ArchiveFormat.h).
#include <algorithm>
#include <memory>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteOrder.h"
#include "fileio/HbConfigFile.h"
#include "pipeline/Crc32c.h"
#include "pipeline/ArchiveFormat.h"

namespace {
constexpr size_t kEntryHeadSize = 12;   // offset and path length
constexpr uint64_t kWindowPairs = 512;  // offset-table pairs read at once
constexpr size_t kChecksumSize = 4;     // version 3: the CRC32C that ends the file
// An index's size against its archive file's: an entry (12 bytes and its name) and two table pairs
// (32 bytes) for each name, where the archive file carries the name in a record of 100 bytes or
// more; so no index of a whole archive file is as large as this many times its size, plus the
// header and checksum.
constexpr uint64_t kIndexBytesPerArchiveByte = 4;
constexpr uint64_t kIndexSlack = 64 * 1024;

// CRC32C of the first len bytes of the file open at fd, read in blocks.
bool crcOf(int fd, uint64_t len, uint32_t* crc) {
    // Every open checks its file, so the buffer is no larger than the file and left unfilled: a
    // small job's index is a few hundred bytes, and zeroing 64 KiB for it costs more than its read.
    const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(64 * 1024, len));
    std::unique_ptr<unsigned char[]> block(new unsigned char[blockSize ? blockSize : 1]);
    uint32_t c = 0;
    for (uint64_t pos = 0; pos < len;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, len - pos));
        if (!ArchivePreadAll(fd, block.get(), want, pos)) return false;
        c = Crc32cExtend(c, block.get(), want);
        pos += want;
    }
    *crc = c;
    return true;
}
}  // namespace

uint64_t ArchiveIndexPathHash(const std::string& path) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// ---- writer ----

ArchiveIndexWriter::~ArchiveIndexWriter() {
    if (m_file) fclose(m_file);
}

bool ArchiveIndexWriter::create(const std::string& path, uint32_t archiveFileId, bool replace, uint32_t version) {
    if (version != ARCHIVE_INDEX_VERSION && version != ARCHIVE_INDEX_VERSION_UNCHECKED) {
        errno = EINVAL;
        return false;
    }
    // Opened for reading too: finish() reads the whole file back for its checksum.
    const int fd = ArchiveOpenNewFile(path, replace);
    if (fd < 0) return false;
    return createOn(fd, archiveFileId, version);
}

bool ArchiveIndexWriter::createOn(int fd, uint32_t archiveFileId, uint32_t version) {
    if (fd < 0) return false;
    if (version != ARCHIVE_INDEX_VERSION && version != ARCHIVE_INDEX_VERSION_UNCHECKED) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    m_file = fdopen(fd, "w+b");
    if (!m_file) {
        ::close(fd);
        return false;
    }
    m_version = version;
    unsigned char hdr[ARCHIVE_INDEX_HEADER_SIZE] = {};
    memcpy(hdr, ARCHIVE_INDEX_MAGIC, 8);
    store_be32(hdr + 8, version);
    store_be32(hdr + 12, archiveFileId);
    m_pos = sizeof hdr;
    return fwrite(hdr, 1, sizeof hdr, m_file) == sizeof hdr;
}

bool ArchiveIndexWriter::add(uint64_t offset, const std::string& path) {
    if (!m_file || path.size() > UINT32_MAX) return false;
    unsigned char e[kEntryHeadSize];
    store_be64(e, offset);
    store_be32(e + 8, static_cast<uint32_t>(path.size()));
    if (fwrite(e, 1, sizeof e, m_file) != sizeof e) return false;
    if (!path.empty() && fwrite(path.data(), 1, path.size(), m_file) != path.size()) return false;
    m_byOffset.emplace_back(offset, m_pos);
    m_byHash.emplace_back(ArchiveIndexPathHash(path), m_pos);
    m_pos += sizeof e + path.size();
    ++m_count;
    return true;
}

bool ArchiveIndexWriter::finish() {
    if (!m_file) return false;
    std::sort(m_byOffset.begin(), m_byOffset.end());
    std::sort(m_byHash.begin(), m_byHash.end());
    const uint64_t offsetTable = m_pos;
    const uint64_t pathTable = offsetTable + m_count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE;
    bool ok = true;
    for (const auto* table : {&m_byOffset, &m_byHash})
        for (const auto& p : *table) {
            unsigned char pair[ARCHIVE_INDEX_TABLE_ENTRY_SIZE];
            store_be64(pair, p.first);
            store_be64(pair + 8, p.second);
            ok = ok && fwrite(pair, 1, sizeof pair, m_file) == sizeof pair;
        }
    unsigned char tail[24];
    store_be64(tail, m_count);
    store_be64(tail + 8, offsetTable);
    store_be64(tail + 16, pathTable);
    ok = ok && fseek(m_file, 16, SEEK_SET) == 0 && fwrite(tail, 1, sizeof tail, m_file) == sizeof tail;
    ok = ok && fflush(m_file) == 0;
    if (ok && m_version >= 3) {
        // The checksum of the file as it is on disk, header and tables included.
        uint32_t crc = 0;
        ok = crcOf(fileno(m_file), pathTable + m_count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE, &crc);
        unsigned char sum[4];
        store_be32(sum, crc);
        ok = ok && fseek(m_file, 0, SEEK_END) == 0 && fwrite(sum, 1, sizeof sum, m_file) == sizeof sum &&
             fflush(m_file) == 0;
    }
    ok = ok && fsync(fileno(m_file)) == 0;
    ok = (fclose(m_file) == 0) && ok;
    m_file = nullptr;
    m_byOffset.clear();
    m_byOffset.shrink_to_fit();
    m_byHash.clear();
    m_byHash.shrink_to_fit();
    return ok;
}

// ---- reader ----

ArchiveIndexFile::~ArchiveIndexFile() { close(); }

void ArchiveIndexFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_window.clear();
    m_block.clear();
}

bool ArchiveIndexFile::open(const std::string& path) {
    close();
    m_path = path;
    m_error.clear();
    // Opened without blocking and only when regular: a FIFO in its place would hold the job for ever.
    m_fd = HbOpenRegularForRead(path, true);
    if (m_fd < 0) {
        m_error = errno == EINVAL ? "item index " + path + " is not a regular file"
                                  : "cannot open item index " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    unsigned char hdr[ARCHIVE_INDEX_HEADER_SIZE];
    bool ok = fstat(m_fd, &st) == 0 && ArchivePreadAll(m_fd, hdr, sizeof hdr, 0) &&
              memcmp(hdr, ARCHIVE_INDEX_MAGIC, 8) == 0 &&
              (load_be32(hdr + 8) == ARCHIVE_INDEX_VERSION || load_be32(hdr + 8) == ARCHIVE_INDEX_VERSION_UNCHECKED);
    if (!ok) {
        m_error = "item index " + path + " has no valid header";
        close();
        return false;
    }
    m_version = load_be32(hdr + 8);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (m_version >= 3 && size < sizeof hdr + kChecksumSize) {
        m_error = "item index " + path + " is truncated (no checksum)";
        close();
        return false;
    }
    const uint64_t tablesEnd = m_version >= 3 ? size - kChecksumSize : size;
    m_id = load_be32(hdr + 12);
    m_count = load_be64(hdr + 16);
    m_offsetTable = load_be64(hdr + 24);
    m_pathTable = load_be64(hdr + 32);
    // What the header says it holds is checked against the file's size before any of the file is
    // read: entries fill [header, offset table); each table holds count pairs; the file ends after
    // them.
    const uint64_t maxPairs = tablesEnd / ARCHIVE_INDEX_TABLE_ENTRY_SIZE;
    ok = m_count <= maxPairs && m_offsetTable >= ARCHIVE_INDEX_HEADER_SIZE &&
         m_offsetTable - ARCHIVE_INDEX_HEADER_SIZE >= m_count * kEntryHeadSize && m_offsetTable <= tablesEnd &&
         m_pathTable == m_offsetTable + m_count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE &&
         tablesEnd - m_offsetTable == 2 * m_count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE;
    if (!ok) {
        m_error = "item index " + path + " is truncated or its tables do not fit the file";
        close();
        return false;
    }
    // And against the archive file it belongs to: every name the index holds is carried in that
    // file, so an index far larger than it (a sparse file, say) is not read at all.
    const std::string fsri = ".fsri";
    if (path.size() > fsri.size() && path.compare(path.size() - fsri.size(), fsri.size(), fsri) == 0) {
        const std::string archive = path.substr(0, path.size() - fsri.size()) + ".fsra";
        struct stat ast;
        if (::lstat(archive.c_str(), &ast) == 0 && S_ISREG(ast.st_mode) &&
            size > kIndexBytesPerArchiveByte * static_cast<uint64_t>(ast.st_size) + kIndexSlack) {
            m_error = "item index " + path + " (" + std::to_string(size) +
                      " bytes) is larger than any index of its archive file (" + std::to_string(ast.st_size) +
                      " bytes) could be";
            close();
            return false;
        }
    }
    if (m_version >= 3) {
        // The whole file is checked before any of it is believed.
        unsigned char sum[kChecksumSize];
        uint32_t crc = 0;
        if (!ArchivePreadAll(m_fd, sum, sizeof sum, tablesEnd)) {
            m_error = "item index " + path + " is truncated (no checksum)";
            close();
            return false;
        }
        if (!crcOf(m_fd, tablesEnd, &crc)) {
            m_error = "item index " + path + ": cannot read it: " + strerror(errno);
            close();
            return false;
        }
        if (crc != load_be32(sum)) {
            m_error = "item index " + path + " is damaged (its checksum does not match)";
            close();
            return false;
        }
    }
    return true;
}

bool ArchiveIndexFile::readAt(uint64_t pos, void* buf, size_t len) {
    if (m_fd < 0) {
        m_error = "item index is not open";
        return false;
    }
    // As the archive file's own reads: a read cut short or interrupted goes on.
    if (!ArchivePreadAll(m_fd, buf, len, pos)) {
        m_error = "item index " + m_path + ": cannot read " + std::to_string(len) + " bytes at " + std::to_string(pos) +
                  ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ArchiveIndexFile::readEntryBytes(uint64_t pos, void* buf, size_t len) {
    constexpr size_t kBlock = 64 * 1024;
    if (len > kBlock || pos >= m_offsetTable) return readAt(pos, buf, len);
    if (m_block.empty() || pos < m_blockPos || pos + len > m_blockPos + m_block.size()) {
        // Never past the entries, so the block is a part of the file that was checked on open.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, m_offsetTable - pos));
        if (want < len) return readAt(pos, buf, len);
        m_block.resize(want);
        if (!readAt(pos, m_block.data(), want)) {
            m_block.clear();
            return false;
        }
        m_blockPos = pos;
    }
    memcpy(buf, m_block.data() + (pos - m_blockPos), len);
    return true;
}

bool ArchiveIndexFile::tablePair(uint64_t table, uint64_t rank, uint64_t* key, uint64_t* entryPos) {
    unsigned char pair[ARCHIVE_INDEX_TABLE_ENTRY_SIZE];
    if (!readAt(table + rank * ARCHIVE_INDEX_TABLE_ENTRY_SIZE, pair, sizeof pair)) return false;
    *key = load_be64(pair);
    *entryPos = load_be64(pair + 8);
    return true;
}

bool ArchiveIndexFile::entryAt(uint64_t entryPos, ArchiveIndexEntry* entry, uint64_t* next) {
    unsigned char e[kEntryHeadSize];
    if (entryPos < ARCHIVE_INDEX_HEADER_SIZE || entryPos > m_offsetTable || m_offsetTable - entryPos < sizeof e) {
        m_error = "item index " + m_path + " points to an entry outside its entries";
        return false;
    }
    // One read for the head and a path of usual length; a longer path takes a second.
    unsigned char buf[kEntryHeadSize + 256];
    const size_t first = static_cast<size_t>(std::min<uint64_t>(sizeof buf, m_offsetTable - entryPos));
    if (!readEntryBytes(entryPos, buf, first)) return false;
    memcpy(e, buf, sizeof e);
    const uint32_t len = load_be32(e + 8);
    if (m_offsetTable - entryPos - sizeof e < len) {
        m_error = "item index " + m_path + " entry at " + std::to_string(entryPos) + " runs past the entries";
        return false;
    }
    entry->offset = load_be64(e);
    const size_t have = std::min<size_t>(len, first - sizeof e);
    entry->path.assign(reinterpret_cast<const char*>(buf + sizeof e), have);
    if (len > have) {
        entry->path.resize(len);
        if (!readEntryBytes(entryPos + sizeof e + have, &entry->path[have], len - have)) return false;
    }
    if (next) *next = entryPos + sizeof e + len;
    return true;
}

bool ArchiveIndexFile::offsetLowerBound(uint64_t offset, uint64_t* rank) {
    const uint64_t winPairs = m_window.size() / 2;
    // Inside the window (or just past a window that ends the table): no disk search. An offset
    // equal to the window's first may have pairs before the window (the names of a hard-link
    // group), so only a window from the table's start answers it.
    if (winPairs && (offset > m_window[0] || (offset == m_window[0] && m_winFirst == 0)) &&
        (offset <= m_window[2 * (winPairs - 1)] || m_winFirst + winPairs == m_count)) {
        uint64_t lo = 0, hi = winPairs;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (m_window[2 * mid] < offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        *rank = m_winFirst + lo;
        return true;
    }
    uint64_t lo = 0, hi = m_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2, key = 0, pos = 0;
        if (!tablePair(m_offsetTable, mid, &key, &pos)) return false;
        if (key < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    *rank = lo;
    if (lo == m_count) return true;
    // Loads the window starting there, for the seeks that follow.
    uint64_t key = 0, pos = 0;
    m_window.clear();
    return windowPair(lo, &key, &pos);
}

bool ArchiveIndexFile::windowPair(uint64_t rank, uint64_t* offset, uint64_t* entryPos) {
    if (rank < m_winFirst || rank >= m_winFirst + m_window.size() / 2) {
        const uint64_t n = std::min(kWindowPairs, m_count - rank);
        std::vector<unsigned char> raw(n * ARCHIVE_INDEX_TABLE_ENTRY_SIZE);
        if (!readAt(m_offsetTable + rank * ARCHIVE_INDEX_TABLE_ENTRY_SIZE, raw.data(), raw.size())) return false;
        m_window.resize(2 * n);
        for (uint64_t i = 0; i < 2 * n; ++i) m_window[i] = load_be64(&raw[i * 8]);
        m_winFirst = rank;
    }
    *offset = m_window[2 * (rank - m_winFirst)];
    *entryPos = m_window[2 * (rank - m_winFirst) + 1];
    return true;
}

bool ArchiveIndexFile::byOffsetRank(uint64_t rank, uint64_t* offset, std::string* path) {
    m_error.clear();
    if (rank >= m_count) {
        m_error = "item index " + m_path + " has no entry " + std::to_string(rank);
        return false;
    }
    uint64_t entryPos = 0;
    if (!windowPair(rank, offset, &entryPos)) return false;
    if (!path) return true;
    ArchiveIndexEntry e;
    if (!entryAt(entryPos, &e, nullptr)) return false;
    if (e.offset != *offset) {
        m_error = "item index " + m_path + " offset table disagrees with its entry at " + std::to_string(entryPos);
        return false;
    }
    *path = std::move(e.path);
    return true;
}

bool ArchiveIndexFile::hasOffset(uint64_t offset) {
    m_error.clear();
    uint64_t rank = 0;
    if (!offsetLowerBound(offset, &rank) || rank >= m_count) return false;
    uint64_t key = 0, pos = 0;
    return windowPair(rank, &key, &pos) && key == offset;
}

bool ArchiveIndexFile::pathAt(uint64_t offset, std::string* path) {
    m_error.clear();
    uint64_t rank = 0, key = 0;
    if (!offsetLowerBound(offset, &rank) || rank >= m_count) return false;
    return byOffsetRank(rank, &key, path) && key == offset;
}

bool ArchiveIndexFile::offsetOf(const std::string& path, uint64_t* offset) {
    m_error.clear();
    const uint64_t hash = ArchiveIndexPathHash(path);
    uint64_t lo = 0, hi = m_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2, key = 0, pos = 0;
        if (!tablePair(m_pathTable, mid, &key, &pos)) return false;
        if (key < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint64_t r = lo; r < m_count; ++r) {
        uint64_t key = 0, pos = 0;
        if (!tablePair(m_pathTable, r, &key, &pos)) return false;
        if (key != hash) break;
        ArchiveIndexEntry e;
        if (!entryAt(pos, &e, nullptr)) return false;
        if (e.path == path) {
            *offset = e.offset;
            return true;
        }
    }
    return false;
}

bool ArchiveIndexFile::nextEntry(uint64_t* pos, ArchiveIndexEntry* entry) {
    m_error.clear();
    if (*pos == 0) *pos = ARCHIVE_INDEX_HEADER_SIZE;
    if (*pos >= m_offsetTable) return false;
    return entryAt(*pos, entry, pos);
}

bool ReadArchiveIndex(const std::string& path, uint32_t* archiveFileId, std::vector<ArchiveIndexEntry>* entries,
                      std::string* error) {
    entries->clear();
    ArchiveIndexFile index;
    if (!index.open(path)) {
        *error = index.error();
        return false;
    }
    *archiveFileId = index.archiveFileId();
    uint64_t pos = 0;
    ArchiveIndexEntry e;
    while (index.nextEntry(&pos, &e)) entries->push_back(std::move(e));
    if (!index.error().empty() || entries->size() != index.count()) {
        *error = index.error().empty() ? "item index " + path + " holds " + std::to_string(entries->size()) +
                                             " entries, not " + std::to_string(index.count())
                                       : index.error();
        return false;
    }
    return true;
}
