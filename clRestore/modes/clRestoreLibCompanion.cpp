// The session companion: construction, destruction, accessors with a body, and the services of
// other restore modes that the session calls.
#include "modes/clRestoreLibCompanion.h"

#include "modes/clRestoreLibContainer.h"
#include "session/clRestoreLibPerfTimer.h"
#include "meta/IndexMetaDataHelper.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <pwd.h>

#include "CTqError.h"
#include "FsrWipe.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "options/EvTask.h"
#include "shares/FileShareAutoMount.h"
#include "sync/CSyncRestorePathMapper.h"
#include "util/FXErrorUtil.h"

// Process-wide state of a restore run as another user.
bool g_impersonated = false;
uid_t uid_orig = 0;
gid_t gid_orig = 0;
struct passwd uPwd;
std::string uName;
mode_t orig_mask = 0;

namespace {
#define FSR_HERE FXCodeLocation(__FILE__, __func__, __LINE__)
}  // namespace

FclRestoreUNIX::FclRestoreUNIX(FclRestore* session) : m_restore(session) {
    static const struct {
        const char* name;
        uint32_t base;
        bool flag;
        int32_t id;
    } kRows[] = {
        {"recvRestMsgs", 0, false, 8033},  {"sendMsgToRestHead", 0, false, 8034}, {"NetworkRead", 0, false, 8035},
        {"sendMsgToFIR", 0, false, 8036},  {"RecvData", 0, false, 8004},          {"RecvHole", 1, false, 8037},
        {"RecvEOF", 0, false, 8005},       {"Close AFile", 0, false, 8038},       {"Hi Water", 0, false, 8039},
        {"Lo Water", 0, false, 8040},      {"Slot Wait", 0, false, 8041},         {"RestQue Msg Wait", 0, false, 8042},
        {"DiskWrite", 1, false, 8001},     {"Read recvRestMsgs", 1, true, 8043},  {"Send sendMsgToFIR", 1, true, 8044},
        {"readPipeline", 1, false, 8024},  {"sendMsgToRestHead", 1, true, 8045},  {"Open File", 0, false, 8003},
        {"Seek Decision", 0, false, 8046}, {"Write Opt Hdr", 0, false, 8047},
    };
    // Row i is FsrPerfRow i (session/clRestoreLibPerfTimer.h).
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == kFsrPerfRowCount, "one row per FsrPerfRow");
    for (const auto& r : kRows) m_perfCounterInfo.emplace_back(r.name, r.base, r.flag, r.id);

    m_seekBatchCapacity = 16;
    m_seekBatch.entries.reserve(static_cast<size_t>(m_seekBatchCapacity) + 1);

    resetDBRestoreFromMultiplexedBackup();
    setIsProxyHeaderEntry(true);

    HBPlatformInfo info;
    unsigned long long batch = 0;
    if (info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &batch) != 0 && batch != 0) {
        FSR_LOG(0, "Registry key %s exists in %s section with value %llu", "nSeekMarkerBatchSize", "FileSystemAgent",
                batch);
        // A batch whose double does not fit the signed 32-bit allowed count is bounded so that the
        // window stays positive.
        if (batch > static_cast<unsigned long long>(INT_MAX / 2)) batch = INT_MAX / 2;
        m_seekMarkerBatch.store(static_cast<int>(batch));
        m_seeksAllowed.store(static_cast<int>(batch) * 2);
    }
    FSR_LOG(0, "Seek marker will be sent every %d msgs, Allowed=%d msgs", m_seekMarkerBatch.load(),
            m_seeksAllowed.load());
}

FclRestoreUNIX::~FclRestoreUNIX() {
    releaseSyncLock();
    delete m_syncPathMapper;
    m_syncPathMapper = nullptr;
    delete m_idxMetaDataHelper;
    delete m_containerConfigs;
    delete m_autoMountMgr;
    m_autoMountMgr = nullptr;
    // The share mount options may hold credentials.
    FsrWipeString(m_autoMountOptions);
    // The seek batch frees its own names. Deleting the auto-mount manager unmounts nothing: the end
    // of the session does that unless the job asked to keep its shares mounted.
}

void FclRestoreUNIX::resetDBRestoreFromMultiplexedBackup() {
    m_restorePathParameterIndex = 0;
    m_isDBRestoreFromMultiplexedBackup = false;
}

void FclRestoreUNIX::SetSkiffSyncObjects(const std::string& guid, const std::string& path,
                                         const std::string& versionTag, bool lastFile) {
    m_skiffGuid = guid;
    m_skiffPath = path;
    m_skiffVersionTag = versionTag;
    m_isSkiffLastFile = lastFile;
    FSR_LOG(3, "Recived GUID=[%s], Path=[%s], VTag=[%s] %s", guid.c_str(), path.c_str(), versionTag.c_str(),
            lastFile ? "for LAST FILE" : "");
}

void FclRestoreUNIX::ResetSkiffObjects() {
    m_skiffGuid.clear();
    m_skiffPath.clear();
    m_skiffVersionTag.clear();
    m_isSkiffLastFile = false;
}

bool FclRestoreUNIX::EmptySkiffSyncRestoreObjects() {
    if (m_isSkiffDownload) return m_skiffPath.empty();
    return m_skiffGuid.empty() || m_skiffPath.empty() || m_skiffVersionTag.empty();
}

void FclRestoreUNIX::ResumeRestoreMessageProcessor() {
    m_suspendReasons.fetch_and(~static_cast<int>(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_WINDOW_FULL));
}

CTqError FclRestoreUNIX::getRestoreTaskObject(long long jobId, boost::shared_ptr<EvRstTask>& task, bool fetchContent) {
    // A task fetched with its content also serves requests without; not the other way round.
    if (m_restoreTask && (m_bFetchContent || fetchContent == m_bFetchContent)) {
        FSR_LOG(0, "Reusing cached EvRstTask with m_bFetchContent=%s", m_bFetchContent ? "true" : "false");
        task = m_restoreTask;
        return CTqError::Success();
    }
    m_restoreTask.reset();
    long long id = jobId > 0 ? jobId : CLogWriterInterface::getJobId();
    FSR_LOG(0, "Fetching EvRstTask with bFetchContent=%s", fetchContent ? "true" : "false");
    boost::shared_ptr<EvRstTask> t(EvRstTask::create(id));
    if (!t) return FXErrorUtil::ErrorWin32(FSR_HERE, 14, "Allocation has failed for Restore Task object");
    t->setContent(fetchContent);
    m_restoreTask = t;
    m_bFetchContent = fetchContent;
    task = m_restoreTask;
    FSR_LOG(0, "Fetching EvRstTask done with bFetchContent=%s", fetchContent ? "true" : "false");
    return CTqError::Success();
}

// ---- Services of modes whose own features are not in this build. ----
//
// Each answers in the safe direction: a job that selects the mode fails with a clear reason;
// a job that does not select it is not affected.
