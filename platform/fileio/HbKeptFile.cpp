#include "fileio/HbKeptFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fileio/HbConfigFile.h"

namespace {

long long toNs(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#ifdef CLOCK_REALTIME_COARSE
// The clock the kernel stamps changes with (or a finer one that never runs behind it).
const clockid_t kStampClock = CLOCK_REALTIME_COARSE;
const long long kClockLagNs = 0;
#else
// A precise clock runs up to a timer tick ahead of the one that stamps changes.
const clockid_t kStampClock = CLOCK_REALTIME;
const long long kClockLagNs = 20LL * 1000 * 1000;
#endif

// The file system's step between two times, as far as one time shows it: a file system that keeps
// whole seconds (or two) leaves the nanoseconds zero, one that keeps microseconds leaves three
// zero digits.
long long stampStepNs(const struct timespec& t) {
    if (t.tv_nsec == 0) return 2000000000LL;
    long long step = 1;
    for (long n = t.tv_nsec; n % 10 == 0; n /= 10) step *= 10;
    return step;
}

// A change made from now on carries a time after t: the stamping clock has left t's step.
bool passed(const struct timespec& t, const struct timespec& now) {
    return toNs(now) - kClockLagNs >= toNs(t) + stampStepNs(t);
}

// The name is there but the process may not reach or open it.
bool refused(int err) { return err == EACCES || err == EPERM; }

const int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The look-up batch open on this thread (0: none), and how deep batches are nested on it. Batch
// numbers are never reused, so a number kept by a file names one batch of one thread.
std::atomic<unsigned long long> g_batches{0};
thread_local unsigned long long t_batch = 0;
thread_local unsigned t_batchDepth = 0;

}  // namespace

HbLookBatch::HbLookBatch() {
    if (t_batchDepth++ == 0) t_batch = g_batches.fetch_add(1) + 1;
}

HbLookBatch::~HbLookBatch() {
    if (--t_batchDepth == 0) t_batch = 0;
}

HbKeptFile::~HbKeptFile() {
    forget();
    release();
}

void HbKeptFile::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    valid_ = false;
    settled_ = false;
    lookedIn_ = 0;
    text_.clear();
}

bool HbKeptFile::sameStamp(const struct stat& st) const {
    return dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size && sameTime(mtime_, st.st_mtim) &&
           sameTime(ctime_, st.st_ctim);
}

void HbKeptFile::record(const struct stat& st, const struct timespec& now) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    ctime_ = st.st_ctim;
    settled_ = passed(st.st_mtim, now) && passed(st.st_ctim, now);
    if (settled_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HbKeptFile::State HbKeptFile::refresh(const std::string& path, bool noFollow, size_t maxBytes) {
    const unsigned long long batch = t_batch;
    if (batch != 0 && valid_ && lookedIn_ == batch && path == path_ && noFollow == noFollow_) return State::Unchanged;
    const State state = look(path, noFollow, maxBytes);
    if (valid_) lookedIn_ = batch;
    return state;
}

HbKeptFile::State HbKeptFile::look(const std::string& path, bool noFollow, size_t maxBytes) {
    // Taken before the look at the file: a change after that look carries a later time.
    struct timespec now;
    ::clock_gettime(kStampClock, &now);
    if (valid_ && (path != path_ || noFollow != noFollow_)) forget();
    const bool mayHold = heldFd_ >= 0 && path == heldPath_ && noFollow == heldNoFollow_;
    struct stat st;
    if ((noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
        const int err = errno;
        if (mayHold && refused(err)) return refreshHeld(maxBytes, now);
        forget();
        errno = err;
        return State::Unreadable;
    }
    if (valid_ && sameStamp(st)) {
        if (settled_) return State::Unchanged;
        std::string current;
        if (fd_ >= 0 && HbReadWholeFd(fd_, static_cast<size_t>(st.st_size), maxBytes, current)) {
            const bool same = current == text_;
            if (!same) text_.swap(current);
            record(st, now);
            return same ? State::Unchanged : State::Changed;
        }
    }
    forget();
    // Without blocking: a FIFO at the name would hold the reader for ever.
    const int fd = ::open(path.c_str(), kOpenFlags | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        const int err = errno;
        // The held file itself, which the name no longer lets this process open.
        if (mayHold && refused(err) && st.st_dev == heldDev_ && st.st_ino == heldIno_)
            return refreshHeld(maxBytes, now);
        errno = err;
        return State::Unreadable;
    }
    struct stat opened;
    std::string text;
    int err = 0;
    if (::fstat(fd, &opened) != 0)
        err = errno;
    else if (!S_ISREG(opened.st_mode))
        err = EINVAL;
    else if (!HbReadWholeFd(fd, static_cast<size_t>(opened.st_size), maxBytes, text))
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return State::Unreadable;
    }
    fd_ = fd;
    path_ = path;
    noFollow_ = noFollow;
    text_.swap(text);
    valid_ = true;
    record(opened, now);
    return State::Changed;
}

HbKeptFile::State HbKeptFile::refreshHeld(size_t maxBytes, const struct timespec& now) {
    struct stat st;
    if (::fstat(heldFd_, &st) != 0) {
        const int err = errno;
        forget();
        errno = err;
        return State::Unreadable;
    }
    if (valid_ && path_ == heldPath_ && noFollow_ == heldNoFollow_ && settled_ && sameStamp(st))
        return State::Unchanged;
    std::string text;
    if (!HbReadWholeFd(heldFd_, static_cast<size_t>(st.st_size), maxBytes, text)) {
        const int err = errno;
        forget();
        errno = err;
        return State::Unreadable;
    }
    const bool same = valid_ && path_ == heldPath_ && text == text_;
    // The held descriptor serves the byte compare while the file is not settled.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    text_.swap(text);
    path_ = heldPath_;
    noFollow_ = heldNoFollow_;
    valid_ = true;
    record(st, now);
    return same ? State::Unchanged : State::Changed;
}

bool HbKeptFile::hold(const std::string& path, bool noFollow, size_t maxBytes) {
    release();
    const int fd = ::open(path.c_str(), kOpenFlags | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return false;
    }
    heldFd_ = fd;
    heldPath_ = path;
    heldNoFollow_ = noFollow;
    heldDev_ = st.st_dev;
    heldIno_ = st.st_ino;
    // What is kept from now on is what the held descriptor reads.
    forget();
    struct timespec now;
    ::clock_gettime(kStampClock, &now);
    if (refreshHeld(maxBytes, now) == State::Unreadable) {
        err = errno;
        release();
        errno = err;
        return false;
    }
    return true;
}

void HbKeptFile::release() {
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
    heldPath_.clear();
}
