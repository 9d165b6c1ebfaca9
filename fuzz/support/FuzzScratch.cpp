#include "FuzzScratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

void removeRoot() {
    if (!g_root.empty()) FuzzRemoveTree(g_root);
}

// Every extended attribute of path (not following a link), names and values, in one text.
std::string xattrsOf(const std::string& path) {
    std::vector<char> names(4096);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0 && errno == ERANGE) {
        n = llistxattr(path.c_str(), nullptr, 0);
        if (n > 0) {
            names.resize(static_cast<size_t>(n));
            n = llistxattr(path.c_str(), names.data(), names.size());
        }
    }
    std::string out;
    for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names.data() + i)) + 1) {
        const char* name = names.data() + i;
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

void snapshotInto(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char line[192];
        snprintf(line, sizeof line, "%o %lld %u:%u m%lld.%09ld c%lld.%09ld", unsigned(st.st_mode),
                 (long long)st.st_size, unsigned(st.st_uid), unsigned(st.st_gid), (long long)st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        out[rel + "/" + e->d_name] = line + xattrsOf(path);
        if (S_ISDIR(st.st_mode)) snapshotInto(path, rel + "/" + e->d_name, out);
    }
    closedir(d);
}
}  // namespace

const std::string& FuzzScratchRoot() {
    if (g_root.empty()) {
        char tmpl[] = "/tmp/fsr-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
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
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) FuzzRemoveTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::map<std::string, std::string> FuzzSnapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    snapshotInto(dir, "", out);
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
