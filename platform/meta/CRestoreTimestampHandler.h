// Deferred directory times: each restored directory hands its times over as it closes, and the
// restore end applies them all at once, after everything below the directories has been written
// (writing a directory's contents changes its modification time).
//
// Records are kept in memory in arrival order. Apply() sets each directory's access and
// modification time through the applier the engine installs (it reaches the folder through a
// descriptor of the very folder the job restored); without one, through the long-path handler,
// which walks under the job's path policy and never follows the final component.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CTimeStamp.h"
#include "CTqError.h"

class HBJobCtrlClient;
class StoreResults;

// The times of one directory.
class CTimestampData {
public:
    void SetFileName(const std::string& name) { m_fileName = name; }
    void SetReportingFileName(const std::string& name) { m_reportingName = name; }
    void SetCreationTime(const CTimeStamp& t) { m_creation = t; }
    void SetModifiedTime(const CTimeStamp& t) { m_modified = t; }
    void SetAccessTime(const CTimeStamp& t) { m_access = t; }
    // What the folder's line names beside its result: what the job found beside it and left as it is.
    void SetNote(const std::string& note) { m_note = note; }

    const std::string& GetFileName() const { return m_fileName; }
    // The name a person sees in reports: the reporting name when one was set.
    const std::string& GetReportingFileName() const { return m_reportingName.empty() ? m_fileName : m_reportingName; }
    const CTimeStamp& GetCreationTime() const { return m_creation; }
    const CTimeStamp& GetModifiedTime() const { return m_modified; }
    const CTimeStamp& GetAccessTime() const { return m_access; }  // clear: leave the access time
    const std::string& GetNote() const { return m_note; }

private:
    std::string m_fileName;
    std::string m_reportingName;
    CTimeStamp m_creation;
    CTimeStamp m_modified;
    CTimeStamp m_access;
    std::string m_note;
};

class CRestoreTimestampHandler {
public:
    CRestoreTimestampHandler(long long fleetNumber, long long jobId, HBJobCtrlClient* jobCtrl, StoreResults* results);
    CRestoreTimestampHandler(const CRestoreTimestampHandler&) = delete;
    CRestoreTimestampHandler& operator=(const CRestoreTimestampHandler&) = delete;

    // Queues a directory's times (of a distributed task when taskId is given). A record without a
    // file name is refused.
    CTqError Add(const boost::shared_ptr<CTimestampData>& record);
    CTqError Add(const boost::shared_ptr<CTimestampData>& record, int taskId);
    // The same for names of 1024 characters or more.
    CTqError AddLongpath(const boost::shared_ptr<CTimestampData>& record, int taskId);

    // Sets one folder's times (times as for futimens, an access time to leave as UTIME_OMIT);
    // false, with errno, when they were not set.
    using Applier = std::function<bool(const std::string& path, const struct timespec times[2])>;
    void SetApplier(Applier applier);

    // Sets the queued times; the queue is emptied. Answers an error that says how many directories'
    // times could not be set (each is logged), success when all were. With a results store, each
    // folder's result line is written then: restored, or failed with the cause.
    CTqError Apply();
    // The end of an archive file: the records stay queued for Apply at the end of the restore,
    // so there is nothing to hand on.
    CTqError Close() { return CTqError::Success(); }

    // The result of the queued folder name is recorded by the caller instead: the job failed the
    // folder after its times were queued. Apply still sets its times but writes no line for it.
    // False when no record of that name waits.
    bool TakeResult(const std::string& name);

    size_t size() const;
    // A copy of the queued records (tests, reports).
    std::vector<boost::shared_ptr<CTimestampData>> records() const;
    long long jobId() const { return m_jobId; }

private:
    struct Entry {
        boost::shared_ptr<CTimestampData> data;
        int taskId;
        bool longPath;
        bool resultTaken = false;  // the folder's line is written elsewhere
    };
    CTqError add(const boost::shared_ptr<CTimestampData>& record, int taskId, bool longPath);
    // The folder's line in the results store (restored, or failed because its times were not set).
    void record(const CTimestampData& folder, bool applied);

    long long m_fleetNumber;
    long long m_jobId;
    HBJobCtrlClient* m_jobCtrl;
    StoreResults* m_results;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    Applier m_applier;
};
