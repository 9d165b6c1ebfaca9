// What the object factory and the restore objects may ask of the job they work for.
//
// The factory holds the view of its session and hands it on to the objects it makes
// (FsRestoreUnixObjectsFactory::getSession). Objects and factory include only this header, never
// the session's: they see the job's answers, not its threads, queues and state. Most answers are
// the session's own member of the same name; the raw-device, HSM, folder fix-up and source-path
// sort answers, which only the view gives, read the session's state directly (the view is its
// friend). All live in session/clRestoreLibJobView.cpp. The view is not a base of the session,
// whose virtual slots and fields stay as the host expects them.
//
// Most answers are fixed when the job starts (kinds of job, destination, identity). A few follow
// the item in hand (the hard-link base flag, the source stub type) or hand back shared job parts
// (the folder fix-ups, the timestamp handler, the share mounter); those are marked so.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class CRestoreTimestampHandler;
class FclRestore;
class CSyncRestorePathMapper;
class CTqError;
class FileShareAutoMountManager;
class HbJobMountTable;
class FsrFolderFixups;
class IDBBackup;
class RKHSMLowLevel;
class RKHSMLowLevelCtx;
struct FSRInitData;
struct FSRSrcPath;

// Application types of Unix file-system backups.
bool isUnixFileSystemAppType(unsigned long long t);

class FsrJobView {
public:
    explicit FsrJobView(FclRestore* session = nullptr) : m_session(session) {}
    FsrJobView(const FsrJobView&) = delete;
    FsrJobView& operator=(const FsrJobView&) = delete;

    // ---- The job: identity, destination, start-up record. ----
    FSRInitData* getInitData() const;
    long long getJobID() const;
    unsigned long long getAppType();
    unsigned long long getDestAppType();
    std::string getDestPath() const;
    unsigned int getGreenplumRestoreOption();
    bool isCaseSensitive();
    long long GetMinHoleSize();
    // "Worstation": the given name, kept as it is spelt.
    bool isRunningOnPersonalWorstationClient() const;
    bool isCrossMachineRestore();

    // ---- Kinds of job (what decides names, objects and skipped data). ----
    bool GetSiloJobFlag();
    bool IsSyncRestore();
    bool IsSkiffRestore();
    bool IsSkiffSyncRestore();
    bool IsHadoopRestore();
    bool IsHBaseRestore();
    bool IsCacheDBRestore();
    bool IsContentIndexingRestore();
    bool IsAutoScaleIndexRestore();
    bool IsSolrDBRestore();
    bool IsSolrCloudRestore();
    bool IsIphotoFileRestore();
    bool isDBRestoreFromMultiplexedBackup();
    bool isDistributedRestore();
    bool IsDontRestoreData();
    bool IsFileDeleteBeforeRestore();
    bool IsDestinationGluster();

    // ---- Raw devices: where device contents go, and the note that one was met. ----
    int rawDeviceDataMode() const;
    int rawDeviceOption() const;
    void markRawDeviceItem();

    // ---- The item in hand. ----
    bool IsHlinkBaseFile();
    int GetSourceStubType();
    void SetSourceStubType(int type);
    bool isStubRestoreSupported(const std::string& path);
    void reportPartialSuccess();
    void SetSkipAddtoRestoreStatus(bool v);

    // ---- HSM: the switch, low-level object and context every object of the job shares. ----
    bool getUseHsmCtx() const;
    RKHSMLowLevel* getDestStubObject() const;
    RKHSMLowLevelCtx* getHsmCtx() const;

    // ---- Owners of restored items and created folders. ----
    void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid);
    void GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);
    void PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid);

    // ---- Folders: deferred fix-ups and the job's folder-time handling (shared job parts). ----
    FsrFolderFixups& folderFixups();
    bool IsTimestampRestoreEnabled();
    bool IsDistributedTimestampRestore();
    int GetMultiNodeTaskId();
    // True when the deferred folder-time handler exists afterwards (made on first use).
    bool InitializeRestoreTimestampHandler();
    boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler();

    // ---- Shares, sync mapping, database path lists, iPhoto links, Solr index. ----
    FileShareAutoMountManager* GetAutoMountManager();
    bool ShouldAutoMountShare();
    bool ShouldAutoMountAnyShare();
    // The mount table the job's probes share (read once, until the job mounts or unmounts).
    HbJobMountTable& jobMountTable();
    CSyncRestorePathMapper* GetSyncPathMapper();
    std::vector<std::string>& getDBPathRestoreList();
    int getRestorePathParameterIndex();
    void incrementRestorePathIndex();
    // A free destination for the current iPhoto link below destDir; src is only logged.
    CTqError TranslateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir);
    void SetIphotoPreviousImagePath(const std::string& path);
    boost::shared_ptr<IDBBackup>& GetSolrIndexDB();

    // ---- The job's source paths, sorted in its order (case-sensitive or not). ----
    void sortSourcePaths(FSRSrcPath* paths, bool caseSensitive);

    // The session asked; null when the factory works without one (tests, tools).
    FclRestore* session() const { return m_session; }

private:
    FclRestore* m_session;
};
