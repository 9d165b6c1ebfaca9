#include "objects/clUtilClasses.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "objects/FsrRunAsUser.h"
#include "objects/clRestorePathSafety.h"
#include "config/HBPI.h"
#include "FsrFd.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbUtf8Calls.h"

int unlinkFlag = 0;

void StaticUtils::noteCreatedDirs(const std::vector<std::string>& created, std::map<std::string, bool>* madeForOwner) {
    // Given to the restore user below: kept folders are checked again.
    if (!created.empty() && !uName.empty()) FsrRestorePathGuard::instance().dropKeptDirs();
    for (const auto& dir : created) {
        if (madeForOwner) madeForOwner->emplace(dir, true);
        if (!uName.empty()) {
            // Through the folder the job made, never whatever its name holds by now.
            const FsrFd made(FsrOpenFolderMadeByJob(dir));
            if (made.fd >= 0) (void)::fchown(made.fd, uPwd.pw_uid, uPwd.pw_gid);
        }
    }
}

namespace {
bool removeBeforeOpen() {
    if (unlinkFlag == 0) {
        HBPI_FileSystemAgent fsa;
        unlinkFlag = fsa.getRemoveBeforeOpen() ? 1 : -1;
    }
    return unlinkFlag == 1;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Two attempts: the second after the parent chain was made, when the first found it missing.
// What is at the name is checked before it is written (HbOpenRegularLeaf): the overwrite decision
// has already allowed replacing it.
int openWithParents(const std::string& path, int flags, bool removeFirst, int* descriptor, HbLeafOpenInfo* info) {
    *descriptor = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string leaf;
        int pfd = FsrOpenParentDir(path, leaf, false, 0700);
        if (pfd >= 0) {
            if (removeFirst && attempt == 0) (void)FsrUnlinkChecked(pfd, leaf.c_str(), nullptr);
            *descriptor = HbOpenRegularLeaf(pfd, leaf.c_str(), flags, 0600, true, info);
            int err = errno;
            ::close(pfd);
            errno = err;
            if (*descriptor >= 0) return 1;
        }
        if (errno != ENOENT || attempt == 1) return 0;
        std::string parent = parentOf(path);
        if (parent.empty()) return 0;
        (void)StaticUtils::createDirsIteratively(parent);
    }
    return 0;
}
}  // namespace

int StaticUtils::openRestoreFile(const char* path, int* descriptor) {
    return openRestoreFile(path, descriptor, true, nullptr);
}

int StaticUtils::openRestoreFile(const char* path, int* descriptor, bool truncate, HbLeafOpenInfo* info) {
    if (!path || !descriptor) return 0;
    return openWithParents(path, O_WRONLY | O_LARGEFILE | (truncate ? O_TRUNC : 0), removeBeforeOpen(), descriptor,
                           info);
}

int StaticUtils::openRestoreFileAt(int dirFd, const char* leaf, int* descriptor, bool truncate, mode_t mode,
                                   HbLeafOpenInfo* info, const struct stat* checked, const HbLeafExpect* seen) {
    if (!leaf || !descriptor) return 0;
    if (removeBeforeOpen()) (void)FsrUnlinkChecked(dirFd, leaf, checked);
    *descriptor =
        HbOpenRegularLeaf(dirFd, leaf, O_WRONLY | O_LARGEFILE | (truncate ? O_TRUNC : 0), mode, true, info, seen);
    return *descriptor >= 0 ? 1 : 0;
}

int StaticUtils::openImageRestoreFile(char* path, int* descriptor, bool sync) {
    if (!path || !descriptor) return 0;
    int flags = O_WRONLY | O_LARGEFILE | (sync ? O_SYNC : 0);
    return openWithParents(path, flags, false, descriptor, nullptr);
}

int StaticUtils::createDirsIteratively(const std::string& path, std::map<std::string, bool>* madeForOwner) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return createDirsIteratively(buf.data(), madeForOwner);
}

int StaticUtils::createDirsIteratively(char* path, std::map<std::string, bool>* madeForOwner) {
    if (!path || !*path) return 0;
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string leaf;
    // The usual new folder: only it is missing, below a kept folder (which nobody else can move
    // things in), so it is made there; anything else (it exists, more is missing) is walked.
    if (std::shared_ptr<const HbDirHandle> parent = FsrRestorePathGuard::instance().keptParentDir(dir, leaf)) {
        if (FsrRestorePathGuard::instance().makeFolderAt(parent->fd, leaf.c_str(), 0700, dir) == 0) {
            noteCreatedDirs({dir}, madeForOwner);
            return 1;
        }
    }
    // Walking to a child name makes every component of dir an intermediate directory: each is
    // checked (or made) as a directory under the job's policy; the child is never touched.
    std::vector<std::string> created;
    int pfd = FsrOpenParentDir(dir == "/" ? "/." : dir + "/.fsr-probe", leaf, true, 0700, &created);
    int err = errno;
    noteCreatedDirs(created, madeForOwner);
    if (pfd < 0) {
        errno = err;
        return 0;
    }
    ::close(pfd);
    return 1;
}

int StaticUtils::isAccessDenied(char* path) {
    if (!path || !*path) return 1;
    std::string p(path);
    if (p.size() >= 2 && p.back() == '/') p.pop_back();
    while (access_utf(p.c_str(), F_OK) != 0) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) break;
        p = slash == 0 ? "/" : p.substr(0, slash);
        if (p == "/") break;
    }
    struct stat st;
    if (stat_utf(p.c_str(), &st) != 0) return 1;
    if (S_ISDIR(st.st_mode)) return access_utf(p.c_str(), W_OK | X_OK) == 0 ? 0 : 1;
    return access_utf(p.c_str(), W_OK) == 0 ? 0 : 1;
}
