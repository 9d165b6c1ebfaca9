/*
 * Keeps one descriptor per device number, opened at the first folder noted there, until a flush
 * takes the whole map, syncs each entry and closes it. The lock guards the map but is not held
 * during the syncing, so a file system entered after the swap waits for the next flush.
 */
#include "objects/FsrDurableFileSystems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "events/CLogWriterInterface.h"
#include "fileio/HbPathWalk.h"
#include "objects/FsrDescriptorBudget.h"

FsrDurableFileSystems::~FsrDurableFileSystems() {
    // Closes without syncing: data is flushed only by calling flush() first.
    for (const auto& kv : m_fds)
        if (kv.second >= 0) ::close(kv.second);
}

void FsrDurableFileSystems::note(const HbDirHandle& dir) {
    if (dir.fd < 0 || dir.fileSystemNoted.exchange(true)) return;
    // Kept so that the caller's errno survives the calls below.
    const int err = errno;
    // The folder's file system from the look its holders share.
    dev_t dev = 0;
    ino_t ino = 0;
    if (!dir.identity(dev, ino)) {
        errno = err;
        return;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fds.count(dev) == 0) {
        // A walk may hold the folder by an O_PATH descriptor, which syncfs does not take.
        const int fd = FsrOpenOrRelieve([&] { return ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) FSR_LOG(2, "No descriptor kept to flush a written file system: %s", std::strerror(errno));
        // A failed open is stored as -1 too, so later folders on this device do not retry it.
        m_fds[dev] = fd;
    }
    errno = err;
}

bool FsrDurableFileSystems::flush(std::string* why) {
    std::map<dev_t, int> fds;
    {
        std::lock_guard<std::mutex> g(m_lock);
        fds.swap(m_fds);
    }
    bool ok = true, wholeMachine = false;
    for (const auto& kv : fds) {
        if (kv.second < 0) {
            wholeMachine = true;
            continue;
        }
        if (::syncfs(kv.second) != 0) {
            const int err = errno;
            FSR_LOG(-1, "The restored data of file system %llu could not be flushed to disk: %s",
                    static_cast<unsigned long long>(kv.first), std::strerror(err));
            if (why) *why += std::string(why->empty() ? "" : "; ") + std::strerror(err);
            ok = false;
        }
        ::close(kv.second);
    }
    // One call after the loop covers every -1 entry.
    if (wholeMachine) ::sync();
    if (!fds.empty()) FSR_LOG(2, "Restored data flushed to disk on %zu file system(s)", fds.size());
    return ok;
}
