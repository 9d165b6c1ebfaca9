// The index header (PL_FS_INDEX_HDR) payload: an item's index metadata as id/value entries.
//
// Payload, all integers big-endian:
//     0  char[4]  magic "FIDX"
//     4  u16      version (1)
//     6  u16      flags: 0x1 = the item's metadata continues in the next index-header buffer
//     8  u32      entry count E
//    12  E entries, each: u32 metadata id, u32 value length V, V bytes of the value as text
//
// Ids this platform writes or knows:
//   INDEX_META_REAL_PATH       0x52504154  the item's whole path, for items whose path does not
//                                          fit the file header (long-path flag 0x20)
//   INDEX_META_CI_PATH         0x85ED33A1  content-indexing path, relative to the destination
//   INDEX_META_EXTENT_COUNT    0x2089DE11  number of extents of a container file, decimal
//   INDEX_META_EXTENT_SIZE     0x5919F12E  extent size in bytes, decimal
//   INDEX_META_OWNER           0x4F574E52  owner name of a Hadoop item
//   INDEX_META_GROUP           0x47525550  group name of a Hadoop item
// A reader collects the entries of all buffers of one item until a buffer without flag 0x1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t INDEX_META_REAL_PATH = 0x52504154;
constexpr uint32_t INDEX_META_CI_PATH = 0x85ED33A1;
constexpr uint32_t INDEX_META_EXTENT_COUNT = 0x2089DE11;
constexpr uint32_t INDEX_META_EXTENT_SIZE = 0x5919F12E;
constexpr uint32_t INDEX_META_OWNER = 0x4F574E52;
constexpr uint32_t INDEX_META_GROUP = 0x47525550;
constexpr uint16_t INDEX_HEADER_VERSION = 1;
constexpr uint16_t INDEX_HEADER_CONTINUES = 0x1;

struct IndexMetaEntry {
    uint32_t id = 0;
    std::string value;
};

// One index-header payload holding the entries, with the continuation flag when more follows.
std::vector<unsigned char> EncodeIndexHeader(const std::vector<IndexMetaEntry>& entries, bool continues);

// Appends the entries of one payload to *entries and tells whether more buffers follow; false
// with a reason when the payload is not one (magic, version, lengths past its end).
bool DecodeIndexHeader(const void* payload, size_t len, std::vector<IndexMetaEntry>* entries, bool* continues,
                       std::string* error);
