// What the factory reads of its session: one place for every mode question, each answering false,
// 0 or empty when the factory has no session.

#include <pwd.h>

#include "CTqError.h"
#include "FsrRecords.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "shares/FileShareAutoMount.h"
#include "sync/CSyncRestorePathMapper.h"

using namespace fsrfactory;

int FsRestoreUnixObjectsFactory::sessAppType() { return m_session ? static_cast<int>(m_session->getAppType()) : 0; }
int FsRestoreUnixObjectsFactory::sessDestAppType() {
    return m_session ? static_cast<int>(m_session->getDestAppType()) : 0;
}
int FsRestoreUnixObjectsFactory::sessGreenplumOption() {
    return m_session ? static_cast<int>(m_session->getGreenplumRestoreOption()) : 0;
}
bool FsRestoreUnixObjectsFactory::sessSiloJob() { return m_session && m_session->GetSiloJobFlag(); }
bool FsRestoreUnixObjectsFactory::sessContentIndexing() { return m_session && m_session->IsContentIndexingRestore(); }
bool FsRestoreUnixObjectsFactory::sessIphotoLinkRestore() { return m_session && m_session->IsIphotoFileRestore(); }
// A failed translation leaves toPath as it was; the session remembers the image path either way.
void FsRestoreUnixObjectsFactory::sessTranslateIphotoPath(std::string& toPath, const std::string& fromPath,
                                                          const std::string& destDir) {
    if (!m_session) return;
    CTqError err = m_session->TranslateIphotoPath(toPath, fromPath, destDir);
    if (err.IsError()) FSR_LOG(0, "TranslateIphotoPath failed %s", err.AsString().c_str());
    m_session->SetIphotoPreviousImagePath(toPath);
}
bool FsRestoreUnixObjectsFactory::sessHBaseRestore() { return m_session && m_session->IsHBaseRestore(); }
bool FsRestoreUnixObjectsFactory::sessCacheDBRestore() { return m_session && m_session->IsCacheDBRestore(); }
bool FsRestoreUnixObjectsFactory::sessDBMultiplexed() {
    return m_session && m_session->isDBRestoreFromMultiplexedBackup();
}
bool FsRestoreUnixObjectsFactory::sessSolrDBRestore() { return m_session && m_session->IsSolrDBRestore(); }
bool FsRestoreUnixObjectsFactory::sessSolrCloudRestore() { return m_session && m_session->IsSolrCloudRestore(); }
bool FsRestoreUnixObjectsFactory::sessAutoMountShare() { return m_session && m_session->ShouldAutoMountShare(); }
bool FsRestoreUnixObjectsFactory::sessAutoMountAnyShare() { return m_session && m_session->ShouldAutoMountAnyShare(); }
// The local path of an archived path on an auto-mounted source share.
bool FsRestoreUnixObjectsFactory::sessAutoMountTranslate(std::string& out, const std::string& name) {
    FileShareAutoMountManager* mgr = m_session ? m_session->GetAutoMountManager() : nullptr;
    return mgr && !mgr->translatePath(out, name).IsError();
}

bool FsRestoreUnixObjectsFactory::sessFileExtension(std::string& extension) {
    if (!m_session || !m_session->getInitData()) return false;
    const FSRInitData* init = m_session->getInitData();
    if (!init->extraKey || std::string(init->extraKey) != "for clrestore file extension") return false;
    extension = init->extraValue ? init->extraValue : "";
    return true;
}

long long FsRestoreUnixObjectsFactory::sessMinHoleSize() { return m_session ? m_session->GetMinHoleSize() : 0; }
int FsRestoreUnixObjectsFactory::sessRestoreDataInRawDev() { return m_session ? m_session->rawDeviceDataMode() : 0; }
int FsRestoreUnixObjectsFactory::sessRawDeviceOption() { return m_session ? m_session->rawDeviceOption() : 0; }
void FsRestoreUnixObjectsFactory::sessSetRawDeviceItem() {
    if (m_session) m_session->markRawDeviceItem();
}

bool FsRestoreUnixObjectsFactory::sessNextDBPath(std::string& path, uint64_t& uid, uint64_t& gid) {
    if (!m_session) return false;
    int index = m_session->getRestorePathParameterIndex();
    std::vector<std::string>& list = m_session->getDBPathRestoreList();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    path = list[static_cast<size_t>(index)];
    if (uPwd.pw_name) {
        uid = uPwd.pw_uid;
        gid = uPwd.pw_gid;
    } else {
        // No restore-as user: the piece belongs to whoever owns the folder it goes into.
        uid_t u = 0;
        gid_t g = 0;
        sessOwnerFromDestDir(path, u, g);
        uid = u;
        gid = g;
    }
    m_session->incrementRestorePathIndex();
    return true;
}

std::string FsRestoreUnixObjectsFactory::sessDestClientName() {
    if (!m_session || !m_session->getInitData() || !m_session->getInitData()->destClientName) return std::string();
    return m_session->getInitData()->destClientName;
}
std::string FsRestoreUnixObjectsFactory::sessDestPath() { return m_session ? m_session->getDestPath() : std::string(); }
long long FsRestoreUnixObjectsFactory::sessJobId() { return m_session ? m_session->getJobID() : -1; }
bool FsRestoreUnixObjectsFactory::sessPersonalWorkstation() {
    return m_session && m_session->isRunningOnPersonalWorstationClient();
}
bool FsRestoreUnixObjectsFactory::sessCrossMachine() { return m_session && m_session->isCrossMachineRestore(); }
// The owner of a destination folder: that of the first source path at or above it (the folder it
// is restored into in place), else its own, from the session's cache of looked-up folders.
void FsRestoreUnixObjectsFactory::sessOwnerForDestDir(const std::string& path, uid_t& uid, gid_t& gid) {
    if (!m_session) return;
    std::string from = path;
    for (int i = 0; i < m_numSrcPaths; ++i) {
        std::string sp = m_srcPaths[i].path && *m_srcPaths[i].path ? m_srcPaths[i].path : "/";
        while (sp.size() > 1 && sp.back() == '/') sp.pop_back();
        if (sp == "/" || path == sp || path.compare(0, sp.size() + 1, sp + "/") == 0) {
            from = sp;
            FSR_LOG(6, "The path %s is descendant of %s", path.c_str(), sp.c_str());
            break;
        }
    }
    unsigned long long u = 0, g = 0;
    m_session->GetUIDGIDForDestDir(from, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}

// The owner of the nearest folder that exists above path (path itself not counted).
void FsRestoreUnixObjectsFactory::sessOwnerFromDestDir(const std::string& path, uid_t& uid, gid_t& gid) {
    if (!m_session) return;
    std::string above = path;
    while (above.size() > 1 && above.back() == '/') above.pop_back();
    const size_t slash = above.rfind('/');
    above = slash == std::string::npos || slash == 0 ? std::string("/") : above.substr(0, slash);
    unsigned long long u = uid, g = gid;
    m_session->PickUIDGIDFromDestDir(above, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}
bool FsRestoreUnixObjectsFactory::sessIphotoFileRestore() { return m_session && m_session->IsIphotoFileRestore(); }

void FsRestoreUnixObjectsFactory::sessResortCaseSensitive() {
    if (m_session && !m_session->isCaseSensitive() && !m_session->IsAutoScaleIndexRestore())
        m_session->sortSourcePaths(m_srcPaths, true);
}

bool FsRestoreUnixObjectsFactory::sessResortCaseInsensitive() {
    if (!m_session || !m_session->isCaseSensitive()) return false;
    m_session->sortSourcePaths(m_srcPaths, false);
    return true;
}

CSyncRestorePathMapper* FsRestoreUnixObjectsFactory::sessSyncMapper() {
    return m_session && m_session->IsSyncRestore() ? m_session->GetSyncPathMapper() : nullptr;
}

bool FsRestoreUnixObjectsFactory::sessSyncMappedPaths(std::vector<SrcDestMap>& pairs) {
    CSyncRestorePathMapper* mapper = sessSyncMapper();
    if (!mapper) return false;
    mapper->InitMappedFileRestore();
    pairs = mapper->GetMappedPaths();
    return true;
}
bool FsRestoreUnixObjectsFactory::sessImpersonated() { return g_impersonated; }

bool FsRestoreUnixObjectsFactory::IsSyncRestore() { return m_session && m_session->IsSyncRestore(); }
bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync() {
    CSyncRestorePathMapper* mapper = sessSyncMapper();
    return mapper && mapper->ShouldPreserveModifiedFiles();
}
unsigned long FsRestoreUnixObjectsFactory::GetLastSyncBackupTime() {
    CSyncRestorePathMapper* mapper = sessSyncMapper();
    return mapper ? mapper->GetLastSyncBackupTime() : 0xFFFF;
}
void FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID* out) {
    if (!out) return;
    *out = UserGroupID();
    CSyncRestorePathMapper* mapper = sessSyncMapper();
    if (mapper) mapper->GetUserAndGroupIDForPath(m_currentMappedPath, *out);
    FSR_LOG(2, "Using uid=[%u] gid=[%u] for currentMappedPath=[%s]", out->getUID(), out->getGID(),
            m_currentMappedPath.c_str());
}
bool FsRestoreUnixObjectsFactory::IsSkiffSyncRestore() { return m_session && m_session->IsSkiffSyncRestore(); }
bool FsRestoreUnixObjectsFactory::IsSkiffRestore() { return m_session && m_session->IsSkiffRestore(); }
bool FsRestoreUnixObjectsFactory::IsHadoopRestore() { return m_session && m_session->IsHadoopRestore(); }
void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
    if (m_session) m_session->GetRestoreDestinationUIDGID(uid, gid);
}
