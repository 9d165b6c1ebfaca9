/*
 * Keeps two jobs from restoring into overlapping directory trees at the same time. claim() turns
 * the destination paths into trees, compares them with the records other running jobs keep in one
 * shared folder, and then adds its own record. An flock on that folder makes the look and the
 * addition one step between jobs, while an flock on each record tells whether its job still runs.
 * The object holds both descriptors from a recorded claim until release(), which the destructor
 * also calls.
 */
#include "objects/FsrDestinationClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "FsrFd.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "objects/clRestorePathSafety.h"
#include "threads/FsrClock.h"

namespace {
const char kMagic[] = "FSRCLAIM1";
const char kPrefix[] = "job.";
// A claim file holds a few paths; anything larger is not one.
constexpr size_t kMaxFileBytes = size_t(1) << 20;
// How often a job looks again while another one looks through the record (nominal ms).
constexpr uint64_t kRetryMs = 10;

// The path with every link on its way resolved, as far as something stands there: the part that
// does not exist yet is appended as named.
std::string resolvedPath(const std::string& path) {
    // Climbs one component at a time until realpath() succeeds, moving each dropped name to the
    // front of tail. If /data links to /mnt/d and new does not exist, /data/new/x is cut to /data
    // with tail new/x and gives /mnt/d/new/x. When not even "/" resolves, the path comes back as
    // given.
    std::string head = path, tail;
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf)) {
            std::string out = buf;
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        const size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") return path;
        std::string leaf = head.substr(slash + 1);
        if (!tail.empty()) leaf.append("/").append(tail);
        tail = std::move(leaf);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// The character after the prefix decides: /a/b lies within /a, but /ab does not. "/" needs its own
// case, because what follows it is the start of a name and not a slash.
bool within(const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}
}  // namespace

FsrDestinationClaim::~FsrDestinationClaim() { release(); }

// stat() follows links, so a link and its target directory get the same device and inode. Where no
// directory stands, neither is set here and only the path can show an overlap.
FsrDestinationClaim::Tree FsrDestinationClaim::treeAt(const std::string& path) {
    Tree t;
    t.path = FsrLexicalPath(path);
    struct stat st;
    if (::stat(t.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        t.dev = static_cast<uint64_t>(st.st_dev);
        t.ino = static_cast<uint64_t>(st.st_ino);
    }
    return t;
}

// The inode test matches one directory reached under two names, such as a bind mount, and skips
// inode 0 as no known directory. It compares the two roots only; a tree nested in the other is
// found by path, in either direction.
bool FsrDestinationClaim::overlap(const Tree& a, const Tree& b) {
    if (a.ino != 0 && a.dev == b.dev && a.ino == b.ino) return true;
    return within(a.path, b.path) || within(b.path, a.path);
}

// Job 12 as process 345 with /a/b at device 5, inode 77 gives the lines "FSRCLAIM1", "job 12",
// "pid 345" and "tree 5 77 4 /a/b". The byte count lets parse() take a path that itself contains a
// newline. Both functions must change together, since one job reads what another wrote.
std::string FsrDestinationClaim::encode(const Holder& h) {
    std::string out =
        std::string(kMagic) + "\njob " + std::to_string(h.jobId) + "\npid " + std::to_string(h.pid) + "\n";
    for (const Tree& t : h.trees)
        out += "tree " + std::to_string(t.dev) + " " + std::to_string(t.ino) + " " + std::to_string(t.path.size()) +
               " " + t.path + "\n";
    return out;
}

bool FsrDestinationClaim::parse(const std::string& bytes, Holder& out) {
    out = Holder();
    size_t at = 0;
    // Text without a closing newline counts as no line, so a header cut short is refused.
    auto line = [&](std::string& l) {
        const size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos) return false;
        l = bytes.substr(at, nl - at);
        at = nl + 1;
        return true;
    };
    std::string l;
    if (!line(l) || l != kMagic) return false;
    if (!line(l) || std::sscanf(l.c_str(), "job %lld", &out.jobId) != 1) return false;
    if (!line(l) || std::sscanf(l.c_str(), "pid %lld", &out.pid) != 1) return false;
    while (at < bytes.size()) {
        unsigned long long dev = 0, ino = 0, length = 0;
        int used = 0;
        // %n stores where the path starts and is not counted in the result, hence 3 for four
        // outputs. The blank before it swallows whitespace, which is harmless only because a path
        // starts with "/".
        if (std::sscanf(bytes.c_str() + at, "tree %llu %llu %llu %n", &dev, &ino, &length, &used) != 3 || used == 0)
            return false;
        // Below, length is compared with what is left before it is added to at, so a huge number
        // cannot wrap the sum.
        at += static_cast<size_t>(used);
        // The path as long as it says, then its line's end: a torn file is no claim.
        if (length == 0 || length > bytes.size() - at || at + length >= bytes.size() || bytes[at + length] != '\n')
            return false;
        Tree t;
        t.dev = dev;
        t.ino = ino;
        t.path = bytes.substr(at, length);
        if (t.path[0] != '/') return false;
        out.trees.push_back(std::move(t));
        at += length + 1;
    }
    return true;
}

// why may be null and is written only when the answer is not Taken. An earlier claim is dropped
// first, so after any other answer the object holds nothing.
FsrDestinationClaim::Outcome FsrDestinationClaim::claim(const std::string& agentDir, long long jobId,
                                                        const std::vector<std::string>& paths,
                                                        const std::function<bool()>& stopped, std::string* why) {
    release();
    Holder mine;
    mine.jobId = jobId;
    mine.pid = static_cast<long long>(::getpid());
    for (const std::string& p : paths) {
        if (p.empty() || p[0] != '/') continue;
        // Named as given and as its links lead: another job may name the same place either way.
        for (const std::string& named : {FsrLexicalPath(p), resolvedPath(FsrLexicalPath(p))}) {
            // A name already claimed is not looked at again (no link on its way: both names are one).
            const std::string lexical = FsrLexicalPath(named);
            bool known = false;
            for (const Tree& k : mine.trees) known = known || k.path == lexical;
            if (!known) mine.trees.push_back(treeAt(named));
        }
    }
    // Without an absolute path there is nothing to guard: no record is made, and release() has
    // nothing to remove.
    if (mine.trees.empty()) return Outcome::Taken;
    if (agentDir.empty() || agentDir[0] != '/') {
        if (why) *why = "the settings name no agent folder ([FileSystemAgent] dAGENTDIR)";
        return Outcome::NotKept;
    }
    const std::string folder = agentDir + "/RestoreRestart/Running";
    std::string cause;
    FsrFd dir(HbOpenTrustedFolder(folder, true, 0700, &cause));
    if (dir.fd < 0) {
        if (why) *why = folder + " cannot be used: " + cause;
        return Outcome::NotKept;
    }
    // One job at a time looks through the record and adds its own file.
    while (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        // The lock is tried without blocking so that stopped can be asked between tries. Only a
        // lock held elsewhere or an interrupted call leads to another round.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (why) *why = folder + " cannot be locked: " + std::strerror(errno);
            return Outcome::NotKept;
        }
        if (stopped && stopped()) {
            if (why) *why = "the job was stopped while another job looked through " + folder;
            return Outcome::NotKept;
        }
        FsrClock::sleepMs(kRetryMs);
    }
    std::vector<std::string> names;
    {
        // closedir() closes the descriptor it was given, so the scan gets a duplicate. Closing
        // that does not drop the flock, which belongs to the open file both descriptors share.
        const int scanFd = ::fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr;
        if (!d && scanFd >= 0) ::close(scanFd);
        while (d) {
            struct dirent* e = ::readdir(d);
            if (!e) break;
            if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) == 0) names.push_back(e->d_name);
        }
        if (d) ::closedir(d);
    }
    for (const std::string& name : names) {
        std::string fileCause;
        FsrFd f(HbOpenTrustedFileAt(dir.fd, name, O_RDONLY, 0, &fileCause));
        if (f.fd < 0) {
            FSR_LOG(0, "Running job's record [%s/%s] left alone: %s", folder.c_str(), name.c_str(), fileCause.c_str());
            continue;
        }
        struct stat st;
        if (::fstat(f.fd, &st) != 0) continue;
        // Not locked: its job has ended without removing it (killed); nobody else can hold it now.
        if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            // The removal can fail harmlessly when the job took its record away itself after it
            // was opened here.
            if (HbUnlinkIfSame(dir.fd, name.c_str(), st) == 0)
                FSR_LOG(0, "Record [%s/%s] of a job that has ended removed", folder.c_str(), name.c_str());
            continue;
        }
        std::string bytes;
        Holder other;
        if (!HbReadWholeFd(f.fd, static_cast<size_t>(st.st_size), kMaxFileBytes, bytes) || !parse(bytes, other)) {
            FSR_LOG(0, "Running job's record [%s/%s] cannot be read; left alone", folder.c_str(), name.c_str());
            continue;
        }
        // The streams of one job share its trees.
        if (other.jobId == jobId) continue;
        for (const Tree& theirs : other.trees) {
            for (const Tree& ours : mine.trees) {
                if (!overlap(theirs, ours)) continue;
                if (why)
                    *why = "job " + std::to_string(other.jobId) + " (process " + std::to_string(other.pid) +
                           ") is restoring into " + theirs.path +
                           (theirs.path == ours.path ? std::string()
                                                     : std::string(", which overlaps ") + ours.path + " of this job") +
                           "; this job touched nothing there: run it again once that job has ended";
                ::flock(dir.fd, LOCK_UN);
                return Outcome::Held;
            }
        }
    }
    // The salt tells apart records of one process id; if random bytes are not ready at once, clock
    // and process id serve instead.
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
        salt = static_cast<uint64_t>(FsrClock::nowMs()) ^ static_cast<uint64_t>(mine.pid);
    char name[64];
    std::snprintf(name, sizeof name, "%s%lld.%016llx", kPrefix, mine.pid, static_cast<unsigned long long>(salt));
    // Nobody looks through the folder before it is unlocked: the file is locked and whole by then.
    FsrFd own(HbOpenTrustedFileAt(dir.fd, name, O_RDWR | O_CREAT | O_EXCL, 0600, &cause));
    const std::string bytes = encode(mine);
    bool made = own.fd >= 0;
    // A short write counts as a failure. The partial file is removed while the folder is still
    // locked, before another job can scan it.
    if (made && (::flock(own.fd, LOCK_EX | LOCK_NB) != 0 ||
                 ::pwrite(own.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))) {
        cause = std::string("cannot write [") + name + "]: " + std::strerror(errno);
        struct stat st;
        if (::fstat(own.fd, &st) == 0) HbUnlinkIfSame(dir.fd, name, st);
        made = false;
    }
    ::flock(dir.fd, LOCK_UN);
    if (!made) {
        if (why) *why = folder + ": " + cause;
        return Outcome::NotKept;
    }
    // The members are -1 since release(), so the swaps hand over both descriptors and leave -1 in
    // the locals. m_fd must stay open: closing it drops the lock, and the next job to scan would
    // remove the record as ended.
    std::swap(m_fd, own.fd);
    std::swap(m_dirFd, dir.fd);
    m_name = name;
    return Outcome::Taken;
}

void FsrDestinationClaim::release() {
    // The name goes while the lock is still held, so a scanning job does not take the record for
    // one left by a killed job. Resetting the descriptors to -1 makes a second call do nothing.
    if (m_fd >= 0) {
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || HbUnlinkIfSame(m_dirFd, m_name.c_str(), st) != 0)
            FSR_LOG(2, "Running job's record [%s] not removed: %s", m_name.c_str(), std::strerror(errno));
        ::close(m_fd);
    }
    if (m_dirFd >= 0) ::close(m_dirFd);
    m_fd = m_dirFd = -1;
    m_name.clear();
}
