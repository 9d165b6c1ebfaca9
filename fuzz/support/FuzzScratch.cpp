#include "FuzzScratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "events/CLogWriterInterface.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::string g_root;

// The names in folder dir ("." and ".." left out), read into a buffer on the stack: opendir's
// buffer is a fresh allocation per folder, which under the address sanitizer costs page faults
// for every folder walked, and every input walks several.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return names;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
            at += e->d_reclen;
        }
    }
    close(fd);
    return names;
}

void removeRoot() {
    if (!g_root.empty()) FuzzRemoveTree(g_root);
}

// Every extended attribute of path (not following a link), names and values, in one text.
std::string xattrsOf(const std::string& path) {
    // Most names have a few attributes or none: the stack holds their list, the heap a longer one.
    char onStack[1024];
    std::vector<char> onHeap;
    char* names = onStack;
    ssize_t n = llistxattr(path.c_str(), onStack, sizeof onStack);
    if (n < 0 && errno == ERANGE) {
        n = llistxattr(path.c_str(), nullptr, 0);
        if (n > 0) {
            onHeap.resize(static_cast<size_t>(n));
            names = onHeap.data();
            n = llistxattr(path.c_str(), names, onHeap.size());
        }
    }
    std::string out;
    for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
        const char* name = names + i;
        // The value's size first: most are a few bytes, and every name of a snapshot is asked.
        const ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
        std::vector<char> value(size > 0 ? static_cast<size_t>(size) : 1);
        ssize_t v = size < 0 ? size : lgetxattr(path.c_str(), name, value.data(), value.size());
        out += " ";
        out += name;
        out += "=";
        if (v >= 0) {
            for (ssize_t k = 0; k < v; ++k) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(value[k]));
                out += hex;
            }
        } else {
            out += "?";
        }
    }
    return out;
}

void snapshotInto(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out,
                  const FuzzSnapshotSkip& skip) {
    for (const std::string& entry : namesIn(dir)) {
        if (skip && skip(rel + "/" + entry)) continue;
        const std::string path = dir + "/" + entry;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char line[192];
        snprintf(line, sizeof line, "%o %lld %u:%u m%lld.%09ld c%lld.%09ld", unsigned(st.st_mode),
                 (long long)st.st_size, unsigned(st.st_uid), unsigned(st.st_gid), (long long)st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        out[rel + "/" + entry] = line + xattrsOf(path);
        if (S_ISDIR(st.st_mode)) snapshotInto(path, rel + "/" + entry, out, skip);
    }
}
// Whether a folder made in dir takes what a job restores and the check compares: an extended
// attribute of the user namespace and an access ACL naming a user.
bool takesItemsWhole(const std::string& dir) {
    std::string probe = dir + "/fsr-fuzz-probe-XXXXXX";
    if (!mkdtemp(&probe[0])) return false;
    // The extended attribute form of u::rwx,u:4321:r--,g::r-x,m::r-x,o::r-x (version 2, then
    // tag, permissions and id of each entry, little-endian).
    static const unsigned char acl[] = {2, 0,    0,    0,    1,    0,    7,    0, 0xff, 0xff, 0xff, 0xff, 2,    0,    4,
                                        0, 0xe1, 0x10, 0,    0,    4,    0,    5, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
                                        5, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0, 5,    0,    0xff, 0xff, 0xff, 0xff};
    const bool ok = setxattr(probe.c_str(), "user.fsr-fuzz", "1", 1, 0) == 0 &&
                    setxattr(probe.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    rmdir(probe.c_str());
    return ok;
}

// Where the scratch folder goes: FSR_FUZZ_SCRATCH when set; else a memory file system when the
// machine has one that takes extended attributes and ACLs (a job's folders are made, synced and
// removed for every input, which on a disk costs more than the job itself); else /tmp.
std::string scratchParent() {
    const char* chosen = getenv("FSR_FUZZ_SCRATCH");
    if (chosen && *chosen) return chosen;
    struct statfs fs;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && takesItemsWhole("/dev/shm")) return "/dev/shm";
    return "/tmp";
}
}  // namespace

const std::string& FuzzScratchRoot() {
    if (g_root.empty()) {
        std::string tmpl = scratchParent() + "/fsr-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            fprintf(stderr, "cannot make a scratch folder %s: %s\n", tmpl.c_str(), strerror(errno));
            abort();
        }
        g_root = tmpl;
        atexit(removeRoot);
    }
    return g_root;
}

bool FuzzWriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return (fclose(f) == 0) && ok;
}

void FuzzRemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A restored folder may have lost its owner's write and search bits.
        chmod(path.c_str(), 0700);
        for (const std::string& entry : namesIn(path)) FuzzRemoveTree(path + "/" + entry);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::map<std::string, std::string> FuzzSnapshot(const std::string& dir, const FuzzSnapshotSkip& skip) {
    std::map<std::string, std::string> out;
    snapshotInto(dir, "", out, skip);
    return out;
}

void FuzzBoundedLog() {
    static const std::string dir = [] {
        const std::string d = FuzzScratchRoot() + "/log";
        mkdir(d.c_str(), 0700);
        CLogWriterInterface::setLogDirectory(d);
        return d;
    }();
    struct stat st;
    const std::string file = dir + "/hbcl.log";
    if (stat(file.c_str(), &st) == 0 && st.st_size > (4 << 20) && truncate(file.c_str(), 0) != 0) unlink(file.c_str());
}
