// Message codes exchanged with the restore controller and the restore head (the 0x18000000 family).
#pragma once

#include <cstdint>

#include "FsrMessageIds.h"  // FSR_CAUSE_*, which FsrCauseOfErrno answers

// X-macro table: name and value. Direction and record are noted beside each code.
#define FSR_MESSAGE_TABLE(X)                                                                       \
    X(FSR_MSG_INIT_DATA, 0x18000001)                 /* in: FSRInitData */                         \
    X(FSR_MSG_OPEN_ARCHIVE, 0x18000002)              /* in, head: FSROpenArchive */                \
    X(FSR_MSG_CLOSE_ARCHIVE, 0x18000004)             /* in, head */                                \
    X(FSR_MSG_RESTORE_END, 0x18000005)               /* in, head, out */                           \
    X(FSR_MSG_SUCCESS, 0x18000006)                   /* out */                                     \
    X(FSR_MSG_RESTART_INFO, 0x18000007)              /* in */                                      \
    X(FSR_MSG_FAILURE, 0x18000008)                   /* out */                                     \
    X(FSR_MSG_READ_ALL, 0x1800000c)                  /* in, head */                                \
    X(FSR_MSG_SRC_PATH, 0x1800000d)                  /* in, out: FSRSrcPath */                     \
    X(FSR_MSG_SET_PARAMS, 0x1800000e)                /* in: FSRSetParams */                        \
    X(FSR_MSG_WAIT_ARCHIVE_CLOSED, 0x1800000f)       /* in, out */                                 \
    X(FSR_MSG_RESTORE_ITEM, 0x18000013)              /* out: FSRRestoreItem */                     \
    X(FSR_MSG_REBOOT_REQUIRED, 0x18000014)           /* out */                                     \
    X(FSR_MSG_HI_WATER_MARK, 0x18000015)             /* out */                                     \
    X(FSR_MSG_LO_WATER_MARK, 0x18000016)             /* out */                                     \
    X(FSR_MSG_STOP, 0x18000017)                      /* in, head */                                \
    X(FSR_MSG_DEST_PATH, 0x18000022)                 /* in: FSRDestPath */                         \
    X(FSR_MSG_KEEPALIVE, 0x18000031)                 /* in, head */                                \
    X(FSR_MSG_ARCHIVE_ID, 0x18000036)                /* in: FSRArchiveId */                        \
    X(FSR_MSG_OPEN_CHUNK, 0x18000045)                /* in, head: FSROpenChunk */                  \
    X(FSR_MSG_PROGRESS_REPORT_5_9, 0x18000046)       /* out: FSRProgressReport_5_9 */              \
    X(FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, 0x1800004c) /* in: FSRArchFileIdArray */                  \
    X(FSR_MSG_ERROR_REPORT_7_0, 0x1800004d)          /* in: FSRErrorReport with the item's path */ \
    X(FSR_MSG_PROGRESS_REPORT_11_14, 0x18000059)     /* out: FSRProgressReport_11_14 */            \
    X(FSR_MSG_FATAL_ERROR, 0x18000078)               /* out */                                     \
    X(FSR_GET_META_DATA_FOLDER, 0x18000079)          /* in: FSRMetaDataFolder */                   \
    X(FSR_MSG_METADATA_FOLDER, 0x1800007a)           /* out: FSRMetaDataFolder */                  \
    X(FSR_JOB_START, 0x1800007b)                     /* in: the payload object itself */           \
    X(FSR_JOB_END, 0x1800007c)                       /* in: the payload object itself */           \
    X(FSR_MSG_PRE_OPEN_ARCHIVE, 0x1800007d)          /* in: FSRPreOpenArchive */                   \
    X(FSR_MSG_SNAP_SRC_PATH, 0x1800007f)             /* in, head: FSRSnapSrcPath */                \
    X(FSR_MSG_SNAP_SRC_PATH_ARRAY, 0x18000081)       /* in, head: FSRSnapSrcPathArray */           \
    X(FSR_MSG_RESTORE_VSRESTORE_END, 0x1800008b)     /* in: FSRVirtualServerRestoreEnd */          \
    X(FSR_MSG_RESTORE_VSRESTOREINFO2, 0x1800008f)    /* in: FSRVirtualServerRestoreInfo */         \
    X(FSR_MSG_NAS_SEEK_ARCHIVE, 0x18000094)          /* in: FSRNasSeekArchiveArray */              \
    X(FSR_MSG_SEEK_TO_OFFSET, 0x18000095)            /* in, head: FSRSeekArchiveArray */           \
    X(FSR_MSG_ERROR_REPORT, 0x18000096)              /* out: FSRErrorReport */                     \
    X(FSR_MSG_INIT_DATA_VER2, 0x18000098)            /* in: FSRInitDataVer2 */                     \
    X(FSR_MSG_SEEK_TO_OFFSET_10, 0x18000099)         /* in, head: FSRSeekArchiveArray_10 */        \
    X(FSR_MSG_START_VM_REPLICATION, 0x1800009e)      /* in */                                      \
    X(FSR_MSG_PROBE_RST_HEAD, 0x1800009f)            /* head: FSRProbeRstHead */                   \
    X(FSR_MSG_DISTRIBUTED_TASKID, 0x180000a0)        /* in: signed 32-bit task id */               \
    X(FSR_MSG_SEEK_TO_OFFSET_10_V2, 0x180000a2)      /* in: FSRSeekArchiveArray_10_V2 */

enum : uint64_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): an X-macro: the argument is a name, not an expression
#define FSR_MSG_ENUM(name, value) name = value,
    FSR_MESSAGE_TABLE(FSR_MSG_ENUM)
#undef FSR_MSG_ENUM
};

// Lowest and highest code the session's queue recognises; anything outside is unrecognised.
constexpr uint64_t FSR_MSG_FIRST = FSR_MSG_OPEN_ARCHIVE;
constexpr uint64_t FSR_MSG_LAST = FSR_MSG_SEEK_TO_OFFSET_10_V2;

// Printable name of a message code for logs; "FSR_MSG_UNKNOWN" for a code not in the table.
const char* FsrMessageName(uint64_t type);

// The cause of a failed file-system call on the destination, by its errno; none when the errno
// says nothing a person could act on.
uint32_t FsrCauseOfErrno(int err);

// An item's failure by the errno of the call that failed: code is the item's code unless the
// errno says that no room is left (then the full-disk code), with the cause FsrCauseOfErrno gives.
struct FsrErrnoFailure {
    uint32_t code;
    uint32_t cause;
};
FsrErrnoFailure FsrFailureOfErrno(int err, uint32_t code);
