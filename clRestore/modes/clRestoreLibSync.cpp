// Sync restores: whether the job is one (its path mapper), the cross-process lock that keeps the
// client's sync scan away while the restore writes, and the Skiff-sync hooks, which have nothing
// to do on this platform.
#include "modes/clRestoreLibCompanion.h"

#include <algorithm>
#include <new>

#include "CTqError.h"
#include "FsrMessageIds.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "sync/CSyncRestorePathMapper.h"
#include "sync/SXSyncMisc.h"
#include "threads/FsrClock.h"
#include "threads/HbNamedMutex.h"
#include "util/FXErrorUtil.h"

namespace {
#define FSR_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

// A configured time-out is never shorter than this (seconds).
constexpr unsigned long long kMinSyncLockTimeoutSec = 600;
}  // namespace

CTqError FclRestoreUNIX::CreateSyncPathMapper(unsigned long jobId, std::string* why) {
    m_syncPathMapper = new (std::nothrow) CSyncRestorePathMapper(jobId);
    if (!m_syncPathMapper)
        return FXErrorUtil::ErrorErrNo(FSR_HERE, -1, "Failed to instantiate CSyncRestorePathMapper, Memory Error!!!");
    const int answer = m_syncPathMapper->InitSyncRestore();
    if (answer == -1 || answer == 1) {
        const std::string refused = m_syncPathMapper->getLastError();
        delete m_syncPathMapper;
        m_syncPathMapper = nullptr;
        if (answer == -1) {
            if (why) *why = refused;
            return FXErrorUtil::ErrorErrNo(FSR_HERE, -1, "Critical error while initializing SYNC_RESTORE: %s",
                                           refused.c_str());
        }
        return CTqError::Success();
    }
    if (answer == 0) m_isSyncRestore = true;
    return CTqError::Success();
}

CTqError FclRestoreUNIX::lockSyncScan() {
    if (!m_syncPathMapper || !m_syncPathMapper->ShouldPreserveModifiedFiles()) return CTqError::Success();
    const std::string name = SXSyncMisc::syncSubClientMutexName(0);
    HbNamedMutex* mutex = new (std::nothrow) HbNamedMutex(name.c_str());
    if (!mutex || !mutex->isValid()) {
        if (mutex && mutex->getLastError()) FSR_LOG(-1, "Sync lock: %s", mutex->getLastError());
        delete mutex;
        return FXErrorUtil::ErrorEventMessage(FSR_HERE, FSR_ERR_INSUFFICIENT_MEMORY,
                                              "unable allocate mutex object for sync lock");
    }
    // The time-out is the number under the empty value name; absent means no time-out.
    HBPlatformInfo settings;
    unsigned long long timeoutSec = 0;
    const bool timed = settings.getNumber("FileSystemAgent", "", &timeoutSec) != 0;
    if (timed) {
        timeoutSec = std::max(timeoutSec, kMinSyncLockTimeoutSec);
        FSR_LOG(1, "Timeout for sync lock set to %ld seconds", static_cast<long>(timeoutSec));
    }
    // The wait goes in slices so that a job stopped meanwhile does not hang on another process's
    // lock; without a time-out it lasts until the lock is free or the job is stopped.
    const unsigned long long totalMs = timeoutSec > ~0ULL / 1000 ? ~0ULL : timeoutSec * 1000;
    unsigned long long waitedMs = 0;
    bool taken = false;
    bool stopped = false;
    for (;;) {
        const unsigned long long slice =
            timed ? std::min<unsigned long long>(kFsrWaitSliceMs, totalMs - waitedMs) : kFsrWaitSliceMs;
        if (mutex->lock(static_cast<unsigned long>(slice))) {
            taken = true;
            break;
        }
        if (mutex->lockFailed()) {
            // The lock cannot be taken at all (no locks available, ...): waiting would spin until
            // the job is stopped.
            const std::string why = mutex->getLastError() ? mutex->getLastError() : "";
            FSR_LOG(-1, "Sync lock: %s", why.c_str());
            delete mutex;
            return FXErrorUtil::ErrorEventMessage(FSR_HERE, FSR_ERR_INSUFFICIENT_MEMORY,
                                                  "unable to take the sync lock: %s", why.c_str());
        }
        waitedMs += slice;
        if (m_restore && m_restore->isReceiveStopped()) {
            stopped = true;
            break;
        }
        if (timed && waitedMs >= totalMs) break;
    }
    if (!taken) {
        delete mutex;
        return FXErrorUtil::ErrorEventMessage(FSR_HERE, FSR_ERR_SYNC_LOCK_TIMEOUT,
                                              stopped ? "stopped while waiting: another sync operaton is running"
                                                      : "timeout: another sync operaton is running");
    }
    {
        std::lock_guard<std::mutex> guard(m_syncLockGuard);
        m_syncNamedMutex = mutex;
    }
    FSR_LOG(0, "Suspending Sync Scan Check");
    return CTqError::Success();
}

CTqError FclRestoreUNIX::unLockSyncScan() {
    if (!m_syncPathMapper || !m_syncPathMapper->ShouldPreserveModifiedFiles()) return CTqError::Success();
    if (releaseSyncLock()) FSR_LOG(0, "Resuming Sync Scan Check");
    return CTqError::Success();
}

bool FclRestoreUNIX::releaseSyncLock() {
    std::lock_guard<std::mutex> guard(m_syncLockGuard);
    if (!m_syncNamedMutex) return false;
    m_syncNamedMutex->unlock();
    delete m_syncNamedMutex;
    m_syncNamedMutex = nullptr;
    return true;
}

CTqError FclRestoreUNIX::ConnectSkiffSyncProxyApiConnection(const std::string&) { return CTqError::Success(); }

CTqError FclRestoreUNIX::DisconnectSkiffProxyApiConnection() { return CTqError::Success(); }

CTqError FclRestoreUNIX::MarkSkiffDriveFileRestoreComplete(bool) { return CTqError::Success(); }
