// Identifiers of the product's message catalogue (the 0x17... and 0x1c... families) that the engine
// raises as events, pending causes and per-item error codes. The catalogue texts are keyed by these
// names too (events/EvEvent.cpp).
#pragma once

#include <cstdint>

// Reserved item codes: nothing is recorded for the item.
constexpr uint32_t FSR_CODE_NOT_RECORDED = 99999;
constexpr uint32_t FSR_CODE_NOT_RECORDED_MISSING = 99998;

constexpr uint32_t FSR_ERR_PIPELINE_READ = 0x1700000a;         // messages could not be read from the pipeline
constexpr uint32_t FSR_ERR_NO_MEMORY = 0x1700000b;             // restore object or session part not allocated
constexpr uint32_t FSR_ERR_UNKNOWN_BUFFER = 0x1700000c;        // a pipeline buffer of an unknown type
constexpr uint32_t FSR_ERR_UNRECOGNIZED_MESSAGE = 0x1700000e;  // a request the session does not take
constexpr uint32_t FSR_ERR_INVALID_MODE = 0x1700000f;          // item type outside the known file types
constexpr uint32_t FSR_ERR_WRITE = 0x17000012;                 // write error on the destination file
constexpr uint32_t FSR_ERR_CLOSE_STEP = 0x17000014;            // ownership, mode or close-time step failed
constexpr uint32_t FSR_ERR_CREATE = 0x17000017;                // open, create or post-open of the item failed
constexpr uint32_t FSR_ERR_QUEUE_SEMAPHORE = 0x17000028;       // a request-queue semaphore cannot be made
constexpr uint32_t FSR_ERR_INIT_DATA_RECEIVE = 0x17000029;     // the first request was not the init data
constexpr uint32_t FSR_ERR_THREAD_START = 0x1700002a;          // a session thread cannot be started
constexpr uint32_t FSR_ERR_NO_DESTINATION = 0x1700002d;        // raw device missing or not overwritable, or no path
constexpr uint32_t FSR_ERR_BAD_PATH = 0x1700002e;              // no destination for the name, or an unsafe name
constexpr uint32_t FSR_ERR_RESTART_INFO = 0x17000035;          // the restart-info file cannot be initialised
constexpr uint32_t FSR_ERR_NO_RESULTS_DIR = 0x17000036;        // no job-results directory for the client
constexpr uint32_t FSR_ERR_STRIP_LEVELS = 0x17000039;          // path cannot be stripped
constexpr uint32_t FSR_ERR_IMPERSONATION = 0x1700003b;         // switching to the restore user failed
constexpr uint32_t FSR_ERR_RESTORE_FAILED = 0x1700003e;        // the item failed (the catalogue's general text)
constexpr uint32_t FSR_ERR_TIMES_STILL_APPLY = 0x1700003f;     // item error after which its times are still set
constexpr uint32_t FSR_ERR_NOT_NEWER = 0x17000040;             // the item on disk is newer; skipped
constexpr uint32_t FCL_ERR_DISK_FULL = 0x17000046;             // the destination file system is full
constexpr uint32_t FSR_ERR_ACCESS_DENIED = 0x17000047;         // restore user may not write the destination
constexpr uint32_t FSR_ERR_TEXT_BUSY = 0x1700004c;             // the destination file is busy
constexpr uint32_t FSR_ERR_MAPPING = 0x1700005b;               // name not covered by the mapping; skipped
constexpr uint32_t FSR_ERR_TRANSLATE = 0x1700005c;             // name has no destination in the mapping; skipped
constexpr uint32_t FSR_ERR_NOT_ASKED_FOR = 0x17000121;         // name under no source path: not asked for; skipped
constexpr uint32_t FSR_ERR_ENGINE_NAME = 0x1700013a;           // a name the engine makes for itself; skipped
constexpr uint32_t FSR_ERR_NO_MAPPING_FILE = 0x1700005d;       // job requires a mapping file that is missing
constexpr uint32_t FSR_ERR_ARCHIVE_READ = 0x1700005e;          // the item could not be read from the archive
constexpr uint32_t FSR_EVT_ACL_UNSUPPORTED = 0x1700005f;       // ACLs unsupported here or the blob is foreign
constexpr uint32_t FSR_ERR_ACL_APPLY = 0x17000060;             // ACLs or attributes could not be applied
constexpr uint32_t FSR_ERR_SKIPPED = 0x17000065;               // not restored: link not completed, or not present
constexpr uint32_t FSR_MSG_ID_RESULT_DETAIL = 0x17000070;      // lead of the brackets of an item not restored
constexpr uint32_t FSR_MSG_ID_RESULT_NOTE = 0x1700013b;        // lead of the brackets of an item restored
constexpr uint32_t FSR_ERR_SYNC_CONFLICT_NAME = 0x17000071;    // restored under a sync-conflict name
constexpr uint32_t FSR_ERR_STUB_NOT_RESTORABLE = 0x17000072;   // stubs were not restored
constexpr uint32_t FSR_ERR_RESTORE_USER = 0x17000073;          // the restore-as user cannot be used
constexpr uint32_t FSR_ERR_JOB_FAILED_ITEMS = 0x17000074;      // a file-system job with failures and no success
constexpr uint32_t FSR_ERR_NO_SNAPSHOT = 0x17000075;           // no snapshot of the archive file to revert to
constexpr uint32_t FSR_ERR_NO_PHOTO = 0x17000076;              // the item names no photo; nothing to restore
constexpr uint32_t FSR_ERR_RENAMED = 0x17000077;               // restored with a different name
constexpr uint32_t FSR_ERR_PART_KEPT = 0x1700011a;       // restored; something it replaced, or found, is kept beside it
constexpr uint32_t FSR_ERR_LEFTOVER_KEPT = 0x1700011f;   // restored; what the job found beside it is left (named)
constexpr uint32_t FSR_ERR_LOG_NOT_LISTED = 0x17000131;  // restored; its name cannot go into the log list
constexpr uint32_t FSR_ERR_DEST_NOT_EMPTY = 0x17000078;  // destination not empty under prevent overwrite
constexpr uint32_t FSR_ERR_CLOUD_CONNECTION = 0x1700008a;     // connection to the cloud storage failed
constexpr uint32_t FSR_ERR_CLOUD_RESTORE = 0x1700008b;        // the item could not be restored to the cloud
constexpr uint32_t FSR_ERR_NOT_OVERWRITTEN = 0x1700008c;      // item exists and the job does not overwrite it
constexpr uint32_t FSR_ERR_VALIDATION_FAILED = 0x17000091;    // a validate-only job found failed items
constexpr uint32_t FSR_ERR_VALIDATED_ONLY = 0x17000094;       // the item was validated only
constexpr uint32_t FSR_ERR_ACL_PASSTHROUGH = 0x170000a7;      // item skipped by the ACL pass-through rule
constexpr uint32_t FSR_ERR_NO_READ_PERMISSION = 0x170000ad;   // the restore user may not read the item
constexpr uint32_t FSR_CODE_SKIPPED_BY_RULE = 0x170000b1;     // the item was skipped by a rule
constexpr uint32_t FSR_MSG_VM_SKIPPED = 0x170000b2;           // text: the virtual machine skipped the item
constexpr uint32_t FSR_ERR_AUTOMOUNT_MANAGER = 0x170000b5;    // the share auto-mount manager was not created
constexpr uint32_t FSR_ERR_AUTOMOUNT_SRC = 0x170000b6;        // a source path's share was not mounted
constexpr uint32_t FSR_ERR_AUTOMOUNT_DEST = 0x170000b7;       // a share was not mounted or not translated
constexpr uint32_t FSR_ERR_FACTORY_CREATE = 0x1c000080;       // the objects factory could not be made
constexpr uint32_t FSR_ERR_INSUFFICIENT_MEMORY = 0x1c000082;  // insufficient memory for process execution
constexpr uint32_t FSR_ERR_LOST_CONNECTIVITY = 0x1c0000dd;    // index-cache archive open lost the connection
constexpr uint32_t FSR_EVT_UFSDUMP_LEFT = 0x18000030;         // a ufsdump image was left on disk
constexpr uint32_t FSR_EVT_ARCHIVE_NOT_OPENED = 0x18000032;   // an archive file was not opened; the job goes on
constexpr uint32_t FSR_ERR_SYNC_LOCK_TIMEOUT = 0x3e0000b6;    // another sync operation holds the sync lock
constexpr uint32_t FSR_ERR_DEST_HELD = 0x1700013c;            // a running job restores into the same destination

// Causes that an item's result names beside its code (their texts are in the events catalogue).
// The code says what happened to the item; the cause says why, where the engine knows it.
enum : uint32_t {
    FSR_CAUSE_NONE = 0,
    FSR_CAUSE_LINK_OUTSIDE = 0x170000c1,     // a symbolic link on the path leads outside the destination
    FSR_CAUSE_RESTORED_LINK = 0x170000c2,    // a link the job restored (or kept at a folder's name) is on the path
    FSR_CAUSE_NO_PERMISSION = 0x170000c3,    // permission denied at the destination
    FSR_CAUSE_READ_ONLY = 0x170000c4,        // the destination file system is read-only
    FSR_CAUSE_NOT_A_FOLDER = 0x170000c5,     // something other than a folder is on the item's path
    FSR_CAUSE_FOLDER_IN_PLACE = 0x170000c6,  // a folder is where the item goes
    FSR_CAUSE_DISK_FULL = 0x170000c7,        // no space or quota left
    FSR_CAUSE_NAME_TOO_LONG = 0x170000c8,    // a name the file system cannot hold
    FSR_CAUSE_SOCKET_SETTING = 0x170000c9,   // sockets are skipped unless nRestoreSockets asks for them
    FSR_CAUSE_NOT_AT_DEST = 0x170000ca,      // only existing items are restored, and this one is missing
    FSR_CAUSE_LINK_NOT_DONE = 0x170000cb,    // a hard link of a group whose first file was not restored
    FSR_CAUSE_LINK_NOT_NEWER = 0x170000cc,   // the link's name holds an item that is not older
    FSR_CAUSE_IO_ERROR = 0x170000cd,         // the destination reported an input/output error
    FSR_CAUSE_DEVICE_SETTING = 0x170000ce,   // device nodes and FIFOs are made only when the settings say so
    FSR_CAUSE_NO_OVERWRITE = 0x170000cf,     // the item exists and the job does not overwrite
    FSR_CAUSE_DENY_LIST = 0x170000d0,        // the agent's own backup deny list is never restored over
    FSR_CAUSE_TOO_MANY_OPEN = 0x170000d1,    // the process or the system has too many files open
    FSR_CAUSE_TOO_MANY_LINKS = 0x170000d2,   // the file has as many hard links as the file system allows
    FSR_CAUSE_MOUNT_BELOW = 0x170000d3,      // another file system is mounted where the job would remove
    FSR_CAUSE_CROSS_DEVICE = 0x170000d4,     // the file system refused a rename or link across file systems
    FSR_CAUSE_UNTRUSTED_LINK = 0x170000e4,   // a link another user could have made leads to a device
    FSR_CAUSE_FOREIGN_LINK = 0x170000ea,     // one who could have put a link may not write where it leads
    FSR_CAUSE_LINKED_FOLDER = 0x170000eb,    // a folder's name is a link, followed; both kept as found
    FSR_CAUSE_ACL_ONLY_OTHER = 0x170000f1,   // an ACL-only job found another kind of item, or a file with other names
    FSR_CAUSE_COMPANION_KEPT = 0x170000f6,   // a macOS item's companion file is kept, and the item with it
    FSR_CAUSE_COMPANION_TAKEN = 0x17000141,  // a macOS item's companion name is an archived item's of the job
    FSR_CAUSE_NOT_A_STUB = 0x17000101,       // a stubs-only job found an item that is not a stub
    FSR_CAUSE_STUBS_ONLY_MISSING = 0x17000102,    // a stubs-only job restores only over stubs; the item is missing
    FSR_CAUSE_VM_REFUSED = 0x17000103,            // the virtual machine refused the item
    FSR_CAUSE_VM_REFUSED_FOLDER = 0x17000104,     // the virtual machine refused the folder
    FSR_CAUSE_QUOTA = 0x17000105,                 // the disk quota at the destination is used up
    FSR_CAUSE_STOPPED = 0x17000106,               // the job was stopped before the item was whole
    FSR_CAUSE_ARCHIVE_GONE = 0x17000107,          // the archive file holding the item's rest is missing or empty
    FSR_CAUSE_HSM_STATE_FOLDER = 0x17000108,      // the HSM state folder could not be used for the stub
    FSR_CAUSE_OWNER_NEEDS_ROOT = 0x17000109,      // only root may give an item another owner
    FSR_CAUSE_CONTAINER_NOT_IN_JOB = 0x17000122,  // an extent's container is no item of the job and exists
    FSR_CAUSE_FOLDER_KEPT_ASIDE = 0x1700011b,     // what stood at its name is kept beside it (named in the line)
    FSR_CAUSE_STUB_NOT_PLACED = 0x1700010a,       // a stub's copy whose stub this job did not put in place
    FSR_CAUSE_LEFT_BESIDE = 0x1700012c,           // something stays under a temporary name beside it (named)
    FSR_CAUSE_ACL_TOO_LARGE = 0x17000150,         // an ACL with more entries than any Linux file system stores
};
