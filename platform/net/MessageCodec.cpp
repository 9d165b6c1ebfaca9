/*
 * Turns a sender's message into a Payload that no longer depends on the sender's memory.
 * CopyMessage picks the copy by message type: plain copies a fixed record byte for byte, seekArray
 * copies a record holding a container of entries, and raw copies a run of bytes. A copied record
 * at first still holds the sender's pointers, so most cases then replace each string pointer with
 * a duplicate. The Payload's record, strings and raw storage depend on each other and must live
 * and die together.
 */
#include "net/MessageCodec.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "net/FsrChannelRecords.h"

namespace fsrnet {

// The result stays valid as long as p: when p.strings grows, the owning pointers move but the
// characters do not.
char* KeepString(Payload& p, const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), s, n + 1);
    // Taken before the move below, which leaves copy null.
    char* result = copy.get();
    p.strings.push_back(std::move(copy));
    return result;
}

namespace {

// The duplicate comes from malloc, so it is released with free, unlike KeepString's arrays, which
// p.strings deletes.
char* cdup(const char* s) { return s ? strdup(s) : nullptr; }

// Reads sizeof(T) bytes whatever length the sender gave, so data must point at a whole T. Pointers
// inside the record are still the sender's on return; the caller replaces them.
template <class T>
std::unique_ptr<Payload> plain(uint64_t type, const void* data) {
    static_assert(std::is_trivially_copyable<T>::value, "byte-copied record");
    auto p = std::make_unique<Payload>();
    p->type = type;
    auto rec = std::make_shared<T>();
    memcpy(static_cast<void*>(rec.get()), data, sizeof(T));
    p->record = rec;
    p->size = sizeof(T);
    return p;
}

// An unchecked cast: T must be the very type the record was created with.
template <class T>
T* rec(Payload& p) {
    return static_cast<T*>(p.record.get());
}

template <class Array>
std::unique_ptr<Payload> seekArray(uint64_t type, const void* data) {
    const auto* src = static_cast<const Array*>(data);
    auto p = std::make_unique<Payload>();
    p->type = type;
    auto copy = std::make_shared<Array>();
    copy->entries = src->entries;  // the names are duplicated right below
    p->record = copy;
    p->size = sizeof(Array);
    // Makes ReceiveXDRMessage hand out a pointer to this record; a memcpy into the caller's block
    // would duplicate the container's internals.
    p->plain = false;
    return p;
}

std::unique_ptr<Payload> raw(uint64_t type, const void* data, uint32_t length) {
    auto p = std::make_unique<Payload>();
    p->type = type;
    // With no bytes to carry, record stays null and the receiver sees length 0.
    if (!data || !length) return p;
    // The record points into raw, which lives as long as the payload.
    p->raw.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
    // The deleter does nothing because p->raw owns the bytes. Resizing raw after this could move
    // them and leave record dangling.
    p->record = std::shared_ptr<void>(p->raw.data(), [](void*) {});
    p->size = length;
    return p;
}

}  // namespace

std::unique_ptr<Payload> CopyMessage(uint64_t type, const void* data, uint32_t length) {
    if (!data) {
        auto p = std::make_unique<Payload>();
        p->type = type;
        return p;
    }
    std::unique_ptr<Payload> p;
    switch (type) {
    case FSR_MSG_INIT_DATA: {
        p = plain<FSRInitData>(type, data);
        auto* r = rec<FSRInitData>(*p);
        // Walks the addresses of the pointer fields, so each one is overwritten in place; null
        // strings stay null.
        for (char** s : {&r->srcClientName, &r->destClientName, &r->subclientName, &r->str13, &r->str14, &r->extraKey,
                         &r->extraValue, &r->options})
            *s = KeepString(*p, *s);
        break;
    }
    case FSR_MSG_INIT_DATA_VER2: p = plain<FSRInitDataVer2>(type, data); break;
    case FSR_MSG_SET_PARAMS:
        p = plain<FSRSetParams>(type, data);
        rec<FSRSetParams>(*p)->destPath = KeepString(*p, rec<FSRSetParams>(*p)->destPath);
        break;
    case FSR_MSG_SRC_PATH:
        p = plain<FSRSrcPath>(type, data);
        rec<FSRSrcPath>(*p)->path = KeepString(*p, rec<FSRSrcPath>(*p)->path);
        break;
    case FSR_MSG_RESTORE_ITEM:
        p = plain<FSRRestoreItem>(type, data);
        rec<FSRRestoreItem>(*p)->name = KeepString(*p, rec<FSRRestoreItem>(*p)->name);
        break;
    case FSR_MSG_PROGRESS_REPORT_5_9:
        p = plain<FSRProgressReport_5_9>(type, data);
        rec<FSRProgressReport_5_9>(*p)->subclientName = KeepString(*p, rec<FSRProgressReport_5_9>(*p)->subclientName);
        break;
    case FSR_MSG_PROGRESS_REPORT_11_14:
        p = plain<FSRProgressReport_11_14>(type, data);
        rec<FSRProgressReport_11_14>(*p)->base.subclientName =
            KeepString(*p, rec<FSRProgressReport_11_14>(*p)->base.subclientName);
        break;
    case FSR_GET_META_DATA_FOLDER:
    case FSR_MSG_METADATA_FOLDER:
        p = plain<FSRMetaDataFolder>(type, data);
        rec<FSRMetaDataFolder>(*p)->folder = KeepString(*p, rec<FSRMetaDataFolder>(*p)->folder);
        break;
    case FSR_MSG_ERROR_REPORT:
    case FSR_MSG_ERROR_REPORT_7_0:
        p = plain<FSRErrorReport>(type, data);
        rec<FSRErrorReport>(*p)->path = KeepString(*p, rec<FSRErrorReport>(*p)->path);
        break;
    case FSR_MSG_OPEN_ARCHIVE: p = plain<FSROpenArchive>(type, data); break;
    case FSR_MSG_PRE_OPEN_ARCHIVE:
        p = plain<FSRPreOpenArchive>(type, data);
        rec<FSRPreOpenArchive>(*p)->reservedOptions = KeepString(*p, rec<FSRPreOpenArchive>(*p)->reservedOptions);
        break;
    case FSR_MSG_PROBE_RST_HEAD: p = plain<FSRProbeRstHead>(type, data); break;
    case FSR_MSG_OPEN_CHUNK: {
        // The record and the data that follows it (its length in word 10).
        FSROpenChunk chunk;
        memcpy(static_cast<void*>(&chunk), data, sizeof chunk);
        uint32_t total = static_cast<uint32_t>(sizeof chunk);
        // Testing length > total first keeps the unsigned subtraction from wrapping. If word 10
        // announces 100 bytes and 150 follow the record, 100 are copied; if only 60 follow, the
        // record goes alone.
        if (length > total && length - total >= chunk.followingDataLength()) total += chunk.followingDataLength();
        p = raw(type, data, total);
        break;
    }
    case FSR_MSG_SEEK_TO_OFFSET: {
        p = seekArray<FSRSeekArchiveArray>(type, data);
        for (auto& e : rec<FSRSeekArchiveArray>(*p)->entries) e.name = cdup(e.name);
        break;
    }
    case FSR_MSG_SEEK_TO_OFFSET_10: {
        p = seekArray<FSRSeekArchiveArray_10>(type, data);
        for (auto& e : rec<FSRSeekArchiveArray_10>(*p)->entries) {
            e.linkName = cdup(e.linkName);
            e.path = cdup(e.path);
        }
        break;
    }
    case FSR_MSG_SEEK_TO_OFFSET_10_V2: {
        p = seekArray<FSRSeekArchiveArray_10_V2>(type, data);
        for (auto& e : rec<FSRSeekArchiveArray_10_V2>(*p)->entries) {
            e.base.linkName = cdup(e.base.linkName);
            e.base.path = cdup(e.base.path);
        }
        break;
    }
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK: {
        p = std::make_unique<Payload>();
        p->type = type;
        // Uses the copy constructor instead of plain, hence plain = false below.
        auto copy = std::make_shared<FSRArchFileIdArray>(*static_cast<const FSRArchFileIdArray*>(data));
        p->record = copy;
        p->size = sizeof(FSRArchFileIdArray);
        p->plain = false;
        break;
    }
    case FSR_MSG_SNAP_SRC_PATH:
        p = plain<FSRSnapSrcPath>(type, data);
        rec<FSRSnapSrcPath>(*p)->path = KeepString(*p, rec<FSRSnapSrcPath>(*p)->path);
        break;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY: {
        p = plain<FSRSnapSrcPathArray>(type, data);
        auto* r = rec<FSRSnapSrcPathArray>(*p);
        if (r->count && r->entries) {
            // Sized once, before any pointer into it is taken: 3 entries need 3 * 80 = 240 bytes.
            // The record's entries pointer leads here, even after the record is copied into a
            // receiver's block.
            p->raw.resize(sizeof(FSRSnapSrcPath) * r->count);
            memcpy(p->raw.data(), r->entries, p->raw.size());
            auto* copies = reinterpret_cast<FSRSnapSrcPath*>(p->raw.data());
            for (uint32_t i = 0; i < r->count; ++i) copies[i].path = KeepString(*p, copies[i].path);
            r->entries = copies;
        } else {
            // Count and pointer are cleared together, so a receiver never finds a count without
            // entries.
            r->count = 0;
            r->entries = nullptr;
        }
        break;
    }
    case FSR_MSG_DEST_PATH:
        p = plain<FSRDestPath>(type, data);
        rec<FSRDestPath>(*p)->path = KeepString(*p, rec<FSRDestPath>(*p)->path);
        break;
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
        p = plain<FSRVirtualServerRestoreInfo>(type, data);
        rec<FSRVirtualServerRestoreInfo>(*p)->info = KeepString(*p, rec<FSRVirtualServerRestoreInfo>(*p)->info);
        break;
    // Pointers inside such bytes would not be followed or duplicated, so a type whose record holds
    // strings needs its own case.
    default: p = raw(type, data, length); break;
    }
    return p;
}

}  // namespace fsrnet
