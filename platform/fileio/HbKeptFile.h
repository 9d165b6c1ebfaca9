// The text of a file that the agent reads by name again and again (settings, a job's task), kept
// while the file stays as it was read, so that a look-up costs one stat instead of an open, a read
// and a parse.
//
// A change shows in the file's identity, size or times, with one exception: the kernel stamps a
// change with a clock that moves in steps (a timer tick, or the file system's own granularity), so
// a change made in the same step as the read can carry the times of the content read. While the
// clock has not yet passed that step, the file is kept open and its bytes are compared with the
// text kept at each look-up (one pread); after that, the times alone tell.
//
// A process that goes on as another user (a restore as that user) may no longer reach a file it
// read before: hold() keeps a descriptor of the file opened while it still could, and a refresh
// that the name then refuses reads through that descriptor.
//
// Look-ups that belong together (the settings and task options one step of the job reads at one
// moment) may share one look: see HbLookBatch.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

class HbKeptFile {
public:
    enum class State { Unchanged, Changed, Unreadable };

    HbKeptFile() = default;
    ~HbKeptFile();
    HbKeptFile(const HbKeptFile&) = delete;
    HbKeptFile& operator=(const HbKeptFile&) = delete;

    // Looks at the regular file at path (a FIFO or device is unreadable; with noFollow so is a
    // symbolic link) and answers whether its text differs from the text kept, reading it again when
    // it does. Unreadable also when it is missing or larger than maxBytes; the text is then empty.
    // Not thread-safe: the caller serialises.
    // Within an HbLookBatch of the calling thread that already looked at this path, answers Unchanged
    // without a new look.
    State refresh(const std::string& path, bool noFollow, size_t maxBytes = size_t(64) << 20);
    const std::string& text() const { return text_; }
    // Drops what is kept: the next refresh reads the file. A held descriptor stays.
    void forget();

    // Opens the regular file at path now and keeps the descriptor until release(): from then on a
    // refresh of that path that the name refuses (EACCES, EPERM: the process acts as a user who
    // may not reach the file) reads the file through it, a change made to the file itself
    // included. A name that leads to another file by then is not read through it. Also reads the
    // file as refresh does. False (errno set) when the file cannot be opened or read now.
    bool hold(const std::string& path, bool noFollow, size_t maxBytes = size_t(64) << 20);
    void release();

private:
    State look(const std::string& path, bool noFollow, size_t maxBytes);
    bool sameStamp(const struct stat& st) const;
    void record(const struct stat& st, const struct timespec& now);
    // The refresh through the held descriptor.
    State refreshHeld(size_t maxBytes, const struct timespec& now);

    bool valid_ = false;
    bool settled_ = false;  // the clock has passed the step of the file's last change
    bool noFollow_ = false;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {0, 0}, ctime_ = {0, 0};
    int fd_ = -1;  // open while not settled
    std::string text_;
    int heldFd_ = -1;
    std::string heldPath_;
    bool heldNoFollow_ = false;
    dev_t heldDev_ = 0;
    ino_t heldIno_ = 0;
    unsigned long long lookedIn_ = 0;  // the look-up batch whose look found text_ (0: none)
};

// Look-ups that belong together: the settings and task options that one step of the job reads at
// one moment, each through its own object and call. While a batch is open on a thread, a kept file
// that this thread already looked at within it is taken as that look found it: the file is looked
// at (stat, and while its last change is recent, its bytes compared) once per batch instead of
// once per look-up. A change made meanwhile is seen by the first look-up after the batch, and a
// file dropped or switched by its reader (a settings write through HBPlatformInfo, another
// settings file) is looked at again at once. A batch opened inside another joins it. Open one only
// around steps that wait for nothing (no message, lock or mount) and that change the files read
// only through their readers.
class HbLookBatch {
public:
    HbLookBatch();
    ~HbLookBatch();
    HbLookBatch(const HbLookBatch&) = delete;
    HbLookBatch& operator=(const HbLookBatch&) = delete;
};
