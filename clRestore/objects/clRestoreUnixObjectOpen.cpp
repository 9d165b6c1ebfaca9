// FsRestoreUnixObject: the overwrite decision, hard links and the item's parent directory.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrFd.h"
#include "FsrMessages.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrJobView.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clUnixUtils.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbUtf8Calls.h"
#include "config/HBPI.h"
#include "hsm/RKHSMLowLevel.h"

namespace {
const char* const kGuidFolder = "{5e1c7b20-93af-4d61-b8e2-0a4f6c19d3b7}";
}  // namespace

// The steps of ShouldRestoreFile and openObject.
struct FsRestoreUnixObject::OpenSteps {
    FsRestoreUnixObject& o;

    // Only a file on disk that is a stub is overwritten; without a stub object the decision stays
    // with option bit 0x4.
    void overwriteOnlyStubs(bool& overwrite);
    // Without the stub driver a stub lives in extended attributes: where the destination cannot
    // hold them, the stub item fails (false) rather than landing as an empty file.
    bool stubRestorable(unsigned long options);
    // Taken for new without a look when nothing below treats a missing file other than a new
    // one; the exclusive create finds out. A folder is looked at where the policy keeps what it
    // finds (keptFolder).
    void presumeAbsent(bool stubsOnly, bool isDir, bool overwrite);
    // A folder found at the item's name that the policy keeps (never, or newer where the folder
    // is not older): false with the item skipped; the restore only descends into it.
    bool keptFolder(bool overwrite, bool stubsOnly, bool older);
    // The overwrite rules of the job for an item that is there or not.
    bool overwriteRules(bool isDir, unsigned long options, bool overwrite, bool stubsOnly);
    // A safe name, and whether the item is restored at all (once more under a sync conflict
    // name): 0 or 1 ends openObject with that answer, -1 goes on.
    int checkNameAndDecide(bool isDir);
    // Whether the item may be a later member of a hard-link group.
    bool isLinkCandidate(bool isDir);
    // Links the item's name to the group's first member recorded: 1 linked (or the same name),
    // 0 failed (code set), -1 goes on.
    int linkToFirstMember(const std::string& recorded);
    // What is at the link's name (never followed) goes: 1 linked (the same name), 0 failed, -1
    // try again.
    int clearLinkName(const std::string& recorded, int newParentFd, const std::string& newLeaf, int err);
    // The item's parent directory, made where missing: 1, or 0 on failure (code set).
    int makeParentDir();
    // A MySQL item's parent that is a symbolic link is removed; false on failure (code set).
    bool removeMySqlParentLink(const std::string& parent);
};

bool FsRestoreUnixObject::ShouldRestoreFile() {
    OpenSteps steps{*this};
    const bool isDir = isDirectoryItem();
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    bool overwrite = (options & FSR_OPT_OVERWRITE) != 0;
    const bool stubsOnly = _factory && _factory->getOverwriteStubsOnlyOption();

    // 1. Long names go through the long-path handler.
    if (_filename.size() >= 1024)
        SetLongPathRestore();
    else
        _longPathHandler = nullptr;
    // 2. Extents follow their container.
    if (IsItemExtent()) return extentFollowsContainer();
    // 3. Stubs: overwrite only stubs; stubs the destination cannot hold.
    if (_hsmEnabled) {
        if (stubsOnly) steps.overwriteOnlyStubs(overwrite);
        if (!steps.stubRestorable(options)) return false;
    }
    // 4. A silo job overwrites.
    if (jobFacts().siloJob) overwrite = true;
    // 5. A new name taken for new without a look.
    steps.presumeAbsent(stubsOnly, isDir, overwrite);
    // 6. The overwrite rules.
    return steps.overwriteRules(isDir, options, overwrite, stubsOnly);
}

void FsRestoreUnixObject::OpenSteps::overwriteOnlyStubs(bool& overwrite) {
    o._hsmLowLevel = o._hsmCtx ? o._hsmCtx->getByFileName(o._filename.c_str()) : nullptr;
    if (!o._hsmLowLevel)
        FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                o._filename.c_str());
    else
        overwrite = (o._stubOnDisk = o._hsmLowLevel->isStub(o._filename.c_str())) == 1;
}

bool FsRestoreUnixObject::OpenSteps::stubRestorable(unsigned long options) {
    if (!(o._isStub && o._hsmCtx && o._hsmCtx->getuseDriver() == 2 && !o._dontRestoreStubWithGUID &&
          isUnixFileSystemAppType(o.jobFacts().appType)))
        return true;
    if (!(options & FSR_OPT_DEST_GIVEN)) {
        std::string parent = FsrParentPath(o._filename) + "/";
        if (o._hsmCtx->getByFileName(o._filename.c_str()) &&
            !RKHSMLowLevelDriverless::isDMRFSforInPlaceRestore(parent)) {
            o._dontRestore = 1;
            o.setErr(FSR_ERR_STUB_NOT_RESTORABLE);
            FSR_LOG(-1, "Stub %s cannot be restored. Skipping", o._filename.c_str());
            return false;
        }
        return true;
    }
    const std::string& dest = o.jobFacts().destPath;
    if (!dest.empty() && !o.job().isStubRestoreSupported(dest)) {
        o._dontRestore = 1;
        o.setErr(FSR_ERR_STUB_NOT_RESTORABLE);
        FSR_LOG(-1, "Stub %s cannot be restored to %s. Skipping", o._filename.c_str(), dest.c_str());
        return false;
    }
    return true;
}

void FsRestoreUnixObject::OpenSteps::presumeAbsent(bool stubsOnly, bool isDir, bool overwrite) {
    FsrObjectJob* factory = o._factory;
    if (isDir && (!overwrite || (factory && factory->getDoNotOverwriteOption()))) return;
    // A macOS item looks: its companion's name is judged by the same rules.
    if (o._presumeAbsentWanted && o._statReturn == 2 && !o._longPathHandler && !o._isStub && !stubsOnly &&
        o.isFromHFS == 0 && !(factory && factory->getRestoreOnlyIfExistsOption()) && !o.jobFacts().syncRestore &&
        !o.jobFacts().dontRestoreData) {
        o._statReturn = -1;
        o._statErrno = ENOENT;
        o._presumedAbsent = true;
    }
}

bool FsRestoreUnixObject::OpenSteps::overwriteRules(bool isDir, unsigned long options, bool overwrite, bool stubsOnly) {
    FsrObjectJob* factory = o._factory;
    bool older = o.isArchiveOlder() != 0;
    const bool exists = o._statReturn == 0;
    // A file an earlier run was writing in place when it ended is that run's cut work, whatever
    // time the cut left on it: its mark says so, and the folder record where there is one.
    if (older && exists && S_ISREG(o._stat.st_mode)) {
        FsrFolderFixups* fixups = o.job().folderFixups();
        if ((fixups && fixups->journal().earlierRun(o._stat) == FsrFolderJournal::Earlier::Made) ||
            o.markedWrittenInPlace()) {
            FSR_LOG(1, "[%s] was being written in place when an earlier run ended: restored again",
                    o._filename.c_str());
            older = false;
        }
    }

    if (o._filename.find(kGuidFolder) != std::string::npos) {
        o._dontRestore = 1;
        o.setErr(FSR_CODE_NOT_RECORDED);
        return false;
    }
    // An ACL-only job writes no content: it acts only on an item of the item's own kind that is
    // there (a regular file only with no other name), whatever the policy; it replaces nothing.
    if (o.jobFacts().dontRestoreData && !o.aclOnlyTargetFits()) {
        o._dontRestore = 1;
        o.setErr(FSR_ERR_SKIPPED);
        if (factory) factory->setErrCause(exists ? FSR_CAUSE_ACL_ONLY_OTHER : FSR_CAUSE_NOT_AT_DEST);
        FSR_LOG(3, "ACL-only: skipping [%s], %s", o._filename.c_str(),
                exists ? "another kind of item or a file with other names is there" : "nothing is there");
        return true;
    }
    if (!stubsOnly && factory && factory->getRestoreOnlyIfExistsOption() && !exists &&
        !(options & FSR_OPT_INDEX_CACHE)) {
        o._dontRestore = 1;
        o.setErr(o._dontRestoreStubWithGUID ? FSR_CODE_NOT_RECORDED_MISSING : FSR_ERR_SKIPPED);
        if (factory) factory->setErrCause(FSR_CAUSE_NOT_AT_DEST);
        return false;
    }
    if (!stubsOnly && factory && factory->getDoNotOverwriteOption() && !isDir && exists) {
        o._dontRestore = 1;
        o.setErr(o._dontRestoreStubWithGUID ? FSR_CODE_NOT_RECORDED : FSR_ERR_NOT_OVERWRITTEN);
        if (factory) factory->setErrCause(FSR_CAUSE_NO_OVERWRITE);
        return false;
    }
    if (isDir && !keptFolder(overwrite, stubsOnly, older)) return false;
    if (!isDir && !overwrite && (stubsOnly || older)) {
        o._dontRestore = 1;
        if (o._dontRestoreStubWithGUID)
            o.setErr(exists ? FSR_CODE_NOT_RECORDED : FSR_CODE_NOT_RECORDED_MISSING);
        else if (stubsOnly)
            o.skipForStubsOnly(exists, o._stubOnDisk == 0);
        else
            o.setErr(FSR_ERR_NOT_NEWER);
        return false;
    }
    // A macOS item and its companion are one item: what the rules keep at the companion's name
    // keeps the data file too.
    o._pairOverwrite = overwrite;
    if (!isDir && o.companionKeepsItem()) return false;
    // The job's policy lets the item take the place of what is at its name (an older item under
    // "newer", anything under "always").
    o._policyMayReplace = true;
    return true;
}

bool FsRestoreUnixObject::extentFollowsContainer() {
    _extentMakesContainer = false;
    _containerApart = false;
    if (jobFacts().dontRestoreData) {
        // An ACL-only job writes no data.
        _dontRestore = 1;
        setErr(FSR_ERR_SKIPPED);
        return false;
    }
    FsrContainerOutcome outcome;
    if (_factory && _factory->containerOutcome(_filename, outcome)) {
        if (outcome.made) {
            _containerDev = outcome.dev;
            _containerIno = outcome.ino;
            _containerApart = outcome.apart;
            _containerDir = outcome.dir;
            _containerStagedName = outcome.stagedName;
            return true;
        }
        _dontRestore = 1;
        setErr(outcome.code);
        if (outcome.cause) _factory->setErrCause(outcome.cause);
        return false;
    }
    // No item of the job settled the container: the extent makes it where nothing is, and writes
    // into nothing it did not make, whatever the overwrite policy (the container's data is not in
    // the job, so no policy could replace it).
    if (StatFile(_filename) == 0) {
        outcome.code = FSR_ERR_SKIPPED;
        outcome.cause = FSR_CAUSE_CONTAINER_NOT_IN_JOB;
        if (_factory) _factory->noteContainerOutcome(_filename, outcome);
        _dontRestore = 1;
        setErr(outcome.code);
        if (_factory) _factory->setErrCause(outcome.cause);
        return false;
    }
    _extentMakesContainer = true;
    return true;
}

bool FsRestoreUnixObject::aclOnlyTargetFits() const {
    if (_statReturn != 0) return false;
    const mode_t there = _stat.st_mode & S_IFMT;
    if (there != (static_cast<mode_t>(_mode) & S_IFMT)) return false;
    // A device node of another device would be made anew.
    if ((there == S_IFCHR || there == S_IFBLK) && static_cast<uint32_t>(_stat.st_rdev) != static_cast<uint32_t>(_rdev))
        return false;
    // A group's carrier: whether every name of the file is one of the group is known only at the
    // group's end (aclOnlyGroupWhole).
    return there != S_IFREG || _stat.st_nlink == 1 || _aclOnlyCarrier;
}

void FsRestoreUnixObject::markAclOnlyCarrier(FsRestoreObject* ro) {
    if (auto* o = dynamic_cast<FsRestoreUnixObject*>(ro)) o->_aclOnlyCarrier = o->jobFacts().dontRestoreData;
}

int FsRestoreUnixObject::aclOnlyGroupWhole(FsRestoreObject* ro, const std::vector<std::string>& otherNames) {
    auto* o = dynamic_cast<FsRestoreUnixObject*>(ro);
    // A file with one name is repaired as any item of its kind; its group's other names are not it.
    if (!o || !o->_aclOnlyCarrier || o->_dontRestore || o->_statReturn != 0 || o->_stat.st_nlink <= 1) return 0;
    // The file as the open found it at the first name is still there.
    const struct stat atOpen = o->_stat;
    bool whole = o->StatFile(o->_filename) == 0 && S_ISREG(o->_stat.st_mode) && o->_stat.st_dev == atOpen.st_dev &&
                 o->_stat.st_ino == atOpen.st_ino;
    const struct stat now = o->_stat;
    std::set<std::string> names{o->_filename};
    for (const std::string& n : otherNames) {
        if (!whole) break;
        struct stat st;
        whole = FsrLstat(n, &st) == 0 && st.st_dev == now.st_dev && st.st_ino == now.st_ino;
        names.insert(n);
    }
    whole = whole && static_cast<nlink_t>(names.size()) == now.st_nlink;
    if (whole && o->_aclOnlyOwnerPending) {
        o->_aclOnlyOwnerPending = false;
        if (!o->postOpenObject(o->_aclOnlyOwnerFlag)) {
            FSR_LOG(1, "Error while setting the owner and mode of [%s]", o->_filename.c_str());
            o->_dontRestore = 1;
            if (o->getErr() == 0) o->setErr(FSR_ERR_CREATE);
            return -1;
        }
        // The ACL that came with the group, held back until now.
        if (!o->ProcessACL(false)) FSR_LOG(1, "Error while setting the ACL of [%s]", o->_filename.c_str());
    }
    if (!whole) {
        FSR_LOG(3, "ACL-only: skipping [%s], a file with names outside this job's group", o->_filename.c_str());
        o->_dontRestore = 1;
        o->setErr(FSR_ERR_SKIPPED);
        if (o->_factory) o->_factory->setErrCause(FSR_CAUSE_ACL_ONLY_OTHER);
    }
    return whole ? 1 : -1;
}

bool FsRestoreUnixObject::OpenSteps::keptFolder(bool overwrite, bool stubsOnly, bool older) {
    FsrObjectJob* factory = o._factory;
    // Only a folder the job found: one it made itself (a missing parent of an earlier item) is
    // its own, and takes the archived owner, mode and times.
    if (o._statReturn != 0 || !S_ISDIR(o._stat.st_mode) ||
        FsrRestorePathGuard::instance().madeFolder(o._stat.st_dev, o._stat.st_ino))
        return true;
    // A folder an earlier run that never reached its end restored, whose time moved only with that
    // run's own writes: one it made is the job's own, one it took is not the user's newer work.
    // One it wrote in before its item came is judged by the times it had before that run.
    if (FsrFolderFixups* fixups = o.job().folderFixups()) {
        FsrFolderJournal::FoundTimes found;
        // Its ACL, read through the folder looked at, tells whether somebody changed it since.
        FsrFd folder(fixups->journal().recorded(o._stat)
                         ? FsrOpenNoFollow(o._filename, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                         : -1);
        struct stat now;
        if (folder.fd >= 0 &&
            (::fstat(folder.fd, &now) != 0 || now.st_dev != o._stat.st_dev || now.st_ino != o._stat.st_ino)) {
            ::close(folder.fd);
            folder.fd = -1;
        }
        // A folder with no record of its own is that run's where it stands in one that run made.
        struct stat above;
        const bool aboveKnown =
            folder.fd < 0 && fixups->journal().hasEarlierRuns() && FsrFolderFixups::folderAbove(o._filename, above);
        const FsrFolderJournal::Earlier earlier =
            fixups->journal().earlierRun(o._stat, &found, folder.fd, aboveKnown ? &above : nullptr);
        if (earlier == FsrFolderJournal::Earlier::Made) return true;
        if (earlier == FsrFolderJournal::Earlier::Taken) older = false;
        // Somebody else's change to a folder of that run: kept as it stands, whatever its time (the
        // archive's item is taken for the older one).
        if (earlier == FsrFolderJournal::Earlier::Changed) older = true;
        if (earlier == FsrFolderJournal::Earlier::Found) {
            fixups->adoptFound(o._filename, o._stat, found);
            older = o.isArchiveOlder() != 0;
        }
    }
    const bool kept =
        (!stubsOnly && factory && factory->getDoNotOverwriteOption()) || (!overwrite && (stubsOnly || older));
    // The job may still write the items below it: the folder keeps the times it had, at the end.
    if (kept)
        if (FsrFolderFixups* fixups = o.job().folderFixups()) fixups->noteKept(o._filename, o._stat);
    if (!stubsOnly && factory && factory->getDoNotOverwriteOption()) {
        o._dontRestore = 1;
        o.setErr(FSR_ERR_NOT_OVERWRITTEN);
        factory->setErrCause(FSR_CAUSE_NO_OVERWRITE);
        return false;
    }
    if (!overwrite && (stubsOnly || older)) {
        o._dontRestore = 1;
        if (stubsOnly)
            o.skipForStubsOnly(true, true);  // a folder is never a stub
        else
            o.setErr(FSR_ERR_NOT_NEWER);
        return false;
    }
    return true;
}

void FsRestoreUnixObject::skipForStubsOnly(bool exists, bool notStub) {
    // Skipped for what is at the name, not for its age; where the stub test could not be made,
    // the line names no cause it cannot know.
    setErr(FSR_ERR_SKIPPED);
    const uint32_t cause = !exists ? FSR_CAUSE_STUBS_ONLY_MISSING : notStub ? FSR_CAUSE_NOT_A_STUB : FSR_CAUSE_NONE;
    if (_factory) _factory->setErrCause(cause);
}

int FsRestoreUnixObject::openObject() {
    OpenSteps steps{*this};
    const bool isDir = isDirectoryItem();

    // 1. A safe name, and whether the item is restored at all.
    const int decided = steps.checkNameAndDecide(isDir);
    if (decided >= 0) return decided;
    // An item whose content is switched off (an ACL-only job's missing item) makes nothing, not
    // even the folders above it.
    if (_dontRestore) return 1;

    // 2. Hard links. An ACL-only restore makes none: a link would put another file's content at
    // the name.
    _hardLink = 0;
    if (steps.isLinkCandidate(isDir)) {
        const char* first = find_inode_file(_inode, _dev, _mtime, _filesize);
        if (!first) {
            FSR_LOG(5, "Adding filepath[%s], inode[%llu], device[%u]", _filename.c_str(),
                    static_cast<unsigned long long>(_inode), _dev);
            _hardLinkFirst = true;  // recorded once its content exists
        } else {
            const int linked = steps.linkToFirstMember(first);
            if (linked >= 0) return linked;
        }
    }

    // 3. The parent directory.
    if (!S_ISCHR(_mode) && !S_ISBLK(_mode) && _hsmEnabled) return steps.makeParentDir();
    return 1;
}

int FsRestoreUnixObject::OpenSteps::checkNameAndDecide(bool isDir) {
    // Only a sync job may go back to the name the item had: no other job copies it.
    const bool sync = o.jobFacts().syncRestore;
    for (int pass = 0; pass < 2; ++pass) {
        if (o.IsItemExtent() && !o._extentPath.empty()) o._filename = o._extentPath;
        std::string remembered;
        if (sync) remembered = o._filename;

        // A name with a ".." component would leave the destination: the item fails on its own.
        if (FsrNameIsUnsafe(o._filename) || o._filename.empty() || o._filename[0] != '/') {
            FSR_LOG(-1, "Refusing unsafe destination name [%s]", o._filename.c_str());
            o.setErr(FSR_ERR_BAD_PATH);
            return 0;
        }

        if (!o.ShouldRestoreFile()) return 1;

        const bool conflictName = o.hasConflictName();
        if (conflictName) {
            o.setErr(FSR_ERR_SYNC_CONFLICT_NAME);
            FSR_LOG(3, "Skipping Sync-Conflict Test for %s, already done!", o._filename.c_str());
        }
        if (sync && !conflictName) {
            if (o.ShouldRestoreSyncItem(isDir) == 0) {
                o.setErr(FSR_ERR_NOT_NEWER);
                o._dontRestore = 1;
                o._filename = remembered;
                return 1;
            }
            if (!isDir && o.hasConflictName() && pass == 0) {
                o.resetStatCache();
                continue;  // once more under the conflict name; the sync test is then skipped
            }
        }
        break;
    }
    return -1;
}

bool FsRestoreUnixObject::OpenSteps::isLinkCandidate(bool isDir) {
    FsrObjectJob* factory = o._factory;
    const unsigned long options = factory ? factory->getOptions() : 0;
    const bool aclOnly = o.jobFacts().dontRestoreData;
    return o._nlink >= 2 && !isDir && !aclOnly && !(options & FSR_OPT_DMR) && !(options & FSR_OPT_INDEX_CACHE) &&
           !(factory && factory->isForeignCrossRestore(static_cast<int>(o._osType)));
}

int FsRestoreUnixObject::OpenSteps::linkToFirstMember(const std::string& recorded) {
    const std::string& name = o._filename;
    FSR_LOG(7, "Link found for %s :  [ %s ]", name.c_str(), recorded.c_str());
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string oldLeaf, newLeaf;
        FsrFd oldParent, newParent;
        oldParent.fd = FsrOpenParentDir(recorded, oldLeaf, false, 0700);
        newParent.fd = oldParent.fd >= 0 ? FsrOpenParentDir(name, newLeaf, false, 0700) : -1;
        int rc = (oldParent.fd >= 0 && newParent.fd >= 0)
                     ? linkat_utf(oldParent.fd, oldLeaf.c_str(), newParent.fd, newLeaf.c_str())
                     : -1;
        if (rc == 0) {
            FSR_LOG(5, "Hard-linked [ %s ] to [ %s ]", name.c_str(), recorded.c_str());
            o._hardLink = 1;
            return 1;
        }
        int err = errno;
        if (attempt == 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s]", err, name.c_str(),
                    recorded.c_str());
            o.setErr(FSR_ERR_CREATE);
            return 0;
        }
        if (err == ENOENT) {
            if (newParent.fd >= 0) continue;  // the parent is there: one more attempt
            if (!StaticUtils::createDirsIteratively(FsrParentPath(name), o.foldersMadeForOwner())) {
                FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s]", errno, name.c_str(),
                        recorded.c_str());
                o.setErr(FSR_ERR_CREATE);
                return 0;
            }
        } else {
            const int cleared = clearLinkName(recorded, newParent.fd, newLeaf, err);
            if (cleared >= 0) return cleared;
        }
    }
    return -1;
}

int FsRestoreUnixObject::OpenSteps::clearLinkName(const std::string& recorded, int newParentFd,
                                                  const std::string& newLeaf, int err) {
    const std::string& name = o._filename;
    if (err != EEXIST) {
        // A link the file system refuses (EMLINK, ...) fails the item with its cause.
        FSR_LOG(-1, "link(%s, %s) failed with errno %d.", recorded.c_str(), name.c_str(), err);
        errno = err;
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    if (name == recorded) {
        FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", recorded.c_str(), name.c_str(),
                strerror(err), err);
        FSR_LOG(0, "Not Deleting Same Path %s pointing to %s", name.c_str(), recorded.c_str());
        o._hardLink = 1;
        return 1;
    }
    // What is in the way goes (never followed: a link itself), only while it is what the item's
    // check found there; where the check found nothing, what came since is not this job's.
    if (o._statReturn != 0 && o._statReturn != 2 && !o._presumedAbsent) {
        FSR_LOG(-1, "[%s] was taken after it was looked at: no link to [%s] is made", name.c_str(), recorded.c_str());
        errno = ESTALE;
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    if (FsrUnlinkChecked(newParentFd, newLeaf.c_str(), o.checkedAt(name)) != 0) {
        FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s]", errno, name.c_str(), recorded.c_str());
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    return -1;
}

int FsRestoreUnixObject::OpenSteps::makeParentDir() {
    // The parent's name is made only where it is used: an ordinary item's walk takes the item's name.
    std::string parent;
    const bool stubWatch = o._isStub && !o._dontRestoreStubWithGUID;
    if (o._appType == FSR_APP_MYSQL || o._longPathHandler || stubWatch) parent = FsrParentPath(o._filename);
    if (o._appType == FSR_APP_MYSQL && !removeMySqlParentLink(parent)) return 0;
    std::string leaf;
    FsrFd walked;
    // Outside long-path mode the parents are made by the item's own walk, kept for the rest.
    if (o._longPathHandler ? !o.CreateDirsIteratively(parent) : o.itemParentDir(o._filename, true, leaf, walked) < 0) {
        FSR_LOG(-1, "Failed to create directory %s", FsrParentPath(o._filename).c_str());
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    if (stubWatch && !o.watchStubParent(parent)) return 0;
    return 1;
}

bool FsRestoreUnixObject::OpenSteps::removeMySqlParentLink(const std::string& parent) {
    std::string leaf;
    FsrFd pfd;
    pfd.fd = FsrOpenParentDir(parent, leaf, false, 0700);
    struct stat st;
    if (pfd.fd < 0 || fstatat_utf(pfd.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return true;
    FSR_LOG(-1, " Symlink Path exists [%s] ", parent.c_str());
    if (FsrUnlinkChecked(pfd.fd, leaf.c_str(), &st) != 0) {
        FSR_LOG(-1, " Failed to remove mysql directory  [%d]", errno);
        o.setErr(FSR_ERR_CREATE);
        return false;
    }
    o.releaseItemParentDir();  // it may have been walked through the link just removed
    return true;
}

bool FsRestoreUnixObject::watchStubParent(const std::string& parent) {
    _stubData.clear();
    _hsmLowLevel = _hsmCtx ? _hsmCtx->getByFileName(parent.c_str()) : nullptr;
    if (!_hsmLowLevel) {
        FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.", parent.c_str());
        return true;
    }
    if (_hsmLowLevel->isWatched(parent.c_str()) > 0) return true;
    RKHSMMigratedDirTrees trees(true, HBPI_Focus::getFocusClientName(true));
    std::string watchDir = parent;
    const bool migrated = trees.wasDirMigrated(parent, watchDir);
    if (_hsmLowLevel->startWatch(watchDir.c_str()) < 0) {
        FSR_LOG(-1, "Failed to start watching on %s: %s", watchDir.c_str(), _hsmLowLevel->getLastError().c_str());
        setErr(FSR_ERR_CREATE);
        // The refusal was the agent's own records', not the destination's.
        if (_hsmLowLevel->stateFolderFailed() && _factory) _factory->setErrCause(FSR_CAUSE_HSM_STATE_FOLDER);
        return false;
    }
    if (!migrated) trees.addTree(watchDir);
    return true;
}

void FsRestoreUnixObject::setBaseOpenFailure() {
    const int err = errno;
    FSR_LOG(1, "Error [%d] while opening [%s] (base class)", err, _filename.c_str());
    if (getErr() == FSR_ERR_BAD_PATH) return;
    failWithErrno(err, FSR_ERR_CREATE);
}

void FsRestoreUnixObject::setPostOpenFailure() {
    const int err = errno;
    FSR_LOG(1, "Error [%d] while post-opening [%s] (base class)", err, _filename.c_str());
    // A folder, or an item an ACL-only job repairs, is changed at its name: a flag there that
    // refuses the change passes once it is taken off, and the line says which.
    if (isDirectoryItem() || jobFacts().dontRestoreData) noteRefusingFlag(refusingFlagAtName(err));
    if (getErr() == FSR_ERR_NO_READ_PERMISSION) return;
    // A change of owner only root may make keeps its cause: the item is not made for it.
    const bool ownerRefused =
        _factory && getErr() == FSR_ERR_CLOSE_STEP && _factory->getErrCause() == FSR_CAUSE_OWNER_NEEDS_ROOT;
    setErr(FSR_ERR_CREATE);
    if (ownerRefused) _factory->setErrCause(FSR_CAUSE_OWNER_NEEDS_ROOT);
}

int FsRestoreUnixObject::commitHardLinkRecord() {
    if (!_hardLinkFirst || _hardLinkRecorded) return 1;
    if (add_inode(_inode, _filename.c_str(), _dev, _mtime, _filesize) < 0) {
        FSR_LOG(-1, "add_inode %lld failed for [%s].", static_cast<long long>(_inode), _filename.c_str());
        return 0;
    }
    _hardLinkRecorded = true;
    return 1;
}

void FsRestoreUnixObject::dropHardLinkRecord() {
    if (_hardLinkRecorded) remove_inode(_inode, _dev, _mtime, _filesize);
    _hardLinkRecorded = false;
    _hardLinkFirst = false;
}

bool FsRestoreUnixObject::mayResetCreatedParents() const {
    if (!_factory || jobFacts().syncRestore) return false;
    if (jobFacts().appType == FSR_APP_POSTGRESQL || job().isCacheDBRestore()) return false;
    return !(_factory->getOptions() & FSR_OPT_NDMP);
}
