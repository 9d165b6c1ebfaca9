// Restore end (FSR_MSG_RESTORE_END): final counts, deferred folder times, the end of the restore
// head, the partial-restore counts file, the last line of the results file, and the stop flags.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "FsrMessages.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibResultsFile.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibParams.h"
#include "config/HBPI.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "job/HBJobClient.h"
#include "meta/CRestoreTimestampHandler.h"
#include "optimize/SeekDecisionFactoryObj.h"
#include "results/StoreResults.h"

namespace {
std::string pidLine(const char* format) {
    char line[128];
    std::snprintf(line, sizeof(line), format, static_cast<int>(::getpid()));
    return line;
}

// Makes dir and its missing parents (mode 0700); true when it exists as a directory afterwards.
bool makeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

struct FclRestore::RestoreEndSteps {
    FclRestore& s;

    // The steps of OnMsgRestoreEnd.
    // The deferred folder times applied (unless the job is distributed), and their handler closed.
    void applyFolderTimes();
    void logSummary(const char* host);
    // The byte and item counts of a database restore, in PartialRestore.txt of the job's results.
    void writePartialRestoreCounts(unsigned long long appType);
    std::string partialRestoreDir();
    void writeLastResultsLine();
};

bool FclRestore::InitializeRestoreTimestampHandler() {
    boost::shared_ptr<CRestoreTimestampHandler>& h = m_internal->GetRestoreTsHandler();
    if (h) return true;
    const unsigned long fleet = m_initData ? static_cast<unsigned long>(m_initData->fleetNumber) : 0;
    h.reset(new (std::nothrow)
                CRestoreTimestampHandler(static_cast<long long>(fleet), getJobID(), m_jobCtrl, m_storeResults));
    if (!h) return false;
    // Each folder's times are set through a descriptor of the folder the job restored.
    FsrFolderFixups* fixups = &m_folderFixups;
    h->SetApplier(
        [fixups](const std::string& path, const struct timespec times[2]) { return fixups->applyTimes(path, times); });
    return true;
}

std::string FclRestore::RestoreEndSteps::partialRestoreDir() {
    std::string client =
        s.m_clientNameFromHostName.empty() ? HBPI_Focus::getFocusClientName(true) : s.m_clientNameFromHostName;
    HBPI_FleetClient fleetClient;
    std::string root = fleetClient.getJobResultsDirectory(client.c_str());
    if (root.empty()) return std::string();
    const long fleet = s.m_initData ? static_cast<long>(s.m_initData->fleetNumber) : 0;
    return root + "/HB_JobResults/" + std::to_string(fleet) + "/0/" + std::to_string(s.getJobID()) + "/";
}

bool FclRestore::OnMsgRestoreEnd() {
    RestoreEndSteps steps{*this};
    const unsigned long long appType = getAppType();

    // 1. The real item count of restores whose announced count is not known in advance.
    if ((m_internal->IsFsBlockLevelLiveRestore() || isDistributedRestore()) && m_initData && m_stats) {
        m_initData->numFilesToRestore =
            m_stats->getNumFilesSucceeded() + m_stats->getNumFilesSkipped() + m_stats->getNumFilesFailed();
        if (appType == FSR_APP_MYSQL) {
            FSR_LOG(0, " MySql Snap stop operation ");
            OnMsgJobEnd(nullptr);
        }
    }

    // 2. Containers still apart from their names: whole when their extent count was never known,
    // else the stream did not bring all of their extents. Then the deferred folder modes (a
    // restore user's read-only folders), then the deferred folder times.
    settleContainersApart(true, FSR_ERR_RESTORE_FAILED, FSR_CAUSE_ARCHIVE_GONE);
    // Fewer items came than were announced (an archive file never opened, say): the job ended
    // short of them, whatever the stream said.
    if (m_initData && m_stats &&
        m_initData->numFilesToRestore >
            m_stats->getNumFilesSucceeded() + m_stats->getNumFilesSkipped() + m_stats->getNumFilesFailed())
        noteItemsLost();
    m_folderFixups.applyModes();
    if (IsTimestampRestoreEnabled()) steps.applyFolderTimes();
    // A folder whose item failed or never came but which a later item made or wrote in is left
    // for a rerun.
    settleFolders(false);

    // 3. Summary.
    const char* host = m_clientHostName ? m_clientHostName : "";
    steps.logSummary(host);

    // 4-5. The seek decisions end, and the restore head is told.
    if (m_seek.decision) m_seek.decision->restoreEnd();
    if (appType != FSR_APP_NO_HEAD_RESTORE_END) sendMsgToRestoreHead(FSR_MSG_RESTORE_END);

    // 6. Failure cause of file-system jobs where nothing succeeded.
    if (isUnixFileSystemAppType(appType) && m_stats && m_stats->getNumFilesSucceeded() == 0 &&
        m_stats->getNumFilesFailed() > 0) {
        FSR_LOG(0, "setting JPR for failure");
        if (m_jobClientReady && getGreenplumRestoreOption() == 0) setPendingCause(FSR_ERR_JOB_FAILED_ITEMS);
    }

    // 7. Partial-restore counts of database backups.
    if (isDatabaseAppType(appType)) steps.writePartialRestoreCounts(appType);

    // 8. Item reporting.
    if (m_factory && (m_factory->getOptions() & FSR_OPT_RESULT_LINES)) {
        const bool reboot = m_factory->isReboot() != 0;
        if (reboot) FSR_LOG(0, "Reboot [%s] to complete restoration of locked files", host);
        if (m_storeResults) steps.writeLastResultsLine();
        if (reboot) sendMsgToFIR(FSR_MSG_REBOOT_REQUIRED);
        updateRestoreProgress(1);
    }

    // 9. The job's lines are all on disk when its work is done, last line or not.
    ResultsFileSteps{*this}.flushResultsFile();
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    return true;
}

void FclRestore::RestoreEndSteps::applyFolderTimes() {
    FclRestoreUNIX* modes = s.m_internal;
    if (!s.isDistributedRestore()) {
        if (s.InitializeRestoreTimestampHandler()) {
            FSR_LOG(0, "Applying timestamps to the restored folders");
            CTqError err = modes->GetRestoreTsHandler()->Apply();
            if (err.IsError()) {
                const std::string what = err.AsString(eErrorOutputMessages);
                err.Push(FX_CODE_LOCATION, "Error applying timestamp: [%s]", what.c_str());
                FSR_LOG(-1, "%s: %s", err.AsString(eErrorOutputMessages).c_str(), err.AsString().c_str());
            } else {
                FSR_LOG(0, "Successfully applied folder timestamps");
            }
        } else {
            FSR_LOG(-1, "Cannot initialize RestoreTimestampHandler");
        }
    }
    if (modes->GetRestoreTsHandler()) {
        CTqError err = modes->GetRestoreTsHandler()->Close();
        if (err.IsError()) FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString().c_str());
    }
}

void FclRestore::RestoreEndSteps::logSummary(const char* host) {
    FSRInitData* init = s.m_initData;
    FsRestoreStatistics* stats = s.m_stats;
    const char* subclient = (init && init->subclientName) ? init->subclientName : "";
    FSR_LOG(0, "Restore on client [%s] subclient [%s] completed...", host, subclient);
    if (stats) {
        FSR_LOG(0, "File Statistics: Total [%ld], Succeeded [%ld], Skipped [%ld] Failed [%ld]",
                static_cast<long>(init ? init->numFilesToRestore : 0), static_cast<long>(stats->getNumFilesSucceeded()),
                static_cast<long>(stats->getNumFilesSkipped()), static_cast<long>(stats->getNumFilesFailed()));
        FSR_LOG(0, "Byte Statistics: Total [%lld], Succeeded [%lld], Failed [%lld]",
                static_cast<long long>(stats->getNumBytes()), static_cast<long long>(stats->getNumBytesSucceeded()),
                static_cast<long long>(stats->getNumBytesFailed()));
    }
    FSR_LOG(0, "sending FSR_MSG_RESTORE_END to FSRestoreHead");
}

void FclRestore::RestoreEndSteps::writePartialRestoreCounts(unsigned long long appType) {
    FsRestoreStatistics* stats = s.m_stats;
    FSR_LOG(0, "Check apptype %lu to update total number of files to [%ld]", static_cast<unsigned long>(appType),
            static_cast<long>(s.m_initData ? s.m_initData->numFilesToRestore : 0));
    if (isDb2AppType(appType)) s.m_totalAnnounced = 0;
    std::string dir = partialRestoreDir();
    if (dir.empty() || !makeDirs(dir)) return;
    std::string file = dir + "PartialRestore.txt";
    // A configured folder: the file is opened only through trusted folders, never a link.
    std::string why;
    const int fd = HbOpenTrustedFile(file, O_RDWR | O_CREAT | O_TRUNC, 0644, &why);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w+");
    if (!f) {
        if (fd >= 0) ::close(fd);
        FSR_LOG(-1, "Cannot write <%s>: %s", file.c_str(), why.c_str());
        return;
    }
    std::fprintf(f, "%llu %llu %ld\n", static_cast<unsigned long long>(stats ? stats->getNumBytesSucceeded() : 0),
                 static_cast<unsigned long long>(stats ? stats->getNumCompBytesSucceeded() : 0),
                 static_cast<long>(stats ? stats->getNumFilesSucceeded() : 0));
    std::fclose(f);
    FSR_LOG(0, "Created the file <%s>", file.c_str());
}

void FclRestore::RestoreEndSteps::writeLastResultsLine() {
    // Under the record lock: a result recorded at the same moment goes in before the last line or
    // finds the file closed and writes nothing.
    std::lock_guard<std::recursive_mutex> g(s.m_internal->m_resultsLock);
    if (s.m_rawMode == 0) {
        int rc = s.m_storeResults->putLine(pidLine("EndIndexedRestore pid:%d").c_str(), false);
        int rc2 = s.m_storeResults->closeFile();
        if (rc != 0 || rc2 != 0) {
            FSR_LOG(-1, "Failed to save the restore result");
            s.setResultsSaveError(std::string(rc != 0 ? "its last line could not be written: " : "it was not saved: ") +
                                  std::strerror(rc != 0 ? rc : rc2));
        }
        return;
    }
    if (!s.m_rawResultsFile) return;
    std::string line = s.isDistributedRestore() ? pidLine("EndDistributedRestore pid:%d")
                                                : pidLine("EndRestoreByJob pid:%d MediaGrpId");
    const bool written = std::fprintf(s.m_rawResultsFile, "%s\n", line.c_str()) >= 0;
    const int err = written ? 0 : errno;
    if (std::fclose(s.m_rawResultsFile) != 0 || !written) {
        FSR_LOG(-1, "Failed to save the restore result");
        s.setResultsSaveError(std::string("it was not saved: ") + std::strerror(err ? err : errno));
    }
    s.m_rawResultsFile = nullptr;
}
