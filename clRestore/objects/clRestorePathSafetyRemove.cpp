// Removing a whole folder for the path-safety layer: never through a link, never into another file
// system.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FsrFd.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbPathWalk.h"
#include "mounts/HbMountTable.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/FsrObjectJob.h"
#include "events/CLogWriterInterface.h"

namespace {

// Whether name in dirFd lies on another mount than mountId, or is a mount point of its own (a
// bind mount of the same file system included): judged by mount ids, as the layers of an overlay
// show other device numbers with nothing mounted between them. Where that cannot be told, it is
// taken as crossing: nothing is removed then.
bool crossesMount(int dirFd, const char* name, uint64_t mountId) { return HbOtherMountAt(dirFd, name, mountId) != 0; }

// The names in the open folder dirFd, "." and ".." left out; false with errno.
bool namesIn(int dirFd, std::vector<std::string>& names) {
    const int dupFd = ::dup(dirFd);
    if (dupFd < 0) return false;
    DIR* stream = ::fdopendir(dupFd);
    if (!stream) {
        const int err = errno;
        ::close(dupFd);
        errno = err;
        return false;
    }
    // The copy shares its offset with dirFd, which an earlier walk may have read to the end.
    ::rewinddir(stream);
    while (struct dirent* e = ::readdir(stream)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(stream);
    return true;
}

// Whether name in dirFd still names the object st describes (device and inode); false with errno
// (ESTALE: something else is there).
bool stillThere(int dirFd, const char* name, const struct stat& st) {
    struct stat now;
    if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) return true;
    errno = ESTALE;
    return false;
}

// Walks everything below the open folder dirFd, whose mount is mountId: -1 with EXDEV as soon as
// anything lies on another one. With remove, each entry goes once it is checked (a mount made
// after the first walk still stops this one there). Every folder is entered through the
// descriptor opened where it was looked at, its device and inode confirmed, and every entry is
// removed only while its name still holds what was looked at.
int walkTree(int dirFd, uint64_t mountId, bool remove) {
    std::vector<std::string> names;
    if (!namesIn(dirFd, names)) return -1;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        const int other = HbOtherMountAt(dirFd, name.c_str(), mountId);
        if (other < 0 && errno == ENOENT) continue;
        if (other != 0) {
            errno = EXDEV;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened without following, and still the folder looked at: a link swapped in is
            // never entered.
            FsrFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened;
            if (sub.fd < 0 || ::fstat(sub.fd, &opened) != 0) {
                if (errno == ENOENT) continue;
                return -1;
            }
            if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
                errno = crossesMount(sub.fd, "", mountId) ? EXDEV : ESTALE;
                return -1;
            }
            if (walkTree(sub.fd, mountId, remove) != 0) return -1;
        }
        if (remove && HbUnlinkIfSame(dirFd, name.c_str(), st) != 0 && errno != ENOENT) return -1;
    }
    return 0;
}

// Whether the name, looked at as st, still holds what the caller checked (when it checked); false
// with ESTALE.
bool isChecked(const struct stat& st, const struct stat* checked) {
    if (!checked || (checked->st_dev == st.st_dev && checked->st_ino == st.st_ino)) return true;
    errno = ESTALE;
    return false;
}

// The folder at leaf, opened without following, only when it is still the one st looked at
// (ESTALE when something else took its name in between); -1 with errno otherwise.
int openFolderLookedAt(int dirFd, const char* leaf, const struct stat& st) {
    FsrFd dir(::openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (dir.fd < 0 || ::fstat(dir.fd, &opened) != 0) return -1;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        errno = ESTALE;
        return -1;
    }
    const int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

// The one way a folder that was checked is removed: everything below it through folderFd, the
// descriptor held since the check (st), and then its name at leaf in dirFd, only while leaf still
// names it. Its name is never looked up again to find what to empty: a folder another user swaps
// in at that name meanwhile is neither entered nor emptied.
int removeCheckedFolder(int dirFd, const char* leaf, int folderFd, const struct stat& st, uint64_t mountId) {
    if (walkTree(folderFd, mountId, true) != 0) return -1;
    return HbUnlinkIfSame(dirFd, leaf, st);
}

// The name a folder being replaced at leaf is moved aside to (attempt > 0: the next one): the same
// in every run, so that a later run finds what a job killed in between left there.
std::string asideName(const char* leaf, int attempt) {
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(HbLeafHash(leaf)));
    std::string name = std::string(kFsrReplacedPrefix) + hex;
    if (attempt > 0) name += "." + std::to_string(attempt);
    return name;
}

}  // namespace

int FsrRemoveTreeAt(int dirFd, const char* leaf, const struct stat* checked) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    struct stat st;
    uint64_t mountId = 0;
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !HbMountIdAt(dirFd, "", &mountId)) return -1;
    if (!isChecked(st, checked)) return -1;
    // Something mounted at the name itself is another file system: not emptied, not unmounted.
    if (crossesMount(dirFd, leaf, mountId)) {
        errno = EXDEV;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return HbUnlinkIfSame(dirFd, leaf, st);
    FsrFd dir(openFolderLookedAt(dirFd, leaf, st));
    if (dir.fd < 0) return -1;
    // The whole tree is looked at first: when any of it lies on another file system, nothing goes.
    if (walkTree(dir.fd, mountId, false) != 0) return -1;
    return removeCheckedFolder(dirFd, leaf, dir.fd, st, mountId);
}

int FsrReplaceFolderAt(int dirFd, const char* leaf, const std::function<int()>& makeNew, std::string* keptAs,
                       const struct stat* checked) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    if (keptAs) keptAs->clear();
    struct stat st;
    uint64_t mountId = 0;
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !HbMountIdAt(dirFd, "", &mountId)) return -1;
    if (!isChecked(st, checked)) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (crossesMount(dirFd, leaf, mountId)) {
        errno = EXDEV;
        return -1;
    }
    // Held from the check to the end: what is emptied is the folder checked, wherever its name goes.
    FsrFd dir(openFolderLookedAt(dirFd, leaf, st));
    if (dir.fd < 0) return -1;
    // Nothing below it lies on another file system.
    if (walkTree(dir.fd, mountId, false) != 0) return -1;
    // Moved aside whole, under a name of the engine's own.
    std::string aside;
    for (int i = 0; i < 16 && aside.empty(); ++i) {
        const std::string name = asideName(leaf, i);
        if (::renameat2(dirFd, leaf, dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
            aside = name;
        } else if (errno == EXDEV) {
            // The file system cannot move this folder (one of an overlay's lower layer, with no
            // mount below it: checked above): it goes whole in place, then the new item is made.
            if (removeCheckedFolder(dirFd, leaf, dir.fd, st, mountId) != 0) return -1;
            return makeNew() == 0 ? 0 : -1;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    if (aside.empty()) {
        errno = EEXIST;
        return -1;
    }
    const bool same = stillThere(dirFd, aside.c_str(), st);
    int err = ESTALE;
    if (same && makeNew() == 0) {
        if (walkTree(dir.fd, mountId, true) == 0) {
            if (HbUnlinkIfSame(dirFd, aside.c_str(), st) == 0) return 0;
            // Emptied through the descriptor, but its aside name no longer holds it: whatever
            // another user moved there is his, and stays as he left it.
            if (errno == ESTALE || errno == ENOENT) return 0;
        }
        // What could not be removed stays under a name that says so.
        for (int n = 0; n < 1024 && stillThere(dirFd, aside.c_str(), st); ++n) {
            const std::string kept = std::string(leaf) + kFsrNotRemovedMark + (n ? "." + std::to_string(n) : "");
            if (::renameat2(dirFd, aside.c_str(), dirFd, kept.c_str(), RENAME_NOREPLACE) == 0) {
                aside = kept;
                break;
            }
            if (errno != EEXIST) break;
        }
        if (keptAs) *keptAs = aside;
        return 1;
    }
    if (same) err = errno;
    // Nothing was replaced: the folder goes back to its name.
    if ((!stillThere(dirFd, aside.c_str(), st) ||
         ::renameat2(dirFd, aside.c_str(), dirFd, leaf, RENAME_NOREPLACE) != 0) &&
        keptAs)
        *keptAs = aside;
    errno = err;
    return -1;
}

int FsrRecoverReplacedFolder(int dirFd, const char* leaf, std::string& found, struct stat* foundSt) {
    found.clear();
    std::string othersCould;  // the first folder there that others could have put there
    struct stat othersSt {};
    for (int i = 0; i < 16; ++i) {
        const std::string name = asideName(leaf, i);
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        // The aside name can be told in advance: only a folder nobody but root or the agent's
        // user could have put there is an earlier job's (another user's folder, or any folder in
        // one others may write, is his to have named so, and is left as it is).
        if (!HbWhoCouldPutLink(st, dirFd).trusted) {
            if (othersCould.empty()) {
                othersCould = name;
                othersSt = st;
            }
            continue;
        }
        found = name;
        if (foundSt) *foundSt = st;
        // A job ended between moving the folder aside and making the new item: nothing took its
        // name, so it goes back there.
        if (::renameat2(dirFd, name.c_str(), dirFd, leaf, RENAME_NOREPLACE) == 0) {
            FsrRestorePathGuard::instance().dropKeptDirs();
            return 1;
        }
        if (errno != EEXIST) return -1;
        return 2;
    }
    if (othersCould.empty()) return 0;
    found = othersCould;
    if (foundSt) *foundSt = othersSt;
    return 3;
}

void FsrNameKeptLeftover(FsrObjectJob* job, const std::string& itemPath, const std::string& leftover,
                         const std::string& what, const std::string& why) {
    // Why it stays, and what the user may do: it is the user's to look at, never the job's to take.
    const std::string text =
        what + " [" + leftover + "] is left as it is: " +
        (why.empty() ? "others could have put it there, so it is not taken for an earlier job's" : why) +
        "; move or remove it if it is";
    FSR_LOG(-1, "[%s]: %s", itemPath.c_str(), text.c_str());
    if (job) job->noteKeptLeftover(itemPath, text);
}

std::string FsrSettleLeftover(FsrObjectJob* job, int dirFd, const std::string& path, const std::string& itemPath,
                              const struct stat* linkOf, bool folder) {
    const size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dirFd < 0 || leaf.empty()) return std::string();
    std::string kept =
        folder ? HbSettleStagedFolder(dirFd, leaf.c_str(), FsrRestorePathGuard::instance().killedRunFolders().get())
               : FsrSettleStagedNode(dirFd, leaf.c_str(), linkOf);
    if (kept.empty()) return kept;
    std::string keptPath = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + kept;
    FsrNameKeptLeftover(job, itemPath, keptPath, "What an earlier job may have left at its temporary name",
                        "it cannot be told for an earlier job's own (others could have put it there, or a running "
                        "job holds it), or it could not be removed");
    return keptPath;
}
