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

// Gives 0 while there is no init data, so ProcessMissingEOF, OnMsgJobStart and the archive
// handlers can compare the type without testing m_initData themselves.
unsigned long long FclRestore::getAppType() { return m_initData ? m_initData->appType : 0; }

// With no init data the answer is -1, not the 0 that getAppType gives, which keeps a missing job
// apart from a job id of 0.
long long FclRestore::getJobID() const { return m_initData ? static_cast<long long>(m_initData->jobId) : -1; }

std::string FclRestore::getDestPath() const {
    // Missing parameters and a null path both come back as an empty string, so a caller cannot
    // tell the two apart. The null test is needed because building a std::string from a null
    // pointer is undefined.
    if (!m_setParams || !m_setParams->destPath) return std::string();
    return m_setParams->destPath;
}

bool FclRestore::isStubRestoreSupported(const std::string& path) { return m_stubSupportByDest[path]; }

// The accessors that use m_internal untested need the companion to exist before the call. Others
// further down test it first and fall back to false, 0 or doing nothing, so check which kind you
// have before calling one early in a session.
CSyncRestorePathMapper* FclRestoreModeAccessors::GetSyncPathMapper() { return m_internal->GetSyncPathMapper(); }
bool FclRestoreModeAccessors::IsSyncRestore() { return m_internal->IsSyncRestore(); }
void FclRestoreModeAccessors::SetSyncPathMapper(CSyncRestorePathMapper* m) { m_internal->SetSyncPathMapper(m); }

void FclRestore::parseUserName(char* fullName, char* domain, char* user) {
    // The split is at the last backslash: "CORP\\anna" gives domain "CORP" and user "anna", while
    // plain "anna" gives domain "." and user "anna". No sizes are passed, so the caller must
    // supply output buffers long enough for either part.
    char* slash = std::strrchr(fullName, '\\');
    if (!slash) {
        std::strcpy(domain, ".");
        std::strcpy(user, fullName);
        return;
    }
    *slash = '\0';
    // The backslash has just been overwritten with a terminator, which is what ends this copy at
    // the domain. The caller's fullName therefore stays cut to the domain part after the call.
    std::strcpy(domain, fullName);
    std::strcpy(user, slash + 1);
}

bool FclRestoreModeAccessors::IsDontRestoreData() { return m_internal->m_dontRestoreData; }
int FclRestoreModeAccessors::getRestorePathParameterIndex() { return m_internal->getRestorePathParameterIndex(); }
void FclRestoreModeAccessors::incrementRestorePathIndex() { m_internal->incrementRestorePathIndex(); }
bool FclRestoreModeAccessors::isDBRestoreFromMultiplexedBackup() {
    return m_internal->isDBRestoreFromMultiplexedBackup();
}
// Hands out the companion's own list, not a copy: what a caller adds or removes is seen by the
// next caller.
std::vector<std::string>& FclRestoreModeAccessors::getDBPathRestoreList() { return m_internal->m_dbPathRestoreList; }
unsigned long long FclRestoreModeAccessors::GetHadoopDestinationInstanceID() { return m_internal->m_hadoopInstanceId; }
bool FclRestoreModeAccessors::IsHadoopRestore() { return m_internal->m_isHadoopRestore; }
bool FclRestoreModeAccessors::IsReplicateHadoopExtentsAfterConcat() {
    return m_internal->m_replicateHadoopExtentsAfterConcat;
}
bool FclRestoreModeAccessors::IsCacheDBRestore() { return m_internal->m_isCacheDBRestore; }
// The client is withheld until m_jobClientReady is set, even if the pointer already has a value,
// so callers must be ready for null.
HBRstJobClient* FclRestore::GetJobClient() { return m_jobClientReady ? m_rstJobClient : nullptr; }

void FclRestore::SetValidateOnlyJPR() {
    if (!m_factory || !m_stats || !m_rstJobClient) return;
    // The pending cause is posted just for a validate-only job with failures: with 0 failed files
    // the method leaves here, with 3 it goes on to report FSR_ERR_VALIDATION_FAILED.
    if (!(m_factory && m_factory->getValidateOnlyOption()) || m_stats->getNumFilesFailed() == 0) return;
    m_rstJobClient->setPendingCause(FSR_ERR_VALIDATION_FAILED, nullptr, false, 0, 300, 0, 0, false, 0, 0, 0, 0);
}

void FclRestore::ProcessMissingEOF() {
    // FSR_APP_FBR is let through only with the synthetic full option set; absent parameters count
    // as the option not being set. Other application types pass this test whatever their options.
    if (getAppType() == FSR_APP_FBR && !(m_setParams && (m_setParams->options & FSR_OPT_SYNTHETIC_FULL))) return;
    // With no current restore object there is no item to fail, so a missing EOF outside an item
    // changes nothing.
    if (!m_factory || !_ro || !m_event) return;
    // The item is not whole: it fails rather than passing for restored.
    ItemFailures{*this}.failUnfinishedItem("Missing EOF for %s. Closing...", FSR_ERR_ARCHIVE_READ);
}

void FclRestoreModeAccessors::setIsProxyHeaderEntry(bool v) { m_internal->setIsProxyHeaderEntry(v); }
bool FclRestoreModeAccessors::getIsProxyHeaderEntry() { return m_internal->getIsProxyHeaderEntry(); }
// Tests the companion first, so before it exists the answer is false instead of a null
// dereference.
bool FclRestoreModeAccessors::isDistributedRestore() { return m_internal && m_internal->m_isDistributedRestore; }
bool FclRestoreModeAccessors::IsSkiffRestore() { return m_internal->m_isSkiffDownload; }
bool FclRestoreModeAccessors::IsSkiffSyncRestore() { return m_internal->IsSkiffSyncRestore(); }
FileShareAutoMountManager* FclRestoreModeAccessors::GetAutoMountManager() { return m_internal->GetAutoMountManager(); }
// The source side is asked first, and a yes there means ShouldAutoMountDestShare is not called at
// all.
bool FclRestoreModeAccessors::ShouldAutoMountAnyShare() { return ShouldAutoMountShare() || ShouldAutoMountDestShare(); }
bool FclRestoreModeAccessors::ShouldAutoMountShare() { return m_internal->ShouldAutoMountShare(); }
bool FclRestoreModeAccessors::ShouldAutoMountDestShare() { return m_internal->ShouldAutoMountDestShare(); }
unsigned int FclRestoreModeAccessors::getGreenplumRestoreOption() { return m_internal->m_greenplumRestoreOption; }
bool FclRestoreModeAccessors::IsSpannerInstance() {
    return m_internal->m_destInstanceAppType == FSR_DEST_INSTANCE_SPANNER;
}
bool FclRestoreModeAccessors::IsCloudRestore() { return m_internal->m_isCloudRestore; }
bool FclRestoreModeAccessors::IsHBaseRestore() { return m_internal->m_isHBaseRestore; }
unsigned long long FclRestoreModeAccessors::getDestAppType() { return m_internal->m_destAppType; }
bool FclRestoreModeAccessors::IsDestinationGluster() { return m_internal->m_isDestGluster; }
bool FclRestoreModeAccessors::IsFileDeleteBeforeRestore() { return m_internal->GetDeleteFileBeforeRestore(); }
bool FclRestoreModeAccessors::IsIphotoFileRestore() { return m_internal && m_internal->m_isIphotoFileRestore; }
// Without a companion the path is dropped without a sign to the caller. SetIphotoFileRestore does
// the same with its flag, and IsIphotoFileRestore then keeps answering false.
void FclRestoreModeAccessors::SetIphotoPreviousImagePath(const std::string& p) {
    if (m_internal) m_internal->m_iphotoPreviousImagePath = p;
}
void FclRestoreModeAccessors::SetIphotoFileRestore(bool v) {
    if (m_internal) m_internal->m_isIphotoFileRestore = v;
}
bool FclRestore::OnMsgDistributedTaskId(int* taskId) {
    // A null message is refused before the companion is touched, so the task id that
    // GetMultiNodeTaskId reports stays as it was.
    if (!taskId) return false;
    m_internal->SetMultiNodeTaskId(*taskId);
    return true;
}
bool FclRestoreModeAccessors::IsVLRBackupCopyMultiStreamRestore() {
    return m_internal->IsVLRBackupCopyMultiStreamRestore();
}
bool FclRestoreModeAccessors::IsTimestampRestoreEnabled() { return m_internal->IsTimestampRestoreEnabled(); }
bool FclRestoreModeAccessors::IsDistributedTimestampRestore() { return m_internal->IsDistributedTimestampRestore(); }
bool FclRestoreModeAccessors::IsMultiNodeRestore() { return m_internal->IsMultiNodeRestore(); }
int FclRestoreModeAccessors::GetMultiNodeTaskId() { return m_internal->GetMultiNodeTaskId(); }
bool FclRestoreModeAccessors::IsContentIndexingRestore() { return m_internal->IsContentIndexingRestore(); }
// Returns a reference to the companion's shared pointer, so assigning to it replaces the handler
// that OnMsgCloseArchive later closes. It may be empty, and OnMsgCloseArchive tests for that.
boost::shared_ptr<CRestoreTimestampHandler>& FclRestoreModeAccessors::GetRestoreTimestampHandler() {
    return m_internal->GetRestoreTsHandler();
}
bool FclRestore::IsFileExtentItem(const std::string&) { return false; }
void FclRestoreModeAccessors::SetLiveSyncRestore(bool v) {
    if (m_internal) m_internal->m_isLiveSyncRestore = v;
}
bool FclRestoreModeAccessors::IsLiveSyncRestore() { return m_internal && m_internal->m_isLiveSyncRestore; }
void FclRestoreModeAccessors::SetAutoScaleIndexRestore(bool v) {
    if (m_internal) m_internal->m_isAutoScaleIndexRestore = v;
}
bool FclRestoreModeAccessors::IsAutoScaleIndexRestore() { return m_internal && m_internal->m_isAutoScaleIndexRestore; }
bool FclRestoreModeAccessors::IsStopMsgSent() { return m_internal && m_internal->IsStopMsgSent(); }
bool FclRestore::IsHlinkBaseFile() { return m_item.m_isHlinkBaseFile; }
// Refers to the same flag that IsHlinkBaseFile reads, so a write through it shows there at once.
// The reference must not outlive the session object.
bool& FclRestore::HlinkBaseFileRef() { return m_item.m_isHlinkBaseFile; }
bool FclRestoreModeAccessors::IsSolrDBRestore() { return m_internal && m_internal->m_isSolrDBRestore; }
bool FclRestoreModeAccessors::IsSolrCloudRestore() { return m_internal && m_internal->m_isSolrCloudRestore; }
// 0 is also the answer when there is no companion, so it does not prove that a client id was set.
unsigned long long FclRestoreModeAccessors::GetSolrCloudClientID() {
    return m_internal ? m_internal->m_solrCloudClientId : 0;
}
boost::shared_ptr<IDBBackup>& FclRestoreModeAccessors::GetSolrIndexDB() { return m_internal->m_solrIndexDB; }
// Copies the shared pointer, so the caller and the companion own the database together and the
// caller may release its own pointer afterwards.
void FclRestoreModeAccessors::SetSolrIndexDB(boost::shared_ptr<IDBBackup>& db) { m_internal->m_solrIndexDB = db; }
// Both outputs are overwritten together from the companion, which must exist; there is no result
// to signal that the ids were never set.
void FclRestoreModeAccessors::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
    uid = m_internal->m_destUid;
    gid = m_internal->m_destGid;
}
bool FclRestoreModeAccessors::IsDoCrossPlatformStubCheck() {
    return m_internal && m_internal->IsDoCrossPlatformStubCheck();
}
// Falls back to 0 without a companion, and a type passed to SetSourceStubType at that stage is
// lost, so set it once the companion is there.
int FclRestoreModeAccessors::GetSourceStubType() { return m_internal ? m_internal->GetSourceStubType() : 0; }
void FclRestoreModeAccessors::SetSourceStubType(int type) {
    if (m_internal) m_internal->SetSourceStubType(type);
}

// ---- Small handlers. ----

int FclRestore::setMvHostname(std::string name) {
    // The name arrives by value and is moved into the member, which spares a second copy of the
    // string.
    m_mvHostName = std::move(name);
    return 0;
}

bool FclRestore::ignoreSynthFullErrors() { return false; }

// The message is accepted with true although its content is not read, so a null pointer makes no
// difference here.
bool FclRestore::OnMsgDestPath(FSRDestPath*) {
    FSR_LOG(0, "Receiving FSR_MSG_DEST_PATH which is not processed.");
    return true;
}

void FclRestore::SaveDestDirBasePath(char*) {}

// Returns false for MySQL and other types alike; the type decides only whether the line is logged.
// The argument is never read, which lets OnMsgPreOpenArchive pass null.
bool FclRestore::OnMsgJobStart(hbsDatabuf_v2*) {
    if (getAppType() != FSR_APP_MYSQL) FSR_LOG(0, "nothing to be done here.");
    return false;
}

// Logs under the same condition as OnMsgJobStart but answers true, so the two results cannot be
// treated alike.
bool FclRestore::OnMsgJobEnd(hbsDatabuf_v2*) {
    if (getAppType() != FSR_APP_MYSQL) FSR_LOG(0, "nothing to be done here.");
    return true;
}
