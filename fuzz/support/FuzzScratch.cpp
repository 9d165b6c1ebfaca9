#include "FuzzScratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::string g_root;

void removeRoot() {
    if (!g_root.empty()) FuzzRemoveTree(g_root);
}

void snapshotInto(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char line[128];
        snprintf(line, sizeof line, "%o %lld %lld.%09ld", unsigned(st.st_mode), (long long)st.st_size,
                 (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        out[rel + "/" + e->d_name] = line;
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
