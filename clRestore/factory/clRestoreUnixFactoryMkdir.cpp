// Parent directories of out-of-place restores: how much of each source path's top-level destination
// existed before the job, which item is a source path's top-level item, and the owner and mode the
// directories created above it get.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "objects/clRestorePathSafety.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "objects/FsrRunAsUser.h"
#include "util/FXPath.h"

using namespace fsrfactory;

namespace {

std::string trimRightSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A folder the job made never gets group or other write that its own parent lacks, whatever the
// mode of the item it takes after: local users must not gain a place to plant things.
mode_t withoutWiderWrite(int dirFd, mode_t mode) {
    struct stat parent;
    if (::fstatat(dirFd, "..", &parent, 0) != 0) return mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    return mode & ~((S_IWGRP | S_IWOTH) & ~parent.st_mode);
}
}  // namespace

void FsRestoreUnixObjectsFactory::calculateMkdirLevel() {
    if (getOptions() & FSR_OPT_NDMP) {
        FSR_LOG(2, "Skipping calculateMkdirLevel for NDMP restores");
        return;
    }
    const std::string d = trimRightSlashes(m_destDir ? m_destDir : "");
    m_mkdirLevels.assign(m_numSrcPaths > 0 ? m_numSrcPaths : 0, 0);
    for (int i = 0; i < m_numSrcPaths; ++i) {
        m_pathPermissions[i] = PathPermissions_info();
        std::string s;
        convertWindowsPathToUnixPath(m_srcPaths[i].path ? m_srcPaths[i].path : "", s);
        if (s.empty()) s = "/";
        if (s.back() != '/') s += '/';

        size_t p = 0;
        bool none = false;
        for (uint64_t k = 0; k < m_srcPaths[i].stripLevel; ++k) {
            if (s.size() <= p + 1) {
                none = true;
                break;
            }
            p = s.find('/', p + 1);
            if (p == std::string::npos) {
                none = true;
                break;
            }
        }
        if (none && s[0] == '/') {
            none = false;
            p = 1;
        }
        std::string t;
        if (d.empty()) {
            t = none ? s : s.substr(0, p);
        } else if (!none && p < s.size()) {
            if (s == "/%Photo%/") {
                t = d;
                FXPath::Append(t, s);
            } else {
                t = d + s.substr(p);
            }
        } else {
            t = d;
        }
        if (t.size() > 1) t = trimRightSlashes(t) + "/";

        // The folders there before the job are not its own and keep their owner and mode: counted
        // along the source path itself for an in-place restore, whose items go below it (the
        // stripped prefix may be empty, which would leave every folder above them to the reset).
        const std::string& along = d.empty() ? s : t;
        int level = 0;
        for (size_t slash = along.find('/', 1); slash != std::string::npos; slash = along.find('/', slash + 1)) {
            if (access(along.substr(0, slash).c_str(), F_OK) != 0) break;
            ++level;
        }
        m_mkdirLevels[i] = level;
        FSR_LOG(2, "dest path :%s: srcPath :%s: topLevelDestPath :%s: mkdirLevel=%d, srcPathIdx =%d", d.c_str(),
                s.c_str(), t.c_str(), level, i);
        m_topLevelDestPaths.push_back(t);
        if (m_facts.personalWorkstation && !(getOptions() & FSR_OPT_DEST_GIVEN) && m_job->isCrossMachineRestore()) {
            uid_t uid = 0;
            gid_t gid = 0;
            ownerOfSourcePathAbove(t, uid, gid);
        }
    }
}

bool FsRestoreUnixObjectsFactory::noDirectChildLeft(bool dirTarget) {
    if (m_job->isIphotoFileRestore() || CLogWriterInterface::instance().isLevelEnabled(30)) return false;
    const int kindOfTarget = dirTarget ? 1 : 2;
    for (int i = 0; i < m_numSrcPaths; ++i) {
        auto info = m_pathPermissions.find(i);
        if (info == m_pathPermissions.end() || kindOfTarget > static_cast<int>(info->second.processed)) return false;
    }
    return true;
}

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* csToPath, std::string& topLevelDestPath,
                                                   int& srcPathIdx) {
    return isDirectChildDir(csToPath, topLevelDestPath, srcPathIdx, csToPath);
}

namespace {
// The top-level destination folder of a source path: the destination (or the source's own path
// in place) joined with the source's stripped path, without its last component.
std::string topLevelOf(const std::string& dest, const std::string& source, const std::string& stripped) {
    std::string top;
    if (dest.empty()) {
        top = source;
    } else if (dest == "/") {
        top = (stripped.empty() || stripped[0] != '/') ? "/" + stripped : stripped;
    } else {
        top = dest;
        if (stripped.empty() || stripped[0] != '/') top += '/';
        top += stripped;
    }
    if (stripped != "/" && top != "/") top = trimRightSlashes(top);
    size_t last = top.rfind('/');
    if (last != std::string::npos && last > 0) top.erase(last);
    return top;
}
}  // namespace

// The steps of isDirectChildDir, for one target path.
struct FsRestoreUnixObjectsFactory::DirectChildSteps {
    FsRestoreUnixObjectsFactory& f;
    std::string tp{};   // the target, without doubled leading slashes or a trailing one
    std::string tpp{};  // its physical form
    int kind = 2;       // 1: the target names a folder (it ended in '/'), 2: anything else
    bool fbr = false;

    // Source path idx in Unix form (a file-backup path without its first component).
    std::string sourceOf(int idx) const;
    // The source path stripped by its strip level, computed once.
    const std::string& strippedOf(int idx, const std::string& source);
    // Whether the target's name matches the source's (or a cache-database restore forces it).
    bool namesMatch(int idx, const std::string& source) const;
};

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx,
                                                   const char* csToPathPhys) {
    // 1. Once every source path has had its direct child, the answer is "not a direct child" for
    // every later item: given without building the paths below, unless that answer is logged.
    const char* t = csToPath ? csToPath : "";
    while (t[0] == '/' && t[1] == '/') ++t;
    const size_t len = std::strlen(t);
    if (noDirectChildLeft(len >= 2 && t[len - 1] == '/')) {
        srcPathIdx = m_numSrcPaths > 0 ? m_numSrcPaths : 0;
        return false;
    }
    // 2. The destination and the target, in the forms compared.
    DirectChildSteps steps{*this};
    const std::string d = trimRightSlashes(m_destDir ? m_destDir : "");
    std::string& tp = steps.tp;
    tp = csToPath ? csToPath : "";
    while (tp.size() > 1 && tp[0] == '/' && tp[1] == '/') tp.erase(0, 1);
    if (tp.size() >= 2 && tp.back() == '/') {
        tp.pop_back();
        steps.kind = 1;
    }
    std::string& tpp = steps.tpp;
    tpp = csToPathPhys ? csToPathPhys : "";
    if (tpp.size() >= 2 && tpp.back() == '/') tpp.pop_back();

    // 3. An iPhoto item's folder is its top level.
    if (m_job->isIphotoFileRestore()) {
        std::string parent, name;
        FXPath::SplitParentPath(tp, parent, name);
        topLevelDestPath = parent;
        srcPathIdx = 0;
        return true;
    }
    // 4. Each source path not done with for this kind of target: whether the target is the
    // direct child of its top-level folder.
    steps.fbr = static_cast<int>(m_facts.appType) == FSR_APP_FBR;
    for (srcPathIdx = 0; srcPathIdx < m_numSrcPaths; ++srcPathIdx) {
        PathPermissions_info& info = m_pathPermissions[srcPathIdx];
        if (!(steps.kind > static_cast<int>(info.processed))) continue;
        const std::string s = steps.sourceOf(srcPathIdx);
        topLevelDestPath = topLevelOf(d, s, steps.strippedOf(srcPathIdx, s));
        const bool qualifies = s == "/" || steps.namesMatch(srcPathIdx, s);
        if (steps.fbr) {
            size_t pos;
            while ((pos = tp.find("//")) != std::string::npos) tp.erase(pos, 1);
        }
        if (topLevelDestPath.size() < tpp.size() && tpp.compare(0, topLevelDestPath.size(), topLevelDestPath) == 0 &&
            qualifies) {
            if (tpp.find('/', topLevelDestPath.size() + 1) == std::string::npos) {
                info.processed = true;
                FSR_LOG(2, "target path :%s: belongs to :%s: and it is direct child, set processed=%d", tpp.c_str(),
                        topLevelDestPath.c_str(), 1);
                return true;
            }
            return false;
        }
        if (tpp == topLevelDestPath && steps.kind == 1) {
            size_t cut = topLevelDestPath.rfind('/');
            if (cut != std::string::npos && cut > 1) topLevelDestPath.erase(cut);
            info.processed = true;
            FSR_LOG(2, "target path :%s: is file and belongs to :%s: and as direct child, set processed=%d",
                    tpp.c_str(), topLevelDestPath.c_str(), 1);
            return true;
        }
    }
    FSR_LOG(30, "target path :%s: belongs to :%s: but not a direct child", tp.c_str(), topLevelDestPath.c_str());
    return false;
}

std::string FsRestoreUnixObjectsFactory::DirectChildSteps::sourceOf(int idx) const {
    std::string s;
    f.convertWindowsPathToUnixPath(f.m_srcPaths[idx].path ? f.m_srcPaths[idx].path : "", s);
    if (fbr) {
        size_t second = s.find('/', 1);
        s = second == std::string::npos ? std::string() : s.substr(second);
    }
    return s;
}

const std::string& FsRestoreUnixObjectsFactory::DirectChildSteps::strippedOf(int idx, const std::string& source) {
    PathPermissions_info& info = f.m_pathPermissions[idx];
    if (info.strippedPath.empty()) {
        std::string sl = source;
        if (sl.empty() || sl.back() != '/') sl += '/';
        long p = 0;
        for (uint64_t k = 0; k < f.m_srcPaths[idx].stripLevel; ++k) {
            size_t next = sl.find('/', p < 0 ? 0 : static_cast<size_t>(p) + 1);
            p = next == std::string::npos ? -1 : static_cast<long>(next);
        }
        info.strippedPath = p == -1 ? std::string("/") : sl.substr(static_cast<size_t>(p));
    }
    return info.strippedPath;
}

bool FsRestoreUnixObjectsFactory::DirectChildSteps::namesMatch(int idx, const std::string& source) const {
    std::string sp, sn, tpParent, tpName;
    bool okS = !FXPath::SplitParentPath(source, sp, sn).IsError();
    bool okT = !FXPath::SplitParentPath(tp, tpParent, tpName).IsError();
    if (!okS || !okT) return false;
    if (sn == tpName) return true;
    const PathPermissions_info& info = f.m_pathPermissions[idx];
    if (f.m_job->isCacheDBRestore() && f.m_srcPaths[idx].stripLevel < 4 && static_cast<int>(info.processed) < kind &&
        FXPath::IsAncestorOf(source, tp, false)) {
        FSR_LOG(2, "Cache FORCING FAKE MATCH source [%s] ToPath [%s] striplevel %d", source.c_str(), tp.c_str(),
                static_cast<int>(f.m_srcPaths[idx].stripLevel));
        return true;
    }
    return false;
}

void FsRestoreUnixObjectsFactory::resetMkdirPermOwnerGroup(const std::string& pathIn, int srcPathIdx, mode_t mode,
                                                           uid_t uid, gid_t gid) {
    int level =
        (srcPathIdx >= 0 && static_cast<size_t>(srcPathIdx) < m_mkdirLevels.size()) ? m_mkdirLevels[srcPathIdx] : 0;
    uid_t owner = uid;
    gid_t group = gid;
    if (m_facts.skiffRestore) {
        unsigned long long u = 0, g = 0;
        m_job->restoreDestinationOwner(u, g);
        owner = static_cast<uid_t>(u & 0xffffffffULL);
        group = static_cast<gid_t>(g & 0xffffffffULL);
    }
    if (ShouldResetOwnershipForLaptop()) {
        owner = 0;
        group = 0;
        if (getOptions() & FSR_OPT_DEST_GIVEN) {
            unsigned long long u = 0, g = 0;
            m_job->restoreDestinationOwner(u, g);
            owner = static_cast<uid_t>(u);
            group = static_cast<gid_t>(g);
        } else if (m_job->isCrossMachineRestore()) {
            ownerOfSourcePathAbove(pathIn, owner, group);
        } else if (m_mappedItem) {
            ownerOfFolderAbove(pathIn, owner, group);
        }
    }
    FSR_LOG(4, "getMkdirLevel=%d reset path :%s:, srcPathIdx = %d", level, pathIn.c_str(), srcPathIdx);
    if (pathIn.empty() || pathIn == "/") return;
    std::string path = pathIn;
    if (path.back() != '/') path += '/';
    const std::string claim =
        srcPathIdx >= 0 && srcPathIdx < m_numSrcPaths && m_srcPaths[srcPathIdx].path ? m_srcPaths[srcPathIdx].path : "";
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (level > 0) {
            --level;
            continue;
        }
        if (slash <= 1) continue;
        std::string prefix = path.substr(0, slash + 1);
        // Never through a link this job restored, and never following the directory's own name.
        if (isBelowRestoredSymlink(prefix)) break;
        // Only a folder this job made takes the item's owner and mode: one that was there before
        // (above an in-place source path, or made meanwhile by someone else) is left as found.
        std::string bare = prefix.substr(0, prefix.size() - 1);
        int fd = FsrOpenFolderMadeByJob(bare);
        if (fd < 0) continue;
        // A folder the archive itself restores keeps its own owner and mode; one made for several
        // source paths is the restoring user's, and each of their owners can pass it to reach his
        // tree, whatever their order.
        struct stat made;
        const FsrRestorePathGuard::FolderClaim taken =
            ::fstat(fd, &made) == 0 ? FsrRestorePathGuard::instance().claimMadeFolder(made, claim)
                                    : FsrRestorePathGuard::FolderClaim::Refused;
        if (taken == FsrRestorePathGuard::FolderClaim::Refused) {
            close(fd);
            continue;
        }
        const bool shared = taken == FsrRestorePathGuard::FolderClaim::Shared;
        const uid_t toOwner = shared ? (g_impersonated ? uPwd.pw_uid : ::getuid()) : owner;
        const gid_t toGroup = shared ? (g_impersonated ? uPwd.pw_gid : ::getgid()) : group;
        FsrRestorePathGuard::instance().dropKeptDirs();  // a folder's owner and mode change
        const mode_t applied = withoutWiderWrite(fd, shared ? static_cast<mode_t>(0755) : mode);
        (void)fchmod(fd, applied);
        (void)fchown(fd, toOwner, toGroup);
        close(fd);
        FSR_LOG(2, "changed %s to mode 0%o owner %d group %d%s", prefix.c_str(), static_cast<unsigned>(applied),
                static_cast<int>(toOwner), static_cast<int>(toGroup), shared ? " (made for several source paths)" : "");
    }
    FSR_LOG(4, "complete for reset path :%s:", pathIn.c_str());
}
