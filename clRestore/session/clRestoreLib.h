// The restore session: one object per restore job.
//
// The host constructs an FclRestore (or a subclass), calls initialize() with the controller
// connection, runs receiveRestoreMsgs() on its own thread until the job is over, then calls
// finalize() and destroys the session. Beside the host's receive thread the session runs one
// process thread (controller requests, in arrival order) and one pipeline thread per archive file
// (tagged buffers of that archive file).
//
// Threads stop cooperatively: every loop polls its stop flag between bounded waits, and every
// thread the session started is joined before the session is freed.
// Design notes: docs/threads.md (threads and who writes which fields), docs/README.md (the rest).
#ifndef CLRESTORE_CLRESTORELIB_H
#define CLRESTORE_CLRESTORELIB_H

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "intake/clRestoreLibItemState.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "objects/FsrDestinationClaim.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrJobView.h"
#include "modes/clRestoreLibUser.h"
#include "objects/FsrRunAsUser.h"
#include "session/clRestoreLibJobTexts.h"
#include "session/clRestoreLibModeAccessors.h"
#include "session/clRestoreLibReadErrorReports.h"
#include "session/clRestoreLibSeekState.h"
#include "modes/clRestoreLibRevertState.h"

typedef uint32_t HBDWORD;

class CHbNetwork;
class CTqError;
class EvEvent;
class EvRstTask;
class FclRestoreUNIX;
class FsRestoreArchive;
class FsRestoreObject;
class FsRestoreObjectsFactory;
class FsRestoreRestart;
class FsRestoreStatistics;
class HBJobCtrlClient;
class HBRstJobClient;
class HbMutex;
class HbSafeFlags;
class HbSemaphore;
class HbThread;
class PerfCounter;
class ProxyRestore;
class RestoreArbiter;
class RKHSMLowLevel;
class RKHSMLowLevelCtx;
class StoreResults;
class hbsDatabuf;

// The modes' one-line accessors and the job's texts for its host are the session's too (both included above).
class FclRestore : public FclRestoreModeAccessors, public FsrJobTexts {
public:
    FclRestore();
    virtual ~FclRestore();

    FclRestore(const FclRestore&) = delete;
    FclRestore& operator=(const FclRestore&) = delete;

    // Tests read what the engine never asks for (companion, factory, seek state) through this
    // friend (tests/support/SessionProbe.h) instead of members of the session's interface.
    friend struct SessionProbe;
    // The job the factory and the objects act on (objects/FsrJobView.h); what only it gives
    // (raw-device note, HSM context, folder fix-ups, mount table) reads the session's state in its
    // own file (session/clRestoreLibJobView.cpp).
    friend class FsrSessionJob;

    // ---- Virtual operations, in their fixed order (derived sessions rely on it). Bodies: the
    // buffer handlers in intake/clRestoreLibBuffer.cpp (pre-header), clRestoreLibBufferHdr.cpp,
    // clRestoreLibBufferOptHdr.cpp (optional and index headers), clRestoreLibBufferLinks.cpp (link
    // names), clRestoreLibBufferData.cpp (data, holes, ends) and clRestoreLibBufferStream.cpp (the
    // rest); results and progress in intake/clRestoreLibResults.cpp, clRestoreLibResultsProgress.cpp;
    // the controller's requests in session/, one file per group: clRestoreLibStartup.cpp
    // (initialize), clRestoreLibStop.cpp (finalize), clRestoreLibArchive.cpp, clRestoreLibSeek.cpp,
    // clRestoreLibInitData.cpp, clRestoreLibMsgParams.cpp, clRestoreLibMsgSrcPath.cpp (with the
    // sorts), clRestoreLibResultsFile.cpp, clRestoreLibRestoreEnd.cpp, clRestoreLibQueue.cpp
    // (metadata folder), clRestoreLibPipeline.cpp (readPipeline), and the small ones in
    // clRestoreLibAccessors.cpp. ----
    virtual bool initialize(CHbNetwork* net, char* clientName, char* unused);
    virtual void finalize();
    virtual void sortPathnames(FSRSrcPath* paths);
    virtual void sortPathnamesCase(FSRSrcPath* paths);
    virtual int setMvHostname(std::string name);
    virtual void ProcessPlFsPreHdr(FSRPreHeader* pre, RKFileHeader* hdr);
    virtual void OnBufferPlFsHdr(void* buf, RKFileHeader* hdr, FSRPreHeader* pre);
    virtual void OnBufferPlFsOptHdr(void* buf, int size);
    virtual void OnBufferPlFsOptHdr2(void* buf, int size);
    virtual void OnBufferPlFsOptHdr3(void* buf, int size);
    virtual void OnBufferPlFsOptHdr4(void* buf, int size);
    virtual void OnBufferPlFsIndexHdr(void* buf, int size);
    virtual void OnBufferPlVSDiskInfo(void* buf, int size);
    virtual void OnBufferPlVSVolHeaderInfo(void* buf, int size);
    virtual void OnBufferPlVSVolHeaderMetadata(void* buf, int size);
    virtual void OnBufferPlVSVolHeaderMetadataEof(void* buf, int size);
    virtual void OnBufferPlData(void* buf, int size);
    virtual void OnBufferPlFsEof(void* buf, RKFileHeader* hdr);
    virtual void OnBufferPlFsBadEof(void* buf, RKFileHeader* hdr);
    virtual void OnBufferPlFsReadErr(void* buf);
    virtual void OnBufferPlDmSiLink(void* buf, int size);
    virtual void OnBufferPlFsCldedup(void* buf, int size);
    virtual int OnBufferAFileOpened(void* buf);
    virtual void OnBufferPlFsExtents(void* buf, int size);
    virtual void OnBufferPlFsExtentData(void* buf, int size);
    virtual void OnBufferPlSdmParameters(void* buf, int size);
    virtual void OnBufferPlSdmPadding(void* buf, int size);
    virtual void OnBufferPlFSProbeReply(void* buf, int size);
    virtual bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* msg);
    virtual bool OnMsgOpenArchive(FSROpenArchive* msg);
    virtual bool OnMsgOpenChunk(FSROpenChunk* msg);
    virtual HBDWORD readPipeline();
    virtual bool OnMsgSeekToOffset(FSRSeekArchiveArray* msg);
    virtual bool OnMsgSeekToOffset10(FSRSeekArchiveArray_10* msg);
    virtual bool OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* msg);
    virtual bool OnMsgCloseArchive();
    virtual bool OnMsgRestoreEnd();
    virtual bool OnMsgRestartInfo();
    virtual bool OnMsgNasSeekArchive(FSRNasSeekArchiveArray* msg);
    virtual bool OnMsgArchiveId(FSRArchiveId* msg);
    virtual bool OnMsgPreOpenArchive(FSRPreOpenArchive* msg);
    virtual bool OnMsgSnapSrc(FSRSnapSrcPath* msg);
    virtual bool OnMsgSnapSrcArray(FSRSnapSrcPathArray* msg);
    virtual bool OnMsgGetMetaDataFolder(FSRMetaDataFolder* msg);
    virtual void openResultsFile();
    virtual bool OnMsgInitData(FSRInitData* msg);
    virtual bool OnMsgInitDataVer2(FSRInitDataVer2* msg);
    virtual bool OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo* msg);
    virtual bool OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd* msg);
    virtual bool OnMsgStartVMReplication();
    virtual bool OnMsgSetParams(FSRSetParams* msg);
    virtual bool OnMsgSrcPath(FSRSrcPath* msg);
    virtual bool ignoreSynthFullErrors();
    virtual bool OnMsgDestPath(FSRDestPath* msg);
    virtual void updateRestoreProgress(int final);
    virtual CTqError SendRestoreProgress(int final);
    virtual CTqError PopulateRestoreProgress_5_9(int final, FSRProgressReport_5_9& rep);
    virtual CTqError SendRestoreProgress_5_9(int final);
    virtual CTqError PopulateRestoreProgress_11_14(int final, FSRProgressReport_11_14& rep);
    virtual CTqError SendRestoreProgress_11_14(int final);
    virtual void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject* ro, const std::string& itemType);
    virtual void HandleRestoreFileUpdate(const char* path, int code, const std::string& reason, FsRestoreObject* ro,
                                         const std::string& itemType);
    virtual void SaveDestDirBasePath(char* path);
    virtual void OnBufferPlHole(void* buf);
    virtual bool OnMsgJobStart(hbsDatabuf_v2* buf);
    virtual bool OnMsgJobEnd(hbsDatabuf_v2* buf);
    virtual void OnBufferPlFSSystemStateItemMetadataHdr(void* buf, int size);

    // ---- Life of the session (session/clRestoreLib.cpp, clRestoreLibReceive.cpp, clRestoreLibStop.cpp). ----
    void receiveRestoreMsgs();
    void finalize2();
    void terminateOnFatalError();
    // Reports a full destination disk and ends the process (through the platform's exit call).
    void processDiskFullError();
    // The job ended at a full destination disk: every item it cut fails for that (any thread).
    bool endedByFullDisk() const { return m_endedByFullDisk.load(); }
    // Items of the job never came whole: the stream could not be read, an archive file could not
    // be opened, or the stream ended inside an item (any thread). The job's end settles its folders
    // as a stopped job's (settleFolders).
    void noteItemsLost() { m_itemsLost.store(true); }
    // The end of a job that stops or fails before its restore end (the pipeline thread's work is
    // over or it is the caller): the unfinished item leaves nothing in its folder, then the
    // folders get their final modes and archived times, as at the restore end (settleFolders).
    void settleFoldersOfUnfinishedJob();
    // The one settling of the job's folders at every end but a kill, once the folders restored as
    // items have their times: what it made or wrote in but did not restore as an item is left for
    // the rerun (every such folder when the job ended short: stopped, failed, or items lost; at a
    // whole job's end, those whose own item failed), then finishFolders.
    void settleFolders(bool endedShort);
    // Every job's last word on its folders, after the last write into them: the folders it kept
    // get back the times they had before its writes, what it wrote is flushed to disk (before the
    // end is reported), and its folder record goes, but for the folders it could not settle.
    void finishFolders();
    // The item cut by the job's end: a staged file is discarded, a partial file removed where the
    // job removes them. An item written in place and kept stays with the object.
    void dropUnfinishedItem();
    bool waitForPLThreadToDie();
    bool waitForPRThreadToDie();

    // ---- Thread stop flags (session/clRestoreLibReceive.cpp). ----
    // Also wakes the receive loop, so that it sees the flag at once instead of after its time-out.
    void terminateReceiveMsgsThread();
    void enableReceiveMsgsThread() { m_receiveStop.store(0); }
    // True once the receive loop was told to stop (start-up's long waits give up then too).
    bool isReceiveStopped() const { return m_receiveStop.load() != 0; }
    void terminateProcessMsgsThread() { m_processStop.store(1); }
    void enableProcessMsgsThread() { m_processStop.store(0); }
    bool processStopRequested() const { return m_processStop.load() != 0; }
    void terminateReadPipelineThread() { m_pipelineStop.store(1); }
    // A stop the controller gave holds for every pipeline thread launched after it (an archive
    // file whose open was under way as the stop came): that thread ends at once, never waiting on
    // a stream the stop ended. The stop is looked at after the flag is cleared, so one that comes
    // in between is kept either way.
    void enableReadPipelineThread() {
        m_pipelineStop.store(0);
        if (m_stopReceived.load() != 0) m_pipelineStop.store(1);
    }

    // ---- Transport to the controller and to the restore head (session/clRestoreLibQueue.cpp,
    // clRestoreLibReceive.cpp). ----
    int sendMsgToFIR(unsigned long type);
    int sendMsgToFIR(unsigned long type, hbsDatabuf* data);
    int sendMsgToRestoreHead(unsigned long type);
    int sendMsgToRestoreHead(unsigned long type, hbsDatabuf* data);
    void KeepAliveRestoreHeadSession();
    void UpdateRestoreHeadSessionUsage();
    int processStopMsg();
    bool launchProcessRestoreMsgsThread(void* (*entry)(void*));
    static void* processRestoreMsgsStatic(void* session);
    int processRestoreMsgs();

    // ---- Pipeline thread (session/clRestoreLibPipeline.cpp, intake/clRestoreLibBuffer.cpp,
    // clRestoreLibBufferStream.cpp). ----
    bool launchReadPipelineThread(void* (*entry)(void*));
    static void* readPipelineStatic(void* session);
    int readOneBuffer(void** buf, size_t* size, unsigned long* type);
    void initPerfCounters(EvEvent* ev);
    static void initializePreHdr(FSRPreHeader* pre);
    void OnBufferPlFsPreHdr(void* buf, FSRPreHeader* pre);
    void OnBufferPlFsHiWaterMark();
    void OnBufferPlFsLoWaterMark();

    // ---- Accessors of session state (here and session/clRestoreLibAccessors.cpp; the restart
    // hook file in session/clRestoreLibMsgParams.cpp). ----
    FSRInitData* getInitData() const { return m_initData; }
    FSRInitDataVer2* getInitDataVer2() const { return m_initDataVer2; }
    FSRSrcPath* getSrcPaths() const { return m_srcPaths; }
    unsigned long long getAppType();
    long long getJobID() const;
    bool GetSiloJobFlag() { return m_siloJob; }
    bool isProxyClientDestination() const { return m_proxyClientDest; }
    unsigned long long getDestClientId() { return m_destClientId; }
    // "Worstation": the given name, kept as it is spelt.
    bool isRunningOnPersonalWorstationClient() const { return m_personalWorkstation; }
    void reportPartialSuccess() { m_partialSuccess.store(1); }
    std::string getDestPath() const;
    bool isStubRestoreSupported(const std::string& path);
    bool isCrossMachineRestore() { return m_crossMachine; }
    long long GetMinHoleSize() { return static_cast<long long>(m_holeThreshold); }
    bool isCaseSensitive() { return m_caseSensitive; }
    void CreateSkipPreventOverwriteOnRestartFile();
    static void parseUserName(char* fullName, char* domain, char* user);

    FsRestoreArchive* getArchive() const { return _archive; }
    FsRestoreStatistics* getStatistics() const { return m_stats; }
    // Items' data written into their files so far (no holes, nothing of an ACL-only job); the
    // progress reports' bytes count data and holes.
    uint64_t getDataBytesWritten() const { return m_dataBytesWritten.load(); }
    // The same as it is written, a file's whose data is still apart from its name too: what the
    // progress shows while a large file is written.
    uint64_t getDataBytesInFiles() const { return m_dataBytesInFiles.load(); }
    EvEvent* getEvent() const { return m_event; }
    int isFatal() const { return m_fatal.load(); }
    int isStopReceived() const { return m_stopReceived.load(); }
    int isJobClientReady() const { return m_jobClientReady; }
    const char* getClientName() const { return m_clientName; }

    // The item in hand's hard-link base-file flag (kept in m_item).
    bool IsHlinkBaseFile();
    bool& HlinkBaseFileRef();

    // ---- Job client, missing ends, extents (session/clRestoreLibAccessors.cpp,
    // modes/clRestoreLibFileTimes.cpp). ----
    HBRstJobClient* GetJobClient();
    void SetValidateOnlyJPR();
    void ProcessMissingEOF();
    bool OnMsgDistributedTaskId(int* taskId);
    bool IsFileExtentItem(const std::string& path);
    // Gives the container file of containerPath its recorded access and modification times
    // through the current restore object; success without one.
    CTqError UpdateFileTimes(const std::string& containerPath);

    // ---- Destination path helpers (modes/: clRestoreLibDestPaths.cpp, clRestoreLibIbmi.cpp,
    // clRestoreLibMySql.cpp, clRestoreLibRefCopy.cpp, clRestoreLibSolr.cpp). ----
    // A free destination for the current iPhoto link below destDir; src is only logged.
    CTqError TranslateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir);
    void UpdatePathBasedOnRestoreSuffix(std::string& path);
    void UpdatePathBasedOnFileVersion(unsigned int version, std::string& path);
    // stat of the path, or -1 without touching the disk (null path, Hadoop restore).
    int GetStatResult(const char* path, struct stat* st);
    // A reference-copy restore with a destination: an item name from the stream with its client GUID
    // folder replaced by the client's short name; false (name unchanged) otherwise.
    bool mapRefCopyName(std::string& name);
    // MySQL server metadata of the newest backup job from the index: 0, or -1 after its log line.
    int FetchMySqlIndexMetadata(bool useView);
    // The Solr index database object of a Solr restore (none for other jobs).
    CTqError InitializeSolrRestore();
    // IBM i library-system paths (forwarded to the companion).
    bool isValidIASPPath(const std::string& path);
    bool isValidQSYSPath(const std::string& path);
    std::string stripPathLevlel(const std::string& path, int level);

    // ---- Source paths, seeks and restore end (session/clRestoreLibMsgSrcPath.cpp, clRestoreLibSeek.cpp,
    // clRestoreLibSeekDecision.cpp, clRestoreLibRestoreEnd.cpp). ----
    bool EnableRestoreOptimization();
    // True when the deferred folder-time handler exists afterwards (made on first use).
    bool InitializeRestoreTimestampHandler();
    static int cmpFunc(const void* a, const void* b);
    static int cmpFuncCase(const void* a, const void* b);
    long long getCurrentChunkId() const { return m_currentChunkId; }

    // ---- Restore as another user, at start-up and on the pipeline threads (modes/clRestoreLibUser.cpp). ----
    int CheckImpersonateUser(std::string& userName);
    int VerifyUserPassword(std::string& userName);
    // Why the last of those two refused the job, with what would work (never the password).
    const std::string& identityRefusal() const { return m_identityRefusal; }
    // The job's failure text for a restore as a user that cannot go on: the fixed words, then why.
    static std::string impersonationFailureText(const std::string& why);
    void PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);
    void GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);

    // ---- Host-set fields (zero or false after construction). ----
    int restoreDataInRawDev;
    int m_rawDeviceOption;
    int m_rawDeviceItem;
    int m_multiStreamSynthFull;
    char* m_clientHostName;  // owned (malloc)
    int m_finalizeOverride;
    ProxyRestore* m_proxyRestore;
    bool m_proxy;
    bool m_proxyClientDest;
    unsigned long long m_destClientId;

    // Process-wide statics.
    static std::atomic<bool> suddenExitFlag;
    // The receive loop ignores SIGINT, SIGQUIT, SIGHUP, SIGPIPE and SIGALRM, as an agent process
    // that outlives its terminal must; a signal the host takes itself (kept blocked in every
    // thread and waited for) it leaves as it is, since setting a signal to be ignored discards it
    // while it waits to be taken. For the process: a host says so before the first session runs.
    static void setHostTakesSignal(int sig);
    static bool m_ignoreMsgsForRevert;
    static bool m_mysqlIndexFetched;
    static std::string m_mvHostName;

    // ---- Buffer intake and per-item results (intake/clRestoreLibResults.cpp,
    // clRestoreLibResultsProgress.cpp, modes/clRestoreLibContainerOps.cpp). ----
    void sendRestoreItem(RKFileHeader* hdr);
    // The current-item record as it stands, taken under its lock, its name copied into name (of
    // FSR_RESTORE_ITEM_NAME_SIZE bytes, which copy then points at); false when there is none.
    bool currentItemCopy(FSRRestoreItem& copy, char* name) const;
    void UpdateStatistics(const char* path, int code, unsigned long long size, unsigned long long storedSize,
                          FsRestoreObject* ro);
    bool shouldFileBeAccounted() { return true; }
    bool sendSrcPathToFIR(char* path);
    bool DependantPathAlreadySentToFIR(const char* path);
    void HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& code, const std::string& reason,
                                                      FsRestoreObject* ro, const std::string& itemType,
                                                      RKFileHeader* hdr, bool& skip);
    bool ShouldRestoreCurrFileExtent(const std::string& path, bool& restore);
    bool GetMappedPathForHdrPath(const std::string& path, std::string& mapped);
    void UpdateTotalProcExtents(unsigned long long n);

    // ---- Inner steps of the threads' loops and handlers. ----
protected:
    // Session life, threads and sends (session/clRestoreLib.cpp, clRestoreLibStartup.cpp,
    // clRestoreLibReceive.cpp).
    void setPendingCause(unsigned long code);
    int sendRecordToFIR(unsigned long type, const void* record, size_t len);
    void joinThread(HbThread* t);
    // Stops every thread the session started and joins it; again later, it does nothing more.
    void stopAndJoinThreads();
    // The pipeline loop (session/clRestoreLibPipeline.cpp) and the agent folders a restore user is
    // given (modes/clRestoreLibUser.cpp).
    void closeOpenItemAtEnd(const RKFileHeader& hdr);
    // Containers of an extent-based restore wait apart from their names (FsrContainerOutcome): the
    // results that waited for one are recorded once it is settled, and the job's end settles those
    // still apart (jobWhole: the stream ended as it should; else the job was cut) with code and
    // cause (modes/clRestoreLibContainerOps.cpp).
    void recordContainerLinesDue();
    void settleContainersApart(bool jobWhole, int code, uint32_t cause);
    // Hands one buffer to the handler of its type (the pipeline loop's routing).
    void dispatchBuffer(void* buf, size_t size, unsigned long type, RKFileHeader& hdr, FSRPreHeader& pre,
                        long& fileHeaders);
    bool impersonateOnPipelineThread();
    void dropImpersonationOnPipelineThread();
    void openAgentDirsToRestoreUser();
    // Takes back exactly the access this job gave the restore user to the agent's folders (each
    // entry only while it is still as the job left it); at the end of the job, and at the
    // session's end after a start-up that failed. A second call finds nothing left to take back.
    void revokeAgentDirsFromRestoreUser();
    // Buffer intake (intake/clRestoreLibBuffer.cpp, clRestoreLibBufferData.cpp,
    // clRestoreLibResultsProgress.cpp): the payload length a buffer's header claims, refused (-1)
    // when it exceeds what the loop received; closing the open hard-link group; forgetting what an
    // item set; the resource consumer a progress report names.
    int bufferPayloadLength(const void* buf) const;
    void closeHardLinkGroup(FsRestoreObject* ro, const char* unlinkLog);
    void forgetItemState();
    // The one place an item's object is freed: the item's own (_ro) or a hard-link carrier's, which
    // is the same object once the carrier's data came; every field that names it forgets it.
    void deleteItemObject(FsRestoreObject* ro);
    // Removes the hard-link group's base file at path: only the file its item made there.
    void removeHlinkBaseFile(const std::string& path);
    uint64_t currentResourceConsumerId() const;

    // ---- Fields, in declaration order. ----
    // Threads: "host" is the host program's thread (constructor, initialize, the receive loop, finalize),
    // "process" runs the controller's requests, "pipeline" the buffers of the open archive file. A
    // group names the threads that write it; the others only read it, after the writer is done with it
    // or through the atomic or the lock named.
    // Stub context (host, at start-up); the destination stub object (process: parameters; host: finalize).
    bool m_useHsmCtx;
    RKHSMLowLevel* m_destStubObject;
    RKHSMLowLevelCtx* m_hsmCtx;
    // Request queue, its semaphores, threads and locks: made by the host at start-up; the queue's
    // content is pushed by the receive loop (host) and taken by the process thread under m_queueLock.
    std::queue<FclRestoreMsg*>* m_msgQueue;
    HbSemaphore* m_freeSlotSem;
    HbSemaphore* m_queuedMsgSem;
    HbThread* m_processThread;
    HbThread* m_pipelineThread;
    std::unique_ptr<HbSafeFlags> m_pipelineAlive;
    std::unique_ptr<HbSafeFlags> m_processAlive;
    std::unique_ptr<HbMutex> m_queueLock;
    std::unique_ptr<HbMutex> m_restoreHeadSendLock;
    std::unique_ptr<HbMutex> m_controllerSendLock;
    // Controller connection (host, at start-up); the restore head (process, at archive open; atomic).
    CHbNetwork* m_network;
    std::atomic<CHbNetwork*> m_restoreHead;
    // Archive object, statistics and current-item record: made by the host at start-up. The factory,
    // restart info and results store: process. The open item: pipeline. The current-item record is
    // filled by the pipeline thread at each header and sent by whichever thread reports progress (a
    // seek decision's record on the process thread): both only under m_currentItemLock, and a report
    // sends a copy (currentItemCopy).
    FsRestoreArchive* _archive;
    FsRestoreObjectsFactory* m_factory;
    FsRestoreObject* _ro;
    FsRestoreStatistics* m_stats;
    FSRRestoreItem* m_currentItem;
    mutable std::mutex m_currentItemLock;
    FsRestoreRestart* m_restart;
    StoreResults* m_storeResults;
    // The seek handling's own (session/clRestoreLibSeekState.h): process.
    FsrSeekState m_seek;
    // Job identity and the controller's records: host (init data at start-up) and process (parameters,
    // source paths).
    char m_clientName[257];
    char* m_jobResultsDir;  // owned (malloc)
    FSRInitData* m_initData;
    FSRInitDataVer2* m_initDataVer2;
    FSRSetParams* m_setParams;
    FSRSrcPath* m_srcPaths;
    // Stop flags: any thread (atomic).
    std::atomic<int> m_receiveStop;
    std::atomic<int> m_processStop;
    std::atomic<int> m_pipelineStop;
    // Impersonation: host at start-up. Announced total: any thread that reports progress (atomic).
    int m_impersonation;
    std::atomic<int> m_totalAnnounced;
    // Job outcome flags: any thread (atomic).
    std::atomic<int> m_fatal;
    std::atomic<int> m_stopReceived;
    std::atomic<int> m_partialSuccess;
    std::atomic<bool> m_endedByFullDisk{false};
    std::atomic<bool> m_itemsLost{false};  // see noteItemsLost
    // Pipeline reads: pipeline. Current chunk: process.
    int m_lastBufferSize;
    int m_readFailureCount;
    // Set by the process thread, read by the pipeline thread.
    std::atomic<long long> m_currentChunkId;
    std::atomic<uint64_t> m_dataBytesWritten{0};  // added to by every thread that writes data
    std::atomic<uint64_t> m_dataBytesInFiles{0};  // the same, as written (staged files too)
    // Event object, job-control clients and the arbiter: host at start-up. Hole threshold: host at
    // start-up, process (version-2 init data). Cross-machine flag: process (archive open). Dependant
    // paths sent: process.
    EvEvent* m_event;
    HBJobCtrlClient* m_jobCtrl;
    int m_holeThreshold;
    bool m_crossMachine;
    HBRstJobClient* m_rstJobClient;
    std::string m_identityRefusal;  // see identityRefusal()
    int m_jobClientReady;
    RestoreArbiter* m_arbiter;
    std::vector<std::string> m_dependantPathsSent;
    // Last use of the restore head (nominal seconds, -1 until first used): any thread that sends
    // to it (atomic).
    std::atomic<time_t> m_restoreHeadLastUse;
    // Keep-alive interval: host at start-up. Archive open state, archive application type, case sensitivity, raw
    // results file and raw mode, stub support and destination directories, silo flag: process.
    long long m_keepAliveInterval;
    int m_archiveOpen;
    bool m_caseSensitive;
    long long m_archiveAppType;
    FILE* m_rawResultsFile;
    int m_rawMode;
    std::map<std::string, bool> m_stubSupportByDest;
    std::map<unsigned long long, std::string> m_destDirsByIndex;
    std::unique_ptr<PerfCounter> m_perfCounters;
    bool m_siloJob;
    // Item intake: hard-link groups and the job's intake flags: pipeline. The read-failure and
    // stubs-not-restored flags are cleared by the host in finalize.
    std::map<std::string, std::vector<_HLElementByIndex>> realLinkPathsMap;
    bool m_readFailure;
    bool m_docRestore;
    bool m_bIsFileCountable;
    bool m_stubsNotRestored;
    // Client name from the host name: host at start-up.
    std::string m_clientNameFromHostName;
    // Read-error reports: the pipeline thread sends them, the process thread takes the answers
    // (session/clRestoreLibReadErrorReports.h).
    FsrReadErrorReports m_errorReports;
    // Personal-workstation flag: process. The companion (m_internal, of the mode accessors):
    // constructor.
    bool m_personalWorkstation;

    // Receive loop (host). Set when its own fatal exit chose not to wait for the workers; they are
    // still joined before the session is freed.
    bool m_workersDetached;
    // Pipeline: what the buffer handlers keep of the current item beside its object (hard-link
    // switches, saved headers, byte counts; intake/clRestoreLibItemState.h). Every field of it
    // belongs to that one item: the index-free engine parks it whole per archive file.
    FsrItemState m_item;

    // Process: job parameters arrived (a second parameters message is refused).
    bool m_paramsReceived = false;
    // Source-path indexes received so far (one per announced source path).
    std::vector<bool> m_srcPathsSeen;
    // The object factory owns the source-path table from its construction on.
    bool m_srcPathsOwnedByFactory = false;
    bool m_archiveOpenedOnce = false;
    // The snapshot revert's own (modes/clRestoreLibRevertState.h): process.
    FsrRevertState m_revert;
    // Host: what the job gave the restore user on the agent's folders, to be taken back at its end.
    std::vector<FsrAgentGrant> m_agentGrants;
    // Payload bytes of the request being dispatched.
    size_t m_currentMsgLength = 0;

    // ---- Step helpers, one struct per concern, defined in the file named (in a header of its own
    // where other files call its steps): the steps of its long routines, reading and setting the
    // fields above as the session's own members do. A step that keeps state of its own has its
    // fields beside it; they are declared after all the fields above, so they are destroyed before
    // those, and the small-file writers, declared last, stop before anything else goes. ----
    struct HeaderSteps;        // intake/clRestoreLibBufferHdr.cpp
    struct PreHeaderSteps;     // intake/clRestoreLibBuffer.cpp
    struct DataSteps;          // intake/clRestoreLibBufferData.h, .cpp
    struct OptHeaderSteps;     // intake/clRestoreLibBufferOptHdr.cpp
    struct ResultSteps;        // intake/clRestoreLibResults.cpp
    struct ResultsFileSteps;   // session/clRestoreLibResultsFile.h, .cpp
    struct NameRules;          // intake/clRestoreLibBufferNames.h, .cpp
    struct StartupSteps;       // session/clRestoreLibStartup.cpp
    struct MsgParamsSteps;     // session/clRestoreLibMsgParams.cpp
    struct SeekDecisionSteps;  // session/clRestoreLibSeekDecision.cpp
    struct SrcPathSteps;       // session/clRestoreLibMsgSrcPath.cpp
    struct SeekSteps;          // session/clRestoreLibSeek.h, .cpp
    struct QueueSteps;         // session/clRestoreLibQueue.h, .cpp
    struct ReceiveSteps;       // session/clRestoreLibReceive.cpp
    struct StopSteps;          // session/clRestoreLibStop.cpp
    struct RevertSteps;        // modes/clRestoreLibRevert.h, .cpp

    struct LinkSteps;     // intake/clRestoreLibBufferLinks.h, .cpp
    struct ItemFailures;  // intake/clRestoreLibItemFailures.h, .cpp

    struct RestoreEndSteps;  // session/clRestoreLibRestoreEnd.cpp
    // What the job's folders still need at restore end (final modes, times;
    // objects/FsrFolderFixups.h): noted by the folder objects through the job view (pipeline), the
    // restore user set at start-up (host), applied at restore end (process).
    FsrFolderFixups m_folderFixups;
    // The trees this job restores into, on record while it runs so that a second job into the
    // same place is refused before it touches anything (objects/FsrDestinationClaim.h); taken
    // once the factory knows them, given up when the session goes.
    FsrDestinationClaim m_destClaim;
    // The agent's folder of the settings, where a job keeps what outlives it (empty: none).
    static std::string agentDirectory();

    struct WriterSteps;  // intake/clRestoreLibBufferSmallFiles.h, .cpp
    // Writer threads for small regular files and what the pipeline thread keeps of its hand-off
    // to them (intake/clRestoreLibSmallFileWriters.h); pipeline thread only.
    FsrSmallFileHandOff m_smallFiles;
};

// Converts a read-error report's words from the pipeline's big-endian order in place.
void convertErrReportByteOrder(FSRErrorReport* report);

#endif
