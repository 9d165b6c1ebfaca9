// Job control and the job manager as the restore session calls them. Every call is written to the
// job's file (job/FsrJobFiles.h) so that a person or a test can see what the job manager was told.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Registration of the job with job control.
class HBJobCtrlClient {
public:
    explicit HBJobCtrlClient(int verbosity = 0);
    virtual ~HBJobCtrlClient();

    // True when the job is registered. jobCtrlArg and reserved are carried, not read.
    bool Init2(long long jobId, const char* clientName, int controlFlags, int platformType, const char* jobCtrlArg,
               void* reserved);
    // Unregisters the job; true on success (false when it was never registered).
    bool finishedWorkWithoutExit(int timeoutMs);

    long long getJobId() const { return m_jobId; }

    // Test seam: the next Init2 calls fail.
    static void setFailInit(bool fail);

private:
    int m_verbosity;
    long long m_jobId = 0;
    bool m_registered = false;
};

// The job manager's client of one job.
class HBJobClient {
public:
    HBJobClient();
    virtual ~HBJobClient();

    // True when the client could reach the job manager.
    bool init(const char* clientName, long long jobId, int clientType, bool flag, void* reserved);

    // Arguments of the next pending cause (cleared by it).
    HBJobClient& operator<<(int v);
    HBJobClient& operator<<(unsigned int v);
    HBJobClient& operator<<(long long v);
    HBJobClient& operator<<(unsigned long long v);
    HBJobClient& operator<<(long v);
    HBJobClient& operator<<(unsigned long v);
    HBJobClient& operator<<(const char* text);
    HBJobClient& operator<<(const std::string& text);

    // Sets a pending cause of the job with the arguments appended before. The further arguments
    // of the platform call are carried and written to the job file as they came.
    bool setPendingCause(unsigned int code, void* argList, bool flag1, int a1, int msgType, int a3, int a4, bool flag2,
                         int a5, int a6, int a7, int a8);
    // Reports the job's completion status to the job manager.
    bool complete(int status, int a, int b);
    // Free text progress note.
    bool updateProgress(const std::string& text);
    // The job's percentage done as the job manager shows it: advanced by a step (never past 100)
    // or set; written as "JOB_PROGRESS <percent>". False when the client is not initialised.
    bool addJobProgress(int step);
    bool updateJobProgress(int percent);
    int jobProgress() const { return m_jobProgress.load(); }
    // The backup attribute bits of a backup job, from the configuration table's "backupjob"
    // record (db/ConfigTable.h): true with them; false when the job is not known or has no bits.
    bool getBkpAttrs(unsigned long long fleetId, unsigned long long backupJobId, uint64_t& attrs);

    long long getJobId() const { return m_jobId; }
    bool isInitialized() const { return m_initialized; }

    // Test seam: the next init calls fail.
    static void setFailInit(bool fail);

protected:
    std::mutex m_lock;
    long long m_jobId = 0;
    bool m_initialized = false;
    std::vector<std::string> m_args;
    std::atomic<int> m_jobProgress{0};
};

class HBRstJobClient : public HBJobClient {
public:
    HBRstJobClient() = default;
    bool setTotFiles2Add(unsigned long long n);
    // Pushes what was set since the last push to the job manager; flag and reserved are carried.
    bool updateInfo(bool flag, void* reserved);
    // The archive's resource-consumer id that the job's progress belongs to.
    bool setRCID(unsigned long long rcid);
};
