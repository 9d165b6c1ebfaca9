// Archive files on disk: the form the archive writer produces and the restore head reads.
//
// An archive store is a directory. Archive file N of the store is two files:
//
//   <store>/afile_<N>.fsra   the archive file: the buffer stream of its items
//   <store>/afile_<N>.fsri   its item index (sidecar), for seeks
//
// Archive file (.fsra), all integers big-endian:
//
//   file header, 32 bytes:
//     0  char[8]  magic "FSRARCH\0"
//     8  u32      format version: 2 (records carry checksums) or 1 (the older form, still read)
//    12  u32      archive-file id N
//    16  u64      number of items written
//    24  u32      version 2: CRC32C of bytes 0..23; version 1: 0
//    28  u32      reserved, 0
//   then one record per pipeline buffer, back to back. Version 2:
//     0  u32      buffer type (a PL_ code)
//     4  u32      payload length L (at most ARCHIVE_MAX_PAYLOAD)
//     8  u32      CRC32C of the record's bytes 0..7 and 12..(108 + L - 1): type, length, buffer
//                 header and payload
//    12  96 bytes the pipeline buffer header: payload length L at offset 36, stored bytes at 40,
//                 archive-file id at 44 (big-endian u32 each), every other byte 0
//   108  L bytes  the payload, in the form its buffer type has on the wire
//   Version 1 is the same without the checksum word (buffer header at 8, payload at 104).
//   The last record is PL_FS_CLOSE_AFILE with an empty payload; a file that ends before it is
//   truncated. A record whose checksum does not match is damaged, like one that runs past the
//   file's end: the reader reports it and reads nothing after it as part of the same item.
//
// An item is the run of records from its first record (a PL_FS_PREHDR or its PL_FS_HDR) up to and
// including its PL_FS_EOF (or PL_FS_BAD_FILE). Items follow each other; a directory comes before
// the items beneath it.
//
// Item index (.fsri), all integers big-endian:
//
//   header, 40 bytes: char[8] magic "FSRINDX\0", u32 version (3, or 2: the older form without
//                     its checksum, still read), u32 archive-file id,
//                     u64 entry count C, u64 position of the offset table, u64 position of the
//                     path table
//   then C entries:   u64 byte offset of the item's first record in the .fsra file,
//                     u32 path length P, P bytes of the item's path as archived (any bytes but NUL;
//                     the whole path, also where it is longer than a file header can hold)
//   offset table:     C pairs {u64 item offset, u64 position of its entry}, sorted by offset, then
//                     by position
//   path table:       C pairs {u64 hash of the path (64-bit FNV-1a), u64 position of its entry},
//                     sorted by hash, then by position
//   version 3:        u32 CRC32C of every byte before it; the file ends after it (version 2 ends
//                     after the path table)
//
// The checksum is checked whenever the index is opened (one pass over the file, nothing of it
// held): an index damaged anywhere is refused as a whole, so that no job drops or mistakes an item
// for a flipped byte.
//
// Readers look items up by offset or path with binary searches on the tables, reading only the
// entries they need, so nothing of size C is ever held in memory.
// The names of one hard-link group all map to the offset of the group's one carrier item.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr char ARCHIVE_FILE_MAGIC[8] = {'F', 'S', 'R', 'A', 'R', 'C', 'H', '\0'};
constexpr char ARCHIVE_INDEX_MAGIC[8] = {'F', 'S', 'R', 'I', 'N', 'D', 'X', '\0'};
// The version the writer makes; readers take both.
constexpr uint32_t ARCHIVE_FORMAT_VERSION = 2;
constexpr uint32_t ARCHIVE_FORMAT_VERSION_UNCHECKED = 1;
constexpr size_t ARCHIVE_FILE_HEADER_SIZE = 32;
constexpr uint32_t ARCHIVE_INDEX_VERSION = 3;
constexpr uint32_t ARCHIVE_INDEX_VERSION_UNCHECKED = 2;
constexpr size_t ARCHIVE_INDEX_HEADER_SIZE = 40;
constexpr size_t ARCHIVE_INDEX_TABLE_ENTRY_SIZE = 16;
constexpr size_t ARCHIVE_BUFFER_HEADER_SIZE = 96;  // the pipeline buffer header
// Bytes before the buffer header: type and payload length, and in version 2 the checksum.
constexpr size_t ArchiveRecordPrefixSize(uint32_t version) { return version >= 2 ? 12 : 8; }
// Bytes of a record besides its payload.
constexpr size_t ArchiveRecordOverhead(uint32_t version) {
    return ArchiveRecordPrefixSize(version) + ARCHIVE_BUFFER_HEADER_SIZE;
}
// A record announcing more is damaged; it bounds the memory a reader ever allocates.
constexpr uint32_t ARCHIVE_MAX_PAYLOAD = 16u * 1024 * 1024;

// Paths of archive file N in a store directory.
std::string ArchiveFilePath(const std::string& store, uint64_t archiveFileId);
std::string ArchiveIndexPath(const std::string& store, uint64_t archiveFileId);

// Reads len bytes at off of the file open at fd, whole: a read cut short or interrupted by a signal
// goes on where it stopped. False with errno otherwise (EIO where the file ends first). Every read
// of an archive file or item index goes through it.
bool ArchivePreadAll(int fd, void* buf, size_t len, uint64_t off);
// Test seam: the next count reads ArchivePreadAll makes are cut short (half of what is asked, at
// least a byte), or interrupted by a signal (EINTR, nothing read) when interrupted is set. Answers
// how many of those asked for before were not made.
int ArchiveInjectShortReads(int count, bool interrupted);

// The temporary names a new archive file and its item index are written under, in the store:
// "afile_<N>.fsra.part" and "afile_<N>.fsri.part". The store's writers give them their names only
// once both are whole, and enter the archive file in the store's table of archive files after
// that, so that a pack that fails or is interrupted leaves no entry a restore would follow to a
// missing or cut file. Until publish(), the destructor removes what it wrote.
struct ArchiveFileTableRow;

class ArchiveNewFiles {
public:
    ArchiveNewFiles(const std::string& store, uint64_t archiveFileId);
    ~ArchiveNewFiles();
    ArchiveNewFiles(const ArchiveNewFiles&) = delete;
    ArchiveNewFiles& operator=(const ArchiveNewFiles&) = delete;
    // A store whose afiles.tab could not take the new entry (ArchiveFileTableUsable) is refused
    // first, with nothing written in it. Then clears the way for the temporary names: a regular file of this user's
    // that a pack cut short left there is removed (the store's lock is held: no other pack is writing it); anything
    // else at them (a link, a FIFO, another user's file) is refused with the cause, never written through or removed.
    // The writers then make them exclusively (create with replace false). Everything is done in the store folder held
    // open since: the temporary files are made there exclusively by claim, written through the descriptors
    // filePartFd/indexPartFd give (the writer's to close), named and removed only while their names hold those files.
    bool claim(std::string* why);
    const std::string& filePart() const { return m_filePart; }
    const std::string& indexPart() const { return m_indexPart; }
    int filePartFd() const;
    int indexPartFd() const;
    // Renames the archive file, then its index (the name a restore looks for) to their names;
    // false with the cause.
    bool publish(std::string* why);
    // publish(), then the archive file's entry in the store's afiles.tab: the one order every
    // writer of a store uses.
    bool publishAndEnter(const std::string& store, const ArchiveFileTableRow& row, std::string* why);

private:
    std::string m_filePart, m_indexPart, m_fileFinal, m_indexFinal;
    std::string m_dirPath;
    int m_dirFd = -1;
    int m_partFd[2] = {-1, -1};  // the archive file's and the index's temporary files
    struct stat m_made[2]{};
    bool m_published = false;
    bool m_claimed = false;
};

// Opens a store file to write for a writer: made exclusively (replace false), or a regular file
// emptied (replace true); never through a symbolic link and never blocking on what sits at the
// name. A descriptor for reading and writing, or -1 with errno (EINVAL: not a regular file).
int ArchiveOpenNewFile(const std::string& path, bool replace);

// The store's lock (a file "afiles.lock" in the store, made without following links, refused
// unless a regular file of root's or this user's): held by a writer from the choice of an archive
// file's id until its files are named and entered in afiles.tab, so that two writers of one store
// never pick the same id or write the same temporary names.
class ArchiveStoreLock {
public:
    ArchiveStoreLock() = default;
    ~ArchiveStoreLock();
    ArchiveStoreLock(const ArchiveStoreLock&) = delete;
    ArchiveStoreLock& operator=(const ArchiveStoreLock&) = delete;
    // Waits for the lock; false with the cause when the lock file cannot be used.
    bool take(const std::string& store, std::string* why);

private:
    int m_fd = -1;
};
// The ending of a store file's temporary name.
constexpr const char* ARCHIVE_PART_SUFFIX = ".part";

// Writes records to a new archive file; the caller checks every result (false: errno is set).
class ArchiveFileWriter {
public:
    ArchiveFileWriter() = default;
    ~ArchiveFileWriter();
    ArchiveFileWriter(const ArchiveFileWriter&) = delete;
    ArchiveFileWriter& operator=(const ArchiveFileWriter&) = delete;

    // replace false: an existing file is left alone and the call fails (EEXIST). version
    // ARCHIVE_FORMAT_VERSION_UNCHECKED writes the older form without checksums (tests of readers of
    // older stores, fuzz seeds).
    bool create(const std::string& path, uint32_t archiveFileId, bool replace = true,
                uint32_t version = ARCHIVE_FORMAT_VERSION);
    // The same on a new file open on fd (taken over, closed on failure).
    bool createOn(int fd, uint32_t archiveFileId, uint32_t version = ARCHIVE_FORMAT_VERSION);
    // Appends one record; storedBytes goes to header offset 40 (0 takes the payload length).
    bool append(uint32_t type, const void* payload, uint32_t len, uint32_t storedBytes = 0);
    // The same with another archive file's id in the buffer header (an interleaved stream carries
    // buffers of several archive files).
    bool appendFor(uint32_t bufferArchiveFileId, uint32_t type, const void* payload, uint32_t len,
                   uint32_t storedBytes = 0);
    // Appends PL_FS_OPEN_AFILE announcing archive file archiveFileId (also the id in its buffer
    // header): fleet id, storage-policy number, archive-file id, big-endian u32 each.
    bool appendOpenArchiveFile(uint32_t archiveFileId, uint32_t fleet, uint32_t storagePolicy);
    uint64_t offset() const { return m_offset; }
    void countItem() { ++m_items; }
    // Writes PL_FS_CLOSE_AFILE, the item count into the file header, and closes.
    bool finish();

private:
    FILE* m_file = nullptr;
    uint32_t m_id = 0;
    uint32_t m_version = ARCHIVE_FORMAT_VERSION;
    uint64_t m_offset = 0;
    uint64_t m_items = 0;
};

// The 32-byte header of an archive file (version 2: with its checksum).
void ArchiveWriteFileHeader(unsigned char* hdr, uint32_t archiveFileId, uint64_t items,
                            uint32_t version = ARCHIVE_FORMAT_VERSION);

// Allocator of record buffers: growing a buffer leaves the new bytes unset instead of zeroing
// them, since a read overwrites them at once.
template <class T>
struct ArchiveNoFillAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = ArchiveNoFillAllocator<U>;
    };
    ArchiveNoFillAllocator() = default;
    template <class U>
    ArchiveNoFillAllocator(const ArchiveNoFillAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ArchiveBytes = std::vector<unsigned char, ArchiveNoFillAllocator<unsigned char>>;

// One record as read from an archive file.
struct ArchiveRecord {
    uint32_t type = 0;
    uint32_t length = 0;  // payload length
    uint64_t offset = 0;  // of the record in the file
    uint64_t next = 0;    // offset of the record after it
    // 96-byte buffer header followed by the payload: exactly a pipeline buffer.
    ArchiveBytes buffer;
};

enum class ArchiveReadResult { Ok, End, Damaged, IoError };

// Reads records of an archive file at given offsets. Every length is checked against the file and
// the limits before anything is allocated.
class ArchiveFileReader {
public:
    ArchiveFileReader() = default;
    ~ArchiveFileReader();
    ArchiveFileReader(const ArchiveFileReader&) = delete;
    ArchiveFileReader& operator=(const ArchiveFileReader&) = delete;

    // Opens and checks the file header; false with a text in error().
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint32_t archiveFileId() const { return m_id; }
    uint32_t formatVersion() const { return m_version; }
    uint64_t itemCount() const { return m_items; }
    uint64_t fileSize() const { return m_size; }
    static uint64_t firstRecordOffset() { return ARCHIVE_FILE_HEADER_SIZE; }

    // Reads the record at offset into rec (its buffer reused). End: offset is the file's end.
    // Damaged: the record runs past the file's end, announces too much, its buffer header
    // disagrees with its length, or (version 2) its checksum does not match; error() tells which.
    // IoError: the file could not be read there. Reads go through a window of the file
    // (kWindowSize bytes from the first record not in it, no more than the file holds), so the
    // small records of small items cost one read per window instead of two per record; a record
    // longer than the window is read straight into rec.
    ArchiveReadResult read(uint64_t offset, ArchiveRecord& rec);
    const std::string& error() const { return m_error; }

    static constexpr size_t kWindowSize = 256 * 1024;

    // Test seam: the next count reads of record bytes (in any reader of the process) fail with
    // errnoValue, as a medium that cannot be read would.
    static void InjectReadFailures(int errnoValue, int count);

private:
    // Makes [offset, offset + len) available at m_window + (offset - m_winStart): 1 done, 0 the
    // range is longer than the window (which then starts at offset), -1 a read error (errno).
    int windowHolds(uint64_t offset, size_t len);
    bool fillWindow(uint64_t offset);

    ArchiveBytes m_window;  // bytes [m_winStart, m_winStart + m_winLen) of the file
    uint64_t m_winStart = 0;
    size_t m_winLen = 0;
    int m_fd = -1;
    uint32_t m_id = 0;
    uint32_t m_version = 0;
    uint64_t m_items = 0;
    uint64_t m_size = 0;
    std::string m_error;
};

struct ArchiveIndexEntry {
    uint64_t offset = 0;
    std::string path;
};

// 64-bit FNV-1a of a path, the key of the index's path table.
uint64_t ArchiveIndexPathHash(const std::string& path);

// An open item index: answers lookups by offset and by path from the file, holding only a small
// window of the offset table (seeks mostly come in ascending order). Every position and length is
// checked against the file; a lookup that meets damage or an I/O error fails with error() set.
class ArchiveIndexFile {
public:
    ArchiveIndexFile() = default;
    ~ArchiveIndexFile();
    ArchiveIndexFile(const ArchiveIndexFile&) = delete;
    ArchiveIndexFile& operator=(const ArchiveIndexFile&) = delete;

    // Opens and checks the header and the table layout; false with a text in error().
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint32_t archiveFileId() const { return m_id; }
    uint32_t version() const { return m_version; }
    uint64_t count() const { return m_count; }
    const std::string& error() const { return m_error; }

    // True when an item starts at offset.
    bool hasOffset(uint64_t offset);
    // The path of the first entry (the carrier) at offset; false when none or on an error.
    bool pathAt(uint64_t offset, std::string* path);
    // The offset of the item with exactly this path; false when none or on an error.
    bool offsetOf(const std::string& path, uint64_t* offset);
    // Entry number rank of the offset table (0 <= rank < count()): its offset and path.
    bool byOffsetRank(uint64_t rank, uint64_t* offset, std::string* path);
    // Entries in the order they were written: call with *pos = 0 first; false at the end (error()
    // empty) or on damage.
    bool nextEntry(uint64_t* pos, ArchiveIndexEntry* entry);

private:
    bool readAt(uint64_t pos, void* buf, size_t len);
    // readAt for entries, through a block read ahead: entries are mostly read in the order they
    // were written, one per item sought.
    bool readEntryBytes(uint64_t pos, void* buf, size_t len);
    bool tablePair(uint64_t table, uint64_t rank, uint64_t* key, uint64_t* entryPos);
    // Pair rank of the offset table through the window, loading the window from rank when needed.
    bool windowPair(uint64_t rank, uint64_t* offset, uint64_t* entryPos);
    bool entryAt(uint64_t entryPos, ArchiveIndexEntry* entry, uint64_t* next);
    // Rank of the first offset-table pair whose offset is >= offset (count() when none).
    bool offsetLowerBound(uint64_t offset, uint64_t* rank);

    int m_fd = -1;
    std::string m_path;
    uint32_t m_id = 0;
    uint32_t m_version = 0;
    uint64_t m_count = 0;
    uint64_t m_offsetTable = 0;
    uint64_t m_pathTable = 0;
    std::string m_error;
    // A window of the offset table: pairs [m_winFirst, m_winFirst + m_window.size() / 2).
    uint64_t m_winFirst = 0;
    std::vector<uint64_t> m_window;  // offset, entry position, ...
    // Entry bytes [m_blockPos, m_blockPos + m_block.size()) as read ahead.
    uint64_t m_blockPos = 0;
    std::vector<unsigned char> m_block;
};

// Reads a whole item index into memory (tools and tests; restore jobs use ArchiveIndexFile).
bool ReadArchiveIndex(const std::string& path, uint32_t* archiveFileId, std::vector<ArchiveIndexEntry>* entries,
                      std::string* error);

// Streams index entries to a file one by one; finish() appends the sorted lookup tables, which
// it keeps in memory meanwhile (32 bytes per entry).
class ArchiveIndexWriter {
public:
    ~ArchiveIndexWriter();
    // replace false: an existing file is left alone and the call fails (EEXIST). version
    // ARCHIVE_INDEX_VERSION_UNCHECKED writes the older form without the checksum.
    bool create(const std::string& path, uint32_t archiveFileId, bool replace = true,
                uint32_t version = ARCHIVE_INDEX_VERSION);
    // The same on a new file open for reading and writing on fd (taken over, closed on failure).
    bool createOn(int fd, uint32_t archiveFileId, uint32_t version = ARCHIVE_INDEX_VERSION);
    bool add(uint64_t offset, const std::string& path);
    bool finish();

private:
    FILE* m_file = nullptr;
    uint32_t m_version = ARCHIVE_INDEX_VERSION;
    uint64_t m_count = 0;
    uint64_t m_pos = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_byOffset;
    std::vector<std::pair<uint64_t, uint64_t>> m_byHash;
};
