#include "threads/HbNamedMutex.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "threads/FsrClock.h"

namespace {

std::mutex g_dirLock;
std::string g_defaultDir;  // empty: "/tmp"

std::string safeName(const char* name) {
    std::string out = name ? name : "";
    for (char& c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) c = '_';
    }
    // "." and ".." as whole names would still name a directory.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "_" + out;
    return out;
}

}  // namespace

void HbNamedMutex::setDefaultDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> g(g_dirLock);
    g_defaultDir = directory;
}

std::string HbNamedMutex::defaultDirectory() {
    std::lock_guard<std::mutex> g(g_dirLock);
    return g_defaultDir.empty() ? std::string("/tmp") : g_defaultDir;
}

HbNamedMutex::HbNamedMutex(const char* name, const char* directory) {
    std::string dir = directory && *directory ? std::string(directory) : defaultDirectory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    m_path = dir + "/" + safeName(name) + ".lock";
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        m_lastError = "open " + m_path + ": " + std::strerror(errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        m_lastError = "fstat " + m_path + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    // A lock file planted by another user in a shared directory is not trusted.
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
    if (m_locked) return true;
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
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
    auto deadline = FsrClock::realDeadlineMs(timeoutMs);
    for (;;) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_locked = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = "flock " + m_path + ": " + std::strerror(errno);
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            m_lastError = "timed out waiting for " + m_path;
            return false;
        }
        // Poll in short real-time steps: a lock file offers no timed wait.
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                  std::chrono::milliseconds(5));
        std::this_thread::sleep_for(step);
    }
}

bool HbNamedMutex::unlock() {
    if (m_fd < 0 || !m_locked) return false;
    flock(m_fd, LOCK_UN);
    m_locked = false;
    return true;
}
