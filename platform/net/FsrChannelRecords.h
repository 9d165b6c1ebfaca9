// Records the session receives and forwards without reading more than a word or two; their layout
// belongs to the message channel. Integers are 64-bit words in host order, strings NUL-terminated
// pointers that may be null.
#pragma once

#include <cstddef>
#include <cstdint>

// FSR_MSG_SNAP_SRC_PATH: ten words; the session sets word 1 to 1; word 5 is the path.
struct FSRSnapSrcPath {
    uint64_t word0;
    uint64_t word1;
    uint64_t word2;
    uint64_t word3;
    uint64_t word4;
    char* path;  // 5
    uint64_t word6;
    uint64_t word7;
    uint64_t word8;
    uint64_t word9;
};
static_assert(sizeof(FSRSnapSrcPath) == 80, "FSRSnapSrcPath is ten words");
static_assert(offsetof(FSRSnapSrcPath, path) == 40, "path is word 5");

// FSR_MSG_SNAP_SRC_PATH_ARRAY: 32 bytes; the count is the u32 at byte 16.
struct FSRSnapSrcPathArray {
    uint64_t word0;
    uint64_t word1;
    uint32_t count;
    uint32_t pad;
    FSRSnapSrcPath* entries;  // count entries
};
static_assert(sizeof(FSRSnapSrcPathArray) == 32, "FSRSnapSrcPathArray is 32 bytes");
static_assert(offsetof(FSRSnapSrcPathArray, count) == 16, "count at byte 16");

// FSR_MSG_DEST_PATH: received and released unread.
struct FSRDestPath {
    uint64_t index;
    char* path;
};

// FSR_MSG_ARCHIVE_ID: received and released unread.
struct FSRArchiveId {
    uint64_t words[5];
};

// FSR_MSG_RESTORE_VSRESTORE_END and FSR_MSG_RESTORE_VSRESTOREINFO2: received, not read.
struct FSRVirtualServerRestoreEnd {
    uint64_t words[4];
};
struct FSRVirtualServerRestoreInfo {
    uint64_t words[4];
    char* info;
};

// FSR_MSG_NAS_SEEK_ARCHIVE: received, not read; travels as raw bytes.
struct FSRNasSeekArchiveArray {
    uint32_t count;
    uint32_t pad;
    uint64_t words[4];
};
