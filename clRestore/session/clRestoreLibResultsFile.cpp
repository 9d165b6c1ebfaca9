// The job's results file: which form it takes, its first line, and the sync-restore marker.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "FsrAppTypes.h"
#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibResultsFile.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbUtf8Calls.h"
#include "results/StoreResults.h"

namespace {
std::string pidLine(const char* format) {
    char line[128];
    std::snprintf(line, sizeof(line), format, static_cast<int>(::getpid()));
    return line;
}
}  // namespace

void FclRestore::ResultsFileSteps::openRawResultsFile(const char* firstLineFormat) {
    std::string path;
    if (s.m_storeResults && s.m_storeResults->openRaw(RESULTS_RESTORE, path) != 0) {
        FSR_LOG(-1, "Could not open file for restore results");
        s.setResultsSaveError("it could not be made");
        replaceResultsStore(nullptr);
    }
    // The results folder is named by the configuration: the file is opened only in the folder the
    // store walked through trusted folders and holds, never through a link. It is made new: an
    // earlier job's file of the same job id is never emptied.
    std::string why;
    const int fd = path.empty() ? -1
                                : s.m_storeResults->openInFolder(StoreResults::fileName(RESULTS_RESTORE, true),
                                                                 O_RDWR | O_CREAT | O_EXCL, 0600, &why);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w+");
    if (!f) {
        if (fd >= 0) ::close(fd);
        FSR_LOG(-1, "Could not open file for restore results%s%s", why.empty() ? "" : ": ", why.c_str());
        // The job goes on without its lines; the host says so, and takes the engine's own counts.
        if (!path.empty()) s.setResultsSaveError("it could not be made" + (why.empty() ? std::string() : ": " + why));
        replaceResultsStore(nullptr);
    } else {
        std::lock_guard<std::recursive_mutex> g(s.m_internal->m_resultsLock);
        s.m_rawResultsFile = f;
        s.m_rawMode = 1;
        FSR_LOG(2, "Setting rawMode to True");
    }
    if (s.m_storeResults && s.m_rawResultsFile) {
        std::lock_guard<std::recursive_mutex> g(s.m_internal->m_resultsLock);
        std::fprintf(s.m_rawResultsFile, "%s\n", pidLine(firstLineFormat).c_str());
        std::fflush(s.m_rawResultsFile);
    }
}

void FclRestore::ResultsFileSteps::flushResultsFile() {
    if (!s.m_internal) return;
    std::lock_guard<std::recursive_mutex> g(s.m_internal->m_resultsLock);
    if (s.m_rawResultsFile) std::fflush(s.m_rawResultsFile);
    if (s.m_storeResults && s.m_storeResults->flush() != 0) FSR_LOG(-1, "Failed to save the restore result");
}

void FclRestore::ResultsFileSteps::replaceResultsStore(StoreResults* store) {
    std::lock_guard<std::recursive_mutex> g(s.m_internal->m_resultsLock);
    if (store != s.m_storeResults) delete s.m_storeResults;
    s.m_storeResults = store;
}

void FclRestore::ResultsFileSteps::remakeSyncMarker(StoreResults& store) {
    const char* const name = "syncrestore";
    const std::string& dir = store.getDirectory();
    std::string why;
    // An earlier marker goes and a new one is made in the results folder the store holds open,
    // which only root or the agent may write.
    const int folder = store.heldFolder(&why);
    struct stat st;
    if (folder >= 0 && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        (void)HbUnlinkIfSame(folder, name, st);
    const int fd =
        folder < 0 ? -1 : HbOpenTrustedFileAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0644, &why);
    if (fd < 0)
        FSR_LOG(-1, "Failed to create file '%s/%s' to indicate SYNC_RESTORE: %s", dir.c_str(), name, why.c_str());
    else
        ::close(fd);
}

void FclRestore::openResultsFile() {
    if (isDatabaseAppType(getAppType())) {
        ResultsFileSteps{*this}.openRawResultsFile("BeginIndexedRestore pid:%d");
    } else if (isDistributedRestore()) {
        ResultsFileSteps{*this}.openRawResultsFile("BeginDistributedRestore pid:%d");
    } else if (m_storeResults) {
        // Made new: an earlier job's file of the same job id keeps its lines.
        const int rc = m_storeResults->openFile(RESULTS_RESTORE, true, false, true);
        if (rc != 0) {
            FSR_LOG(-1, "Could not open file for restore results%s",
                    rc == EEXIST ? ": the results file of this job id is there already and is kept" : "");
            // The job goes on without its lines; the host says so, and takes the engine's own counts.
            setResultsSaveError(std::string("it could not be made: ") +
                                (rc == EEXIST ? "the results file of this job id is there already and is kept"
                                              : std::strerror(rc > 0 ? rc : EIO)));
            ResultsFileSteps{*this}.replaceResultsStore(nullptr);
        } else if (m_storeResults->putLine(pidLine("BeginIndexedRestore pid:%d").c_str(), true) != 0) {
            FSR_LOG(-1, "Failed to save the restore result");
        }
    }

    if (m_setParams && !(m_setParams->options & FSR_OPT_INDEX_CACHE) && IsSyncRestore() && m_storeResults) {
        ResultsFileSteps{*this}.remakeSyncMarker(*m_storeResults);
    }
}
