// FsRestoreUnixObject: the long-path switch and the file-system call wrappers.
//
// In normal mode every path is walked under the job's path-safety policy and the final component
// is acted on with an *at call that does not follow it; in long-path mode the process-wide
// long-path handler does the same walk under the same policy. Ownership and mode wrappers do
// nothing for extent items: their file is a container shared with the job's other extents.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "session/clRestoreLib.h"
#include "objects/clRestorePathSafety.h"
#include "factory/clRestoreUnixFactory.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbUtf8Calls.h"

namespace {
// Runs op(parentFd, leaf) on the final component of path, walked under the job's policy.
template <typename Op>
int atLeaf(const std::string& path, Op op) {
    std::string leaf;
    int pfd = FsrOpenParentDir(path, leaf, false, 0700);
    if (pfd < 0) return -1;
    int rc = op(pfd, leaf.c_str());
    int err = errno;
    ::close(pfd);
    errno = err;
    return rc;
}

std::map<std::string, bool>* dirMapIfPreserving() { return g_preserveOwnership ? &g_dirMap : nullptr; }
}  // namespace

void FsRestoreUnixObject::SetLongPathRestore() {
    if (!_longPathHandler) _longPathHandler = HbLongPathHandler::GetHandler();
    if (!_longPathHandler) {
        FSR_LOG(-1, "Failed to instantiate long path handler. Long path restores may fail.");
        return;
    }
    FSR_LOG(4, "Setting long path restore for %s.", _realName.c_str());
}

bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path) {
    if (_longPathHandler) return _longPathHandler->CreateDirsIteratively_Long(path.c_str(), dirMapIfPreserving());
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return StaticUtils::createDirsIteratively(buf.data()) != 0;
}

int FsRestoreUnixObject::ChmodFile(const std::string& path, int mode) {
    if (IsItemExtent()) return 0;
    if (_longPathHandler) return _longPathHandler->chmod_long(path.c_str(), static_cast<mode_t>(mode));
    // The item's own final component is never followed, not even by the following form.
    return atLeaf(path, [mode](int pfd, const char* leaf) {
        return fchmodat_nofollow_utf(pfd, leaf, static_cast<mode_t>(mode));
    });
}

int FsRestoreUnixObject::lChmodFile(const std::string& path, int mode) {
    if (IsItemExtent()) return 0;
    if (_longPathHandler) return _longPathHandler->chmod_long(path.c_str(), static_cast<mode_t>(mode));
    return atLeaf(path, [mode](int pfd, const char* leaf) {
        return fchmodat_nofollow_utf(pfd, leaf, static_cast<mode_t>(mode));
    });
}

int FsRestoreUnixObject::StatFile(const std::string& path) {
    if (_statReturn != 2) return _statReturn;
    int rc;
    if (_longPathHandler)
        rc = _longPathHandler->lstat_long(path.c_str(), &_stat);
    else
        rc = atLeaf(path, [this](int pfd, const char* leaf) {
            return fstatat_utf(pfd, leaf, &_stat, AT_SYMLINK_NOFOLLOW);
        });
    _statReturn = rc == 0 ? 0 : -1;
    _statErrno = rc == 0 ? 0 : errno;
    return _statReturn;
}

int FsRestoreUnixObject::lChownFile(const std::string& path, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    if (_longPathHandler) return _longPathHandler->lchown_long(path.c_str(), uid, gid);
    return atLeaf(path, [uid, gid](int pfd, const char* leaf) {
        return fchownat_utf(pfd, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
    });
}

int FsRestoreUnixObject::ChownFile(const std::string& path, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    if (_longPathHandler) return _longPathHandler->chown_long(path.c_str(), uid, gid);
    // The following form of the system call would change a link's target: act on the object.
    return atLeaf(path, [uid, gid](int pfd, const char* leaf) {
        int fd = ::openat(pfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        int rc = fchownat_utf(fd, "", uid, gid, AT_EMPTY_PATH);
        int err = errno;
        ::close(fd);
        errno = err;
        return rc;
    });
}

bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& descriptor) {
    return openRestoreTarget(path, descriptor, true, nullptr);
}

bool FsRestoreUnixObject::openRestoreTarget(const std::string& path, int& descriptor, bool truncate,
                                            HbLeafOpenInfo* info) {
    FclRestore* session = _factory ? _factory->getSession() : nullptr;
    if (session && session->IsFileDeleteBeforeRestore())
        (void)atLeaf(path, [](int pfd, const char* leaf) { return unlinkat_utf(pfd, leaf, 0); });
    if (_longPathHandler) {
        descriptor = _longPathHandler->openRestoreFile_long(path.c_str(), dirMapIfPreserving(),
                                                            truncate && !IsItemExtent(), info);
        return descriptor != -1;
    }
    if (IsItemExtent()) {
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back('\0');
        return StaticUtils::openImageRestoreFile(buf.data(), &descriptor, false) != 0;
    }
    return StaticUtils::openRestoreFile(path.c_str(), &descriptor, truncate, info) != 0;
}

int FsRestoreUnixObject::FChmodFile(int descriptor, int mode) {
    if (IsItemExtent()) return 0;
    return ::fchmod(descriptor, static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::FChownFile(int descriptor, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    return ::fchown(descriptor, uid, gid);
}

int FsRestoreUnixObject::Utime(const std::string& path, struct utimbuf* times) {
    if (_longPathHandler) return _longPathHandler->utime_long(path.c_str(), times);
    return atLeaf(path, [times](int pfd, const char* leaf) {
        struct timespec ts[2];
        if (times) {
            ts[0].tv_sec = times->actime;
            ts[0].tv_nsec = 0;
            ts[1].tv_sec = times->modtime;
            ts[1].tv_nsec = 0;
        }
        return utimensat_utf(pfd, leaf, times ? ts : nullptr, AT_SYMLINK_NOFOLLOW);
    });
}

int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&) {
    errno = EOPNOTSUPP;
    return -1;
}

int FsRestoreUnixObject::Unlink(const std::string& path) {
    return atLeaf(path, [](int pfd, const char* leaf) { return unlinkat_utf(pfd, leaf, 0); });
}
