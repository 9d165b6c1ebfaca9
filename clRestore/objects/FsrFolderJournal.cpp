#include "objects/FsrFolderJournal.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ByteOrder.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbPathWalk.h"
#include "mounts/HbMountTable.h"

namespace {
const char kMagic[8] = {'F', 'S', 'R', 'F', 'O', 'L', 'D', '1'};
const char kPrefix[] = "folders.";
// A file of a run with millions of folders is still read whole; anything larger is not ours.
constexpr size_t kMaxFileBytes = size_t(256) << 20;

int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The last change anybody made to the folder: its entries move the modification time, its owner,
// mode, ACL and extended attributes only the change time (which nobody can set back).
int64_t lastChangeNs(const struct stat& st) {
    const int64_t m = ns(st.st_mtim), c = ns(st.st_ctim);
    return m > c ? m : c;
}

// A file of a job whose process is gone (its pid is in the name, "folders.<pid>.<salt>").
bool jobGone(const std::string& name) {
    const char* p = name.c_str() + sizeof kPrefix - 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long pid = std::strtoul(p, &end, 10);
    if (end == p || *end != '.' || errno != 0 || pid == 0 || pid > 0x3fffffff) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Where this process runs: the boot (two halves of the kernel's boot id; 0 and 1 where it cannot
// be read) and the mount of the folder open at dirFd (unique within the boot where the kernel
// numbers mounts so, else its number and the device's).
FsrFolderJournal::Record runOn(int dirFd) {
    FsrFolderJournal::Record r;
    r.flags = FsrFolderJournal::kRunOn;
    r.ino = 1;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    char text[64] = {};
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    uint64_t half[2] = {0, 0};
    unsigned digits = 0;
    for (ssize_t i = 0; i < n && digits < 32; ++i) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        half[digits / 16] = (half[digits / 16] << 4) | static_cast<uint64_t>(v);
        ++digits;
    }
    if (digits == 32 && (half[0] | half[1]) != 0) {
        r.dev = half[0];
        r.ino = half[1];
    }
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
    struct statx sx;
    uint64_t mountId = 0;
    struct stat st;
    if (::statx(dirFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID_UNIQUE, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID_UNIQUE) && sx.stx_mnt_id != 0)
        r.stampNs = static_cast<int64_t>(sx.stx_mnt_id);
    else if (HbMountIdAt(dirFd, "", &mountId) && ::fstat(dirFd, &st) == 0)
        r.stampNs = static_cast<int64_t>((mountId << 32) ^ static_cast<uint64_t>(st.st_dev));
    return r;
}

void encodeRecord(unsigned char* p, const FsrFolderJournal::Record& r) {
    store_be64(p, r.dev);
    store_be64(p + 8, r.ino);
    store_be64(p + 16, static_cast<uint64_t>(r.stampNs));
    store_be32(p + 24, r.flags);
    store_be32(p + 28, 0);
}
}  // namespace

FsrFolderJournal::~FsrFolderJournal() { close(); }

int64_t FsrFolderJournal::nowNs() {
    // Taken after the write it vouches for: the file system's own clock, coarse or fine, stamped
    // that write no later than this.
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

bool FsrFolderJournal::parse(const std::string& bytes, std::vector<Record>& out, int64_t* begunNs, long* damagedAt) {
    out.clear();
    if (damagedAt) *damagedAt = -1;
    if (bytes.size() < kHeaderBytes) return false;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (begunNs) *begunNs = static_cast<int64_t>(load_be64(p + sizeof kMagic));
    p += kHeaderBytes;
    // A record a cut left short is read as far as it is whole: the last one, torn, is left out.
    const size_t n = (bytes.size() - kHeaderBytes) / kRecordBytes;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i, p += kRecordBytes) {
        Record r;
        r.dev = load_be64(p);
        r.ino = load_be64(p + 8);
        r.stampNs = static_cast<int64_t>(load_be64(p + 16));
        r.flags = load_be32(p + 24);
        // A record being written when its job was killed reads as all zeros: no folder.
        if (r.ino == 0 && r.dev == 0) continue;
        // Damaged: what comes before it still serves.
        if ((r.flags & ~(kMade | kBusy | kFoundWrittenIn | kFoundMtime | kFoundCtime | kTree | kTreePath | kLeftOwner |
                         kLeftModeAcl | kRunOn)) != 0 ||
            load_be32(p + 28) != 0) {
            if (damagedAt) *damagedAt = static_cast<long>(i);
            break;
        }
        out.push_back(r);
    }
    return true;
}

std::string FsrFolderJournal::encode(const std::vector<Record>& records, int64_t begunNs) {
    std::string bytes(kHeaderBytes + records.size() * kRecordBytes, '\0');
    std::memcpy(&bytes[0], kMagic, sizeof kMagic);
    store_be64(reinterpret_cast<unsigned char*>(&bytes[sizeof kMagic]), static_cast<uint64_t>(begunNs));
    unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[0]) + kHeaderBytes;
    for (const Record& r : records) {
        encodeRecord(p, r);
        p += kRecordBytes;
    }
    return bytes;
}

std::vector<FsrFolderJournal::Record> FsrFolderJournal::treeRecords(const Tree& tree) {
    std::vector<Record> out;
    for (size_t at = 0; at < tree.path.size(); at += kPathBytesPerRecord) {
        unsigned char piece[kPathBytesPerRecord] = {};
        tree.path.copy(reinterpret_cast<char*>(piece), kPathBytesPerRecord, at);
        Record r;
        r.dev = load_be64(piece);
        r.ino = load_be64(piece + 8);
        r.stampNs = static_cast<int64_t>(load_be64(piece + 16));
        r.flags = kTreePath;
        out.push_back(r);
    }
    Record r;
    r.dev = tree.dev;
    r.ino = tree.ino;
    r.stampNs = static_cast<int64_t>(tree.path.size());
    r.flags = kTree;
    out.push_back(r);
    return out;
}

std::vector<FsrFolderJournal::Tree> FsrFolderJournal::treesOf(const std::vector<Record>& records, bool* torn) {
    std::vector<Tree> out;
    if (torn) *torn = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.flags != kTree) continue;
        const size_t length = static_cast<size_t>(r.stampNs);
        const size_t pieces = (length + kPathBytesPerRecord - 1) / kPathBytesPerRecord;
        bool whole = r.stampNs > 0 && r.stampNs <= (1 << 20) && pieces <= i;
        for (size_t k = i - (whole ? pieces : 0); whole && k < i; ++k) whole = records[k].flags == kTreePath;
        if (!whole) {
            if (torn) *torn = true;
            continue;
        }
        Tree t;
        t.dev = r.dev;
        t.ino = r.ino;
        unsigned char piece[kPathBytesPerRecord];
        for (size_t k = i - pieces; k < i; ++k) {
            store_be64(piece, records[k].dev);
            store_be64(piece + 8, records[k].ino);
            store_be64(piece + 16, static_cast<uint64_t>(records[k].stampNs));
            t.path.append(reinterpret_cast<const char*>(piece), kPathBytesPerRecord);
        }
        t.path.resize(length);
        // A path is absolute and holds no NUL: anything else is no tree of ours.
        if (t.path[0] != '/' || t.path.find('\0') != std::string::npos) {
            if (torn) *torn = true;
            continue;
        }
        out.push_back(std::move(t));
    }
    return out;
}

bool FsrFolderJournal::treeGone(const Tree& t) {
    // Gone only where the folder above it stands on the file system the record names and the
    // name holds nothing or another folder. A folder above it missing or on another file system
    // (a removable disk not mounted now, a mount point's own folder), or anything else at the
    // name, may be the tree come back later: the age bound decides.
    const size_t slash = t.path.find_last_of('/');
    if (slash == std::string::npos || t.path.size() <= 1) return false;
    const std::string above = slash == 0 ? std::string("/") : t.path.substr(0, slash);
    const std::string leaf = t.path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    const int fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat dir, st;
    bool gone = false;
    if (::fstat(fd, &dir) == 0 && static_cast<uint64_t>(dir.st_dev) == t.dev) {
        if (::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            gone = errno == ENOENT;
        else
            gone = S_ISDIR(st.st_mode) &&
                   (static_cast<uint64_t>(st.st_dev) != t.dev || static_cast<uint64_t>(st.st_ino) != t.ino);
    }
    ::close(fd);
    return gone;
}

const char* FsrFolderJournal::uselessBecause(const std::vector<Record>& records, int64_t begunNs, int64_t keepNs) {
    if (keepNs > 0 && nowNs() - begunNs > keepNs) return "older than any job that could use it";
    bool torn = false;
    const std::vector<Tree> trees = treesOf(records, &torn);
    // A run recorded its trees before its folders: a file without them is judged by its age alone.
    if (trees.empty() || torn) return nullptr;
    for (const Tree& t : trees)
        if (!treeGone(t)) return nullptr;
    return "every tree it restored into is gone";
}

bool FsrFolderJournal::isOpen() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_fd >= 0;
}

bool FsrFolderJournal::noteTree(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return false;
    Tree tree;
    tree.dev = static_cast<uint64_t>(st.st_dev);
    tree.ino = static_cast<uint64_t>(st.st_ino);
    tree.path = path;
    if (path.empty() || path[0] != '/') return true;
    for (const Tree& t : m_trees)
        if (t.dev == tree.dev && t.ino == tree.ino && t.path == tree.path) return true;
    // The path's records first, its own last: a tree stands in the file only whole.
    const std::vector<Record> records = treeRecords(tree);
    const size_t at = m_records;
    m_records += records.size();
    writeRecords(at, records);
    m_trees.push_back(std::move(tree));
    return true;
}

bool FsrFolderJournal::open(const std::string& agentDir, std::string* why, int64_t keepNs) {
    close();
    std::lock_guard<std::mutex> g(m_lock);
    if (agentDir.empty() || agentDir[0] != '/') {
        if (why) *why = "the settings name no agent folder ([FileSystemAgent] dAGENTDIR)";
        return false;
    }
    std::string cause;
    m_dirFd = HbOpenTrustedFolder(agentDir + "/RestoreRestart/Folders", true, 0700, &cause);
    if (m_dirFd < 0) {
        if (why) *why = agentDir + "/RestoreRestart/Folders cannot be used: " + cause;
        return false;
    }
    takeOverEarlierRuns(keepNs);
    m_begunNs = nowNs();
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
        salt = static_cast<uint64_t>(nowNs());
    char name[64];
    std::snprintf(name, sizeof name, "%s%u.%016llx", kPrefix, static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(salt));
    m_fd = createLocked(name, &cause);
    if (m_fd < 0) {
        if (why) *why = cause;
        return false;
    }
    m_name = name;
    // The header: made durable by the first sync that makes a record so.
    m_written = 1;
    m_records = 1;
    writeRecords(0, {runOn(m_dirFd)});
    struct stat st;
    if (::fstat(m_fd, &st) == 0) m_dev = st.st_dev;
    return true;
}

int FsrFolderJournal::unlinkHeld(const char* name, int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? HbUnlinkIfSame(m_dirFd, name, st) : -1;
}

int FsrFolderJournal::createLocked(const char* name, std::string* why) {
    // Another job takes over a record whose lock it can take: the file gets its name only once it
    // is locked and holds its header, so no job ever finds it unlocked while its job lives. The
    // header is made durable with the record's first sync: a cut before that leaves a file with no
    // whole header, which the next job removes.
    const std::string header = encode({}, m_begunNs);
    int fd = ::openat(m_dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
            (::linkat(AT_FDCWD, self, m_dirFd, name, AT_SYMLINK_FOLLOW) != 0 &&
             ::linkat(fd, "", m_dirFd, name, AT_EMPTY_PATH) != 0)) {
            if (why) *why = std::string("cannot make [") + name + "]: " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        if (why) *why = std::string("cannot make [") + name + "]: " + std::strerror(errno);
        return -1;
    }
    // A file system without unnamed files: the file is made at its name and locked at once; a
    // job that finds it empty and unlocked leaves it while the process named in it lives.
    fd = HbOpenTrustedFileAt(m_dirFd, name, O_RDWR | O_CREAT | O_EXCL, 0600, why);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        if (why) *why = std::string("cannot write [") + name + "]: " + std::strerror(errno);
        unlinkHeld(name, fd);
        ::close(fd);
        return -1;
    }
    return fd;
}

void FsrFolderJournal::takeOverEarlierRuns(int64_t keepNs) {
    const int scanFd = ::fcntl(m_dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr;
    if (!dir) {
        if (scanFd >= 0) ::close(scanFd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) == 0) names.push_back(e->d_name);
    ::closedir(dir);
    uint64_t mountId = 0;
    if (!HbMountIdAt(m_dirFd, "", &mountId)) return;
    const Record here = runOn(m_dirFd);
    for (const std::string& name : names) {
        // A file of another file system mounted at a record's name is not one of ours to change.
        if (HbOtherMountAt(m_dirFd, name.c_str(), mountId) != 0) {
            FSR_LOG(0, "Folder record [%s] left alone: another mount", name.c_str());
            continue;
        }
        std::string cause;
        const int fd = HbOpenTrustedFileAt(m_dirFd, name, O_RDWR, 0, &cause);
        if (fd < 0) {
            FSR_LOG(0, "Folder record [%s] left alone: %s", name.c_str(), cause.c_str());
            continue;
        }
        // Held by a job that is running.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        struct stat st;
        std::string bytes;
        Taken t;
        std::vector<Record> all;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        // Being made by a job that lives (see createLocked): its header comes before its lock.
        if (st.st_size == 0 && !jobGone(name)) {
            ::close(fd);
            continue;
        }
        long damagedAt = -1;
        if (st.st_size == 0 || !HbReadWholeFd(fd, static_cast<size_t>(st.st_size), kMaxFileBytes, bytes) ||
            !parse(bytes, all, &t.begunNs, &damagedAt)) {
            // An empty or torn header (a cut before it reached the disk) holds no folder either.
            const bool cut = st.st_size < static_cast<off_t>(kHeaderBytes) &&
                             std::memcmp(bytes.data(), kMagic, std::min(bytes.size(), sizeof kMagic)) == 0;
            FSR_LOG(0, "Folder record [%s] of a run that did not end removed: %s", name.c_str(),
                    cut ? "empty or cut short before any folder" : "not a folder record");
            unlinkHeld(name.c_str(), fd);
            ::close(fd);
            continue;
        }
        if (damagedAt >= 0)
            FSR_LOG(
                0,
                "Folder record [%s] of a run that did not end is damaged at entry %ld: the %zu entries before it serve",
                name.c_str(), damagedAt, all.size());
        // Ran in another boot, or its disk was mounted again since: a mark the job did not sync may
        // be lost (see kRunOn). Where the boot cannot be told, likewise.
        bool restarted = false;
        for (const Record& r : all)
            if (r.flags == kRunOn)
                restarted = r.dev != here.dev || r.ino != here.ino || r.stampNs != here.stampNs ||
                            (here.dev == 0 && here.ino == 1);
        for (const Record& r : all) (r.flags & (kTree | kTreePath | kRunOn) ? t.trees : t.records).push_back(r);
        // A file system mounted again (after a power cut, on another device) has another device
        // number: a tree still at its path, the same folder, tells the new one.
        std::map<uint64_t, uint64_t> remounted;
        for (const Tree& tree : treesOf(all)) {
            struct stat now;
            if (::lstat(tree.path.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
                static_cast<uint64_t>(now.st_ino) == tree.ino && static_cast<uint64_t>(now.st_dev) != tree.dev)
                remounted.emplace(tree.dev, static_cast<uint64_t>(now.st_dev));
        }
        for (Record& r : t.records) {
            const auto moved = remounted.find(r.dev);
            if (moved != remounted.end()) r.dev = moved->second;
        }
        // A file of an older run has no time of its own in its header.
        if (t.begunNs == 0) t.begunNs = ns(st.st_mtim);
        const char* useless = t.records.empty() ? "no folders" : uselessBecause(all, t.begunNs, keepNs);
        if (useless) {
            FSR_LOG(0, "Folder record [%s] of a run that did not end removed: %s", name.c_str(), useless);
            if (::ftruncate(fd, 0) != 0 || unlinkHeld(name.c_str(), fd) != 0)
                FSR_LOG(2, "Folder record [%s] not removed: %s", name.c_str(), std::strerror(errno));
            ::close(fd);
            continue;
        }
        t.fd = fd;
        t.name = name;
        t.met.assign(t.records.size(), false);
        const size_t file = m_taken.size();
        for (size_t i = 0; i < t.records.size(); ++i) {
            const Record& r = t.records[i];
            Earliest& e = m_earlier[Key(r.dev, r.ino)];
            e.at.emplace_back(file, i);
            // A time as found: of several runs', the earliest is the owner's own.
            if (r.flags & (kFoundMtime | kFoundCtime)) {
                int64_t& found = (r.flags & kFoundMtime) ? e.foundMtimeNs : e.foundCtimeNs;
                if (found < 0 || r.stampNs < found) found = r.stampNs;
                continue;
            }
            if (r.flags & (kLeftOwner | kLeftModeAcl)) {
                ((r.flags & kLeftOwner) ? e.leftOwner : e.leftModeAcl).push_back(static_cast<uint64_t>(r.stampNs));
                continue;
            }
            if (r.stampNs > e.stampNs) e.stampNs = r.stampNs;
            e.flags |= r.flags | (restarted ? static_cast<uint32_t>(kBusy) : 0u);
            e.restarted = e.restarted || restarted;
            if (!(r.flags & kFoundWrittenIn)) e.restored = true;
        }
        FSR_LOG(0, "Folder record [%s] of a run that did not end: %zu folders%s", name.c_str(), t.records.size(),
                restarted ? " (since a restart or its disk mounted again: each taken as being written in then)" : "");
        m_taken.push_back(std::move(t));
    }
}

FsrFolderJournal::Record FsrFolderJournal::slotRecord(const Slot& slot) {
    Record r = slot.record;
    if (slot.busyOnDisk) r.flags |= kBusy;
    return r;
}

void FsrFolderJournal::writeSlot(Slot& slot) {
    writeRecords(slot.index, {slotRecord(slot)});
    slotWritten(slot);
}

void FsrFolderJournal::slotWritten(Slot& slot) {
    if (slot.firstWrite == 0) slot.firstWrite = m_written;
    // Marked from this write on: rewrites of the record keep the mark.
    if (slot.busyOnDisk && slot.busySince == 0) slot.busySince = m_written;
    if (!slot.busyOnDisk) slot.busySince = 0;
}

void FsrFolderJournal::writeRecords(size_t at, const std::vector<Record>& records) {
    if (m_mirror.size() < at + records.size()) m_mirror.resize(at + records.size());
    std::copy(records.begin(), records.end(), m_mirror.begin() + static_cast<std::ptrdiff_t>(at));
    // After a failure the file may lack any record since: all of it is written again.
    const bool whole = m_rewrite;
    const std::string bytes = encode(whole ? m_mirror : records, m_begunNs);
    const size_t from = whole ? 0 : kHeaderBytes;
    const off_t offset = whole ? 0 : static_cast<off_t>(kHeaderBytes + at * kRecordBytes);
    const size_t n = bytes.size() - from;
    // Counted whether or not it reached the file: a sync that follows answers for it either way.
    ++m_written;
    if (::pwrite(m_fd, bytes.data() + from, n, offset) != static_cast<ssize_t>(n)) {
        failedWrite("written");
        return;
    }
    if (whole) FSR_LOG(0, "Folder record [%s] written whole again: %zu records", m_name.c_str(), m_mirror.size());
    m_rewrite = false;
}

void FsrFolderJournal::failedWrite(const char* what) {
    const std::string cause = std::string("cannot be ") + what + ": " + std::strerror(errno);
    // Said once a run of failures: each change tries again, writing the whole file.
    if (!m_rewrite)
        FSR_LOG(0, "Folder record [%s] %s; a rerun after a kill would take the job's folders since for newer work",
                m_name.c_str(), cause.c_str());
    if (m_writeFailure.empty()) m_writeFailure = cause;
    m_rewrite = true;
}

std::string FsrFolderJournal::writeFailure() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_writeFailure;
}

bool FsrFolderJournal::syncRecordFile(int fd, const char* name) {
    return ::fdatasync(fd) == 0 || cannotSyncPasses(name);
}

bool FsrFolderJournal::cannotSyncPasses(const char* name) {
    // A file system that cannot sync (some network mounts) still gets the record, said once.
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) {
        if (!m_cannotSyncSaid) FSR_LOG(0, "Folder record [%s] cannot be made durable: %s", name, std::strerror(errno));
        m_cannotSyncSaid = true;
        return true;
    }
    return false;
}

FsrFolderJournal::Written FsrFolderJournal::written() {
    std::lock_guard<std::mutex> g(m_lock);
    Written w;
    w.pending = m_fd >= 0 && m_written > m_durable;
    w.dev = m_dev;
    w.upTo = m_written;
    return w;
}

void FsrFolderJournal::madeDurable(const Written& w, bool covered) {
    if (!w.pending) return;
    if (covered) {
        std::lock_guard<std::mutex> g(m_lock);
        // A write that failed leaves the file short of records: written whole again and synced below.
        if (!m_rewrite) {
            if (w.upTo > m_durable) m_durable = w.upTo;
            return;
        }
    }
    syncUpTo(w.upTo);
}

void FsrFolderJournal::makeDurable() {
    uint64_t upTo = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_fd < 0 || m_written <= m_durable) return;
        upTo = m_written;
    }
    syncUpTo(upTo);
}

void FsrFolderJournal::beforeNameIn(const Entered& entered) {
    if (!entered.held) return;
    const Key key(entered.dev, entered.ino);
    uint64_t upTo = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_slots.find(key);
        if (m_fd < 0 || it == m_slots.end()) return;
        Slot& s = it->second;
        // Settled since an item left it: marked again, for a rerun after a kill (which reads every
        // write). One after a restart takes every folder of the record as being written in, so that
        // the mark again needs no sync: the folder's first record does.
        if (!s.busyOnDisk) {
            s.busyOnDisk = true;
            writeSlot(s);
            if (!s.busy) m_idle.push_back(key);
        }
        if ((s.firstWrite != 0 && s.firstWrite <= m_durable) || coveredAbove(s)) return;
        upTo = m_written;
    }
    syncUpTo(upTo);
}

void FsrFolderJournal::syncUpTo(uint64_t upTo) {
    // One sync at a time; the records keep being written meanwhile (m_lock is not held through it).
    std::lock_guard<std::mutex> s(m_syncLock);
    int fd = -1;
    std::string name;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_fd < 0 || upTo <= m_durable) return;
        // Written whole again first where a write failed.
        if (m_rewrite) writeRecords(0, {});
        fd = m_fd;
        name = m_name;
    }
    const bool synced = ::fdatasync(fd) == 0;
    const int err = errno;
    std::lock_guard<std::mutex> g(m_lock);
    errno = err;
    if (synced || cannotSyncPasses(name.c_str())) {
        if (!m_rewrite && upTo > m_durable) m_durable = upTo;
    } else {
        failedWrite("made durable");
    }
}

void FsrFolderJournal::settle(Slot& slot) {
    slot.busyOnDisk = false;
    const int64_t now = nowNs();
    if (now > slot.record.stampNs) slot.record.stampNs = now;
    writeSlot(slot);
}

FsrFolderJournal::Slot& FsrFolderJournal::slotFor(const struct stat& st) {
    const Key key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto it = m_slots.find(key);
    if (it == m_slots.end()) {
        Slot s;
        s.index = m_records++;
        s.record.dev = key.first;
        s.record.ino = key.second;
        it = m_slots.emplace(key, s).first;
        m_anySlot.store(true, std::memory_order_relaxed);
    }
    return it->second;
}

void FsrFolderJournal::noteFolder(const struct stat& st, bool made, int fd, const struct stat* above, bool noAcl) {
    if (!S_ISDIR(st.st_mode)) return;
    const uint64_t acl = noAcl ? noAclDigest() : fd >= 0 ? aclDigest(fd) : 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return;
    Slot& s = slotFor(st);
    noteAbove(s, above);
    if (made) s.record.flags |= kMade;
    // Restored as an item now: no longer only written in.
    s.record.flags &= ~kFoundWrittenIn;
    s.record.stampNs = nowNs();
    // What it is left as goes first (or with it): the sync that makes the folder's record durable
    // (the next batch's that gives names) takes it along.
    writeLeftThenSlot(s, st, acl);
    // This job gives the folder its times (or records it for its own rerun): an earlier run's
    // record of it has served once this job ends.
    markMet(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
}

bool FsrFolderJournal::knowsAbove(const struct stat& st) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_slots.find(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
    return m_fd >= 0 && it != m_slots.end() && it->second.hasAbove;
}

void FsrFolderJournal::noteMadeEarly(const struct stat& st, const struct stat* above) {
    noteEarly(st, true, -1, above);
}

void FsrFolderJournal::noteFoundEarly(const struct stat& st, int fd, const struct stat* above) {
    noteEarly(st, false, fd, above);
}

void FsrFolderJournal::noteAbove(Slot& slot, const struct stat* above) {
    if (slot.hasAbove || !above || !S_ISDIR(above->st_mode)) return;
    slot.hasAbove = true;
    slot.above = Key(static_cast<uint64_t>(above->st_dev), static_cast<uint64_t>(above->st_ino));
}

bool FsrFolderJournal::coveredAbove(const Slot& slot) const {
    if (!(slot.record.flags & kMade) || !slot.hasAbove) return false;
    Key k = slot.above;
    // Bounded: records that loop (a folder moved below itself) end somewhere.
    for (unsigned n = 0; n < 4096; ++n) {
        auto it = m_slots.find(k);
        if (it == m_slots.end()) return false;
        const Slot& a = it->second;
        // Only a folder the job made can stand for what is in it: a found one held the owner's
        // folders before.
        if (!(a.record.flags & kMade)) return false;
        if (a.firstWrite != 0 && a.firstWrite <= m_durable) return true;
        if (!a.hasAbove) return false;
        k = a.above;
    }
    return false;
}

std::pair<FsrFolderJournal::Record, FsrFolderJournal::Record> FsrFolderJournal::leftRecords(const Slot& slot,
                                                                                            const struct stat& st,
                                                                                            uint64_t acl) {
    Record owner, modeAcl;
    owner.dev = modeAcl.dev = slot.record.dev;
    owner.ino = modeAcl.ino = slot.record.ino;
    owner.flags = kLeftOwner;
    owner.stampNs = static_cast<int64_t>((static_cast<uint64_t>(st.st_uid) << 32) | static_cast<uint32_t>(st.st_gid));
    modeAcl.flags = kLeftModeAcl;
    modeAcl.stampNs = static_cast<int64_t>((static_cast<uint64_t>(st.st_mode & 07777) << 48) | (acl & kAclBits));
    return std::make_pair(owner, modeAcl);
}

void FsrFolderJournal::writeLeftThenSlot(Slot& slot, const struct stat& st, uint64_t acl) {
    if (slot.leftAt == 0) {
        slot.leftAt = m_records;
        m_records += 2;
    }
    const std::pair<Record, Record> left = leftRecords(slot, st, acl);
    const Record& owner = left.first;
    const Record& modeAcl = left.second;
    if (slot.leftAt == slot.index + 1) {
        // Side by side (a folder's records are mostly made one after the other): one write holds
        // all three, and no moment, a kill's either, finds the slot's record without them.
        writeRecords(slot.index, {slotRecord(slot), owner, modeAcl});
        slotWritten(slot);
        return;
    }
    writeRecords(slot.leftAt, {owner, modeAcl});
    writeSlot(slot);
}

bool FsrFolderJournal::asLeft(const Earliest& e, const struct stat& st, int fd) {
    if (e.leftOwner.empty() && e.leftModeAcl.empty()) return true;
    const uint64_t owner = (static_cast<uint64_t>(st.st_uid) << 32) | static_cast<uint32_t>(st.st_gid);
    const uint64_t mode = static_cast<uint64_t>(st.st_mode & 07777);
    const uint64_t acl = fd >= 0 ? aclDigest(fd) & kAclBits : 0;
    bool ownerAsLeft = e.leftOwner.empty();
    for (const uint64_t o : e.leftOwner) ownerAsLeft = ownerAsLeft || o == owner;
    bool modeAsLeft = e.leftModeAcl.empty();
    for (const uint64_t m : e.leftModeAcl) {
        const uint64_t recordedAcl = m & kAclBits;
        // An ACL not known then or not readable now is judged by the mode alone.
        modeAsLeft = modeAsLeft || ((m >> 48) == mode && (recordedAcl == 0 || acl == 0 || recordedAcl == acl));
    }
    return ownerAsLeft && modeAsLeft;
}

uint64_t FsrFolderJournal::aclDigest(int fd) { return digestAcls(fd, false); }

uint64_t FsrFolderJournal::noAclDigest() { return digestAcls(-1, true); }

uint64_t FsrFolderJournal::digestAcls(int fd, bool none) {
    // A descriptor that reads no attributes (O_PATH) leads to the object, opened for reading.
    int own = -1;
    uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    };
    bool known = true;
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        std::vector<char> value(none ? 0 : 256);
        ssize_t n = -1;
        if (none) errno = ENODATA;
        for (int tries = 0; tries < 4 && !none; ++tries) {
            n = ::fgetxattr(own >= 0 ? own : fd, name, value.data(), value.size());
            if (n >= 0) break;
            if (errno == EBADF && own < 0) {
                own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (own < 0) break;
            } else if (errno == ERANGE) {
                value.resize(value.size() * 16);
            } else {
                break;
            }
        }
        if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            known = false;
            break;
        }
        // None: a mark of its own, so that an ACL taken off or added tells.
        const uint64_t length = n < 0 ? ~uint64_t(0) : static_cast<uint64_t>(n);
        mix(reinterpret_cast<const char*>(&length), sizeof length);
        if (n > 0) mix(value.data(), static_cast<size_t>(n));
    }
    if (own >= 0) ::close(own);
    return known ? (h & kAclBits) | 1 : 0;
}

void FsrFolderJournal::noteEarly(const struct stat& st, bool made, int fd, const struct stat* above) {
    if (!S_ISDIR(st.st_mode)) return;
    const uint64_t acl = fd >= 0 ? aclDigest(fd) : 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return;
    const Key key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto it = m_slots.find(key);
    if (it != m_slots.end()) {
        noteAbove(it->second, above);
        return;
    }
    // A folder found: the times as found go first, so that a record of the folder never stands
    // without them (one write holds them and what follows, in that order).
    std::vector<Record> first;
    const size_t firstAt = m_records;
    if (!made) {
        for (const auto& found : {std::make_pair(kFoundMtime, st.st_mtim), std::make_pair(kFoundCtime, st.st_ctim)}) {
            Record time;
            time.dev = key.first;
            time.ino = key.second;
            time.flags = found.first;
            time.stampNs = ns(found.second);
            first.push_back(time);
            ++m_records;
        }
    }
    Slot s;
    s.index = m_records++;
    s.record.dev = key.first;
    s.record.ino = key.second;
    s.record.flags = made ? kMade : kFoundWrittenIn;
    noteAbove(s, above);
    s.record.stampNs = nowNs();
    // Written in from now on, with no item holding it: settled when the job enters another folder.
    s.busyOnDisk = true;
    if (made) {
        writeSlot(s);
    } else {
        // A folder found is left as found: the job changes nothing of it but what is in it. Its
        // record and what it is left as follow its times side by side, in the same write.
        s.leftAt = m_records;
        m_records += 2;
        first.push_back(slotRecord(s));
        const std::pair<Record, Record> left = leftRecords(s, st, acl);
        first.push_back(left.first);
        first.push_back(left.second);
        writeRecords(firstAt, first);
        slotWritten(s);
    }
    m_slots.emplace(key, s);
    m_anySlot.store(true, std::memory_order_relaxed);
    m_idle.push_back(key);
}

void FsrFolderJournal::markMet(const Key& key) {
    auto it = m_earlier.find(key);
    if (it == m_earlier.end()) return;
    for (const auto& at : it->second.at) m_taken[at.first].met[at.second] = true;
}

void FsrFolderJournal::enter(int dirFd, Entered& entered, const HbDirHandle* dir) {
    // A folder is on the record before any item enters it: until the job has one, no look and no
    // lock (which the writers contend for) are needed, and after that one lock an enter.
    if (entered.held || dirFd < 0 || !m_anySlot.load(std::memory_order_relaxed)) return;
    const int err = errno;
    struct stat st;
    const bool known = dir ? dir->identity(st.st_dev, st.st_ino) : ::fstat(dirFd, &st) == 0;
    errno = err;
    if (!known) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return;
    const Key key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    // The folders the job has left since, this one excepted, are settled on disk now.
    m_idle.erase(std::remove(m_idle.begin(), m_idle.end(), key), m_idle.end());
    settleIdle();
    auto it = m_slots.find(key);
    if (it == m_slots.end()) return;
    entered.held = true;
    entered.dev = key.first;
    entered.ino = key.second;
    Slot& s = it->second;
    if (s.busy++ == 0) ++m_active;
    if (!s.busyOnDisk) {
        s.busyOnDisk = true;
        writeSlot(s);
    }
}

void FsrFolderJournal::leave(Entered& entered) {
    if (!entered.held) return;
    entered.held = false;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_slots.find(Key(entered.dev, entered.ino));
    if (m_fd < 0 || it == m_slots.end()) return;
    Slot& s = it->second;
    if (!s.busy || --s.busy != 0) return;
    // Left while the job writes in another folder (writers finishing a folder's last items): it
    // is settled now. Left with nothing else being written, it stays marked until the job enters
    // another folder (see enter).
    if (--m_active != 0)
        settle(s);
    else
        m_idle.push_back(it->first);
}

void FsrFolderJournal::settleIdle() {
    // With the time of this moment: a stream writes folder after folder, so this costs two writes a
    // folder, not two an item.
    for (const Key& idle : m_idle) {
        auto it = m_slots.find(idle);
        if (it != m_slots.end() && !it->second.busy && it->second.busyOnDisk) settle(it->second);
    }
    m_idle.clear();
}

void FsrFolderJournal::noteFileInPlace(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_fd < 0) return;
        Slot& s = slotFor(st);
        s.record.flags = kMade;
        s.record.stampNs = nowNs();
        s.busyOnDisk = true;
        writeSlot(s);
    }
    // Its bytes change in place, with no name to wait for a batch: its record is durable first.
    makeDurable();
}

void FsrFolderJournal::fileWritten(const struct stat& st) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_slots.find(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
    if (m_fd < 0 || it == m_slots.end()) return;
    Slot& s = it->second;
    s.record.flags = 0;
    s.busyOnDisk = false;
    writeSlot(s);
}

bool FsrFolderJournal::recorded(const struct stat& st) const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_earlier.count(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) != 0;
}

bool FsrFolderJournal::hasEarlierRuns() const {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_earlier.empty();
}

bool FsrFolderJournal::madeByEarlierRun(const struct stat& st) const {
    if (!S_ISDIR(st.st_mode)) return false;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_earlier.find(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
    return it != m_earlier.end() && (it->second.flags & kMade) != 0;
}

void FsrFolderJournal::gone(const struct stat& st) {
    std::lock_guard<std::mutex> g(m_lock);
    markMet(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
}

FsrFolderJournal::Earlier FsrFolderJournal::earlierRun(const struct stat& st, FoundTimes* found, int fd,
                                                       const struct stat* above) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Earlier::None;
    std::lock_guard<std::mutex> g(m_lock);
    const Key key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto it = m_earlier.find(key);
    if (it == m_earlier.end()) {
        // Made by that run in a folder it made, its record lost with a restart (see beforeNameIn).
        // After a kill every record is there: a folder without one is somebody else's.
        if (S_ISDIR(st.st_mode) && above && !m_earlier.empty() &&
            m_judgedMade.count(Key(static_cast<uint64_t>(above->st_dev), static_cast<uint64_t>(above->st_ino)))) {
            m_judgedMade.insert(key);
            return Earlier::Made;
        }
        return Earlier::None;
    }
    const Earliest& e = it->second;
    // Met: whatever this job finds, the earlier run's record of the folder has served.
    markMet(it->first);
    // A file: that run's write in place never ended, whatever time the cut left on it.
    if (S_ISREG(st.st_mode)) return (e.flags & kBusy) && (e.flags & kMade) ? Earlier::Made : Earlier::None;
    // Changed after the earlier run's last own change (an entry, owner, mode, ACL or extended
    // attribute): the folder holds somebody else's later work. A folder that run was writing an
    // item in when it ended is taken as its own: that last write has no time on record.
    if (!(e.flags & kBusy) && lastChangeNs(st) > e.stampNs) return (e.flags & kMade) ? Earlier::Changed : Earlier::None;
    // Its owner, mode or ACL are not what that run left them as, whose changes to them all came
    // before any item was written in it: somebody else changed it since, busy or not.
    if (!asLeft(e, st, fd)) return Earlier::Changed;
    if (e.flags & kMade) {
        if (e.restarted) m_judgedMade.insert(key);
        return Earlier::Made;
    }
    if (e.restored || e.foundMtimeNs < 0 || e.foundCtimeNs < 0) return Earlier::Taken;
    if (found) {
        found->mtime = {static_cast<time_t>(e.foundMtimeNs / 1000000000),
                        static_cast<long>(e.foundMtimeNs % 1000000000)};
        found->ctime = {static_cast<time_t>(e.foundCtimeNs / 1000000000),
                        static_cast<long>(e.foundCtimeNs % 1000000000)};
    }
    return Earlier::Found;
}

void FsrFolderJournal::complete(const std::vector<std::pair<dev_t, ino_t>>& unfinished) { closeAll(true, unfinished); }

void FsrFolderJournal::close() { closeAll(false); }

bool FsrFolderJournal::keepOnly(const std::vector<std::pair<dev_t, ino_t>>& keep) {
    std::set<Key> wanted;
    for (const auto& k : keep) wanted.emplace(static_cast<uint64_t>(k.first), static_cast<uint64_t>(k.second));
    std::vector<Record> left;
    size_t folders = 0;
    const int64_t now = nowNs();
    for (Record r : m_mirror) {
        if (r.flags & (kTree | kTreePath | kRunOn)) {
            left.push_back(r);
            continue;
        }
        if (wanted.count(Key(r.dev, r.ino)) == 0) continue;
        // What the job left the folder as is kept as it stands: it is no time.
        if (r.flags & (kLeftOwner | kLeftModeAcl)) {
            left.push_back(r);
            continue;
        }
        // Every change of the job's to it is before now; its times as found stay as they are.
        if (!(r.flags & (kFoundMtime | kFoundCtime))) {
            r.stampNs = std::max(r.stampNs, now);
            r.flags &= ~static_cast<uint32_t>(kBusy);
            ++folders;
        }
        left.push_back(r);
    }
    if (folders == 0) return false;
    const std::string bytes = encode(left, m_begunNs);
    if (::pwrite(m_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        ::ftruncate(m_fd, static_cast<off_t>(bytes.size())) != 0 || !syncRecordFile(m_fd, m_name.c_str())) {
        FSR_LOG(-1, "Folder record [%s]: the %zu folders the job could not settle are not kept for a rerun: %s",
                m_name.c_str(), folders, std::strerror(errno));
        return false;
    }
    FSR_LOG(0, "Folder record [%s] kept for a rerun: %zu folders whose times the job could not set", m_name.c_str(),
            folders);
    return true;
}

void FsrFolderJournal::closeAll(bool completed, const std::vector<std::pair<dev_t, ino_t>>& unfinished) {
    std::lock_guard<std::mutex> s(m_syncLock);
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd >= 0) {
        const bool kept = completed && !unfinished.empty() && keepOnly(unfinished);
        if (completed && !kept && (::ftruncate(m_fd, 0) != 0 || unlinkHeld(m_name.c_str(), m_fd) != 0))
            FSR_LOG(2, "Folder record [%s] not removed: %s", m_name.c_str(), std::strerror(errno));
        ::close(m_fd);
        m_fd = -1;
    }
    for (Taken& t : m_taken) {
        if (completed) {
            std::vector<Record> left;
            for (size_t i = 0; i < t.records.size(); ++i)
                if (!t.met[i]) left.push_back(t.records[i]);
            if (left.empty()) {
                if (::ftruncate(t.fd, 0) != 0 || unlinkHeld(t.name.c_str(), t.fd) != 0)
                    FSR_LOG(2, "Folder record [%s] not removed: %s", t.name.c_str(), std::strerror(errno));
            } else if (left.size() != t.records.size()) {
                left.insert(left.begin(), t.trees.begin(), t.trees.end());
                const std::string bytes = encode(left, t.begunNs);
                if (::pwrite(t.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
                    ::ftruncate(t.fd, static_cast<off_t>(bytes.size())) != 0)
                    FSR_LOG(2, "Folder record [%s] not rewritten: %s", t.name.c_str(), std::strerror(errno));
            }
        }
        ::close(t.fd);
    }
    m_taken.clear();
    m_earlier.clear();
    m_judgedMade.clear();
    m_slots.clear();
    m_anySlot.store(false, std::memory_order_relaxed);
    m_records = 0;
    m_idle.clear();
    m_active = 0;
    m_mirror.clear();
    m_written = m_durable = 0;
    m_dev = 0;
    m_rewrite = false;
    m_writeFailure.clear();
    m_name.clear();
    m_trees.clear();
    m_begunNs = 0;
    if (m_dirFd >= 0) ::close(m_dirFd);
    m_dirFd = -1;
}
