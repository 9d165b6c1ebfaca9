// Restart-info file of a job.

#include "factory/clRestoreRestart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "intake/clRestoreGen.h"
#include "config/HBPI.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "events/EvEvent.h"

namespace {

// Keeps a job's restart record as one fixed-size block in memory, rewritten in place at the start
// of its file. init has to succeed before anything can be read or written. The getters load the
// block from the file until one read succeeds, then answer from memory. Updates use the same
// block, so a restarted job must fetch the old file number and name before the first update that
// writes.
constexpr size_t kNameOffset = 8;
constexpr size_t kNameBytes = 1024;
constexpr uint64_t kWriteEvery = 1048576;

}  // namespace

FsRestoreRestart::FsRestoreRestart()
    : m_stats(nullptr), m_fd(-1), m_bytesAtLastWrite(0), m_logger(new EvEvent()), m_readPending(1) {
    memset(m_record, 0, sizeof m_record);
}

FsRestoreRestart::~FsRestoreRestart() {
    if (m_fd >= 0 && close(m_fd) != 0)
        FSR_LOG(-1, "FsRestoreRestart::~FsRestoreRestart: Error [%d] when closing restart file.", errno);
    delete m_logger;
}

bool FsRestoreRestart::init(unsigned long fleetNumber, long long jobId, FsRestoreStatistics* stats) {
    // The statistics are borrowed, not owned, and must stay alive as long as updates are made.
    m_stats = stats;
    memset(m_record, 0, sizeof m_record);
    HBPI_FileSystemAgent agent;
    std::string client = HBPI_Focus::getFocusClientName();
    std::string agentDir;
    if (agent.invalidApplicationAgentType(client.c_str()) == 0) agentDir = agent.getAgentDirectory(client.c_str());
    // A refused agent type and an agent without a directory both leave this empty and end in the
    // same failure.
    if (agentDir.empty()) {
        FSR_LOG(-1, "FsRestoreRestart::init: Error [%lx] when obtaining filesystem agent directory",
                static_cast<unsigned long>(errno));
        m_initFailure = "the settings name no agent folder ([FileSystemAgent] dAGENTDIR)";
        return false;
    }
    char file[4200];
    // With agent folder /agent, fleet 2 and job 77 this gives
    // /agent/RestoreRestart/2/77/RestartInfo.
    snprintf(file, sizeof file, "%s/%s/%ld/%lld/%s", agentDir.c_str(), "RestoreRestart", static_cast<long>(fleetNumber),
             jobId, "RestartInfo");
    if (m_fd >= 0) close(m_fd);
    // Below the configured agent folder: the job's folders are made (0700) and the file opened only
    // through trusted folders, never through a link.
    std::string why;
    // The flags do not ask for truncation, since the record of the interrupted run is still to be
    // read.
    m_fd = HbOpenTrustedFile(file, O_RDWR | O_CREAT, 0600, &why, true);
    if (m_fd < 0) {
        FSR_LOG(-1, "FsRestoreRestart::init: Error [%d] while creating [%s]: %s", errno, file, why.c_str());
        m_initFailure = std::string(file) + " could not be made: " + why;
        return false;
    }
    return true;
}

bool FsRestoreRestart::updateRestartInfo(char* name) {
    if (!m_stats || m_fd < 0) return false;
    uint64_t bytes = m_stats->getNumBytes();
    // True here means that no write was due. After a write at 3000000 bytes, the next one happens
    // at 4048576 or later.
    if (bytes - m_bytesAtLastWrite < kWriteEvery) return true;
    uint64_t fileNum = m_stats->getCurrFileNum();
    memcpy(m_record, &fileNum, sizeof fileNum);
    // Clearing the whole field gives a null name an empty string and keeps the last byte zero,
    // which strncpy would not set for a name of 1023 characters or more.
    memset(m_record + kNameOffset, 0, kNameBytes);
    if (name) strncpy(reinterpret_cast<char*>(m_record + kNameOffset), name, kNameBytes - 1);
    // Reads and writes move the file position, so each returns to the start first; otherwise
    // records would pile up one after another.
    if (lseek(m_fd, 0, SEEK_SET) != 0) {
        FSR_LOG(-1, "FsRestoreRestart::updateRestartInfo: Error [%d] from seeking to start", errno);
        return false;
    }
    ssize_t n = write(m_fd, m_record, kRecordBytes);
    if (n != kRecordBytes) {
        FSR_LOG(-1, "FsRestoreRestart::updateRestartInfo: Error [%d] from writing [%d] bytes, retcode [%d].", errno,
                kRecordBytes, static_cast<int>(n));
        return false;
    }
    // Moved on only after a full write, so a failed one is tried again at the next call.
    m_bytesAtLastWrite = bytes;
    return true;
}

bool FsRestoreRestart::readContents() {
    if (m_readPending == 0) return true;
    if (m_fd < 0) return false;
    if (lseek(m_fd, 0, SEEK_SET) != 0) {
        FSR_LOG(-1, "FsRestoreRestart::readContents: Error [%d] from seeking to start", errno);
        return false;
    }
    ssize_t n = read(m_fd, m_record, kRecordBytes);
    // The name is always terminated, whatever the file held.
    m_record[kNameOffset + kNameBytes - 1] = 0;
    // A newly created file yields 0 bytes and ends here, so the getters answer 0 and null for a
    // job without an earlier record.
    if (n != kRecordBytes) {
        FSR_LOG(-1, "FsRestoreRestart::readContents: Error [%d] from reading [%d] bytes, retcode [%d].", errno,
                kRecordBytes, static_cast<int>(n));
        return false;
    }
    // Cleared only by a complete read; until then each call tries the file again.
    m_readPending = 0;
    return true;
}

unsigned long FsRestoreRestart::getRestartFileNum() {
    if (!readContents()) return 0;
    uint64_t fileNum = 0;
    memcpy(&fileNum, m_record, sizeof fileNum);
    return static_cast<unsigned long>(fileNum);
}

char* FsRestoreRestart::getRestartFileName() {
    if (!readContents()) return nullptr;
    // Points into the record itself: a later update changes the text under the caller, and the
    // pointer ends with this object. Copy the name to keep it, and do not pass this pointer to
    // updateRestartInfo, which clears the field before copying.
    return reinterpret_cast<char*>(m_record + kNameOffset);
}
