#include "pipeline/RKFileHeaderOrder.h"

#include "ByteOrder.h"

#include <cstring>

void RKFileHeaderVersionFix(RKFileHeader* header) {
    if (header == nullptr) return;
    header->h_filename[sizeof header->h_filename - 1] = '\0';
}

void ConvertRKFileHeaderByteOrder(const RKFileHeader* src, RKFileHeader* dst) {
    RKFileHeader out;
    out.clearAll();
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    auto* o = reinterpret_cast<unsigned char*>(&out);
    std::memcpy(o, s, RKFH_FIXED_BYTES);
    // Swapping is its own inverse: reading a host-order value as big-endian and storing it back
    // gives the other order, whichever order the host has.
    for (size_t off : RKFH_U32_OFFSETS) {
        uint32_t v;
        std::memcpy(&v, s + off, sizeof v);
        store_be32(o + off, v);
    }
    for (size_t off : RKFH_U64_OFFSETS) {
        uint64_t v;
        std::memcpy(&v, s + off, sizeof v);
        store_be64(o + off, v);
    }
    size_t n = strnlen(src->h_filename, sizeof src->h_filename - 1);
    std::memcpy(out.h_filename, src->h_filename, n);
    std::memcpy(static_cast<void*>(dst), &out, sizeof out);
}
