// The restore modes as the session answers for them: one-line accessors that read or set the
// companion's state (modes/clRestoreLibCompanion.h). The session is one of these; the companion is
// made and freed by the session (session/clRestoreLib.cpp). Bodies: session/clRestoreLibAccessors.cpp,
// modes/clRestoreLibFileTimes.cpp.
#ifndef CLRESTORE_CLRESTORELIBMODEACCESSORS_H
#define CLRESTORE_CLRESTORELIBMODEACCESSORS_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class CRestoreTimestampHandler;
class CSyncRestorePathMapper;
class FclRestoreUNIX;
class FileShareAutoMountManager;
class IDBBackup;

class FclRestoreModeAccessors {
public:
    CSyncRestorePathMapper* GetSyncPathMapper();
    bool IsSyncRestore();
    void SetSyncPathMapper(CSyncRestorePathMapper* mapper);
    bool IsDontRestoreData();
    int getRestorePathParameterIndex();
    void incrementRestorePathIndex();
    bool isDBRestoreFromMultiplexedBackup();
    std::vector<std::string>& getDBPathRestoreList();
    unsigned long long GetHadoopDestinationInstanceID();
    bool IsHadoopRestore();
    bool IsReplicateHadoopExtentsAfterConcat();
    bool IsCacheDBRestore();
    void setIsProxyHeaderEntry(bool v);
    bool getIsProxyHeaderEntry();
    bool isDistributedRestore();
    bool IsSkiffRestore();
    bool IsSkiffSyncRestore();
    FileShareAutoMountManager* GetAutoMountManager();
    bool ShouldAutoMountAnyShare();
    bool ShouldAutoMountShare();
    bool ShouldAutoMountDestShare();
    unsigned int getGreenplumRestoreOption();
    bool IsSpannerInstance();
    bool IsCloudRestore();
    bool IsHBaseRestore();
    unsigned long long getDestAppType();
    bool IsDestinationGluster();
    bool IsFileDeleteBeforeRestore();
    bool IsIphotoFileRestore();
    void SetIphotoPreviousImagePath(const std::string& path);
    void SetIphotoFileRestore(bool v);
    bool IsVLRBackupCopyMultiStreamRestore();
    bool IsTimestampRestoreEnabled();
    bool IsDistributedTimestampRestore();
    bool IsMultiNodeRestore();
    int GetMultiNodeTaskId();
    bool IsContentIndexingRestore();
    boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler();
    void SetLiveSyncRestore(bool v);
    bool IsLiveSyncRestore();
    void SetAutoScaleIndexRestore(bool v);
    bool IsAutoScaleIndexRestore();
    bool IsStopMsgSent();
    bool IsSolrDBRestore();
    bool IsSolrCloudRestore();
    unsigned long long GetSolrCloudClientID();
    boost::shared_ptr<IDBBackup>& GetSolrIndexDB();
    void SetSolrIndexDB(boost::shared_ptr<IDBBackup>& db);
    void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid);
    bool IsDoCrossPlatformStubCheck();
    int GetSourceStubType();
    void SetSourceStubType(int type);
    // The Lustre copy-tool switch (setting bEnableLustreCopyTool, read once per session).
    bool IsLustreCopyToolEnabled();

protected:
    FclRestoreModeAccessors() = default;
    ~FclRestoreModeAccessors() = default;
    FclRestoreModeAccessors(const FclRestoreModeAccessors&) = delete;
    FclRestoreModeAccessors& operator=(const FclRestoreModeAccessors&) = delete;

    // The companion: made in the session's constructor, freed in its destructor.
    FclRestoreUNIX* m_internal = nullptr;
};

#endif
