// The restart-info file of a job: how far an interrupted job got (the number and name of the last
// file reached), so that a restarted job does not ask for those items again.
//
// File "<agent dir>/RestoreRestart/<fleet>/<job id>/RestartInfo", 1040 bytes in host byte order:
// the 64-bit file number at offset 0, the file's name (NUL-terminated, at most 1023 characters) at
// offset 8, then 8 unused bytes.
#pragma once

#include <string>

#include <cstdint>

class EvEvent;
class FsRestoreStatistics;

class FsRestoreRestart {
public:
    static constexpr int kRecordBytes = 1040;

    FsRestoreRestart();
    ~FsRestoreRestart();
    FsRestoreRestart(const FsRestoreRestart&) = delete;
    FsRestoreRestart& operator=(const FsRestoreRestart&) = delete;

    // Opens (creating it 0600 when missing) the job's restart file; true when it is open.
    bool init(unsigned long fleetNumber, long long jobId, FsRestoreStatistics* stats);
    // Why the last init failed.
    const std::string& initFailure() const { return m_initFailure; }
    // Rewrites the record once at least 1 MiB was restored since the last write.
    bool updateRestartInfo(char* name);
    bool readContents();
    // 0 / null when the record cannot be read.
    unsigned long getRestartFileNum();
    char* getRestartFileName();

private:
    FsRestoreStatistics* m_stats;
    int m_fd;
    unsigned char m_record[kRecordBytes];
    uint64_t m_bytesAtLastWrite;
    EvEvent* m_logger;
    int32_t m_readPending;
    std::string m_initFailure;
};
