// The factory's rules over its job's answers: owners of created folders and database pieces, the
// re-sorts of the source paths, share and iPhoto translations, and what a sync restore's mapper
// says. The job's facts and its interface answer "no job" themselves when there is none.

#include <pwd.h>

#include "FsrRecords.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "shares/FileShareAutoMount.h"
#include "sync/CSyncRestorePathMapper.h"

using namespace fsrfactory;

// A failed translation leaves toPath as it was; the job remembers the image path either way.
void FsRestoreUnixObjectsFactory::translateIphotoPath(std::string& toPath, const std::string& fromPath,
                                                      const std::string& destDir) {
    std::string error;
    if (!m_job->translateIphotoPath(toPath, fromPath, destDir, error) && !error.empty())
        FSR_LOG(0, "TranslateIphotoPath failed %s", error.c_str());
}

// The local path of an archived path on an auto-mounted source share.
bool FsRestoreUnixObjectsFactory::autoMountTranslate(std::string& out, const std::string& name) {
    FileShareAutoMountManager* mgr = m_job->autoMountManager();
    return mgr && !mgr->translatePath(out, name).IsError();
}

bool FsRestoreUnixObjectsFactory::nextDBPathWithOwner(std::string& path, uint64_t& uid, uint64_t& gid) {
    if (!m_job->nextDBPath(path)) return false;
    if (uPwd.pw_name) {
        uid = uPwd.pw_uid;
        gid = uPwd.pw_gid;
    } else {
        // No restore-as user: the piece belongs to whoever owns the folder it goes into.
        uid_t u = 0;
        gid_t g = 0;
        ownerOfFolderAbove(path, u, g);
        uid = u;
        gid = g;
    }
    return true;
}

// The owner of a destination folder: that of the first source path at or above it (the folder it
// is restored into in place), else its own, from the job's cache of looked-up folders.
void FsRestoreUnixObjectsFactory::ownerOfSourcePathAbove(const std::string& path, uid_t& uid, gid_t& gid) {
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
    unsigned long long u = uid, g = gid;
    m_job->ownerForDestDir(from, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}

// The owner of the nearest folder that exists above path (path itself not counted).
void FsRestoreUnixObjectsFactory::ownerOfFolderAbove(const std::string& path, uid_t& uid, gid_t& gid) {
    std::string above = path;
    while (above.size() > 1 && above.back() == '/') above.pop_back();
    const size_t slash = above.rfind('/');
    above = slash == std::string::npos || slash == 0 ? std::string("/") : above.substr(0, slash);
    unsigned long long u = uid, g = gid;
    m_job->ownerFromDestDir(above, u, g);
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
}

void FsRestoreUnixObjectsFactory::resortCaseSensitive() {
    if (!m_job->isCaseSensitive() && !m_facts.autoScaleIndex) m_job->sortSourcePaths(m_srcPaths, true);
}

bool FsRestoreUnixObjectsFactory::resortCaseInsensitive() {
    if (!m_job->isCaseSensitive()) return false;
    m_job->sortSourcePaths(m_srcPaths, false);
    return true;
}

CSyncRestorePathMapper* FsRestoreUnixObjectsFactory::syncMapper() {
    return m_facts.syncRestore ? m_job->syncPathMapper() : nullptr;
}

bool FsRestoreUnixObjectsFactory::syncMappedPaths(std::vector<SrcDestMap>& pairs) {
    CSyncRestorePathMapper* mapper = syncMapper();
    if (!mapper) return false;
    mapper->InitMappedFileRestore();
    pairs = mapper->GetMappedPaths();
    return true;
}

bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync() {
    CSyncRestorePathMapper* mapper = syncMapper();
    return mapper && mapper->ShouldPreserveModifiedFiles();
}
unsigned long FsRestoreUnixObjectsFactory::GetLastSyncBackupTime() {
    CSyncRestorePathMapper* mapper = syncMapper();
    return mapper ? mapper->GetLastSyncBackupTime() : 0xFFFF;
}
void FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID* out) {
    if (!out) return;
    *out = UserGroupID();
    CSyncRestorePathMapper* mapper = syncMapper();
    if (mapper) mapper->GetUserAndGroupIDForPath(m_currentMappedPath, *out);
    FSR_LOG(2, "Using uid=[%u] gid=[%u] for currentMappedPath=[%s]", out->getUID(), out->getGID(),
            m_currentMappedPath.c_str());
}
