#include "objects/FsrFolderFixups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "events/CLogWriterInterface.h"
#include "objects/clRestorePathSafety.h"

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

void FsrFolderFixups::noteFolder(const std::string& path, const struct stat& st) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
    std::lock_guard<std::mutex> g(m_lock);
    Folder& f = m_folders[key(path)];
    // A folder seen again under the same name: the later object is the one the job holds now.
    if (f.dev != st.st_dev || f.ino != st.st_ino) f.modeLeft = false;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    m_journal.noteFolder(st, FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino));
}

void FsrFolderFixups::deferMode(const std::string& path, const struct stat& st, mode_t mode) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
    std::lock_guard<std::mutex> g(m_lock);
    const std::string k = key(path);
    Folder& f = m_folders[k];
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (!f.modeLeft) m_modeOrder.push_back(k);
    f.modeLeft = true;
    f.mode = mode & 07777;
    m_journal.noteFolder(st, FsrRestorePathGuard::instance().madeFolder(st.st_dev, st.st_ino));
}

size_t FsrFolderFixups::pendingModeCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& kv : m_folders) n += kv.second.modeLeft ? 1 : 0;
    return n;
}

void FsrFolderFixups::noteKept(const std::string& path, const struct stat& st) {
    if (path.empty() || !S_ISDIR(st.st_mode)) return;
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
        struct stat st;
        const int fd = openFolder(t.first, &recorded, st);
        // Gone or replaced since: not the folder the job kept.
        if (fd < 0) continue;
        const bool moved =
            st.st_mtim.tv_sec != t.second.times[1].tv_sec || st.st_mtim.tv_nsec != t.second.times[1].tv_nsec;
        std::unique_lock<std::mutex> g(m_lock);
        const bool allowed = mayChange(st.st_uid);
        g.unlock();
        if (moved && (!allowed || ::futimens(fd, t.second.times) != 0)) {
            FSR_LOG(-1, "kept folder [%s]: the times it had before the job's writes are not set back (%s)",
                    t.first.c_str(), allowed ? std::strerror(errno) : "not the restore user's");
            ++failed;
        }
        ::close(fd);
    }
    return failed;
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
    // A folder the job keeps (or may keep: nobody but the engine's user can move it or one above
    // it, clRestoreDirCache.h) gets its times through the kept descriptor, when that is still the
    // folder recorded.
    FsrKeptFolder kept;
    if (known && FsrRestorePathGuard::instance().keptFolder(path, kept) && kept.dev == recorded.dev &&
        kept.ino == recorded.ino) {
        std::unique_lock<std::mutex> g(m_lock);
        const bool allowed = mayChange(kept.uid);
        g.unlock();
        if (!allowed) {
            errno = EPERM;
            return false;
        }
        // The kept descriptor is O_PATH: the empty name acts on it. A kernel without that for
        // utimensat answers an error, and the walk below does the work.
        if (::utimensat(kept.dir->fd, "", times, AT_EMPTY_PATH) == 0) return true;
    }
    struct stat st;
    int fd = openFolder(path, known ? &recorded : nullptr, st);
    if (fd < 0) return false;
    bool ok = false;
    int err = 0;
    {
        std::unique_lock<std::mutex> g(m_lock);
        const bool allowed = mayChange(st.st_uid);
        g.unlock();
        if (!allowed) {
            err = EPERM;
        } else if (::futimens(fd, times) == 0) {
            ok = true;
        } else {
            err = errno;
        }
    }
    ::close(fd);
    errno = err;
    return ok;
}
