// The job view's answers: most are the session's member of the same name; those only the view
// gives read the session's state here (the view is the session's friend).
#include "objects/FsrJobView.h"

#include "CTqError.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLib.h"

FSRInitData* FsrJobView::getInitData() const { return m_session->getInitData(); }
long long FsrJobView::getJobID() const { return m_session->getJobID(); }
unsigned long long FsrJobView::getAppType() { return m_session->getAppType(); }
unsigned long long FsrJobView::getDestAppType() { return m_session->getDestAppType(); }
std::string FsrJobView::getDestPath() const { return m_session->getDestPath(); }
unsigned int FsrJobView::getGreenplumRestoreOption() { return m_session->getGreenplumRestoreOption(); }
bool FsrJobView::isCaseSensitive() { return m_session->isCaseSensitive(); }
long long FsrJobView::GetMinHoleSize() { return m_session->GetMinHoleSize(); }
bool FsrJobView::isRunningOnPersonalWorstationClient() const {
    return m_session->isRunningOnPersonalWorstationClient();
}
bool FsrJobView::isCrossMachineRestore() { return m_session->isCrossMachineRestore(); }
bool FsrJobView::GetSiloJobFlag() { return m_session->GetSiloJobFlag(); }
bool FsrJobView::IsSyncRestore() { return m_session->IsSyncRestore(); }
bool FsrJobView::IsSkiffRestore() { return m_session->IsSkiffRestore(); }
bool FsrJobView::IsSkiffSyncRestore() { return m_session->IsSkiffSyncRestore(); }
bool FsrJobView::IsHadoopRestore() { return m_session->IsHadoopRestore(); }
bool FsrJobView::IsHBaseRestore() { return m_session->IsHBaseRestore(); }
bool FsrJobView::IsCacheDBRestore() { return m_session->IsCacheDBRestore(); }
bool FsrJobView::IsContentIndexingRestore() { return m_session->IsContentIndexingRestore(); }
bool FsrJobView::IsAutoScaleIndexRestore() { return m_session->IsAutoScaleIndexRestore(); }
bool FsrJobView::IsSolrDBRestore() { return m_session->IsSolrDBRestore(); }
bool FsrJobView::IsSolrCloudRestore() { return m_session->IsSolrCloudRestore(); }
bool FsrJobView::IsIphotoFileRestore() { return m_session->IsIphotoFileRestore(); }
bool FsrJobView::isDBRestoreFromMultiplexedBackup() { return m_session->isDBRestoreFromMultiplexedBackup(); }
bool FsrJobView::isDistributedRestore() { return m_session->isDistributedRestore(); }
bool FsrJobView::IsDontRestoreData() { return m_session->IsDontRestoreData(); }
bool FsrJobView::IsFileDeleteBeforeRestore() { return m_session->IsFileDeleteBeforeRestore(); }
bool FsrJobView::IsDestinationGluster() { return m_session->IsDestinationGluster(); }
int FsrJobView::rawDeviceDataMode() const { return m_session->restoreDataInRawDev; }
int FsrJobView::rawDeviceOption() const { return m_session->m_rawDeviceOption; }
void FsrJobView::markRawDeviceItem() { m_session->m_rawDeviceItem = 1; }
bool FsrJobView::IsHlinkBaseFile() { return m_session->IsHlinkBaseFile(); }
int FsrJobView::GetSourceStubType() { return m_session->GetSourceStubType(); }
void FsrJobView::SetSourceStubType(int type) { return m_session->SetSourceStubType(type); }
bool FsrJobView::isStubRestoreSupported(const std::string& path) { return m_session->isStubRestoreSupported(path); }
void FsrJobView::reportPartialSuccess() { return m_session->reportPartialSuccess(); }
void FsrJobView::SetSkipAddtoRestoreStatus(bool v) { return m_session->SetSkipAddtoRestoreStatus(v); }
bool FsrJobView::getUseHsmCtx() const { return m_session->m_useHsmCtx; }
RKHSMLowLevel* FsrJobView::getDestStubObject() const { return m_session->m_destStubObject; }
RKHSMLowLevelCtx* FsrJobView::getHsmCtx() const { return m_session->m_hsmCtx; }
void FsrJobView::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
    return m_session->GetRestoreDestinationUIDGID(uid, gid);
}
void FsrJobView::GetUIDGIDForDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    return m_session->GetUIDGIDForDestDir(path, uid, gid);
}
void FsrJobView::PickUIDGIDFromDestDir(const std::string& path, unsigned long long& uid, unsigned long long& gid) {
    return m_session->PickUIDGIDFromDestDir(path, uid, gid);
}
FsrFolderFixups& FsrJobView::folderFixups() { return m_session->m_folderFixups; }
bool FsrJobView::IsTimestampRestoreEnabled() { return m_session->IsTimestampRestoreEnabled(); }
bool FsrJobView::IsDistributedTimestampRestore() { return m_session->IsDistributedTimestampRestore(); }
int FsrJobView::GetMultiNodeTaskId() { return m_session->GetMultiNodeTaskId(); }
bool FsrJobView::InitializeRestoreTimestampHandler() { return m_session->InitializeRestoreTimestampHandler(); }
boost::shared_ptr<CRestoreTimestampHandler>& FsrJobView::GetRestoreTimestampHandler() {
    return m_session->GetRestoreTimestampHandler();
}
FileShareAutoMountManager* FsrJobView::GetAutoMountManager() { return m_session->GetAutoMountManager(); }
bool FsrJobView::ShouldAutoMountShare() { return m_session->ShouldAutoMountShare(); }
bool FsrJobView::ShouldAutoMountAnyShare() { return m_session->ShouldAutoMountAnyShare(); }
HbJobMountTable& FsrJobView::jobMountTable() { return m_session->m_internal->JobMountTable(); }
CSyncRestorePathMapper* FsrJobView::GetSyncPathMapper() { return m_session->GetSyncPathMapper(); }
std::vector<std::string>& FsrJobView::getDBPathRestoreList() { return m_session->getDBPathRestoreList(); }
int FsrJobView::getRestorePathParameterIndex() { return m_session->getRestorePathParameterIndex(); }
void FsrJobView::incrementRestorePathIndex() { return m_session->incrementRestorePathIndex(); }
CTqError FsrJobView::TranslateIphotoPath(std::string& dest, const std::string& src, const std::string& destDir) {
    return m_session->TranslateIphotoPath(dest, src, destDir);
}
void FsrJobView::SetIphotoPreviousImagePath(const std::string& path) {
    return m_session->SetIphotoPreviousImagePath(path);
}
boost::shared_ptr<IDBBackup>& FsrJobView::GetSolrIndexDB() { return m_session->GetSolrIndexDB(); }
// The job's sorting virtual of the given case rule (a derived session may sort its own way).
void FsrJobView::sortSourcePaths(FSRSrcPath* paths, bool caseSensitive) {
    if (caseSensitive)
        m_session->sortPathnames(paths);
    else
        m_session->sortPathnamesCase(paths);
}
