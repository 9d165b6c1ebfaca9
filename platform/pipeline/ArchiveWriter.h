// The archive writer: turns directory trees into one archive file and its item index in an
// archive store (format in pipeline/ArchiveFormat.h).
//
// Per item, in stream order:
//   PL_FS_HDR        RKFileHeader in network order: the archived path, mode, owner, times, size,
//                    link count, source device and inode, device number (h_rdev = the low 32 bits
//                    of st_rdev, so major()/minor() read it back), h_ostype ARCHIVE_OSTYPE_UNIX
//   PL_FS_OPT_HDR2   hard-link groups only: one per name of the group (the name, NUL-terminated)
//   PL_FS_OPT_HDR    when the item has an extended access ACL, a default ACL or extended attributes:
//                    the ACL blob of acl/AclBlob.h (h_xflags bit 56 marks the portable blob)
//   PL_FS_INDEX_HDR  paths of 1024 bytes or more: the whole path (INDEX_META_REAL_PATH); the file
//                    header then carries the long-path flag 0x20 and, as name, the longest ancestor
//                    of the path that fits
//   PL_DATA          data in buffers of at most dataBufferSize bytes: file contents, or the target
//                    of a symbolic link
//   PL_HOLE          a hole of a sparse file (u32 length; longer holes take several buffers); holes
//                    are found with SEEK_DATA/SEEK_HOLE
//   PL_FS_EOF        end of the item (empty payload)
// A file with two or more names in the tree is written once, at its first name, as a carrier item named
// "/__HBHardLink@-@-Files__/<dev>.<inode>" whose PL_FS_OPT_HDR2 buffers list every name of it found
// in the same tree; all these names point at the carrier in the index.
// Directories come before their contents; entries of a directory are written in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/ArchiveFormat.h"

constexpr uint32_t ARCHIVE_OSTYPE_UNIX = 0x19;
constexpr const char* ARCHIVE_HARDLINK_CARRIER_PREFIX = "/__HBHardLink@-@-Files__/";
constexpr size_t ARCHIVE_LONG_PATH_LIMIT = 1024;

struct ArchiveWriterOptions {
    std::string store;  // archive store directory (must exist)
    uint32_t archiveFileId = 1;
    size_t dataBufferSize = 64 * 1024;  // bytes of one PL_DATA buffer
    bool withAcls = true;               // collect ACLs and extended attributes
    // The archive file's line in the store's table of archive files (armgr/ArMgrClientAPI.h).
    uint64_t appId = 1;
    uint64_t backupJobId = 0;
    bool replace = true;  // false: an archive file or index already there is kept (begin fails)
    // ARCHIVE_FORMAT_VERSION_UNCHECKED: the older form without record checksums.
    uint32_t formatVersion = ARCHIVE_FORMAT_VERSION;
};

// The archive file id after the highest one in the store (1 in an empty store); 0 when the store
// cannot be read or holds the highest id there is.
uint32_t NextFreeArchiveFileId(const std::string& store);

struct ArchiveWriterStats {
    uint64_t items = 0;  // items written (a hard-link group is one)
    uint64_t names = 0;  // names in the item index (every name of a group)
    uint64_t dataBytes = 0;
    uint64_t holeBytes = 0;
    std::vector<std::string> warnings;  // what the archive lacks of an item that was read (its ACL)
    std::vector<std::string> unread;    // source items (or parts of them) that could not be read, with the reason
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(ArchiveWriterOptions options);

    // Creates the archive file and index; false with error().
    bool begin();
    // Writes the tree below root (root included) under its absolute path.
    bool addTree(const std::string& root);
    // Ends the archive file (PL_FS_CLOSE_AFILE) and the index, and enters the archive file in the
    // store's table of archive files.
    bool finish();

    const std::string& error() const { return m_error; }
    const ArchiveWriterStats& stats() const { return m_stats; }

private:
    using InodeKey = std::pair<uint64_t, uint64_t>;  // device, inode

    bool collectLinks(int dirfd, const std::string& path);
    bool walk(int parentfd, const std::string& name, const std::string& path);
    bool writeItem(int parentfd, const std::string& name, const std::string& path, const struct stat& st);
    bool writeHeader(const std::string& name, const struct stat& st, uint32_t flags, uint64_t xflags, uint64_t size);
    bool writeFileData(int fd, uint64_t size, const std::string& path);
    bool writeHoles(uint64_t len);
    bool fail(const std::string& text);
    void warn(const std::string& text) { m_stats.warnings.push_back(text); }
    // A source item, or part of it, that could not be read: the pack fails at its end.
    void unread(const std::string& text) { m_stats.unread.push_back(text); }

    ArchiveWriterOptions m_opt;
    std::unique_ptr<ArchiveNewFiles> m_new;  // before the writers: gone after they closed their files
    ArchiveFileWriter m_file;
    ArchiveIndexWriter m_index;
    ArchiveWriterStats m_stats;
    std::string m_error;
    std::vector<unsigned char> m_buf;
    std::map<InodeKey, std::vector<std::string>> m_linkNames;  // names of multiply linked files
    std::map<InodeKey, uint64_t> m_linkWritten;                // carrier offsets
};
