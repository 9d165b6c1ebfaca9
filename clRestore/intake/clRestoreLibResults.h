// Per-item result recording: how an item's 32-bit error code becomes a restore status, which
// counter it moves and which catalogue text explains it, and how the result line is written.
#ifndef CLRESTORE_CLRESTORELIBRESULTS_H
#define CLRESTORE_CLRESTORELIBRESULTS_H

#include <cstdint>
#include <string>

// Restore statuses written in result lines.
enum RESTORE_STATUS_STRING_MAPPING {
    RESTORE_STATUS_FAILED = 3,
    RESTORE_STATUS_SKIPPED = 4,
    RESTORE_STATUS_SUCCEEDED = 5,
    RESTORE_STATUS_SKIPPED_NOT_MAPPED = 7,
    RESTORE_STATUS_SKIPPED_EMPTY_MAPPING = 8,
    RESTORE_STATUS_FAILED_10 = 10,
    RESTORE_STATUS_FAILED_READ = 12,
    RESTORE_STATUS_SUCCEEDED_14 = 14,
    RESTORE_STATUS_SUCCEEDED_15 = 15,
    RESTORE_STATUS_SUCCEEDED_17 = 17,
};

enum class FsrItemCounter { None, Succeeded, Failed, Skipped };

struct FsrStatusMapping {
    bool record;             // false: nothing is recorded (reserved codes)
    int status;              // RESTORE_STATUS_STRING_MAPPING value
    FsrItemCounter counter;  // statistics counter moved
    uint32_t messageId;      // catalogue entry of the detail text; 0 for none
    bool readFailure;        // sets the session's read-failure flag
    bool stubsNotRestored;   // sets the session's stubs-not-restored flag
};

// The mapping of one error code (the "STUB" exception of code 0 is the caller's).
FsrStatusMapping FsrMapRestoreStatus(int code);

// The result line of one item, without the status: the escaped path, the item type, one blank,
// and for every status other than 5 " [ <text of FSR_MSG_ID_RESULT_DETAIL>  <detail>  ] ".
// It replaces what line held (a line kept by the caller keeps its room from item to item).
void FsrBuildResultLine(std::string& line, const char* path, const std::string& itemType,
                        const FsrStatusMapping& mapping, const std::string& detail);

// Catalogue text of a message identifier (at most 1023 characters).
std::string FsrCatalogueText(uint32_t id);

class FclRestore;
class FsRestoreObject;

// Records an item whose code alone does not say why (a hard link skipped, ...): its result
// names the cause as well.
// A note, when given, follows the cause (what the refusing party answered).
void FsrRecordItemWithCause(FclRestore& session, const char* path, int code, uint32_t cause, FsRestoreObject* ro,
                            const std::string& note = std::string(), const std::string& itemType = std::string());
// Records an item whose code is shared with another happening (a skip the virtual machine decided
// carries the code of an item not older on disk): its result's text is textId's, not the code's.
void FsrRecordItemWithText(FclRestore& session, const char* path, int code, uint32_t textId, FsRestoreObject* ro);
// Records an item with a note after its result's text (where in the archive it failed).
void FsrRecordItemWithNote(FclRestore& session, const char* path, int code, const std::string& note,
                           FsRestoreObject* ro);
// Records an item settled apart from the pipeline's current item (on the process thread: a seek
// decision, an entry nothing is read for) with its own sizes; withLine false: counted without a
// line of its own (an extent of a validate-only job, whose container's line speaks for it).
void FsrRecordSettledItem(FclRestore& session, const char* path, int code, uint64_t size, uint64_t storedSize,
                          const std::string& itemType, bool withLine);
// Where in the archive an item could not be read, as a result names it.
std::string FsrArchivePlaceNote(uint64_t archiveFileId, uint64_t offset);

#endif
