/*
 * Keeps one set of times per directory path and sets them through descriptors when the restore
 * ends. Add() fills a list and an index of positions in it, Apply() works on a sorted copy of the
 * list, and Close() drops both. One mutex guards them together with the closed flag.
 */
#include "meta/RestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "util/FXErrorUtil.h"

namespace {
// A macro, so that __func__ and __LINE__ name the place of the error and not a helper.
#define TS_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

// Counts slashes: "/r/a/b" gives 3 and "/r" gives 1.
size_t depthOf(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

int applyOne(const CTimestampData& t) {
    // A directory can only be opened for reading, which is enough for futimens. O_NOFOLLOW covers
    // the last component only; links higher up in the path are still followed.
    int fd = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(t.atime);
    // The remainder keeps the value below one second, as futimens requires: 1500000000 becomes
    // 500000000.
    ts[0].tv_nsec = static_cast<long>(t.atimeNsec % 1000000000u);
    ts[1].tv_sec = static_cast<time_t>(t.mtime);
    ts[1].tv_nsec = static_cast<long>(t.mtimeNsec % 1000000000u);
    // Saves errno before close() can overwrite it.
    int rc = ::futimens(fd, ts) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}
}  // namespace

CRestoreTimestampHandler::CRestoreTimestampHandler(unsigned long fleetNumber, long long jobId, HBJobCtrlClient*,
                                                   StoreResults*)
    : m_fleetNumber(fleetNumber), m_jobId(jobId) {}

CRestoreTimestampHandler::~CRestoreTimestampHandler() {}

CTqError CRestoreTimestampHandler::Add(const CTimestampData& times) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return FXErrorUtil::ErrorErrNo(TS_HERE, EBADF, "timestamp handler of job %lld is closed", m_jobId);
    if (times.path.empty() || times.path[0] != '/')
        return FXErrorUtil::ErrorErrNo(TS_HERE, EINVAL, "directory path [%s] is not absolute", times.path.c_str());
    auto it = m_index.find(times.path);
    if (it != m_index.end()) {
        // Replaces in place, so the positions held in m_index stay valid. Paths are compared as
        // text: "/r" and "/r/" are two entries.
        m_times[it->second] = times;
        return CTqError::Success();
    }
    // Must precede the push_back: the size before it is the new record's position.
    m_index.emplace(times.path, m_times.size());
    m_times.push_back(times);
    return CTqError::Success();
}

CTqError CRestoreTimestampHandler::Apply() {
    std::vector<CTimestampData> todo;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return FXErrorUtil::ErrorErrNo(TS_HERE, EBADF, "timestamp handler of job %lld is closed", m_jobId);
        // Copies rather than moves, so the times stay kept and a second Apply() sets them again;
        // the lock is not held during the file work.
        todo = m_times;
    }
    // Deepest first, so that nothing done for one directory touches a parent already set.
    std::stable_sort(todo.begin(), todo.end(), [](const CTimestampData& a, const CTimestampData& b) {
        return depthOf(a.path) > depthOf(b.path);
    });
    int firstErr = 0;
    std::string firstPath;
    size_t failed = 0;
    for (const CTimestampData& t : todo) {
        int rc = applyOne(t);
        if (rc != 0) {
            ++failed;
            // Only the first error and its path are kept; later ones just raise the count.
            if (firstErr == 0) {
                firstErr = rc;
                firstPath = t.path;
            }
        }
    }
    if (firstErr != 0)
        return FXErrorUtil::ErrorErrNo(TS_HERE, firstErr, "could not set the times of %zu folder(s), first [%s]: %s",
                                       failed, firstPath.c_str(), std::strerror(firstErr));
    return CTqError::Success();
}

CTqError CRestoreTimestampHandler::Close() {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    m_times.clear();
    m_times.shrink_to_fit();
    // The index goes with the list, since its positions would point at nothing.
    m_index.clear();
    return CTqError::Success();
}

size_t CRestoreTimestampHandler::size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_times.size();
}

bool CRestoreTimestampHandler::isClosed() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_closed;
}
