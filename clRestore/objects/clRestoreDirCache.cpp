#include "objects/clRestoreDirCache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "objects/FsrDescriptorBudget.h"
#include "sys/FsrIdentity.h"

namespace {

bool nobodyElseCanMove(const struct stat& st, uid_t engine) {
    return S_ISDIR(st.st_mode) && st.st_uid == engine && (st.st_mode & 022) == 0;
}

bool nobodyElseCanMove(int fd, uid_t engine, struct stat& st) {
    return ::fstat(fd, &st) == 0 && nobodyElseCanMove(st, engine);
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
        m_longestRel = 0;
    }
    errno = err;
}

void FsrDirCache::beginJob() {
    const size_t bound = FsrKeptFoldersBound();
    drop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bound = bound;
}

void FsrDirCache::changedAt(int dirFd, const char* leaf) {
    const int err = errno;
    uid_t engine;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dirs.empty()) return;
        engine = m_uid;
    }
    // Every kept chain stays right while what changed is no folder, or a folder that still only
    // the engine's user can move things in (a folder of a chain is never anything else).
    struct stat st;
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISDIR(st.st_mode) && !nobodyElseCanMove(st, engine)))
        drop();
    errno = err;
}

bool FsrDirCache::holdsAtOrBelow(const std::string& rel) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dirs.empty()) return false;
    if (rel.empty()) return true;
    // Mostly a folder below every kept one (a deep chain being made): no entry can be at or below it.
    if (rel.size() > m_longestRel) return false;
    for (const auto& kept : m_dirs) {
        const std::string& k = kept.first;
        if (k.size() >= rel.size() && k.compare(0, rel.size(), rel) == 0 &&
            (k.size() == rel.size() || k[rel.size()] == '/'))
            return true;
    }
    return false;
}

bool FsrDirCache::keepMade(const std::string& rel, const std::shared_ptr<const HbDirHandle>& parentDir,
                           std::shared_ptr<const HbDirHandle> dir, const struct stat& st) {
    if (rel.empty() || !parentDir || !dir) return false;
    const size_t slash = rel.rfind('/');
    const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The parent must still be kept, for the same destination and identity: every kept folder was
    // checked with all those above it.
    if (m_identity != FsrIdentityGeneration()) return false;
    auto parent = m_dirs.find(parentRel);
    if (parent == m_dirs.end() || parent->second.dir != parentDir) return false;
    if (!nobodyElseCanMove(st, m_uid)) return false;
    parent->second.lastUse = ++m_uses;
    keep(rel, std::move(dir), st);
    return true;
}

bool FsrDirCache::holds(const std::string& rel) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identity == FsrIdentityGeneration() && m_dirs.count(rel) != 0;
}

std::shared_ptr<const HbDirHandle> FsrDirCache::keep(const std::string& rel, std::shared_ptr<const HbDirHandle> dir,
                                                     const struct stat& st) {
    // Bounded: each entry holds a descriptor (FsrKeptFoldersBound: a share of the process's limit,
    // taken once a job rather than asked of the system for every folder kept). A full cache lets go
    // of the folder used longest ago.
    if (m_bound == 0) m_bound = FsrKeptFoldersBound();
    while (!m_dirs.empty() && m_dirs.size() >= m_bound) {
        // One entry goes: a deep chain being made keeps the folders it is still working in.
        auto oldest = m_dirs.begin();
        for (auto it = m_dirs.begin(); it != m_dirs.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        m_dirs.erase(oldest);
    }
    m_dirs[rel] = Kept{dir, ++m_uses, st.st_dev, st.st_ino, st.st_uid};
    if (rel.size() > m_longestRel) m_longestRel = rel.size();
    return dir;
}

namespace {
std::shared_ptr<const HbDirHandle> answer(const std::shared_ptr<const HbDirHandle>& dir, dev_t dev, ino_t ino,
                                          uid_t uid, FsrKeptFolder* what) {
    if (what) {
        what->dir = dir;
        what->dev = dev;
        what->ino = ino;
        what->uid = uid;
    }
    return dir;
}
}  // namespace

std::shared_ptr<const HbDirHandle> FsrDirCache::lookup(const std::shared_ptr<const HbDirHandle>& root,
                                                       const std::string& rel, FsrKeptFolder* what) {
    if (!root || root->fd < 0) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t identity = FsrIdentityGeneration();
    if (m_root != root.get() || m_identity != identity) {
        m_dirs.clear();
        m_longestRel = 0;
        m_root = root.get();
        m_identity = identity;
        m_uid = ::geteuid();
    }
    auto hit = m_dirs.find(rel);
    if (hit != m_dirs.end()) {
        hit->second.lastUse = ++m_uses;
        return answer(hit->second.dir, hit->second.dev, hit->second.ino, hit->second.uid, what);
    }

    // The deepest kept folder above rel (looked for from rel upwards: the parent of a new item is
    // usually kept), then the chain on from there, each folder checked before the next is opened
    // from it. Each kept folder was checked with all those above it.
    std::shared_ptr<const HbDirHandle> dir;
    size_t i = rel.size();
    while (i > 0) {
        i = rel.rfind('/', i - 1);
        if (i == std::string::npos) {
            i = 0;
            break;
        }
        auto known = m_dirs.find(rel.substr(0, i));
        if (known != m_dirs.end()) {
            known->second.lastUse = ++m_uses;
            dir = known->second.dir;
            ++i;  // the first name below it
            break;
        }
    }
    if (!dir) {
        i = 0;
        auto top = m_dirs.find(std::string());
        if (top != m_dirs.end()) {
            top->second.lastUse = ++m_uses;
            dir = top->second.dir;
        } else {
            struct stat st;
            if (!nobodyElseCanMove(root->fd, m_uid, st)) return nullptr;
            dir = keep(std::string(), root, st);
            if (rel.empty()) return answer(dir, st.st_dev, st.st_ino, st.st_uid, what);
        }
    }
    // rel is not kept, so at least one folder is opened below: the last one answers.
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string name = rel.substr(i, j - i);
        int fd = ::openat(dir->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        auto next = std::make_shared<const HbDirHandle>(fd);
        struct stat st;
        if (!nobodyElseCanMove(fd, m_uid, st)) return nullptr;
        dir = keep(rel.substr(0, j), next, st);
        i = j + 1;
        if (i >= rel.size()) return answer(dir, st.st_dev, st.st_ino, st.st_uid, what);
    }
    return dir;
}
