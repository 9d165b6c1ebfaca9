/*
 * Collects the times of restored folders under a mutex, then sets them in one pass and writes each
 * folder's result line. The Add variants all go through add(); Apply() takes the whole queue, sets
 * each entry's times and passes the outcome to record(). TakeResult() marks an entry still in the
 * queue, so it has to come before Apply() to have an effect.
 */
#include "meta/CRestoreTimestampHandler.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "FsrMessageIds.h"
#include "TqStringHelpers.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbLongPathHandler.h"
#include "results/StoreResults.h"

CRestoreTimestampHandler::CRestoreTimestampHandler(long long fleetNumber, long long jobId, HBJobCtrlClient* jobCtrl,
                                                   StoreResults* results)
    : m_fleetNumber(fleetNumber), m_jobId(jobId), m_jobCtrl(jobCtrl), m_results(results) {}

CTqError CRestoreTimestampHandler::add(const boost::shared_ptr<CTimestampData>& record, int taskId, bool longPath) {
    if (!record || record->GetFileName().empty()) return CTqError(-EINVAL);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Names are not compared: a folder queued twice is set twice, the later times last, and gets a
    // line for each entry.
    m_entries.push_back(Entry{record, taskId, longPath, false});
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

bool CRestoreTimestampHandler::TakeResult(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Searches from the newest entry, so of two records with one name the later is marked and the
    // earlier still writes its line.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->data->GetFileName() == name) {
            it->resultTaken = true;
            return true;
        }
    }
    return false;
}

size_t CRestoreTimestampHandler::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

std::vector<boost::shared_ptr<CTimestampData>> CRestoreTimestampHandler::records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<boost::shared_ptr<CTimestampData>> out;
    // Copies the pointers, not the records: a change made through the returned list also shows in
    // the queue.
    for (const Entry& e : m_entries) out.push_back(e.data);
    return out;
}

void CRestoreTimestampHandler::SetApplier(Applier applier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applier = std::move(applier);
}

CTqError CRestoreTimestampHandler::Apply() {
    std::vector<Entry> entries;
    Applier applier;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the queue under the lock and the slow file work runs without it. A
        // record added meanwhile waits for the next Apply(), and failed entries are not queued
        // again.
        entries.swap(m_entries);
        applier = m_applier;
    }
    HbLongPathHandler* handler = HbLongPathHandler::GetHandler();
    int failures = 0;
    for (const Entry& e : entries) {
        const char* path = e.data->GetFileName().c_str();
        struct stat st;
        bool applied = false;
        if (applier) {
            struct timespec times[2];
            times[0].tv_sec =
                e.data->GetAccessTime().IsClear() ? 0 : static_cast<time_t>(e.data->GetAccessTime().AsUnixTime());
            // UTIME_OMIT makes the kernel ignore tv_sec and leave the access time alone, so the 0
            // above is never set as a time.
            times[0].tv_nsec = e.data->GetAccessTime().IsClear() ? UTIME_OMIT : 0;
            times[1].tv_sec = static_cast<time_t>(e.data->GetModifiedTime().AsUnixTime());
            times[1].tv_nsec = 0;
            applied = applier(e.data->GetFileName(), times);
            if (!applied)
                FSR_LOG(1, "Error [%d] while setting the times of [%s]", errno, e.data->GetReportingFileName().c_str());
        } else if (!handler || handler->lstat_long(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            FSR_LOG(1, "Cannot set the times of [%s]: not a directory or not reachable (errno %d)",
                    e.data->GetReportingFileName().c_str(), errno);
        } else {
            struct utimbuf times;
            times.modtime = static_cast<time_t>(e.data->GetModifiedTime().AsUnixTime());
            // utimbuf has no way to omit a time, so a clear access time is replaced by the one
            // lstat_long has just read. This branch is reached only after that call succeeded, so
            // st is filled.
            times.actime = e.data->GetAccessTime().IsClear()
                               ? st.st_atime
                               : static_cast<time_t>(e.data->GetAccessTime().AsUnixTime());
            applied = handler->utime_long(path, &times) == 0;
            if (!applied)
                FSR_LOG(1, "Error [%d] while setting the times of [%s]", errno, e.data->GetReportingFileName().c_str());
        }
        // Counts also when the result was taken, so Apply() can answer an error for a folder that
        // gets no line here.
        if (!applied) ++failures;
        if (!e.resultTaken) record(*e.data, applied);
    }
    FSR_LOG(2, "Timestamps applied to %zu restored folders, %d failed", entries.size(), failures);
    if (failures == 0) return CTqError::Success();
    CTqError err(-1);
    err.Push(FX_CODE_LOCATION, "%d folder(s) could not be set", failures);
    return err;
}

void CRestoreTimestampHandler::record(const CTimestampData& folder, bool applied) {
    // The folder's result was held back when it closed, so that it is told once its times are set.
    if (!m_results) return;
    // One form for a folder's line, whenever it is written: as the line recorded as the folder
    // ends, its name with one trailing slash and its data word.
    std::string name = folder.GetReportingFileName();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // The loop stops at one character, so "/data//" becomes "/data/" while "/" stays "/" and does
    // not turn into "//".
    if (name != "/") name += '/';
    std::string line = restoreOutTranslate(name.c_str()) + "  DATA ";
    // A note goes first, so that a line shortened for a summary still names it.
    const std::string& note = folder.GetNote();
    std::string detail = note.empty() ? std::string() : restoreOutTranslate(note.c_str());
    // A failure keeps the note and adds its own sentence after ". ". It also outranks the note in
    // the status: 3 when the times were not set, with or without a note.
    if (!applied)
        detail += std::string(detail.empty() ? "" : ". ") +
                  "The folder's times could not be set: it holds what the job restored in it, and a rerun "
                  "sets them.";
    // Restored with a note (15) when something stays beside it.
    const int status = !applied ? 3 : note.empty() ? 5 : 15;
    // Detail is empty only when the times were set and there is no note, which is status 5; that
    // line ends after its data word.
    if (!detail.empty()) line += StoreResults::detailBrackets(status, detail);
    // A line that cannot be saved is only logged; the answer of Apply() does not change.
    if (m_results->setRestoreStatusOnObject(line.c_str(), status, false) != 0)
        FSR_LOG(-1, "Failed to save the restore result");
}
