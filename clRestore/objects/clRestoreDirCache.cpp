#include "objects/clRestoreDirCache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/FsrIdentity.h"

namespace {
// Bounded: each entry holds a descriptor. A full cache starts afresh.
const size_t kMaxDirs = 128;

bool nobodyElseCanMove(int fd, uid_t engine) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == engine && (st.st_mode & 022) == 0;
}
}  // namespace

FsrDirCache& FsrDirCache::instance() {
    static FsrDirCache cache;
    return cache;
}

void FsrDirCache::drop() {
    const int err = errno;  // callers report the errno of the change they just made
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dirs.clear();
        m_root = nullptr;
    }
    errno = err;
}

bool FsrDirCache::holds(const std::string& rel) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identity == FsrIdentityGeneration() && m_dirs.count(rel) != 0;
}

std::shared_ptr<const HbDirHandle> FsrDirCache::keep(const std::string& rel, std::shared_ptr<const HbDirHandle> dir) {
    if (m_dirs.size() >= kMaxDirs) m_dirs.clear();
    m_dirs[rel] = dir;
    return dir;
}

std::shared_ptr<const HbDirHandle> FsrDirCache::lookup(const std::shared_ptr<const HbDirHandle>& root,
                                                       const std::string& rel) {
    if (!root || root->fd < 0) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t identity = FsrIdentityGeneration();
    if (m_root != root.get() || m_identity != identity) {
        m_dirs.clear();
        m_root = root.get();
        m_identity = identity;
        m_uid = ::geteuid();
    }
    auto hit = m_dirs.find(rel);
    if (hit != m_dirs.end()) return hit->second;

    // The chain from the destination down, each folder checked before the next is opened from it.
    std::shared_ptr<const HbDirHandle> dir;
    auto top = m_dirs.find(std::string());
    if (top != m_dirs.end()) {
        dir = top->second;
    } else {
        if (!nobodyElseCanMove(root->fd, m_uid)) return nullptr;
        dir = keep(std::string(), root);
    }
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string prefix = rel.substr(0, j);
        auto known = m_dirs.find(prefix);
        if (known != m_dirs.end()) {
            dir = known->second;
        } else {
            const std::string name = rel.substr(i, j - i);
            int fd = ::openat(dir->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return nullptr;
            auto next = std::make_shared<const HbDirHandle>(fd);
            if (!nobodyElseCanMove(fd, m_uid)) return nullptr;
            dir = keep(prefix, next);
        }
        i = j + 1;
    }
    return dir;
}
