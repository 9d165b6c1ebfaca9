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

int FsRestoreUnixObjectsFactory::sessAppType() { return m_view.session() ? static_cast<int>(m_view.getAppType()) : 0; }
int FsRestoreUnixObjectsFactory::sessDestAppType() {
    return m_view.session() ? static_cast<int>(m_view.getDestAppType()) : 0;
}
int FsRestoreUnixObjectsFactory::sessGreenplumOption() {
    return m_view.session() ? static_cast<int>(m_view.getGreenplumRestoreOption()) : 0;
}
bool FsRestoreUnixObjectsFactory::sessSiloJob() { return m_view.session() && m_view.GetSiloJobFlag(); }
bool FsRestoreUnixObjectsFactory::sessContentIndexing() {
    return m_view.session() && m_view.IsContentIndexingRestore();
}
bool FsRestoreUnixObjectsFactory::sessIphotoLinkRestore() { return m_view.session() && m_view.IsIphotoFileRestore(); }
// A failed translation leaves toPath as it was; the session remembers the image path either way.
void FsRestoreUnixObjectsFactory::sessTranslateIphotoPath(std::string& toPath, const std::string& fromPath,
                                                          const std::string& destDir) {
    if (!m_view.session()) return;
    CTqError err = m_view.TranslateIphotoPath(toPath, fromPath, destDir);
    if (err.IsError()) FSR_LOG(0, "TranslateIphotoPath failed %s", err.AsString().c_str());
    m_view.SetIphotoPreviousImagePath(toPath);
}
bool FsRestoreUnixObjectsFactory::sessHBaseRestore() { return m_view.session() && m_view.IsHBaseRestore(); }
bool FsRestoreUnixObjectsFactory::sessCacheDBRestore() { return m_view.session() && m_view.IsCacheDBRestore(); }
bool FsRestoreUnixObjectsFactory::sessDBMultiplexed() {
    return m_view.session() && m_view.isDBRestoreFromMultiplexedBackup();
}
bool FsRestoreUnixObjectsFactory::sessSolrDBRestore() { return m_view.session() && m_view.IsSolrDBRestore(); }
bool FsRestoreUnixObjectsFactory::sessSolrCloudRestore() { return m_view.session() && m_view.IsSolrCloudRestore(); }
bool FsRestoreUnixObjectsFactory::sessAutoMountShare() { return m_view.session() && m_view.ShouldAutoMountShare(); }
bool FsRestoreUnixObjectsFactory::sessAutoMountAnyShare() {
    return m_view.session() && m_view.ShouldAutoMountAnyShare();
}
// The local path of an archived path on an auto-mounted source share.
bool FsRestoreUnixObjectsFactory::sessAutoMountTranslate(std::string& out, const std::string& name) {
    FileShareAutoMountManager* mgr = m_view.session() ? m_view.GetAutoMountManager() : nullptr;
    return mgr && !mgr->translatePath(out, name).IsError();
}

bool FsRestoreUnixObjectsFactory::sessFileExtension(std::string& extension) {
    if (!m_view.session() || !m_view.getInitData()) return false;
    const FSRInitData* init = m_view.getInitData();
    if (!init->extraKey || std::string(init->extraKey) != "for clrestore file extension") return false;
    extension = init->extraValue ? init->extraValue : "";
    return true;
}

long long FsRestoreUnixObjectsFactory::sessMinHoleSize() { return m_view.session() ? m_view.GetMinHoleSize() : 0; }
int FsRestoreUnixObjectsFactory::sessRestoreDataInRawDev() { return m_view.session() ? m_view.rawDeviceDataMode() : 0; }
int FsRestoreUnixObjectsFactory::sessRawDeviceOption() { return m_view.session() ? m_view.rawDeviceOption() : 0; }
void FsRestoreUnixObjectsFactory::sessSetRawDeviceItem() {
    if (m_view.session()) m_view.markRawDeviceItem();
}

bool FsRestoreUnixObjectsFactory::sessNextDBPath(std::string& path, uint64_t& uid, uint64_t& gid) {
    if (!m_view.session()) return false;
    int index = m_view.getRestorePathParameterIndex();
    std::vector<std::string>& list = m_view.getDBPathRestoreList();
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
    m_view.incrementRestorePathIndex();
    return true;
}

std::string FsRestoreUnixObjectsFactory::sessDestClientName() {
    if (!m_view.session() || !m_view.getInitData() || !m_view.getInitData()->destClientName) return std::string();
    return m_view.getInitData()->destClientName;
}
std::string FsRestoreUnixObjectsFactory::sessDestPath() {
    return m_view.session() ? m_view.getDestPath() : std::string();
}
long long FsRestoreUnixObjectsFactory::sessJobId() { return m_view.session() ? m_view.getJobID() : -1; }
bool FsRestoreUnixObjectsFactory::sessPersonalWorkstation() {
    return m_view.session() && m_view.isRunningOnPersonalWorstationClient();
}
bool FsRestoreUnixObjectsFactory::sessCrossMachine() { return m_view.session() && m_view.isCrossMachineRestore(); }
// The owner of a destination folder: that of the first source path at or above it (the folder it
// is restored into in place), else its own, from the session's cache of looked-up folders.
void FsRestoreUnixObjectsFactory::sessOwnerForDestDir(const std::string& path, uid_t& uid, gid_t& gid) {
    if (!m_view.session()) return;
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
    m_view.GetUIDGIDForDestDir(from, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}

// The owner of the nearest folder that exists above path (path itself not counted).
void FsRestoreUnixObjectsFactory::sessOwnerFromDestDir(const std::string& path, uid_t& uid, gid_t& gid) {
    if (!m_view.session()) return;
    std::string above = path;
    while (above.size() > 1 && above.back() == '/') above.pop_back();
    const size_t slash = above.rfind('/');
    above = slash == std::string::npos || slash == 0 ? std::string("/") : above.substr(0, slash);
    unsigned long long u = uid, g = gid;
    m_view.PickUIDGIDFromDestDir(above, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}
bool FsRestoreUnixObjectsFactory::sessIphotoFileRestore() { return m_view.session() && m_view.IsIphotoFileRestore(); }

void FsRestoreUnixObjectsFactory::sessResortCaseSensitive() {
    if (m_view.session() && !m_view.isCaseSensitive() && !m_view.IsAutoScaleIndexRestore())
        m_view.sortSourcePaths(m_srcPaths, true);
}

bool FsRestoreUnixObjectsFactory::sessResortCaseInsensitive() {
    if (!m_view.session() || !m_view.isCaseSensitive()) return false;
    m_view.sortSourcePaths(m_srcPaths, false);
    return true;
}

CSyncRestorePathMapper* FsRestoreUnixObjectsFactory::sessSyncMapper() {
    return m_view.session() && m_view.IsSyncRestore() ? m_view.GetSyncPathMapper() : nullptr;
}

bool FsRestoreUnixObjectsFactory::sessSyncMappedPaths(std::vector<SrcDestMap>& pairs) {
    CSyncRestorePathMapper* mapper = sessSyncMapper();
    if (!mapper) return false;
    mapper->InitMappedFileRestore();
    pairs = mapper->GetMappedPaths();
    return true;
}
bool FsRestoreUnixObjectsFactory::sessImpersonated() { return g_impersonated; }

bool FsRestoreUnixObjectsFactory::IsSyncRestore() { return m_view.session() && m_view.IsSyncRestore(); }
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
bool FsRestoreUnixObjectsFactory::IsSkiffSyncRestore() { return m_view.session() && m_view.IsSkiffSyncRestore(); }
bool FsRestoreUnixObjectsFactory::IsSkiffRestore() { return m_view.session() && m_view.IsSkiffRestore(); }
bool FsRestoreUnixObjectsFactory::IsHadoopRestore() { return m_view.session() && m_view.IsHadoopRestore(); }
void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
    if (m_view.session()) m_view.GetRestoreDestinationUIDGID(uid, gid);
}
