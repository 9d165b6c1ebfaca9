// The session's side of the job view: the facts read once when the factory is made, and the job
// the factory and its objects act on (the session's friend, for the state only it gives).
#include "objects/FsrJobView.h"

#include "CTqError.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLib.h"

// Gives the factory's side two views of a session. FsrJobFactsOf copies settled answers into a
// plain record, which does not follow later changes in the session, so it has to be taken once the
// job's parameters and modes are decided. FsrJobOf wraps the same session in an FsrSessionJob,
// whose calls go to the live session each time. A null session gives default facts and an
// FsrNoJob.
FsrJobFacts FsrJobFactsOf(FclRestore* session) {
    FsrJobFacts f;
    if (!session) return f;
    FclRestore& s = *session;
    f.jobId = s.getJobID();
    f.appType = s.getAppType();
    f.destAppType = s.getDestAppType();
    f.destPath = s.getDestPath();
    if (const FSRInitData* init = s.getInitData()) {
        // A null name is skipped because assigning a null char pointer to a std::string is
        // undefined; the fact then keeps its default.
        if (init->srcClientName) f.srcClientName = init->srcClientName;
        if (init->destClientName) f.destClientName = init->destClientName;
        // The extra pair carries a file extension only under this exact key. With the key present
        // and a null extraValue the fact becomes ""; under another key it keeps its default.
        if (init->extraKey && std::string(init->extraKey) == "for clrestore file extension")
            f.fileExtension = init->extraValue ? init->extraValue : "";
    }
    f.greenplumOption = s.getGreenplumRestoreOption();
    f.minHoleSize = s.GetMinHoleSize();
    f.personalWorkstation = s.isRunningOnPersonalWorstationClient();
    // These two are fixed to true here and not asked of the session.
    f.versionedNames = true;
    f.lustreLayouts = true;
    f.siloJob = s.GetSiloJobFlag();
    f.syncRestore = s.IsSyncRestore();
    f.skiffRestore = s.IsSkiffRestore();
    f.skiffSyncRestore = s.IsSkiffSyncRestore();
    f.hadoopRestore = s.IsHadoopRestore();
    f.hbaseRestore = s.IsHBaseRestore();
    f.contentIndexing = s.IsContentIndexingRestore();
    f.autoScaleIndex = s.IsAutoScaleIndexRestore();
    f.solrDBRestore = s.IsSolrDBRestore();
    f.solrCloudRestore = s.IsSolrCloudRestore();
    f.dbFromMultiplexedBackup = s.isDBRestoreFromMultiplexedBackup();
    f.distributedRestore = s.isDistributedRestore();
    f.dontRestoreData = s.IsDontRestoreData();
    f.fileDeleteBeforeRestore = s.IsFileDeleteBeforeRestore();
    f.destGluster = s.IsDestinationGluster();
    f.timestampRestore = s.IsTimestampRestoreEnabled();
    f.distributedTimestamp = s.IsDistributedTimestampRestore();
    f.autoMountShare = s.ShouldAutoMountShare();
    f.autoMountAnyShare = s.ShouldAutoMountAnyShare();
    f.rawDeviceDataMode = s.restoreDataInRawDev;
    f.rawDeviceOption = s.m_rawDeviceOption;
    return f;
}

// Holds a reference and owns nothing: the session must outlive this object, and destroying the
// object leaves the session as it was.
class FsrSessionJob final : public FsrJob {
public:
    explicit FsrSessionJob(FclRestore& session) : s(session) {}

    bool isCaseSensitive() override { return s.isCaseSensitive(); }
    // The job's sorting virtual of the given case rule.
    void sortSourcePaths(FSRSrcPath* paths, bool caseSensitive) override {
        // The method with "Case" in its name is the one for jobs that are not case-sensitive;
        // swapping the two would order the paths by the wrong rule.
        if (caseSensitive)
            s.sortPathnames(paths);
        else
            s.sortPathnamesCase(paths);
    }
    bool isCacheDBRestore() override { return s.IsCacheDBRestore(); }
    bool isIphotoFileRestore() override { return s.IsIphotoFileRestore(); }
    bool isCrossMachineRestore() override { return s.isCrossMachineRestore(); }
    int multiNodeTaskId() override { return s.GetMultiNodeTaskId(); }

    bool isHardLinkBaseFile() override { return s.IsHlinkBaseFile(); }
    int sourceStubType() override { return s.GetSourceStubType(); }
    void setSourceStubType(int type) override { s.SetSourceStubType(type); }
    bool isStubRestoreSupported(const std::string& path) override { return s.isStubRestoreSupported(path); }
    void markRawDeviceItem() override { s.m_rawDeviceItem = 1; }
    void reportPartialSuccess() override { s.reportPartialSuccess(); }
    // Added with fetch_add, so bytes reported by several threads at once are not lost. The two
    // totals are kept apart, and a call to one does not touch the other.
    void noteDataWritten(uint64_t bytes) override { s.m_dataBytesWritten.fetch_add(bytes); }
    void noteDataInFiles(uint64_t bytes) override { s.m_dataBytesInFiles.fetch_add(bytes); }
    void lineAtRestoreEnd(const std::string& name) override {
        // The flag and the name are set together on the session's current item, so the flag does
        // not stand beside a name left from earlier.
        s.m_item.m_noResultLine = true;
        s.m_item.m_lineAtEndName = name;
    }

    bool useHsmCtx() override { return s.m_useHsmCtx; }
    RKHSMLowLevel* destStubObject() override { return s.m_destStubObject; }
    RKHSMLowLevelCtx* hsmCtx() override { return s.m_hsmCtx; }

    void restoreDestinationOwner(unsigned long long& uid, unsigned long long& gid) override {
        s.GetRestoreDestinationUIDGID(uid, gid);
    }
    void ownerForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) override {
        s.GetUIDGIDForDestDir(path, uid, gid);
    }
    void ownerFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) override {
        s.PickUIDGIDFromDestDir(path, uid, gid);
    }

    FsrFolderFixups* folderFixups() override { return &s.m_folderFixups; }
    bool initializeTimestampHandler() override { return s.InitializeRestoreTimestampHandler(); }
    // Returns the session's own shared pointer by reference, so a caller that assigns to it
    // replaces the handler for the whole session; solrIndexDB works the same way.
    boost::shared_ptr<CRestoreTimestampHandler>& timestampHandler() override { return s.GetRestoreTimestampHandler(); }

    FileShareAutoMountManager* autoMountManager() override { return s.GetAutoMountManager(); }
    // Goes through m_internal without a null test, so the companion has to exist for as long as
    // this is called.
    HbJobMountTable* jobMountTable() override { return &s.m_internal->JobMountTable(); }
    CSyncRestorePathMapper* syncPathMapper() override { return s.GetSyncPathMapper(); }
    bool nextDBPath(std::string& path) override {
        const int index = s.getRestorePathParameterIndex();
        std::vector<std::string>& list = s.getDBPathRestoreList();
        // The session's index is the cursor through the list. With two paths, calls at index 0 and
        // 1 hand them out and move the index to 2; the next call returns false, leaving both path
        // and index unchanged.
        if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
        path = list[static_cast<size_t>(index)];
        s.incrementRestorePathIndex();
        return true;
    }
    bool translateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir,
                             std::string& error) override {
        CTqError err = s.TranslateIphotoPath(dest, src, destDir);
        // Runs before the error test, so the remembered image path takes whatever dest holds even
        // when the translation failed. The error text is written only on failure.
        s.SetIphotoPreviousImagePath(dest);
        if (!err.IsError()) return true;
        error = err.AsString();
        return false;
    }
    boost::shared_ptr<IDBBackup>& solrIndexDB() override { return s.GetSolrIndexDB(); }

private:
    FclRestore& s;
};

std::unique_ptr<FsrJob> FsrJobOf(FclRestore* session) {
    if (!session) return std::unique_ptr<FsrJob>(new FsrNoJob());
    return std::unique_ptr<FsrJob>(new FsrSessionJob(*session));
}
