// The Unix companion of a restore session: the restore modes selected by the init-data option
// keywords, the per-job state of the Unix-only features, the seek-window counters shared by the
// process and pipeline threads, and the restore performance-counter rows.
//
// Other subsystems reach it only through the session's one-line accessors
// (session/clRestoreLibModeAccessors.h).
#ifndef CLRESTORE_CLRESTORELIBCOMPANION_H
#define CLRESTORE_CLRESTORELIBCOMPANION_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "mounts/HbMountTable.h"
#include "session/clRestoreLib.h"

class CContainerConfig;
class CContainerConfigInfo;
class FsRestoreObjectsFactory;
struct ParseBufferParams;
namespace IdxMetadata {
struct IdxMetaData;
}
class CTqString;
class FXCriticalSection;
class FsrRestoreToVm;
class FXMutex;
class HbNamedMutex;
class IndexMetaDataHelper;

// Bits of the companion's suspend mask.
enum RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG {
    RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_WINDOW_FULL = 1,
};

class FclRestoreUNIX {
public:
    explicit FclRestoreUNIX(FclRestore* session);
    ~FclRestoreUNIX();

    FclRestoreUNIX(const FclRestoreUNIX&) = delete;
    FclRestoreUNIX& operator=(const FclRestoreUNIX&) = delete;

    // Parses the init data's option keyword string into the mode members.
    CTqError ParseInitDataReservedString(const char* options);

    // Sync restore (clRestoreLibSync.cpp): the path mapper decides whether the job is one; the
    // sync lock is held from start-up to the end of the session; the Skiff-sync hooks do nothing here.
    // A table that refuses the job gives why in *why (which line, or why it cannot be read).
    CTqError CreateSyncPathMapper(unsigned long jobId, std::string* why = nullptr);
    CTqError lockSyncScan();
    CTqError unLockSyncScan();
    CTqError ConnectSkiffSyncProxyApiConnection(const std::string& path);
    CTqError DisconnectSkiffProxyApiConnection();
    CTqError MarkSkiffDriveFileRestoreComplete(bool skipped);
    // Reference copies (their own feature fails clearly until it is built).
    int CheckIfRefCopyRestore(const FSRInitData* init);
    CTqError getRestoreTaskObject(long long jobId, boost::shared_ptr<EvRstTask>& task, bool fetchContent);

    // Share auto-mount (clRestoreLibShares.cpp).
    void SetAutoMountDestShare(FSRSetParams* params);
    CTqError CreateAutoMountMgr(unsigned long fleetNumber, unsigned long appNumber, long long jobId,
                                const std::string& mountFolder);
    CTqError MountShares(const FSRSrcPath* paths, int count, const char* destDir, HBRstJobClient* jobClient);
    CTqError MountSrcPaths(const FSRSrcPath* paths, int count, HBRstJobClient* jobClient);
    CTqError MountDestPath(const char* destDir);
    CTqError UnmountShares(const FSRSrcPath* paths, int count);
    CTqError UnmountSrcPaths(const FSRSrcPath* paths, int count);
    CTqError UnmountDestPath();

    // Index metadata of the current item: 0 complete, 1 more buffers follow, -1 not parsed.
    int CollateIdxMetadataIfRequired(void* buf, int len, ParseBufferParams& params, IdxMetadata::IdxMetaData& msg);
    // A new item starts: pieces of an earlier item's index metadata that never ended are dropped.
    void ResetIdxMetadata();
    // Destination of a source path without a file header: 0 or a per-item error code.
    int TranslatePath(FsRestoreObjectsFactory* factory, const std::string& path, bool isDir, std::string& out);
    int ComputeMappedPath(FsRestoreObjectsFactory* factory, const std::string& path, std::string& out);
    int ComputeRestorePath(FsRestoreObjectsFactory* factory, const std::string& path, bool isDir, std::string& out);

    // Impersonated restore without ACL pass-through: whether the item's ACL lets the restore user
    // have it; when it does, the item is opened here (its open waited for this header).
    bool ProcessDisableACLPassthroughFeature(FsRestoreObject* obj, void* acl, int len);

    // Cross-platform stub check (clRestoreLibStubCheck.cpp): whether the backup came from another
    // operating-system family and what kind of stubs it made; decided once, at the first question.
    void InitializeCrossPlatformStubCheckParams();
    bool IsDoCrossPlatformStubCheck();
    int GetSourceStubType();

    // Container and extent bookkeeping (the table is made on first use).
    CContainerConfigInfo& containerTable();
    CTqError AddContainerItem(RKFileHeader* hdr, const std::string& mappedPath);
    CTqError AddContainerItem(const CContainerConfig& record);
    CTqError UpdateContainerItemWithIdxMeta(const std::string& path, unsigned long long count, unsigned long long size);
    bool ShouldRestoreCurrFileExtent(const std::string& path);
    bool GetMappedPathForHdrPath(const std::string& path, std::string& mapped);
    bool AreAllExtentsRestoredForContainerFile(const std::string& path);
    bool HandleRestoreExtentUpdate(const std::string& path, int code);
    bool HandleRestoreContainerUpdate(const std::string& path, int code);
    bool GetContainerFileSizeForExtentPath(const std::string& path, unsigned long long& size);
    bool GetProcessedExtentsForExtentPath(const std::string& path, unsigned long long& count, bool& processedBefore);
    CTqError RemoveContainerFileEntry(const std::string& path);
    // Writes the list of restored log files apart and gives it its name only when whole; -1 with
    // the cause in why (when given) when it could not be written whole (no list is named then).
    // What an earlier job left at the list's temporary name and this one cannot take for a job's
    // own is left and named in kept (when given).
    int copyLogFilesList(long long jobId, std::string* why = nullptr, std::string* kept = nullptr);
    // Whether the log list can carry name on a line of its own (no line feed or carriage return).
    static bool logListCarries(const std::string& name);

    // Destination path helpers (clRestoreLibDestPaths.cpp).
    void CheckIfDestinationIsGluster(const std::string& dest);
    bool IsIphotoSmartContent(const std::string& path, std::string& real, bool& complete);

    // Client names by GUID and reference-copy paths (clRestoreLibRefCopy.cpp): 0 mapped, -1 no GUID or
    // path, -2 the look-up failed now, -3 it failed before.
    int GetClientNameFromGuid(std::string& guid, std::string& name);
    int GetRefCopyPath(const char* path, std::string& out);

    // IBM i library-system paths (clRestoreLibIbmi.cpp).
    bool isValidIASPPath(const std::string& path);
    bool isValidQSYSPath(const std::string& path);
    std::string stripPathLevlel(const std::string& path, int level);
    void ResumeRestoreMessageProcessor();
    // Holds the process thread (ORs the reason into the suspend mask).
    void SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG reason);

    // ---- Accessors. ----
    CSyncRestorePathMapper* GetSyncPathMapper() { return m_syncPathMapper; }
    void SetSyncPathMapper(CSyncRestorePathMapper* m) { m_syncPathMapper = m; }
    bool IsSyncRestore() { return m_isSyncRestore; }
    bool IsRefCopyRestore() { return m_isRefCopyRestore; }
    bool GetDeleteFileBeforeRestore() { return m_deleteFileBeforeRestore; }
    void SetDeleteFileBeforeRestore(bool v) { m_deleteFileBeforeRestore = v; }
    bool IsFsBlockLevelLiveRestore() { return m_isFsBlockLevelLiveRestore; }
    bool getIsProxyHeaderEntry() { return m_isProxyHeaderEntry; }
    void setIsProxyHeaderEntry(bool v) { m_isProxyHeaderEntry = v; }
    void SetSkiffSyncObjects(const std::string& guid, const std::string& path, const std::string& versionTag,
                             bool lastFile);
    void ResetSkiffObjects();
    bool EmptySkiffSyncRestoreObjects();
    bool IsSkiffSyncRestore() { return m_isSkiffSyncRestore; }
    std::string GenerateSkiffRestoreStagingPath(const std::string&) { return std::string(); }
    bool isDBRestoreFromMultiplexedBackup() { return m_isDBRestoreFromMultiplexedBackup; }
    void setDBRestoreFromMultiplexedBackup(bool v) { m_isDBRestoreFromMultiplexedBackup = v; }
    int getRestorePathParameterIndex() { return m_restorePathParameterIndex; }
    void incrementRestorePathIndex() { ++m_restorePathParameterIndex; }
    void resetDBRestoreFromMultiplexedBackup();
    bool IsStopMsgSent() { return m_stopMsgSent.load(); }
    void SetStopMsgSent(bool v) { m_stopMsgSent.store(v); }
    // Sets the stop-sent flag and answers whether it was already set (one FSR_MSG_STOP per job).
    bool ExchangeStopMsgSent() { return m_stopMsgSent.exchange(true); }
    void SetSourceStubType(int t) { m_sourceStubType = t; }
    bool IsTimestampRestoreEnabled() { return m_isTimestampRestoreEnabled; }
    void SetTimestampRestoreEnabled(bool v) { m_isTimestampRestoreEnabled = v; }
    bool IsDistributedTimestampRestore() { return m_isDistributedTimestampRestore; }
    bool IsMultiNodeRestore() { return m_isMultiNodeRestore; }
    int GetMultiNodeTaskId() { return m_multiNodeTaskId; }
    void SetMultiNodeTaskId(int id) { m_multiNodeTaskId = id; }
    bool IsContentIndexingRestore() { return m_isContentIndexingRestore; }
    boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTsHandler() { return m_restoreTsHandler; }
    bool IsVLRBackupCopyMultiStreamRestore() { return m_isVLRBackupCopyMultiStreamRestore; }
    // "Restre": the given name, kept as it is spelt.
    std::vector<_rstrPerfCounterInfo>& GetRestrePerfCounterInfo() { return m_perfCounterInfo; }
    void DisableACLPassthrough() { m_aclPassthroughDisabled = true; }
    // Owner and group of the deepest existing ancestor of path (the path itself first): the owner
    // that items restored below it get on a personal workstation. (0, 0) when the query fails.
    void PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);
    // The same, kept per path for the session's life (m_ownerCache).
    void GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);
    bool IsDisableACLPassthroughFeatureConfigured() { return g_impersonated && m_aclPassthroughDisabled; }
    CContainerConfigInfo* GetFileExtentContainerConfigs() { return m_containerConfigs; }
    void SetContainerFileLastExtent(bool v) { m_isContainerFileLastExtent = v; }
    bool IsContainerFileLastExtent() { return m_isContainerFileLastExtent; }
    void UpdateTotalProcExtents(unsigned long long n) { m_totalProcExtents += n; }
    void setEBLongRealPath(const std::string& p) { m_ebLongRealPath = p; }
    const std::string& getEBLongRealPath() { return m_ebLongRealPath; }
    bool ShouldAutoMountShare() { return m_autoMountShare; }
    bool ShouldAutoMountDestShare() { return m_autoMountDestShare; }
    const std::string& GetAutoMountOptions() { return m_autoMountOptions; }
    void SetAutoMountOptions(const std::string& opts);
    bool ShouldUnmountShares() { return !m_doNotUnmountShares; }
    void SetDestDirOrig(const std::string& d) { m_destDirOrig = d; }
    const std::string& GetDestDirOrig() { return m_destDirOrig; }
    FileShareAutoMountManager* GetAutoMountManager() { return m_autoMountMgr; }
    // The mount table the job's probes share; the job's own mounts and unmounts drop it.
    HbJobMountTable& JobMountTable() { return m_mountTable; }

    // ---- Members, in declaration order (public: the session and its handlers read them). ----
    unsigned long long m_mysqlLatestJobId = 0;
    std::string m_mangledHostName;
    std::string m_hostName;
    bool m_isSolrDBRestore = false;
    bool m_isSolrCloudRestore = false;
    unsigned long long m_solrCloudClientId = 0;
    boost::shared_ptr<IDBBackup> m_solrIndexDB;
    // Seek entries collected for a proxy-client destination (they own their names).
    FSRSeekArchiveArray m_seekBatch;
    int m_seekBatchCapacity = 16;
    bool m_isProxyHeaderEntry = true;
    bool m_isSkiffSyncRestore = false;
    bool m_isSkiffLastFile = false;
    std::string m_skiffGuid, m_skiffPath, m_skiffVersionTag;
    int m_skiffWebFolderId = 0;
    unsigned long long m_destUid = 0, m_destGid = 0;
    bool m_isHyprecProcess = false;
    std::vector<std::string> m_dbPathRestoreList;
    bool m_isHadoopRestore = false;
    bool m_replicateHadoopExtentsAfterConcat = false;
    // Set by the process thread (a seek path or a source path with the moniker), read by the
    // pipeline thread as it names items.
    std::atomic<bool> m_isCacheDBRestore{false};
    unsigned long long m_hadoopInstanceId = 0;
    unsigned int m_hadoopRestUtilPort = 0;
    bool m_isDistributedRestore = false;
    unsigned int m_greenplumRestoreOption = 0;
    bool m_dontRestoreData = false;
    IndexMetaDataHelper* m_idxMetaDataHelper = nullptr;  // owned; made by the index-metadata feature
    bool m_isSkiffDownload = false;
    std::recursive_mutex m_resultsLock;
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> m_ownerCache;
    bool m_isCloudRestore = false;
    unsigned long long m_destAppType = 0;
    bool m_isSnapArchiveFile = false;
    bool m_isDestGluster = false;
    HbJobMountTable m_mountTable;
    std::string m_iphotoLinkPath;
    std::string m_iphotoPreviousLinkPath;
    std::string m_iphotoPreviousImagePath;
    bool m_isIphotoFileRestore = false;
    bool m_isVLRBackupCopyMultiStreamRestore = false;
    std::string m_rawDeviceNameMapping;
    std::string m_blockDeviceConfigFile;
    std::vector<std::string> m_postgresLogFiles;
    bool m_aclPassthroughDisabled = false;
    bool m_isLiveSyncRestore = false;
    bool m_isAutoScaleIndexRestore = false;
    unsigned int m_destInstanceAppType = 0;
    std::string m_pgSrcWalDir;
    FclRestore* m_restore;
    CSyncRestorePathMapper* m_syncPathMapper = nullptr;  // owned
    bool m_isSyncRestore = false;
    bool m_isRefCopyRestore = false;
    bool m_deleteFileBeforeRestore = false;
    bool m_doCrossPlatformStubCheck = true;
    std::map<std::string, std::string> m_clientNameByGuid;
    std::mutex m_syncLockGuard;
    HbNamedMutex* m_syncNamedMutex = nullptr;  // owned while the sync lock is held
    bool m_isFsBlockLevelLiveRestore = false;
    int m_restorePathParameterIndex = 0;
    bool m_isDBRestoreFromMultiplexedBackup = false;
    std::vector<_rstrPerfCounterInfo> m_perfCounterInfo;
    std::atomic<bool> m_stopMsgSent{false};
    CContainerConfigInfo* m_containerConfigs = nullptr;  // owned; made by the extent feature
    bool m_isContainerFileLastExtent = false;
    bool m_isExtentItemRestore = false;
    unsigned long long m_totalProcExtents = 0;
    std::string m_ebLongRealPath;
    int m_sourceStubType = 0;
    bool m_stubCheckInitialized = false;
    bool m_isTimestampRestoreEnabled = false;
    bool m_isDistributedTimestampRestore = false;
    bool m_isMultiNodeRestore = false;
    int m_multiNodeTaskId = 0;
    bool m_isContentIndexingRestore = false;
    boost::shared_ptr<CRestoreTimestampHandler> m_restoreTsHandler;
    std::string m_mongoDbLogRestorePath;
    bool m_isHBaseRestore = false, m_isMongoDbRestore = false, m_isSplunkRestore = false;
    bool m_isCassandraRestore = false, m_isCassandraStagedRestore = false;
    std::map<std::string, std::string> m_cassandraTableDirs;
    std::map<std::string, std::string> m_cassandraDataDirs;
    std::map<std::string, std::string> m_cassandraStagingLocs;
    std::shared_ptr<FsrRestoreToVm> m_agentlessRestoreToVM;  // with its library; null unless asked for
    bool m_agentlessRestoreToVMReady = false;
    int m_lustreCopyToolState = -1;
    // Seek window: shared by the process thread (sent, suspend mask) and the pipeline thread
    // (allowed, raised by probe replies).
    std::atomic<int> m_seeksSent{0};
    std::atomic<int> m_seeksAllowed{8192};
    std::atomic<int> m_seekMarkerBatch{4096};
    std::atomic<int> m_suspendReasons{0};
    bool m_useIndexingV2 = false;
    std::string m_autoMountOptions;
    bool m_bFetchContent = false;
    boost::shared_ptr<EvRstTask> m_restoreTask;
    std::string m_destDirOrig;
    bool m_autoMountShare = false;
    bool m_autoMountDestShare = false;
    bool m_doNotUnmountShares = false;
    FileShareAutoMountManager* m_autoMountMgr = nullptr;  // owned

private:
    struct OptionSteps;  // clRestoreLibOptions.cpp: the keyword groups of ParseInitDataReservedString
    // Releases and frees the sync lock when it is held (under m_syncLockGuard); true when it was.
    bool releaseSyncLock();
};

#endif
