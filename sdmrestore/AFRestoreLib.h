// The application-free engine: an index-free engine for database backup pieces.
//
// Some database agents back their pieces up as archive files whose data come without the per-item
// file header the session needs. For those application types (RequireProcessing) this engine makes
// the header up when an archive file's first data or its end of file arrives, wraps it in a pipeline
// buffer of the usual form and hands it to the index-free header handler, so the rest of the session
// runs unchanged. The name and contents of a made-up header come from the database engines derived
// from this class through GetRKFileHeader.
//
// Every open-archive request first points the factory at a job-specific folder under a base folder
// (SetJobIDSpecificDestDir): by default the backup job of the first archive file the archive manager
// lists for the opened archive file's application, or the opened archive file's own backup job, and
// "UNKNOWN_JOBID_<seconds>" when neither can be found.
//
// Restored pieces belong to the database user: ImpersonateUserAF resolves that user's ids (the
// process keeps its own identity), the made-up headers carry them, and the ownership helpers give
// paths beneath the base folder to the user, walking from the base by descriptors without following
// links.
//
// Threads: the buffer handlers run on the pipeline thread; the open-archive handler and the user
// look-up on the process thread. The ids the pipeline thread copies into headers are atomics; the
// archive-file maps and the info cache are used by pipeline threads only, which run one after
// another.
//
// The engines derived from it (class names as their Parts give them; their headers in this folder):
//   DB2AFRestoreLib         sdmrestore/DB2AFRestoreLib.h
//   OracleAFRestoreLib      sdmrestore/OracleAFRestoreLib.h
//   SybaseAFRestoreLib      sdmrestore/SybaseAFRestoreLib.h
//   PostgreSQLAFRestoreLib  sdmrestore/PostgreSQLAFRestoreLib.h
// AFRestoreFactory (sdmrestore/AFRestoreFactory.h) chooses among them by application type.
#ifndef SDMRESTORE_AFRESTORELIB_H
#define SDMRESTORE_AFRESTORELIB_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RKFileHeader.h"
#include "armgr/ArMgrClientAPI.h"
#include "events/EvEvent.h"
#include "sdmrestore/AFNameCheck.h"
#include "sdmrestore/cIFRestorelib.h"

// How the job folder under the base folder is chosen (any other value counts as 0, so the type is
// fixed: a caller may pass one).
enum AFR_RESTORE_DEST_DIR_STYLE : int {
    AFR_DEST_DIR_STYLE_AFILE_JOB = 0,  // the backup job of the opened archive file
    AFR_DEST_DIR_STYLE_APP_JOB = 1,    // the backup job of the application's first listed archive file
};

// What a made-up header stands for (passed on to the engines' statistics).
enum AFR_RESTORE_PHASE : uint32_t {
    AFR_PHASE_DATA_FILE = 0,    // a new data file: counted in the job's total
    AFR_PHASE_LOG_FILE = 2,     // a new DB2 log file: counted in the total
    AFR_PHASE_END_OF_FILE = 4,  // the end of a file
    AFR_PHASE_FILE_FAILED = 5,  // a file that failed
};
typedef AFR_RESTORE_PHASE AFRRestorePhase;

// The input of header synthesis.
struct GetRKFileHeaderInp {
    uint32_t phase = AFR_PHASE_DATA_FILE;  // an AFR_RESTORE_PHASE value
    std::string logFileName;               // the DB2 log-file name a log header stands for
    void* pipelineBuffer = nullptr;        // the buffer that triggered the synthesis (not owned)
};

// A made-up header's buffer: the triggering buffer's 96-byte header, then the header in network order.
constexpr size_t AF_NEW_DATA_BUFFER_SIZE = PL_BUFFER_HEADER_SIZE + sizeof(RKFileHeader);
static_assert(AF_NEW_DATA_BUFFER_SIZE == 1256, "a made-up header buffer is 1256 bytes");
// Mode and device word of every made-up header: a regular file 0755.
constexpr uint64_t AF_HEADER_MODE = 0100755;
constexpr uint32_t AF_HEADER_DEV_WORD = 0x80;
// Restore-task option: the name of the user to restore as (the database user).
constexpr uint32_t AF_TASK_OPTION_RESTORE_USER = 0x4322b07d;

class HbPwEnt;

class AFRestoreLib : public cIFRestore {
public:
    AFRestoreLib();
    explicit AFRestoreLib(AFR_RESTORE_DEST_DIR_STYLE style);
    ~AFRestoreLib() override;

    AFRestoreLib(const AFRestoreLib&) = delete;
    AFRestoreLib& operator=(const AFRestoreLib&) = delete;

    // Resets the members to their state after construction (style 1, empty maps and cache).
    void Init();

    // The forms of the base classes stay reachable.
    using cIFRestore::OnBufferPlFsEof;
    using cIFRestore::OnBufferPlFsHdr;

    // ---- Handlers of the session and the index-free engine. ----
    void OnBufferPlData(void* buf, int size) override;
    bool OnMsgOpenArchive(FSROpenArchive* msg) override;
    // Sets the base folder of job folders; a null or empty path changes nothing.
    void SaveDestDirBasePath(char* path) override;
    void OnBufferPlFsHdr(void* buf) override;
    void OnBufferPlFsEof(void* buf) override;
    void OnBufferPlDb2LogFileHdr(void* buf, size_t size) override;
    void OnBufferPlFsOpenAf(void* buf) override;

    // ---- Header synthesis (overridden by the database engines). ----
    // Builds a new data buffer (AF_NEW_DATA_BUFFER_SIZE bytes, malloc; the caller frees it):
    // 0 with it in out, -1 with out null (no triggering buffer, no memory, or a name longer than
    // the header holds, which fails the item instead of being cut).
    virtual int GenerateFileHdr(char*& out, const GetRKFileHeaderInp& inp);
    // Fills a zeroed header (host order) for the input; the base adds nothing.
    virtual void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr);
    // Feeds a new data buffer to the index-free header handler; the base ignores the phase.
    virtual void callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE& phase);

    // ---- Helpers for the database engines. ----
    // True for the application types whose data may come without file headers: the database
    // types.
    bool RequireProcessing(unsigned int appType);
    // The base folder (empty until set by the host or taken from the factory at the first open).
    const char* GetDestDirBasePath() const { return m_destDirBasePath.c_str(); }
    // The job folder last given to the factory.
    const std::string& GetJobDestDir() const { return m_jobDestDir; }
    // Recomputes the job folder for the archive file being opened and gives it to the factory;
    // always true once it has run.
    bool SetJobIDSpecificDestDir(FSROpenArchive* msg);
    // The archive-manager record of a buffer's archive file, asked once per archive file: 0, -1.
    int getArchFileInfoObject(void* buf, GetAfileInfoRetFL_t& info);
    // Fills the common fields of a made-up header: the name (which must fit the header; false
    // otherwise, the header left as it was), mode 0755 regular file, the database user's ids,
    // times of now and the device word.
    bool FillCommonHeader(RKFileHeader& hdr, const std::string& name);

    // ---- The database user and ownership. ----
    // With useGiven the user is the name given, else the restore task's option; resolves its ids
    // (an unknown user leaves them as they were). Always 0.
    int ImpersonateUserAF(bool useGiven, std::string userName);
    // Sets the mode (0: 0755) of an existing path beneath the base folder and gives it to the
    // user (a failed owner change is only logged): 0, or -1 when the path is missing, outside the
    // base, reached through a link, or its mode cannot be set.
    int SetPermissionAndOwnerForFile(const std::string& path, mode_t mode, const std::string& userName);
    // Creates the directory (recursive: every missing one of the path) beneath the base folder
    // with the mode (0: 0755, set exactly, whatever the umask) and gives the new ones to the user
    // when recursive: 0, or -1.
    int CreateDirAndSetPermission(const std::string& path, int recursive, mode_t mode, const std::string& userName);
    // Placeholder folder (<base>/UNKNOWN) and a new placeholder file name for an item without one.
    bool FormUnknownFilePaths(const std::string& baseDir, std::string& dir, std::string& name);
    static void CopyVector(std::vector<std::string>& to, const std::vector<std::string>& from);

    const std::string& GetUserName() const { return m_userName; }
    int32_t GetUserUid() const { return m_uid.load(); }
    int32_t GetUserGid() const { return m_gid.load(); }
    uint64_t GetAfAppType() const { return m_afAppType; }
    AFR_RESTORE_DEST_DIR_STYLE GetDestDirStyle() const { return m_destDirStyle; }
    // The (fleet id, storage-policy number) of an announced archive file; false when unknown.
    bool GetAnnouncedArchiveFile(uint32_t afileId, uint32_t& fleetId, uint32_t& storagePolicy) const;

protected:
    // The restore job's id into the engine's event object (from the init data).
    void syncEventJobId();
    // The job folder from the archive manager's answers; false with the log line said.
    bool lookUpJobId(FSROpenArchive* msg, long long& jobId);
    // Gives the factory the folder of the restore job under the base folder (AFRestoreJobFolder),
    // the base taken from the factory when none was set; without any base the destination stays.
    // Always true.
    bool useRestoreJobFolder();
    // Makes the restore job's folder (the job folder set last) on the job's first open, fresh and
    // private until its first piece is given to the database user. One that is there already (a
    // rerun or restart of the job) is used as it stands, owner and mode kept, when it is a real
    // folder owned by root, the agent's user or jobUser with nothing mounted at or below it
    // (takeFoundJobFolder); anything else is neither written into nor given away: false with the
    // cause and what to do. Later opens check that it is still the folder this job made or took.
    // True without a job folder (no base).
    bool makeJobFolderFresh(std::string& cause, const std::string& jobUser);
    // The job folder found at leaf in parentFd, judged as above; st receives its stat.
    bool takeFoundJobFolder(int parentFd, const std::string& leaf, const std::string& dir, const std::string& jobUser,
                            struct stat& st, std::string& cause);
    // Answers an open-archive request that cannot go on: the job fails with the cause.
    bool refuseOpen(const FSROpenArchive* msg, const std::string& cause);
    // Hands the new data buffer to the index-free header handler, as if the pipeline had sent it.
    void feedSynthesizedHeader(void* newDataBuffer);
    // Sets the mode (0: 0755) and gives to the user the folder at path beneath the base folder only
    // when this job made it (FsrRestorePathGuard): 1 given, 0 a folder the job found (left as it
    // was), -1 missing, outside the base, reached through a link, or its mode cannot be set.
    int giveMadeFolderToUser(const std::string& path, mode_t mode, const std::string& userName);
    // Resolves path beneath the base folder: the parent's descriptor and the leaf ("." for the
    // base itself), or -1 with errno (EXDEV outside the base, ELOOP through a link).
    // Missing directories are made (createMissing) with dirMode exactly and given to newDirOwner.
    int openParentBeneathBase(const std::string& path, std::string& leaf, bool createMissing, mode_t dirMode,
                              const HbPwEnt* newDirOwner);

    std::string m_jobDestDir;
    EvEvent m_evEvent;
    std::string m_userName;
    std::atomic<int32_t> m_uid;
    std::atomic<int32_t> m_gid;
    uint64_t m_afAppType;
    std::list<GetAfileInfoRetFL_t> openedArchFileList;
    AFR_RESTORE_DEST_DIR_STYLE m_destDirStyle;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_archFileIdMap;
    std::string m_destDirBasePath;
    int32_t m_unknownFileCount;
    // The restore job's folder as this job made or took it (makeJobFolderFresh).
    std::string m_madeJobFolder;
    dev_t m_madeJobFolderDev = 0;
    ino_t m_madeJobFolderIno = 0;
};

#endif
