#include "meta/CRestoreTimestampHandler.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "events/CLogWriterInterface.h"
#include "fileio/HbLongPathHandler.h"

CRestoreTimestampHandler::CRestoreTimestampHandler(long long fleetNumber, long long jobId,
                                                   HBJobCtrlClient* jobCtrl, StoreResults* results)
    : m_fleetNumber(fleetNumber), m_jobId(jobId), m_jobCtrl(jobCtrl), m_results(results) {}

CTqError CRestoreTimestampHandler::add(const boost::shared_ptr<CTimestampData>& record, int taskId,
                                       bool longPath) {
    if (!record || record->GetFileName().empty()) return CTqError(-EINVAL);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(Entry{record, taskId, longPath});
    return CTqError::Success();
}

CTqError CRestoreTimestampHandler::Add(const boost::shared_ptr<CTimestampData>& record) {
    return add(record, -1, false);
}

CTqError CRestoreTimestampHandler::Add(const boost::shared_ptr<CTimestampData>& record, int taskId) {
    return add(record, taskId, false);
}

CTqError CRestoreTimestampHandler::AddLongpath(const boost::shared_ptr<CTimestampData>& record, int taskId) {
    return add(record, taskId, true);
}

size_t CRestoreTimestampHandler::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

std::vector<boost::shared_ptr<CTimestampData>> CRestoreTimestampHandler::records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<boost::shared_ptr<CTimestampData>> out;
    for (const Entry& e : m_entries) out.push_back(e.data);
    return out;
}

int CRestoreTimestampHandler::Apply() {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    HbLongPathHandler* handler = HbLongPathHandler::GetHandler();
    int failures = 0;
    for (const Entry& e : entries) {
        const char* path = e.data->GetFileName().c_str();
        struct stat st;
        if (!handler || handler->lstat_long(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            FSR_LOG(1, "Cannot set the times of [%s]: not a directory or not reachable (errno %d)",
                    e.data->GetReportingFileName().c_str(), errno);
            ++failures;
            continue;
        }
        struct utimbuf times;
        times.modtime = static_cast<time_t>(e.data->GetModifiedTime().AsUnixTime());
        times.actime = e.data->GetAccessTime().IsClear() ? st.st_atime
                                                         : static_cast<time_t>(e.data->GetAccessTime().AsUnixTime());
        if (handler->utime_long(path, &times) != 0) {
            FSR_LOG(1, "Error [%d] while setting the times of [%s]", errno, e.data->GetReportingFileName().c_str());
            ++failures;
        }
    }
    FSR_LOG(2, "Timestamps applied to %zu restored folders, %d failed", entries.size(), failures);
    return failures;
}
