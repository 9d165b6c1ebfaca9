// Waits for what a test's threads, children and programs do, never for a length of time: a child's
// end, a change in a folder, another thread asleep in the wait under test. Every wait has a bound
// that only a hang reaches: a safety net, not the way a wait ends.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Far beyond what any load makes of a few milliseconds of work, far below a test's own time limit.
constexpr std::chrono::seconds kFsrHangBound{120};

// Waits for child pid to end and reaps it; *status (may be null) as waitpid gives it. A child still
// running after bound is killed and reaped, and the answer is false.
bool FsrAwaitChildEnd(pid_t pid, int* status, std::chrono::milliseconds bound = kFsrHangBound);

// Watches folders (inotify) for changes of their entries: created, written, closed after writing,
// moved, removed or given other attributes. A folder that does not exist yet is watched from the
// first check after it appears; list the folders from one that exists down to the one that
// matters (each one's appearance is then an event of the one above it).
class FsrFolderWatch {
public:
    // Reads are left out: a check that reads the folder or a file in it must not wake itself.
    static constexpr uint32_t kChanges =
        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;

    explicit FsrFolderWatch(std::vector<std::string> folders, uint32_t events = kChanges);
    ~FsrFolderWatch();
    FsrFolderWatch(const FsrFolderWatch&) = delete;
    FsrFolderWatch& operator=(const FsrFolderWatch&) = delete;

    // Wakes the wait also when child pid ends (a pidfd; a child that ends makes no change in a
    // folder), so that a check that the child has ended is made at once.
    void wakeOnEndOf(pid_t pid);
    // Checks done() now and after every event; true as soon as it holds, false when it still does
    // not after bound.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = kFsrHangBound);
    // Events of these kinds on the entry `name` seen so far (watch IN_CLOSE_NOWRITE too to count a
    // program's looks at a file).
    size_t seen(const std::string& name, uint32_t events) const;

private:
    void watchWhatExists();
    void readEvents();

    int m_fd;
    int m_childFd = -1;
    uint32_t m_events;
    std::vector<std::string> m_folders;
    std::vector<bool> m_watched;
    std::vector<std::pair<std::string, uint32_t>> m_seen;  // entry name, event kind
};

// The kernel's id of the calling thread.
pid_t FsrThreadId();

// Waits until thread tid of this process sleeps in the kernel: for a test that must act only once
// another thread is blocked in the wait under test (a thread that says it is about to wait and then
// sleeps is in that wait). False when it never slept within bound.
bool FsrAwaitThreadAsleep(pid_t tid, std::chrono::milliseconds bound = kFsrHangBound);
