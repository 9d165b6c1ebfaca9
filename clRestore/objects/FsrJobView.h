// What the object factory and the restore objects know of the job they work for, in two parts.
//
// FsrJobFacts: what is fixed once the job has started (its kinds, identity, destination, raw-device
// settings), read once when the factory is made. Each field is final by then: the init data and
// the host's settings come at start-up, the parameters before the source paths, and the factory
// is made with the last source path.
//
// FsrJob: what acts on the job, what follows the item in hand, and what may still change after
// the factory is made (a later source path or seek, an archive open, a controller message, the
// factory's own sort of the source paths). The session implements it
// (session/clRestoreLibJobView.cpp); FsrNoJob answers for a factory made without a session (tests,
// tools): the answers of "no job". A test gives a factory a job of its own the same way.
//
// Objects and factory include only this header, never the session's: they see the job's answers,
// not its threads, queues and state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
struct FSRSrcPath;

struct FsrJobFacts {
    // ---- Identity, destination, start-up record. ----
    long long jobId = -1;
    unsigned long long appType = 0;
    unsigned long long destAppType = 0;
    std::string destPath;        // the job's destination ("" when none)
    std::string srcClientName;   // of the init data ("" when none)
    std::string destClientName;  // of the init data ("" when none)
    // The extension restored files get, when the init data gives one.
    std::optional<std::string> fileExtension;
    unsigned int greenplumOption = 0;
    // Holes of at least this size are made (below 1: none).
    long long minHoleSize = 0;
    bool personalWorkstation = false;
    // An item of a later version gets the version in its name (",7"); a factory made without a
    // session keeps the archived names.
    bool versionedNames = false;
    // A file on Lustre without a layout of its own gets the default stripe layout; a factory made
    // without a session leaves layouts alone.
    bool lustreLayouts = false;

    // ---- Kinds of job (what decides names, objects and skipped data). ----
    bool siloJob = false;
    bool syncRestore = false;
    bool skiffRestore = false;
    bool skiffSyncRestore = false;
    bool hadoopRestore = false;
    bool hbaseRestore = false;
    bool contentIndexing = false;
    bool autoScaleIndex = false;
    bool solrDBRestore = false;
    bool solrCloudRestore = false;
    bool dbFromMultiplexedBackup = false;
    bool distributedRestore = false;
    bool dontRestoreData = false;
    bool fileDeleteBeforeRestore = false;
    bool destGluster = false;
    bool timestampRestore = false;
    bool distributedTimestamp = false;
    // Source shares are auto-mounted; any share (source or destination) is.
    bool autoMountShare = false;
    bool autoMountAnyShare = false;

    // ---- Raw devices: where device contents go (0 special files, 1 the devices found). ----
    int rawDeviceDataMode = 0;
    int rawDeviceOption = 0;
};

class FsrJob {
public:
    FsrJob() = default;
    FsrJob(const FsrJob&) = delete;
    FsrJob& operator=(const FsrJob&) = delete;
    virtual ~FsrJob() = default;

    // ---- What may change after the factory is made. ----
    // Whether the source paths are compared case-sensitively (the last sort decides).
    virtual bool isCaseSensitive() = 0;
    // Sorts the source paths in the job's order of the given case rule (a derived session may
    // sort its own way); the job follows that rule from then on.
    virtual void sortSourcePaths(FSRSrcPath* paths, bool caseSensitive) = 0;
    // An index-cache database job (a later source path or a seek may make it one).
    virtual bool isCacheDBRestore() = 0;
    // The item in hand is an iPhoto link.
    virtual bool isIphotoFileRestore() = 0;
    // The archive comes from another machine (known once one is open).
    virtual bool isCrossMachineRestore() = 0;
    // This node's task of a multi-node job (the controller may send it at any time).
    virtual int multiNodeTaskId() = 0;

    // ---- The item in hand. ----
    virtual bool isHardLinkBaseFile() = 0;
    virtual int sourceStubType() = 0;
    virtual void setSourceStubType(int type) = 0;
    virtual bool isStubRestoreSupported(const std::string& path) = 0;
    // Notes that the job met an item restored into a raw device.
    virtual void markRawDeviceItem() = 0;
    virtual void reportPartialSuccess() = 0;
    // Bytes of an item's data that reached its file (from any thread that writes items).
    virtual void noteDataWritten(uint64_t bytes) = 0;
    // Bytes of an item's data written into a file so far, the files still apart from their names
    // too (what the job's progress shows while a large file is written).
    virtual void noteDataInFiles(uint64_t bytes) = 0;
    // The item's line is written at the restore end under name (a folder's, with its times): its
    // own record writes none, unless that record is not a success.
    virtual void lineAtRestoreEnd(const std::string& name) = 0;

    // ---- HSM: the switch, low-level object and context every object of the job shares. ----
    virtual bool useHsmCtx() = 0;
    virtual RKHSMLowLevel* destStubObject() = 0;
    virtual RKHSMLowLevelCtx* hsmCtx() = 0;

    // ---- Owners of restored items and created folders. ----
    virtual void restoreDestinationOwner(unsigned long long& uid, unsigned long long& gid) = 0;
    // The owner of a destination folder, kept per path for the job's life.
    virtual void ownerForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) = 0;
    // The owner of the deepest folder that exists at or above path; uid and gid stay as they are
    // when there is no job.
    virtual void ownerFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) = 0;

    // ---- Folders: deferred fix-ups and the folder-time handler (shared job parts). ----
    // Null when the job keeps no fix-ups.
    virtual FsrFolderFixups* folderFixups() = 0;
    // True when the deferred folder-time handler exists afterwards (made on first use).
    virtual bool initializeTimestampHandler() = 0;
    virtual boost::shared_ptr<CRestoreTimestampHandler>& timestampHandler() = 0;

    // ---- Shares, sync mapping, database path lists, iPhoto links, Solr index. ----
    virtual FileShareAutoMountManager* autoMountManager() = 0;
    // The mount table the job's probes share (read once, until the job mounts or unmounts); null
    // when the job has none (the probes read their own).
    virtual HbJobMountTable* jobMountTable() = 0;
    virtual CSyncRestorePathMapper* syncPathMapper() = 0;
    // The next path of a database restore's path list; false when the list is used up.
    virtual bool nextDBPath(std::string& path) = 0;
    // A free destination for the current iPhoto link below destDir (src is only logged); the job
    // remembers dest as the previous image either way. False (dest as it was) when none was found.
    virtual bool translateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir,
                                     std::string& error) = 0;
    virtual boost::shared_ptr<IDBBackup>& solrIndexDB() = 0;
};

// A factory's job when there is no session: nothing to act on, "no" to every question.
class FsrNoJob : public FsrJob {
public:
    bool isCaseSensitive() override { return false; }
    void sortSourcePaths(FSRSrcPath*, bool) override {}
    bool isCacheDBRestore() override { return false; }
    bool isIphotoFileRestore() override { return false; }
    bool isCrossMachineRestore() override { return false; }
    int multiNodeTaskId() override { return 0; }
    bool isHardLinkBaseFile() override { return false; }
    int sourceStubType() override { return 0; }
    void setSourceStubType(int) override {}
    bool isStubRestoreSupported(const std::string&) override { return false; }
    void markRawDeviceItem() override {}
    void reportPartialSuccess() override {}
    void noteDataWritten(uint64_t) override {}
    void noteDataInFiles(uint64_t) override {}
    void lineAtRestoreEnd(const std::string&) override {}
    bool useHsmCtx() override { return false; }
    RKHSMLowLevel* destStubObject() override { return nullptr; }
    RKHSMLowLevelCtx* hsmCtx() override { return nullptr; }
    void restoreDestinationOwner(unsigned long long&, unsigned long long&) override {}
    void ownerForDestDir(const std::string&, unsigned long long&, unsigned long long&) override {}
    void ownerFromDestDir(const std::string&, unsigned long long&, unsigned long long&) override {}
    FsrFolderFixups* folderFixups() override { return nullptr; }
    bool initializeTimestampHandler() override { return false; }
    boost::shared_ptr<CRestoreTimestampHandler>& timestampHandler() override { return m_timestampHandler; }
    FileShareAutoMountManager* autoMountManager() override { return nullptr; }
    HbJobMountTable* jobMountTable() override { return nullptr; }
    CSyncRestorePathMapper* syncPathMapper() override { return nullptr; }
    bool nextDBPath(std::string&) override { return false; }
    bool translateIphotoPath(std::string&, const std::string&, const std::string&, std::string&) override {
        return false;
    }
    boost::shared_ptr<IDBBackup>& solrIndexDB() override { return m_solrIndexDB; }

private:
    boost::shared_ptr<CRestoreTimestampHandler> m_timestampHandler;
    boost::shared_ptr<IDBBackup> m_solrIndexDB;
};

// The session's side (session/clRestoreLibJobView.cpp): what is fixed of the session's job now,
// and the job acting on the session; default facts and an FsrNoJob for a null session.
FsrJobFacts FsrJobFactsOf(FclRestore* session);
std::unique_ptr<FsrJob> FsrJobOf(FclRestore* session);
