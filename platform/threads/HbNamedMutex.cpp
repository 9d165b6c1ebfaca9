/*
 * Holds a cross-process lock as an exclusive flock() on a file inside a checked folder. The
 * constructor does all the path work: it picks the folder, turns the name into a file name, checks
 * the folder, then opens the file relative to the folder's descriptor. m_fd is set only after the
 * last check passes; until then it stays -1 with the reason in m_lastError, and lock() and
 * unlock() return false. Both forms of lock() take the file through takeFlock(), which a test can
 * redirect.
 */
#include "threads/HbNamedMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FsrFd.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "sys/FsrTrust.h"
#include "threads/FsrClock.h"

namespace {

constexpr const char* kDefaultLockDir = "/run/fsrestore";
// Poll step of a timed wait (nominal milliseconds).
constexpr unsigned long kPollStepMs = 100;

std::atomic<int (*)(int, int)> g_flock{nullptr};

int takeFlock(int fd, int operation) {
    // Loaded once, so a hook cleared by another thread between the test and the call cannot be
    // called as null.
    int (*fn)(int, int) = g_flock.load();
    return fn ? fn(fd, operation) : ::flock(fd, operation);
}

// Different names can end up as one lock: "a/b" and "a_b" both give "a_b". Null or empty gives
// "_", and ".." gives "_..".
std::string safeName(const char* name) {
    std::string out = name ? name : "";
    for (char& c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) c = '_';
    }
    // "." and ".." as whole names would still name a directory.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "_" + out;
    return out;
}

// Opens the lock folder (made 0700 when missing); -1 with *why when it cannot be trusted. The
// folder is named by the settings: its parents are walked through trusted folders only, and the
// folder itself is never a symbolic link.
int openLockFolder(const std::string& dir, std::string* why) {
    // "/run/fsrestore" splits into parent "/run" and leaf "fsrestore". "/" alone is refused
    // because nothing follows its slash.
    const size_t slash = dir.rfind('/');
    if (dir.empty() || dir[0] != '/' || slash == std::string::npos || slash + 1 == dir.size()) {
        *why = "lock folder " + dir + " is not an absolute path of a folder";
        return -1;
    }
    std::string parentWhy;
    FsrFd parent(HbOpenTrustedFolder(slash == 0 ? "/" : dir.substr(0, slash), false, 0, &parentWhy));
    if (parent.fd < 0) {
        *why = "lock folder " + dir + ": " + parentWhy;
        return -1;
    }
    const std::string leaf = dir.substr(slash + 1);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opening relative to the checked parent means the path is not walked a second time, when it
    // could lead elsewhere.
    int dfd = ::openat(parent.fd, leaf.c_str(), flags);
    if (dfd < 0 && errno == ENOENT) {
        // EEXIST means another process made the folder in the meantime; the second open and the
        // checks below then decide whether it is usable.
        if (::mkdirat(parent.fd, leaf.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            *why = "cannot make lock folder " + dir + ": " + std::strerror(errno);
            return -1;
        }
        dfd = ::openat(parent.fd, leaf.c_str(), flags);
    }
    if (dfd < 0) {
        *why = "lock folder " + dir + " (not a folder, or a symbolic link): " + std::strerror(errno);
        return -1;
    }
    // Examined through the descriptor, so the folder that passes is the very one returned.
    struct stat st;
    if (::fstat(dfd, &st) != 0) {
        *why = "cannot examine lock folder " + dir + ": " + std::strerror(errno);
        ::close(dfd);
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || !FsrTrustedOwnerAndMode(st)) {
        *why = "lock " + HbUntrustedFolderText(dir, st);
        ::close(dfd);
        return -1;
    }
    return dfd;
}

}  // namespace

void HbNamedMutex::setFlockForTest(int (*fn)(int, int)) { g_flock.store(fn); }

std::string HbNamedMutex::defaultDirectory() {
    HBPlatformInfo settings;
    std::string dir;
    if (settings.getString("Sync", "dLockDir", dir) == 0 || dir.empty()) dir = kDefaultLockDir;
    return dir;
}

HbNamedMutex::HbNamedMutex(const char* name, const char* directory) {
    // An empty directory counts as none given. Trailing slashes are cut afterwards because
    // openLockFolder() refuses a path that ends in one.
    std::string dir = directory && *directory ? std::string(directory) : defaultDirectory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string leaf = safeName(name) + ".lock";
    m_path = dir + "/" + leaf;
    int dfd = openLockFolder(dir, &m_lastError);
    if (dfd < 0) return;
    // O_NONBLOCK keeps the open from hanging on a special file of that name, which the S_ISREG
    // check below then refuses.
    int fd = ::openat(dfd, leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(dfd);
    if (fd < 0) {
        m_lastError = "open " + m_path + ": " + std::strerror(err);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        m_lastError = "fstat " + m_path + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    // A lock file planted by another user is not trusted.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        m_lastError = "lock file " + m_path + " is not a regular file owned by root or this user";
        ::close(fd);
        return;
    }
    m_fd = fd;
}

HbNamedMutex::~HbNamedMutex() {
    unlock();
    if (m_fd >= 0) ::close(m_fd);
}

bool HbNamedMutex::lock() {
    if (m_fd < 0) return false;
    // Takes are not counted: after two calls of lock(), a single unlock() frees the file.
    if (m_locked) return true;
    m_failed = false;
    // A signal can interrupt the blocking call, so EINTR just tries again.
    while (takeFlock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            m_failed = true;
            m_lastError = "flock " + m_path + ": " + std::strerror(errno);
            return false;
        }
    }
    m_locked = true;
    return true;
}

bool HbNamedMutex::lock(unsigned long timeoutMs) {
    if (m_fd < 0) return false;
    if (m_locked) return true;
    // Fixed once before the loop, so time spent in the attempts counts against the limit too.
    const auto deadline = FsrClock::realDeadlineMs(timeoutMs);
    // A lock file offers no timed wait: poll in steps of a tenth of a nominal second, at least a
    // real millisecond and never past the deadline.
    const std::chrono::nanoseconds step = std::max<std::chrono::nanoseconds>(
        FsrClock::toReal(std::chrono::milliseconds(kPollStepMs)), std::chrono::milliseconds(1));
    m_failed = false;
    for (;;) {
        // Tried before the clock is looked at, so a timeout of 0 still makes one attempt.
        if (takeFlock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_locked = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_failed = true;
            m_lastError = "flock " + m_path + ": " + std::strerror(errno);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        // m_failed stays false here, which is how a caller tells a time-out from a take that
        // cannot succeed.
        if (now >= deadline) {
            m_lastError = "timed out waiting for " + m_path;
            return false;
        }
        // At scale 1 a timeout of 250 ms tries at about 0, 100, 200 and 250 ms, the last sleep
        // being cut to 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, step));
    }
}

bool HbNamedMutex::unlock() {
    if (m_fd < 0 || !m_locked) return false;
    flock(m_fd, LOCK_UN);
    m_locked = false;
    return true;
}
