// The file systems a job writes into, made durable before the job reports its end. A file's data
// and its times reach the disk on the file system's own schedule: a power cut shortly after a job
// that set a file's archived times can leave an empty file with those times at the name. One
// syncfs per file system at the end costs far less than an fsync per file and keeps the promise
// that what a finished job reports restored is on disk.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

struct HbDirHandle;

class FsrDurableFileSystems {
public:
    FsrDurableFileSystems() = default;
    ~FsrDurableFileSystems();
    FsrDurableFileSystems(const FsrDurableFileSystems&) = delete;
    FsrDurableFileSystems& operator=(const FsrDurableFileSystems&) = delete;

    // The job writes into the folder dir: its file system is flushed at the end. Cheap once a
    // handle was noted (its holders share the answer).
    void note(const HbDirHandle& dir);
    // Flushes every noted file system (syncfs; the whole machine's where no descriptor of one
    // could be kept) and forgets them. False, *why naming the failures, when some could not be
    // flushed. Safe to call again: only file systems noted since are flushed.
    bool flush(std::string* why);

private:
    mutable std::mutex m_lock;
    std::map<dev_t, int> m_fds;  // a descriptor on each file system, -1 where none could be kept
};
