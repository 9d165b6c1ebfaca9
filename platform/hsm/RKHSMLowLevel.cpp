/*
 * Stores a file's stub state in one user extended attribute, changed through the file's open
 * descriptor, and hands out the objects that do this, one per path. A context owns them: kept
 * objects stay in a list, while the others sit in a fixed ring whose slots are chained by path
 * hash and taken over in turn. Look-ups and counts run under the context's lock; the objects have
 * none of their own. A failing stub operation returns a negative number and leaves an error number
 * and text in its object.
 */
#include "hsm/RKHSMLowLevel.h"

#include <errno.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <cstring>

#include <atomic>
#include <functional>
#include <string_view>
#include <vector>

#include "config/HBPlatformInfo.h"
#include "fileio/FsrFileTimes.h"

namespace {
// The stub test in RKHSMWatches.cpp uses the same name, so both must change together or written
// stubs are no longer recognised.
const char* const kStubAttr = "user.fsr.hsm.stub";

std::atomic<bool> g_useCache{false};
std::atomic<int> g_driverOverride{-1};
std::atomic<int> g_fsdmOverride{-1};

bool pathExists(const std::string& p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Whether a mount point's file system takes user extended attributes: a query of a name that does
// not exist answers ENODATA there, ENOTSUP where there are none.
bool takesXattrs(const std::string& mountPoint) {
    // One byte is enough because only the error matters: a longer value gives ERANGE, which counts
    // as support.
    char buf[1];
    ssize_t r = ::lgetxattr(mountPoint.c_str(), "user.fsr.probe", buf, sizeof(buf));
    return !(r < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP));
}

// The character after the prefix must be a slash, so /data holds /data/x but not /database; a path
// also lies under itself.
bool isUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}
}  // namespace

void RKHSMServiceHelper::setUseCache(bool on) { g_useCache.store(on); }
bool RKHSMServiceHelper::getUseCache() { return g_useCache.load(); }

bool RKHSMServiceHelper::IsFSFDriverLoaded() {
    int o = g_driverOverride.load();
    if (o >= 0) return o != 0;
    return pathExists("/proc/fsr_hsm/driver");
}

void RKHSMServiceHelper::setProbeOverride(int driverLoaded, int fsdmInstalled) {
    g_driverOverride.store(driverLoaded);
    g_fsdmOverride.store(fsdmInstalled);
}

int RKHSMServiceHelper::fsdmOverride() { return g_fsdmOverride.load(); }

int IsFSDMInstalled() {
    int o = RKHSMServiceHelper::fsdmOverride();
    if (o >= 0) return o;
    HBPlatformInfo info;
    std::string home;
    if (info.getString("HSM", "sFSDMHome", home) == 0 || home.empty()) return 0;
    return pathExists(home) ? 1 : 0;
}

std::string RKHSMLowLevelDriverless::getNonXATTRmountPoints(const std::string* hostTable) {
    std::string result;
    // A table already read is parsed exactly as the file would be.
    FILE* f = hostTable && !hostTable->empty()
                  ? ::fmemopen(const_cast<char*>(hostTable->data()), hostTable->size(), "r")
                  : ::setmntent("/proc/self/mounts", "r");
    if (!f) {
        m_lastErrno = errno;
        m_lastError = "cannot read the mount table";
        return result;
    }
    // The mount that contains the path, and every mount below it.
    std::string containing;
    std::vector<std::string> below;
    struct mntent ent;
    char buf[4096];
    while (::getmntent_r(f, &ent, buf, sizeof(buf))) {
        std::string dir = ent.mnt_dir;
        // Directories that both hold the path differ only in length, so the longer is the nearer
        // mount: for /data/in/x with / and /data mounted, /data wins. A mount exactly at the path
        // lands here too, not among those below.
        if (isUnder(m_path, dir) && dir.size() >= containing.size())
            containing = dir;
        else if (isUnder(dir, m_path))
            below.push_back(dir);
    }
    ::endmntent(f);
    if (!containing.empty()) below.insert(below.begin(), containing);
    for (const std::string& dir : below) {
        if (takesXattrs(dir)) continue;
        if (!result.empty()) result += ", ";
        result += dir;
    }
    return result;
}

bool RKHSMLowLevelDriverless::isDMRFSforInPlaceRestore(const std::string& dir) { return takesXattrs(dir); }

RKHSMLowLevelCtx::RKHSMLowLevelCtx(int useDriver)
    : m_useDriver(useDriver), m_ring(kMaxObjects), m_buckets(kBuckets, -1) {}
RKHSMLowLevelCtx::~RKHSMLowLevelCtx() = default;

RKHSMLowLevel* RKHSMLowLevelCtx::makeObject(const char* path) const {
    if (m_useDriver == 2) return new RKHSMLowLevelDriverless(path);
    return new RKHSMLowLevel(path);
}

// Walks the links themselves, so a bucket's head and a later slot are removed by the same
// assignment. The slot must still be chained under its stored hash, or the walk would reach -1 and
// index outside the ring.
void RKHSMLowLevelCtx::unlinkSlot(int slot) {
    int* link = &m_buckets[m_ring[slot].hash % kBuckets];
    while (*link != slot) link = &m_ring[*link].next;
    *link = m_ring[slot].next;
    m_ring[slot].next = -1;
}

RKHSMLowLevel* RKHSMLowLevelCtx::getByFileName(const char* path, bool keep) {
    if (!path || !*path) return nullptr;
    const std::string_view name(path);
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& o : m_kept)
        if (o->m_path == name) return o.get();
    const size_t hash = std::hash<std::string_view>{}(name);
    for (int i = m_buckets[hash % kBuckets]; i >= 0; i = m_ring[i].next) {
        Slot& s = m_ring[i];
        // One bucket can mix hashes: 488 and 1000 both fall in bucket 488 of 512.
        if (s.hash != hash || s.object->m_path != name) continue;
        RKHSMLowLevel* found = s.object.get();
        // Asked for again with keep: the same object now lives as long as the context.
        if (keep) {
            // The slot leaves its chain before its object is moved out, because a look-up reads
            // the object of a chained slot whose hash matches. The pointer in found stays good, as
            // only ownership moves.
            unlinkSlot(i);
            m_kept.push_back(std::move(s.object));
        }
        return found;
    }
    if (keep) {
        m_kept.emplace_back(makeObject(path));
        return m_kept.back().get();
    }
    const int slot = static_cast<int>(m_next);
    m_next = (m_next + 1) % kMaxObjects;
    Slot& s = m_ring[slot];
    // The 257th new path looked up without keep comes back to slot 0. The old hash must still be
    // in the slot while it is unlinked. The object is renamed in place, so a pointer handed out
    // for the old path now answers for the new one.
    if (s.object) {
        unlinkSlot(slot);
        s.object->reuseFor(path);
    } else {
        s.object.reset(makeObject(path));
    }
    s.hash = hash;
    s.next = m_buckets[hash % kBuckets];
    m_buckets[hash % kBuckets] = slot;
    return s.object.get();
}

size_t RKHSMLowLevelCtx::objectCount() {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = m_kept.size();
    for (const Slot& s : m_ring)
        if (s.object) ++n;
    return n;
}

int RKHSMLowLevel::isDirManaged(const char*) { return 0; }

int RKHSMLowLevel::isFileManaged(const char*) { return 0; }

int RKHSMLowLevel::openTransparent(const char*, int, int) {
    m_lastErrno = 4;
    m_lastError = "transparent access needs the stub driver";
    return -1;
}

int RKHSMLowLevel::closeTransparent() { return 0; }

int RKHSMLowLevel::finishTransparentWrite(const char*, bool, std::vector<uint64_t>&) { return 0; }

int RKHSMLowLevel::writeStub(int fd, const std::vector<char>& stubData) {
    if (::fsetxattr(fd, kStubAttr, stubData.data(), stubData.size(), 0) != 0) {
        m_lastErrno = errno;
        m_lastError = std::string("cannot write the stub data: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int RKHSMLowLevel::setAMCTime(int fd, uint64_t atime, uint64_t mtime, uint64_t) {
    struct timespec ts[2];
    FsrWholeSecondTimes(static_cast<time_t>(atime), static_cast<time_t>(mtime), ts);
    if (::futimens(fd, ts) != 0) {
        m_lastErrno = errno;
        m_lastError = std::string("cannot set the stub times: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int RKHSMLowLevel::clearStub(int fd) {
    // A missing attribute, or a file system without such attributes, already means no stub state,
    // so these errors count as success.
    if (::fremovexattr(fd, kStubAttr) == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return 0;
    m_lastErrno = errno;
    m_lastError = std::string("cannot drop the stub state: ") + std::strerror(errno);
    return -1;
}
