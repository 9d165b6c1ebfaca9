#include "objects/clRestorePathSafety.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <cstring>
#include <vector>

#include "events/CLogWriterInterface.h"
#include "objects/FsrDescriptorBudget.h"
#include "objects/FsrFolderFixups.h"
#include "objects/clRestoreDirCache.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/clUnixUtils.h"
#include "FsrFd.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbPathWalk.h"
#include "fileio/HbUtf8Calls.h"
#include "util/FXFile.h"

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
        m_madeFolders.clear();
        m_refusedLinks.clear();
        m_itemFolders.clear();
        m_folderClaims.clear();
        m_sharedFolders.clear();
        m_companionNames.clear();
        m_rootDir.reset();
    }
    HbForgetFoldersAsFound();
    FsrDirCache::instance().beginJob();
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
        m_madeFolders.clear();
        m_refusedLinks.clear();
        m_itemFolders.clear();
        m_folderClaims.clear();
        m_sharedFolders.clear();
        m_companionNames.clear();
        m_rootDir.reset();
    }
    HbForgetFoldersAsFound();
    m_fixups.store(nullptr);
    FsrDirCache::instance().drop();
    if (HbLongPathHandler* h = HbLongPathHandler::GetHandler()) h->setPolicy(policy());
}

void FsrRestorePathGuard::watchFolders(FsrFolderFixups* fixups) { m_fixups.store(fixups); }

FsrFolderJournal* FsrRestorePathGuard::folderRecord() const {
    FsrFolderFixups* fixups = m_fixups.load();
    return fixups ? &fixups->journal() : nullptr;
}

void FsrRestorePathGuard::noteParentFolder(int dirFd, const std::string& path) const {
    if (FsrFolderFixups* fixups = m_fixups.load()) fixups->noteParentFolder(dirFd, path);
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
        openRootDir();
        p.rootDir = m_rootDir;
    }
    const FsrRestorePathGuard* self = this;
    p.refuseLink = [self](const struct stat& link) {
        if (self->isRestoredLink(link.st_dev, link.st_ino)) return true;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        return self->m_refusedLinks.count(std::make_pair(link.st_dev, link.st_ino)) != 0;
    };
    // Every walk beneath the destination starts from the kept folders when they hold the parent, so
    // a deep or long path costs no walk from the destination per call.
    p.keptParent = [self](const std::string& path, std::string& leaf) {
        std::shared_ptr<const HbDirHandle> dir = self->keptParentDir(path, leaf);
        return dir ? ::fcntl(dir->fd, F_DUPFD_CLOEXEC, 0) : -1;
    };
    p.noteMade = [](const std::string& path, const struct stat& made) {
        FsrRestorePathGuard::instance().noteMadeFolder(made, path);
    };
    p.noteParent = [](int dirFd, const std::string& path) {
        FsrRestorePathGuard::instance().noteParentFolder(dirFd, path);
    };
    p.killedRun = killedRunFolders();
    return p;
}

std::shared_ptr<const HbKilledRunFolders> FsrRestorePathGuard::killedRunFolders() const {
    auto k = std::make_shared<HbKilledRunFolders>();
    k->made = [](const struct stat& st) {
        FsrFolderFixups* fixups = FsrRestorePathGuard::instance().m_fixups.load();
        return fixups && fixups->journal().madeByEarlierRun(st);
    };
    k->gone = [](const struct stat& st) {
        if (FsrFolderFixups* fixups = FsrRestorePathGuard::instance().m_fixups.load()) fixups->journal().gone(st);
    };
    return k;
}

void FsrRestorePathGuard::noteMadeFolder(const struct stat& st, const std::string& path, int aboveFd,
                                         const struct stat* above) {
    if (!S_ISDIR(st.st_mode)) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_madeFolders.emplace(st.st_dev, st.st_ino);
    }
    FsrFolderFixups* fixups = m_fixups.load();
    if (fixups && !path.empty()) fixups->noteMadeFolder(path, st, aboveFd, above);
}

int FsrRestorePathGuard::makeFolderAt(int dirFd, const char* leaf, mode_t mode, const std::string& path,
                                      struct stat* made, bool lookedFree, const HbDirHandle* dir, int* heldFd) {
    const std::shared_ptr<const HbKilledRunFolders> killed = killedRunFolders();
    // The folder above is the one it is made in, held open here (a name given whole has none).
    const int aboveFd = leaf && !std::strchr(leaf, '/') ? dirFd : -1;
    // Its identity, where its holders know it already, is no new look.
    struct stat above {};
    dev_t dev = 0;
    ino_t ino = 0;
    const bool aboveKnown = aboveFd >= 0 && dir && dir->fd == dirFd && dir->identity(dev, ino);
    if (aboveKnown) {
        above.st_dev = dev;
        above.st_ino = ino;
        above.st_mode = S_IFDIR;
    }
    return HbMakeFolderNoted(
        dirFd, leaf, mode, path,
        [this, aboveFd, aboveKnown, &above](const std::string& p, const struct stat& st) {
            noteMadeFolder(st, p, aboveFd, aboveKnown ? &above : nullptr);
        },
        made, killed.get(), lookedFree, heldFd);
}

bool FsrRestorePathGuard::madeFolder(dev_t dev, ino_t ino) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_madeFolders.count(std::make_pair(dev, ino)) != 0;
}

void FsrRestorePathGuard::noteItemFolder(const struct stat& st) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_itemFolders.emplace(st.st_dev, st.st_ino);
}

FsrRestorePathGuard::FolderClaim FsrRestorePathGuard::claimMadeFolder(const struct stat& st, const std::string& claim) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (m_itemFolders.count(key) != 0) return FolderClaim::Refused;
    auto it = m_folderClaims.find(key);
    if (it == m_folderClaims.end()) {
        m_folderClaims[key] = claim;
        return FolderClaim::Own;
    }
    if (it->second == claim || !m_sharedFolders.insert(key).second) return FolderClaim::Refused;
    return FolderClaim::Shared;
}

int FsrOpenFolderMadeByJob(const std::string& path) {
    FsrRestorePathGuard& guard = FsrRestorePathGuard::instance();
    // Walked from "/": the folders above the destination that the job made count too. Whatever the
    // walk reaches is changed only when it is one of the job's own folders.
    HbWalkPolicy walk;
    walk.refuseLink = [&guard](const struct stat& link) { return guard.isRestoredLink(link.st_dev, link.st_ino); };
    std::string leaf;
    FsrFd parent(HbWalkOpenParent(walk, path, leaf, false, 0, nullptr));
    if (parent.fd < 0) return -1;
    int fd = ::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !guard.madeFolder(st.st_dev, st.st_ino)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

void FsrRestorePathGuard::openRootDir() const {
    if (m_beneath && !m_rootDir) {
        // Reached from "/" under the rule for links: a link at the destination, or above it, that
        // the rule refuses leaves it unopened, and every walk of the job then names that link.
        HbWalkPolicy outer;
        std::set<std::pair<dev_t, ino_t>> links = m_links;
        outer.refuseLink = [links](const struct stat& l) {
            return links.count(std::make_pair(l.st_dev, l.st_ino)) != 0;
        };
        int fd = HbWalkOpenDir(outer, m_root);
        if (fd >= 0) m_rootDir = std::make_shared<const HbDirHandle>(fd);
    }
}

namespace {
// True when the components of path from `from` up to `end` are all plain names (none empty, "."
// or ".."); lastSlash is then the last '/' among them, or npos. Scans the path in place, once.
bool plainComponents(const std::string& path, size_t from, size_t end, size_t& lastSlash) {
    lastSlash = std::string::npos;
    const char* p = path.data();
    size_t i = from;
    for (;;) {
        const void* slash = std::memchr(p + i, '/', end - i);
        const size_t j = slash ? static_cast<size_t>(static_cast<const char*>(slash) - p) : end;
        const size_t n = j - i;
        if (n == 0 || (p[i] == '.' && (n == 1 || (n == 2 && p[i + 1] == '.')))) return false;
        if (j == end) return true;
        lastSlash = j;
        i = j + 1;
    }
}
}  // namespace

bool FsrRestorePathGuard::placeOf(const std::string& path, std::string& rel, size_t& leafStart, size_t& leafEnd,
                                  std::shared_ptr<const HbDirHandle>* rootDir) const {
    size_t baseLen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_beneath) return false;
        baseLen = m_root.size();
        if (path.size() <= baseLen + 1 || path.compare(0, baseLen, m_root) != 0 || path[baseLen] != '/') return false;
        if (rootDir) {
            openRootDir();
            *rootDir = m_rootDir;
        }
    }
    const size_t relStart = baseLen + 1;
    // One trailing slash (a folder's name as archived) names the same final component, as in a walk.
    const size_t end = path.back() == '/' ? path.size() - 1 : path.size();
    size_t slash;
    if (!plainComponents(path, relStart, end, slash)) return false;
    if (slash == std::string::npos)
        rel.clear();
    else
        rel.assign(path, relStart, slash - relStart);
    leafStart = slash == std::string::npos ? relStart : slash + 1;
    leafEnd = end;
    return true;
}

std::shared_ptr<const HbDirHandle> FsrRestorePathGuard::keptParentDir(const std::string& path,
                                                                      std::string& leaf) const {
    std::string rel;
    size_t leafStart, leafEnd;
    std::shared_ptr<const HbDirHandle> root;
    if (!placeOf(path, rel, leafStart, leafEnd, &root)) return nullptr;
    std::shared_ptr<const HbDirHandle> dir = FsrDirCache::instance().lookup(root, rel);
    if (!dir) return dir;
    leaf.assign(path, leafStart, leafEnd - leafStart);
    // Its holders share what the job noted of it: told once.
    if (!dir->parentNoted.exchange(true)) noteParentFolder(dir->fd, path.substr(0, leafStart > 1 ? leafStart - 1 : 1));
    return dir;
}

bool FsrRestorePathGuard::keptFolder(const std::string& path, FsrKeptFolder& out) const {
    std::string rel;
    size_t leafStart, leafEnd;
    std::shared_ptr<const HbDirHandle> root;
    if (!placeOf(path, rel, leafStart, leafEnd, &root)) return false;
    if (!rel.empty()) rel += '/';
    rel.append(path, leafStart, leafEnd - leafStart);
    return FsrDirCache::instance().lookup(root, rel, &out) != nullptr;
}

void FsrRestorePathGuard::dropKeptDirs() { FsrDirCache::instance().drop(); }

void FsrRestorePathGuard::noteOwnerOrModeChanged(const std::string& path) {
    const int err = errno;
    std::string leaf;
    FsrFd dir(FsrOpenParentDir(path, leaf, false, 0700));
    if (dir.fd < 0)
        dropKeptDirs();
    else
        FsrDirCache::instance().changedAt(dir.fd, leaf.c_str());
    errno = err;
}

bool FsrRestorePathGuard::relativeName(const std::string& path, std::string& rel) const {
    size_t leafStart, leafEnd;
    if (!placeOf(path, rel, leafStart, leafEnd)) return false;
    if (!rel.empty()) rel += '/';
    rel.append(path, leafStart, leafEnd - leafStart);
    return true;
}

void FsrRestorePathGuard::noteOwnerOrModeChangedAt(const std::string& path, int dirFd, const char* leaf) {
    const int err = errno;
    std::string rel;
    const bool dependedOn = !relativeName(path, rel) || FsrDirCache::instance().holdsAtOrBelow(rel);
    if (dependedOn) FsrDirCache::instance().changedAt(dirFd, leaf);
    errno = err;
}

bool FsrRestorePathGuard::keepMadeFolder(const std::string& path, const std::shared_ptr<const HbDirHandle>& parentDir,
                                         std::shared_ptr<const HbDirHandle> dir, const struct stat& st) {
    std::string rel;
    return relativeName(path, rel) && FsrDirCache::instance().keepMade(rel, parentDir, std::move(dir), st);
}

bool FsrRestorePathGuard::noteRestoredLinkAt(int dirFd, const char* leaf) {
    dropKeptDirs();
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

bool FsrRestorePathGuard::refuseLinkAt(int dirFd, const char* leaf) {
    dropKeptDirs();
    struct stat st;
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusedLinks.emplace(st.st_dev, st.st_ino);
    return true;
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

namespace {
bool isEngineName(const std::string& c) {
    const auto startsWith = [&c](const char* p) { return c.compare(0, std::strlen(p), p) == 0; };
    if (startsWith(kFsrStagedPrefix) || startsWith(kFsrReplacedPrefix)) return true;
    // "<leaf>.fsr-not-removed", or that and ".<number>".
    const size_t mark = c.rfind(kFsrNotRemovedMark);
    if (mark == std::string::npos) return false;
    const size_t after = mark + std::strlen(kFsrNotRemovedMark);
    if (after == c.size()) return true;
    return c[after] == '.' && after + 1 < c.size() && c.find_first_not_of("0123456789", after + 1) == std::string::npos;
}
}  // namespace

std::string FsrEngineNameIn(const std::string& path) {
    std::string last;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string c = path.substr(start, end - start);
        if (!c.empty() && isEngineName(c)) return c;
        if (!c.empty()) last = c;
        start = end + 1;
    }
    // A companion's name is the engine's only where a macOS item of this job writes one there.
    if (path[0] == '/' && last.size() > 2 && last.compare(0, 2, "._") == 0) {
        std::string name = path;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (!FsrRestorePathGuard::instance().takeForArchivedItem(name)) return last;
    }
    return std::string();
}

bool FsrRestorePathGuard::claimCompanion(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_companionNames.emplace(path, true).first->second;
}

bool FsrRestorePathGuard::takeForArchivedItem(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_companionNames.emplace(path, false).first->second;
}

int FsrOpenParentDir(const std::string& path, std::string& leaf, bool createMissing, mode_t dirMode,
                     std::vector<std::string>* created) {
    // Folders a walk that found no descriptor made stay listed: the second walk finds them there.
    return FsrOpenOrRelieve([&] {
        HbWalkResult result;
        const int fd =
            HbWalkOpenParent(FsrRestorePathGuard::instance().policy(), path, leaf, createMissing, dirMode, &result);
        if (created) created->insert(created->end(), result.created.begin(), result.created.end());
        return fd;
    });
}

namespace {
// Runs op(dirFd, leaf) in the folder holding path's final component: a kept folder's own
// descriptor where one holds it (no copy of it per call), else one walked for the call. Answers
// op's result with the errno op left, or -1 when the folder cannot be reached.
template <class Op>
int atParent(const std::string& path, Op op) {
    std::string leaf;
    if (std::shared_ptr<const HbDirHandle> kept = FsrRestorePathGuard::instance().keptParentDir(path, leaf))
        return op(kept->fd, leaf.c_str());
    int fd = FsrOpenParentDir(path, leaf, false, 0700);
    if (fd < 0) return -1;
    int rc = op(fd, leaf.c_str());
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}
}  // namespace

int FsrLstat(const std::string& path, struct stat* st) {
    return atParent(path,
                    [st](int dirFd, const char* leaf) { return fstatat_utf(dirFd, leaf, st, AT_SYMLINK_NOFOLLOW); });
}

int FsrOpenRegularForWrite(const std::string& path, mode_t mode) {
    std::string leaf;
    int dirFd = FsrOpenParentDir(path, leaf, false, 0700);
    if (dirFd < 0) return -1;
    int fd = HbOpenRegularLeaf(dirFd, leaf.c_str(), O_WRONLY | O_TRUNC, mode, true);
    int err = errno;
    ::close(dirFd);
    errno = err;
    return fd;
}

int FsrOpenNoFollow(const std::string& path, int flags, mode_t mode) {
    return atParent(
        path, [flags, mode](int dirFd, const char* leaf) { return openat_utf(dirFd, leaf, flags | O_NOFOLLOW, mode); });
}

int FsrRemoveIfSame(const std::string& path, int fd) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    std::string leaf;
    int pfd = FsrOpenParentDir(path, leaf, false, 0700);
    if (pfd < 0) return -1;
    struct stat open;
    const int rc = ::fstat(fd, &open) == 0 ? HbUnlinkIfSame(pfd, leaf.c_str(), open) : -1;
    int err = errno;
    ::close(pfd);
    errno = err;
    return rc;
}

int FsrUnlinkChecked(int dirFd, const char* leaf, const struct stat* checked) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    struct stat now;
    if (!checked && fstatat_utf(dirFd, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    const struct stat& looked = checked ? *checked : now;
    if (S_ISDIR(looked.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return HbUnlinkIfSame(dirFd, leaf, looked);
}

int FsrMoveChecked(int dirFd, const char* leaf, const char* newLeaf, const struct stat* checked) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    return HbMoveIfSame(dirFd, leaf, newLeaf, checked);
}

int FsrRemoveLeaf(const std::string& path, const struct stat& made) {
    std::string leaf;
    int pfd = FsrOpenParentDir(path, leaf, false, 0700);
    if (pfd < 0) return -1;
    int rc = FsrUnlinkChecked(pfd, leaf.c_str(), &made);
    int err = errno;
    ::close(pfd);
    errno = err;
    return rc;
}

namespace {
// A temporary name beside the item: a leading dot, the process and a per-process random salt, so
// that no two jobs and no archived name are likely to meet it; a name met anyway is never
// replaced (exclusive create and link), and another is tried.
std::string stagedName() {
    static const uint32_t salt = [] {
        uint32_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
            s = static_cast<uint32_t>(::time(nullptr));
        return s;
    }();
    static std::atomic<unsigned long long> counter{0};
    char name[64];
    snprintf(name, sizeof name, "%s%x.%08x.%llx", kFsrStagedPrefix, static_cast<unsigned>(::getpid()), salt, ++counter);
    return name;
}
constexpr int kStagedNameTries = 16;

// The staged files this process gave a temporary name, by folder and name: a temporary name is
// put in place or removed only while it holds the file made under it.
struct StagedKey {
    dev_t dirDev;
    ino_t dirIno;
    std::string name;
    bool operator<(const StagedKey& o) const {
        return dirDev != o.dirDev ? dirDev < o.dirDev : dirIno != o.dirIno ? dirIno < o.dirIno : name < o.name;
    }
};
std::mutex g_stagedLock;
std::map<StagedKey, std::pair<dev_t, ino_t>> g_staged;

bool stagedKey(int dirFd, const std::string& name, StagedKey* key) {
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return false;
    *key = StagedKey{dir.st_dev, dir.st_ino, name};
    return true;
}

void noteStaged(int dirFd, const std::string& name, int fd) {
    StagedKey key;
    struct stat st;
    if (!stagedKey(dirFd, name, &key) || ::fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> g(g_stagedLock);
    g_staged[key] = {st.st_dev, st.st_ino};
}

// The file made under the temporary name name in dirFd (the one open on fd when given); false
// when it is not known.
bool stagedFile(int dirFd, const std::string& name, int fd, struct stat* st) {
    if (fd >= 0) return ::fstat(fd, st) == 0;
    StagedKey key;
    if (!stagedKey(dirFd, name, &key)) return false;
    std::lock_guard<std::mutex> g(g_stagedLock);
    auto it = g_staged.find(key);
    if (it == g_staged.end()) return false;
    *st = {};
    st->st_dev = it->second.first;
    st->st_ino = it->second.second;
    st->st_mode = S_IFREG;
    return true;
}

void forgetStaged(int dirFd, const std::string& name) {
    StagedKey key;
    if (!stagedKey(dirFd, name, &key)) return;
    std::lock_guard<std::mutex> g(g_stagedLock);
    g_staged.erase(key);
}

// Whether what st describes, at a name in the folder dirFd, can only be what a job left there: an
// object of one name that nobody but root, the agent's user or the user the job writes as could
// have put at that name. Who may write the folder decides (the rule for links and the aside
// folders, HbWhoCouldPutLink), not the object's owner: the older item a job moved there keeps its
// own. In a sticky folder of theirs, others may make names but not move their objects into them:
// an object of theirs there was put by them, or taken from a folder where whoever did it could
// have removed it himself. A folder this job changed is judged as the job found it as well: the
// mode it has just given it says nothing of who put what stands in it.
// A further name of linkOf's file (a hard-link group's name a job was placing) counts as one name.
bool leftByAJob(int dirFd, const struct stat& st, const struct stat* linkOf = nullptr) {
    const bool groupsLink = linkOf && st.st_dev == linkOf->st_dev && st.st_ino == linkOf->st_ino;
    if (st.st_nlink != 1 && !groupsLink) return false;
    const uid_t me = ::geteuid();
    const auto ours = [me](uid_t uid) { return uid == me || HbTrustedUid(uid); };
    struct stat whoever = st;
    whoever.st_uid = me;
    bool onlyOurs = true;
    for (const auto& w : HbWhoCouldPutLink(whoever, dirFd).who) onlyOurs = onlyOurs && w.first == 'u' && ours(w.second);
    if (onlyOurs) return true;
    struct stat folder, found;
    const auto stickyOfOurs = [&ours](const struct stat& f) { return (f.st_mode & S_ISVTX) && ours(f.st_uid); };
    return ::fstat(dirFd, &folder) == 0 && stickyOfOurs(folder) &&
           (!HbFolderAsFound(folder, &found) || stickyOfOurs(found)) && ours(st.st_uid);
}

// Removes the staged file at name that a job left behind: a regular file of one name that only a
// job could have put there (leftByAJob), which no running job holds locked (a job holds its
// staged files locked while it writes and places them). False when it is not such a file.
bool removeLeftStaged(int dirFd, const std::string& name, const struct stat* linkOf = nullptr) {
    struct stat named;
    if (fstatat_utf(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        !leftByAJob(dirFd, named, linkOf))
        return false;
    FsrFd probe(openat_utf(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    struct stat st;
    if (probe.fd < 0 || ::fstat(probe.fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino)
        return false;
    if (::flock(probe.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // The name goes only with the file checked through the descriptor: it is moved aside first,
    // and what was moved is removed only when it is that file (anything swapped in meanwhile is
    // put back).
    const std::string aside = stagedName();
    if (renameat_utf(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) != 0) return false;
    if (HbUnlinkIfSame(dirFd, aside.c_str(), st) == 0) return true;
    if (errno == ESTALE) (void)renameat_utf(dirFd, aside.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
    errno = ESTALE;
    return false;
}

// Makes the keyed staged file for leaf (after removing one a job left there), locked for this job;
// -1 when the name is taken by a running job or by something else.
int openKeyedStaged(int dirFd, const char* leaf, mode_t mode, std::string& tmpName) {
    const std::string name = HbKeyedStagedName('k', leaf);
    const int flags = O_WRONLY | O_LARGEFILE | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = openat_utf(dirFd, name.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && removeLeftStaged(dirFd, name)) fd = openat_utf(dirFd, name.c_str(), flags, mode);
    if (fd < 0) return -1;
    // A file system without locks leaves the file unlocked (no other job then removes it as left).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Another job took it for left between the create and the lock: it is that job's now.
        ::close(fd);
        return -1;
    }
    tmpName = name;
    noteStaged(dirFd, name, fd);
    return fd;
}
}  // namespace

namespace {
int openStaged(int dirFd, mode_t mode, std::string& tmpName, bool named, const char* leaf);
}  // namespace

int FsrOpenStaged(int dirFd, mode_t mode, std::string& tmpName, bool named, const char* leaf) {
    return FsrOpenOrRelieve([&] { return openStaged(dirFd, mode, tmpName, named, leaf); });
}

namespace {
int openStaged(int dirFd, mode_t mode, std::string& tmpName, bool named, const char* leaf) {
    tmpName.clear();
    int fd = -1;
    if (!named) {
        // Readable too: a held file whose name is found taken gives its data back for the item's
        // second open (its buffers go once it is written).
        fd = openat_utf(dirFd, ".", O_TMPFILE | O_RDWR | O_LARGEFILE | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        struct stat dir;
        if (errno == EPERM && ::fstat(dirFd, &dir) == 0 && dir.st_nlink == 0) {
            // The folder was removed since it was walked (an unnamed file cannot be made in it).
            errno = ENOENT;
            return -1;
        }
        // File systems without unnamed files answer one of these.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    if (leaf && *leaf) {
        fd = openKeyedStaged(dirFd, leaf, mode, tmpName);
        if (fd >= 0) return fd;
    }
    for (int i = 0; i < kStagedNameTries; ++i) {
        std::string name = stagedName();
        fd = openat_utf(dirFd, name.c_str(),
                        O_WRONLY | O_LARGEFILE | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) {
            tmpName = name;
            noteStaged(dirFd, name, fd);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}
}  // namespace

int FsrNameStaged(int dirFd, int fd, std::string& tmpName, const char* leaf) {
    // Locked while it has the name (the lock goes with the file's last descriptor), so that no
    // other job takes it for one left behind.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (leaf && *leaf) {
        // The name made from the item's, which a later run placing the same item finds and
        // removes should this run be killed before the file takes its own name.
        const std::string keyed = HbKeyedStagedName('k', leaf);
        int rc = linkat_empty_utf(fd, dirFd, keyed.c_str());
        if (rc != 0 && errno == EEXIST && removeLeftStaged(dirFd, keyed))
            rc = linkat_empty_utf(fd, dirFd, keyed.c_str());
        if (rc == 0) {
            tmpName = keyed;
            noteStaged(dirFd, keyed, fd);
            return 0;
        }
    }
    int rc = -1;
    for (int i = 0; i < kStagedNameTries; ++i) {
        std::string name = stagedName();
        rc = linkat_empty_utf(fd, dirFd, name.c_str());
        if (rc == 0) {
            tmpName = name;
            noteStaged(dirFd, name, fd);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return -1;
}

namespace {
std::atomic<bool> g_cannotSyncSaid{false};

// A file system that keeps no data durable on request (some network mounts) answers these.
bool cannotSync(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS; }

bool passWithoutSync(int err) {
    if (!cannotSync(err)) return false;
    if (!g_cannotSyncSaid.exchange(true))
        FSR_LOG(0,
                "The destination's file system cannot make restored data durable (%s): a power cut during the "
                "job may leave files without their data",
                std::strerror(err));
    return true;
}

// The staged file at tmpName in dirFd, opened to make its data durable: only the file staged there
// (staged), and only a regular file (anything else holds no data). -1 with errno, or -2 for
// nothing to do.
int openStagedForSync(int dirFd, const std::string& tmpName, const struct stat& staged) {
    const int fd = FsrOpenOrRelieve([&] {
        return openat_utf(dirFd, tmpName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (fd < 0) return errno == ELOOP || errno == ENXIO ? -2 : -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != staged.st_dev || st.st_ino != staged.st_ino) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -2;
    }
    return fd;
}
}  // namespace

bool FsrHoldsNoData(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool FsrWriteDataOut(int fd) {
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 ||
           cannotSync(errno) || errno == ESPIPE;
}

bool FsrMakeDataDurable(int fd) {
    if (FsrHoldsNoData(fd)) return true;
    // The data is written and waited for first, then the file's length and blocks (fdatasync).
    if (!FsrWriteDataOut(fd)) return false;
    if (::fdatasync(fd) == 0) return true;
    return passWithoutSync(errno);
}

void FsrMakeDataDurableTogether(const std::vector<int>& fds, std::vector<bool>& durable) {
    // One syncfs per file system the batch is on: the batch's data is written back together, with
    // one journal commit and one cache flush for the whole batch.
    durable.assign(fds.size(), false);
    // What the folder record holds by now goes with the batch: the names the batch lets be given
    // may be the first in folders it has only just taken in.
    FsrFolderJournal* record = fds.empty() ? nullptr : FsrRestorePathGuard::instance().folderRecord();
    const FsrFolderJournal::Written written = record ? record->written() : FsrFolderJournal::Written();
    std::map<dev_t, bool> synced;
    for (size_t i = 0; i < fds.size(); ++i) {
        struct stat st;
        if (fds[i] < 0 || ::fstat(fds[i], &st) != 0) continue;
        auto it = synced.find(st.st_dev);
        if (it == synced.end()) {
            const bool ok = ::syncfs(fds[i]) == 0 || passWithoutSync(errno);
            if (!ok) FSR_LOG(0, "The restored data could not be made durable: %s", std::strerror(errno));
            it = synced.emplace(st.st_dev, ok).first;
        }
        durable[i] = it->second;
    }
    if (written.pending) {
        const auto it = synced.find(written.dev);
        record->madeDurable(written, it != synced.end() && it->second);
    }
}

int FsrPlaceStaged(int dirFd, int fd, std::string& tmpName, const char* leaf, bool replace, bool dataDurable) {
    if (tmpName.empty()) {
        // Its data reaches the disk before its name does: a cut never leaves the name holding a
        // file whose length and times are there and whose data is not.
        if (!dataDurable && !FsrMakeDataDurable(fd)) return -1;
        if (!replace) return linkat_empty_utf(fd, dirFd, leaf);
        // The name most likely holds the old file: the new one gets a temporary name and is
        // renamed over it in one step (a link cannot replace).
        std::string name;
        if (FsrNameStaged(dirFd, fd, name, leaf) != 0) return -1;
        if (FsrPlaceStaged(dirFd, fd, name, leaf, true, true) == 0) return 0;
        const int err = errno;
        FsrDiscardStaged(dirFd, name);
        errno = err;
        return -1;
    }
    // Only the file staged under the temporary name moves, whatever the name holds by now.
    struct stat staged;
    if (!stagedFile(dirFd, tmpName, fd, &staged)) {
        errno = ESTALE;
        return -1;
    }
    if (!dataDurable && !FsrStagedDataDurable(dirFd, tmpName, fd, staged)) return -1;
    const int rc = HbMoveIfSame(dirFd, tmpName.c_str(), leaf, &staged, replace);
    if (rc != 0) return -1;
    forgetStaged(dirFd, tmpName);
    tmpName.clear();
    return 0;
}

bool FsrStagedDataDurable(int dirFd, const std::string& tmpName, int fd, const struct stat& staged) {
    if (fd >= 0) return FsrMakeDataDurable(fd);
    const int own = openStagedForSync(dirFd, tmpName, staged);
    if (own == -2) return true;
    if (own < 0) return false;
    const bool ok = FsrMakeDataDurable(own);
    const int err = errno;
    ::close(own);
    errno = err;
    return ok;
}

void FsrDiscardStaged(int dirFd, std::string& tmpName, const struct stat* holds) {
    if (tmpName.empty()) return;
    const int err = errno;
    struct stat staged;
    if (holds || stagedFile(dirFd, tmpName, -1, &staged))
        (void)HbUnlinkIfSame(dirFd, tmpName.c_str(), holds ? *holds : staged);
    forgetStaged(dirFd, tmpName);
    errno = err;
    tmpName.clear();
}

namespace {
bool isNode(mode_t mode) { return S_ISLNK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }
bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a job left at the staged name made from an item's name (name): the new object it had not
// put in place yet, or the old one it had just taken out of its place. It is removed only where
// nobody but a job could have put it there (leftByAJob), anything but a folder, while the name
// holds what the look found, and a regular file only while no running job holds it locked (its
// staged file). 1 removed, 0 nothing there, -1 something is there and stays (another user's, a
// running job's, or one that could not be removed).
int removeLeftAtStagedName(int dirFd, const std::string& name, const struct stat* linkOf = nullptr) {
    struct stat st;
    if (fstatat_utf(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISREG(st.st_mode)) return removeLeftStaged(dirFd, name, linkOf) ? 1 : -1;
    if (!isNode(st.st_mode) || !leftByAJob(dirFd, st)) return -1;
    return FsrUnlinkChecked(dirFd, name.c_str(), &st) == 0 ? 1 : -1;
}

// Makes the new object at a temporary name beside leaf (tmp): the one made from leaf first, after
// removing what a killed job left there, then names of its own (what stays at the keyed name is
// named in left). What is at that name afterwards must be a node of one name, and this process's
// where others may write the folder, or it is not taken for the one made (ESTALE, left as it is).
int makeStagedNode(int dirFd, const char* leaf, const std::function<int(const char*)>& make, std::string& tmp,
                   struct stat* st, std::string& left) {
    tmp = HbKeyedStagedName('k', leaf);
    int rc = make(tmp.c_str());
    if (rc != 0 && errno == EEXIST) {
        if (removeLeftAtStagedName(dirFd, tmp) == 1)
            rc = make(tmp.c_str());
        else
            left = tmp;
        if (rc != 0) errno = EEXIST;
    }
    for (int i = 0; rc != 0 && errno == EEXIST && i < kStagedNameTries; ++i) {
        tmp = stagedName();
        rc = make(tmp.c_str());
    }
    if (rc != 0) return -1;
    // Where someone else may write the folder, the node must be the one this process made: its
    // own (a node of his swapped in would take the item's owner and mode).
    struct stat folder;
    const bool othersMayWrite = ::fstat(dirFd, &folder) != 0 || (folder.st_uid != 0 && folder.st_uid != ::geteuid()) ||
                                (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (fstatat_utf(dirFd, tmp.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 || !isNode(st->st_mode) || st->st_nlink != 1 ||
        (othersMayWrite && st->st_uid != ::geteuid())) {
        errno = ESTALE;
        return -1;
    }
    return 0;
}

// Where the file system has no exchanging rename: the old object steps aside (only what was
// checked), the new one takes the free name, then the old one goes; it comes back when the new
// one cannot take the name. 0, or -1 with errno; aside names the old object should it stay.
int placeByStepAside(int dirFd, const char* leaf, const struct stat& checked, const std::string& tmp,
                     const struct stat& mine, std::string& aside) {
    int moved = -1;
    for (int i = 0; moved != 0 && i < kStagedNameTries; ++i) {
        aside = stagedName();
        moved = FsrMoveChecked(dirFd, leaf, aside.c_str(), &checked);
        if (moved != 0 && errno != EEXIST) break;
    }
    if (moved != 0) {
        aside.clear();
        return -1;
    }
    if (FsrMoveChecked(dirFd, tmp.c_str(), leaf, &mine) != 0) {
        const int err = errno;
        if (FsrMoveChecked(dirFd, aside.c_str(), leaf, &checked) == 0) aside.clear();
        errno = err;
        return -1;
    }
    if (FsrUnlinkChecked(dirFd, aside.c_str(), &checked) == 0) aside.clear();
    return 0;
}

// The new object, finished under tmp, takes leaf: where it was free (no-replace), in the place of
// what checked describes (exchange), or of the folder checked describes (moved aside, then
// removed). 0 or 1 as FsrPlaceNode answers, or -1 with errno.
int nameFinishedNode(int dirFd, const char* leaf, const struct stat* checked, const std::string& tmp,
                     const struct stat& mine, FsrNodePlacement& out) {
    if (!checked) return FsrMoveChecked(dirFd, tmp.c_str(), leaf, &mine) == 0 ? 0 : -1;
    if (S_ISDIR(checked->st_mode)) {
        return FsrReplaceFolderAt(
            dirFd, leaf, [&]() { return FsrMoveChecked(dirFd, tmp.c_str(), leaf, &mine); }, &out.keptAs, checked);
    }
    if (renameat_utf(dirFd, tmp.c_str(), dirFd, leaf, RENAME_EXCHANGE) == 0) {
        // One step: the name holds the new object, the temporary name the old one. Both must be
        // what they were looked at as, or something was swapped in, and both names get back what
        // they held.
        struct stat now;
        struct stat old;
        const bool placed = fstatat_utf(dirFd, leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(now, mine);
        const bool wasChecked =
            fstatat_utf(dirFd, tmp.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(old, *checked);
        if (placed && wasChecked) {
            // Should this fail, or the job end first, the old object stays under the temporary name,
            // which the item's line names, and a later run removes it (FsrSettleStagedNode).
            if (FsrUnlinkChecked(dirFd, tmp.c_str(), &old) != 0) {
                out.olderLeft = true;
                out.keptAs = tmp;
            }
            return 0;
        }
        (void)renameat_utf(dirFd, tmp.c_str(), dirFd, leaf, RENAME_EXCHANGE);
        errno = ESTALE;
        return -1;
    }
    // What was checked is gone meanwhile: the new object takes the name only while it is free.
    if (errno == ENOENT) return FsrMoveChecked(dirFd, tmp.c_str(), leaf, &mine) == 0 ? 0 : -1;
    if (errno != EINVAL) return -1;
    std::string aside;
    const int rc = placeByStepAside(dirFd, leaf, *checked, tmp, mine, aside);
    if (rc == 0 && !aside.empty()) {
        out.olderLeft = true;
        out.keptAs = aside;
    }
    return rc;
}
}  // namespace

int FsrPlaceNode(int dirFd, const char* leaf, const struct stat* checked,
                 const std::function<int(const char* tmp)>& make,
                 const std::function<bool(const char* tmp, const struct stat& made)>& finish, FsrNodePlacement& out) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    out = FsrNodePlacement();
    std::string tmp;
    if (makeStagedNode(dirFd, leaf, make, tmp, &out.made, out.leftover) != 0) return -1;
    // Finished while only the temporary name holds it: no name of the item ever holds it half done.
    if (finish && !finish(tmp.c_str(), out.made)) {
        out.finishFailed = true;
        const int err = errno;
        (void)HbUnlinkIfSame(dirFd, tmp.c_str(), out.made);
        errno = err;
        return -1;
    }
    const int rc = nameFinishedNode(dirFd, leaf, checked, tmp, out.made, out);
    if (rc >= 0) return rc;
    const int err = errno;
    (void)HbUnlinkIfSame(dirFd, tmp.c_str(), out.made);
    errno = err;
    return -1;
}

int FsrReplaceWithNew(int dirFd, const char* leaf, const struct stat& checked,
                      const std::function<int(const char* tmp)>& make, struct stat* made) {
    if (S_ISDIR(checked.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    FsrNodePlacement placed;
    if (FsrPlaceNode(dirFd, leaf, &checked, make, nullptr, placed) != 0) return -1;
    *made = placed.made;
    return 0;
}

std::string FsrSettleStagedNode(int dirFd, const char* leaf, const struct stat* linkOf) {
    const int err = errno;
    const std::string name = HbKeyedStagedName('k', leaf);
    const int rc = removeLeftAtStagedName(dirFd, name, linkOf);
    errno = err;
    return rc < 0 ? name : std::string();
}

namespace {
// Opens the source of a copy: a regular file, looked at before it is opened so that no device or
// FIFO is ever opened, and checked again through the descriptor.
int openCopySource(const std::string& from, struct stat* st) {
    std::string leaf;
    FsrFd dir(FsrOpenParentDir(from, leaf, false, 0700));
    if (dir.fd < 0) return -1;
    struct stat named;
    if (fstatat_utf(dir.fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(named.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = openat_utf(dir.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_ino != named.st_ino || st->st_dev != named.st_dev) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int copyBytes(int in, int out) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return 0;
        if (FXFile::WriteAll(out, buffer.data(), static_cast<size_t>(r)) != r) return errno ? errno : EIO;
    }
}
}  // namespace

int FsrCopyFile(const std::string& from, const std::string& to, std::string* olderLeft) {
    struct stat src;
    FsrFd in(openCopySource(from, &src));
    if (in.fd < 0) return errno;
    std::string leaf;
    FsrFd dir(FsrOpenParentDir(to, leaf, false, 0700));
    if (dir.fd < 0) return errno;
    // The target may turn out to be the source itself.
    struct stat there;
    const bool taken = fstatat_utf(dir.fd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && there.st_dev == src.st_dev && there.st_ino == src.st_ino) return 0;
    if (taken && S_ISDIR(there.st_mode)) return EISDIR;
    const mode_t perms = src.st_mode & 0777;
    // Written apart from its name and put there whole, over whatever stood there (a FIFO, a link,
    // a file with other names, an older copy), which keeps its content until then.
    std::string tmp;
    FsrFd out(FsrOpenStaged(dir.fd, perms, tmp, false, leaf.c_str()));
    if (out.fd < 0) return errno;
    int err = copyBytes(in.fd, out.fd);
    if (err == 0 && ::fchmod(out.fd, perms) != 0) err = errno;
    if (err == 0 && tmp.empty() && FsrNameStaged(dir.fd, out.fd, tmp, leaf.c_str()) != 0) err = errno;
    const std::string stagedAs = tmp;
    // Locked through the rename, as every staged file is; its data confirmed by the close first.
    const FsrFd lock(err == 0 ? ::dup(out.fd) : -1);
    if (err == 0) {
        const int fd = out.fd;
        out.fd = -1;
        if (close_utf(fd) != 0) err = errno ? errno : EIO;
    }
    if (err == 0 && FsrPlaceStaged(dir.fd, -1, tmp, leaf.c_str(), true) != 0) err = errno;
    if (err != 0) {
        FsrDiscardStaged(dir.fd, tmp);
        return err;
    }
    FsrRestorePathGuard::instance().dropKeptDirs();
    // The older file whose removal failed after the exchange stays at the temporary name.
    struct stat left;
    if (olderLeft && taken && fstatat_utf(dir.fd, stagedAs.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameObject(left, there))
        *olderLeft = to.substr(0, to.rfind('/') + 1) + stagedAs;
    return 0;
}

// ---- Links that only root or the engine's user could have made ----

namespace {
bool ownedByUs(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
// A folder nobody but root or the engine's user may change (ACL grants show in the group bits).
bool onlyOursMayChange(const struct stat& st) {
    return S_ISDIR(st.st_mode) && ownedByUs(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Lexically resolves "." and ".." of an absolute path; sound where every folder on it is a real
// folder, which the trusted walk checks.
std::string FsrLexicalPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string c = path.substr(start, end - start);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& c : parts) out += "/" + c;
    return out.empty() ? "/" : out;
}

int FsrOpenTrustedParent(const std::string& path, std::string& leaf) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const std::string full = FsrLexicalPath(path);
    if (full == "/") {
        errno = EINVAL;
        return -1;
    }
    FsrRestorePathGuard& guard = FsrRestorePathGuard::instance();
    std::string root = guard.beneath() ? guard.root() : std::string("/");
    if (root != "/" &&
        !(full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/'))
        root = "/";
    HbWalkPolicy outer;
    outer.refuseLink = [&guard](const struct stat& link) { return guard.isRestoredLink(link.st_dev, link.st_ino); };
    FsrFd dir(HbWalkOpenDir(outer, root));
    struct stat st;
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) return -1;
    if (!onlyOursMayChange(st)) {
        errno = EPERM;
        return -1;
    }
    size_t pos = root == "/" ? 1 : root.size() + 1;
    bool atSlash = root == "/";
    for (;;) {
        const size_t slash = full.find('/', pos);
        if (slash == std::string::npos) break;
        const std::string name = full.substr(pos, slash - pos);
        // Directly under "/" the name is given whole: an emulator that maps "/" elsewhere (a
        // cross-architecture sysroot) must still reach the real folder.
        const std::string whole = "/" + name;
        FsrFd next(::openat(atSlash ? AT_FDCWD : dir.fd, atSlash ? whole.c_str() : name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        atSlash = false;
        if (next.fd < 0) {
            // A link on the way is not a folder of the chain.
            if (errno == ENOTDIR || errno == ELOOP) errno = EPERM;
            return -1;
        }
        if (::fstat(next.fd, &st) != 0) return -1;
        if (!onlyOursMayChange(st)) {
            errno = EPERM;
            return -1;
        }
        std::swap(dir.fd, next.fd);
        pos = slash + 1;
    }
    leaf = full.substr(pos);
    const int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

namespace {
// The lstat of the trusted link at path, from its trusted folder, who could have put it there, and
// its target.
int trustedLinkAt(const std::string& path, struct stat* st, std::string* target, HbLinkPutters* putters) {
    std::string leaf;
    FsrFd dir(FsrOpenTrustedParent(path, leaf));
    if (dir.fd < 0) return -1;
    if (::fstatat(dir.fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    *putters = HbWhoCouldPutLink(*st, dir.fd);
    if (FsrRestorePathGuard::instance().isRestoredLink(st->st_dev, st->st_ino)) {
        errno = ELOOP;  // a link this job restored is never gone through
        return -1;
    }
    if (!target) return 0;
    std::vector<char> buf(static_cast<size_t>(PATH_MAX) + 1);
    const ssize_t n = ::readlinkat(dir.fd, leaf.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        if (n >= 0) errno = ENAMETOOLONG;
        return -1;
    }
    target->assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

// The rule for links (HbLinkMayBeFollowed) for the link at path (its lstat, putters) leading to
// leadsTo (leadsToFd a descriptor of it): 0, or -1 with errno ENOLINK, the refusal noted for the
// cause (HbLastRefusedLink).
int linkMayBeFollowed(const std::string& path, const struct stat& link, const HbLinkPutters& putters,
                      const struct stat* leadsTo, int leadsToFd) {
    std::string blocked;
    if (HbLinkMayBeFollowed(putters, leadsTo, leadsToFd, &blocked)) return 0;
    HbNoteRefusedLink(path, link, leadsTo, blocked);
    errno = ENOLINK;
    return -1;
}
}  // namespace

int FsrCheckTrustedLink(const std::string& path) {
    struct stat st;
    HbLinkPutters putters;
    if (trustedLinkAt(path, &st, nullptr, &putters) != 0) return -1;
    if (putters.trusted) return 0;
    // Judged by where it leads, through a descriptor of that.
    FsrFd leadsTo(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat target;
    const bool known = leadsTo.fd >= 0 && ::fstat(leadsTo.fd, &target) == 0;
    return linkMayBeFollowed(path, st, putters, known ? &target : nullptr, leadsTo.fd);
}

int FsrFollowTrustedLink(const std::string& path, std::string& target, struct stat* st) {
    std::string at = FsrLexicalPath(path);
    struct Link {
        std::string path;
        struct stat st;
        HbLinkPutters putters;
    };
    std::vector<Link> chain;
    for (int links = 0; links < 11; ++links) {
        std::string next;
        HbLinkPutters putters;
        if (trustedLinkAt(at, st, &next, &putters) != 0) return -1;
        chain.push_back(Link{at, *st, std::move(putters)});
        if (next.empty()) {
            errno = ENOENT;
            return -1;
        }
        if (next[0] != '/') {
            // A relative target is taken from the link's own folder.
            std::string joined = at.substr(0, at.rfind('/'));
            joined += '/';
            joined += next;
            next.swap(joined);
        }
        at = FsrLexicalPath(next);
        std::string leaf;
        FsrFd dir(FsrOpenTrustedParent(at, leaf));
        if (dir.fd < 0) return -1;
        if (::fstatat(dir.fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(st->st_mode)) {
            // Every link of the way is judged by where the way ends.
            FsrFd end(::openat(dir.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened;
            if (end.fd < 0 || ::fstat(end.fd, &opened) != 0) return -1;
            if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
                errno = ESTALE;
                return -1;
            }
            for (const Link& link : chain)
                if (linkMayBeFollowed(link.path, link.st, link.putters, st, end.fd) != 0) return -1;
            target = at;
            return 0;
        }
    }
    errno = ELOOP;
    return -1;
}

std::string FsrUntrustedLinkText(const std::string& path) {
    // Only read for the message: what the refusal was decided on was checked on its own way.
    struct stat st;
    std::string t = "the symbolic link " + path;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        t += " belongs to uid " + std::to_string(st.st_uid) + ";";
    return t + " it, or a folder on its way, may be changed by a user other than root or the agent's user";
}

bool FsrDestinationLinksAllowed(const std::string& dest, std::string* why) {
    std::string at = FsrLexicalPath(dest);
    HbWalkPolicy walk;
    for (;;) {
        FsrFd dir(HbWalkOpenDir(walk, at));
        if (dir.fd >= 0) return true;
        if (errno == ENOLINK) {
            if (why) *why = "the destination " + dest + " is not used: " + HbRefusedLinkText(HbLastRefusedLink());
            return false;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/") return true;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}
