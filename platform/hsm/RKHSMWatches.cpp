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

#include "FsrFd.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "hsm/RKHSMLowLevel.h"
#include "util/FXFile.h"

namespace {
const char* const kStubAttr = "user.fsr.hsm.stub";

// The state folder is named by the settings: it is opened as every configured folder is, through
// folders only root or the agent's user can change and never through a symbolic link (made 0700
// where missing when asked to), so that no other user can steer the job's records elsewhere.
int openStateFolder(bool create, std::string* why) {
    return HbOpenTrustedFolder(RKHSMMigratedDirTrees::stateDirectory(), create, 0700, why);
}

// The lines of one file of the state folder; none when it is missing or cannot be trusted (a
// FIFO, a device or another user's file there is never read).
std::vector<std::string> readLines(const std::string& name) {
    std::vector<std::string> lines;
    std::string why;
    FsrFd dir(openStateFolder(false, &why));
    if (dir.fd < 0) return lines;
    FsrFd fd(HbOpenTrustedFileAt(dir.fd, name, O_RDONLY, 0, &why));
    std::string text;
    if (fd.fd < 0 || !HbReadWholeFd(fd.fd, 0, size_t(16) << 20, text)) return lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Appends one line to a file of the state folder: only a regular file of ours with one link is
// written, opened without blocking (a FIFO there would hold the job for good). False with the
// cause in *why.
bool appendLine(const std::string& name, const std::string& line, std::string* why) {
    FsrFd dir(openStateFolder(true, why));
    if (dir.fd < 0) return false;
    FsrFd fd(HbOpenTrustedFileAt(dir.fd, name, O_WRONLY | O_CREAT | O_APPEND, 0600, why));
    if (fd.fd < 0) return false;
    const std::string l = line + "\n";
    if (FXFile::WriteAll(fd.fd, l.data(), l.size()) == static_cast<ssize_t>(l.size())) return true;
    *why = std::string("cannot write [") + name + "]: " + std::strerror(errno);
    return false;
}

const char* const kWatchesFile = "watches";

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
    for (const std::string& w : readLines(kWatchesFile))
        if (w == dir) return 1;
    return 0;
}

int RKHSMLowLevel::startWatch(const char* dir) {
    m_stateFolderFailed = false;
    struct stat st;
    const int err = ::stat(dir, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
        m_lastErrno = err;
        m_lastError = std::string("cannot watch ") + dir + ": " + std::strerror(err);
        return -1;
    }
    if (isWatched(dir) > 0) return 0;
    std::string why;
    if (!appendLine(kWatchesFile, dir, &why)) {
        m_lastErrno = errno;
        m_lastError = "cannot record the watch: " + why;
        m_stateFolderFailed = true;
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
    m_file = "trees-" + name;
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
    std::string why;
    if (!appendLine(m_file, dir, &why)) return false;
    m_trees.push_back(dir);
    return true;
}
