#include "objects/clRestorePathSafety.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "objects/clUnixUtils.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbUtf8Calls.h"

FsrRestorePathGuard& FsrRestorePathGuard::instance() {
    static FsrRestorePathGuard guard;
    return guard;
}

void FsrRestorePathGuard::beginJob(const std::string& destRoot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_root = destRoot;
        while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
        m_beneath = !m_root.empty() && m_root != "/";
        m_links.clear();
        m_rootDir.reset();
    }
    // The hard-link table belongs to one job as well.
    reset_inode_table();
    if (HbLongPathHandler* h = HbLongPathHandler::GetHandler()) h->setPolicy(policy());
}

void FsrRestorePathGuard::endJob() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_root.clear();
        m_beneath = false;
        m_links.clear();
        m_rootDir.reset();
    }
    if (HbLongPathHandler* h = HbLongPathHandler::GetHandler()) h->setPolicy(policy());
}

std::string FsrRestorePathGuard::root() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_root;
}

bool FsrRestorePathGuard::beneath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_beneath;
}

HbWalkPolicy FsrRestorePathGuard::policy() const {
    HbWalkPolicy p;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        p.root = m_root;
        p.beneath = m_beneath;
        if (m_beneath && !m_rootDir) {
            int fd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) m_rootDir = std::make_shared<const HbDirHandle>(fd);
        }
        p.rootDir = m_rootDir;
    }
    const FsrRestorePathGuard* self = this;
    p.refuseLink = [self](const struct stat& link) { return self->isRestoredLink(link.st_dev, link.st_ino); };
    return p;
}

bool FsrRestorePathGuard::noteRestoredLinkAt(int dirFd, const char* leaf) {
    struct stat st;
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links.emplace(st.st_dev, st.st_ino);
    return true;
}

bool FsrRestorePathGuard::noteRestoredLink(const std::string& path) {
    std::string leaf;
    int fd = FsrOpenParentDir(path, leaf, false, 0700);
    if (fd < 0) return false;
    bool ok = noteRestoredLinkAt(fd, leaf.c_str());
    ::close(fd);
    return ok;
}

bool FsrRestorePathGuard::isRestoredLink(dev_t dev, ino_t ino) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_links.count(std::make_pair(dev, ino)) != 0;
}

size_t FsrRestorePathGuard::restoredLinkCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_links.size();
}

bool FsrNameIsUnsafe(const std::string& name) { return HbPathHasDotDot(name); }

int FsrOpenParentDir(const std::string& path, std::string& leaf, bool createMissing, mode_t dirMode,
                     std::vector<std::string>* created) {
    HbWalkResult result;
    int fd = HbWalkOpenParent(FsrRestorePathGuard::instance().policy(), path, leaf, createMissing,
                              dirMode, &result);
    if (created) created->insert(created->end(), result.created.begin(), result.created.end());
    return fd;
}

int FsrLstat(const std::string& path, struct stat* st) {
    std::string leaf;
    int fd = FsrOpenParentDir(path, leaf, false, 0700);
    if (fd < 0) return -1;
    int rc = fstatat_utf(fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

namespace {
// A descriptor of an empty regular file with one link, or -1 (errno EAGAIN: something else is there).
int openOwnRegular(int dirFd, const char* leaf, int flags, mode_t mode) {
    int fd = openat_utf(dirFd, leaf, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // A link (ELOOP), a FIFO or socket without a reader (ENXIO), a device without its driver.
        if (errno == ELOOP || errno == ENXIO || errno == ENODEV || errno == EWOULDBLOCK) errno = EAGAIN;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (::ftruncate(fd, 0) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
}  // namespace

int FsrOpenRegularForWrite(const std::string& path, mode_t mode) {
    std::string leaf;
    int dirFd = FsrOpenParentDir(path, leaf, false, 0700);
    if (dirFd < 0) return -1;
    int fd = openOwnRegular(dirFd, leaf.c_str(), O_CREAT, mode);
    if (fd < 0 && errno == EAGAIN) {
        struct stat st;
        if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
        } else if (::unlinkat(dirFd, leaf.c_str(), 0) == 0 || errno == ENOENT) {
            fd = openOwnRegular(dirFd, leaf.c_str(), O_CREAT | O_EXCL, mode);
        }
    }
    int err = errno;
    ::close(dirFd);
    errno = err;
    return fd;
}

int FsrOpenNoFollow(const std::string& path, int flags, mode_t mode) {
    std::string leaf;
    int fd = FsrOpenParentDir(path, leaf, false, 0700);
    if (fd < 0) return -1;
    int rc = openat_utf(fd, leaf.c_str(), flags | O_NOFOLLOW, mode);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}
