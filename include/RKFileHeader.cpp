#include "RKFileHeader.h"

#include "ByteOrder.h"

#include <cstring>

RKFileHeader::RKFileHeader() {
    std::memset(static_cast<void*>(this), 0, RKFH_FIXED_BYTES);
    h_filename[0] = '\0';
}

void RKFileHeader::clearAll() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

uint32_t RKFileHeader::hfsFlags() const {
    if (h_version == 1) return load_be32(h_hfsflags);
    return h_hfsflags[0];
}

namespace {

// Decodes from raw bytes; nameBytes is how many name bytes the source actually holds. Only the
// fixed part goes through a scratch copy (src and dst may be the same record); the name is moved
// in place and NUL-filled behind, so no full-record clear or copy is needed.
void decodeFromBytes(const unsigned char* src, size_t nameBytes, RKFileHeader* dst) {
    unsigned char fixed[RKFH_FIXED_BYTES];
    std::memcpy(fixed, src, RKFH_FIXED_BYTES);
    for (size_t off : RKFH_U32_OFFSETS) {
        uint32_t v = load_be32(src + off);
        std::memcpy(fixed + off, &v, sizeof v);
    }
    for (size_t off : RKFH_U64_OFFSETS) {
        uint64_t v = load_be64(src + off);
        std::memcpy(fixed + off, &v, sizeof v);
    }
    if (nameBytes > sizeof dst->h_filename) nameBytes = sizeof dst->h_filename;
    const void* nul = std::memchr(src + RKFH_FIXED_BYTES, '\0', nameBytes);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - (src + RKFH_FIXED_BYTES)) : nameBytes;
    auto* o = reinterpret_cast<unsigned char*>(dst);
    std::memmove(o + RKFH_FIXED_BYTES, src + RKFH_FIXED_BYTES, n);
    std::memset(o + RKFH_FIXED_BYTES + n, 0, sizeof dst->h_filename - n);
    dst->h_filename[sizeof dst->h_filename - 1] = '\0';
    std::memcpy(o, fixed, RKFH_FIXED_BYTES);
}

}  // namespace

int ConvertRKFileHeaderFromNetOrder(const RKFileHeader* src, RKFileHeader* dst) {
    decodeFromBytes(reinterpret_cast<const unsigned char*>(src), sizeof src->h_filename, dst);
    return 0;
}

bool DecodeRKFileHeader(const void* payload, size_t len, RKFileHeader* dst) {
    if (payload == nullptr || len < RKFH_FIXED_BYTES) return false;
    decodeFromBytes(static_cast<const unsigned char*>(payload), len - RKFH_FIXED_BYTES, dst);
    return true;
}
