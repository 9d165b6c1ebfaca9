// Accessors of the session's job state, the one-line mode accessors that read the companion, and
// the small handlers that need no other service.
#include <cstring>
#include <utility>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "FsrMessages.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "modes/clRestoreLibCompanion.h"
#include "session/clRestoreLibTransport.h"
#include "events/CLogWriterInterface.h"
#include "job/HBJobClient.h"

unsigned long long FclRestore::getAppType() { return m_initData ? m_initData->appType : 0; }

long long FclRestore::getJobID() const { return m_initData ? static_cast<long long>(m_initData->jobId) : -1; }

std::string FclRestore::getDestPath() const {
    if (!m_setParams || !m_setParams->destPath) return std::string();
    return m_setParams->destPath;
}

bool FclRestore::isStubRestoreSupported(const std::string& path) { return m_stubSupportByDest[path]; }

CSyncRestorePathMapper* FclRestore::GetSyncPathMapper() { return m_internal->GetSyncPathMapper(); }
bool FclRestore::IsSyncRestore() { return m_internal->IsSyncRestore(); }
void FclRestore::SetSyncPathMapper(CSyncRestorePathMapper* m) { m_internal->SetSyncPathMapper(m); }

void FclRestore::parseUserName(char* fullName, char* domain, char* user) {
    char* slash = std::strrchr(fullName, '\\');
    if (!slash) {
        std::strcpy(domain, ".");
        std::strcpy(user, fullName);
        return;
    }
    *slash = '\0';
    std::strcpy(domain, fullName);
    std::strcpy(user, slash + 1);
}

bool FclRestore::IsDontRestoreData() { return m_internal->m_dontRestoreData; }
int FclRestore::getRestorePathParameterIndex() { return m_internal->getRestorePathParameterIndex(); }
void FclRestore::incrementRestorePathIndex() { m_internal->incrementRestorePathIndex(); }
bool FclRestore::isDBRestoreFromMultiplexedBackup() { return m_internal->isDBRestoreFromMultiplexedBackup(); }
std::vector<std::string>& FclRestore::getDBPathRestoreList() { return m_internal->m_dbPathRestoreList; }
unsigned long long FclRestore::GetHadoopDestinationInstanceID() { return m_internal->m_hadoopInstanceId; }
bool FclRestore::IsHadoopRestore() { return m_internal->m_isHadoopRestore; }
bool FclRestore::IsReplicateHadoopExtentsAfterConcat() { return m_internal->m_replicateHadoopExtentsAfterConcat; }
bool FclRestore::IsCacheDBRestore() { return m_internal->m_isCacheDBRestore; }
HBRstJobClient* FclRestore::GetJobClient() { return m_jobClientReady ? m_rstJobClient : nullptr; }

void FclRestore::SetValidateOnlyJPR() {
    if (!m_factory || !m_stats || !m_rstJobClient) return;
    if (!(m_factory && m_factory->getValidateOnlyOption()) || m_stats->getNumFilesFailed() == 0) return;
    m_rstJobClient->setPendingCause(FSR_ERR_VALIDATION_FAILED, nullptr, false, 0, 300, 0, 0, false, 0, 0, 0, 0);
}

void FclRestore::ProcessMissingEOF() {
    if (getAppType() == FSR_APP_FBR && !(m_setParams && (m_setParams->options & FSR_OPT_SYNTHETIC_FULL))) return;
    if (!m_factory || !_ro || !m_event) return;
    // The item is not whole: it fails rather than passing for restored.
    ItemFailures{*this}.failUnfinishedItem("Missing EOF for %s. Closing...", FSR_ERR_ARCHIVE_READ);
}

void FclRestore::setIsProxyHeaderEntry(bool v) { m_internal->setIsProxyHeaderEntry(v); }
bool FclRestore::getIsProxyHeaderEntry() { return m_internal->getIsProxyHeaderEntry(); }
bool FclRestore::isDistributedRestore() { return m_internal && m_internal->m_isDistributedRestore; }
bool FclRestore::IsSkiffRestore() { return m_internal->m_isSkiffDownload; }
bool FclRestore::IsSkiffSyncRestore() { return m_internal->IsSkiffSyncRestore(); }
FileShareAutoMountManager* FclRestore::GetAutoMountManager() { return m_internal->GetAutoMountManager(); }
bool FclRestore::ShouldAutoMountAnyShare() { return ShouldAutoMountShare() || ShouldAutoMountDestShare(); }
bool FclRestore::ShouldAutoMountShare() { return m_internal->ShouldAutoMountShare(); }
bool FclRestore::ShouldAutoMountDestShare() { return m_internal->ShouldAutoMountDestShare(); }
unsigned int FclRestore::getGreenplumRestoreOption() { return m_internal->m_greenplumRestoreOption; }
bool FclRestore::IsSpannerInstance() { return m_internal->m_destInstanceAppType == FSR_DEST_INSTANCE_SPANNER; }
bool FclRestore::IsCloudRestore() { return m_internal->m_isCloudRestore; }
bool FclRestore::IsHBaseRestore() { return m_internal->m_isHBaseRestore; }
unsigned long long FclRestore::getDestAppType() { return m_internal->m_destAppType; }
bool FclRestore::IsDestinationGluster() { return m_internal->m_isDestGluster; }
bool FclRestore::IsFileDeleteBeforeRestore() { return m_internal->GetDeleteFileBeforeRestore(); }
bool FclRestore::IsIphotoFileRestore() { return m_internal && m_internal->m_isIphotoFileRestore; }
void FclRestore::SetIphotoPreviousImagePath(const std::string& p) {
    if (m_internal) m_internal->m_iphotoPreviousImagePath = p;
}
void FclRestore::SetIphotoFileRestore(bool v) {
    if (m_internal) m_internal->m_isIphotoFileRestore = v;
}
bool FclRestore::OnMsgDistributedTaskId(int* taskId) {
    if (!taskId) return false;
    m_internal->SetMultiNodeTaskId(*taskId);
    return true;
}
bool FclRestore::IsVLRBackupCopyMultiStreamRestore() { return m_internal->IsVLRBackupCopyMultiStreamRestore(); }
bool FclRestore::IsTimestampRestoreEnabled() { return m_internal->IsTimestampRestoreEnabled(); }
bool FclRestore::IsDistributedTimestampRestore() { return m_internal->IsDistributedTimestampRestore(); }
bool FclRestore::IsMultiNodeRestore() { return m_internal->IsMultiNodeRestore(); }
int FclRestore::GetMultiNodeTaskId() { return m_internal->GetMultiNodeTaskId(); }
bool FclRestore::IsContentIndexingRestore() { return m_internal->IsContentIndexingRestore(); }
bool FclRestore::IsSkipAddtoRestoreStatus() { return m_internal->IsSkipAddtoRestoreStatus(); }
void FclRestore::SetSkipAddtoRestoreStatus(bool v) { m_internal->SetSkipAddtoRestoreStatus(v); }
boost::shared_ptr<CRestoreTimestampHandler>& FclRestore::GetRestoreTimestampHandler() {
    return m_internal->GetRestoreTsHandler();
}
bool FclRestore::IsFileExtentItem(const std::string&) { return false; }
void FclRestore::ResetRestoreStatsCurFileSizeAndCompSize() {
    if (!m_stats) return;
    m_stats->setCurrFileSizes(0, 0);
}
void FclRestore::SetLiveSyncRestore(bool v) {
    if (m_internal) m_internal->m_isLiveSyncRestore = v;
}
bool FclRestore::IsLiveSyncRestore() { return m_internal && m_internal->m_isLiveSyncRestore; }
void FclRestore::SetAutoScaleIndexRestore(bool v) {
    if (m_internal) m_internal->m_isAutoScaleIndexRestore = v;
}
bool FclRestore::IsAutoScaleIndexRestore() { return m_internal && m_internal->m_isAutoScaleIndexRestore; }
bool FclRestore::IsStopMsgSent() { return m_internal && m_internal->IsStopMsgSent(); }
bool FclRestore::IsHlinkBaseFile() { return m_item.m_isHlinkBaseFile; }
bool& FclRestore::HlinkBaseFileRef() { return m_item.m_isHlinkBaseFile; }
bool FclRestore::IsSolrDBRestore() { return m_internal && m_internal->m_isSolrDBRestore; }
bool FclRestore::IsSolrCloudRestore() { return m_internal && m_internal->m_isSolrCloudRestore; }
unsigned long long FclRestore::GetSolrCloudClientID() { return m_internal ? m_internal->m_solrCloudClientId : 0; }
boost::shared_ptr<IDBBackup>& FclRestore::GetSolrIndexDB() { return m_internal->m_solrIndexDB; }
void FclRestore::SetSolrIndexDB(boost::shared_ptr<IDBBackup>& db) { m_internal->m_solrIndexDB = db; }
void FclRestore::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
    uid = m_internal->m_destUid;
    gid = m_internal->m_destGid;
}
bool FclRestore::IsDoCrossPlatformStubCheck() { return m_internal && m_internal->IsDoCrossPlatformStubCheck(); }
int FclRestore::GetSourceStubType() { return m_internal ? m_internal->GetSourceStubType() : 0; }
void FclRestore::SetSourceStubType(int type) {
    if (m_internal) m_internal->SetSourceStubType(type);
}

// ---- Small handlers. ----

int FclRestore::setMvHostname(std::string name) {
    m_mvHostName = std::move(name);
    return 0;
}

bool FclRestore::ignoreSynthFullErrors() { return false; }

bool FclRestore::OnMsgDestPath(FSRDestPath*) {
    FSR_LOG(0, "Receiving FSR_MSG_DEST_PATH which is not processed.");
    return true;
}

void FclRestore::SaveDestDirBasePath(char*) {}

bool FclRestore::OnMsgJobStart(hbsDatabuf_v2*) {
    if (getAppType() != FSR_APP_MYSQL) FSR_LOG(0, "nothing to be done here.");
    return false;
}

bool FclRestore::OnMsgJobEnd(hbsDatabuf_v2*) {
    if (getAppType() != FSR_APP_MYSQL) FSR_LOG(0, "nothing to be done here.");
    return true;
}
