/*
 * Works out a processor count from the scheduler's affinity mask, or the machine's count when the
 * mask cannot be read, and lowers it to the control group's CPU quota when that is smaller. The
 * quota is the minimum over the process's groups and their ancestors, read from small kernel
 * files. Throughout the quota code 0 means no limit, and an unreadable file also ends up as 0, so
 * the steps that take a minimum skip it.
 */
#include "FsrProcessors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

// A small kernel file read whole (these hold one line); "" when it cannot be read.
std::string readSmallFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[256];
    std::string out;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A non-negative decimal at the start of `s` (after blanks); false for anything else ("max", "-1").
bool leadingNumber(const std::string& s, size_t* pos, unsigned long long* value) {
    size_t p = *pos;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    size_t start = p;
    unsigned long long v = 0;
    // At most 19 digits are taken: the largest such number is still below 2 to the power of 64, so
    // v cannot overflow.
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 19)
        v = v * 10 + static_cast<unsigned>(s[p++] - '0');
    // pos and value are written only on success; pos then stands just after the digits, ready for
    // the next number.
    if (p == start) return false;
    *pos = p;
    *value = v;
    return true;
}

// Whole processors for a quota per period, rounded up; 0 when there is none.
unsigned processorsFor(unsigned long long quota, unsigned long long period) {
    if (quota == 0 || period == 0) return 0;
    // 150000 per 100000 gives 249999 / 100000 = 2, and 50000 per 100000 gives 149999 / 100000 = 1.
    unsigned long long n = (quota + period - 1) / period;
    return n > 65535 ? 65535u : static_cast<unsigned>(n == 0 ? 1 : n);
}

unsigned unifiedLimit(const std::string& dir) {
    const std::string text = readSmallFile(dir + "/cpu.max");
    size_t p = 0;
    unsigned long long quota = 0, period = 0;
    // For "200000 100000" the second call goes on where the first stopped, and the result is 2.
    // For "max 100000" the first call fails, which means no limit.
    if (!leadingNumber(text, &p, &quota) || !leadingNumber(text, &p, &period)) return 0;
    return processorsFor(quota, period);
}

unsigned olderLimit(const std::string& dir) {
    const std::string q = readSmallFile(dir + "/cpu.cfs_quota_us");
    const std::string t = readSmallFile(dir + "/cpu.cfs_period_us");
    // Quota and period come from separate files, so each has its own position. A quota of -1 fails
    // at the minus sign and counts as no limit.
    size_t p = 0, r = 0;
    unsigned long long quota = 0, period = 0;
    if (!leadingNumber(q, &p, &quota) || !leadingNumber(t, &r, &period)) return 0;
    return processorsFor(quota, period);
}

// The smallest limit over `dir`'s group and each ancestor group down to `top` (a quota of a parent
// holds for its children).
unsigned smallestAlong(const std::string& top, std::string rel, unsigned (*limitOf)(const std::string&)) {
    // With rel "/a/b" the groups /a/b, /a and top itself are read in turn; limits of 4, 2 and none
    // give 2.
    unsigned best = 0;
    for (;;) {
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        // A path that climbs out of the hierarchy is not followed.
        if (rel.find("/..") != std::string::npos || rel.find("../") != std::string::npos) return best;
        unsigned l = limitOf(top + rel);
        if (l != 0 && (best == 0 || l < best)) best = l;
        if (rel.empty()) return best;
        // Cuts the last component: "/a/b" becomes "/a", then "", and the round with the empty rel
        // reads top and ends the loop.
        rel.erase(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
    }
}

bool listsController(const std::string& list, const std::string& name) {
    size_t p = 0;
    while (p <= list.size()) {
        size_t c = list.find(',', p);
        // Whole names are compared, so "cpu" is found in "cpu,cpuacct" but not in "cpuset,memory".
        if (list.compare(p, c == std::string::npos ? std::string::npos : c - p, name) == 0) return true;
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return false;
}

}  // namespace

unsigned FsrCgroupCpuLimit(const std::string& root, const std::string& cgroups) {
    unsigned best = 0;
    auto take = [&best](unsigned l) {
        if (l != 0 && (best == 0 || l < best)) best = l;
    };
    size_t p = 0;
    while (p < cgroups.size()) {
        size_t e = cgroups.find('\n', p);
        if (e == std::string::npos) e = cgroups.size();
        const std::string line = cgroups.substr(p, e - p);
        p = e + 1;
        // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path = line.substr(c2 + 1);
        if (path.empty() || path[0] != '/') continue;
        // A line such as "0::/job" belongs to the unified hierarchy: id 0 and an empty controller
        // list.
        if (controllers.empty() && line.compare(0, c1, "0") == 0) {
            take(smallestAlong(root, path, unifiedLimit));
        } else if (listsController(controllers, "cpu")) {
            // The older hierarchy may be mounted under either folder name; one that does not exist
            // yields 0, which take ignores.
            take(smallestAlong(root + "/cpu", path, olderLimit));
            take(smallestAlong(root + "/cpu,cpuacct", path, olderLimit));
        }
    }
    return best;
}

unsigned FsrAffinityProcessors() {
    // Masks for 1024, 4096, 16384 and 65536 processors are tried in turn.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<unsigned>(n) : 0;
        }
        // Kept before CPU_FREE, which could change errno.
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is larger than ours
    }
    return 0;
}

unsigned FsrUsableProcessors() {
    unsigned n = FsrAffinityProcessors();
    // hardware_concurrency may answer 0 as well; the quota then stands alone, and without one the
    // answer is 1.
    if (n == 0) n = std::thread::hardware_concurrency();
    const unsigned limit = FsrCgroupCpuLimit("/sys/fs/cgroup", readSmallFile("/proc/self/cgroup"));
    // Eight processors in the mask and a quota of 2 give 2; a quota of 16 leaves 8.
    if (limit != 0 && (n == 0 || limit < n)) n = limit;
    return n == 0 ? 1 : n;
}
