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

// Decodes from raw bytes; nameBytes is how many name bytes the source actually holds.
void decodeFromBytes(const unsigned char* src, size_t nameBytes, RKFileHeader* dst) {
    RKFileHeader out;
    out.clearAll();
    auto* o = reinterpret_cast<unsigned char*>(&out);
    std::memcpy(o, src, RKFH_FIXED_BYTES);
    for (size_t off : RKFH_U32_OFFSETS) {
        uint32_t v = load_be32(src + off);
        std::memcpy(o + off, &v, sizeof v);
    }
    for (size_t off : RKFH_U64_OFFSETS) {
        uint64_t v = load_be64(src + off);
        std::memcpy(o + off, &v, sizeof v);
    }
    if (nameBytes > sizeof out.h_filename) nameBytes = sizeof out.h_filename;
    const void* nul = std::memchr(src + RKFH_FIXED_BYTES, '\0', nameBytes);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - (src + RKFH_FIXED_BYTES)) : nameBytes;
    std::memcpy(out.h_filename, src + RKFH_FIXED_BYTES, n);
    out.h_filename[sizeof out.h_filename - 1] = '\0';
    std::memcpy(static_cast<void*>(dst), &out, sizeof out);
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
