#include "intake/clRestoreGen.h"

#include <cmath>

#include "HbSync.h"

FsRestoreStatistics::FsRestoreStatistics(uint64_t numFilesToRestore)
    : m_currFileNum(0), m_numFilesToRestore(numFilesToRestore), m_succeeded(0), m_skipped(0),
      m_failed(0), m_files(0), m_lastPercentDone(0), m_currFileSize(0), m_currFileCompSize(0),
      m_bytesSucceeded(0), m_compBytesSucceeded(0), m_bytesSkipped(0), m_bytesFailed(0), m_bytes(0),
      m_lastBytesDone(0), m_interval(300), m_lastReportTime(0), m_objectsProcessed(0),
      m_lock(nullptr) {}

FsRestoreStatistics::~FsRestoreStatistics() { delete m_lock.load(); }

void FsRestoreStatistics::fileSucceeded() {
    HbCriticalSectionLock hold(m_lock.load());
    ++m_succeeded;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesSucceeded += m_currFileSize;
    m_compBytesSucceeded += m_currFileCompSize;
    ++m_currFileNum;
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

void FsRestoreStatistics::fileFailed() {
    HbCriticalSectionLock hold(m_lock.load());
    ++m_failed;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesFailed += m_currFileSize;
    ++m_currFileNum;
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

void FsRestoreStatistics::fileSkipped() {
    HbCriticalSectionLock hold(m_lock.load());
    ++m_skipped;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesSkipped += m_currFileSize;
    ++m_currFileNum;
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

void FsRestoreStatistics::bytesSucceeded(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_bytesSucceeded += n;
    m_bytes += n;
}

void FsRestoreStatistics::bytesCompressedSucceeded(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_compBytesSucceeded += n;
}

void FsRestoreStatistics::bytesFailed(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_bytesFailed += n;
    m_bytes += n;
}

void FsRestoreStatistics::bytesSkipped(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_bytesSkipped += n;
    m_bytes += n;
}

void FsRestoreStatistics::ObjectProcessed() {
    HbCriticalSectionLock hold(m_lock.load());
    ++m_objectsProcessed;
}

void FsRestoreStatistics::setCurrFileSize(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_currFileSize = n;
}

void FsRestoreStatistics::setCurrFileCompSize(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_currFileCompSize = n;
}

void FsRestoreStatistics::setNumFilesToRestore(uint64_t n) {
    HbCriticalSectionLock hold(m_lock.load());
    m_numFilesToRestore = n;
}

int FsRestoreStatistics::getPercentDone() const {
    if (m_numFilesToRestore == 0) return 100;
    double done = static_cast<double>(m_succeeded + m_failed) * 100.0 /
                  static_cast<double>(m_numFilesToRestore);
    return static_cast<int>(static_cast<int64_t>(std::floor(done)));
}

bool FsRestoreStatistics::timeToUpdateByTime() {
    HbCriticalSectionLock hold(m_lock.load());
    time_t t = now();
    if (static_cast<int32_t>(t - m_lastReportTime) >= m_interval) {
        m_lastReportTime = t;
        return true;
    }
    return false;
}

bool FsRestoreStatistics::timeToUpdateByFiles() {
    HbCriticalSectionLock hold(m_lock.load());
    return static_cast<uint64_t>(getPercentDone()) != m_lastPercentDone;
}

bool FsRestoreStatistics::timeToUpdateByBytes() {
    HbCriticalSectionLock hold(m_lock.load());
    return m_bytes - m_lastBytesDone >= 65536;
}

bool FsRestoreStatistics::switchMultiThreadModeOn() {
    // One lock for the object's life: replacing it could pull it from under a holder. Two threads
    // switching at once agree on one section.
    if (m_lock.load() == nullptr) {
        HbCriticalSection* made = nullptr;
        try {
            made = new HbCriticalSection();
        } catch (...) {
            made = nullptr;
        }
        HbCriticalSection* none = nullptr;
        if (made && !m_lock.compare_exchange_strong(none, made)) delete made;
    }
    return m_lock.load() != nullptr;
}
