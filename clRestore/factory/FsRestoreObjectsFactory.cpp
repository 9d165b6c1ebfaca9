// The abstract restore-object factory: job inputs, job options and the per-item error code.

#include "factory/FsRestoreObjectsFactory.h"

#include <cstdlib>
#include <cstring>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "factory/clRestoreFactoryOptions.h"
#include "events/CLogWriterInterface.h"

// Holds the inputs shared by a job's restore objects and the texts that go with an item's result
// line. The constructor starts the option flags at false and InitializeJobOptions sets them from
// the job's task options, so it has to run before the option getters reflect the job. The note
// methods file a text under the item's path, and the matching take method hands it out once and
// forgets it. Both text maps share one mutex, so an item may fail on one thread and have its line
// written on another.
ClExceptPathTooLong::ClExceptPathTooLong(size_t bytes)
    : ClExceptError(FSR_ERR_RESTORE_FAILED, FSR_CAUSE_NAME_TOO_LONG), m_bytes(bytes) {}

// The array and its path strings are released with free in the destructor, so they must come from
// malloc or its kin. A null destDir is copied as an empty string.
FsRestoreObjectsFactory::FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                                 unsigned long options)
    : m_errCode(0), m_version(0), m_srcPaths(srcPaths), m_numSrcPaths(numSrcPaths),
      m_destDir(strdup(destDir ? destDir : "")), m_options(options), m_overwriteStubsOnly(false),
      m_restoreOnlyIfExists(false), m_doNotOverwrite(false), m_skipAppleForks(false), m_restoreDataNotStub(false),
      m_validateOnly(false) {}

FsRestoreObjectsFactory::~FsRestoreObjectsFactory() {
    if (m_srcPaths) {
        // The strings are reached through the array, so they are freed before it.
        for (int i = 0; i < m_numSrcPaths; ++i) free(m_srcPaths[i].path);
        free(m_srcPaths);
    }
    free(m_destDir);
}

namespace {
// An item's path as its line names it: trailing slashes of a folder dropped.
std::string causeKey(const std::string& path) {
    // The loop stops at one character so that the root keeps its name: "/data/dir//" becomes
    // "/data/dir", while "/" stays "/". Noting and taking both go through this key, so a folder
    // matches with or without its slash.
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}
// A failed item's line is written soon after its failure; details of items that never got one
// (a job stopped in between) are few, and dropped beyond this many.
constexpr size_t kCauseDetailsKept = 256;
}  // namespace

void FsRestoreObjectsFactory::noteCauseDetail(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_causeDetailsLock);
    // The map is ordered by path, so the entry that makes room is the one whose path sorts first,
    // whatever its age.
    if (m_causeDetails.size() >= kCauseDetailsKept) m_causeDetails.erase(m_causeDetails.begin());
    // A later note for the same path replaces the earlier one, unlike a kept leftover, which is
    // appended.
    m_causeDetails[causeKey(path)] = text;
}

std::string FsRestoreObjectsFactory::takeCauseDetail(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_causeDetailsLock);
    auto it = m_causeDetails.find(causeKey(path));
    if (it == m_causeDetails.end()) return std::string();
    // The text is moved out before the erase, which destroys the entry it lives in.
    std::string text = std::move(it->second);
    m_causeDetails.erase(it);
    return text;
}

void FsRestoreObjectsFactory::noteKeptLeftover(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_causeDetailsLock);
    // Room is made before the reference below is taken; erasing afterwards could remove the very
    // entry it refers to.
    if (m_keptLeftovers.size() >= kCauseDetailsKept) m_keptLeftovers.erase(m_keptLeftovers.begin());
    std::string& kept = m_keptLeftovers[causeKey(path)];
    // A second leftover of the same item is named beside the first.
    kept += (kept.empty() ? "" : " ") + text;
}

// Works on its own map, so taking an item's leftover text leaves its cause detail in place, and
// the other way round.
std::string FsRestoreObjectsFactory::takeKeptLeftover(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_causeDetailsLock);
    auto it = m_keptLeftovers.find(causeKey(path));
    if (it == m_keptLeftovers.end()) return std::string();
    std::string text = std::move(it->second);
    m_keptLeftovers.erase(it);
    return text;
}

int FsRestoreObjectsFactory::setDestDir(char* dir) {
    if (!dir || !*dir) return 0;
    // "\data" is stored as "data", while a name starting with two backslashes is stored whole.
    const char* from = (dir[0] == '\\' && dir[1] != '\\') ? dir + 1 : dir;
    // The copy is made before the old string is freed, because dir may point into the current
    // destination, which getDestDir hands out. If the copy fails, the old destination stays.
    char* copy = strdup(from);
    if (!copy) return 0;
    // Pointers obtained earlier from getDestDir are invalid from here on.
    free(m_destDir);
    m_destDir = copy;
    return 0;
}

bool FsRestoreObjectsFactory::IsValidationSkippedForFile(RKFileHeader* hdr) {
    // Either flag is enough: the mask is 0x6000, so flags of 0x4001 leave 0x4000 and answer true.
    // A null header answers false.
    return hdr && (hdr->h_flags & (FSF_HFLAG_CONTAINER_FILE | FSF_HFLAG_EXTENT)) != 0;
}

// The steps except the last are virtual, so a derived factory can change how one option is read
// and keep the rest.
void FsRestoreObjectsFactory::InitializeJobOptions(long long jobId) {
    InitializeStubOverwriteOption(jobId);
    InitializeRestoreOnlyIfExistsOption(jobId);
    InitializeDoNotOverwriteOption(jobId);
    InitializeSkipAppleForksOption(jobId);
    InitializeRestoreDataNotStubOption(jobId);
    InitializeValidateOnlyOption(jobId);
}

void FsRestoreObjectsFactory::InitializeStubOverwriteOption(long long jobId) {
    // An option that cannot be read counts as false, so a repeated call also clears an earlier
    // true.
    m_overwriteStubsOnly = fsrfactory::taskOptionBool(jobId, FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY.category,
                                                      FSR_SCHEDOPT_OVERWRITE_STUBS_ONLY.number);
}

void FsRestoreObjectsFactory::InitializeRestoreOnlyIfExistsOption(long long jobId) {
    m_restoreOnlyIfExists = fsrfactory::taskOptionBool(jobId, FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS.category,
                                                       FSR_SCHEDOPT_RESTORE_ONLY_IF_EXISTS.number);
    FSR_LOG(2, "Restore only if exists [%d], unconditional overwrite is %s", m_restoreOnlyIfExists ? 1 : 0,
            (m_options & FSR_OPT_OVERWRITE) ? "on" : "off");
}

// The task stores the positive form, whether to overwrite, and the member keeps its opposite. A
// missing option counts as overwrite, which leaves m_doNotOverwrite false.
void FsRestoreObjectsFactory::InitializeDoNotOverwriteOption(long long jobId) {
    bool overwrite = true;
    if (!fsrfactory::restoreTaskOptionBool(jobId, FSR_TASKOPT_OVERWRITE_FILES, overwrite)) overwrite = true;
    m_doNotOverwrite = !overwrite;
}

void FsRestoreObjectsFactory::InitializeSkipAppleForksOption(long long jobId) {
    m_skipAppleForks =
        fsrfactory::taskOptionBool(jobId, FSR_SCHEDOPT_SKIP_APPLE_FORKS.category, FSR_SCHEDOPT_SKIP_APPLE_FORKS.number);
}

void FsRestoreObjectsFactory::InitializeRestoreDataNotStubOption(long long jobId) {
    m_restoreDataNotStub = fsrfactory::taskOptionBool(jobId, FSR_SCHEDOPT_RESTORE_DATA_NOT_STUB.category,
                                                      FSR_SCHEDOPT_RESTORE_DATA_NOT_STUB.number);
}

void FsRestoreObjectsFactory::InitializeValidateOnlyOption(long long jobId) {
    int appType = fsrfactory::restoreTaskAppType(jobId);
    long long mode = 0;
    // The restore mode is queried only for this application type. Mode 3 turns validate-only off
    // without looking at the job's own validate-only option.
    if (appType == FSR_APP_CLOUD_APPS &&
        fsrfactory::restoreTaskOptionInt(jobId, FSR_TASKOPT_CLOUD_RESTORE_MODE, mode) && mode == 3) {
        m_validateOnly = false;
        return;
    }
    // An unreadable option keeps the present value here, where the scheduler options fall back to
    // false.
    bool v = m_validateOnly;
    if (fsrfactory::restoreTaskOptionBool(jobId, FSR_TASKOPT_VALIDATE_ONLY, v)) m_validateOnly = v;
}
