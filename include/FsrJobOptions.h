// Bits of the job's option word (FSRSetParams::options). The controller sets them, except where a
// comment says otherwise; bits not named here are not tested by the engine.
#pragma once

#include <cstdint>

constexpr uint64_t FSR_OPT_RESTART = 0x1;                     // keep a restart-info file
constexpr uint64_t FSR_OPT_SKIP_BELOW_RESTART = 0x2;          // skip the items below the restart file number
constexpr uint64_t FSR_OPT_OVERWRITE = 0x4;                   // overwrite unconditionally
constexpr uint64_t FSR_OPT_DEST_GIVEN = 0x8;                  // a destination directory is given (out of place)
constexpr uint64_t FSR_OPT_STRIP = 0x10;                      // strip-level rule of destination paths
constexpr uint64_t FSR_OPT_RESULT_LINES = 0x20;               // report each item: result lines, progress
constexpr uint64_t FSR_OPT_COMPONENT_INDEX = 0x40;            // with FSR_OPT_INDEX_CACHE: component-indexing rule
constexpr uint64_t FSR_OPT_ACL_RESTORE = 0x80;                // ACL option of the restore objects
constexpr uint64_t FSR_OPT_INDEX_CACHE = 0x100;               // index-cache restore
constexpr uint64_t FSR_OPT_SYNTHETIC_FULL = 0x200;            // synthetic full: items keep their backed-up paths
constexpr uint64_t FSR_OPT_NO_ITEM_PROGRESS = 0x800;          // no current-item message, no percent done per item
constexpr uint64_t FSR_OPT_BACKUP_TYPE_0 = 0x2000;            // backup type 0 of FSR_APP_FBR (set from init data)
constexpr uint64_t FSR_OPT_BACKUP_TYPE_1 = 0x4000;            // backup type 1 of FSR_APP_FBR (set from init data)
constexpr uint64_t FSR_OPT_BACKUP_TYPE_2 = 0x8000;            // backup type 2 of FSR_APP_FBR (set from init data)
constexpr uint64_t FSR_OPT_FIRST_STRIP_LEVEL = 0x20000;       // the first source path's strip level serves every item
constexpr uint64_t FSR_OPT_NDMP = 0x100000;                   // NDMP restore
constexpr uint64_t FSR_OPT_LOG_RESTORE = 0x1000000;           // log restore (PostgreSQL log restore with type 125)
constexpr uint64_t FSR_OPT_SPARSE = 0x2000000;                // restore files sparse where possible (also a setting)
constexpr uint64_t FSR_OPT_INDEX_RECONSTRUCTION = 0x4000000;  // index reconstruction (the index database)
constexpr uint64_t FSR_OPT_ACL_ONLY = 0x8000000;              // ACL-only restore: no file data is written
constexpr uint64_t FSR_OPT_DMR = 0x80000000ULL;               // DMR-triggered restore (a recall by the HSM layer)

// Restore-task options (EvRstTask, by id) of the job's restore options.
constexpr uint32_t FSR_TASKOPT_APP_TYPE = 0x2a1e0001;            // application type of the restore task
constexpr uint32_t FSR_TASKOPT_DEST_APP_TYPE = 0x2a1e0002;       // application type of the destination
constexpr uint32_t FSR_TASKOPT_CLOUD_APP_KIND = 0x2a1e0003;      // kind of a cloud-application restore (3 Salesforce)
constexpr uint32_t FSR_TASKOPT_RESTORE_TO_VM = 0x2a1e0004;       // restore to a virtual machine without an agent
constexpr uint32_t FSR_TASKOPT_VM_NAME = 0x2a1e0005;             // the virtual machine restored to
constexpr uint32_t FSR_TASKOPT_VM_DEST_FOLDER = 0x2a1e0006;      // its destination folder, below the job's destination
constexpr uint32_t FSR_TASKOPT_VM_STAGING_FOLDER = 0x2a1e0007;   // its staging folder, below the job's destination
constexpr uint32_t FSR_TASKOPT_CAN_OVERWRITE = 0x1d4cd;          // 0: a non-empty destination fails the job
constexpr uint32_t FSR_TASKOPT_OVERWRITE_FILES = 0x67d7f74f;     // false: existing items are left alone
constexpr uint32_t FSR_TASKOPT_CLOUD_RESTORE_MODE = 0x3c476952;  // cloud-application restore mode (3: no validation)
constexpr uint32_t FSR_TASKOPT_VALIDATE_ONLY = 0x3fff6c45;       // validate the items, write nothing
constexpr uint32_t FSR_TASKOPT_DOC_VIEW_RESTORE = 0x63484843;    // Documentum document-view restore
constexpr uint32_t FSR_TASKOPT_DELETE_BEFORE_RESTORE = 0x1438f83a;   // delete files before they are restored
constexpr uint32_t FSR_TASKOPT_REVERT_RESTORE = 0x8e66a87;           // revert the database volume's snapshot instead
constexpr uint32_t FSR_TASKOPT_MYSQL_LOG_RESTORE_TYPE = 0x127c15c8;  // MySQL log-restore type
constexpr uint32_t FSR_TASKOPT_MYSQL_LOG_DIR = 0x86f6b98;            // MySQL log directory
constexpr uint32_t FSR_TASKOPT_MAP_ENTRIES = 0x5e93ea78;             // mapping entries as XML
constexpr uint32_t FSR_TASKOPT_RESTORE_AS_USER = 0x3dc4af91;         // restore with the rights of another user
constexpr uint32_t FSR_TASKOPT_RESTORE_USER_NAME = 0x4322b07d;       // that user's name
constexpr uint32_t FSR_TASKOPT_RESTORE_USER_PASSWORD = 0x646e91de;   // that user's password, enciphered
constexpr uint32_t FSR_TASKOPT_SHARE_MOUNT_OPTIONS = 0x40c24f9b;     // mount options of auto-mounted shares

// Scheduler options of the job (SchedularInterfaceNet / EvTask schedule lines): category, number.
struct FsrSchedOption {
    int category;
    int number;
};
constexpr FsrSchedOption FSR_SCHEDOPT_MAP_FILE{1, 0};                 // path of the mapping file
constexpr FsrSchedOption FSR_SCHEDOPT_NO_MAPPING_DATA{2, 0};          // the job has no mapping data
constexpr FsrSchedOption FSR_SCHEDOPT_TSOL_LABEL_CHECK_OFF{5, 0x4c};  // Trusted Solaris label check off
constexpr FsrSchedOption FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY{7, 5};     // overwrite only HSM stubs
constexpr FsrSchedOption FSR_SCHEDOPT_IGNORE_SEEK_FAILURES{7, 27};    // false: fail the job on seek failures
constexpr FsrSchedOption FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS{7, 49};  // restore only items that exist
constexpr FsrSchedOption FSR_SCHEDOPT_SKIP_APPLE_FORKS{7, 56};        // skip macOS resource forks
constexpr FsrSchedOption FSR_SCHEDOPT_SILO{7, 63};                    // a silo restore
constexpr FsrSchedOption FSR_SCHEDOPT_RESTORE_DATA_NOT_STUB{7, 84};   // restore the data instead of stubs
