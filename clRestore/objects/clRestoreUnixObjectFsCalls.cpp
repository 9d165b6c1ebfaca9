// FsRestoreUnixObject: the long-path switch and the file-system call wrappers.
//
// In normal mode every path is walked under the job's path-safety policy and the final component
// is acted on with an *at call that does not follow it; in long-path mode the process-wide
// long-path handler does the same walk under the same policy. Ownership and mode wrappers do
// nothing for extent items: their file is a container shared with the job's other extents.
#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "FsrMessageIds.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"
#include "fileio/FsrFileTimes.h"
#include "fileio/HbDfmfName.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbUtf8Calls.h"

namespace {
// The mode a new restore file is made with. While it is written its owner and group are not yet
// the archive's, so it gives nobody access the archive does not give to everybody: group bits only
// as far as others have them, and no write, set-id or sticky bit for group and others. The common
// modes (0644, 0755) come out whole, so no fchmod is needed once the file exists.
mode_t newFileMode(uint32_t archived) {
    const mode_t others = archived & 0005;
    const mode_t group = archived & 0050 & (others << 3);
    return static_cast<mode_t>((archived & 0700) | 0600 | group | others);
}

// Forgets the job's kept folders once the change it guards is made (after the walk to it, which
// may keep folders again).
struct DropKeptAfter {
    ~DropKeptAfter() { FsrRestorePathGuard::instance().dropKeptDirs(); }
};

// After a change of owner or mode of path at leaf: the kept folders that depend on it are checked
// against what is there now (a folder that still only the engine's user can change keeps them).
// Answers rc, errno kept.
int changedAt(const std::string& path, int pfd, const char* leaf, int rc) {
    FsrRestorePathGuard::instance().noteOwnerOrModeChangedAt(path, pfd, leaf);
    return rc;
}
}  // namespace

int FsRestoreUnixObject::itemParentDir(const std::string& path, bool createMissing, std::string& leaf, FsrFd& walked) {
    const bool own = path == _filename;
    // A node finished apart from its name: its own name's steps act on it, in the item's folder.
    if (own && !_nodeStagedLeaf.empty()) {
        if (!_itemDir) {
            errno = ESTALE;
            return -1;
        }
        leaf = _nodeStagedLeaf;
        return _itemDir->fd;
    }
    if (own && _itemDir && path == _itemDirPath) {
        leaf = _itemLeaf;
        return _itemDir->fd;
    }
    if (own) {
        if (std::shared_ptr<const HbDirHandle> kept = FsrRestorePathGuard::instance().keptParentDir(path, leaf)) {
            _itemDir = kept;
            _itemDirPath = path;
            _itemLeaf = leaf;
            enterItemFolder();
            return kept->fd;
        }
    }
    std::vector<std::string> created;
    int fd = FsrOpenParentDir(path, leaf, createMissing, 0700, &created);
    int err = errno;
    StaticUtils::noteCreatedDirs(created, foldersMadeForOwner());
    errno = err;
    if (fd < 0) return -1;
    if (!own) {
        walked.fd = fd;
        return fd;
    }
    _itemDir = std::make_shared<const HbDirHandle>(fd);
    _itemDirPath = path;
    _itemLeaf = leaf;
    enterItemFolder();
    return fd;
}

void FsRestoreUnixObject::enterItemFolder() {
    FsrFolderFixups* fixups = job().folderFixups();
    if (!fixups) return;
    fixups->durable().note(*_itemDir);
    fixups->journal().enter(_itemDir->fd, _folderEntered, _itemDir.get());
    // A name other than a staged file's (a folder, link, node, further name of a file) is given
    // with no batch's sync before it: the folder's mark is made durable now where it is new.
    if (!S_ISREG(_mode) || _hardLink) fixups->journal().beforeNameIn(_folderEntered);
}

void FsRestoreUnixObject::leaveItemFolder() {
    if (!_folderEntered.held) return;
    const int err = errno;
    if (FsrFolderFixups* fixups = job().folderFixups()) fixups->journal().leave(_folderEntered);
    errno = err;
}

void FsRestoreUnixObject::releaseItemParentDir() {
    int err = errno;
    leaveItemFolder();
    _itemDir.reset();
    _itemDirPath.clear();
    errno = err;
}

template <typename Op>
int FsRestoreUnixObject::atLeaf(const std::string& path, Op op) {
    std::string leaf;
    FsrFd walked;
    int pfd = itemParentDir(path, false, leaf, walked);
    if (pfd < 0) return -1;
    return op(pfd, leaf.c_str());
}

HbLeafExpect FsRestoreUnixObject::expectedAtName() {
    HbLeafExpect expect;
    expect.kind = static_cast<mode_t>(_mode & S_IFMT);
    if (!_nodeStagedLeaf.empty()) {
        // Only the node this item made under its temporary name.
        struct stat made {};
        made.st_dev = _nodeStagedDev;
        made.st_ino = _nodeStagedIno;
        expect.add(made);
        return expect;
    }
    if (_madeHereKnown) {
        struct stat made {};
        made.st_dev = _madeHereDev;
        made.st_ino = _madeHereIno;
        expect.add(made);
    }
    struct stat written {};
    if (_handleKnown) {
        written.st_dev = _handleDev;
        written.st_ino = _handleIno;
        expect.add(written);
    } else if (_handle != -1 && !IsItemExtent() && ::fstat(_handle, &written) == 0) {
        expect.add(written);
    }
    if (_statReturn == 0) expect.add(_stat);
    return expect;
}

const HbLeafExpect* FsRestoreUnixObject::seenAt(const std::string& path, HbLeafExpect& seen) {
    // A name presumed empty without a look is replaced whatever holds it (unconditional overwrite).
    if (path != _filename || _statReturn == 2 || _presumedAbsent) return nullptr;
    seen = expectedAtName();
    return &seen;
}

void FsRestoreUnixObject::noteMadeAtName(int pfd, const std::string& leaf) {
    struct stat st;
    if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        noteKeptAtName(st);
    else
        _madeHereKnown = false;
}

void FsRestoreUnixObject::noteKeptAtName(const struct stat& st) {
    _madeHereKnown = true;
    _madeHereDev = st.st_dev;
    _madeHereIno = st.st_ino;
}

void FsRestoreUnixObject::settleStagedNodeAtName() {
    // An ACL-only job removes nothing.
    if (jobFacts().dontRestoreData) return;
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(_filename, false, leaf, walked);
    if (pfd < 0) return;
    // (A companion may go to another folder: it is looked for there as ever.)
    if (inFolderMadeAndKept() && !(S_ISREG(static_cast<mode_t>(_mode)) && writesCompanion())) return;
    if (S_ISDIR(static_cast<mode_t>(_mode))) {
        // A folder is staged under a name of its own kind (HbMakeFolderNoted).
        std::string path = _filename;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        _keptAtStagedName = FsrSettleLeftover(_factory, pfd, path, _filename, nullptr, true);
        return;
    }
    _keptAtStagedName = FsrSettleLeftover(_factory, pfd, _filename, _filename);
    // So is its companion's, whether or not the pair is restored this time.
    if (!S_ISREG(static_cast<mode_t>(_mode)) || !writesCompanion()) return;
    const std::string companion = HB_DFMF_NAME(_filename);
    if (FsrParentPath(companion) == FsrParentPath(_filename)) {
        (void)FsrSettleLeftover(_factory, pfd, companion, _filename);
        return;
    }
    std::string companionLeaf;
    const FsrFd dir(FsrOpenParentDir(companion, companionLeaf, false, 0700));
    (void)FsrSettleLeftover(_factory, dir.fd, companion, _filename);
}

bool FsRestoreUnixObject::inFolderMadeAndKept() {
    // This job made the folder (empty), and it is one of the kept folders, which nobody but the
    // engine's user can change: no earlier job can have left anything in it, and nobody else can
    // have put anything there since it was made.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;
    FsrRestorePathGuard& guard = FsrRestorePathGuard::instance();
    return _itemDir && _itemDirPath == _filename && _itemDir->identity(dev, ino) && guard.madeFolder(dev, ino) &&
           guard.keptParentDir(_filename, leaf) == _itemDir;
}

std::string FsRestoreUnixObject::pathBeside(const std::string& leaf) const {
    std::string path = FsrParentPath(_filename);
    if (path.empty() || path.back() != '/') path += '/';
    return path + leaf;
}

void FsRestoreUnixObject::noteLeftBeside(const std::string& leaf, const std::string& what) {
    const std::string path = pathBeside(leaf);
    FSR_LOG(-1, "[%s]: %s is left as [%s]", _filename.c_str(), what.c_str(), path.c_str());
    _leftBeside = what + " is left as " + path;
}

void FsRestoreUnixObject::nameLeftBesideOnLine(bool restoredWhole) {
    if (_leftBeside.empty() || !_factory) return;
    // Restored, but something of the job's or another's stays beside it: the line says so, and where.
    if (restoredWhole) setErr(FSR_ERR_PART_KEPT);
    if (restoredWhole || _factory->getErrCause() == FSR_CAUSE_NONE) _factory->setErrCause(FSR_CAUSE_LEFT_BESIDE);
    _factory->noteCauseDetail(_filename, _leftBeside);
    _leftBeside.clear();
}

namespace {
// Gives the node named leaf in dirFd the item's identity to act on while it is finished there.
struct StagedNodeView {
    std::string& leafRef;
    dev_t& devRef;
    ino_t& inoRef;
    StagedNodeView(std::string& l, dev_t& d, ino_t& i, const char* leaf, const struct stat& made)
        : leafRef(l), devRef(d), inoRef(i) {
        leafRef = leaf;
        devRef = made.st_dev;
        inoRef = made.st_ino;
    }
    ~StagedNodeView() { leafRef.clear(); }
    StagedNodeView(const StagedNodeView&) = delete;
    StagedNodeView& operator=(const StagedNodeView&) = delete;
};
}  // namespace

int FsRestoreUnixObject::placeNodeWhole(const std::function<int(int dirFd, const char* tmp)>& make,
                                        const std::function<bool()>& finish, const struct stat* checked,
                                        std::string* keptAs) {
    std::string leaf;
    FsrFd walked;
    int pfd = -1;
    if (_longPathHandler) {
        // Made and finished in the folder the long-path walk reaches, which the item keeps.
        pfd = _longPathHandler->openParentDir(_filename.c_str(), leaf, false, foldersMadeForOwner());
        if (pfd >= 0) {
            _itemDir = std::make_shared<const HbDirHandle>(pfd);
            _itemDirPath = _filename;
            _itemLeaf = leaf;
            enterItemFolder();
        }
    } else {
        pfd = itemParentDir(_filename, false, leaf, walked);
        // Missing parent folders are made first.
        if (pfd < 0 && errno == ENOENT && _filename.find('/') != std::string::npos &&
            CreateDirsIteratively(FsrParentPath(_filename)))
            pfd = itemParentDir(_filename, false, leaf, walked);
    }
    if (pfd < 0 || !_itemDir || _itemDir->fd != pfd) {
        const int err = pfd < 0 ? errno : ESTALE;
        FSR_LOG(1, "Error [%s] while opening the folder of [%s]", std::strerror(err), _filename.c_str());
        errno = err;
        setErr(FSR_ERR_CREATE);
        return 0;
    }
    FsrNodePlacement placed;
    const auto makeAt = [&](const char* tmp) { return make(pfd, tmp); };
    const auto finishAt = [&](const char* tmp, const struct stat& made) {
        StagedNodeView view(_nodeStagedLeaf, _nodeStagedDev, _nodeStagedIno, tmp, made);
        return finish();
    };
    const int rc = FsrPlaceNode(pfd, leaf.c_str(), checked, makeAt, finishAt, placed);
    // Named already when the item was opened (settleStagedNodeAtName), unless it came since.
    if (!placed.leftover.empty() && _keptAtStagedName != pathBeside(placed.leftover))
        noteLeftBeside(placed.leftover, "what another user or a running job put at its temporary name");
    if (rc < 0) {
        const int err = errno;
        // A step that only logged its failure (the times) fails the item all the same.
        if (placed.finishFailed && getErr() == 0) setErr(FSR_ERR_CLOSE_STEP);
        if (!placed.finishFailed) {
            if (err == ESTALE || err == EEXIST)
                FSR_LOG(1, "Something else took the name [%s] after it was looked at; it is left as it is",
                        _filename.c_str());
            else if (err == EXDEV && checked && S_ISDIR(checked->st_mode))
                FSR_LOG(1, "Another file system is mounted in the folder at [%s]; nothing of it was removed",
                        _filename.c_str());
            else
                FSR_LOG(1, "Error [%s] while making [%s]; what stood at its name is left as it was%s%s",
                        std::strerror(err), _filename.c_str(), placed.keptAs.empty() ? "" : ", under the name ",
                        placed.keptAs.c_str());
            setErr(err == ENOSPC || err == EDQUOT ? FCL_ERR_DISK_FULL : FSR_ERR_CREATE);
            if (_factory && err == EXDEV && checked && S_ISDIR(checked->st_mode))
                _factory->setErrCause(FSR_CAUSE_MOUNT_BELOW);
        }
        errno = err;
        return 0;
    }
    noteKeptAtName(placed.made);
    _madeAtName = true;
    if (placed.olderLeft) noteLeftBeside(placed.keptAs, "the item that stood at its name could not be removed; it");
    if (rc == 1 && keptAs) *keptAs = placed.keptAs;
    return 1;
}

template <typename Op>
int FsRestoreUnixObject::onHeldLeaf(const std::string& path, bool ownerOrMode, Op op) {
    return onLeafHeldAs(path, path == _filename ? expectedAtName() : HbLeafExpect(), ownerOrMode, op);
}

template <typename Op>
int FsRestoreUnixObject::onLeafHeldAs(const std::string& path, const HbLeafExpect& expect, bool ownerOrMode, Op op) {
    if (_longPathHandler && (path != _filename || _nodeStagedLeaf.empty())) {
        FsrFd held(_longPathHandler->holdLeaf(path.c_str(), expect));
        if (held.fd < 0) return -1;
        const int rc = op(held.fd);
        const int err = errno;
        if (ownerOrMode) FsrRestorePathGuard::instance().noteOwnerOrModeChanged(path);
        errno = err;
        return rc;
    }
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(path, false, leaf, walked);
    if (pfd < 0) return -1;
    // The owner and mode steps hold the item's own name once for both (holdOwnName).
    const bool shared = _ownNameHeld >= 0 && path == _filename;
    FsrFd held(shared ? -1 : HbHoldLeaf(pfd, leaf.c_str(), expect));
    const int fd = shared ? _ownNameHeld : held.fd;
    const int rc = fd < 0 ? -1 : op(fd);
    return ownerOrMode ? changedAt(path, pfd, leaf.c_str(), rc) : rc;
}

int FsRestoreUnixObject::holdOwnName() {
    if (IsItemExtent() || (_longPathHandler && _nodeStagedLeaf.empty())) {
        errno = ENOTSUP;
        return -1;
    }
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(_filename, false, leaf, walked);
    return pfd < 0 ? -1 : HbHoldLeaf(pfd, leaf.c_str(), expectedAtName());
}

void FsRestoreUnixObject::SetLongPathRestore() {
    if (!_longPathHandler) _longPathHandler = HbLongPathHandler::GetHandler();
    if (!_longPathHandler) {
        FSR_LOG(-1, "Failed to instantiate long path handler. Long path restores may fail.");
        return;
    }
    FSR_LOG(4, "Setting long path restore for %s.", shownName().c_str());
}

bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path) {
    if (_longPathHandler) return _longPathHandler->CreateDirsIteratively_Long(path.c_str(), foldersMadeForOwner());
    return StaticUtils::createDirsIteratively(path, foldersMadeForOwner()) != 0;
}

int FsRestoreUnixObject::changeModeNoFollow(const std::string& path, int mode) {
    if (IsItemExtent()) return 0;
    // Possibly a folder's mode or owner (here and below), so kept folders are checked again.
    // The folder the item made is held as a folder (opened as one): no link to look for.
    const int folder = _madeHeld ? _madeHeld->fd : -1;
    return onHeldLeaf(path, true, [mode, folder](int fd) {
        return held_chmod_utf(fd, static_cast<mode_t>(mode), fd >= 0 && fd == folder);
    });
}

// The item's own final component is never followed, not even by the following form.
int FsRestoreUnixObject::ChmodFile(const std::string& path, int mode) { return changeModeNoFollow(path, mode); }

int FsRestoreUnixObject::lChmodFile(const std::string& path, int mode) { return changeModeNoFollow(path, mode); }

int FsRestoreUnixObject::StatFile(const std::string& path) {
    if (_statReturn != 2) return _statReturn;
    int rc;
    if (_longPathHandler)
        rc = _longPathHandler->lstat_long(path.c_str(), &_stat);
    else
        rc = atLeaf(path,
                    [this](int pfd, const char* leaf) { return fstatat_utf(pfd, leaf, &_stat, AT_SYMLINK_NOFOLLOW); });
    _statReturn = rc == 0 ? 0 : -1;
    _statErrno = rc == 0 ? 0 : errno;
    // The item's own name, looked at in the folder the item holds (itemParentDir).
    _lookedFreeIn.reset();
    if (_statErrno == ENOENT && !_longPathHandler && path == _filename && path == _itemDirPath &&
        _nodeStagedLeaf.empty())
        _lookedFreeIn = _itemDir;
    return _statReturn;
}

int FsRestoreUnixObject::lChownFile(const std::string& path, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    return onHeldLeaf(path, true, [uid, gid](int fd) { return held_chown_utf(fd, uid, gid, true); });
}

// The following form of the system call would change a link's target: both act on the object.
int FsRestoreUnixObject::ChownFile(const std::string& path, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    return onHeldLeaf(path, true, [uid, gid](int fd) { return held_chown_utf(fd, uid, gid, false); });
}

bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& descriptor) {
    return openRestoreTarget(path, descriptor, true, nullptr);
}

bool FsRestoreUnixObject::openRestoreTarget(const std::string& path, int& descriptor, bool truncate,
                                            HbLeafOpenInfo* info) {
    // An extent's name is its container's, which it never removes.
    if (jobFacts().fileDeleteBeforeRestore && !IsItemExtent()) {
        (void)atLeaf(path,
                     [this, &path](int pfd, const char* leaf) { return FsrUnlinkChecked(pfd, leaf, checkedAt(path)); });
    }
    if (path == _filename) _madeAtName = false;
    HbLeafOpenInfo local;
    HbLeafOpenInfo& opened = info ? *info : local;
    if (IsItemExtent()) return openExtentTarget(path, descriptor);
    if (_longPathHandler && _stageWanted && path == _filename && !truncate) {
        // Staged as a short path is, in the folder the long-path walk reaches; the item keeps
        // that folder's descriptor for the placement.
        std::string leaf;
        const int pfd = _longPathHandler->openParentDir(path.c_str(), leaf, true, foldersMadeForOwner());
        if (pfd < 0) return false;
        _itemDir = std::make_shared<const HbDirHandle>(pfd);
        _itemDirPath = path;
        _itemLeaf = leaf;
        enterItemFolder();
        return openStagedOrOwn(pfd, leaf, descriptor, info);
    }
    HbLeafExpect seen;
    if (_longPathHandler) {
        descriptor = _longPathHandler->openRestoreFile_long(path.c_str(), foldersMadeForOwner(),
                                                            truncate && !IsItemExtent(), &opened, seenAt(path, seen));
        if (path == _filename) noteOpenedAtName(descriptor, opened);
        return descriptor != -1;
    }
    std::string leaf;
    FsrFd walked;
    descriptor = -1;
    int pfd = itemParentDir(path, true, leaf, walked);
    if (pfd < 0) return false;
    if (_deferCreateWanted && path == _filename && _statReturn == -1 && _statErrno == ENOENT && !truncate) {
        // Nothing was at the name: the file is made later in the directory held now.
        _createDeferred = true;
        _deferredCreateMode = newFileMode(_mode);
        if (info) {
            *info = HbLeafOpenInfo();
            info->created = true;
        }
        return true;
    }
    if (_stageWanted && path == _filename && !truncate) return openStagedOrOwn(pfd, leaf, descriptor, info);
    const bool ok = StaticUtils::openRestoreFileAt(pfd, leaf.c_str(), &descriptor, truncate, newFileMode(_mode),
                                                   &opened, checkedAt(path), seenAt(path, seen)) != 0;
    // Something else was at the name and went: kept folders are checked again.
    if (opened.replaced) FsrRestorePathGuard::instance().dropKeptDirs();
    if (path == _filename) noteOpenedAtName(ok ? descriptor : -1, opened);
    return ok;
}

void FsRestoreUnixObject::noteOpenedAtName(int descriptor, const HbLeafOpenInfo& opened) {
    _madeAtName = descriptor != -1 && opened.created;
    // Kept past the close: only this file is removed should the item be given up.
    struct stat made;
    if (_madeAtName && ::fstat(descriptor, &made) == 0) noteKeptAtName(made);
}

bool FsRestoreUnixObject::openExtentTarget(const std::string& path, int& descriptor) {
    descriptor = -1;
    if (_containerApart) {
        // The container's file apart from its name, under the temporary name it was left at.
        descriptor = openat_utf(_containerDir->fd, _containerStagedName.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    } else {
        std::string leaf;
        FsrFd walked;
        const int pfd = itemParentDir(path, _extentMakesContainer, leaf, walked);
        if (pfd < 0) return false;
        if (_extentMakesContainer) {
            if (_factory) return makeContainerApart(pfd, path, leaf, descriptor);
            // Made here, only where nothing is; its identity serves the container's later extents.
            descriptor = openat_utf(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return descriptor >= 0;
        }
        // Only the file this job put at the container's name, not whatever stands there now.
        descriptor = openat_utf(pfd, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    }
    if (descriptor < 0) return false;
    struct stat st;
    if (::fstat(descriptor, &st) != 0 || st.st_dev != _containerDev || st.st_ino != _containerIno) {
        ::close(descriptor);
        descriptor = -1;
        errno = ESTALE;
        return false;
    }
    return true;
}

bool FsRestoreUnixObject::makeContainerApart(int pfd, const std::string& path, const std::string& leaf,
                                             int& descriptor) {
    FsrContainerOutcome made;
    // An extent that makes its container settles the container's name as the container item would.
    (void)FsrSettleLeftover(_factory, pfd, path, path);
    descriptor = FsrOpenStaged(pfd, 0600, made.stagedName, true, leaf.c_str());
    if (descriptor < 0) return false;
    made.dir = std::make_shared<const HbDirHandle>(::fcntl(pfd, F_DUPFD_CLOEXEC, 0));
    made.held = std::make_shared<const FsrFd>(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    struct stat st;
    if (made.dir->fd < 0 || made.held->fd < 0 || ::fstat(descriptor, &st) != 0) {
        const int err = errno;
        FsrDiscardStaged(pfd, made.stagedName);
        ::close(descriptor);
        descriptor = -1;
        errno = err;
        return false;
    }
    made.made = true;
    made.apart = true;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made.leaf = leaf;
    // Nothing was at the name: it is taken only if it is still free then.
    made.replace = false;
    _containerApart = true;
    _containerDir = made.dir;
    _containerStagedName = made.stagedName;
    _containerDev = st.st_dev;
    _containerIno = st.st_ino;
    _factory->noteContainerOutcome(path, made);
    return true;
}

bool FsRestoreUnixObject::holdContainerApart() {
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(_filename, false, leaf, walked);
    if (pfd < 0) return stagedPlacementFailed(errno, false);
    FsrContainerOutcome held;
    held.dir = std::make_shared<const HbDirHandle>(::fcntl(pfd, F_DUPFD_CLOEXEC, 0));
    // The temporary name stays locked while the job holds the file.
    held.held = std::make_shared<const FsrFd>(::fcntl(_handle, F_DUPFD_CLOEXEC, 0));
    if (held.dir->fd < 0 || held.held->fd < 0) return stagedPlacementFailed(errno);
    if (_stagedName.empty() && FsrNameStaged(pfd, _handle, _stagedName, leaf.c_str()) != 0)
        return stagedPlacementFailed(errno);
    // Its data is confirmed by the close, as for any staged file.
    if (!confirmStagedData()) return false;
    struct stat st;
    if (::fstat(held.held->fd, &st) != 0) return stagedPlacementFailed(errno);
    held.made = true;
    held.apart = true;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    held.stagedName = _stagedName;
    held.leaf = leaf;
    held.replace = !_placeExclusive;
    held.extents = _numExtents;
    held.timesKnown = true;
    FsrWholeSecondTimes(static_cast<time_t>(_atime), static_cast<time_t>(_mtime), held.times);
    held.linesWaiting = 1;  // its own
    _factory->noteContainerOutcome(_filename, held);
    // The file is the job's, apart from this object, which leaves it be.
    _stagedName.clear();
    _staged = false;
    _heldApart = true;
    setErr(FSR_CODE_NOT_RECORDED);
    return true;
}

bool FsRestoreUnixObject::openStaged(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info) {
    // The look the overwrite rules took tells what is at the name (taken again when they took none).
    if (_statReturn == 2) (void)StatFile(_filename);
    const bool taken = _statReturn == 0;
    if (taken && S_ISDIR(_stat.st_mode)) {
        // A folder is never replaced by a file.
        errno = EISDIR;
        return false;
    }
    if (taken && g_impersonated && S_ISREG(_stat.st_mode) && _stat.st_nlink == 1) {
        // A restore user replaces a file only where it could write it in place: its right to write
        // the file decides, not only its right to the folder.
        const int probe = openat_utf(pfd, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (probe < 0) return false;
        ::close(probe);
    }
    descriptor = FsrOpenStaged(pfd, newFileMode(_mode), _stagedName, g_impersonated, leaf.c_str());
    if (descriptor < 0) return false;
    _handleKnown = false;
    _staged = true;
    _wasStaged = true;
    _stagedReplaces = taken;
    _stagedOverOther = taken && (!S_ISREG(_stat.st_mode) || _stat.st_nlink > 1);
    _nameTakenAtPlacement = false;
    if (info) {
        *info = HbLeafOpenInfo();
        info->created = true;
    }
    return true;
}

bool FsRestoreUnixObject::openStagedOrOwn(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info) {
    if (userMayNotReplace(pfd)) return refuseInPlaceWrite();
    if (openStaged(pfd, leaf, descriptor, info)) return true;
    // A restore user's own file in a folder the user may not write: nothing can be made beside it,
    // but the user may write it and set its times.
    if (errno != EACCES || !userOwnsFileThere()) return false;
    return openOwnInPlace(pfd, leaf, descriptor, info);
}

namespace {
// The mark of a restore user's own file while a job writes it in place (its owner may set it).
const char kWrittenInPlaceMark[] = "user.fsr.written-in-place";
}  // namespace

bool FsRestoreUnixObject::userOwnsFileThere() const {
    return g_impersonated && _statReturn == 0 && S_ISREG(_stat.st_mode) && _stat.st_nlink == 1 &&
           _stat.st_uid == ::geteuid();
}

bool FsRestoreUnixObject::markedWrittenInPlace() {
    if (_statReturn != 0 || !S_ISREG(_stat.st_mode)) return false;
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(_filename, false, leaf, walked);
    if (pfd < 0 || leaf.empty()) return false;
    FsrFd held(::openat(pfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (held.fd < 0 || ::fstat(held.fd, &st) != 0 || st.st_dev != _stat.st_dev || st.st_ino != _stat.st_ino)
        return false;
    // Through the kernel's name of the descriptor: the file looked at, never its name again.
    const std::string path = "/proc/self/fd/" + std::to_string(held.fd);
    return ::getxattr(path.c_str(), kWrittenInPlaceMark, nullptr, 0) >= 0;
}

bool FsRestoreUnixObject::openOwnInPlace(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info) {
    const int fd = openat_utf(pfd, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    // The file the look found, still the user's own with one name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
        st.st_dev != _stat.st_dev || st.st_ino != _stat.st_ino) {
        ::close(fd);
        errno = EACCES;
        return false;
    }
    // Before its first byte changes: the file itself is marked as being written, and the job's
    // folder record says so too, so that a rerun after a kill takes what the cut leaves for the
    // job's own (it cannot tell by the time, which every write moves, nor without the record where
    // no agent folder is set); a failure gives it a time before any archived one (closeFailedItem).
    if (::fsetxattr(fd, kWrittenInPlaceMark, "", 0, 0) == 0)
        _ownInPlaceMarked.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    else
        FSR_LOG(0, "Error [%d] while marking [%s] as being written in place: a kill leaves it to the folder record",
                errno, _filename.c_str());
    if (FsrFolderFixups* fixups = job().folderFixups()) fixups->journal().noteFileInPlace(st);
    FSR_LOG(1, "[%s] is the restore user's own file in a folder the user may not write: written in place",
            _filename.c_str());
    descriptor = fd;
    _ownInPlace = true;
    _ownInPlaceStat.reset(new struct stat(st));
    if (info) *info = HbLeafOpenInfo();
    return true;
}

void FsRestoreUnixObject::ownInPlaceEnded(bool whole) {
    if (!_ownInPlace) return;
    _ownInPlace = false;
    if (whole) {
        // Its archived times are set: the mark goes last.
        if (_ownInPlaceMarked.fd >= 0 && ::fremovexattr(_ownInPlaceMarked.fd, kWrittenInPlaceMark) != 0)
            FSR_LOG(0, "Error [%d] while taking the mark of a file written in place off [%s]", errno,
                    _filename.c_str());
        if (FsrFolderFixups* fixups = job().folderFixups(); fixups && _ownInPlaceStat)
            fixups->journal().fileWritten(*_ownInPlaceStat);
        return;
    }
    struct timespec beforeAnyArchive[2];
    FsrBeforeAnyArchivedTimes(beforeAnyArchive);
    if (_handle == -1 || ::futimens(_handle, beforeAnyArchive) != 0)
        FSR_LOG(0, "Error [%d] while giving the cut file [%s] a time before any archived one", errno,
                _filename.c_str());
}

void FsRestoreUnixObject::leaveMadeForRerun() {
    if (!_madeAtName || !_madeHereKnown) return;
    // Only the object this item made: anything found at the name, or put there since, keeps its time.
    HbLeafExpect made;
    struct stat st {};
    st.st_dev = _madeHereDev;
    st.st_ino = _madeHereIno;
    made.add(st);
    struct timespec beforeAnyArchive[2];
    FsrBeforeAnyArchivedTimes(beforeAnyArchive);
    if (onLeafHeldAs(_filename, made, false, [&](int fd) { return HbUtimensHeld(fd, beforeAnyArchive); }) != 0)
        FSR_LOG(0, "Error [%d] while giving [%s], made but not finished, a time before any archived one", errno,
                _filename.c_str());
}

bool FsRestoreUnixObject::userMayNotReplace(int pfd) {
    if (!g_impersonated) return false;
    if (_statReturn == 2) (void)StatFile(_filename);
    if (_statReturn != 0 || !S_ISREG(_stat.st_mode) || _stat.st_nlink != 1) return false;
    // In a sticky folder of another's the user may write a file it does not own but not replace
    // it, nor set its times.
    struct stat dir;
    const uid_t me = ::geteuid();
    return ::fstat(pfd, &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != me && _stat.st_uid != me;
}

bool FsRestoreUnixObject::refuseInPlaceWrite() {
    // Written in place, the file would be cut short by a kill or a failure, and as the user may
    // not set its times, a later run could not tell it from a whole one: it keeps what it holds.
    FSR_LOG(1, "[%s] is another user's file in a sticky folder: the restore user may write it but not replace it",
            _filename.c_str());
    errno = EPERM;
    return false;
}

bool FsRestoreUnixObject::placeStaged(bool dataDurable, std::vector<unsigned char>* dataBack) {
    std::string leaf;
    FsrFd walked;
    const int pfd = itemParentDir(_filename, false, leaf, walked);
    if (pfd < 0) return stagedPlacementFailed(errno, false);
    // The folder's mark of being written in is durable before the name: a batch's sync made it so
    // with the data (the mark was written at the item's open), else it is made so now.
    if (FsrFolderFixups* fixups = job().folderFixups()) fixups->journal().beforeNameIn(_folderEntered);
    bool replace = _stagedReplaces && !_placeExclusive;
    if (_stagedName.empty() && !replace) {
        // A name that was free: the unnamed file is linked there in one call (its data durable
        // first), and taken away again should its close fail (it is this job's own).
        if (FsrPlaceStaged(pfd, _handle, _stagedName, leaf.c_str(), false, dataDurable) == 0)
            return confirmLinkedAt(pfd, leaf);
        if (errno != EEXIST) return stagedPlacementFailed(errno);
        dataDurable = true;  // it was, before the link found the name taken
        // Nothing was there when the file was staged, but something is now: the item's rules
        // judged the name empty, so only an item that may replace goes on.
        if (_placeExclusive) {
            if (dataBack) readStagedBack(*dataBack);
            return stagedPlacementFailed(EEXIST);
        }
        replace = true;
    }
    // Over a file that is there, the new one takes a temporary name and is closed (its data
    // confirmed) before it is renamed over the old one in one step: a file whose data did not
    // reach the disk never replaces it.
    // A named staged file stays locked through the rename (a lock goes with the file's last
    // descriptor), so that no other job takes it for one left behind.
    const FsrFd lockKept(::dup(_handle));
    if (_stagedName.empty() && FsrNameStaged(pfd, _handle, _stagedName, leaf.c_str()) != 0)
        return stagedPlacementFailed(errno);
    // Its data on disk before it takes the name (FsrPlaceStaged), made so through the descriptor.
    if (!dataDurable && !FsrMakeDataDurable(_handle)) return stagedPlacementFailed(errno);
    if (!confirmStagedData()) return false;
    const std::string stagedAs = _stagedName;
    int rc = FsrPlaceStaged(pfd, -1, _stagedName, leaf.c_str(), replace, true);
    if (rc != 0 && errno == EEXIST && !_placeExclusive)
        rc = FsrPlaceStaged(pfd, -1, _stagedName, leaf.c_str(), true, true);
    if (rc != 0) return stagedPlacementFailed(errno);
    stagedPlaced();
    // The exchange left the older file under the temporary name when it could not be removed
    // there: the line says so (a later run removes it, FsrSettleStagedNode).
    struct stat left;
    if (!stagedAs.empty() && fstatat_utf(pfd, stagedAs.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
        noteLeftBeside(stagedAs, "the item that stood at its name could not be removed; it");
    return true;
}

void FsRestoreUnixObject::holdPlacementOf(FsRestoreObject* ro, bool hold) {
    if (FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro)) object->_holdPlacement = hold;
}

bool FsRestoreUnixObject::placementAsked(FsRestoreObject* ro) {
    const FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    return object && object->_holdPlacement;
}

bool FsRestoreUnixObject::placementHeld(FsRestoreObject* ro) {
    const FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    return object && object->_placementHeld;
}

bool FsRestoreUnixObject::placementReplaces(FsRestoreObject* ro) {
    const FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    return object && object->_placementHeld && (object->_stagedReplaces || !object->_stagedName.empty());
}

int FsRestoreUnixObject::heldDescriptor(FsRestoreObject* ro, dev_t* dev) {
    const FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!object || !object->_placementHeld) return -1;
    if (dev) {
        // Known since the file was made (its owner and mode were looked at through it).
        struct stat st;
        if (object->_handleKnown)
            *dev = object->_handleDev;
        else if (object->_handle >= 0 && ::fstat(object->_handle, &st) == 0)
            *dev = st.st_dev;
        else
            return -1;
    }
    return object->_handle;
}

unsigned FsRestoreUnixObject::shareHeldFolder(FsRestoreObject* ro, HeldFolder& last) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!object || !object->_itemDir || !object->_nodeStagedLeaf.empty()) return 1;
    std::shared_ptr<const HbDirHandle> earlier = last.dir.lock();
    const int err = errno;
    dev_t dev = 0;
    ino_t ino = 0;
    if (earlier && earlier != object->_itemDir && object->_itemDir->identity(dev, ino) && dev == last.dev &&
        ino == last.ino)
        object->_itemDir = earlier;
    if (object->_itemDir != earlier) {
        if (object->_itemDir->identity(dev, ino)) {
            last.dir = object->_itemDir;
            last.dev = dev;
            last.ino = ino;
        } else {
            last = HeldFolder();
        }
    }
    errno = err;
    // Held by others too (an earlier item, the kept folders), the folder costs this item nothing.
    return object->_itemDir.use_count() > 1 ? 1 : 2;
}

bool FsRestoreUnixObject::heldPlacementNeedsData(FsRestoreObject* ro, uint64_t bytes) {
    const FsRestoreUnixObject* object = dynamic_cast<const FsRestoreUnixObject*>(ro);
    if (!object || !object->_placementHeld || !object->_staged) return true;
    // A placement that may replace what it finds is never undone for a taken name.
    if (!object->_placeExclusive) return false;
    // The unnamed file stays open (for reading too, FsrOpenStaged) until the link that finds the
    // name taken; every byte it was given went into it as given (no holes, forks or ranges).
    return !(object->_stagedName.empty() && object->_handle >= 0 && object->_stagedDataBytes == bytes);
}

void FsRestoreUnixObject::readStagedBack(std::vector<unsigned char>& data) const {
    data.resize(_stagedDataBytes);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(_handle, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
}

bool FsRestoreUnixObject::placeHeld(FsRestoreObject* ro, bool dataDurable, std::vector<unsigned char>* dataBack) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!object || !object->_placementHeld) return true;
    object->_placementHeld = false;
    // The folder is marked as being written in while the file takes its name there (the folder
    // record): held since the item's open, durable with its batch (placeStaged).
    if (object->_itemDir) object->enterItemFolder();
    bool placed = object->_staged && object->placeStaged(dataDurable, dataBack);
    if (placed && object->_nameTakenAtPlacement) placed = false;
    if (!placed && object->_staged) object->discardStaged();
    // The close settled the rest of its line: what the placement left beside it (an older file
    // the exchange could not remove) is named there now.
    object->nameLeftBesideOnLine(placed && object->getErr() == 0);
    object->heldPlaced();
    return placed;
}

void FsRestoreUnixObject::heldPlaced() {
    if (_placed) {
        job().noteDataWritten(_stagedDataBytes);
        _stagedDataBytes = 0;
    } else {
        dropHardLinkRecord();
    }
    releaseItemParentDir();
}

bool FsRestoreUnixObject::confirmStagedData() {
    const int rc = close_utf(_handle);
    const int err = errno;
    _handle = -1;
    if (rc == 0) return true;
    FSR_LOG(0, "Error [%d] while closing [%s]", err, _filename.c_str());
    discardStaged();
    errno = err;
    setErr(FSR_ERR_WRITE);
    return false;
}

bool FsRestoreUnixObject::confirmLinkedAt(int pfd, const std::string& leaf) {
    struct stat mine;
    if (!_handleKnown && ::fstat(_handle, &mine) == 0) {
        _handleDev = mine.st_dev;
        _handleIno = mine.st_ino;
        _handleKnown = true;
    }
    const int rc = close_utf(_handle);
    const int err = errno;
    _handle = -1;
    _staged = false;
    if (rc == 0) {
        stagedPlaced();
        return true;
    }
    FSR_LOG(0, "Error [%d] while closing [%s]", err, _filename.c_str());
    if (_handleKnown) {
        struct stat mineThere {};
        mineThere.st_dev = _handleDev;
        mineThere.st_ino = _handleIno;
        mineThere.st_mode = S_IFREG;
        (void)FsrUnlinkChecked(pfd, leaf.c_str(), &mineThere);
    }
    dropHardLinkRecord();
    errno = err;
    setErr(FSR_ERR_WRITE);
    return false;
}

void FsRestoreUnixObject::stagedPlaced() {
    _staged = false;
    _placed = true;
    // Something other than a plain file went from the name: kept folders are checked again.
    if (_stagedOverOther) FsrRestorePathGuard::instance().dropKeptDirs();
}

bool FsRestoreUnixObject::stagedPlacementFailed(int err, bool folderReached) {
    if (err == EEXIST && _placeExclusive) {
        _nameTakenAtPlacement = true;
        discardStaged();
        return true;
    }
    FSR_LOG(0, "Error [%d] while putting [%s] in place", err, _filename.c_str());
    discardStaged();
    errno = err;
    setErr(FSR_ERR_CREATE);
    // The folder was reached: an EXDEV now is the file system's answer to the rename or link, not
    // the walk's refusal of a link leading outside the destination.
    if (folderReached && err == EXDEV && _factory) _factory->setErrCause(FSR_CAUSE_CROSS_DEVICE);
    return false;
}

bool FsRestoreUnixObject::discardStaged() {
    discardCompanion();
    return discardStagedFile();
}

bool FsRestoreUnixObject::discardStagedFile() {
    if (!_staged) return false;
    _staged = false;
    _stagedDataBytes = 0;
    if (!_stagedName.empty()) {
        std::string leaf;
        FsrFd walked;
        int pfd = itemParentDir(_filename, false, leaf, walked);
        if (pfd >= 0) FsrDiscardStaged(pfd, _stagedName);
    }
    if (_handle != -1) ::close(_handle);
    _handle = -1;
    dropHardLinkRecord();
    // A held placement given up: its folder, kept for it, is given back.
    if (std::exchange(_placementHeld, false)) releaseItemParentDir();
    return true;
}

bool FsRestoreUnixObject::discardStagedOf(FsRestoreObject* ro) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    return object && object->discardStaged();
}

bool FsRestoreUnixObject::giveUpUnfinished(FsRestoreObject* ro) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!object) return false;
    // A folder holds no data of its own, but what was still to come of it (its ACLs, its extended
    // attributes) never came: it is closed as usual and left for a rerun, its line its failure and
    // its time one before the archived one (never the archived time, which a rerun would keep).
    if (S_ISDIR(object->_mode))
        object->leaveForRerun();
    else
        object->_dataFailed = true;
    if (object->IsItemExtent()) {
        // An extent's name is its container's, which holds what it held until the container is
        // whole: nothing there is removed, and the cut extent gives its container up.
        (void)object->closeObject();
        return true;
    }
    return object->discardStaged();
}

bool FsRestoreUnixObject::madeUnfinishedAtName() const {
    return _madeAtName && !_staged && !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID && !IsItemExtent();
}

bool FsRestoreUnixObject::removeUnfinishedMadeAtName(FsRestoreObject* ro) {
    if (!ro || !ro->madeUnfinishedAtName()) return false;
    const std::string path = ro->getTranslatedPathname();
    // Through the path-safety layer: a folder swapped for a link since the open is not followed,
    // and only the object the open made goes.
    struct stat made;
    if (path.empty() || !fileMadeAtName(ro, &made) || FsrRemoveLeaf(path, made) != 0) return false;
    FSR_LOG(0, "Removing file %s on error", path.c_str());
    return true;
}

bool FsRestoreUnixObject::fileMadeAtName(FsRestoreObject* ro, struct stat* st) { return ro && ro->identityAtName(st); }

bool FsRestoreUnixObject::identityAtName(struct stat* st) const {
    if (!_madeHereKnown && !_handleKnown) return false;
    *st = {};
    st->st_dev = _madeHereKnown ? _madeHereDev : _handleDev;
    st->st_ino = _madeHereKnown ? _madeHereIno : _handleIno;
    st->st_mode = S_ISDIR(_mode) ? S_IFDIR : static_cast<mode_t>(_mode & S_IFMT);
    return true;
}

int FsRestoreUnixObject::dupFileMadeAtName(FsRestoreObject* ro) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!object || !object->_madeAtName || object->_staged || object->_handle == -1) return -1;
    return ::fcntl(object->_handle, F_DUPFD_CLOEXEC, 0);
}

bool FsRestoreUnixObject::sizeIsDataLength() const {
    return S_ISREG(_mode) && !_isStub && !_stubWithNoData && !IsItemExtent() && isFromHFS == 0 &&
           !(_factory && _factory->isForeignCrossRestore(static_cast<int>(_osType)));
}

bool FsRestoreUnixObject::dataCameShort(FsRestoreObject* ro, uint64_t received) {
    const FsRestoreUnixObject* o = dynamic_cast<FsRestoreUnixObject*>(ro);
    if (!o || !S_ISREG(o->_mode) || o->_dontRestore || o->_hardLink || o->_dontRestoreStubWithGUID || o->_isStub ||
        o->_stubWithNoData || o->isFromHFS != 0 || o->jobFacts().dontRestoreData || o->holdsForExtents())
        return false;
    return received < static_cast<uint64_t>(o->_filesize);
}

bool FsRestoreUnixObject::leftUnplaced(FsRestoreObject* ro) {
    FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(ro);
    return object && object->_wasStaged && !object->_placed;
}

int FsRestoreUnixObject::FChmodFile(int descriptor, int mode) {
    if (IsItemExtent()) return 0;
    return ::fchmod(descriptor, static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::FChownFile(int descriptor, unsigned uid, unsigned gid) {
    if (IsItemExtent()) return 0;
    return ::fchown(descriptor, uid, gid);
}

int FsRestoreUnixObject::setLinkTimes() {
    struct timespec ts[2];
    FsrWholeSecondTimes(static_cast<time_t>(_atime), mtimeToSet(), ts);
    // Through a descriptor of the link itself.
    return onHeldLeaf(_filename, false, [&ts](int fd) { return ::utimensat(fd, "", ts, AT_EMPTY_PATH); });
}

int FsRestoreUnixObject::Utime(const std::string& path, struct utimbuf* times) {
    return onHeldLeaf(path, false, [times](int fd) {
        struct timespec ts[2];
        if (times) FsrWholeSecondTimes(times->actime, times->modtime, ts);
        return held_utimens_utf(fd, times ? ts : nullptr);
    });
}

int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&) {
    errno = EOPNOTSUPP;
    return -1;
}

int FsRestoreUnixObject::Unlink(const std::string& path) {
    const DropKeptAfter dropAfter;
    return atLeaf(path,
                  [this, &path](int pfd, const char* leaf) { return FsrUnlinkChecked(pfd, leaf, checkedAt(path)); });
}

const struct stat* FsRestoreUnixObject::checkedAt(const std::string& path) const {
    return path == _filename && _statReturn == 0 ? &_stat : nullptr;
}
