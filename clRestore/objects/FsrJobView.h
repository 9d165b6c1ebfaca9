// What the object factory and the restore objects may ask of the job they work for.
//
// The session implements this view and hands it to the factory once; the factory hands it on to
// the objects it makes (FsRestoreUnixObjectsFactory::getSession). Objects and factory include only
// this header, never the session's: they see the job's answers, not its threads, queues and state.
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
class CSyncRestorePathMapper;
class CTqError;
class FileShareAutoMountManager;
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
    FsrJobView() = default;
    FsrJobView(const FsrJobView&) = delete;
    FsrJobView& operator=(const FsrJobView&) = delete;

    // ---- The job: identity, destination, start-up record. ----
    virtual FSRInitData* getInitData() const = 0;
    virtual long long getJobID() const = 0;
    virtual unsigned long long getAppType() = 0;
    virtual unsigned long long getDestAppType() = 0;
    virtual std::string getDestPath() const = 0;
    virtual unsigned int getGreenplumRestoreOption() = 0;
    virtual bool isCaseSensitive() = 0;
    virtual long long GetMinHoleSize() = 0;
    // "Worstation": the given name, kept as it is spelt.
    virtual bool isRunningOnPersonalWorstationClient() const = 0;
    virtual bool isCrossMachineRestore() = 0;

    // ---- Kinds of job (what decides names, objects and skipped data). ----
    virtual bool GetSiloJobFlag() = 0;
    virtual bool IsSyncRestore() = 0;
    virtual bool IsSkiffRestore() = 0;
    virtual bool IsSkiffSyncRestore() = 0;
    virtual bool IsHadoopRestore() = 0;
    virtual bool IsHBaseRestore() = 0;
    virtual bool IsCacheDBRestore() = 0;
    virtual bool IsContentIndexingRestore() = 0;
    virtual bool IsAutoScaleIndexRestore() = 0;
    virtual bool IsSolrDBRestore() = 0;
    virtual bool IsSolrCloudRestore() = 0;
    virtual bool IsIphotoFileRestore() = 0;
    virtual bool isDBRestoreFromMultiplexedBackup() = 0;
    virtual bool isDistributedRestore() = 0;
    virtual bool IsDontRestoreData() = 0;
    virtual bool IsFileDeleteBeforeRestore() = 0;
    virtual bool IsDestinationGluster() = 0;

    // ---- Raw devices: where device contents go, and the note that one was met. ----
    virtual int rawDeviceDataMode() const = 0;
    virtual int rawDeviceOption() const = 0;
    virtual void markRawDeviceItem() = 0;

    // ---- The item in hand. ----
    virtual bool IsHlinkBaseFile() = 0;
    virtual int GetSourceStubType() = 0;
    virtual void SetSourceStubType(int type) = 0;
    virtual bool isStubRestoreSupported(const std::string& path) = 0;
    virtual void reportPartialSuccess() = 0;
    virtual void SetSkipAddtoRestoreStatus(bool v) = 0;

    // ---- HSM: the switch, low-level object and context every object of the job shares. ----
    virtual bool getUseHsmCtx() const = 0;
    virtual RKHSMLowLevel* getDestStubObject() const = 0;
    virtual RKHSMLowLevelCtx* getHsmCtx() const = 0;

    // ---- Owners of restored items and created folders. ----
    virtual void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) = 0;
    virtual void GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) = 0;
    virtual void PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) = 0;

    // ---- Folders: deferred fix-ups and the job's folder-time handling (shared job parts). ----
    virtual FsrFolderFixups& folderFixups() = 0;
    virtual bool IsTimestampRestoreEnabled() = 0;
    virtual bool IsDistributedTimestampRestore() = 0;
    virtual int GetMultiNodeTaskId() = 0;
    // True when the deferred folder-time handler exists afterwards (made on first use).
    virtual bool InitializeRestoreTimestampHandler() = 0;
    virtual boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler() = 0;

    // ---- Shares, sync mapping, database path lists, iPhoto links, Solr index. ----
    virtual FileShareAutoMountManager* GetAutoMountManager() = 0;
    virtual bool ShouldAutoMountShare() = 0;
    virtual bool ShouldAutoMountAnyShare() = 0;
    virtual CSyncRestorePathMapper* GetSyncPathMapper() = 0;
    virtual std::vector<std::string>& getDBPathRestoreList() = 0;
    virtual int getRestorePathParameterIndex() = 0;
    virtual void incrementRestorePathIndex() = 0;
    // A free destination for the current iPhoto link below destDir; src is only logged.
    virtual CTqError TranslateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir) = 0;
    virtual void SetIphotoPreviousImagePath(const std::string& path) = 0;
    virtual boost::shared_ptr<IDBBackup>& GetSolrIndexDB() = 0;

    // ---- The job's source paths, sorted in its order (case-sensitive or not). ----
    virtual void sortSourcePaths(FSRSrcPath* paths, bool caseSensitive) = 0;

protected:
    ~FsrJobView() = default;
};
