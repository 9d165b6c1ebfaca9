#include "objects/FsrFolderFixups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FsrFd.h"
#include "events/CLogWriterInterface.h"
#include "fileio/FsrFileTimes.h"
#include "objects/clRestorePathSafety.h"

namespace {
bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

std::string FsrFolderFixups::key(const std::string& path) {
    std::string k = path;
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

void FsrFolderFixups::setRestoreUser(uid_t uid) {
    std::lock_guard<std::mutex> g(m_lock);
    m_asUser = true;
    m_uid = uid;
}

void FsrFolderFixups::clearRestoreUser() {
    std::lock_guard<std::mutex> g(m_lock);
    m_asUser = false;
    m_uid = 0;
}

int FsrFolderFixups::openNoted(const std::string& path, const struct stat& st) const {
    const int err = errno;
    Folder recorded;
    recorded.dev = st.st_dev;
    recorded.ino = st.st_ino;
    struct stat now;
    const int fd = openFolder(path, &recorded, now);
    errno = err;
    return fd;
}

void FsrFolderFixups::noteFolder(const std::string& path, const struct stat& st, int heldFd, bool noAcl) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
    // What the job leaves it as (its ACL too) is recorded with it, where the job keeps a record:
    // otherwise neither that nor where it stands is looked at.
    const bool recorded = m_journal.isOpen();
    const FsrFd opened(heldFd >= 0 || !recorded ? -1 : openNoted(path, st));
    const int fd = !recorded ? -1 : heldFd >= 0 ? heldFd : opened.fd;
    // Where it stands is looked for only where the record does not hold it yet (it keeps the first).
    struct stat above;
    const bool aboveKnown = recorded && !m_journal.knowsAbove(st) && folderAbove(path, above, fd);
    std::lock_guard<std::mutex> g(m_lock);
    Folder& f = m_folders[key(path)];
    // A folder seen again under the same name: the later object is the one the job holds now.
    if (f.dev != st.st_dev || f.ino != st.st_ino) f.modeLeft = false;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    noteTreesInJournal();
    m_journal.noteFolder(st, FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino), fd,
                         aboveKnown ? &above : nullptr, noAcl && heldFd >= 0);
}

bool FsrFolderFixups::folderAbove(const std::string& path, struct stat& above, int fd, int aboveFd) {
    const int err = errno;
    const std::string k = key(path);
    const size_t slash = k.find_last_of('/');
    bool known = slash != std::string::npos && k.size() > 1;
    if (known) {
        if (aboveFd >= 0)
            known = ::fstat(aboveFd, &above) == 0;
        else if (fd >= 0)
            known = ::fstatat(fd, "..", &above, AT_SYMLINK_NOFOLLOW) == 0;
        else
            known = ::lstat(k.substr(0, slash ? slash : 1).c_str(), &above) == 0;
        known = known && S_ISDIR(above.st_mode);
    }
    errno = err;
    return known;
}

void FsrFolderFixups::deferMode(const std::string& path, const struct stat& st, mode_t mode) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
    const FsrFd fd(openNoted(path, st));
    struct stat above;
    const bool aboveKnown = folderAbove(path, above, fd.fd);
    std::lock_guard<std::mutex> g(m_lock);
    const std::string k = key(path);
    Folder& f = m_folders[k];
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (!f.modeLeft) m_modeOrder.push_back(k);
    f.modeLeft = true;
    f.mode = mode & 07777;
    noteTreesInJournal();
    m_journal.noteFolder(st, FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino), fd.fd,
                         aboveKnown ? &above : nullptr);
}

size_t FsrFolderFixups::pendingModeCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& kv : m_folders) n += kv.second.modeLeft ? 1 : 0;
    return n;
}

void FsrFolderFixups::noteKept(const std::string& path, const struct stat& now) {
    if (path.empty() || !S_ISDIR(now.st_mode)) return;
    // The job may have written in it before its item came: the times it had before that.
    const struct stat st = asFound(now);
    std::lock_guard<std::mutex> g(m_lock);
    Kept k;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.times[0] = st.st_atim;
    k.times[1] = st.st_mtim;
    // Met again (a later source path over the same tree): the times found first are the owner's.
    m_kept.emplace(key(path), k);
}

int FsrFolderFixups::restoreKeptTimes() {
    std::unordered_map<std::string, Kept> todo;
    {
        std::lock_guard<std::mutex> g(m_lock);
        todo.swap(m_kept);
    }
    int failed = 0;
    for (const auto& t : todo) {
        Folder recorded;
        recorded.dev = t.second.dev;
        recorded.ino = t.second.ino;
        // Gone or replaced since (EXDEV, ENOENT): not the folder the job kept.
        if (!setFolderTimes(t.first, &recorded, t.second.times, &t.second.times[1]) && errno != EXDEV &&
            errno != ENOENT) {
            FSR_LOG(-1, "kept folder [%s]: the times it had before the job's writes are not set back (%s)",
                    t.first.c_str(), std::strerror(errno));
            ++failed;
        }
    }
    return failed;
}

void FsrFolderFixups::beginTrees(const std::vector<std::string>& roots, bool beneath) {
    std::lock_guard<std::mutex> g(m_lock);
    m_trees.clear();
    for (const std::string& r : roots)
        if (!r.empty() && r[0] == '/') m_trees.push_back(key(r));
    m_treesToNote = m_trees;
    m_beneath = beneath;
}

void FsrFolderFixups::noteTreesInJournal() {
    if (m_treesToNote.empty() || !m_journal.isOpen()) return;
    const int err = errno;
    // A tree the job has not made yet is recorded with the first folder noted after it stands.
    for (auto it = m_treesToNote.begin(); it != m_treesToNote.end();) {
        struct stat st;
        if (::stat(it->c_str(), &st) == 0 && m_journal.noteTree(*it, st))
            it = m_treesToNote.erase(it);
        else
            ++it;
    }
    errno = err;
}

bool FsrFolderFixups::inTrees(const std::string& path) const {
    for (const std::string& r : m_trees) {
        if (r == "/") {
            if (!m_beneath || path != "/") return true;
            continue;
        }
        if (path.compare(0, r.size(), r) != 0) continue;
        if (path.size() == r.size() ? !m_beneath : path[r.size()] == '/') return true;
    }
    return false;
}

void FsrFolderFixups::noteMadeFolder(const std::string& path, const struct stat& st, int aboveFd,
                                     const struct stat* aboveHeld) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
    const std::string k = key(path);
    struct stat above;
    if (aboveHeld) above = *aboveHeld;
    const bool aboveKnown = aboveHeld ? S_ISDIR(above.st_mode) : folderAbove(k, above, -1, aboveFd);
    std::lock_guard<std::mutex> g(m_lock);
    if (!inTrees(k)) return;
    Touched& t = m_touched[std::make_pair(st.st_dev, st.st_ino)];
    t.path = k;
    t.made = true;
    m_seen.insert(k);
    noteTreesInJournal();
    m_journal.noteMadeEarly(st, aboveKnown ? &above : nullptr);
    // Its name is given in the folder above next: that folder, when one of the job's, is durable on
    // the record as being written in first (a folder item's open did so already for its folder).
    if (aboveKnown) {
        const int err = errno;
        FsrFolderJournal::Entered folder;
        folder.held = true;
        folder.dev = static_cast<uint64_t>(above.st_dev);
        folder.ino = static_cast<uint64_t>(above.st_ino);
        m_journal.beforeNameIn(folder);
        errno = err;
    }
}

void FsrFolderFixups::noteParentFolder(int dirFd, const std::string& path) {
    const std::string k = key(path);
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!inTrees(k) || m_seen.count(k) != 0) return;
    }
    const int err = errno;
    struct stat st;
    const bool known = ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode);
    errno = err;
    if (!known) return;
    const bool made = FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino);
    struct stat above;
    const bool aboveKnown = folderAbove(k, above, dirFd);
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.insert(k);
    // Noted first under another name (or made): what the job found then stands.
    auto it = m_touched.emplace(std::make_pair(st.st_dev, st.st_ino), Touched());
    if (!it.second) return;
    Touched& t = it.first->second;
    t.path = k;
    t.made = made;
    t.atime = st.st_atim;
    t.mtime = st.st_mtim;
    t.ctime = st.st_ctim;
    noteTreesInJournal();
    if (made)
        m_journal.noteMadeEarly(st, aboveKnown ? &above : nullptr);
    else
        m_journal.noteFoundEarly(st, dirFd, aboveKnown ? &above : nullptr);
}

void FsrFolderFixups::adoptFound(const std::string& path, const struct stat& st,
                                 const FsrFolderJournal::FoundTimes& found) {
    if (!S_ISDIR(st.st_mode)) return;
    std::lock_guard<std::mutex> g(m_lock);
    Touched& t = m_touched[std::make_pair(st.st_dev, st.st_ino)];
    if (t.made) return;
    if (t.path.empty()) t.path = key(path);
    // Its access time is not on record: as it is now.
    t.atime = st.st_atim;
    t.mtime = found.mtime;
    t.ctime = found.ctime;
}

struct stat FsrFolderFixups::asFound(const struct stat& st) const {
    struct stat out = st;
    if (!S_ISDIR(st.st_mode)) return out;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_touched.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == m_touched.end() || it->second.made) return out;
    out.st_atim = it->second.atime;
    out.st_mtim = it->second.mtime;
    out.st_ctim = it->second.ctime;
    return out;
}

void FsrFolderFixups::noteFailedItem(const std::string& path) {
    if (path.empty()) return;
    const std::string k = key(path);
    std::lock_guard<std::mutex> g(m_lock);
    if (inTrees(k)) m_failedItems.insert(k);
}

int FsrFolderFixups::settleUnrestored(Unrestored which) {
    std::map<std::pair<dev_t, ino_t>, Touched> todo;
    std::set<std::pair<dev_t, ino_t>> own;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& t : m_touched)
            if (which == Unrestored::All || m_failedItems.count(t.second.path) != 0) todo.insert(t);
        // Restored as items (their times are the archive's) or kept (they get back their own).
        for (const auto& f : m_folders) own.emplace(f.second.dev, f.second.ino);
        for (const auto& k : m_kept) own.emplace(k.second.dev, k.second.ino);
    }
    int failed = 0;
    for (const auto& t : todo) {
        if (own.count(t.first) != 0) continue;
        Folder recorded;
        recorded.dev = t.first.first;
        recorded.ino = t.first.second;
        struct timespec times[2];
        if (t.second.made) {
            FsrBeforeAnyArchivedTimes(times);
        } else {
            times[0] = t.second.atime;
            times[1] = t.second.mtime;
        }
        if (!setFolderTimes(t.second.path, &recorded, times, t.second.made ? nullptr : &t.second.mtime) &&
            errno != EXDEV && errno != ENOENT) {
            FSR_LOG(-1, "folder [%s] the job %s: its times are not set for a rerun (%s)", t.second.path.c_str(),
                    t.second.made ? "made" : "wrote in", std::strerror(errno));
            ++failed;
            std::lock_guard<std::mutex> g(m_lock);
            m_unsettled.insert(t.first);
        }
    }
    return failed;
}

std::vector<std::pair<dev_t, ino_t>> FsrFolderFixups::unsettled() const {
    std::lock_guard<std::mutex> g(m_lock);
    return std::vector<std::pair<dev_t, ino_t>>(m_unsettled.begin(), m_unsettled.end());
}

bool FsrFolderFixups::setFolderTimes(const std::string& path, const Folder* recorded, const struct timespec times[2],
                                     const struct timespec* unlessAt) {
    struct stat st;
    // A folder the job keeps (or may keep: nobody but the engine's user can move it or one above
    // it, clRestoreDirCache.h) is reached through the kept descriptor, when that is still the
    // folder recorded. It is O_PATH: the empty name acts on it. A kernel without that for
    // utimensat answers an error, and the walk below does the work. The descriptor holds the
    // recorded folder (its device and inode, known since it was kept): it is looked at only where
    // its time or its owner decides (a folder settled unless somebody changed it since, a job
    // acting as another user).
    FsrKeptFolder kept;
    if (recorded && FsrRestorePathGuard::instance().keptFolder(path, kept) && kept.dev == recorded->dev &&
        kept.ino == recorded->ino) {
        std::unique_lock<std::mutex> g(m_lock);
        const bool look = unlessAt || m_asUser;
        g.unlock();
        if (!look || ::fstat(kept.dir->fd, &st) == 0) {
            if (unlessAt && sameTime(st.st_mtim, *unlessAt)) return true;
            g.lock();
            const bool allowed = !look || mayChange(st.st_uid);
            g.unlock();
            if (!allowed) {
                errno = EPERM;
                return false;
            }
            if (::utimensat(kept.dir->fd, "", times, AT_EMPTY_PATH) == 0) return true;
        }
    }
    const int fd = openFolder(path, recorded, st);
    if (fd < 0) return false;
    if (unlessAt && sameTime(st.st_mtim, *unlessAt)) {
        ::close(fd);
        return true;
    }
    std::unique_lock<std::mutex> g(m_lock);
    const bool allowed = mayChange(st.st_uid);
    g.unlock();
    int err = EPERM;
    const bool ok = allowed && ::futimens(fd, times) == 0;
    if (allowed && !ok) err = errno;
    ::close(fd);
    errno = ok ? 0 : err;
    return ok;
}

bool FsrFolderFixups::mayChange(uid_t owner) const { return !m_asUser || owner == m_uid; }

int FsrFolderFixups::openFolder(const std::string& path, const Folder* recorded, struct stat& st) const {
    int fd = FsrOpenNoFollow(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (recorded && (st.st_dev != recorded->dev || st.st_ino != recorded->ino)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

int FsrFolderFixups::applyModes() {
    std::vector<std::pair<std::string, Folder>> todo;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const std::string& k : m_modeOrder) {
            auto it = m_folders.find(k);
            if (it == m_folders.end() || !it->second.modeLeft) continue;
            todo.emplace_back(k, it->second);
            it->second.modeLeft = false;
        }
        m_modeOrder.clear();
    }
    int failed = 0;
    for (const auto& t : todo) {
        struct stat st;
        int fd = openFolder(t.first, &t.second, st);
        if (fd < 0) {
            // Only the folder the job made: a name that now leads elsewhere is left alone.
            FSR_LOG(-1, "folder [%s] is no longer the one restored; its mode [%o] is not applied", t.first.c_str(),
                    static_cast<unsigned>(t.second.mode));
            ++failed;
            continue;
        }
        std::unique_lock<std::mutex> g(m_lock);
        const bool allowed = mayChange(st.st_uid);
        g.unlock();
        if (!allowed) {
            FSR_LOG(-1, "folder [%s] does not belong to the restore user; its mode [%o] is not applied",
                    t.first.c_str(), static_cast<unsigned>(t.second.mode));
            ++failed;
        } else if (::fchmod(fd, t.second.mode) != 0) {
            FSR_LOG(-1, "Error [%d] while chmod [%s] (mode %o)", errno, t.first.c_str(),
                    static_cast<unsigned>(t.second.mode));
            ++failed;
        }
        ::close(fd);
    }
    return failed;
}

bool FsrFolderFixups::applyTimes(const std::string& path, const struct timespec times[2]) {
    Folder recorded;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_folders.find(key(path));
        if (it != m_folders.end()) {
            recorded = it->second;
            known = true;
        }
    }
    if (setFolderTimes(path, known ? &recorded : nullptr, times)) return true;
    const int err = errno;
    // The folder keeps the time the job's writes gave it, newer than the archive's, which a rerun
    // under the default rule would take for the owner's work and keep: it gets one before any
    // archived time, as a folder the job could not finish does. A name that now leads elsewhere
    // (EXDEV) or to nothing is not the job's folder and stays as it is, and so is a folder the
    // restore user may not change (EPERM in such a job: a flag would refuse the second try too).
    bool asUser = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        asUser = m_asUser;
    }
    if (err != EXDEV && err != ENOENT && !(err == EPERM && asUser)) {
        struct timespec beforeAnyArchive[2];
        FsrBeforeAnyArchivedTimes(beforeAnyArchive);
        if (!setFolderTimes(path, known ? &recorded : nullptr, beforeAnyArchive)) {
            FSR_LOG(0,
                    "Error [%d] while giving the folder [%s], whose times could not be set, a time before any "
                    "archived one",
                    errno, path.c_str());
            // Its time is the job's own: only the folder record can still tell a rerun so.
            if (known && errno != EXDEV && errno != ENOENT) {
                std::lock_guard<std::mutex> g(m_lock);
                m_unsettled.emplace(recorded.dev, recorded.ino);
            }
        }
    }
    errno = err;
    return false;
}
