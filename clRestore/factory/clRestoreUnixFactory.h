// The restore-object factory of Unix restore jobs: picks the restore object for each item header,
// computes every item's destination path in every restore mode, creates missing parents of
// out-of-place restores with the source's owner and mode, and probes the destination file systems.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsrJobView.h"
#include "objects/FsrObjectJob.h"

class FclRestore;
class EvEvent;
class OracleRestoreHandler;
class FsRestoreUnixObject;
class CTqError;
struct UserGroupID;
struct CpMMSMountpathInfo;
struct SrcDestMap;
class CSyncRestorePathMapper;
struct FsProbe;
struct ProbeTexts;

// Per source path: whether a direct child has been handled, and the source path left after its
// strip level (computed on first use).
struct PathPermissions_info {
    bool processed = false;
    std::string strippedPath;
};

// Splits a path into its components: runs of '/' count as one separator, a trailing '/' adds none.
class PathSegment {
public:
    explicit PathSegment(const char* path);
    // The next component, or null when none is left.
    char* getNextSegment();

private:
    std::vector<char> m_buf;
    size_t m_cursor;
};

// Silo item-path fields: the domain identifier after "FLEET_", the volume id after "V_", and the
// mount-path id after "MPATHID_" (with a heap copy of the remainder after its '/', for the caller
// to free).
std::string getFleetGUID(char* path);
unsigned long getVolumeId(char* path);
unsigned long getMountPathId(char* path, char** rest);
void AllocAndSet(char** out, char* src, unsigned long n);

// The Unix form of a Windows path text: '\' becomes '/', a leading '/' is added when the text has no
// leading separator. A path that is already in Unix form (a leading '/', no '\') comes back as it
// is, whatever its length. false (unixPath = winPath) when a converted result would exceed
// kWindowsPathLimit bytes.
constexpr size_t kWindowsPathLimit = 1024;
bool windowsPathToUnixPath(const char* winPath, std::string& unixPath, unsigned long options);

// Whether the item's name, read as the job reads it (a Windows or NetWare name in its Unix form),
// is "/": the archive's root, whose results line names it so (its destination name is empty). An
// empty Windows name reads as "/" too.
bool FsrItemNameIsRoot(const RKFileHeader* hdr, unsigned long options);

// The factory is also the job its objects see (objects/FsrObjectJob.h).
class FsRestoreUnixObjectsFactory : public FsRestoreObjectsFactory, public FsrObjectJob {
public:
    // The job of session (null: none, for tests and tools).
    FsRestoreUnixObjectsFactory(char* clientName, FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                unsigned long options, FclRestore* session);
    // A job given as its facts and what acts on it (which must outlive the factory).
    FsRestoreUnixObjectsFactory(char* clientName, FSRSrcPath* srcPaths, int numSrcPaths, char* destDir,
                                unsigned long options, const FsrJobFacts& facts, FsrJob& job);
    ~FsRestoreUnixObjectsFactory() override;

    FsRestoreObject* createRestoreObject(RKFileHeader* hdr, unsigned long version) override;
    int isReboot() const override { return m_reboot; }
    bool isFileMappingEnabled() override { return !m_mappingTable.empty(); }
    void translatePathname(std::string& toPath, const std::string& fromPath, RKFileHeader* fileHdr,
                           unsigned short fileType) override;
    bool InsertInToMap() override;
    using FsRestoreObjectsFactory::InsertInToMap;
    int InitializeForMappedRestores(long long jobId) override;
    int InitializeForMappedRestores(long long jobId, const std::map<unsigned long, std::string>& destDirs) override;
    void convertWindowsPathToUnixPath(const char* winPath, std::string& unixPath) override;
    bool getMappingPath(std::string& toPath, std::string& fromPath) override;

    // Whether the job asked for an item: the one decision, made where the item's target name is
    // decided and before anything is made there, for every kind and every hard-link name (first and
    // later), in place and out of place, on both engines. name is the archived name in the Unix form
    // the rules work on. A mapping line that covers it gives its destination; otherwise the source
    // path that covers it (none where the job's names are not selected by source paths). A name the
    // job did not ask for throws ClExceptUncoveredName (FSR_ERR_NOT_ASKED_FOR), or ClExceptError
    // (FSR_ERR_MAPPING) where only mapped names are restored; an unsafe or empty name ClExceptError.
    struct AskedFor {
        bool mapped = false;
        std::string mappedDest;
        const FSRSrcPath* srcPath = nullptr;
        // A cache-database name whose own source path covers it (its strip level is reckoned apart).
        bool cacheRule = false;
        // The name the source path was found by.
        std::string keyPath;
    };
    AskedFor askedFor(const std::string& name, RKFileHeader* hdr, bool isDir);
    // Destination names of one item (both strings get the same value). false when the translation
    // gave no destination; an item that cannot be named safely or mapped throws ClExceptError.
    bool preapreFileName(const char* name, std::string& destPath, std::string& destPathA, RKFileHeader* hdr) override;
    // The destination of a download item from the target its pre-header named.
    void skiffDownloadPath(const char* target, std::string& destPath);

    // Source operating systems.
    bool isWindowsCrossRestore(int osType) override;
    static bool isNovellCrossRestore(int osType);
    static bool isWindowsOsType(int osType);
    bool isForeignCrossRestore(int osType) override {
        return isWindowsCrossRestore(osType) || isNovellCrossRestore(osType);
    }
    void convertWindowsSourcePaths();

    // Source-path comparators (the key first): the order in which the source paths are sorted.
    static int cmpFunc(const void* a, const void* b);
    static int cmpFuncCase(const void* a, const void* b);
    static std::string getBasename(const std::string& path);

    // Silo items.
    bool translateSiloPathname(std::string& toPath, const std::string& fromPath);

    // Parent directories of out-of-place restores.
    bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx) override;
    bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx,
                          const char* csToPathPhys) override;
    // True when isDirectChildDir would answer "not a direct child" for any path of this kind (a
    // path ending in '/', of two characters or more, when dirTarget) without looking at it: every
    // source path already had its direct child of that kind, and the answer is not logged.
    bool noDirectChildLeft(bool dirTarget) override;
    struct DirectChildSteps;  // clRestoreUnixFactoryMkdir.cpp
    void resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode, uid_t uid, gid_t gid) override;
    bool preservesOwnership() const override { return m_preserveOwnership; }
    std::map<std::string, bool>* foldersMadeForOwner() override {
        return m_preserveOwnership ? &m_foldersMadeForOwner : nullptr;
    }

    // Destination probes.
    bool CheckIfDestinationPathIsInLustre(const std::string& path) override;
    bool CheckIfDestinationPathIsNFS(const std::string& path) override;
    bool ShouldResetOwnershipForLaptop() override;
    bool GetGUIFlagForTsolLLabelCheck() const override { return m_tsolLabelFlag; }

    // Oracle data items. No item of this factory needs its data handed over (the handler, when an
    // item has one, writes straight to the descriptor); a factory whose items do answers true.
    bool isSpecialHandlingRequired() override { return false; }
    // 0: the handler took the buffer; negative: failure; positive: the object writes the buffer
    // and length the handler left.
    long long writeToDataHandler(const int& fd, void** buffer, long long& length) override;
    int finalizeData(const int& fd, void** buffer, long long& length);
    bool finalizeFile(bool success) override;

    // Sync restores: what the job's path mapper says (nothing without one).
    bool ShouldPreserveModifiedFilesForSync() override;
    unsigned long GetLastSyncBackupTime() override;
    void GetCurrentUserAndGroup(UserGroupID* out) override;

    bool getOpenSpecialFileFlag() const override { return m_openSpecialFile != 0; }
    std::string getFilename() const override { return m_filename; }
    std::string getFilenameA() const override { return m_filenameA; }
    bool ShouldCreateRawDeviceOnRestore() const override { return m_createRawDevices; }
    unsigned int getMappedItemFlag() const override { return m_mappedItem; }
    // The job this factory works for: what was fixed of it when the factory was made, and what
    // acts on it (an FsrNoJob when the factory was made without a session).
    const FsrJobFacts& jobFacts() const override { return m_facts; }
    FsrJob& job() const override { return *m_job; }

    // The job's options and the item's result, as the objects ask them (FsRestoreObjectsFactory).
    void setErrCode(unsigned long code) override { FsRestoreObjectsFactory::setErrCode(code); }
    unsigned long getErrCode() const override { return FsRestoreObjectsFactory::getErrCode(); }
    void setErrCause(uint32_t cause) override { FsRestoreObjectsFactory::setErrCause(cause); }
    void noteCauseDetail(const std::string& path, const std::string& text) override {
        FsRestoreObjectsFactory::noteCauseDetail(path, text);
    }
    void noteKeptLeftover(const std::string& path, const std::string& text) override {
        FsRestoreObjectsFactory::noteKeptLeftover(path, text);
    }
    std::string takeKeptLeftover(const std::string& path) override {
        return FsRestoreObjectsFactory::takeKeptLeftover(path);
    }
    uint32_t getErrCause() const override { return FsRestoreObjectsFactory::getErrCause(); }
    unsigned long getOptions() const override { return FsRestoreObjectsFactory::getOptions(); }
    bool getOverwriteStubsOnlyOption() const override { return m_overwriteStubsOnly; }
    bool getRestoreOnlyIfExistsOption() const override { return m_restoreOnlyIfExists; }
    bool getDoNotOverwriteOption() const override { return m_doNotOverwrite; }
    bool getSkipAppleForkOption() const override { return m_skipAppleForks; }
    bool getRestoreDataNotStubOption() const override { return m_restoreDataNotStub; }
    FSRSrcPath* getSrcPaths() override { return m_srcPaths; }
    int getNumSrcPaths() const override { return m_numSrcPaths; }

    // Symbolic links this job restored (kept by the path-safety layer): nothing below one of them
    // is written or probed.
    void rememberRestoredSymlink(const std::string& path) override;
    bool isBelowRestoredSymlink(const std::string& path) const;

    // The containers of an extent-based restore as this job settled them.
    using ContainerOutcome = FsrContainerOutcome;
    void noteContainerOutcome(const std::string& path, const ContainerOutcome& outcome) override;
    bool containerOutcome(const std::string& path, ContainerOutcome& out) const override;
    std::vector<std::string> containersApart() const override;
    void containerLinesDue(const FsrContainerLines& lines) override;
    std::vector<FsrContainerLines> takeContainerLinesDue() override;

    // Map-file path of the job (normally from the task options).
    void setMappingFile(const std::string& path);

    // The root beneath which the job's items are written: the destination directory of a plain
    // out-of-place restore; empty (no such root) where the job itself places items elsewhere
    // (in place, mapped, silo, database path lists, HBase incrementals, synthetic fulls).
    std::string guardRoot();
    // Starts the path guard for the job's destination and points it at the job's folder fix-ups,
    // with the trees the job restores into.
    void beginGuardedJob();
    // Where the job writes, for keeping a second job out while it runs: each mapping line's
    // destination, the destination of an out-of-place restore, and where each source path's items
    // land in place or at "/" (for these the source paths decide, stripped at "/").
    std::vector<std::string> claimedTrees() const;

private:
    mutable std::mutex m_containersMutex;
    std::map<std::string, ContainerOutcome> m_containers;
    std::vector<FsrContainerLines> m_containerLinesDue;

    // What both public constructors do; job, when given, is used instead of ownJob.
    FsRestoreUnixObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, char* destDir, unsigned long options,
                                const FsrJobFacts& facts, std::unique_ptr<FsrJob> ownJob, FsrJob* job);

    // Creation of one restore-object kind each.
    FsRestoreObject* newRegularFile(RKFileHeader* hdr);
    FsRestoreObject* newWindowsFile(RKFileHeader* hdr);
    FsRestoreObject* newCacheFile(RKFileHeader* hdr);
    FsRestoreObject* newDirectory(RKFileHeader* hdr);
    FsRestoreObject* newCacheDirectory(RKFileHeader* hdr);
    FsRestoreObject* newSymlink(RKFileHeader* hdr);
    FsRestoreObject* newSpecial(RKFileHeader* hdr);
    FsRestoreObject* CreateSolrDBRestoreFileObject(RKFileHeader* hdr);

    // Class-wide hole switches of the restore objects: regular files make holes when the session
    // has a minimum hole size of 1 or more; raw-device contents never do.
    void setRegularFileHoles();
    void setRawDeviceHoles();

    FsRestoreObject* createRawDeviceObject(RKFileHeader* hdr);
    struct RawDeviceSteps;  // clRestoreUnixFactory.cpp
    void probeSymlinkDestination(RKFileHeader* hdr);

    void calculateMkdirLevel();
    // Whether the job's source paths select its items by name (the ordinary rules; a job whose
    // names follow rules of their own, such as a silo, a cache database's first path or a file
    // backup's volume paths, takes every item the stream brings).
    bool selectsBySourcePaths(const std::string& name) const;
    // The key a name is looked up by among the source paths: rooted, a folder's with a trailing '/'.
    std::string sourcePathKey(const std::string& name, bool isDir) const;
    // The source-path half of askedFor, for a key in that form.
    AskedFor coveringSourcePath(const std::string& key, RKFileHeader* hdr) const;
    void stripRule(std::string& toPath, const std::string& work, const std::string& fromPath, RKFileHeader* hdr,
                   bool isDir);
    void indexDbRule(std::string& toPath, const std::string& fromPath);
    void basenameRule(std::string& toPath, const std::string& work);
    void SetGUIFlagForTsolLLabelCheck();

    // Rules over the job's answers (clRestoreUnixFactorySession.cpp).
    void translateIphotoPath(std::string& toPath, const std::string& fromPath, const std::string& destDir);
    bool autoMountTranslate(std::string& out, const std::string& in);
    bool nextDBPathWithOwner(std::string& path, uint64_t& uid, uint64_t& gid);
    void ownerOfSourcePathAbove(const std::string& path, uid_t& uid, gid_t& gid);
    void ownerOfFolderAbove(const std::string& path, uid_t& uid, gid_t& gid);
    void resortCaseSensitive();
    bool resortCaseInsensitive();
    bool syncMappedPaths(std::vector<SrcDestMap>& pairs);
    // The sync mapper of a sync restore (null otherwise).
    CSyncRestorePathMapper* syncMapper();

    int loadMappings(long long jobId, const std::map<unsigned long, std::string>& destDirs);

    // Job task options (table lookups of the job-control platform).
    std::string optMapFilePath(long long jobId);
    bool optNoMappingData(long long jobId);
    void optMapEntries(long long jobId, std::vector<std::pair<std::string, std::string>>& entries);

    bool processSolrDBFileHeader(RKFileHeader hdr, std::string& error);
    CTqError processSolrOutOfplaceRestore(RKFileHeader& hdr);
    CTqError processSolrInplaceRestore(RKFileHeader& hdr);
    CTqError processSolrInplaceRestore_HandleSolrCloud(RKFileHeader& hdr, std::string& path, bool& skip);
    CTqError processSolrInplaceRestore_HandleSolrIndex(RKFileHeader& hdr, std::string& path, bool& skip);
    // A dummy path that could not be parsed (err): troubleshooting content is restored under its
    // own name, anything else fails with err.
    CTqError processSolrUnparsedPath(RKFileHeader& hdr, const CTqError& err);

    struct ProbeState;
    void initProbeState();
    void freeProbeState();
    void getLogicalVolumeList();
    bool probeFs(FsProbe& probe, const std::string& path, const ProbeTexts& texts);

    int32_t m_openSpecialFile;
    const FsrJobFacts m_facts;
    std::unique_ptr<FsrJob> m_ownJob;  // the job made for a session (or none), when not given
    FsrJob* m_job;
    std::vector<std::string> m_topLevelDestPaths;
    uint32_t m_mappedItem;
    std::string m_currentMappedPath;
    std::string m_filename;
    std::string m_filenameA;
    EvEvent* m_event;
    std::vector<int> m_mkdirLevels;
    char m_mappingFile[1024];
    int32_t m_restoreUnmapped;
    std::map<std::string, std::string> m_mappingTable;
    int32_t m_longestMappedSrc;
    OracleRestoreHandler* m_oracleHandler;
    int32_t m_reboot;
    bool m_caseSensitive;
    // True while createRestoreObject names an item from a long path's header, whose name field holds
    // only an ancestor of the item's name (the real one follows in its index header).
    bool m_nameIsCut = false;
    std::map<unsigned long, CpMMSMountpathInfo>* m_siloCache;
    void* m_siloLib;
    bool m_tsolLabelFlag;
    std::map<int, PathPermissions_info> m_pathPermissions;
    bool m_createRawDevices;
    ProbeState* m_probes;

protected:
    // Ownership of created folders is kept (setting nPreserveOwnership of a restore as another
    // user), and the folders made meanwhile.
    bool m_preserveOwnership = false;
    std::map<std::string, bool> m_foldersMadeForOwner;

public:
    std::string& currentMappedPath() { return m_currentMappedPath; }
};
