// The stand-in's stub test, recall watches and migrated-tree records (see RKHSMLowLevel.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "hsm/RKHSMLowLevel.h"

namespace {
const char* const kStubAttr = "user.fsr.hsm.stub";

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text;
    if (!HbReadRegularFile(path, text, true)) return lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Appends one line to a file of the state folder (made private to the agent when missing).
bool appendLine(const std::string& path, const std::string& line) {
    const std::string dir = RKHSMMigratedDirTrees::stateDirectory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string l = line + "\n";
    const bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

std::string watchesFile() { return RKHSMMigratedDirTrees::stateDirectory() + "/watches"; }

bool atOrBelow(const std::string& path, const std::string& tree) {
    if (tree == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, tree.size(), tree) == 0 && (path.size() == tree.size() || path[tree.size()] == '/');
}
}  // namespace

std::string RKHSMMigratedDirTrees::stateDirectory() {
    HBPlatformInfo info;
    std::string dir;
    if (info.getString("HSM", "dStateDir", dir) == 0 || dir.empty()) dir = "/tmp/fsr-hsm";
    return dir;
}

int RKHSMLowLevel::isStub(const char* path) {
    char probe[1];
    if (::lgetxattr(path, kStubAttr, probe, 0) >= 0) return 1;
    if (errno == ENODATA || errno == ENOENT || errno == ENOTSUP || errno == EOPNOTSUPP) return 0;
    m_lastErrno = errno;
    m_lastError = std::string("cannot test for a stub: ") + std::strerror(errno);
    return -1;
}

int RKHSMLowLevel::isWatched(const char* dir) {
    for (const std::string& w : readLines(watchesFile()))
        if (w == dir) return 1;
    return 0;
}

int RKHSMLowLevel::startWatch(const char* dir) {
    struct stat st;
    const int err = ::stat(dir, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
        m_lastErrno = err;
        m_lastError = std::string("cannot watch ") + dir + ": " + std::strerror(err);
        return -1;
    }
    if (isWatched(dir) > 0) return 0;
    if (!appendLine(watchesFile(), dir)) {
        m_lastErrno = errno;
        m_lastError = std::string("cannot record the watch: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

RKHSMMigratedDirTrees::RKHSMMigratedDirTrees(bool load, const std::string& clientName) {
    // A client name is one file name in the state folder.
    std::string name = clientName;
    for (char& c : name)
        if (c == '/') c = '_';
    if (name == "." || name == "..") name = "_";
    m_file = stateDirectory() + "/trees-" + name;
    if (load) m_trees = readLines(m_file);
}

bool RKHSMMigratedDirTrees::wasDirMigrated(const std::string& dir, std::string& watchDir) const {
    for (const std::string& t : m_trees) {
        if (!atOrBelow(dir, t)) continue;
        watchDir = t;
        return true;
    }
    return false;
}

bool RKHSMMigratedDirTrees::addTree(const std::string& dir) {
    if (!appendLine(m_file, dir)) return false;
    m_trees.push_back(dir);
    return true;
}
