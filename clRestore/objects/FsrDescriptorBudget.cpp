#include "objects/FsrDescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace {
// Descriptors the job needs beside what is open when the writers start, the held items and the
// folder cache: the walk to an item's folder, the results file and the folder record as they are
// written, a batch sync's descriptor on each file system, the flush at the end, and each thread's
// short-lived ones (a lock kept through a rename, a folder's ACL, the runtime's own checks).
constexpr size_t kJobRoom = 16;
constexpr size_t kRoomPerThread = 4;
// The folder cache keeps no more than this many folders, whatever the limit.
constexpr size_t kMaxKeptFolders = 128;

thread_local std::function<bool()>* t_relieve = nullptr;
}  // namespace

size_t FsrDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

size_t FsrOpenDescriptors() {
    const int err = errno;
    size_t open = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const struct dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++open;
        ::closedir(dir);
        --open;  // the listing's own
    } else {
        open = kJobRoom;  // not known: as much again as the room kept
    }
    errno = err;
    return open;
}

size_t FsrKeptFoldersBound() { return std::min(kMaxKeptFolders, FsrDescriptorLimit() / 8); }

size_t FsrHeldDescriptorsBound(unsigned threads) {
    const size_t limit = FsrDescriptorLimit();
    const size_t taken = FsrOpenDescriptors() + FsrKeptFoldersBound() + kJobRoom + kRoomPerThread * (threads + 2);
    return std::max<size_t>(2, limit > taken ? limit - taken : 0);
}

bool FsrOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

void FsrSetDescriptorRelief(std::function<bool()>* relieve) { t_relieve = relieve; }

bool FsrCanRelieveDescriptors() { return t_relieve != nullptr; }

int FsrOpenOrRelieve(const std::function<int()>& open) {
    int fd = open();
    if (fd >= 0 || !FsrOutOfDescriptors(errno) || !t_relieve) return fd;
    // Each relief gives back every descriptor the thread could: a second failure is not the job's.
    // The relief's own opens (placing the held items) take no relief of their own. The open is
    // made again even where nothing was held: the shortage may have been another thread's or
    // another program's short-lived descriptors, and one more try costs a system call.
    std::function<bool()>* relieve = t_relieve;
    t_relieve = nullptr;
    (void)(*relieve)();
    t_relieve = relieve;
    return open();
}
