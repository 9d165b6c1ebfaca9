// The DB2 engine, for application types 37, 62 and 103.
//
// Each archive file is one of three kinds, told by its name (sdmrestore/DB2AFNames.h):
//   data  one backup image, restored as one file named as DB2 names the image, in
//         base/<restore job id>
//   log   archived log files, each announced by a PL_DB2_LOG_FILE_HDR (Db2LogFileHeader.h) and
//         restored under its own name in base/<restore job id>/LOGS/<token>/<token>/...
//   snap  an archive file the archive manager gives no name: its buffers go to the index-free
//         engine unchanged
// Every name from outside (log-file names, log-chain tokens, image names) passes
// AFIsValidNameComponent before it becomes a file name; a refused one fails its file once, and
// nothing of it is written. The engine keeps its own file counts and pushes them into the
// session's statistics and the job manager as files start, end or fail, so that succeeded =
// started - failed. After each log file the LOGS folders of the job are given to the database user.
//
// Threads: the open-archive handler runs on the process thread, the buffer handlers on the pipeline
// thread; both classify archive files, so the classification and the per-archive-file names are
// guarded by m_db2Lock. The database user is resolved before the archive file is opened.
#ifndef SDMRESTORE_AFRESTORELIBDB2_H
#define SDMRESTORE_AFRESTORELIBDB2_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Db2LogFileHeader.h"
#include "db/ConfigApps.h"
#include "sdmrestore/AFEngineHelpers.h"
#include "sdmrestore/AFRestoreLib.h"

class DB2AFRestoreLib : public AFRestoreLib {
public:
    DB2AFRestoreLib();
    explicit DB2AFRestoreLib(unsigned long long appType);
    ~DB2AFRestoreLib() override;

    using AFRestoreLib::OnBufferPlFsEof;
    using AFRestoreLib::OnBufferPlFsHdr;

    void Init();

    // ---- Handlers. ----
    void OnBufferPlData(void* buf, int size) override;
    // Classifies the archive file, sets the job folder, resolves the database user, then opens.
    bool OnMsgOpenArchive(FSROpenArchive* msg) override;
    // Pipeline file headers play no part in a DB2 restore.
    void OnBufferPlFsHdr(void* buf) override;
    void OnBufferPlFsEof(void* buf) override;
    void OnBufferPlDb2LogFileHdr(void* buf, size_t size) override;
    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override;
    // Counts the phase, then hands the header on; a header without a name fails its file instead.
    void callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE& phase) override;

    // ---- Classification and names. ----
    // The job folder: base/<restore job id> (UNKNOWN_JOBID_<seconds> for job id 0), then /LOGS and
    // the log-chain folder for a log archive file. Always true.
    bool SetJobIDSpecificDestDir(FSROpenArchive* msg);
    // Classifies a named archive file and, for a data archive file, computes the image name.
    // False when it cannot be classified (configuration or job-manager answers missing) or a name
    // it yields is refused (then nameRefused() is true).
    bool ProcessNewArchiveFile(const std::string& afileName, uint64_t fleetId);
    bool GetImageNameFromArchFileName(const std::string& nameWithSuffix, std::string& image);
    int GetCurrentFile(uint32_t afileId, std::string& name);
    int SetCurrentFile(uint32_t afileId, const std::string& name);

    // ---- Statistics. ----
    bool UpdateStatistics(const AFR_RESTORE_PHASE& phase, uint64_t count);

    // ---- State, for the host and tests. ----
    bool isLogFileRestoreNow() const;
    bool nameRefused() const;
    std::string currentFileName() const;
    std::string logChainDir() const;
    uint64_t backupType() const;
    int64_t filesFailed() const { return numFilesFailed; }

protected:
    // Classifies an opened archive file by its name (the backup job and application of answer
    // kept): 1 done, 0 the name was refused (the archive file still opens), -1 the archive file
    // stays closed (refusedCause and refusedName set).
    int classifyArchiveFile(const std::string& name, const GetAfileInfoRetFL_t& answer, uint64_t fleet,
                            std::string& refusedCause, std::string& refusedName);
    // A made-up header buffer for the phase and name (malloc; the caller frees it), or none.
    char* headerBufferFor(AFR_RESTORE_PHASE phase, const std::string& name, void* buf);
    // Gives the folders from the job folder down to the log-chain folder that this job made to the
    // database user; folders it found are left as they were.
    void giveLogFoldersToUser();
    // A file that fails before it reaches the index-free engine: started (when it was not yet
    // counted), failed, with a result line; its data and end of file then go nowhere.
    void refuseFile(uint32_t afileId, const AFR_RESTORE_PHASE& phase, const std::string& name, const std::string& why);

    mutable std::recursive_mutex m_db2Lock;
    bool isLogFileRestore;
    bool isSnapToTapeJob;
    int64_t totalNumFiles;
    int64_t numFilesRestored;
    int64_t numFilesFailed;
    std::string m_sCurrentFileName;
    std::string m_logChainDir;
    Db2LogFileHeader_t db2LogFileHeader;
    uint64_t m_backupType;
    uint64_t m_appType;
    uint64_t m_bkpJobId;
    std::unique_ptr<std::map<uint32_t, std::string>> currentFile;
    uint64_t m_appId;
    std::string m_db2Version;
    std::unique_ptr<ApplicationId> m_appIdPtr;
    bool m_nameRefused;
    // Why the last classification failed (for the failure of the archive file's open).
    std::string m_classifyCause;
    // The database user as resolved at the last open, for the ownership pass on the pipeline thread.
    std::string m_ownerName;
    AFRefusedFiles m_refused;
};

#endif
