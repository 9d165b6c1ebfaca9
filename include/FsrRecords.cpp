/*
 * Sets up the records exchanged with the controller, prepares the current item's report, frees the
 * texts owned by seek lists and decodes read-error payloads. FillRestoreItem takes a bounded copy
 * of the header's name, has FillRestoreItemName shorten it into the caller's buffer, and leaves
 * the item pointing at that buffer. Seek lists of three entry types share one release(), which
 * picks the matching freeTexts overload.
 */
#include "FsrRecords.h"

#include "ByteOrder.h"
#include "RKFileHeader.h"

#include <cstdlib>
#include <cstring>

// Records made only of words and pointers start all-zero.
#define FSR_ZERO_CTOR(T) \
    T::T() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

// The memset also clears padding, such as the four bytes after finalReport. A member with its own
// constructor, like a std::string, would be corrupted by it.
FSR_ZERO_CTOR(FSRInitData)
FSR_ZERO_CTOR(FSRInitDataVer2)
FSR_ZERO_CTOR(FSRSetParams)
FSR_ZERO_CTOR(FSRSrcPath)
FSR_ZERO_CTOR(FSRRestoreItem)
FSR_ZERO_CTOR(FSRProgressReport_5_9)
FSR_ZERO_CTOR(FSRProgressReport_11_14)
FSR_ZERO_CTOR(FSRMetaDataFolder)
FSR_ZERO_CTOR(FSRSeekArchive)
FSR_ZERO_CTOR(FSRSeekArchive_10)
FSR_ZERO_CTOR(FSRSeekArchive_10_V2)
FSR_ZERO_CTOR(FSRArchiveFileId)
FSR_ZERO_CTOR(FSRErrorReport)
FSR_ZERO_CTOR(FSRProbeRstHead)
FSR_ZERO_CTOR(FSROpenArchive)
FSR_ZERO_CTOR(FSRPreOpenArchive)
FSR_ZERO_CTOR(FSROpenChunk)
FSR_ZERO_CTOR(subclientFiles)
#undef FSR_ZERO_CTOR

FSRSrcPath::FSRSrcPath(uint64_t i, uint64_t strip, char* p) : index(i), stripLevel(strip), path(p) {}

FSRProbeRstHead::FSRProbeRstHead(uint64_t forwarded) : FSRProbeRstHead() {
    forwardedCount = forwarded;
    one = 1;
}

OpenArgs_t::OpenArgs_t()
    : archiveFileId(0), storagePolicyNumber(0), appNumber(0), fleetId(2), copyPrecedence(0), jobId(0), reserved2(0) {}

void FillRestoreItemName(char* buf, const char* name) {
    constexpr size_t kKeep = 508;
    if (name == nullptr) {
        buf[0] = '\0';
        return;
    }
    size_t len = std::strlen(name);
    // A 1023-character name still fits whole, its terminator taking the last byte.
    if (len < FSR_RESTORE_ITEM_NAME_SIZE) {
        std::memcpy(buf, name, len + 1);
        return;
    }
    // Keep both ends: the start says where the item lives, the end which item it is.
    std::memcpy(buf, name, kKeep);
    std::memcpy(buf + kKeep, "...", 3);
    // With len 1024 the tail starts at index 516, so eight characters drop out; the result is 1019
    // characters plus the terminator.
    std::memcpy(buf + kKeep + 3, name + len - kKeep, kKeep);
    buf[2 * kKeep + 3] = '\0';
}

void FillRestoreItem(FSRRestoreItem* item, const RKFileHeader& header, uint64_t errorCode, char* nameBuf) {
    // The header's name is terminated within its field; bound the read anyway.
    char name[sizeof header.h_filename];
    size_t n = strnlen(header.h_filename, sizeof header.h_filename - 1);
    std::memcpy(name, header.h_filename, n);
    name[n] = '\0';
    FillRestoreItemName(nameBuf, name);
    // Holds the masked mode bit itself, so test it for non-zero, not for 1.
    item->isDir = header.h_mode & RKM_DIR;
    item->name = nameBuf;
    item->mtime = header.h_mtime;
    item->size = header.h_size;
    item->one = 1;
    item->errorCode = errorCode;
    item->zero = 0;
}

namespace {
void freeTexts(FSRSeekArchive& e) {
    std::free(e.name);
    e.name = nullptr;
}
void freeTexts(FSRSeekArchive_10& e) {
    std::free(e.linkName);
    std::free(e.path);
    e.linkName = nullptr;
    e.path = nullptr;
}
void freeTexts(FSRSeekArchive_10_V2& e) { freeTexts(e.base); }
}  // namespace

template <class Entry>
void FSRSeekArrayOf<Entry>::release() {
    // Entries have no destructor that frees texts, so this must precede clear().
    for (Entry& e : entries) freeTexts(e);
    entries.clear();
}

// release() is defined only in this file, so a new entry type needs a freeTexts overload and an
// instantiation here.
template struct FSRSeekArrayOf<FSRSeekArchive>;
template struct FSRSeekArrayOf<FSRSeekArchive_10>;
template struct FSRSeekArrayOf<FSRSeekArchive_10_V2>;

bool DecodeFSRErrorReport(const void* payload, size_t len, FSRErrorReport* out) {
    *out = FSRErrorReport();
    if (payload == nullptr || len < FSR_ERROR_REPORT_WIRE_SIZE) return false;
    const auto* p = static_cast<const unsigned char*>(payload);
    // Low half of a big-endian 64-bit word is its second four bytes.
    auto low32 = [p](size_t off) -> uint64_t { return load_be32(p + off + 4); };
    // Bytes 00 00 00 00 00 00 01 02 give 0x102; the upper four bytes are ignored.
    out->nodeLo = low32(0x00);
    out->itemId2 = low32(0x08);
    out->archFile.word2 = low32(0x20);
    out->archFile.word3 = low32(0x28);
    out->archFile.archiveFileId = low32(0x30);
    out->offset = load_be64(p + 0x38);
    out->path = nullptr;
    out->nodeHi = low32(0x48);
    return true;
}
