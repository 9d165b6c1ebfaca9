// Hand-made buffer streams for tests: archive files (with their item index) of any buffer types
// and payloads, damaged ones included, and single pipeline buffers for the buffer handlers.
// They are of format version 1, without record checksums, so that a hand-made hostile record
// reaches the engine as it stands (the archive writer's version-2 files are checked).
//
//   StreamBuilder s(7);
//   s.item("/a").header(StreamBuilder::fileHeader("/a", S_IFREG | 0644, 3)).data("abc").eof();
//   s.record(0x83, "anything");         // any type, any payload
//   s.closeAfile();
//   s.writeTo(storeDir);                // afile_7.fsra and afile_7.fsri
//   s.truncateAt(s.size() - 5);         // damage it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RKFileHeader.h"
#include "acl/AclBlob.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/IndexHeader.h"

class StreamBuilder {
public:
    explicit StreamBuilder(uint32_t archiveFileId = 1);

    // A host-order header with the name, mode and size set and sensible owner and times.
    static RKFileHeader fileHeader(const std::string& name, uint64_t mode, uint64_t size = 0);
    // One pipeline buffer: the 96-byte header (payload length, stored bytes, archive-file id)
    // and the payload.
    static std::vector<unsigned char> pipelineBuffer(const void* payload, size_t len, uint32_t storedBytes = 0,
                                                     uint32_t archiveFileId = 1);

    // The archive-file id the buffer headers of the next records carry (an interleaved stream
    // carries several); the file's own id at first.
    StreamBuilder& as(uint32_t bufferArchiveFileId) {
        m_bufferId = bufferArchiveFileId;
        return *this;
    }

    // Notes an index entry for path at the current offset (the next record starts the item).
    StreamBuilder& item(const std::string& path);
    // Any record: type and payload as given; storedBytes 0 takes the payload length.
    StreamBuilder& record(uint32_t type, const void* payload, size_t len, uint32_t storedBytes = 0);
    StreamBuilder& record(uint32_t type, const std::string& payload);

    StreamBuilder& preHeader(uint32_t flags, uint32_t version, const std::string& name);
    StreamBuilder& header(const RKFileHeader& hostOrder);  // written in network order
    StreamBuilder& optHeader(const AclBlob& acl);
    StreamBuilder& optHeader2(const std::string& linkName);  // NUL-terminated in the payload
    StreamBuilder& indexHeader(const std::vector<IndexMetaEntry>& entries, bool continues = false);
    StreamBuilder& data(const std::string& bytes, uint32_t storedBytes = 0);
    StreamBuilder& hole(uint32_t length);
    StreamBuilder& eof();
    StreamBuilder& badFile();
    StreamBuilder& readError(uint64_t offset, uint64_t archiveFileId, uint64_t nodeLo = 0, uint64_t nodeHi = 0);
    StreamBuilder& probeReply(uint64_t token, uint64_t flags);
    StreamBuilder& restoreHeadName(const std::string& name);
    StreamBuilder& closeAfile();

    // A whole regular file item: index entry, header, data in pieces of at most chunk bytes, EOF.
    StreamBuilder& regularFile(const std::string& path, const std::string& contents, uint32_t mode = 0644,
                               size_t chunk = 65536);

    // Damage: cut the file, overwrite bytes, or add an index entry at any offset.
    StreamBuilder& truncateAt(size_t size);
    StreamBuilder& overwrite(size_t offset, const void* bytes, size_t len);
    StreamBuilder& indexEntry(uint64_t offset, const std::string& path);

    uint64_t offset() const { return m_bytes.size(); }
    size_t size() const { return m_bytes.size(); }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }
    const std::vector<ArchiveIndexEntry>& index() const { return m_index; }
    uint32_t archiveFileId() const { return m_id; }

    // Writes <store>/afile_<id>.fsra and .fsri; false on an I/O error.
    bool writeTo(const std::string& store) const;
    // Writes the records as the archive writer does: the checked format (every record with its
    // checksum), under temporary names given their names when whole, then entered in the store's
    // afiles.tab, through the same store writers fsr-pack uses. For items of kinds a tree on this
    // machine cannot hold (Windows and macOS streams, pre-headers, foreign paths). The records
    // must be whole (no damage: a cut record is not carried over); false with the cause.
    bool writeStore(const std::string& store, std::string* why) const;

private:
    uint32_t m_id;
    uint32_t m_bufferId;
    std::vector<unsigned char> m_bytes;
    std::vector<ArchiveIndexEntry> m_index;
};
