// Big-endian loads and stores on unaligned bytes.
//
// Every integer that arrives from the controller or the pipeline is big-endian. These helpers read
// and write such integers through memcpy (never through a cast pointer) and convert explicitly, so
// the same code is right on little- and big-endian hosts. The few foreign formats that are
// little-endian (a Windows backup stream, the kernel's ACL attribute) have loads of their own.
#pragma once

#include <endian.h>
#include <cstdint>
#include <cstring>

inline uint16_t load_be16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return be16toh(v);
}

inline uint32_t load_be32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return be32toh(v);
}

inline uint64_t load_be64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return be64toh(v);
}

inline void store_be16(void* p, uint16_t v) {
    v = htobe16(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_be32(void* p, uint32_t v) {
    v = htobe32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_be64(void* p, uint64_t v) {
    v = htobe64(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint16_t load_le16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return le16toh(v);
}

inline uint32_t load_le32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return le32toh(v);
}

inline uint64_t load_le64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return le64toh(v);
}
