// FsRestoreFile: a regular file. The base open decides whether the item is restored at all; this
// object then creates or truncates the file, opens the macOS companion file, resets the owner and
// mode of directories the restore created above a top-level destination, and sets its own owner
// and mode.
#include "objects/clRestoreUnixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FsrMessages.h"
#include "FsrMessageIds.h"
#include "objects/FsrDescriptorBudget.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestorePathSafety.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbDfmfName.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbUtf8Calls.h"

bool bPrintOnce = false;

namespace {
const char* const kDenyNames[] = {"hb_backup_denylist", "hb_backup_blacklist"};
const char* const kDenyPaths[] = {"/etc/hb_backup_blacklist", "/etc/hb_backup_denylist"};

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool isDenyPath(const std::string& p) { return p == kDenyPaths[0] || p == kDenyPaths[1]; }

}  // namespace

bool FsRestoreFile::isDenyListed(const std::string& path) {
    if (!endsWith(path, kDenyNames[0]) && !endsWith(path, kDenyNames[1])) return false;
    if (isDenyPath(path)) return true;
    std::string collapsed = path;
    for (size_t pos; (pos = collapsed.find("//")) != std::string::npos;) collapsed.replace(pos, 2, "/");
    if (isDenyPath(collapsed)) return true;
    std::string normal = FsrLexicalPath(path);
    if (isDenyPath(normal)) return true;
    // The parent as the file system resolves it (a link such as /srv/etc -> /etc).
    std::string::size_type slash = normal.rfind('/');
    std::string parent = slash == 0 ? "/" : normal.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) != nullptr) {
        std::string full =
            std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + normal.substr(slash + 1);
        if (isDenyPath(full)) return true;
    }
    return false;
}

FsRestoreFile::FsRestoreFile(RKFileHeader* header, FsrObjectJob* factory) : FsRestoreUnixObject(header, factory) {}

FsRestoreFile::~FsRestoreFile() = default;

int FsRestoreFile::openObject() {
    // Until the container item settles, its extents find it failed: an item that ends on a way
    // that settles nothing leaves them no file to make at its name.
    if ((_itemFlags & RKF_CONTAINER_FILE) && _factory && !_heldApart) {
        FsrContainerOutcome pending;
        pending.code = FSR_ERR_RESTORE_FAILED;
        _factory->noteContainerOutcome(_filename, pending);
    }
    const int rc = openFileItem();
    if (!rc) noteContainerSettled(false, rc);
    return rc;
}

int FsRestoreFile::closeObject() {
    int rc = closeFileItem();
    noteContainerSettled(true, rc);
    noteExtentSettled(rc);
    return rc;
}

void FsRestoreFile::noteContainerSettled(bool closed, int result) {
    if (!(_itemFlags & RKF_CONTAINER_FILE) || !_factory || _heldApart) return;
    FsrContainerOutcome outcome;
    const unsigned long code = getErr();
    struct stat st;
    // The file this job put at the container's name, whole (refused attributes leave it whole).
    if (closed && result && !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID && !jobFacts().dontRestoreData &&
        (code == 0 || code == FSR_ERR_ACL_APPLY) && FsrLstat(_filename, &st) == 0 && S_ISREG(st.st_mode)) {
        outcome.made = true;
        outcome.dev = st.st_dev;
        outcome.ino = st.st_ino;
    } else {
        // Kept by the policy, or failed: the extents are skipped or fail with its code and cause.
        outcome.code = code != 0 ? code : static_cast<unsigned long>(FSR_ERR_NOT_OVERWRITTEN);
        outcome.cause = _factory->getErrCause();
    }
    _factory->noteContainerOutcome(_filename, outcome);
}

void FsRestoreFile::noteExtentSettled(int& result) {
    if (!IsItemExtent() || !_containerApart || !_factory) return;
    FsrContainerOutcome c;
    // Settled meanwhile (given up, or another file at the name): nothing more to do here.
    if (!_factory->containerOutcome(_filename, c) || !c.apart || c.dev != _containerDev || c.ino != _containerIno)
        return;
    FsrContainerLines due;
    due.path = _filename;
    const unsigned long code = getErr();
    if (!result || code != 0 || _dataFailed) {
        // A failed or cut extent fails its container: nothing of it takes the name, and the
        // results that waited for it fail with this extent's code and cause.
        FSR_LOG(1, "Extent of [%s] failed; the container is given up and its name left as it was", _filename.c_str());
        FsrDiscardContainerApart(c);
        c.code = code != 0 ? code : static_cast<unsigned long>(FSR_ERR_RESTORE_FAILED);
        c.cause = _factory->getErrCause();
    } else if (c.extents == 0 || ++c.extentsIn < c.extents) {
        // More to come: this extent's result waits with the container's.
        ++c.linesWaiting;
        _factory->noteContainerOutcome(_filename, c);
        setErr(FSR_CODE_NOT_RECORDED);
        return;
    } else if (!FsrPlaceContainerApart(c)) {
        // The last extent is in, but the container could not take its name.
        const int err = errno;
        FSR_LOG(0, "Error [%d] while putting container [%s] in place", err, _filename.c_str());
        c.code = FSR_ERR_CREATE;
        c.cause = FsrCauseOfErrno(err);
        setErr(c.code);
        _factory->setErrCause(c.cause);
        result = 0;
    }
    due.count = c.linesWaiting;
    due.code = static_cast<int>(c.code);
    due.cause = c.cause;
    c.linesWaiting = 0;
    _factory->noteContainerOutcome(_filename, c);
    _factory->containerLinesDue(due);
}

bool FsrPlaceContainerApart(FsrContainerOutcome& c) {
    if (!c.apart || !c.dir || !c.held) {
        errno = EINVAL;
        return false;
    }
    // Its extents' writes moved its times: the archived ones go back before it takes its name.
    int rc = c.timesKnown ? ::futimens(c.held->fd, c.times) : 0;
    if (rc == 0) rc = FsrPlaceStaged(c.dir->fd, -1, c.stagedName, c.leaf.c_str(), c.replace);
    if (rc != 0) {
        const int err = errno;
        FsrDiscardContainerApart(c);
        errno = err;
        return false;
    }
    FsrRestorePathGuard::instance().dropKeptDirs();
    struct stat st;
    if (::fstat(c.held->fd, &st) == 0) {
        c.dev = st.st_dev;
        c.ino = st.st_ino;
    }
    c.apart = false;
    c.made = true;
    c.held.reset();
    c.dir.reset();
    return true;
}

void FsrDiscardContainerApart(FsrContainerOutcome& c) {
    if (c.apart && c.dir && !c.stagedName.empty()) FsrDiscardStaged(c.dir->fd, c.stagedName);
    c.apart = false;
    c.made = false;
    c.held.reset();
    c.dir.reset();
}

void FsrSettleContainersApart(FsrObjectJob& job, bool jobWhole, int code, uint32_t cause) {
    for (const std::string& name : job.containersApart()) {
        FsrContainerOutcome c;
        if (!job.containerOutcome(name, c) || !c.apart) continue;
        FsrContainerLines due;
        due.path = name;
        due.count = c.linesWaiting;
        if (jobWhole && c.extents == 0 && FsrPlaceContainerApart(c)) {
            due.code = 0;
        } else {
            FSR_LOG(1, "Container [%s] is not whole (%llu of %llu extents); its name is left as it was", name.c_str(),
                    static_cast<unsigned long long>(c.extentsIn), static_cast<unsigned long long>(c.extents));
            FsrDiscardContainerApart(c);
            c.code = static_cast<unsigned long>(code);
            c.cause = cause;
            due.code = code;
            due.cause = cause;
        }
        c.linesWaiting = 0;
        job.noteContainerOutcome(name, c);
        job.containerLinesDue(due);
    }
}

int FsRestoreFile::openFileItem() {
    if (isDenyListed(_filename)) {
        setErr(FSR_ERR_NOT_OVERWRITTEN);
        if (_factory) _factory->setErrCause(FSR_CAUSE_DENY_LIST);
        FSR_LOG(1, "skipping denylist file %s", _filename.c_str());
        return 0;
    }
    // Its companion's name is an archived item's that this job restored before it: the second of
    // the two is not made, and the first stays as restored.
    if (writesCompanion() && !FsrRestorePathGuard::instance().claimCompanion(HB_DFMF_NAME(_filename))) {
        FSR_LOG(1, "[%s] is an archived item of this job: the macOS item [%s], whose companion goes there, is skipped",
                HB_DFMF_NAME(_filename).c_str(), _filename.c_str());
        _dontRestore = 1;
        setErr(FSR_ERR_SKIPPED);
        if (_factory) _factory->setErrCause(FSR_CAUSE_COMPANION_TAKEN);
        return 0;
    }
    if (!FsRestoreUnixObject::openObject()) {
        setBaseOpenFailure();
        return 0;
    }
    // What an earlier job left under the file's temporary name goes (or is named), restored or not.
    if (!IsItemExtent()) settleStagedNodeAtName();
    return openCreated();
}

int FsRestoreFile::openCreated() {
    if (_dontRestoreStubWithGUID && !_dontRestore) {
        if (!postOpenObject(IMPERSONATION_NONE)) {
            setPostOpenFailure();
            return 0;
        }
    }
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) {
        if (!job().isHardLinkBaseFile()) return 1;
        FSR_LOG(2, "setting dontRestore to false for HL base file");
        _dontRestore = 0;
    }

    // An ACL-only restore opens nothing for writing: neither the file nor its companion.
    const bool aclOnly = jobFacts().dontRestoreData;
    _transparentAccess = false;
    if (_hsmEnabled) {
        int rc = openTransparentHsm();
        if (rc < 0) return 0;
        _transparentAccess = rc == 1;
    }

    bool newForImpersonated = false;
    if (g_impersonated) {
        FSR_LOG(2, "impersonated user, calling postOpenObject");
        bool exists;
        if (_longPathHandler) {
            struct stat st;
            exists = _longPathHandler->lstat_long(_filename.c_str(), &st) == 0;
        } else {
            exists = access_utf(_filename.c_str(), F_OK) == 0;
        }
        if (exists && !postOpenObject(IMPERSONATION_READ_CHECK)) {
            FSR_LOG(1, "Error while post-opening [%s]", _filename.c_str());
            if (getErr() != FSR_ERR_NO_READ_PERMISSION) setErr(FSR_ERR_CREATE);
            return 0;
        }
        newForImpersonated = !exists;
        FSR_LOG(2, "For impersonated user open the file. impersonatedUserNewFile = %d", newForImpersonated ? 1 : 0);
    }

    // The file is written apart from its name and put in place whole at its close where the
    // descriptor walk allows it; otherwise a kept file is truncated only once its owner and mode
    // are settled, so that an item that fails there leaves the file as it was. A restore user's
    // file over an existing one is staged too, where the user could write that one in place (its
    // right to write it decides) and may replace it. An HSM stub is staged too: it gets its stub
    // state and times through its staged file and takes its name a whole stub, so a cut one never
    // leaves an emptied file at the name that a rerun would take for newer than the archive.
    HbLeafOpenInfo opened;
    bool truncateKept = false;
    _stageWanted =
        !IsItemExtent() && !_transparentAccess && !aclOnly && !(_factory && _factory->getOverwriteStubsOnlyOption());
    if (!_transparentAccess && !aclOnly) {
        truncateKept = !IsItemExtent();
        if (!openRestoreTarget(_filename, _handle, false, &opened)) {
            setCreateFailure(errno);
            return 0;
        }
        _keptInPlace = _handle != -1 && !opened.created && !_staged && !IsItemExtent();
    }

    if (writesCompanion()) {
        const bool forkOpened = openAppleDoubleCompanion();
        if (_DebugAppleDouble > 0) FSR_LOG(0, "Resource for file is '%s'", _rsrcName.c_str());
        if (!forkOpened) {
            FSR_LOG(1, "Error [%d] while open resource fork [%s] (base class)", errno, _rsrcName.c_str());
            setErr(FSR_ERR_CREATE);
            abandonOpenedFile(opened);
            return 0;
        }
    }

    // The name with a '/' is built only while some source path may still have its direct child.
    if (mayResetCreatedParents()) {
        std::string top;
        int index = -1;
        if (!_factory->noDirectChildLeft(!_filename.empty()) &&
            _factory->isDirectChildDir((_filename + "/").c_str(), top, index)) {
            mode_t mode = static_cast<mode_t>(modeForOwner((_mode & ~S_IFMT & 07777) | 0100 | 0010, _uid, _gid));
            _factory->resetMkdirPermOwnerGroup(top, index, mode, static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
        }
    } else if (!bPrintOnce) {
        bPrintOnce = true;
        FSR_LOG(2, "Not resetting permissons/ownership for sync restore or postgres log restores....");
    }

    IMPERSONATION_FLAG flag = preservesOwnership() && newForImpersonated ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE;
    // An ACL-only group's file with several names gets its owner and mode only once the group's end
    // shows that every name of it is the job's (aclOnlyGroupWhole).
    if (aclOnly && _aclOnlyCarrier && _statReturn == 0 && _stat.st_nlink > 1) {
        _aclOnlyOwnerPending = true;
        _aclOnlyOwnerFlag = flag;
    } else if (!postOpenObject(flag)) {
        setPostOpenFailure();
        if (newForImpersonated) FSR_LOG(1, "Unlink opened file %s", _filename.c_str());
        abandonOpenedFile(opened);
        return 0;
    }
    if (truncateKept && !truncateKeptFile(opened)) return 0;
    return 1;
}

void FsRestoreFile::setCreateFailure(int err) {
    if (err == ETXTBSY) {
        FSR_LOG(1, "Error [%d] while opening [%s] Text File Busy", err, _filename.c_str());
        setErr(FSR_ERR_TEXT_BUSY);
    } else {
        FSR_LOG(1, "Error [%d] while opening [%s]", err, _filename.c_str());
        setErr(FSR_ERR_CREATE);
    }
}

FsRestoreFile::DeferredCreate FsRestoreFile::completeDeferredCreate(bool lookFirst) {
    if (!_createDeferred) return kCreated;
    int fd = -1;
    if (_itemDir) {
        struct stat st;
        if (lookFirst && fstatat_utf(_itemDir->fd, _itemLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return kSomethingThere;
        // Staged: put in place at the close. Taken for new without a look, the item leaves a
        // name taken by then as it is (nameTakenAtPlacement), to be judged again in its turn.
        fd = FsrOpenStaged(_itemDir->fd, _deferredCreateMode, _stagedName, false, _itemLeaf.c_str());
    } else {
        errno = EBADF;
    }
    if (fd < 0) {
        const int err = errno;
        if (FsrOutOfDescriptors(err) && !FsrCanRelieveDescriptors()) return kNoDescriptor;
        _createDeferred = false;
        setCreateFailure(err);
        noteContainerSettled(false, 0);
        return kCreateFailed;
    }
    _createDeferred = false;
    _handleKnown = false;
    _staged = true;
    _wasStaged = true;
    _stagedReplaces = false;
    _stagedOverOther = false;
    _placeExclusive = !lookFirst;
    _nameTakenAtPlacement = false;
    _handle = fd;
    if (_ownerPlanned && !setOwnerAndMode(fd, _filename.c_str(), _ownerPlan)) {
        setPostOpenFailure();
        noteContainerSettled(false, 0);
        return kOwnerFailed;
    }
    return kCreated;
}

bool FsRestoreFile::openDeferredAsUsual() {
    _createDeferred = false;
    _deferCreateWanted = false;
    _presumeAbsentWanted = false;
    // What is at the name now is looked at again, and may be replaced under the item's rules.
    discardStagedFile();
    _placeExclusive = false;
    _nameTakenAtPlacement = false;
    _dataFailed = false;
    resetStatCache();
    if (_presumedAbsent) {
        // The item was taken for new: it goes through the whole open now, rules and all (its
        // companion too).
        discardCompanion();
        _presumedAbsent = false;
        _ownerPlanned = false;
        resetStatCache();
        return openObject() != 0;
    }
    HbLeafOpenInfo opened;
    bool ok = openRestoreTarget(_filename, _handle, false, &opened);
    if (!ok) {
        setCreateFailure(errno);
    } else {
        _keptInPlace = _handle != -1 && !opened.created && !_staged && !IsItemExtent();
        if (_ownerPlanned && !setOwnerAndMode(_handle, _filename.c_str(), _ownerPlan)) {
            setPostOpenFailure();
            abandonOpenedFile(opened);
            ok = false;
        } else {
            ok = truncateKeptFile(opened);
        }
    }
    if (!ok) noteContainerSettled(false, 0);
    return ok;
}

void FsRestoreFile::abandonDeferredCreate() {
    HbLeafOpenInfo made;
    made.created = true;
    abandonOpenedFile(made);
}

bool FsRestoreFile::finishPendingHsm() {
    if (!_hsmStepPending) return true;
    _hsmStepPending = false;
    return finishHsm();
}

bool FsRestoreFile::truncateKeptFile(const HbLeafOpenInfo& opened) {
    if (opened.created || _handle == -1 || ::ftruncate(_handle, 0) == 0) return true;
    FSR_LOG(1, "Error [%d] while opening [%s]", errno, _filename.c_str());
    setErr(FSR_ERR_CREATE);
    abandonOpenedFile(opened);
    return false;
}

void FsRestoreFile::abandonOpenedFile(const HbLeafOpenInfo& opened) {
    // A staged file is simply dropped: nothing of it is at the name.
    if (discardStaged()) {
    } else if (_handle != -1) {
        if (opened.created) {
            // Nothing half-made stays behind (no empty file with set-id bits).
            if (FsrRemoveIfSame(_filename, _handle) != 0)
                FSR_LOG(1, "Error [%d] while removing [%s]", errno, _filename.c_str());
        } else if (opened.before.st_nlink != 0 && !IsItemExtent()) {
            // The file that was there keeps its content, owner and mode.
            (void)::fchown(_handle, opened.before.st_uid, opened.before.st_gid);
            (void)::fchmod(_handle, opened.before.st_mode & 07777);
        }
        ::close(_handle);
        _handle = -1;
    }
    discardCompanion();
    dropHardLinkRecord();
    if (_factory && (_hdrFlags & RKXF_ORACLE_HANDLER)) (void)_factory->finalizeFile(false);
}

int FsRestoreFile::closeFileItem() {
    if (!FsRestoreUnixObject::closeObject()) {
        FSR_LOG(1, "Error [%d] while closing [%s] (base class)", errno, _filename.c_str());
        // The step that failed named its own code and cause (a failed close is a write error).
        if (getErr() == 0) setErr(FSR_ERR_CLOSE_STEP);
        return 0;
    }
    FSR_LOG(3, "FileName = [%s] : DontRestoreStubWithGUID = [%d], StubWithNoData = [%d], Hardlink = [%s] ",
            _filename.c_str(), _dontRestoreStubWithGUID ? 1 : 0, IsStubWithNoData() ? 1 : 0, _hardLink ? "yes" : "no");
    if (_dontRestore || _dontRestoreStubWithGUID || _hardLink) return 1;
    if (_hsmEnabled && _hsmStepLater) {
        _hsmStepPending = true;
        return 1;
    }
    if (_hsmEnabled && !finishHsm()) return 0;
    return 1;
}
