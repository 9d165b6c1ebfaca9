// Pipeline buffers: the 96-byte buffer header, the buffer-type codes and the pre-header record.
//
// A pipeline buffer is the 96-byte header followed by the payload. The engine reads three
// big-endian words of the header (payload length, stored bytes, archive-file id); the rest belongs
// to the pipeline library and is carried untouched. All accessors work on raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Buffer types.
enum : uint32_t {
    PL_DATA = 0x02,
    PL_FS_HDR = 0x80,
    PL_FS_OPT_HDR = 0x81,
    PL_FS_EOF = 0x82,
    PL_FS_CLOSE_AFILE = 0x84,
    PL_FS_BAD_FILE = 0x86,
    PL_FS_READ_ERR = 0x87,
    PL_FS_PREHDR = 0x89,
    PL_DM_SI_LINK = 0x8d,
    PL_FS_RESTORE_HEAD_NAME = 0x90,
    PL_FS_HI_WATER_MARK = 0x91,
    PL_FS_LO_WATER_MARK = 0x92,
    PL_FS_EXTENTS = 0x93,
    PL_FS_OPT_HDR2 = 0x95,
    PL_FS_EXTENT_DATA = 0x96,
    PL_SDM_PARAMERTERS = 0x97,  // the given name, kept as it is spelt
    PL_SDM_PADDING = 0x98,
    PL_FS_INDEX_HDR = 0x9f,
    PL_VS_DISK_INFO = 0x10a,
    PL_VS_VOL_HEADER_INFO = 0x10b,
    PL_VS_VOL_HEADER_METADATA = 0x10c,
    PL_VS_VOL_HEADER_METADATA_EOF = 0x10d,
    PL_DB2_LOG_FILE_HDR = 0x11a,
    PL_FS_OPEN_AFILE = 0x121,
    PL_FS_OPT_HDR3 = 0x122,
    PL_HOLE = 0x125,
    PL_FS_OPT_HDR4 = 0x13a,
    PL_FS_CLDEDUP = 0x142,
    PL_FS_OPT_HDR_HLS = 0x148,
    PL_FS_PROBE_REPLY = 0x151,
    PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR = 0x155,
};

// Printable name of a buffer type for logs; "PL_UNKNOWN" for a type not listed above.
const char* PipelineBufferTypeName(uint32_t type);

constexpr size_t PL_BUFFER_HEADER_SIZE = 96;
constexpr size_t PL_HDR_PAYLOAD_LENGTH_OFFSET = 36;
constexpr size_t PL_HDR_STORED_BYTES_OFFSET = 40;
constexpr size_t PL_HDR_ARCHIVE_FILE_ID_OFFSET = 44;

// Readers of the buffer header (buffer points at its first byte; at least 96 bytes).
uint32_t PipelineBufferPayloadLength(const void* buffer);
uint32_t PipelineBufferStoredBytes(const void* buffer);
uint32_t PipelineBufferArchiveFileId(const void* buffer);

// The payload starts right behind the header.
inline const unsigned char* PipelineBufferPayload(const void* buffer) {
    return static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
}
inline unsigned char* PipelineBufferPayload(void* buffer) {
    return static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
}

// Zeroes all 96 header bytes and writes the three words the engine reads, big-endian.
void WritePipelineBufferHeader(void* buffer, uint32_t payloadLength, uint32_t storedBytes, uint32_t archiveFileId);

// What precedes one file header and applies to that item only.
struct FSRPreHeader {
    uint32_t flags;
    uint32_t version;  // item version, valid when flags has FSR_PREHDR_VERSION_VALID
    char name[1028];   // NUL-terminated; at most 1024 bytes are taken from a payload

    FSRPreHeader() { clear(); }
    void clear();
};

static_assert(sizeof(FSRPreHeader) == 1036, "FSRPreHeader is 1036 bytes");
static_assert(offsetof(FSRPreHeader, flags) == 0, "flags");
static_assert(offsetof(FSRPreHeader, version) == 4, "version");
static_assert(offsetof(FSRPreHeader, name) == 8, "name");

// Pre-header flag bits.
constexpr uint32_t FSR_PREHDR_VERSION_VALID = 0x1;
constexpr uint32_t FSR_PREHDR_HLINK_MEMBER = 0x2;
constexpr uint32_t FSR_PREHDR_FIRST = 0x4;
constexpr uint32_t FSR_PREHDR_TAKE_NAME = 0x8;
constexpr uint32_t FSR_PREHDR_STUB_NO_DATA = 0x10;
constexpr uint32_t FSR_PREHDR_LAST_FILE = 0x80;
// The engine's own mark, never taken from a payload: the item's name is longer than the record
// holds (or than a mapping may make it), so the item fails instead of going under a cut name.
constexpr uint32_t FSR_PREHDR_NAME_REFUSED = 0x80000000;

// Payload layout of a pre-header buffer.
constexpr size_t FSR_PREHDR_NAME_OFFSET = 8;
constexpr size_t FSR_PREHDR_NAME_MAX = 1024;

// Fills out from a pre-header payload of len bytes: big-endian flags and version, then the name
// up to its first NUL, never beyond 1024 bytes nor beyond the payload's end; the rest of the
// name field is zero. A name that goes on past 1024 bytes is not taken: the name stays empty and
// flags carry FSR_PREHDR_NAME_REFUSED (which a payload itself never sets). Returns false (out
// zeroed) when the payload is shorter than 8 bytes.
bool DecodeFSRPreHeader(const void* payload, size_t len, FSRPreHeader* out);
