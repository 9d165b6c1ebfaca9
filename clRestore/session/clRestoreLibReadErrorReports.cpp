/*
 * Counts the reports awaiting an answer against one shared deadline that every report and every
 * answer pushes out, and keeps already recorded places in a locked list until an answer takes
 * them.
 */
#include "session/clRestoreLibReadErrorReports.h"

#include "threads/FsrClock.h"

void FsrReadErrorReports::holdAgain() {
    // The engine clock, as the process thread compares it (a wall-clock value would never pass).
    m_deadline.store(FsrClock::nowSeconds() + kErrorReportHoldSec);
}

void FsrReadErrorReports::sent() {
    m_pending++;
    holdAgain();
}

void FsrReadErrorReports::noteRecorded(uint64_t archiveFileId, uint64_t offset) {
    std::lock_guard<std::mutex> g(m_recordedLock);
    m_recorded.emplace_back(archiveFileId, offset);
}

bool FsrReadErrorReports::takeRecorded(uint64_t archiveFileId, uint64_t offset) {
    std::lock_guard<std::mutex> g(m_recordedLock);
    for (auto it = m_recorded.begin(); it != m_recorded.end(); ++it) {
        if (it->first == archiveFileId && it->second == offset) {
            // Removes a single entry, so a place noted twice matches two answers.
            m_recorded.erase(it);
            return true;
        }
    }
    return false;
}

int FsrReadErrorReports::answered() {
    m_pending--;
    holdAgain();
    return m_pending;
}

bool FsrReadErrorReports::waitOverdue(int64_t now) {
    // The deadline second still belongs to the hold: started at 1000, it gives false at 1180 and
    // true at 1181.
    if (!m_wait.load() || now <= m_deadline.load()) return false;
    m_wait.store(false);
    return true;
}
