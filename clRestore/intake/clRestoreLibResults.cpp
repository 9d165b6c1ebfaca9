// Per-item result recording: status mapping, counters, result lines and the dependant-path sender.
#include "intake/clRestoreLibResults.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "TqStringHelpers.h"
#include "intake/clRestoreGen.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "threads/HbThread.h"
#include "results/StoreResults.h"
#include "shares/FileShareAutoMount.h"
#include "meta/CRestoreTimestampHandler.h"

namespace {
using C = FsrItemCounter;

struct Row {
    int code;
    int status;
    C counter;
    uint32_t messageId;
    bool readFailure;
    bool stubsNotRestored;
};

const Row kRows[] = {
    {0, RESTORE_STATUS_SUCCEEDED, C::Succeeded, 0, false, false},
    {FSR_ERR_RESTORE_FAILED, 3, C::Failed, FSR_ERR_RESTORE_FAILED, false, false},
    {FSR_ERR_NOT_NEWER, 4, C::Skipped, FSR_ERR_NOT_NEWER, false, false},
    {FSR_ERR_TEXT_BUSY, 3, C::Failed, FSR_ERR_TEXT_BUSY, false, false},
    {FSR_ERR_MAPPING, 7, C::Skipped, FSR_ERR_MAPPING, false, false},
    {FSR_ERR_TRANSLATE, 8, C::Skipped, FSR_ERR_TRANSLATE, false, false},
    {FSR_ERR_NOT_ASKED_FOR, 7, C::Skipped, FSR_ERR_NOT_ASKED_FOR, false, false},
    {FSR_ERR_ENGINE_NAME, 4, C::Skipped, FSR_ERR_ENGINE_NAME, false, false},
    {FSR_ERR_ARCHIVE_READ, 10, C::Failed, FSR_ERR_ARCHIVE_READ, false, false},
    {FSR_EVT_ACL_UNSUPPORTED, 12, C::Failed, FSR_ERR_ACL_APPLY, true, false},
    {FSR_ERR_ACL_APPLY, 12, C::Failed, FSR_ERR_ACL_APPLY, true, false},
    {FSR_ERR_SKIPPED, 4, C::Skipped, FSR_ERR_SKIPPED, false, false},
    {FSR_ERR_SYNC_CONFLICT_NAME, 14, C::Succeeded, FSR_ERR_SYNC_CONFLICT_NAME, false, false},
    {FSR_ERR_STUB_NOT_RESTORABLE, 3, C::Failed, FSR_ERR_STUB_NOT_RESTORABLE, false, true},
    {FSR_ERR_NO_PHOTO, 17, C::Succeeded, FSR_ERR_NO_PHOTO, false, false},
    {FSR_ERR_RENAMED, 15, C::Succeeded, FSR_ERR_RENAMED, false, false},
    {FSR_ERR_PART_KEPT, 15, C::Succeeded, FSR_ERR_PART_KEPT, false, false},
    {FSR_ERR_LEFTOVER_KEPT, 15, C::Succeeded, FSR_ERR_LEFTOVER_KEPT, false, false},
    {FSR_ERR_LOG_NOT_LISTED, 15, C::Succeeded, FSR_ERR_LOG_NOT_LISTED, false, false},
    {FSR_ERR_CLOUD_CONNECTION, 3, C::Failed, FSR_ERR_CLOUD_CONNECTION, false, false},
    {FSR_ERR_CLOUD_RESTORE, 3, C::Failed, FSR_ERR_CLOUD_RESTORE, false, false},
    {FSR_ERR_NOT_OVERWRITTEN, 4, C::Skipped, FSR_ERR_NOT_OVERWRITTEN, false, false},
    {FSR_ERR_VALIDATED_ONLY, 4, C::Skipped, FSR_ERR_VALIDATED_ONLY, false, false},
    {FSR_ERR_ACL_PASSTHROUGH, 4, C::Skipped, FSR_ERR_ACL_PASSTHROUGH, false, false},
    {FSR_ERR_NO_READ_PERMISSION, 4, C::Skipped, FSR_ERR_NO_READ_PERMISSION, false, false},
    {FSR_CODE_SKIPPED_BY_RULE, 4, C::Skipped, FSR_CODE_SKIPPED_BY_RULE, false, false},
};
}  // namespace

FsrStatusMapping FsrMapRestoreStatus(int code) {
    if (code == FSR_CODE_NOT_RECORDED || code == FSR_CODE_NOT_RECORDED_MISSING)
        return FsrStatusMapping{false, 0, C::None, 0, false, false};
    for (const Row& r : kRows) {
        if (r.code == code)
            return FsrStatusMapping{true, r.status, r.counter, r.messageId, r.readFailure, r.stubsNotRestored};
    }
    // Any other code fails the item with its own text, so the result says what went wrong.
    const uint32_t id = code > 0 && EvEvent::isCatalogued(static_cast<uint32_t>(code)) ? static_cast<uint32_t>(code)
                                                                                       : FSR_ERR_RESTORE_FAILED;
    return FsrStatusMapping{true, RESTORE_STATUS_FAILED, C::Failed, id, false, false};
}

namespace {
// The cause that a record on this thread names beside its code (set around one record).
thread_local uint32_t t_recordCause = FSR_CAUSE_NONE;
// A note that a record on this thread adds after its text (set around one record).
thread_local const std::string* t_recordNote = nullptr;
// The text a record on this thread gives instead of its code's (set around one record).
thread_local uint32_t t_recordText = 0;
// A record on this thread writes no line (set around one record).
thread_local bool t_recordNoLine = false;
// The sizes of an item settled apart from the pipeline's current item (set around one record).
thread_local const uint64_t* t_recordSizes = nullptr;

// Sets one of those for the life of the object, then gives back what it found: a record made
// inside another (held items recorded while a line is written) leaves the outer one's as they were.
template <typename T>
class RecordSetting {
public:
    RecordSetting(T& setting, T value) : m_setting(setting), m_found(setting) { m_setting = value; }
    ~RecordSetting() { m_setting = m_found; }
    RecordSetting(const RecordSetting&) = delete;
    RecordSetting& operator=(const RecordSetting&) = delete;

private:
    T& m_setting;
    const T m_found;
};
}  // namespace

struct FclRestore::ResultSteps {
    FclRestore& s;

    // The cause a result names beside code: the one given to FsrRecordItemWithCause, else the one the
    // factory keeps with its current code.
    uint32_t itemCause(int code) const;
    bool onProcessThread() const;
    // The steps of HandleRestoreFileUpdate.
    // The item's name as the user sees it (on a mounted share, the share's name; kept in
    // mountedName then).
    const char* shownName(const char* path, std::string& mountedName);
    // The job's item counts and end flags the recorded code moves; a record the process thread
    // makes counts its own sizes, never the pipeline's current item's.
    void countItem(const FsrStatusMapping& mapping, int code, bool processThread);
    // A PostgreSQL log restore lists the items recorded restored; false for one whose name the
    // list cannot carry (left out: its line says so).
    bool listLogFile(const FsrStatusMapping& mapping, const char* path);
    // The pipeline's item whose line waits for the restore end (a folder's, which would say
    // restored) failed or was skipped after all (cut after its close, refused by a machine): its
    // line is this record's, and the restore end only sets its times.
    void takeLineFromRestoreEnd();
    // The text after a result that is not a success: the reason or the code's text, its cause
    // and the note of this record.
    std::string detailOf(const FsrStatusMapping& mapping, int code, const std::string& reason, const char* path);
    // The line to the raw results file or the results store, unless the item records no line.
    void writeLine(const std::string& line, int status);
    // This record writes no line: asked so around it, or the pipeline's item waits for its line
    // (a record the process thread makes is never the pipeline's item).
    bool withoutLine(bool processThread) const { return t_recordNoLine || (!processThread && s.m_item.m_noResultLine); }
};

void FsrRecordItemWithCause(FclRestore& session, const char* path, int code, uint32_t cause, FsRestoreObject* ro,
                            const std::string& note, const std::string& itemType) {
    const RecordSetting<uint32_t> withCause(t_recordCause, cause);
    const RecordSetting<const std::string*> withNote(t_recordNote, note.empty() ? nullptr : &note);
    session.HandleRestoreFileUpdate(path, code, ro, itemType);
}

void FsrRecordItemWithText(FclRestore& session, const char* path, int code, uint32_t textId, FsRestoreObject* ro) {
    const RecordSetting<uint32_t> withText(t_recordText, textId);
    session.HandleRestoreFileUpdate(path, code, ro, std::string());
}

void FsrRecordItemWithNote(FclRestore& session, const char* path, int code, const std::string& note,
                           FsRestoreObject* ro) {
    const RecordSetting<const std::string*> withNote(t_recordNote, note.empty() ? nullptr : &note);
    session.HandleRestoreFileUpdate(path, code, ro, std::string());
}

void FsrRecordSettledItem(FclRestore& session, const char* path, int code, uint64_t size, uint64_t storedSize,
                          const std::string& itemType, bool withLine) {
    const uint64_t sizes[2] = {size, storedSize};
    const RecordSetting<const uint64_t*> withSizes(t_recordSizes, sizes);
    const RecordSetting<bool> noLine(t_recordNoLine, !withLine);
    session.HandleRestoreFileUpdate(path ? path : "", code, nullptr, itemType);
}

std::string FsrArchivePlaceNote(uint64_t archiveFileId, uint64_t offset) {
    return "(archive file " + std::to_string(archiveFileId) + ", offset " + std::to_string(offset) + ")";
}

uint32_t FclRestore::ResultSteps::itemCause(int code) const {
    if (t_recordCause != FSR_CAUSE_NONE) return t_recordCause;
    // The factory's code and cause belong to the pipeline's current item, never to a record the
    // process thread makes.
    if (!onProcessThread() && s.m_factory && s.m_factory->getErrCode() == static_cast<unsigned long>(code))
        return s.m_factory->getErrCause();
    return FSR_CAUSE_NONE;
}

std::string FsrCatalogueText(uint32_t id) {
    char buf[1024];
    memset(buf, 0, sizeof(buf));
    EvEvent::evPrintf(id, buf, sizeof(buf), 0);
    return std::string(buf, strnlen(buf, sizeof(buf)));
}

void FsrBuildResultLine(std::string& line, const char* path, const std::string& itemType,
                        const FsrStatusMapping& mapping, const std::string& detail) {
    if (!path) path = "";
    // Room for a success line: the name, its type and the blank.
    line.clear();
    line.reserve(std::strlen(path) + itemType.size() + 1);
    restoreOutTranslateAppend(line, path);
    line += itemType;
    line += ' ';
    if (mapping.status != RESTORE_STATUS_SUCCEEDED) line += StoreResults::detailBrackets(mapping.status, detail);
}

void FclRestore::HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject* ro, const std::string& itemType) {
    HandleRestoreFileUpdate(path, code, std::string(), ro, itemType);
}

void FclRestore::HandleRestoreFileUpdate(const char* path, int code, const std::string& reason, FsRestoreObject* ro,
                                         const std::string& itemType) {
    ResultSteps steps{*this};
    // 1. Not for a distributed timestamp restore; one item's record at a time.
    if (m_internal && m_internal->IsDistributedTimestampRestore()) return;
    std::unique_lock<std::recursive_mutex> recordLock;
    if (m_internal) recordLock = std::unique_lock<std::recursive_mutex>(m_internal->m_resultsLock);

    // 2. The item's type, and its name where the user sees it.
    const bool processThread = steps.onProcessThread();
    std::string type = itemType;
    if (type.empty() && ro && !processThread && m_initData && isUnixFileSystemAppType(getAppType()))
        type.assign(1, ' ').append(ro->GetRestoredItemType());
    std::string mountedName;
    const char* name = steps.shownName(path, mountedName);

    // 3. Whether the code is recorded at all, and the counts and flags it moves. What the job found
    // beside the item and left as it is goes on its line whatever its result: a restored item's
    // line says restored, with that note. A report that writes no line (an item whose line comes
    // later, as a container's after its extents) leaves it for that line.
    FsrStatusMapping mapping = FsrMapRestoreStatus(code);
    if (!mapping.record) return;
    const std::string leftover = m_factory && path ? m_factory->takeKeptLeftover(path) : std::string();
    if (!leftover.empty() && code == 0) {
        code = FSR_ERR_LEFTOVER_KEPT;
        mapping = FsrMapRestoreStatus(code);
    }
    if (mapping.record && code == 0 && type.find("STUB") != std::string::npos && m_factory &&
        m_factory->getRestoreDataNotStubOption() && !m_item.bStubWithNoData)
        mapping.record = false;
    if (!mapping.record) return;
    if (mapping.counter != FsrItemCounter::Succeeded && !processThread) steps.takeLineFromRestoreEnd();
    if (!steps.listLogFile(mapping, path)) {
        code = FSR_ERR_LOG_NOT_LISTED;
        mapping = FsrMapRestoreStatus(code);
    }
    steps.countItem(mapping, code, processThread);

    // 4. The result line.
    std::string detail;
    if (mapping.status != RESTORE_STATUS_SUCCEEDED) detail = steps.detailOf(mapping, code, reason, path);
    if (!leftover.empty() && mapping.status != RESTORE_STATUS_SUCCEEDED) {
        // First, so that a line shortened for a summary still names it.
        std::string named;
        restoreOutTranslateAppend(named, leftover.c_str());
        detail = named + ". " + detail;
    }
    // Each thread that records results keeps its line's room: a line per item costs no allocation.
    thread_local std::string line;
    FsrBuildResultLine(line, name, type, mapping, detail);

    // 5. A report recorded on the process thread is not the pipeline's current item: its byte
    // counts stay with the pipeline thread.
    if (!processThread) {
        m_item.m_curWrittenBytes = 0;
        m_item.m_curStoredBytes = 0;
    }

    // 6. The line to the results, and progress when it is time.
    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    if (options & FSR_OPT_RESULT_LINES) {
        if (m_storeResults && !steps.withoutLine(processThread)) steps.writeLine(line, mapping.status);
        // A run of held items being recorded reports at its end (WriterSteps::RecordingRun).
        const bool afterRun = !processThread && m_smallFiles.progressAfterRun;
        if (m_stats && !afterRun && m_stats->timeToUpdateByTime()) updateRestoreProgress(0);
    }
    // The waiting line covers exactly one recorded item of the pipeline's.
    if (!processThread) m_item.m_noResultLine = false;
}

void FclRestore::ResultSteps::takeLineFromRestoreEnd() {
    if (!s.m_item.m_noResultLine || t_recordNoLine) return;
    boost::shared_ptr<CRestoreTimestampHandler>& times = s.GetRestoreTimestampHandler();
    if (times) times->TakeResult(s.m_item.m_lineAtEndName);
    s.m_item.m_noResultLine = false;
}

const char* FclRestore::ResultSteps::shownName(const char* path, std::string& mountedName) {
    // The name is copied only when a share mount may change it.
    const char* name = path ? path : "";
    if (!s.ShouldAutoMountAnyShare()) return name;
    // The line names the item where the user sees it: on the share, not below our mount point.
    FileShareAutoMountManager* mgr = s.GetAutoMountManager();
    std::string shown;
    mountedName = name;
    if (!mgr)
        FSR_LOG(-1, "ERROR: Failed to get AutoMountManager, restore.out filenames may not be correct");
    else if (!mgr->unTranslatePath(shown, mountedName).IsError())
        mountedName = shown;
    return mountedName.c_str();
}

bool FclRestore::ResultSteps::listLogFile(const FsrStatusMapping& mapping, const char* path) {
    // A list of logs to replay names only what was restored whole: an item is listed when its
    // result says restored, never at its open (it may yet fail or be cut).
    if (mapping.counter != FsrItemCounter::Succeeded || !path || !*path || !s.m_internal || !s.m_factory) return true;
    if (s.getAppType() != FSR_APP_POSTGRESQL || !(s.m_factory->getOptions() & FSR_OPT_LOG_RESTORE)) return true;
    if (!FclRestoreUNIX::logListCarries(path)) {
        FSR_LOG(-1, "[%s] is left out of the list of log files: its name holds a line break", path);
        return false;
    }
    s.m_internal->m_postgresLogFiles.push_back(path);
    return true;
}

void FclRestore::ResultSteps::countItem(const FsrStatusMapping& mapping, int code, bool processThread) {
    FsRestoreStatistics* stats = s.m_stats;
    // While a pipeline thread runs, the current sizes are its item's: a record of the process
    // thread counts the sizes it was given (none: 0). Once none runs, they are the cut item's.
    const bool ownSizes = t_recordSizes || (processThread && s.m_pipelineAlive && *s.m_pipelineAlive != 0);
    if (mapping.counter != FsrItemCounter::None && s.shouldFileBeAccounted() && stats && ownSizes) {
        const uint64_t size = t_recordSizes ? t_recordSizes[0] : 0, stored = t_recordSizes ? t_recordSizes[1] : 0;
        switch (mapping.counter) {
        case FsrItemCounter::Succeeded: stats->fileSucceeded(size, stored); break;
        case FsrItemCounter::Failed: stats->fileFailed(size); break;
        case FsrItemCounter::Skipped: stats->fileSkipped(size); break;
        case FsrItemCounter::None: break;
        }
    } else if (mapping.counter != FsrItemCounter::None && s.shouldFileBeAccounted() && stats) {
        switch (mapping.counter) {
        case FsrItemCounter::Succeeded: stats->fileSucceeded(); break;
        case FsrItemCounter::Failed: stats->fileFailed(); break;
        case FsrItemCounter::Skipped: stats->fileSkipped(); break;
        case FsrItemCounter::None: break;
        }
    }
    if (code == 0) s.CreateSkipPreventOverwriteOnRestartFile();
    if (mapping.readFailure) s.m_readFailure = true;
    if (mapping.stubsNotRestored) s.m_stubsNotRestored = true;
}

std::string FclRestore::ResultSteps::detailOf(const FsrStatusMapping& mapping, int code, const std::string& reason,
                                              const char* path) {
    std::string detail;
    if (s.m_proxy && s.m_proxyRestore && !reason.empty())
        detail = reason;
    else
        detail = FsrCatalogueText(t_recordText != 0 ? t_recordText : mapping.messageId);
    const uint32_t cause = itemCause(code);
    // The particulars of this item's cause (which link, whose) go before its general text, so that
    // a line shortened for a summary still shows them; one line, as every name is.
    const std::string particulars = s.m_factory && path ? s.m_factory->takeCauseDetail(path) : std::string();
    if (!particulars.empty() && cause != FSR_CAUSE_NONE) {
        detail += " (";
        restoreOutTranslateAppend(detail, particulars.c_str());
        detail += ")";
    }
    if (cause != FSR_CAUSE_NONE && detail.find(FsrCatalogueText(cause)) == std::string::npos)
        detail += " " + FsrCatalogueText(cause);
    if (t_recordNote) detail += " " + *t_recordNote;
    return detail;
}

void FclRestore::ResultSteps::writeLine(const std::string& line, int status) {
    if (s.m_rawMode) {
        if (s.m_rawResultsFile) fprintf(s.m_rawResultsFile, "%s %d\n", line.c_str(), status);
    } else if (s.m_storeResults->setRestoreStatusOnObject(line.c_str(), status, false) != 0) {
        FSR_LOG(-1, "Failed to save the restore result");
    }
}

void FclRestore::UpdateStatistics(const char* path, int code, unsigned long long size, unsigned long long storedSize,
                                  FsRestoreObject* ro) {
    // An item settled on the process thread counts its own sizes; the pipeline's current item
    // keeps its own.
    if (!ro && ResultSteps{*this}.onProcessThread()) {
        FsrRecordSettledItem(*this, path, code, size, storedSize, std::string(), true);
        return;
    }
    if (m_stats) {
        m_stats->setCurrFileSizes(size, storedSize);
    }
    HandleRestoreFileUpdate(path, code, ro, std::string());
}

bool FclRestore::sendSrcPathToFIR(char* path) {
    FSRSrcPath rec(0, 0, path);
    return sendRecordToFIR(FSR_MSG_SRC_PATH, &rec, sizeof(rec)) != 0;
}

bool FclRestore::DependantPathAlreadySentToFIR(const char* path) {
    if (!path) return false;
    for (const std::string& sent : m_dependantPathsSent) {
        if (strcasecmp(sent.c_str(), path) == 0) return true;
    }
    return false;
}

bool FclRestore::ResultSteps::onProcessThread() const {
    return s.m_processThread && s.m_processThread->getThreadID() == HbThread::currentThreadId();
}
