/*
 * Packs index metadata entries into one big-endian payload and unpacks such a payload again. Both
 * directions rely on the same layout, a 12-byte head and then an 8-byte prefix before each value,
 * so a layout change has to be made in both functions together. The decoder checks lengths before
 * it reads and appends to the caller's list, which lets one list gather an item's entries over
 * several buffers.
 */
#include "pipeline/IndexHeader.h"

#include <cstring>

#include "ByteOrder.h"

namespace {
constexpr char MAGIC[4] = {'F', 'I', 'D', 'X'};
}

std::vector<unsigned char> EncodeIndexHeader(const std::vector<IndexMetaEntry>& entries, bool continues) {
    std::vector<unsigned char> out(12);
    memcpy(out.data(), MAGIC, 4);
    store_be16(&out[4], INDEX_HEADER_VERSION);
    store_be16(&out[6], continues ? INDEX_HEADER_CONTINUES : 0);
    store_be32(&out[8], static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        // An entry takes 8 bytes plus its value: with a 5-byte value first, it fills bytes 12 to
        // 24 and the next entry starts at 25.
        size_t at = out.size();
        out.resize(at + 8 + e.value.size());
        store_be32(&out[at], e.id);
        store_be32(&out[at + 4], static_cast<uint32_t>(e.value.size()));
        // An empty value in the entry just added leaves at + 8 equal to out.size(), which may not
        // be indexed.
        if (!e.value.empty()) memcpy(&out[at + 8], e.value.data(), e.value.size());
    }
    return out;
}

bool DecodeIndexHeader(const void* payload, size_t len, std::vector<IndexMetaEntry>* entries, bool* continues,
                       std::string* error) {
    auto* p = static_cast<const unsigned char*>(payload);
    if (len < 12 || memcmp(p, MAGIC, 4) != 0) {
        *error = "index header has no magic";
        return false;
    }
    if (load_be16(p + 4) != INDEX_HEADER_VERSION) {
        *error = "index header version " + std::to_string(load_be16(p + 4)) + " is not known";
        return false;
    }
    *continues = (load_be16(p + 6) & INDEX_HEADER_CONTINUES) != 0;
    uint32_t count = load_be32(p + 8);
    size_t pos = 12;
    for (uint32_t i = 0; i < count; ++i) {
        // pos never passes len, so the subtraction cannot wrap; adding a length from the payload
        // to pos instead could overflow where size_t has 32 bits.
        if (len - pos < 8) {
            *error = "index header entry " + std::to_string(i) + " is truncated";
            return false;
        }
        uint32_t id = load_be32(p + pos);
        uint32_t vlen = load_be32(p + pos + 4);
        pos += 8;
        if (len - pos < vlen) {
            *error = "index header entry " + std::to_string(i) + " runs past the payload";
            return false;
        }
        // Entries stay in the caller's list even when a later one makes the decoding fail.
        entries->push_back(IndexMetaEntry{id, std::string(reinterpret_cast<const char*>(p + pos), vlen)});
        pos += vlen;
    }
    return true;
}
