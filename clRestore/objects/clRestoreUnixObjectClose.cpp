// FsRestoreUnixObject: closing an item. The order is fixed: the file's full length after a trailing
// hole, the after-data ACLs, the Finder information, the times (with the held-back mode) through
// the descriptor, the AppleDouble companion written and confirmed, the close (a staged file put in
// place after its companion, which is taken back should the file not take its name), the ufsdump
// rename, the factory's end of item, the companion of a file written in place put at its name, and
// the times by name last for an item that had no descriptor.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "FsrMessageIds.h"
#include "objects/FsrRunAsUser.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrJobView.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "events/CLogWriterInterface.h"
#include "fileio/FsrFileTimes.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"
#include "hsm/RKHSMLowLevel.h"

int FsRestoreUnixObject::_ufsRestoreEventIssued = 0;

namespace {

constexpr int UFS_RENAME_RETRIES = 1024;
// The stub data a stub item's file carries.
constexpr size_t kStubBytes = 1024;

// Changes the mode of path's final component without following it.
int chmodNoFollow(const std::string& path, mode_t mode) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    std::string leaf;
    int dirFd = FsrOpenParentDir(path, leaf, false, 0);
    if (dirFd < 0) return -1;
    int rc = fchmodat_nofollow_utf(dirFd, leaf.c_str(), mode);
    int err = errno;
    ::close(dirFd);
    errno = err;
    return rc;
}

}  // namespace

time_t FsRestoreUnixObject::mtimeToSet() const {
    const time_t archived = static_cast<time_t>(_mtime);
    return _metadataUnfinished ? archived - 1 : archived;
}

int FsRestoreUnixObject::setTimesThrough(int fd) const {
    struct timespec ts[2];
    FsrWholeSecondTimes(static_cast<time_t>(_atime), mtimeToSet(), ts);
    return ::futimens(fd, ts);
}

void FsRestoreUnixObject::keepDescriptorForHsm() {
    if (!_hsmEnabled || _transparentAccess || _handle == -1 || _hsmFd != -1 || _staged) return;
    if (!_isStub && !_keptInPlace) return;
    _hsmFd = ::fcntl(_handle, F_DUPFD_CLOEXEC, 0);
    if (_hsmFd < 0) FSR_LOG(0, "Error [%d] while keeping [%s] open for its stub state", errno, _filename.c_str());
}

bool FsRestoreUnixObject::writeStubStateThrough(int fd) {
    _hsmLowLevel = _hsmCtx ? _hsmCtx->getByFileName(_filename.c_str()) : nullptr;
    if (!_hsmLowLevel) {
        FSR_LOG(1, "Error creating DMR object for %s, Probably we are not supporting as DMR now.", _filename.c_str());
        return true;
    }
    _stubData.resize(kStubBytes, '\0');
    if (jobFacts().dontRestoreData) return true;
    // Without the item's descriptor (transparent access) the stub is not written by name.
    if (fd < 0) {
        FSR_LOG(1, "No descriptor of [%s] to write its stub data through", _filename.c_str());
        setErr(FSR_ERR_CLOSE_STEP);
        return false;
    }
    if (_hsmLowLevel->writeStub(fd, _stubData) < 0 || _hsmLowLevel->setAMCTime(fd, _atime, _mtime, _ctime) < 0) {
        FSR_LOG(1, "%s", _hsmLowLevel->getLastError().c_str());
        setErr(FSR_ERR_CLOSE_STEP);
        return false;
    }
    return true;
}

int FsRestoreUnixObject::closeObject() {
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) {
        if (FsrDebugAppleDouble())
            FSR_LOG(0, "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d",
                    _dontRestore, _hardLink, _dontRestoreStubWithGUID ? 1 : 0, _statReturn);
        releaseItemParentDir();
        nameLeftBesideOnLine(false);
        return 1;
    }
    return endItem(closeItem());
}

int FsRestoreUnixObject::endItem(int result) {
    // A held placement keeps its folder's handle, and its mark in the folder record of being written
    // in, until it takes its name there (placeHeld): the batch's sync makes that mark durable with
    // the batch's data, so the name needs no sync of the record's own.
    if (!_placementHeld) releaseItemParentDir();
    // Later members of a hard-link group link to this item only when it was restored whole.
    const unsigned long code = getErr();
    if (result && code == 0)
        commitHardLinkRecord();
    else
        dropHardLinkRecord();
    if (result && code == 0) ownInPlaceEnded(true);
    // Refused attributes are not a clean restore: the item's result carries the code and its text
    // (its data stand, so its other names still link to it).
    if (result && code == 0 && _attrsRefused) {
        setErr(FSR_ERR_ACL_APPLY);
        if (_attrsCause && _factory) _factory->setErrCause(_attrsCause);
    }
    nameLeftBesideOnLine(result && getErr() == 0);
    return result;
}

// The state the steps of closeItem share.
struct FsRestoreUnixObject::CloseSteps {
    explicit CloseSteps(FsRestoreUnixObject& item);
    CloseSteps(const CloseSteps&) = delete;  // timesPath may point into the steps themselves

    FsRestoreUnixObject& o;
    int result = 1;
    const bool isLink;
    // Part of the item's mode (set-id or sticky bits, IBRIX's) was held back until the data was
    // written; the close sets the decided mode.
    const bool deferred;
    const mode_t modeToSet;
    bool timesSet = false;      // all times are done (the held-back mode path)
    bool itemTimesSet = false;  // the item's own times are set, the companion's are still to set
    // The item's times go where it now is: its name, or where a ufsdump image was moved aside.
    std::string movedTo;
    const std::string* timesPath;

    void fail(unsigned long code) {
        o.setErr(code);
        result = 0;
    }
    void failTransparentTrailingHole();
    void aclsAndModeByName();
    void completeLengthAfterHole();
    void timesAndModeThroughDescriptor();
    // False when closeItem ends here with result (a staged file discarded, or not placed).
    bool closeAndPlace();
    // The companion is finished before the item takes its name; a staged item's is placed with
    // it (closeAndPlace), one written in place follows it; it is given up with an item that failed.
    void finishCompanion();
    void companionAfterItem();
    void timesByName();
};

FsRestoreUnixObject::CloseSteps::CloseSteps(FsRestoreUnixObject& item)
    : o(item), isLink(S_ISLNK(item._mode)), deferred(item.modeWaitsForClose()),
      modeToSet(static_cast<mode_t>(item.modeAtClose())), timesPath(&item._filename) {}

int FsRestoreUnixObject::closeItem() {
    if (FsrDebugAppleDouble())
        FSR_LOG(0, "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d", _dontRestore,
                _hardLink, _dontRestoreStubWithGUID ? 1 : 0, _statReturn);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    if (_dataFailed) return closeFailedItem();
    CloseSteps steps(*this);

    // 1. A transparently written file cannot end in a hole.
    steps.failTransparentTrailingHole();
    // 2. ACL entries inherited from the parent that the archive does not hold.
    if (!steps.isLink && !dropInheritedAcls()) steps.result = 0;
    if (_handle == -1) {
        // 3. Without a descriptor: the after-data ACLs and the held-back mode, by name; the companion.
        steps.aclsAndModeByName();
        steps.finishCompanion();
        steps.companionAfterItem();
    } else {
        // 4. A file written at its name (not staged): its data on disk before its length after a
        // trailing hole and its archived times, so that a cut never leaves them over data that is
        // not there. A staged file's data is made durable where it takes its name.
        if (!_staged && S_ISREG(_mode) && !IsItemExtent() && !_transparentAccess && !FsrMakeDataDurable(_handle)) {
            FSR_LOG(0, "Error [%d] while making the data of [%s] durable", errno, _filename.c_str());
            setErr(FSR_ERR_WRITE);
            _dataFailed = true;
            return closeFailedItem();
        }
        // The file's full length after a trailing hole.
        steps.completeLengthAfterHole();
        // 5. The after-data ACLs and the Finder information.
        if (!ProcessACL(true)) steps.result = 0;
        if (isFromHFS && !writeFinderInfo()) return 0;
        // 6. Times and the held-back mode through the descriptor.
        steps.timesAndModeThroughDescriptor();
        // 7. The AppleDouble companion, whole and confirmed before the item takes its name.
        steps.finishCompanion();
        // 8. The close, a staged file put in place, a ufsdump image moved aside.
        if (!steps.closeAndPlace()) return steps.result;
        // 9. The factory's end of item, for an item that came with its per-item handler (the
        // factory's handler belongs to the item being opened, not to one a writer thread closes).
        if (_factory && (_hdrFlags & RKXF_ORACLE_HANDLER))
            steps.result = _factory->finalizeFile(steps.result != 0) ? 1 : 0;
        // 10. The companion of an item written at its name, after it.
        steps.companionAfterItem();
    }
    if (steps.isLink) return steps.result;

    // 11. The HSM layer offers no time call for transparently written files here.
    if (_hsmEnabled && _transparentAccess && !_isStub) {
        FSR_LOG(0, "setAMCTime() failed on %s with error: %s", _filename.c_str(), "not supported");
        return 0;
    }
    // 12. The times by name, of an item that had no descriptor for them.
    steps.timesByName();
    return steps.result;
}

int FsRestoreUnixObject::closeFailedItem() {
    // A failed or cut item gets nothing that could make it look whole: no archived times (a rerun
    // would take a cut file for the restored one), no held-back mode, no ACLs; a staged file goes.
    if (!discardStaged()) {
        discardCompanion();
        ownInPlaceEnded(false);
        if (_handle != -1) {
            (void)close_utf(_handle);
            _handle = -1;
        }
    }
    if (_factory && (_hdrFlags & RKXF_ORACLE_HANDLER)) (void)_factory->finalizeFile(false);
    if (getErr() == 0) setErr(FSR_ERR_WRITE);
    return 0;
}

void FsRestoreUnixObject::CloseSteps::failTransparentTrailingHole() {
    if (!(o._hsmEnabled && o._transparentAccess && o._lastWasHole)) return;
    o._lastWasHole = 0;
    FSR_LOG(0, "Failed to create DMR object for %sprobably we are not supporting it as DMR now.", o._filename.c_str());
    fail(FSR_ERR_CLOSE_STEP);
}

void FsRestoreUnixObject::CloseSteps::aclsAndModeByName() {
    if (!o.ProcessACL(true)) result = 0;
    // A node finished apart from its name gets it there (changeModeNoFollow acts on it then).
    if (!isLink && deferred &&
        (o._nodeStagedLeaf.empty() ? chmodNoFollow(o._filename, modeToSet)
                                   : o.changeModeNoFollow(o._filename, static_cast<int>(modeToSet))) != 0) {
        FSR_LOG(0, "Error [%d] while chmod [%s] (mode %lu)", errno, o._filename.c_str(),
                static_cast<unsigned long>(o._mode));
        fail(FSR_ERR_CLOSE_STEP);
    }
}

// The file gets its full length when its data (or a macOS data fork) ended in a hole.
void FsRestoreUnixObject::CloseSteps::completeLengthAfterHole() {
    if (!(o._lastWasHole || o.isFromHFS)) return;
    o._lastWasHole = 0;
    const int handle = o._handle;
    struct stat st;
    off_t pos = ::lseek(handle, 0, SEEK_CUR);
    if (pos < 0) {
        FSR_LOG(0, "Error [%d] while lseek [%s] before close", errno, o._filename.c_str());
        fail(FSR_ERR_CLOSE_STEP);
        return;
    }
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= pos || ::ftruncate(handle, pos) == 0) return;
    // Where the size cannot be set, a single zero byte at the end gives the length.
    ssize_t r = -1;
    if (::lseek(handle, pos - 1, SEEK_SET) < 0) {
        FSR_LOG(0, "Error [%d] while lseek [%s] before close", errno, o._filename.c_str());
    } else if ((r = ::write(handle, "", 1)) != 1) {
        FSR_LOG(0, "Error [%d] while writing single nul to [%s] (ret=%d)", r < 0 ? errno : -1, o.shownName().c_str(),
                static_cast<int>(r));
    }
    if (r != 1) fail(FSR_ERR_CLOSE_STEP);
}

void FsRestoreUnixObject::CloseSteps::timesAndModeThroughDescriptor() {
    if (!isLink && deferred) {
        if (o.setTimesThrough(o._handle) != 0 && !g_impersonated) {
            FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, o._filename.c_str());
            result = 0;
        } else {
            timesSet = true;
        }
        if (o.FChmodFile(o._handle, static_cast<int>(modeToSet)) != 0) {
            FSR_LOG(0, "Error [%d] while fchmod [%s] (mode %lu)", errno, o.shownName().c_str(),
                    static_cast<unsigned long>(o._mode));
            fail(FSR_ERR_CLOSE_STEP);
        }
    } else if (!isLink && !o.IsItemExtent() && !o._transparentAccess) {
        // Through the open descriptor, before the close: no second walk to the item's name.
        if (o.setTimesThrough(o._handle) != 0 && !g_impersonated) {
            FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, o.shownName().c_str());
            result = 0;
        }
        itemTimesSet = true;
    }
}

bool FsRestoreUnixObject::CloseSteps::closeAndPlace() {
    // A staged file goes in place whole, with its metadata, or not at all: an item whose data or
    // close steps failed leaves what was at its name as it was.
    if (o._staged && (!result || o._dataFailed)) {
        o.discardStaged();
        return false;
    }
    o.keepDescriptorForHsm();
    // A staged stub is a stub before it takes its name: its stub data, attribute and times go
    // through the staged file, so the name never holds an empty file that is no stub.
    if (o._staged && o._hsmEnabled && o._isStub && !o._transparentAccess) {
        if (!o.writeStubStateThrough(o._handle)) {
            result = 0;
            o.discardStaged();
            return false;
        }
        o._stubStateWritten = true;
    }
    if (o._staged && o.holdsForExtents()) {
        // A container takes its name only once its extents are in (FsrContainerOutcome).
        if (!o.holdContainerApart()) {
            result = 0;
            return false;
        }
        return true;
    }
    if (o._staged) {
        // The companion goes to its name first, where it can still be taken back, then the item:
        // the pair is in place whole, or what was at both names is as it was.
        const int companion = o.placeCompanion();
        if (companion != 1) {
            if (companion == 0) result = 0;
            o.discardStaged();
            return false;
        }
        // An empty file has nothing a cut could lose: it takes its name now, with no sync and no
        // wait for a batch's.
        const bool empty = o._stagedDataBytes == 0 && FsrHoldsNoData(o._handle);
        // Of a batch: the file waits, open and apart, for the batch's data to be durable
        // (placeHeld). The batch's sync writes its data back with the others' (a writeback
        // started here, file by file, costs the writer more than it saves the sync).
        if (o._holdPlacement && !empty && !o._rsrcStaged && !FsrObjectJob::isUfsDumpFile(o._itemFlags) &&
            !(o._hdrFlags & RKXF_ORACLE_HANDLER) && !o._timesToCaller) {
            o._placementHeld = true;
            return true;
        }
        // The placement closes the file first: its data is durable and confirmed before it takes
        // the name.
        if (!o.placeStaged(empty)) {
            o.discardCompanion();
            result = 0;
            return false;
        }
        if (o._nameTakenAtPlacement) {
            o.discardCompanion();
            return false;
        }
        o.commitCompanion();
        o.job().noteDataWritten(o._stagedDataBytes);
        o._stagedDataBytes = 0;
    } else {
        const int rc = close_utf(o._handle);
        const int closeErr = errno;
        // Closed whatever the result: the descriptor must not be closed a second time.
        o._handle = -1;
        if (rc != 0) {
            // The close reports the data that did not reach the destination: a write error.
            FSR_LOG(0, "Error [%d] while closing [%s]", closeErr, o._filename.c_str());
            errno = closeErr;
            fail(FSR_ERR_WRITE);
            return true;
        }
    }
    if (FsrObjectJob::isUfsDumpFile(o._itemFlags)) {
        result = o.ufsRestore(&movedTo);
        if (result) timesPath = &movedTo;
    }
    return true;
}

void FsRestoreUnixObject::CloseSteps::finishCompanion() {
    if (result && !o.finishCompanion()) result = 0;
}

void FsRestoreUnixObject::CloseSteps::companionAfterItem() {
    if (!result) {
        o.discardCompanion();
        return;
    }
    // An item written at its name (not staged) is there already: its companion follows, and a
    // name the rules keep that came to be taken since the decision leaves the pair unequal, which
    // is no restore.
    const int companion = o.placeCompanion();
    if (companion == -1) {
        FSR_LOG(0, "[%s] was written, but its companion's name came to hold what the job keeps", o._filename.c_str());
        fail(FSR_ERR_CLOSE_STEP);
        if (o._factory) o._factory->setErrCause(FSR_CAUSE_NONE);
    } else if (companion == 0) {
        result = 0;
    }
    o.commitCompanion();
}

void FsRestoreUnixObject::CloseSteps::timesByName() {
    // An extent's times are its container's, which it gets when it takes its name whole.
    if (timesSet || o.IsItemExtent()) return;
    struct utimbuf times;
    times.actime = static_cast<time_t>(o._atime);
    times.modtime = o.mtimeToSet();
    if (!itemTimesSet && o._timesToCaller) {
        o._timesLeft = true;
    } else if (!itemTimesSet && o.Utime(*timesPath, &times) != 0 && !g_impersonated) {
        FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, o.shownName().c_str());
        result = 0;
    }
}

int FsRestoreUnixObject::ufsRestore(std::string* movedTo) {
    FsrRestorePathGuard::instance().dropKeptDirs();
    struct stat written {};
    written.st_dev = _handleDev;
    written.st_ino = _handleIno;
    std::string leaf;
    int dirFd = FsrOpenParentDir(_filename, leaf, false, 0);
    std::string taken;
    for (int n = 0; dirFd >= 0 && n < UFS_RENAME_RETRIES; ++n) {
        std::string suffix = ".ufsdump";
        if (n > 0) suffix += "." + std::to_string(n);
        std::string candidate = leaf + suffix;
        // Never replaces a name that exists, even one that appears after it was looked at, and
        // moves only the file this item wrote.
        if (FsrMoveChecked(dirFd, leaf.c_str(), candidate.c_str(), _handleKnown ? &written : nullptr) == 0) {
            taken = _filename + suffix;
            break;
        }
        if (errno == EEXIST) continue;
        FSR_LOG(0, "rename %s to %s failed, errno %d", _filename.c_str(), (_filename + suffix).c_str(), errno);
    }
    if (dirFd >= 0) ::close(dirFd);
    if (taken.empty()) {
        FSR_LOG(0, "rename %s too many retries - giving up", _filename.c_str());
        return 0;
    }
    FSR_LOG(0, "ufsdump format file [%s] is left on disk - ufsrestore not supported on this platform.", taken.c_str());
    if (movedTo) *movedTo = taken;
    if (!_ufsRestoreEventIssued) {
        event()->MajorEvent(FSR_EVT_UFSDUMP_LEFT);
        _ufsRestoreEventIssued = 1;
    }
    return 1;
}
