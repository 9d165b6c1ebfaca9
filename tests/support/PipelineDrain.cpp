/*
 * Collects an archive's buffer stream into owned copies and regroups them into items that tests
 * can compare. DrainArchive does the reading and releases each buffer once it is copied;
 * ParseItems works on those copies alone, so it can run after the archive is gone. SendToHead is
 * the other direction, a request to the restore head.
 */
#include "PipelineDrain.h"

#include <cstring>

#include "PipelineBuffer.h"

DrainResult DrainArchive(FsRestoreArchive& archive, int maxReads) {
    DrainResult r;
    for (int i = 0; i < maxReads; ++i) {
        ReadBufArgs_t args;
        ReadBufRet_t ret;
        if (!archive.readBuffer(&args, &ret)) {
            // Buffers read before the failure stay in the result, with closed still false.
            r.readFailed = true;
            r.readError = ret.error;
            return r;
        }
        if (!ret.buffer) continue;
        DrainedBuffer b;
        b.type = ret.type;
        const auto* p = static_cast<const unsigned char*>(ret.buffer);
        // Copied before freeBuffer, after which the archive's memory must not be read. The payload
        // is cut by the size readBuffer returned, while headerLength comes from the buffer's own
        // header, so a test can compare the two.
        b.payload.assign(p + PL_BUFFER_HEADER_SIZE, p + PL_BUFFER_HEADER_SIZE + ret.size);
        b.headerLength = PipelineBufferPayloadLength(ret.buffer);
        b.storedBytes = PipelineBufferStoredBytes(ret.buffer);
        b.archiveFileId = PipelineBufferArchiveFileId(ret.buffer);
        FreeBufArgs_t f;
        archive.freeBuffer(&f);
        r.buffers.push_back(std::move(b));
        if (ret.type == PL_FS_CLOSE_AFILE) {
            r.closed = true;
            return r;
        }
    }
    // Reached when maxReads ran out: neither closed nor readFailed is set.
    return r;
}

// Without a record the message goes out with no body and length has no effect.
bool SendToHead(CHbNetwork* head, uint64_t type, void* record, uint32_t length) {
    hbsDatabuf buf(record, length);
    bool timedOut = false;
    return head->SendXDRMessage(type, record ? &buf : nullptr, 0, -1, &timedOut) == 0;
}

#include "ByteOrder.h"
#include "pipeline/IndexHeader.h"

std::vector<ParsedItem> ParseItems(const std::vector<DrainedBuffer>& buffers) {
    std::vector<ParsedItem> items;
    ParsedItem* cur = nullptr;
    for (const auto& b : buffers) {
        if (b.type == PL_FS_HDR) {
            items.emplace_back();
            // Taken anew after each emplace_back, since growing the vector can move the items.
            cur = &items.back();
            // An undecodable header still leaves an item in the list, with an empty path, and the
            // buffers that follow are added to it.
            if (!DecodeRKFileHeader(b.payload.data(), b.payload.size(), &cur->header)) continue;
            cur->path = cur->header.h_filename;
            continue;
        }
        // Skips what comes before the first header or between an end of item and the next header.
        if (!cur || cur->ended) continue;
        switch (b.type) {
        case PL_FS_OPT_HDR2:
            cur->linkNames.emplace_back(reinterpret_cast<const char*>(b.payload.data()),
                                        strnlen(reinterpret_cast<const char*>(b.payload.data()), b.payload.size()));
            break;
        case PL_FS_OPT_HDR:
            cur->hasAcl = cur->acl.decodeOptHeader(b.payload.data(), b.payload.size(), &cur->aclError);
            break;
        case PL_FS_INDEX_HDR: {
            std::vector<IndexMetaEntry> entries;
            bool more = false;
            std::string why;
            if (DecodeIndexHeader(b.payload.data(), b.payload.size(), &entries, &more, &why))
                for (const auto& e : entries)
                    if (e.id == INDEX_META_REAL_PATH) cur->path = e.value;
            break;
        }
        case PL_DATA:
            cur->data.append(reinterpret_cast<const char*>(b.payload.data()), b.payload.size());
            if (b.payload.size() > cur->largestData) cur->largestData = static_cast<uint32_t>(b.payload.size());
            break;
        case PL_HOLE: {
            // The offset is the data length before the zeros are added: after 3 data bytes, a hole
            // of 4096 is noted as (3, 4096) and data grows to 4099, so later bytes land at their
            // file offset. A payload under 4 bytes counts as a hole of length 0.
            uint32_t len = b.payload.size() >= 4 ? load_be32(b.payload.data()) : 0;
            cur->holes.emplace_back(cur->data.size(), len);
            cur->data.append(len, '\0');
            break;
        }
        case PL_FS_EOF: cur->ended = true; break;
        default: break;
        }
    }
    return items;
}
