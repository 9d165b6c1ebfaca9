/*
 * Creates, writes and reads the archive files of a store. ArchiveNewFiles claims temporary names,
 * lends descriptors to the writers, and later moves the files to their final names and enters them
 * in the store's table. An archive file is a fixed header and then records: a prefix with type,
 * length and, from version 2, a CRC-32C, then a buffer header and the payload. ArchiveFileReader
 * fetches records by offset through a sliding window. Process-wide counters let tests force failed
 * or short reads.
 */
#include "pipeline/ArchiveFormat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteOrder.h"
#include "armgr/ArMgrClientAPI.h"
#include "PipelineBuffer.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "pipeline/Crc32c.h"

std::string ArchiveFilePath(const std::string& store, uint64_t archiveFileId) {
    return store + "/afile_" + std::to_string(archiveFileId) + ".fsra";
}

std::string ArchiveIndexPath(const std::string& store, uint64_t archiveFileId) {
    return store + "/afile_" + std::to_string(archiveFileId) + ".fsri";
}

// Only works out the names; the disk is not touched before claim().
ArchiveNewFiles::ArchiveNewFiles(const std::string& store, uint64_t archiveFileId)
    : m_filePart(ArchiveFilePath(store, archiveFileId) + ARCHIVE_PART_SUFFIX),
      m_indexPart(ArchiveIndexPath(store, archiveFileId) + ARCHIVE_PART_SUFFIX),
      m_fileFinal(ArchiveFilePath(store, archiveFileId)), m_indexFinal(ArchiveIndexPath(store, archiveFileId)),
      m_dirPath(store) {}

namespace {
// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the leaf.
// Leaves are used relative to m_dirFd, which keeps the work in the folder opened by claim().
std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
}  // namespace

ArchiveNewFiles::~ArchiveNewFiles() {
    for (int fd : m_partFd)
        if (fd >= 0) ::close(fd);
    if (m_claimed && !m_published) {
        // Only the temporary files this writer made, while their names still hold them.
        (void)HbUnlinkIfSame(m_dirFd, leafOf(m_filePart).c_str(), m_made[0]);
        (void)HbUnlinkIfSame(m_dirFd, leafOf(m_indexPart).c_str(), m_made[1]);
    }
    // Closed last, because the removals above go through it.
    if (m_dirFd >= 0) ::close(m_dirFd);
}

// The caller owns the duplicate; createOn() passes it to a stream that closes it. The descriptor
// in m_partFd stays open until the destructor, so the file's inode number cannot be reused while
// m_made is compared with it. Before a claim the answer is -1, which createOn() refuses.
int ArchiveNewFiles::filePartFd() const { return m_claimed ? ::fcntl(m_partFd[0], F_DUPFD_CLOEXEC, 0) : -1; }

int ArchiveNewFiles::indexPartFd() const { return m_claimed ? ::fcntl(m_partFd[1], F_DUPFD_CLOEXEC, 0) : -1; }

namespace {

bool ownUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string kindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? "a file with other hard links" : "a file";
    return "a special file";
}

// What sits at a temporary name is this writer's own: a regular file of root's or this user's with
// no other name.
bool ownRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && ownUid(st.st_uid); }

}  // namespace

// Works in a fixed order: open the folder, check the table, clear leftovers at both temporary
// names, then create both files. why must not be null.
bool ArchiveNewFiles::claim(std::string* why) {
    if (m_dirFd < 0) m_dirFd = ::open(m_dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        *why = "cannot open the store " + m_dirPath + ": " + strerror(errno);
        return false;
    }
    // A store whose table would refuse the new entry is refused before anything is written in it.
    if (!ArchiveFileTableUsable(ArchiveFileTablePath(m_dirPath), why)) return false;
    const std::string* parts[2] = {&m_filePart, &m_indexPart};
    for (const std::string* part : parts) {
        const std::string leaf = leafOf(*part);
        struct stat st;
        if (::fstatat(m_dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing at this name, so there is nothing to clear.
            if (errno == ENOENT) continue;
            *why = "cannot examine " + *part + ": " + strerror(errno);
            return false;
        }
        // A leftover of a stopped run passes this test and is removed below; anything else, such
        // as a link or another user's file, ends the claim untouched.
        if (!ownRegular(st)) {
            *why = *part + " is in the way: " + kindOf(st) + " of uid " + std::to_string(st.st_uid) +
                   "; it is neither written through nor removed";
            return false;
        }
        // ENOENT is accepted because a leftover that has already gone is the result wanted.
        if (HbUnlinkIfSame(m_dirFd, leaf.c_str(), st) != 0 && errno != ENOENT) {
            *why = "cannot remove the leftover " + *part + ": " + strerror(errno);
            return false;
        }
    }
    // Made here, exclusively and without following anything, and known by their identity.
    for (int i = 0; i < 2; ++i) {
        const std::string leaf = leafOf(*parts[i]);
        m_partFd[i] =
            ::openat(m_dirFd, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        // O_EXCL fails if the name was taken again after the clearing above. fstat records in
        // m_made the identity that publish() and the destructor later compare with the name.
        if (m_partFd[i] < 0 || ::fstat(m_partFd[i], &m_made[i]) != 0) {
            *why = "cannot create " + *parts[i] + ": " + strerror(errno);
            if (m_partFd[i] >= 0) {
                ::close(m_partFd[i]);
                // Keeps the destructor from closing the same descriptor number a second time.
                m_partFd[i] = -1;
            }
            // The destructor removes files only after a complete claim, so when the second file
            // fails, the first has to be taken back here.
            for (int j = 0; j < i; ++j) (void)HbUnlinkIfSame(m_dirFd, leafOf(*parts[j]).c_str(), m_made[j]);
            return false;
        }
    }
    // Set only once both files exist; the descriptors, publish() and the destructor's removal all
    // depend on it.
    m_claimed = true;
    return true;
}

// O_TRUNC is left out on purpose of order: an existing file is emptied only after fstat has shown
// it to be regular and without other hard links. O_NONBLOCK serves the open alone and is cleared
// again before the descriptor is returned.
int ArchiveOpenNewFile(const std::string& path, bool replace) {
    const int fd = ::open(
        path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (replace ? 0 : O_EXCL), 0644);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        err = EINVAL;
    else if (replace && ::ftruncate(fd, 0) != 0)
        err = errno;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err == 0) return fd;
    ::close(fd);
    // close() may change errno, so the cause saved earlier is put back for the caller.
    errno = err;
    return -1;
}

ArchiveStoreLock::~ArchiveStoreLock() {
    // Closing the descriptor releases the flock; the lock file itself stays in the store.
    if (m_fd >= 0) ::close(m_fd);
}

// Waits as long as another holder keeps the lock. The 100 tries count how often the file was lost
// or replaced meanwhile, not how long the wait lasts. On success the lock is held until this
// object is destroyed.
bool ArchiveStoreLock::take(const std::string& store, std::string* why) {
    const std::string path = store + "/afiles.lock";
    for (int tries = 0; tries < 100; ++tries) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "cannot open the store's lock " + path + ": " + strerror(errno);
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !ownRegular(st)) {
            *why = "the store's lock " + path + " is not a regular file of root's or uid " +
                   std::to_string(::geteuid()) + " (" + kindOf(st) + " of uid " + std::to_string(st.st_uid) + ")";
            ::close(fd);
            return false;
        }
        int rc;
        // A signal may interrupt the wait, which is then taken up again.
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        // The name must still hold the file locked: one removed or replaced in between locks nothing.
        struct stat now;
        // If the name went from inode 10 to inode 11 during the wait, this lock is on 10 while
        // another process can lock 11. Both would believe they hold the store, so 10 is dropped
        // and the new file tried.
        if (rc == 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
    }
    *why = "the store's lock " + path + " keeps being replaced";
    return false;
}

// To be called after the writers have finished, since the names are given to whatever the files
// hold at that moment. The archive file is moved first, then the index.
bool ArchiveNewFiles::publish(std::string* why) {
    if (!m_claimed) {
        *why = "the temporary files were never made";
        return false;
    }
    // Only what this writer made goes to the final names (an earlier archive file of the same id
    // is replaced, as the writers allow).
    const std::pair<const std::string*, const std::string*> names[2] = {{&m_filePart, &m_fileFinal},
                                                                        {&m_indexPart, &m_indexFinal}};
    for (int i = 0; i < 2; ++i) {
        if (HbMoveIfSame(m_dirFd, leafOf(*names[i].first).c_str(), leafOf(*names[i].second).c_str(), &m_made[i],
                         true) != 0) {
            *why = errno == ESTALE ? *names[i].first + " was replaced while it was written; not named"
                                   : "cannot name " + *names[i].second + ": " + strerror(errno);
            return false;
        }
    }
    // From here on the destructor leaves the names alone.
    m_published = true;
    return true;
}

bool ArchiveNewFiles::publishAndEnter(const std::string& store, const ArchiveFileTableRow& row, std::string* why) {
    // Judged again before the names are given: files named but not entered are a stopped pack's.
    const std::string table = ArchiveFileTablePath(store);
    // The order carries the meaning: a row is put only after both files have their final names,
    // and no name is given while the table is unusable.
    return ArchiveFileTableUsable(table, why) && publish(why) && PutArchiveFileTableRow(table, row, why);
}

// ---- writer ----

ArchiveFileWriter::~ArchiveFileWriter() {
    // A stream is still open here only if finish() was not called; the header then keeps the item
    // count 0 from createOn().
    if (m_file) fclose(m_file);
}

// Layout, with big-endian numbers: magic in bytes 0 to 7, version at 8, archive file id at 12,
// item count at 16 (64 bits), checksum at 24. The rest stays zero, as do bytes 24 to 27 before
// version 2. hdr must have room for ARCHIVE_FILE_HEADER_SIZE bytes.
void ArchiveWriteFileHeader(unsigned char* hdr, uint32_t archiveFileId, uint64_t items, uint32_t version) {
    memset(hdr, 0, ARCHIVE_FILE_HEADER_SIZE);
    memcpy(hdr, ARCHIVE_FILE_MAGIC, 8);
    store_be32(hdr + 8, version);
    store_be32(hdr + 12, archiveFileId);
    store_be64(hdr + 16, items);
    // Comes last because it covers the 24 bytes filled in above.
    if (version >= 2) store_be32(hdr + 24, Crc32c(hdr, 24));
}

bool ArchiveFileWriter::create(const std::string& path, uint32_t archiveFileId, bool replace, uint32_t version) {
    // Tested before the open, so that an unknown version neither creates nor empties a file.
    if (version != ARCHIVE_FORMAT_VERSION && version != ARCHIVE_FORMAT_VERSION_UNCHECKED) {
        errno = EINVAL;
        return false;
    }
    const int fd = ArchiveOpenNewFile(path, replace);
    if (fd < 0) return false;
    return createOn(fd, archiveFileId, version);
}

// Takes over fd whatever the outcome: it is closed when the version is refused or no stream can be
// made, and otherwise belongs to m_file.
bool ArchiveFileWriter::createOn(int fd, uint32_t archiveFileId, uint32_t version) {
    if (fd < 0) return false;
    if (version != ARCHIVE_FORMAT_VERSION && version != ARCHIVE_FORMAT_VERSION_UNCHECKED) {
        ::close(fd);
        // Set after close(), which could overwrite it.
        errno = EINVAL;
        return false;
    }
    m_file = fdopen(fd, "wb");
    if (!m_file) {
        ::close(fd);
        return false;
    }
    m_id = archiveFileId;
    m_version = version;
    unsigned char hdr[ARCHIVE_FILE_HEADER_SIZE];
    // Holds the place with an item count of 0; finish() writes the header again with the real
    // count.
    ArchiveWriteFileHeader(hdr, archiveFileId, 0, version);
    if (fwrite(hdr, 1, sizeof hdr, m_file) != sizeof hdr) return false;
    m_offset = sizeof hdr;
    return true;
}

// Stamps the buffer with the writer's own id; appendOpenArchiveFile() goes to appendFor() directly
// to stamp the id it was given.
bool ArchiveFileWriter::append(uint32_t type, const void* payload, uint32_t len, uint32_t storedBytes) {
    return appendFor(m_id, type, payload, len, storedBytes);
}

bool ArchiveFileWriter::appendOpenArchiveFile(uint32_t archiveFileId, uint32_t fleet, uint32_t storagePolicy) {
    unsigned char words[12];
    store_be32(words, fleet);
    store_be32(words + 4, storagePolicy);
    store_be32(words + 8, archiveFileId);
    return appendFor(archiveFileId, PL_FS_OPEN_AFILE, words, sizeof words);
}

// Writes prefix, buffer header and payload as one record. A storedBytes of 0 means the same as
// len, and payload may be null when len is 0. On failure part of a record may already be in the
// stream, while m_offset still names the record's start.
bool ArchiveFileWriter::appendFor(uint32_t bufferArchiveFileId, uint32_t type, const void* payload, uint32_t len,
                                  uint32_t storedBytes) {
    // read() refuses a longer payload as damaged, so one must not be written.
    if (!m_file || len > ARCHIVE_MAX_PAYLOAD) {
        errno = EINVAL;
        return false;
    }
    const size_t prefix = ArchiveRecordPrefixSize(m_version);
    const size_t overhead = ArchiveRecordOverhead(m_version);
    unsigned char pre[ArchiveRecordOverhead(ARCHIVE_FORMAT_VERSION)];
    store_be32(pre, type);
    store_be32(pre + 4, len);
    WritePipelineBufferHeader(pre + prefix, len, storedBytes ? storedBytes : len, bufferArchiveFileId);
    if (m_version >= 2) {
        // Covers the type and length words, the buffer header and the payload, which is everything
        // but the checksum word itself at bytes 8 to 11. read() computes it over the same bytes in
        // the same order, so both must change together.
        uint32_t crc = Crc32cExtend(Crc32c(pre, 8), pre + prefix, ARCHIVE_BUFFER_HEADER_SIZE);
        if (len) crc = Crc32cExtend(crc, payload, len);
        store_be32(pre + 8, crc);
    }
    if (fwrite(pre, 1, overhead, m_file) != overhead) return false;
    if (len && fwrite(payload, 1, len, m_file) != len) return false;
    // Has to match the bytes written, because index entries are made from this offset.
    m_offset += overhead + len;
    return true;
}

// Adds the closing record, rewrites the header with the item count and forces the file to disk. A
// failed step skips the remaining writes, but the stream is closed in any case.
bool ArchiveFileWriter::finish() {
    if (!m_file) return false;
    bool ok = append(PL_FS_CLOSE_AFILE, nullptr, 0);
    unsigned char hdr[ARCHIVE_FILE_HEADER_SIZE];
    ArchiveWriteFileHeader(hdr, m_id, m_items, m_version);
    ok = ok && fseek(m_file, 0, SEEK_SET) == 0 && fwrite(hdr, 1, sizeof hdr, m_file) == sizeof hdr;
    // fflush first: fsync does not see bytes still held in the stream's own buffer.
    ok = ok && fflush(m_file) == 0 && fsync(fileno(m_file)) == 0;
    // fclose stands on the left so that it runs even when ok is already false.
    ok = (fclose(m_file) == 0) && ok;
    // Makes a second finish() return false and leaves nothing for the destructor to close.
    m_file = nullptr;
    return ok;
}

// ---- reader ----

ArchiveFileReader::~ArchiveFileReader() { close(); }

// An empty window keeps bytes of this file from being served for the next one. m_error is left as
// it is, since open() closes after setting its message.
void ArchiveFileReader::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_winStart = 0;
    m_winLen = 0;
}

namespace {
std::atomic<int> g_injectedReadFailures{0};
std::atomic<int> g_injectedReadErrno{0};

// A read failure the test seam asked for: true (errno set) while some are left.
bool injectedReadFailure() {
    // Takes one from the count without going below zero when threads compete; a failed exchange
    // reloads left. A count of 2 makes two calls fail and the third go through.
    int left = g_injectedReadFailures.load();
    while (left > 0) {
        if (g_injectedReadFailures.compare_exchange_weak(left, left - 1)) {
            errno = g_injectedReadErrno.load();
            return true;
        }
    }
    return false;
}
}  // namespace

void ArchiveFileReader::InjectReadFailures(int errnoValue, int count) {
    // Stored before the count, so that a reader that sees the new count also finds its errno.
    g_injectedReadErrno.store(errnoValue);
    g_injectedReadFailures.store(count);
}

namespace {
std::atomic<int> g_shortReads{0};
std::atomic<bool> g_shortReadsInterrupted{false};

// One pread, or the cut or interrupted one the test seam asked for.
ssize_t preadOnce(int fd, unsigned char* p, size_t len, uint64_t off) {
    int left = g_shortReads.load();
    while (left > 0)
        if (g_shortReads.compare_exchange_weak(left, left - 1)) {
            if (g_shortReadsInterrupted.load()) {
                errno = EINTR;
                return -1;
            }
            // Half the length, but not less than one byte: a pread of 0 bytes returns 0, which
            // ArchivePreadAll() takes for the end of the file.
            len = len > 1 ? len / 2 : len;
            break;
        }
    return pread(fd, p, len, static_cast<off_t>(off));
}
}  // namespace

int ArchiveInjectShortReads(int count, bool interrupted) {
    g_shortReadsInterrupted.store(interrupted);
    // Answers how many cut reads of the previous setting were still unused.
    return g_shortReads.exchange(count);
}

// Repeats until all len bytes are there. If a request for 100 bytes at offset 0 is cut to 50, the
// next one asks for 50 at offset 50. A len of 0 succeeds without reading.
bool ArchivePreadAll(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len) {
        ssize_t n = preadOnce(fd, p, len, off);
        if (n < 0 && errno == EINTR) continue;
        // pread does not set errno at the end of a file, and the callers put errno into their
        // messages.
        if (n == 0) errno = EIO;  // the file became shorter than it was when opened
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// The branches build on each other: the second one fills hdr, and the later ones examine it. The
// members are set only when every test has passed; otherwise the file is closed again and m_error
// tells why.
bool ArchiveFileReader::open(const std::string& path) {
    close();
    // Opened without blocking and only when regular: a FIFO in its place would hold the job for ever.
    m_fd = HbOpenRegularForRead(path, true);
    if (m_fd < 0) {
        m_error = errno == EINVAL ? "archive file " + path + " is not a regular file"
                                  : "cannot open archive file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    unsigned char hdr[ARCHIVE_FILE_HEADER_SIZE];
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = "archive file " + path + " is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) < sizeof hdr || !ArchivePreadAll(m_fd, hdr, sizeof hdr, 0)) {
        m_error = "archive file " + path + " is too short for its header";
    } else if (memcmp(hdr, ARCHIVE_FILE_MAGIC, 8) != 0) {
        m_error = "archive file " + path + " has no archive magic";
    } else if (load_be32(hdr + 8) != ARCHIVE_FORMAT_VERSION && load_be32(hdr + 8) != ARCHIVE_FORMAT_VERSION_UNCHECKED) {
        m_error = "archive file " + path + " has unknown format version " + std::to_string(load_be32(hdr + 8));
    } else if (load_be32(hdr + 8) >= 2 && load_be32(hdr + 24) != Crc32c(hdr, 24)) {
        m_error = "archive file " + path + " has a damaged header (its checksum does not match)";
    } else {
        m_version = load_be32(hdr + 8);
        m_id = load_be32(hdr + 12);
        m_items = load_be64(hdr + 16);
        // Fixed here for as long as the file is open: read() measures offsets against this size,
        // so bytes appended later are not seen.
        m_size = static_cast<uint64_t>(st.st_size);
        m_error.clear();
        return true;
    }
    close();
    return false;
}

// Fetches the record that starts at offset. The type, length and offsets in rec are set only for
// Ok, though its buffer may already have been overwritten on a failure. To walk the file, pass
// rec.next as the next offset.
ArchiveReadResult ArchiveFileReader::read(uint64_t offset, ArchiveRecord& rec) {
    if (m_fd < 0) {
        m_error = "archive file is not open";
        return ArchiveReadResult::IoError;
    }
    const size_t prefix = ArchiveRecordPrefixSize(m_version);
    const size_t overhead = ArchiveRecordOverhead(m_version);
    if (offset == m_size) return ArchiveReadResult::End;
    // offset > m_size is tested before the subtraction, which would otherwise wrap around. In a
    // file of 1000 bytes, offset 1000 is the End and 1001 is damage.
    if (offset < ARCHIVE_FILE_HEADER_SIZE || offset > m_size || m_size - offset < overhead) {
        m_error = "record at offset " + std::to_string(offset) + " runs past the end of the file (" +
                  std::to_string(m_size) + " bytes)";
        return ArchiveReadResult::Damaged;
    }
    if (windowHolds(offset, overhead) != 1) {
        m_error = "read error at offset " + std::to_string(offset) + ": " + strerror(errno);
        return ArchiveReadResult::IoError;
    }
    const unsigned char* pre = m_window.data() + (offset - m_winStart);
    uint32_t type = load_be32(pre);
    uint32_t len = load_be32(pre + 4);
    // Comes before the resize below, so that a damaged length cannot ask for a huge buffer.
    if (len > ARCHIVE_MAX_PAYLOAD) {
        m_error = "record at offset " + std::to_string(offset) + " announces " + std::to_string(len) +
                  " payload bytes, more than the limit";
        return ArchiveReadResult::Damaged;
    }
    // Cannot wrap: the test above made sure that at least overhead bytes remain.
    if (m_size - offset - overhead < len) {
        m_error = "record at offset " + std::to_string(offset) + " is truncated";
        return ArchiveReadResult::Damaged;
    }
    // The prefix is kept: a window refill below may move it.
    unsigned char head[12];
    memcpy(head, pre, prefix);
    const uint64_t body = offset + prefix;
    // The caller's buffer starts with the buffer header, followed by the payload; the prefix is
    // not part of it.
    const size_t bodyLen = ARCHIVE_BUFFER_HEADER_SIZE + len;
    rec.buffer.resize(bodyLen);
    const int held = windowHolds(offset, prefix + bodyLen);
    if (held < 0) {
        m_error = "read error at offset " + std::to_string(offset) + ": " + strerror(errno);
        return ArchiveReadResult::IoError;
    }
    if (held == 1) {
        memcpy(rec.buffer.data(), m_window.data() + (body - m_winStart), bodyLen);
    } else {
        // Longer than the window: what the window holds, then the rest from the file.
        const size_t have = static_cast<size_t>(m_winStart + m_winLen - body);
        memcpy(rec.buffer.data(), m_window.data() + (body - m_winStart), have);
        if (injectedReadFailure() || !ArchivePreadAll(m_fd, rec.buffer.data() + have, bodyLen - have, body + have)) {
            m_error = "read error at offset " + std::to_string(body + have) + ": " + strerror(errno);
            return ArchiveReadResult::IoError;
        }
    }
    if (m_version >= 2 && load_be32(head + 8) != Crc32cExtend(Crc32c(head, 8), rec.buffer.data(), bodyLen)) {
        m_error = "record at offset " + std::to_string(offset) + " is damaged (its checksum does not match)";
        return ArchiveReadResult::Damaged;
    }
    // The length is stored twice, in the prefix and in the buffer header. This comparison also
    // runs for files of the version without checksums.
    if (PipelineBufferPayloadLength(rec.buffer.data()) != len) {
        m_error = "record at offset " + std::to_string(offset) + " has a buffer header that disagrees with its length";
        return ArchiveReadResult::Damaged;
    }
    rec.type = type;
    rec.length = len;
    rec.offset = offset;
    // After the last record this equals m_size, so the next read() answers End.
    rec.next = offset + overhead + len;
    return ArchiveReadResult::Ok;
}

// Moves the window so that it starts at offset, which must lie inside the file.
bool ArchiveFileReader::fillWindow(uint64_t offset) {
    // No larger than the file: a small archive file needs no window of the full size.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kWindowSize, m_size));
    if (m_window.size() < room) m_window.resize(room);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, m_size - offset));
    // What the window holds from offset on (the start of a record that runs past its end) moves to
    // its front, and only the rest is read: read in order, each byte of the file is read once
    // (windows of 64 KiB records otherwise read a third of the file twice).
    size_t held = 0;
    if (offset >= m_winStart && offset < m_winStart + m_winLen) {
        held = std::min(static_cast<size_t>(m_winStart + m_winLen - offset), want);
        // With a window over bytes 0 to 999 and a record at 900, 100 bytes move to the front and
        // reading goes on at 1000. The two ranges may overlap, hence memmove.
        memmove(m_window.data(), m_window.data() + (offset - m_winStart), held);
    }
    m_winStart = offset;
    // Zero until the read has succeeded: after a failure the window counts as empty, and a later
    // call fills it again.
    m_winLen = 0;
    if (injectedReadFailure() || !ArchivePreadAll(m_fd, m_window.data() + held, want - held, offset + held))
        return false;
    m_winLen = want;
    return true;
}

// Answers 1 when the window holds all len bytes from offset, 0 when it holds only the first part
// of them, and -1 when reading failed, with errno set.
int ArchiveFileReader::windowHolds(uint64_t offset, size_t len) {
    const bool inside = offset >= m_winStart && offset - m_winStart <= m_winLen;
    if (inside && m_winLen - (offset - m_winStart) >= len) return 1;
    // Refill from the record's start so that as much of it as fits comes with one read.
    const size_t full = static_cast<size_t>(std::min<uint64_t>(kWindowSize, m_size - offset));
    // No refill when the window already starts here and is as full as it can be; that happens with
    // a record longer than the window, and reading again would bring the same bytes.
    if (!(offset == m_winStart && m_winLen == full) && !fillWindow(offset)) return -1;
    return m_winLen >= len ? 1 : 0;
}
