/*
 * Holds a job back while a hook file exists in a configurable directory. WaitForHookFile polls
 * CheckHookFile and succeeds as soon as the file is absent. A refused file ends the wait at once
 * with an error, and an honoured one that outlasts the deadline gives a timeout. The directory and
 * the poll interval are process-wide settings.
 */
#include "util/FXMisc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/FXErrorUtil.h"
#include "util/FXPath.h"

namespace {

// ErrorWin32 turns these into HRESULTs: 5 gives 0x80070005, 87 gives 0x80070057 and 1460 gives
// 0x800705B4.
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidParameter = 87;
constexpr int32_t kErrorTimeout = 1460;

// Guards g_hookDirectory; g_pollMs is atomic and needs no lock.
std::mutex g_hookLock;
std::string g_hookDirectory = "/tmp";
std::atomic<int64_t> g_pollMs{1000};

}  // namespace

void FXMisc::SetHookDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hookDirectory = directory;
}

std::string FXMisc::GetHookDirectory() {
    std::lock_guard<std::mutex> guard(g_hookLock);
    return g_hookDirectory;
}

void FXMisc::SetHookPollInterval(std::chrono::milliseconds interval) {
    // At least 1 ms, so that the wait loop does not spin.
    g_pollMs.store(interval.count() > 0 ? interval.count() : 1);
}

FXMisc::EHookState FXMisc::CheckHookFile(const std::string& path, std::string* reason) {
    auto refuse = [reason](const char* why) {
        if (reason) *reason = why;
        return eHookRefused;
    };
    // O_NONBLOCK: opening a FIFO planted under the hook's name must not block.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return eHookAbsent;
        if (errno == ELOOP) return refuse("is a symbolic link");
        return refuse("cannot be opened");
    }
    struct stat st;
    // The descriptor is examined, not the path, so type and owner belong to the very file that was
    // opened.
    const int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) return refuse("cannot be examined");
    if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
    if (st.st_uid != 0 && st.st_uid != geteuid()) return refuse("is owned by another user");
    return eHookHonoured;
}

CTqError FXMisc::WaitForHookFile(const char* name, uint32_t jobId, uint32_t maxWaitSeconds) {
    // The name must be a single component, or the joined path could leave the hook directory.
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrorInvalidParameter, "Job [%u]: invalid hook name [%s]",
                                       jobId, name ? name : "");
    // Read once: a later SetHookDirectory does not move a wait in progress, whereas the poll
    // interval is loaded again each round.
    std::string path = GetHookDirectory();
    FXPath::Append(path, name);
    const auto bound = std::chrono::seconds(maxWaitSeconds ? maxWaitSeconds : kDefaultHookWaitSeconds);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::string reason;
        switch (CheckHookFile(path, &reason)) {
        case eHookAbsent: return CTqError::Success();
        case eHookRefused:
            return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrorAccessDenied,
                                           "Job [%u]: hook file [%s] ignored: it %s", jobId, path.c_str(),
                                           reason.c_str());
        case eHookHonoured: break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrorTimeout,
                                           "Job [%u]: hook file [%s] still present after %lld s", jobId, path.c_str(),
                                           static_cast<long long>(bound.count()));
        auto slice =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(g_pollMs.load()));
        // With 300 ms left and a 1000 ms interval the sleep is 300 ms, after which the file is
        // checked once more before the timeout is declared.
        if (slice > deadline - now) slice = deadline - now;
        std::this_thread::sleep_for(slice);
    }
}
