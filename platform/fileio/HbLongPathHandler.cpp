#include "fileio/HbLongPathHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "FsrFd.h"
#include "fileio/FsrFileTimes.h"

HbLongPathHandler* HbLongPathHandler::GetHandler() {
    static HbLongPathHandler handler;
    return &handler;
}

void HbLongPathHandler::setPolicy(const HbWalkPolicy& policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy = policy;
}

void HbLongPathHandler::clearPolicy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy = HbWalkPolicy();
}

HbWalkPolicy HbLongPathHandler::policy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_policy;
}

int HbLongPathHandler::openParent(const char* path, std::string& leaf, bool create, std::map<std::string, bool>* map) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    HbWalkResult result;
    int fd = HbWalkOpenParent(policy(), path, leaf, create, 0700, &result);
    if (map)
        for (const auto& d : result.created) map->emplace(d, true);
    return fd;
}

int HbLongPathHandler::lstat_long(const char* path, struct stat* st) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, false, nullptr)};
    if (p.fd < 0) return -1;
    return ::fstatat(p.fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int HbLongPathHandler::holdLeaf(const char* path, const HbLeafExpect& expect) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, false, nullptr)};
    if (p.fd < 0) return -1;
    return HbHoldLeaf(p.fd, leaf.c_str(), expect);
}

int HbLongPathHandler::chmod_long(const char* path, mode_t mode) {
    FsrFd held{holdLeaf(path, HbLeafExpect())};
    return held.fd < 0 ? -1 : HbChmodHeld(held.fd, mode);
}

int HbLongPathHandler::chown_long(const char* path, uid_t uid, gid_t gid) { return lchown_long(path, uid, gid); }

int HbLongPathHandler::lchown_long(const char* path, uid_t uid, gid_t gid) {
    FsrFd held{holdLeaf(path, HbLeafExpect())};
    return held.fd < 0 ? -1 : HbChownHeld(held.fd, uid, gid);
}

int HbLongPathHandler::utime_long(const char* path, const struct utimbuf* times) {
    FsrFd held{holdLeaf(path, HbLeafExpect())};
    if (held.fd < 0) return -1;
    struct timespec ts[2];
    if (times) FsrWholeSecondTimes(times->actime, times->modtime, ts);
    return HbUtimensHeld(held.fd, times ? ts : nullptr);
}

int HbLongPathHandler::open_long(const char* path, int flags, mode_t mode) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, false, nullptr)};
    if (p.fd < 0) return -1;
    return ::openat(p.fd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int HbLongPathHandler::chdir_long(const char* path) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, false, nullptr)};
    if (p.fd < 0) return -1;
    FsrFd d{::openat(p.fd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return -1;
    return ::fchdir(d.fd);
}

bool HbLongPathHandler::CreateDirsIteratively_Long(const char* path, std::map<std::string, bool>* map) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, true, map)};
    if (p.fd < 0) return false;
    const HbWalkPolicy walk = policy();
    if (HbMakeFolderNoted(p.fd, leaf.c_str(), 0700, path, walk.noteMade, nullptr, walk.killedRun.get()) == 0) {
        if (map) {
            std::string made(path);
            while (made.size() > 1 && made.back() == '/') made.pop_back();
            map->emplace(made, true);
        }
        return true;
    }
    if (errno != EEXIST) return false;
    struct stat st;
    return ::fstatat(p.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int HbLongPathHandler::openRestoreFile_long(const char* path, std::map<std::string, bool>* map, bool whole,
                                            HbLeafOpenInfo* info, const HbLeafExpect* seen) {
    std::string leaf;
    FsrFd p{openParent(path, leaf, true, map)};
    if (p.fd < 0) return -1;
    return HbOpenRegularLeaf(p.fd, leaf.c_str(), O_WRONLY | (whole ? O_TRUNC : 0), 0600, true, info, seen);
}
