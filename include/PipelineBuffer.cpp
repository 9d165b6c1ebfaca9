/*
 * Packs and unpacks pipeline buffers as raw bytes: three big-endian words in a fixed-size header,
 * and the pre-header record carried as a payload. The readers and the writer share the offset
 * constants, so what one stores the others read back. No state is kept; the caller owns the
 * buffers and guarantees the header's 96 bytes, while the pre-header decoder checks its own
 * length.
 */
#include "PipelineBuffer.h"

#include "ByteOrder.h"

#include <cstring>

const char* PipelineBufferTypeName(uint32_t type) {
    switch (type) {
#define FSR_PL_NAME(code) \
    case code: return #code;
        FSR_PL_NAME(PL_DATA)
        FSR_PL_NAME(PL_FS_HDR)
        FSR_PL_NAME(PL_FS_OPT_HDR)
        FSR_PL_NAME(PL_FS_EOF)
        FSR_PL_NAME(PL_FS_CLOSE_AFILE)
        FSR_PL_NAME(PL_FS_BAD_FILE)
        FSR_PL_NAME(PL_FS_READ_ERR)
        FSR_PL_NAME(PL_FS_PREHDR)
        FSR_PL_NAME(PL_DM_SI_LINK)
        FSR_PL_NAME(PL_FS_RESTORE_HEAD_NAME)
        FSR_PL_NAME(PL_FS_HI_WATER_MARK)
        FSR_PL_NAME(PL_FS_LO_WATER_MARK)
        FSR_PL_NAME(PL_FS_EXTENTS)
        FSR_PL_NAME(PL_FS_OPT_HDR2)
        FSR_PL_NAME(PL_FS_EXTENT_DATA)
        FSR_PL_NAME(PL_SDM_PARAMERTERS)
        FSR_PL_NAME(PL_SDM_PADDING)
        FSR_PL_NAME(PL_FS_INDEX_HDR)
        FSR_PL_NAME(PL_VS_DISK_INFO)
        FSR_PL_NAME(PL_VS_VOL_HEADER_INFO)
        FSR_PL_NAME(PL_VS_VOL_HEADER_METADATA)
        FSR_PL_NAME(PL_VS_VOL_HEADER_METADATA_EOF)
        FSR_PL_NAME(PL_DB2_LOG_FILE_HDR)
        FSR_PL_NAME(PL_FS_OPEN_AFILE)
        FSR_PL_NAME(PL_FS_OPT_HDR3)
        FSR_PL_NAME(PL_HOLE)
        FSR_PL_NAME(PL_FS_OPT_HDR4)
        FSR_PL_NAME(PL_FS_CLDEDUP)
        FSR_PL_NAME(PL_FS_OPT_HDR_HLS)
        FSR_PL_NAME(PL_FS_PROBE_REPLY)
        FSR_PL_NAME(PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR)
#undef FSR_PL_NAME
    default: return "PL_UNKNOWN";
    }
}

uint32_t PipelineBufferPayloadLength(const void* buffer) {
    return load_be32(static_cast<const unsigned char*>(buffer) + PL_HDR_PAYLOAD_LENGTH_OFFSET);
}

uint32_t PipelineBufferStoredBytes(const void* buffer) {
    return load_be32(static_cast<const unsigned char*>(buffer) + PL_HDR_STORED_BYTES_OFFSET);
}

uint32_t PipelineBufferArchiveFileId(const void* buffer) {
    return load_be32(static_cast<const unsigned char*>(buffer) + PL_HDR_ARCHIVE_FILE_ID_OFFSET);
}

void WritePipelineBufferHeader(void* buffer, uint32_t payloadLength, uint32_t storedBytes, uint32_t archiveFileId) {
    auto* b = static_cast<unsigned char*>(buffer);
    // Clearing comes first, as it covers the bytes the three stores then fill.
    std::memset(b, 0, PL_BUFFER_HEADER_SIZE);
    store_be32(b + PL_HDR_PAYLOAD_LENGTH_OFFSET, payloadLength);
    store_be32(b + PL_HDR_STORED_BYTES_OFFSET, storedBytes);
    store_be32(b + PL_HDR_ARCHIVE_FILE_ID_OFFSET, archiveFileId);
}

void FSRPreHeader::clear() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

bool DecodeFSRPreHeader(const void* payload, size_t len, FSRPreHeader* out) {
    out->clear();
    // Checked after the clear, so a refused payload leaves no old values in out. Exactly 8 bytes
    // are enough: the name is then empty.
    if (payload == nullptr || len < FSR_PREHDR_NAME_OFFSET) return false;
    const auto* p = static_cast<const unsigned char*>(payload);
    out->flags = load_be32(p) & ~FSR_PREHDR_NAME_REFUSED;
    out->version = load_be32(p + 4);
    const unsigned char* name = p + FSR_PREHDR_NAME_OFFSET;
    const size_t rest = len - FSR_PREHDR_NAME_OFFSET;
    // A payload of 1200 bytes has 1192 behind the two words, of which 1024 are searched; one of 20
    // bytes has 12, all searched.
    const size_t avail = rest > FSR_PREHDR_NAME_MAX ? FSR_PREHDR_NAME_MAX : rest;
    const void* nul = std::memchr(name, '\0', avail);
    const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - name) : avail;
    // A name still going on after 1024 bytes would be cut to another name: it is not taken.
    if (!nul && rest > avail && name[avail] != '\0') {
        // Still true, since flags and version were decoded. A NUL at index 1024 does not lead
        // here, so a name of exactly 1024 characters is taken.
        out->flags |= FSR_PREHDR_NAME_REFUSED;
        return true;
    }
    // No terminator is copied: n is at most 1024 and the 1028-byte field was cleared, so zeros
    // follow.
    std::memcpy(out->name, name, n);
    return true;
}
