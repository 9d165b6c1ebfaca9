// Deferred directory times of one restore job.
//
// Directory objects hand the times of each restored directory to the handler while the job runs
// (a directory's times change again whenever an item is written below it). At restore end Apply
// sets every kept directory's access and modification times once more, deepest directories
// first, so that no later write inside a directory spoils its parent's times. Close ends the
// handler's work: later additions are refused and the kept times are dropped.
//
// Times are applied through a descriptor of the directory opened without following a final
// symbolic link; a kept path that is no longer a directory is skipped and reported.
// Thread-safe: directory objects add from the pipeline thread, restore end applies from the
// process thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CTqError.h"

class HBJobCtrlClient;
class StoreResults;

struct CTimestampData {
    std::string path;
    int64_t atime = 0;  // seconds since 1970
    int64_t mtime = 0;
    uint32_t atimeNsec = 0;
    uint32_t mtimeNsec = 0;

    CTimestampData() = default;
    CTimestampData(std::string p, int64_t a, int64_t m) : path(std::move(p)), atime(a), mtime(m) {}
};

class CRestoreTimestampHandler {
public:
    CRestoreTimestampHandler(unsigned long fleetNumber, long long jobId, HBJobCtrlClient* jobCtrl,
                             StoreResults* results);
    ~CRestoreTimestampHandler();
    CRestoreTimestampHandler(const CRestoreTimestampHandler&) = delete;
    CRestoreTimestampHandler& operator=(const CRestoreTimestampHandler&) = delete;

    // Keeps (or replaces) the times of one directory. Error after Close.
    CTqError Add(const CTimestampData& times);
    // Sets the kept times, deepest first. The first failure is answered after every directory
    // was tried.
    CTqError Apply();
    // Ends the handler; later Add and Apply answer an error. Closing twice is fine.
    CTqError Close();

    size_t size() const;
    bool isClosed() const;
    long long getJobId() const { return m_jobId; }

private:
    unsigned long m_fleetNumber;
    long long m_jobId;
    mutable std::mutex m_lock;
    std::vector<CTimestampData> m_times;
    std::unordered_map<std::string, size_t> m_index;  // path -> position in m_times
    bool m_closed = false;
};
