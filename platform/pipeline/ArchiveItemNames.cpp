/*
 * Reads an item's records forward from the given offset and gathers names until the header run
 * ends, without reading on through the file data. A file header must turn up on the way, or the
 * offset is refused. For items made by ArchiveWriter the header's name can be a shortened path or
 * a hard-link carrier name, so compare a wanted path with the whole list.
 */
#include "pipeline/ArchiveItemNames.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/IndexHeader.h"

bool ArchiveItemNamesAt(const std::string& archivePath, uint64_t offset, std::vector<std::string>* names,
                        std::string* error) {
    names->clear();
    ArchiveFileReader reader;
    if (!reader.open(archivePath)) return *error = reader.error(), false;
    ArchiveRecord rec;
    bool header = false;
    // The item's header run: a pre-header, its file header and the optional headers after it.
    for (uint64_t at = offset; reader.read(at, rec) == ArchiveReadResult::Ok; at = rec.next) {
        const unsigned char* payload = rec.buffer.data() + ARCHIVE_BUFFER_HEADER_SIZE;
        if (rec.type == PL_FS_HDR) {
            if (header) break;  // the next item's
            // The name's bytes are the same in either byte order.
            constexpr size_t nameAt = offsetof(RKFileHeader, h_filename);
            // The name may fill its field or its record without a terminator, so strnlen stops at
            // room. A record too short to reach the name has room 0 and gives an empty name.
            const size_t room =
                rec.length > nameAt ? std::min<size_t>(rec.length - nameAt, sizeof(RKFileHeader::h_filename)) : 0;
            const char* name = reinterpret_cast<const char*>(payload + nameAt);
            names->emplace_back(name, strnlen(name, room));
            header = true;
        } else if (rec.type == PL_FS_OPT_HDR2) {
            const char* name = reinterpret_cast<const char*>(payload);
            names->emplace_back(name, strnlen(name, rec.length));
        } else if (rec.type == PL_FS_INDEX_HDR) {
            std::vector<IndexMetaEntry> meta;
            bool more = false;
            std::string why;
            if (DecodeIndexHeader(payload, rec.length, &meta, &more, &why))
                for (const IndexMetaEntry& m : meta)
                    if (m.id == INDEX_META_REAL_PATH) names->push_back(m.value);
        } else if (rec.type != PL_FS_PREHDR && rec.type != PL_FS_OPT_HDR) {
            // Another record type ends the run; if it comes first, as with an offset inside an
            // item's data, header is still false.
            break;
        }
    }
    if (!header) {
        *error = archivePath + ": no item header at offset " + std::to_string(offset) +
                 (reader.error().empty() ? std::string() : " (" + reader.error() + ")");
        return false;
    }
    return true;
}
