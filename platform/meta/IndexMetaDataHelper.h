// Collator of an item's index metadata: the id/value entries carried by one or more index-header
// buffers (PL_FS_INDEX_HDR) of the item.
//
// The payload format is the archive's (pipeline/IndexHeader.h): a magic, a version, a
// continuation flag and id/value entries, every length checked against the payload. Entries of
// buffers with the continuation flag are kept until a buffer without it arrives; that parse hands
// the collected entries of the whole item to the caller and starts afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "pipeline/IndexHeader.h"

// Ids of the entries the engine reads.
constexpr uint32_t IDXMETA_REAL_PATH = INDEX_META_REAL_PATH;
constexpr uint32_t IDXMETA_CI_PATH = INDEX_META_CI_PATH;
constexpr uint32_t IDXMETA_EXTENT_COUNT = INDEX_META_EXTENT_COUNT;
constexpr uint32_t IDXMETA_EXTENT_SIZE = INDEX_META_EXTENT_SIZE;
constexpr uint32_t IDXMETA_OWNER = INDEX_META_OWNER;
constexpr uint32_t IDXMETA_GROUP = INDEX_META_GROUP;

namespace IdxMetadata {
// The metadata of one item as the collator delivers it.
struct IdxMetaData {
    std::vector<IndexMetaDataStruct> entries;

    void clear() { entries.clear(); }
    // First value of an id; false when the item has none.
    bool find(uint32_t id, std::string& value) const;
    bool hasRealPath() const;
    std::string realPath() const;
    // Owner section: an owner and a group entry.
    bool hasOwner() const;
};
}  // namespace IdxMetadata

class IndexMetaDataHelper {
public:
    IndexMetaDataHelper() = default;

    // Parses the payload that params points at (params.buffer, params.length). Answers 0 on
    // success, -1 when the payload is not a valid index header (collected pieces are dropped).
    // When the buffer ends the item (no continuation flag), msg receives all collected entries
    // and params.entries / params.values the same entries as two parallel lists.
    int parseBuffer(ParseBufferParams& params, IdxMetadata::IdxMetaData& msg);
    // True after a parse of a buffer that announced more buffers for the same item.
    bool isMultiBuffer() const { return m_multiBuffer; }
    // Forgets collected pieces (a new item starts).
    void reset();

private:
    std::vector<IndexMetaDataStruct> m_pending;
    bool m_multiBuffer = false;
};
