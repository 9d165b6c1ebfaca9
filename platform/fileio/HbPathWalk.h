// Path resolution with directory descriptors, for paths of any length.
//
// A path is walked one component at a time with openat, each directory opened with O_NOFOLLOW, so
// what is used is what was checked: a symbolic link swapped in between two steps is seen as a link,
// never silently followed. Symbolic links met on the way are resolved by the walker itself under a
// policy: inside a root only (beneath), never through a link the policy refuses, and through a link
// of another user's only where the rule for links lets it (HbLinkMayBeFollowed). The final
// component is never resolved: callers act on it with *at calls and no-follow flags. No chdir.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// An open directory descriptor shared by the policies copied from one owner; closed with the last.
struct HbDirHandle {
    explicit HbDirHandle(int f) : fd(f) {}
    // A descriptor whose fstat (st) the holder has just made: its identity is that answer.
    HbDirHandle(int f, const struct stat& st) : fd(f), idKnown(true), idDev(st.st_dev), idIno(st.st_ino) {}
    ~HbDirHandle() {
        if (fd >= 0) ::close(fd);
    }
    HbDirHandle(const HbDirHandle&) = delete;
    HbDirHandle& operator=(const HbDirHandle&) = delete;
    const int fd;
    // What the folder's holders learnt of it, shared with them (see HbACL::Helper::folderGivesNoAcl).
    mutable std::atomic<uint64_t> noDefaultAclAt{0};
    // The job that writes in the folder has noted its file system to flush at its end.
    mutable std::atomic<bool> fileSystemNoted{false};
    // The job was told it may change what is in the folder (HbWalkPolicy::noteParent).
    mutable std::atomic<bool> parentNoted{false};
    // The folder's device and inode, looked up once for all its holders (a descriptor names the
    // same folder for as long as it is open); false when it cannot be looked at.
    bool identity(dev_t& dev, ino_t& ino) const {
        if (!idKnown.load(std::memory_order_acquire)) {
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) return false;
            idDev.store(static_cast<uint64_t>(st.st_dev), std::memory_order_relaxed);
            idIno.store(static_cast<uint64_t>(st.st_ino), std::memory_order_relaxed);
            idKnown.store(true, std::memory_order_release);
        }
        dev = static_cast<dev_t>(idDev.load(std::memory_order_relaxed));
        ino = static_cast<ino_t>(idIno.load(std::memory_order_relaxed));
        return true;
    }

private:
    mutable std::atomic<bool> idKnown{false};
    mutable std::atomic<uint64_t> idDev{0};
    mutable std::atomic<uint64_t> idIno{0};
};

// What the record of a killed run's folders knows of a folder that run left at a staged name
// (HbMakeFolderNoted, HbSettleStagedFolder): made answers whether that run made the folder st (by
// device and inode), which is then its own wherever it stands; gone is told once it is removed.
struct HbKilledRunFolders {
    std::function<bool(const struct stat& st)> made;
    std::function<void(const struct stat& st)> gone;
};

struct HbWalkPolicy {
    // With beneath set: paths must lie under root, and neither names nor links may lead outside
    // it (an absolute link target or ".." above the root fails with EXDEV). The root itself is
    // trusted and opened as given. Without beneath the walk starts at "/".
    std::string root;
    bool beneath = false;
    // Answers true for a symbolic link that must never be traversed (the walk fails with ELOOP).
    std::function<bool(const struct stat& link)> refuseLink;
    // With beneath set: the root already opened (O_PATH directory), used instead of opening root by
    // name on every walk. Null: the walk opens root itself.
    std::shared_ptr<const HbDirHandle> rootDir;
    // With beneath set: the folder holding path's final component from folders already checked
    // under this policy and kept (a descriptor of the caller's own, and the leaf), or -1 to walk.
    std::function<int(const std::string& path, std::string& leaf)> keptParent;
    // Told of every directory a walk makes (its path as walked and its lstat right after the make),
    // so that the caller can tell later which folders its job made and which it found.
    std::function<void(const std::string& path, const struct stat& made)> noteMade;
    // Told of the folder a walk answers (the parent it opened, with its path as walked) and of each
    // folder it is about to make a directory in: the caller may change what is in it from then on,
    // and can note what the folder was before.
    std::function<void(int dirFd, const std::string& path)> noteParent;
    // The record of a killed run's folders, for a staged folder it left where the walk makes one.
    std::shared_ptr<const HbKilledRunFolders> killedRun;
};

// The staged name beside leaf that every run tries first for an object of kind ('k' a file or node,
// 'd' a folder): ".fsr-staged.", the kind, then a hash of leaf, the same in every run, so that a run
// after one killed between making and naming it finds what that one left.
std::string HbKeyedStagedName(char kind, const char* leaf);
// The hash those names carry (FNV-1a over leaf's bytes; a name of fixed length whatever leaf's).
uint64_t HbLeafHash(const char* leaf);

// Makes the folder leaf (mode) in the folder open on parentFd for a caller that notes every folder
// it makes (noteMade, with path, the folder's name as walked): the folder is made under a staged
// name beside leaf, noted there, and only then named leaf in one step that replaces nothing, so that
// a kill at any moment leaves no folder at leaf that the note does not hold (the caller's record of
// its folders). A staged folder an earlier run left empty at the same staged name is removed first
// where only such a run could have put it, or where killed (its record) says that run made it. Without
// noteMade the folder is made at leaf. 0 (*made, when given: the folder's lstat as made), or -1 with
// errno (EEXIST: something holds leaf). lookedFree: the caller has just found leaf free in this very
// folder, and that look stands for the one before the make (the naming that replaces nothing still
// finds anything put there since). heldFd, when given: a descriptor of the folder made (read-only,
// opened at its staged name right after the make), the caller's to close, once the folder holds
// leaf (-1 where the make took another way or failed).
int HbMakeFolderNoted(int parentFd, const char* leaf, mode_t mode, const std::string& path,
                      const std::function<void(const std::string& path, const struct stat& made)>& noteMade,
                      struct stat* made = nullptr, const HbKilledRunFolders* killed = nullptr, bool lookedFree = false,
                      int* heldFd = nullptr);

// What a killed run left at the staged name HbMakeFolderNoted makes the folder leaf under first, in
// the folder open on parentFd, goes where that make would remove it (an empty folder only such a run
// could have put there, or one killed says it made). Answers that name when something else stays
// there, else "".
std::string HbSettleStagedFolder(int parentFd, const char* leaf, const HbKilledRunFolders* killed = nullptr);

struct HbWalkResult {
    std::vector<std::string> created;  // directories the walk created, outermost first
    bool usedOpenat2 = false;          // the kernel resolved the path beneath the root itself
};

// Opens the directory that holds the final component of path (absolute) and gives that component
// in leaf ("." when path is the root itself). Missing directories are made with dirMode when
// createMissing is set. Answers an O_PATH directory descriptor, or -1 with errno: EINVAL (a ".."
// component or an empty or relative path), EXDEV (outside the root), ELOOP (a refused link or too
// many links), ENOLINK (a link HbLinkMayBeFollowed refuses), ENOENT, ENOTDIR.
int HbWalkOpenParent(const HbWalkPolicy& policy, const std::string& path, std::string& leaf, bool createMissing,
                     mode_t dirMode, HbWalkResult* result);

// The one rule for a symbolic link that the job did not make, wherever a path is walked
// (HbLinkRule.cpp): it is followed only when everyone who could have put it at its name (its
// owner, and whoever may write the folder that holds it: that folder's owner, and every user,
// group or anyone its mode and ACL let write) may write what it leads to, by the access each
// really has there (owner, named entry, group entries, others; the ACL's mask). A link that only
// root or the agent's user could have put there is followed without looking further. A link this
// rule refuses is not gone through: nothing is written there and nothing at its target changes.
//
// Who could have put the link (its lstat) at its name in the folder open on folderFd (AT_FDCWD:
// "/"), taken while the walk still holds that folder.
struct HbLinkPutters {
    std::vector<std::pair<char, uint32_t>> who;  // 'u' a user, 'g' a group's members, 'o' anyone
    bool trusted = false;                        // only root or the agent's user
};
HbLinkPutters HbWhoCouldPutLink(const struct stat& link, int folderFd);
// Before a job changes who may write a folder it found (its owner, mode or ACL), the folder open
// on folderFd is noted as found: whoever could write it then may have put what stands in it now,
// so HbWhoCouldPutLink counts them too for the rest of the job, and HbFolderAsFound gives its
// stat as found. The first note of a folder holds; HbForgetFoldersAsFound starts a job afresh.
void HbNoteFolderAsFound(int folderFd);
bool HbFolderAsFound(const struct stat& folderNow, struct stat* found);
void HbForgetFoldersAsFound();
// Whether uid is root or the agent's user.
bool HbTrustedUid(uid_t uid);
// Judges those putters against what the link leads to (leadsTo: its final target's stat, leadsToFd
// a descriptor of it, O_PATH will do; null while not known, when only trusted putters pass);
// blocked says who of them may not write there (the widest: any user, then a group's members, then
// one user; of a uid this host has no account for, that its groups cannot be judged).
bool HbLinkMayBeFollowed(const HbLinkPutters& putters, const struct stat* leadsTo, int leadsToFd,
                         std::string* blocked = nullptr);

// The last link this thread's walks refused under that rule (a walk answers errno ENOLINK then).
struct HbRefusedLink {
    std::string path;                             // the link's name as the walk reached it
    uid_t owner = 0;                              // who owns the link
    uid_t leadsToOwner = static_cast<uid_t>(-1);  // who owns what it leads to; -1 unknown
    std::string blocked;                          // who could have put it there and may not write there
};
const HbRefusedLink& HbLastRefusedLink();
// Notes a link refused by a check of its own (the device and folder-name checks) for the cause.
void HbNoteRefusedLink(const std::string& path, const struct stat& link, const struct stat* leadsTo,
                       const std::string& blocked = std::string());
// The refusal as a cause says it: the link, its owner, whose is what it leads to, who could have
// put it there and may not write there, and what would be used instead.
std::string HbRefusedLinkText(const HbRefusedLink& l);

// Opens the folder at path itself (absolute; the last component followed too), walked from "/"
// with every link judged by HbLinkMayBeFollowed and the policy's refused links refused: an O_PATH
// directory descriptor, or -1 with errno (ENOLINK: a link the rule refuses, see HbLastRefusedLink).
int HbWalkOpenDir(const HbWalkPolicy& policy, const std::string& path);

// Test seam: called with the directory's name after it was examined and before it is opened (or,
// for a folder HbMakeFolderNoted made, once it was confirmed at its name and before the caller acts
// on it), so a test can swap something in at that moment. Null (the default) for none.
void HbWalkSetCheckUseHook(std::function<void(const std::string& name)> hook);

// The components of a path, without empty ones and ".".
std::vector<std::string> HbSplitPathComponents(const std::string& path);

// True when some component of name is exactly "..".
bool HbPathHasDotDot(const std::string& name);

// chmod of leaf under dirFd without following a final symbolic link (a link gives EOPNOTSUPP).
int HbFchmodatNoFollow(int dirFd, const char* leaf, mode_t mode);
