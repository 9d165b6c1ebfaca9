// The path-safety layer every restore mode calls (no mode carries its own copy).
//
//  - A name with a component exactly ".." is refused (FsrNameIsUnsafe).
//  - An out-of-place restore resolves every destination beneath the job's destination root: the
//    kernel's openat2 with RESOLVE_BENEATH where it exists, otherwise a component walk with
//    O_NOFOLLOW that resolves links itself and never leaves the root.
//  - A symbolic link restored by this job is never traversed by a later item of the job.
//  - The final component is never resolved: callers get the parent directory's descriptor and the
//    leaf name, and act with openat(O_NOFOLLOW), fchownat/utimensat(AT_SYMLINK_NOFOLLOW) and the
//    like, or through the item's own descriptor.
//
// The guard holds the state of the job running in this process; the factory starts it for each
// job (beginJob) and the long-path handler walks under the same policy.
// Design notes: docs/path-safety.md.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileio/HbPathWalk.h"
#include "objects/clRestoreDirCache.h"

class FsrFolderFixups;
class FsrFolderJournal;

class FsrRestorePathGuard {
public:
    // The guard of the job running in this process.
    static FsrRestorePathGuard& instance();

    // Starts a job: destRoot empty (or "/") means an in-place restore; otherwise every item must
    // lie beneath destRoot. Forgets the links of an earlier job and installs the walk policy in the
    // process-wide long-path handler.
    void beginJob(const std::string& destRoot);
    void endJob();
    // The job's folder fix-ups, told of every folder the job makes and of every folder it may
    // change what is in (before it does), so that the job's end can leave them as a rerun needs
    // them. Null: none (until the next job).
    void watchFolders(FsrFolderFixups* fixups);
    // The job's folder record while its fix-ups are watched (else null): a batch's sync makes it
    // durable too (FsrMakeDataDurableTogether).
    FsrFolderJournal* folderRecord() const;

    std::string root() const;
    bool beneath() const;
    HbWalkPolicy policy() const;

    // Records the symbolic link that this job just created at leaf under dirFd (or at path).
    bool noteRestoredLinkAt(int dirFd, const char* leaf);
    bool noteRestoredLink(const std::string& path);
    bool isRestoredLink(dev_t dev, ino_t ino) const;
    // Records the symbolic link at leaf under dirFd that stood at a folder item's name and was
    // kept: no later item of the job goes through it (the walk fails with ELOOP) either.
    bool refuseLinkAt(int dirFd, const char* leaf);
    size_t restoredLinkCount() const;

    // The directory holding path's final component (leaf) from the job's kept directories
    // (clRestoreDirCache.h), or null: path not beneath the destination, or its folder may not be
    // kept (the caller then walks).
    std::shared_ptr<const HbDirHandle> keptParentDir(const std::string& path, std::string& leaf) const;
    // The folder at path itself from the job's kept directories (a folder above it may be kept,
    // and the rest of the way with it, as for keptParentDir), with what it was when kept. False
    // when it may not be kept.
    bool keptFolder(const std::string& path, FsrKeptFolder& out) const;
    // Forgets the kept directories: the job made a link, removed, renamed or replaced something,
    // or changed the owner or mode of a folder.
    void dropKeptDirs();
    // The job changed the owner or mode of path: the kept directories go unless what is there now
    // is no folder, or a folder that still only the engine's user can change (FsrDirCache).
    void noteOwnerOrModeChanged(const std::string& path);
    // The same, when the change was made at leaf under dirFd (path's parent): nothing to look at
    // while no kept folder is path's folder or below it.
    void noteOwnerOrModeChangedAt(const std::string& path, int dirFd, const char* leaf);
    // Keeps dir, the folder the job has just made at path in parentDir (st: its fstat once its
    // owner and mode are set), for the items below it, when parentDir is still the kept folder
    // there and nobody but the engine's user can change the new one (FsrDirCache::keepMade).
    bool keepMadeFolder(const std::string& path, const std::shared_ptr<const HbDirHandle>& parentDir,
                        std::shared_ptr<const HbDirHandle> dir, const struct stat& st);

    // Folders this job made (by device and inode, noted as they are made; every walk of the job's
    // policy notes the folders it makes). Only these get an owner or mode the job chooses for
    // them: a folder it found (above an in-place source path, kept by the overwrite policy,
    // another user's) is left as it was.
    // above: the identity of the folder open at aboveFd, where it is known (no look at it then).
    void noteMadeFolder(const struct stat& st, const std::string& path = std::string(), int aboveFd = -1,
                        const struct stat* above = nullptr);
    // Makes the folder leaf in dirFd (path: its name), the one way the job makes a folder: noted as
    // above (and so entered in the folder record) before it has its name (HbMakeFolderNoted). 0
    // (*made, when given: its lstat) or -1 with errno (EEXIST: something holds the name). lookedFree:
    // the caller has just found leaf free in dirFd (see HbMakeFolderNoted). dir: the caller's handle
    // of dirFd, whose known identity stands for a look at it; heldFd: as for HbMakeFolderNoted.
    int makeFolderAt(int dirFd, const char* leaf, mode_t mode, const std::string& path, struct stat* made = nullptr,
                     bool lookedFree = false, const HbDirHandle* dir = nullptr, int* heldFd = nullptr);
    // The job may now change what is in the folder open at dirFd (path: its name).
    void noteParentFolder(int dirFd, const std::string& path) const;
    // What the folder record of a killed run knows of a staged folder that run left (its own,
    // removed where it stands, and its records then served).
    std::shared_ptr<const HbKilledRunFolders> killedRunFolders() const;
    bool madeFolder(dev_t dev, ino_t ino) const;
    // A folder restored as an item of the archive (st): it keeps the archived owner and mode, and
    // no later reset of the folders made above a source path's top-level item changes it.
    void noteItemFolder(const struct stat& st);
    // What a folder made only to reach items (st) takes when the top-level item of the source path
    // claim lies below it: Own, that item's owner and mode, for the first source path that claims
    // it; Shared once a second source path claims it, as it then serves several trees (the caller
    // gives it the restoring user and a mode that lets each reach his tree, so it ends up the same
    // whatever their order); Refused for a folder restored as an item, and for a claim that changes
    // nothing (made before, or the folder is shared already). Records the claim.
    enum class FolderClaim { Refused, Own, Shared };
    FolderClaim claimMadeFolder(const struct stat& st, const std::string& claim);
    // The companion name ("._" and its name, HB_DFMF_NAME) a macOS item of this job writes at path:
    // claimed for it, or false when an archived item of this job has that name already (the item
    // is the second of the two). takeForArchivedItem is the other side, asked by FsrEngineNameIn
    // for an archived item's destination of that form: false when a companion has it (the archived
    // item is the second), else the name is the archived item's for the rest of the job.
    bool claimCompanion(const std::string& path);
    bool takeForArchivedItem(const std::string& path);

private:
    FsrRestorePathGuard() = default;
    mutable std::mutex m_mutex;
    std::atomic<FsrFolderFixups*> m_fixups{nullptr};
    std::string m_root;
    bool m_beneath = false;
    std::set<std::pair<dev_t, ino_t>> m_links;
    std::set<std::pair<dev_t, ino_t>> m_madeFolders;
    std::set<std::pair<dev_t, ino_t>> m_refusedLinks;
    std::set<std::pair<dev_t, ino_t>> m_itemFolders;
    std::map<std::pair<dev_t, ino_t>, std::string> m_folderClaims;
    std::set<std::pair<dev_t, ino_t>> m_sharedFolders;
    // Names of the companion form taken this job: true by a macOS item's companion, false by an
    // archived item.
    std::map<std::string, bool> m_companionNames;
    // The destination root, opened once per job (when it exists) so that a walk need not resolve
    // it by name again for every call.
    mutable std::shared_ptr<const HbDirHandle> m_rootDir;
    // Opens m_rootDir when it is not open yet (m_mutex held).
    void openRootDir() const;
    // path's place beneath the destination: the folder holding its final component (rel, "" for
    // the destination itself; one trailing slash names the same final component) and where that
    // component lies in path; with rootDir, the destination opened. False when path is not beneath
    // the destination or has a component that is empty, "." or "..".
    bool placeOf(const std::string& path, std::string& rel, size_t& leafStart, size_t& leafEnd,
                 std::shared_ptr<const HbDirHandle>* rootDir = nullptr) const;
    // path's own name beneath the destination (its folder's, a '/' and its final component), as
    // placeOf finds it; false where placeOf is.
    bool relativeName(const std::string& path, std::string& rel) const;
};

// True when some component of name is exactly "..".
bool FsrNameIsUnsafe(const std::string& name);

// The first component of path that is a name the engine makes for itself beside an item, or ""
// when none is: a staged name (a file or node written apart, an older object moved aside, both
// forms), the name a folder being replaced is moved aside to, the name what could not be
// removed of one is kept under, and the companion file this job writes for a macOS item
// (FsrRestorePathGuard::claimCompanion). No archived item takes such a name: a later step would
// take what is there for a killed job's leftover and remove it, or an item the job made for one of
// its own. Asked once for each archived item's destination.
std::string FsrEngineNameIn(const std::string& path);

// Opens the directory that holds the final component of path under the job's policy; leaf is the
// final component. Missing directories are made with dirMode when createMissing is set and their
// paths appended to created (when given). Answers an O_PATH directory descriptor, or -1 with errno
// (EINVAL unsafe name, EXDEV outside the destination, ELOOP a link restored by this job).
int FsrOpenParentDir(const std::string& path, std::string& leaf, bool createMissing, mode_t dirMode,
                     std::vector<std::string>* created = nullptr);

// Opens the folder at path (O_RDONLY | O_DIRECTORY, the final component not followed, never
// through a link this job restored; folders above the destination included) only when it is a
// folder this job made; -1 otherwise (errno EPERM for a folder the job found).
int FsrOpenFolderMadeByJob(const std::string& path);

// lstat of path under the job's policy (the final component is not followed).
int FsrLstat(const std::string& path, struct stat* st);

// Opens path itself under the job's policy with flags | O_NOFOLLOW (mode for O_CREAT).
int FsrOpenNoFollow(const std::string& path, int flags, mode_t mode);

// Removes path's final component when it is still the file open on fd (a file this item made and
// now gives up); 0, or -1 with errno (ESTALE when something else is there now).
int FsrRemoveIfSame(const std::string& path, int fd);

// Removes leaf under dirFd (never a folder) only while it still holds what checked describes
// (device and inode), or, with none, what a look just before finds (HbUnlinkIfSame); the kept
// folders are dropped. 0, or -1 with errno (ESTALE: something else is there now; EISDIR).
int FsrUnlinkChecked(int dirFd, const char* leaf, const struct stat* checked);

// Gives what leaf under dirFd holds the new name newLeaf there, never replacing anything at
// newLeaf, and only while leaf holds what checked describes (null: whatever it holds): something
// else found under the new name is put back (ESTALE). Where the file system has no no-replace
// rename, a link and a removal of the old name (FsrUnlinkChecked) do it. 0, or -1 with errno
// (EEXIST: newLeaf is taken).
int FsrMoveChecked(int dirFd, const char* leaf, const char* newLeaf, const struct stat* checked);

// Removes path's final component (not a directory) under the job's policy, never following it,
// only while it is the object made describes (FsrUnlinkChecked: what the item made or wrote
// there, by device and inode); 0, or -1 with errno (ESTALE: something else is there now).
int FsrRemoveLeaf(const std::string& path, const struct stat& made);

// Removes leaf under dirFd and, when it is a folder, everything below it. Nothing is followed (a
// symbolic link met on the way is removed as a link), and nothing of another file system is
// touched: the folder is walked first, and when the name itself or anything below it is a mount
// (another file system, or a bind mount), nothing is removed (EXDEV). With checked given, the
// name must still hold the object checked looked at (device and inode), else nothing is removed
// (ESTALE). 0, or -1 with errno.
int FsrRemoveTreeAt(int dirFd, const char* leaf, const struct stat* checked = nullptr);

// Staged regular files: a file is written apart from its name and put in place only when it is
// whole, so that a name never holds a file cut short (a job killed while writing it) and what
// was at the name keeps its content until then.
//
// Opens a new regular file for writing in the directory dirFd: unnamed (O_TMPFILE, tmpName left
// empty, open for reading too) where the file system allows and named is false, otherwise under a temporary name of its
// own, made exclusively (tmpName). A process that runs as another user cannot give an unnamed
// file a name (that needs a capability or its own /proc entries): it asks for a named one.
// Given the name the file is for (leaf), a named file first takes a temporary name made from it,
// the same in every run, held locked while the file is written and placed: a run that finds that
// name left by a job that was killed (the effective user's regular file, unlocked) removes it
// first, so that a rerun leaves no temporary name of its own items behind.
// Answers the descriptor, or -1 with errno.
int FsrOpenStaged(int dirFd, mode_t mode, std::string& tmpName, bool named = false, const char* leaf = nullptr);
// Gives the unnamed staged file open on fd a temporary name of its own in dirFd (tmpName), so that
// it can be closed before it is put in place; 0, or -1 with errno. Given leaf, it first tries the
// temporary name made from leaf (as FsrOpenStaged), removing one a killed job left there. The file
// is locked on fd while it has that name.
int FsrNameStaged(int dirFd, int fd, std::string& tmpName, const char* leaf = nullptr);
// Data durable before a name: a staged file's data reaches the disk before it takes a name, over an
// older item or at a free one, so that a power cut at any moment leaves the name its older item or
// the whole new one, never a length and archived times over data that is not there.
//
// Makes the data (and length) of the regular file open on fd durable: sync_file_range of the whole
// file, then fdatasync. False with errno when it cannot be (the file must not take its name); a
// file system that cannot sync (ENOTSUP, EINVAL: some network mounts) passes, said once in the log.
// An empty file (FsrHoldsNoData) needs no sync.
bool FsrMakeDataDurable(int fd);
// The first half of that: the data of the regular file open on fd written out and waited for (its
// blocks given), without the sync of its length and blocks; makes nothing durable by itself.
bool FsrWriteDataOut(int fd);
// Whether fd is a regular file of length 0: a cut can lose nothing of it (its length, owner, mode
// and times are in the file system's journal with the name it takes), so it owes no sync.
bool FsrHoldsNoData(int fd);
// Makes the data of a batch of regular files (fds) durable together: one syncfs of each file system
// they are on. durable[i] says whether fds[i]'s data is; a file system that cannot sync passes,
// said once in the log. The job's folder record, as written before the sync began, is made durable
// with it: by the same syncfs where it is on one of those file systems, else by its own sync.
void FsrMakeDataDurableTogether(const std::vector<int>& fds, std::vector<bool>& durable);
// As FsrMakeDataDurable for the staged file at tmpName in dirFd (staged: its identity), through
// fd when open, else through a descriptor of the staged file itself (only while tmpName holds it).
bool FsrStagedDataDurable(int dirFd, const std::string& tmpName, int fd, const struct stat& staged);
// Puts the staged file open on fd in place at leaf in dirFd, never following leaf. With replace,
// whatever is at leaf (but a directory) is replaced in one step; without, EEXIST when the name is
// taken. A named staged file needs no descriptor (fd may be -1): only the file staged under its
// temporary name is moved (HbMoveIfSame; ESTALE when the name holds something else). Answers 0
// (tmpName emptied), or -1 with errno and the staged file as it was.
// Every staged file takes its name here, and its data is made durable here first
// (FsrStagedDataDurable), unless dataDurable says that its batch did it already.
int FsrPlaceStaged(int dirFd, int fd, std::string& tmpName, const char* leaf, bool replace, bool dataDurable = false);
// Gives up a staged file that was not put in place: a temporary name is removed (an unnamed file
// goes with its descriptor), only while it holds the file staged under it, or, given holds, the
// object holds describes (what an exchange of names left there).
void FsrDiscardStaged(int dirFd, std::string& tmpName, const struct stat* holds = nullptr);

// Links, FIFOs, devices and sockets take their name whole, finished, or not at all: the new object
// is made beside its name under a staged file's temporary name (the one made from leaf first, so
// that a later run finds what a killed job left there), finished there, and takes the name in one
// step, so that the name holds the old object or the whole new one, never neither and never a
// half-finished one.
struct FsrNodePlacement {
    struct stat made {};        // the new object (its lstat when made)
    bool finishFailed = false;  // finish refused it (its own code set)
    // Where the old object stays (olderLeft: its removal after the exchange failed), or, after a
    // folder's replacement (answer 1), what is kept of the folder.
    bool olderLeft = false;
    std::string keptAs;
    // Something at the temporary name made from leaf that nobody but a job could have left there
    // is removed first; anything else there stays, named here, and another name is taken.
    std::string leftover;
};
// make(tmp) makes the new object at the name tmp in dirFd (0, or -1 with errno; EEXIST when tmp is
// taken, and another name is tried). finish(tmp, made) gives it its owner, mode, times, ACLs and
// attributes there (false: the object is removed and the item fails). It then takes leaf: while
// leaf is free (no-replace) when checked is null; in the place of what checked (leaf's lstat)
// describes, only while leaf holds it, in one exchange, after which the old object is removed;
// where leaf has gone empty meanwhile, the free name. A folder checked describes is moved aside,
// the new object takes the name, then the folder is removed (FsrReplaceFolderAt, keptAs). Where
// the file system has no exchanging rename, the old object steps aside first.
// Answers 0 placed (its lstat in made), 1 placed with part of a folder kept, or -1 with errno
// (ESTALE: something else is at leaf, or was swapped in for the new object, and is left as it
// is; EEXIST: leaf is taken though checked is null), what was at leaf then as it was and the new
// object gone.
int FsrPlaceNode(int dirFd, const char* leaf, const struct stat* checked,
                 const std::function<int(const char* tmp)>& make,
                 const std::function<bool(const char* tmp, const struct stat& made)>& finish, FsrNodePlacement& out);
// FsrPlaceNode over what checked describes (not a folder: EISDIR), with nothing to finish.
int FsrReplaceWithNew(int dirFd, const char* leaf, const struct stat& checked,
                      const std::function<int(const char* tmp)>& make, struct stat* made);
// Removes what a job killed inside FsrPlaceNode left at the temporary name made from leaf in
// dirFd: the new object not yet in place, or the old one just taken out of it (anything but a
// folder, with one name, that nobody but root or the agent's user could have put there; a
// regular file only while no running job holds it as its staged file). A regular file with more
// names goes only when it is linkOf's (a further name of a hard-link group's file that a job was
// placing there). Answers that name when something else stays there (for the item's line), else "".
// Callers go through FsrSettleLeftover, which names what stays.
std::string FsrSettleStagedNode(int dirFd, const char* leaf, const struct stat* linkOf = nullptr);

// Copies the regular file at from to a new or replaced regular file at to (parents must exist),
// both resolved under the job's policy; the copy takes the source's permission bits. A copy onto
// the source itself does nothing. Answers 0, or an errno (EINVAL: the source is not a regular
// file); a copy that fails leaves nothing it made behind. Where what stood at to could not be
// removed once the copy took its place, olderLeft (when given) names where it stays.
int FsrCopyFile(const std::string& from, const std::string& to, std::string* olderLeft = nullptr);

// Raw-device images go into an existing device, also through a symbolic link at the item's name,
// but only through links that the rule for links (HbLinkMayBeFollowed) lets the job follow, each
// in a folder that only root or the engine's user may change, as is every folder from the
// destination (from "/" for a link outside it, or in place) down to it. Anyone else who may write
// there could aim the job's writes at any disk.
//
// 0 when the symbolic link at path is such a link; -1 with errno otherwise (ENOLINK: the rule
// refuses it, HbLastRefusedLink names it; EPERM: someone else could have moved it there; ELOOP: a
// link this job restored; EINVAL: no symbolic link there).
int FsrCheckTrustedLink(const std::string& path);
// Follows the symbolic link at path and the links its target leads through (at most 11 in all),
// each of them checked as FsrCheckTrustedLink does and judged by the item the way ends at: 0 with
// its path in target and its lstat in st; -1 with errno (ENOLINK: a link the rule refuses, EPERM:
// a link someone else could have moved, ELOOP: too many links or a link this job restored,
// anything else: a step could not be taken).
int FsrFollowTrustedLink(const std::string& path, std::string& target, struct stat* st);
// The cause of a link at path that those refuse with EPERM, as a result line names it: the link,
// its owner, and that it or a folder on its way may be changed by someone else.
std::string FsrUntrustedLinkText(const std::string& path);
// Opens the folder holding path's final component (leaf) through folders that only root or the
// engine's user may change, from the destination (from "/" for a path outside it, or in place),
// never following a link: an O_PATH descriptor, or -1 with errno (EPERM: a folder someone else may
// change, or a link, on the way).
int FsrOpenTrustedParent(const std::string& path, std::string& leaf);
// The path with "//" runs collapsed, "." dropped and ".." taking away the component before it,
// read as from "/" (lexically: a link on the way is not followed).
std::string FsrLexicalPath(const std::string& path);

// Whether the job may use the destination folder dest (absolute): every symbolic link on the way
// from "/" to it, and at it, is judged by the rule for links (HbLinkMayBeFollowed); a part of it
// not made yet is judged from the nearest folder that is there. False with why naming the link
// and its owner when the rule refuses one; true otherwise (other faults are for the job to meet).
bool FsrDestinationLinksAllowed(const std::string& dest, std::string* why);

// Opens path for writing as an empty regular file of its own (made with mode when missing) under
// the job's policy. What sits at the name is opened without following and without blocking;
// anything but a regular file with a single link (a symbolic link, FIFO, device, socket, a file
// with other hard links) is removed and a new file made in its place, never written into. A
// directory is not replaced (EISDIR). Answers the descriptor (blocking again), or -1 with errno.
int FsrOpenRegularForWrite(const std::string& path, mode_t mode);
