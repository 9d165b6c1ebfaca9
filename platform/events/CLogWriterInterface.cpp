#include "events/CLogWriterInterface.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"

namespace {

const char kLogFileName[] = "hbcl.log";
const char kPerformanceFileName[] = "PerformanceMetrics.log";

// A file of the log directory, kept open from its first write: a process that later runs with
// another user's ids (a restore as that user) goes on writing through the descriptor, so nobody
// else needs rights on the folder or the file.
struct KeptLog {
    const char* name;
    int fd = -1;
    dev_t dev = 0;  // what fd is: a name that no longer leads there was rotated away
    ino_t ino = 0;
};

std::mutex g_mutex;  // guards everything below
std::string g_dirOverride;
int g_levelOverride = -2;  // below -1: take the level from the settings
// Generations the cache below was built from; atomics so the level test needs no lock while
// nothing changed.
std::atomic<unsigned long> g_seenGeneration{0};
std::atomic<unsigned long> g_overrideGen{1}, g_seenOverrideGen{0};
std::atomic<int> g_level{0};
std::string g_dir;
KeptLog g_log{kLogFileName};  // hbcl.log, fd -1 for standard error
KeptLog g_performance{kPerformanceFileName};
std::string g_refusedDir;  // a log folder found untrusted: not walked again for every line
std::atomic<long long> g_jobId{0};

void closeLocked(KeptLog& log) {
    if (log.fd >= 0) ::close(log.fd);
    log.fd = -1;
}

// Re-reads directory and level when the settings or the overrides changed. Caller holds g_mutex.
void refreshLocked() {
    unsigned long gen = HBPlatformInfo::settingsGeneration();
    unsigned long ogen = g_overrideGen.load();
    if (gen == g_seenGeneration.load() && ogen == g_seenOverrideGen.load()) return;
    HBPlatformInfo info;
    std::string dir = g_dirOverride;
    if (dir.empty()) info.getString("EventManager", "dEVLOGDIR", dir);
    long long level = 0;
    if (g_levelOverride >= -1)
        level = g_levelOverride;
    else if (!info.getNumber("EventManager", "nLOGLEVEL", &level))
        level = 0;
    g_level.store(static_cast<int>(level));
    if (dir != g_dir) {
        closeLocked(g_log);
        closeLocked(g_performance);
        g_dir = dir;
        g_refusedDir.clear();
    }
    g_seenOverrideGen.store(ogen);
    g_seenGeneration.store(gen);  // last: a reader that sees it sees the level too
}

// Opens the file when it is not open, or again when it was removed or renamed away (rotation).
// A name the process may not look at (it runs as another user now) says nothing of a rotation:
// the open descriptor stays. Caller holds g_mutex.
void ensureOpenLocked(KeptLog& log) {
    if (g_dir.empty()) return;
    std::string path = g_dir + "/" + log.name;
    if (log.fd >= 0) {
        struct stat named;
        if (::stat(path.c_str(), &named) == 0) {
            if (named.st_ino == log.ino && named.st_dev == log.dev) return;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return;
        }
        closeLocked(log);
    }
    if (g_dir == g_refusedDir) return;
    std::string why;
    log.fd = HbOpenTrustedFile(path, O_WRONLY | O_APPEND | O_CREAT, 0640, &why);
    struct stat opened;
    if (log.fd >= 0 && ::fstat(log.fd, &opened) != 0) closeLocked(log);
    if (log.fd >= 0) {
        log.dev = opened.st_dev;
        log.ino = opened.st_ino;
    }
    if (log.fd < 0 && errno != ENOENT) {
        // Said once, where the lines now go.
        g_refusedDir = g_dir;
        const std::string text = "log file not written: " + why + "\n";
        ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
        (void)w;
    }
}

void writeAllLocked(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The process and thread ids of the line, asked once per thread: a fork makes the child ask again.
std::atomic<unsigned> g_forks{0};
struct Ids {
    unsigned forks = ~0u;
    int pid = 0;
    long tid = 0;
};
const Ids& currentIds() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
        return true;
    }();
    (void)registered;
    static thread_local Ids ids;
    const unsigned forks = g_forks.load();
    if (ids.forks != forks) {
        ids.pid = static_cast<int>(::getpid());
        ids.tid = static_cast<long>(::syscall(SYS_gettid));
        ids.forks = forks;
    }
    return ids;
}

bool cacheCurrent() {
    return HBPlatformInfo::settingsGeneration() == g_seenGeneration.load() &&
           g_overrideGen.load() == g_seenOverrideGen.load();
}

// Copies src into dst (capacity cap) turning line breaks into visible marks; answers the length.
size_t appendEscaped(char* dst, size_t cap, const char* src) {
    size_t n = 0;
    for (; *src && n < cap; ++src) {
        const char* mark = nullptr;
        if (*src == '\n')
            mark = "<LF>";
        else if (*src == '\r')
            mark = "<CR>";
        if (!mark) {
            dst[n++] = *src;
            continue;
        }
        size_t ml = std::strlen(mark);
        if (n + ml > cap) break;
        std::memcpy(dst + n, mark, ml);
        n += ml;
    }
    return n;
}

}  // namespace

CLogWriterInterface& CLogWriterInterface::instance() {
    static CLogWriterInterface writer;
    return writer;
}

bool CLogWriterInterface::isLevelEnabled(int level) {
    if (level <= -1) return true;
    if (!cacheCurrent()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        refreshLocked();
    }
    return level <= g_level.load();
}

void CLogWriterInterface::write(int level, const char* function, int line, long long jobId, int reserved,
                                const char* format, ...) {
    // Callers log a failure before they act on its errno: writing the line must not change it.
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    vwrite(level, function, line, jobId, reserved, format, args);
    va_end(args);
    errno = savedErrno;
}

void CLogWriterInterface::vwrite(int level, const char* function, int line, long long jobId, int /*reserved*/,
                                 const char* format, va_list args) {
    if (!format) return;
    char message[kMaxMessage + 1];
    int len = std::vsnprintf(message, sizeof message, format, args);
    if (len < 0) return;
    if (len > kMaxMessage) std::memcpy(message + kMaxMessage - 3, "...", 4);

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tmv;
    ::localtime_r(&tv.tv_sec, &tmv);
    // Prefix, escaped message and the line feed; the escaping can grow the message fourfold.
    static constexpr size_t kCap = 512 + 4 * kMaxMessage + 2;
    static thread_local char out[kCap];
    const Ids& ids = currentIds();
    int pre = std::snprintf(out, 512, "%04d/%02d/%02d %02d:%02d:%02d.%03ld %d %ld %lld %d %.200s:%d ",
                            tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                            static_cast<long>(tv.tv_usec / 1000), ids.pid, ids.tid, jobId, level,
                            function ? function : "?", line);
    if (pre < 0) return;
    size_t n = static_cast<size_t>(pre < 511 ? pre : 511);
    n += appendEscaped(out + n, kCap - n - 1, message);
    out[n++] = '\n';

    std::lock_guard<std::mutex> lock(g_mutex);
    refreshLocked();
    ensureOpenLocked(g_log);
    // Without a log directory, or when it cannot be written, the line goes to standard error.
    writeAllLocked(g_log.fd >= 0 ? g_log.fd : STDERR_FILENO, out, n);
}

void CLogWriterInterface::writePerformance(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    refreshLocked();
    if (g_dir.empty()) {
        writeAllLocked(STDERR_FILENO, text.data(), text.size());
        return;
    }
    ensureOpenLocked(g_performance);
    if (g_performance.fd >= 0) writeAllLocked(g_performance.fd, text.data(), text.size());
}

void CLogWriterInterface::openLogFiles(bool performance) {
    std::lock_guard<std::mutex> lock(g_mutex);
    refreshLocked();
    ensureOpenLocked(g_log);
    if (performance) ensureOpenLocked(g_performance);
}

void CLogWriterInterface::setLogDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dirOverride = dir;
    g_overrideGen.fetch_add(1);
}

void CLogWriterInterface::setLevel(int level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_levelOverride = level;
    g_overrideGen.fetch_add(1);
}

void CLogWriterInterface::setJobId(long long jobId) { g_jobId.store(jobId); }
long long CLogWriterInterface::getJobId() { return g_jobId.load(); }

std::string CLogWriterInterface::logDirectory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    refreshLocked();
    return g_dir;
}

std::string CLogWriterInterface::logFilePath() {
    std::lock_guard<std::mutex> lock(g_mutex);
    refreshLocked();
    // A refused folder sends the lines to standard error: naming its file would point the reader at
    // a log that was never written.
    if (g_dir.empty() || g_dir == g_refusedDir) return std::string();
    return g_dir + "/" + kLogFileName;
}
