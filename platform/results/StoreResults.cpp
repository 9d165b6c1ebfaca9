#include "results/StoreResults.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FsrMessageIds.h"
#include "config/HBPlatformInfo.h"
#include "events/EvEvent.h"
#include "fileio/HbConfigFile.h"
#include "TqStringHelpers.h"
#include "threads/FsrClock.h"
#include "util/FXFile.h"

namespace {

// The write window of the store's file: a write per line would cost a system call per item.
constexpr size_t kWindowBytes = 64 * 1024;
constexpr int64_t kWindowMs = 1000;
// Lines kept for a later write while writes fail.
constexpr size_t kKeptBytes = 16 * kWindowBytes;
// Room made at once for a window and the line that fills it, once a job's lines pass a few pages:
// a window grown line by line would be copied into a new block at every doubling, each touching
// memory of its own, while a job of a few lines needs no more than they take.
constexpr size_t kWindowRoom = kWindowBytes + 16 * 1024;
constexpr size_t kWindowRoomAfter = 4 * 1024;

}  // namespace

StoreResults::StoreResults(unsigned int fleetNumber, long long jobId, bool create, const char* directory)
    : create_(create) {
    if (directory && *directory) {
        directory_ = directory;
    } else {
        HBPlatformInfo info;
        std::string root;
        if (info.getString("FleetClient", "dJOBRESULTSDIR", root) && !root.empty()) {
            char tail[96];
            std::snprintf(tail, sizeof tail, "/HB_JobResults/%u/0/%lld", fleetNumber, jobId);
            directory_ = root + tail;
        }
    }
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

StoreResults::~StoreResults() {
    closeFile();
    if (folderFd_ >= 0) ::close(folderFd_);
}

std::string StoreResults::fileName(ResultsFile kind, bool raw) {
    std::string name = kind == RESULTS_RESTORE ? "RestoreResults" : "Results" + std::to_string(static_cast<int>(kind));
    return name + (raw ? "Raw.txt" : ".txt");
}

// The results folder is named by the configuration: it is walked from "/" through trusted folders
// only (its missing folders made there with 0700 where the store creates), never through a link an
// untrusted user could have put there. Nobody but root or the agent's user can move a folder that
// walk trusted, so the descriptor stands for the folder for as long as the store lives, and each
// later file there costs one open instead of a walk.
int StoreResults::holdFolderLocked(std::string* why) {
    if (folderFd_ >= 0) return 0;
    if (directory_.empty()) {
        if (why) *why = "no results folder is configured";
        return ENOENT;
    }
    std::string ignored;
    folderFd_ = HbOpenTrustedFolder(directory_, create_, 0700, why ? why : &ignored);
    return folderFd_ >= 0 ? 0 : (errno ? errno : EIO);
}

int StoreResults::heldFolder(std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int rc = holdFolderLocked(why);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return folderFd_;
}

int StoreResults::openInFolder(const std::string& name, int flags, mode_t mode, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int rc = holdFolderLocked(why);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const int fd = HbOpenTrustedFileAt(folderFd_, name, flags, mode, why);
    if (fd < 0 && why) {
        const int err = errno;
        *why += " in folder [" + directory_ + "]";
        errno = err;
    }
    return fd;
}

int StoreResults::openRaw(ResultsFile kind, std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int rc = holdFolderLocked(nullptr);
    if (rc != 0) return rc;
    path = directory_ + "/" + fileName(kind, true);
    return 0;
}

int StoreResults::openFile(ResultsFile kind, bool create, bool append, bool exclusive) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) return EBUSY;
    std::string why;
    const int rc = holdFolderLocked(&why);
    if (rc != 0) return rc;
    int flags = O_WRONLY | O_APPEND | (create ? O_CREAT : 0) | (exclusive ? O_CREAT | O_EXCL : append ? 0 : O_TRUNC);
    fd_ = HbOpenTrustedFileAt(folderFd_, fileName(kind, false), flags, 0600, &why);
    pending_.clear();
    return fd_ >= 0 ? 0 : errno;
}

int StoreResults::appendLocked(const char* head, size_t headLen, const char* line) {
    if (fd_ < 0) return EBADF;
    const int64_t nowMs = FsrClock::nowMs();
    if (pending_.empty()) pendingSinceMs_ = nowMs;
    if (pending_.size() >= kWindowRoomAfter && pending_.capacity() < kWindowBytes) pending_.reserve(kWindowRoom);
    // The line goes straight into the window, its breaks made visible.
    pending_.append(head, headLen);
    restoreOutTranslateAppend(pending_, line);
    pending_ += '\n';
    if (pending_.size() >= kWindowBytes || nowMs - pendingSinceMs_ >= kWindowMs) return flushLocked();
    return 0;
}

int StoreResults::flushLocked() {
    if (pending_.empty()) return 0;
    const ssize_t want = static_cast<ssize_t>(pending_.size());
    const ssize_t done = FXFile::WriteAll(fd_, pending_.data(), pending_.size());
    if (done == want) {
        pending_.clear();
        return 0;
    }
    const int rc = errno ? errno : EIO;
    // What did not reach the file stays in the window for the next write; a file that keeps
    // failing loses its oldest lines only beyond a bound.
    pending_.erase(0, done > 0 ? static_cast<size_t>(done) : 0);
    if (pending_.size() > kKeptBytes) {
        size_t cut = pending_.find('\n', pending_.size() - kKeptBytes);
        pending_.erase(0, cut == std::string::npos ? pending_.size() : cut + 1);
    }
    pendingSinceMs_ = FsrClock::nowMs();
    return rc;
}

int StoreResults::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return 0;
    return flushLocked();
}

int StoreResults::putLine(const char* line, bool /*more*/) {
    if (!line) return EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    return appendLocked("", 0, line);
}

int StoreResults::setRestoreStatusOnObject(const char* line, int status, bool /*more*/) {
    if (!line) return EINVAL;
    char head[16];
    char* end = std::to_chars(head, head + sizeof head - 1, status).ptr;
    *end++ = ' ';
    std::lock_guard<std::mutex> lock(mutex_);
    return appendLocked(head, static_cast<size_t>(end - head), line);
}

std::string StoreResults::detailBrackets(int status, const std::string& detail) {
    const bool restored = status == 5 || status == 14 || status == 15;
    char lead[256] = {};
    EvEvent::evPrintf(restored ? FSR_MSG_ID_RESULT_NOTE : FSR_MSG_ID_RESULT_DETAIL, lead, sizeof lead - 1, 0);
    return std::string(" [ ") + lead + "  " + detail + "  ] ";
}

int StoreResults::closeFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return 0;
    int rc = flushLocked();
    if (::fsync(fd_) != 0 && errno != EINVAL && rc == 0) rc = errno;
    if (::close(fd_) != 0 && rc == 0) rc = errno;
    fd_ = -1;
    return rc;
}
