// The read-error reports of a job: the pipeline thread reports each place of the archive that could
// not be read to the controller; the process thread takes the controller's answers, and answers
// the controller's wait for the archive file's close once every report is answered or the hold for
// the answers has passed. The session owns one (FclRestore::m_errorReports).
#ifndef CLRESTORE_CLRESTORELIBREADERRORREPORTS_H
#define CLRESTORE_CLRESTORELIBREADERRORREPORTS_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "HbSync.h"

// How long the job waits for the controller's answers to read-error reports (engine clock, s).
constexpr long long kErrorReportHoldSec = 180;

class FsrReadErrorReports {
public:
    FsrReadErrorReports() = default;
    FsrReadErrorReports(const FsrReadErrorReports&) = delete;
    FsrReadErrorReports& operator=(const FsrReadErrorReports&) = delete;

    // Pipeline: a report went out; the hold for the answers starts again.
    void sent();
    // Pipeline: the item the report names was recorded already (failed, with the place), so the
    // controller's answer to the report at that place records nothing more.
    void noteRecorded(uint64_t archiveFileId, uint64_t offset);

    // Process: true (once) when the item of the report at that place was recorded already.
    bool takeRecorded(uint64_t archiveFileId, uint64_t offset);
    // Process: an answer came; the hold starts again. The reports still unanswered.
    int answered();
    // Reports not answered yet.
    int pending() { return m_pending; }
    // Process: the controller waits for the archive file's close until the answers are in.
    void setWaiting(bool waiting) { m_wait.store(waiting); }
    bool waiting() const { return m_wait.load(); }
    // Process: true (and the wait ends) when the controller waits and the hold has passed at now
    // (engine clock, s).
    bool waitOverdue(int64_t now);
    // The end of the hold (engine clock, s).
    time_t deadline() const { return m_deadline.load(); }

private:
    void holdAgain();

    HbSafeFlags m_pending{0};
    std::atomic<bool> m_wait{false};
    std::atomic<time_t> m_deadline{0};
    // Places (archive-file id, offset) of reports whose item was recorded already.
    std::mutex m_recordedLock;
    std::vector<std::pair<uint64_t, uint64_t>> m_recorded;
};

#endif
