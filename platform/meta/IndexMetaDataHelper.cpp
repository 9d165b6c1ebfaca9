/*
 * Gathers index entries over successive buffers and delivers them once a buffer without the
 * continuation flag arrives. Until then parseBuffer() also answers 0 but leaves msg untouched, so
 * callers tell the two cases apart with isMultiBuffer().
 */
#include "meta/IndexMetaDataHelper.h"

namespace IdxMetadata {
bool IdxMetaData::find(uint32_t id, std::string& value) const {
    for (const auto& e : entries) {
        if (e.id == id) {
            value = e.value;
            return true;
        }
    }
    return false;
}

bool IdxMetaData::hasRealPath() const {
    std::string v;
    return find(IDXMETA_REAL_PATH, v) && !v.empty();
}

std::string IdxMetaData::realPath() const {
    std::string v;
    // A miss leaves v empty, so an absent path and an empty one look the same.
    find(IDXMETA_REAL_PATH, v);
    return v;
}

bool IdxMetaData::hasOwner() const {
    std::string v;
    return find(IDXMETA_OWNER, v) && find(IDXMETA_GROUP, v);
}
}  // namespace IdxMetadata

int IndexMetaDataHelper::parseBuffer(ParseBufferParams& params, IdxMetadata::IdxMetaData& msg) {
    std::vector<IndexMetaEntry> got;
    bool continues = false;
    std::string why;
    if (params.buffer == nullptr || !DecodeIndexHeader(params.buffer, params.length, &got, &continues, &why)) {
        // One bad buffer also discards the pieces from earlier buffers of the item.
        reset();
        return -1;
    }
    for (auto& e : got) m_pending.emplace_back(e.id, std::move(e.value));
    m_multiBuffer = continues;
    if (!continues) {
        msg.entries = std::move(m_pending);
        // A moved-from vector has no guaranteed content; clearing it keeps this item's entries out
        // of the next.
        m_pending.clear();
        params.entries = msg.entries;
        params.values.clear();
        for (const auto& e : msg.entries) params.values.push_back(e.value);
    }
    return 0;
}

void IndexMetaDataHelper::reset() {
    m_pending.clear();
    m_multiBuffer = false;
}
