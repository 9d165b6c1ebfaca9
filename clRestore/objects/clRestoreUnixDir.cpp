#include "objects/clRestoreUnixDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <new>

#include <boost/shared_ptr.hpp>

#include "CTimeStamp.h"
#include "CTqError.h"
#include "FsrFd.h"
#include "acl/HbACL.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObjectData.h"
#include "fileio/FsrFileTimes.h"
#include "fileio/HbLeafOpen.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbLongPathHandler.h"
#include "meta/CRestoreTimestampHandler.h"
#include "shares/FileShareAutoMount.h"

namespace {
bool bDirPrintOnce = false;
}  // namespace

FsRestoreDirectory::FsRestoreDirectory(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreUnixObject(header, factory) {
    // Whether a folder is there changes none of the job's rules for it (where it would, the open
    // looks first): the exclusive create finds out, and a folder found there is walked to.
    _presumeAbsentWanted = true;
}

FsRestoreDirectory::~FsRestoreDirectory() = default;

int FsRestoreDirectory::openObject() {
    if (_filename.empty()) {
        _dontRestore = 1;
        return 1;
    }
    if (!FsRestoreUnixObject::openObject()) {
        setBaseOpenFailure();
        noteFailedForRerun();
        return 0;
    }
    // What an earlier job left under the folder's temporary name goes (or is named), restored or not.
    settleStagedNodeAtName();
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (_dontRestore || _dontRestoreStubWithGUID) return 1;

    if (!makeFolder()) {
        const int err = errno;
        FSR_LOG(1, "Error [%d] while opening [%s]", err, _filename.c_str());
        failWithErrno(err, FSR_ERR_CREATE);
        noteFailedForRerun();
        return 0;
    }
    if (_folderMade) {
        FsrRestorePathGuard::instance().noteItemFolder(_madeAtName);
    } else if (!_throughLink) {
        struct stat found;
        if (FsrLstat(_filename, &found) == 0 && S_ISDIR(found.st_mode))
            FsrRestorePathGuard::instance().noteItemFolder(found);
        noteFolderAsFound();
    }
    if (_throughLink) {
        // Neither the link nor the folder it leads to is the job's: both stay as found, and the
        // items below go there.
        _dontRestore = 1;
        setErr(FSR_ERR_NOT_OVERWRITTEN);
        if (_factory) _factory->setErrCause(FSR_CAUSE_LINKED_FOLDER);
        return 1;
    }

    if (_factory && _factory->isForeignCrossRestore(static_cast<int>(_osType))) {
        _uid = 0;
        _gid = 0;
        _archivedOwner.unixOwner = false;
        const uint32_t bits = jobFacts().personalWorkstation ? 0777 : 0700;
        _mode = (_mode & ~0777u) | bits;
    }

    IMPERSONATION_FLAG flag = IMPERSONATION_NONE;
    if (std::map<std::string, bool>* made = foldersMadeForOwner()) {
        if (_filename.size() >= 2 && _filename.back() == '/') _filename.pop_back();
        auto it = made->find(_filename);
        if (it != made->end()) {
            made->erase(it);
            flag = IMPERSONATION_AS_ORIG;
            g_setACL = true;
        } else {
            g_setACL = false;
        }
    }
    if (!postOpenObject(flag)) {
        setPostOpenFailure();
        leaveUnfinished();
        _madeHeld.reset();
        return 0;
    }
    if (g_impersonated) keepWritableForRestoreUser();

    if (mayResetCreatedParents()) {
        std::string top;
        int index = -1;
        if (_factory->isDirectChildDir(_filename.c_str(), top, index))
            _factory->resetMkdirPermOwnerGroup(top, index, static_cast<mode_t>(modeForOwner(_mode & 07777, _uid, _gid)),
                                               static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    } else if (!bDirPrintOnce) {
        bDirPrintOnce = true;
        FSR_LOG(2, "Not resetting permissons/ownership for sync restore or postgres log restores ....");
    }
    return 1;
}

bool FsRestoreDirectory::makeFolder() {
    // The makers below take a writable copy of the name; the folder made in place takes none.
    std::string copy;
    if (_longPathHandler) {
        copy = _filename;
        return _longPathHandler->CreateDirsIteratively_Long(&copy[0], nullptr);
    }
    for (int pass = 0; pass < 2; ++pass) {
        if (_statReturn == -1 && _statErrno == ENOENT) {
            std::string leaf;
            FsrFd walked;
            // The parent the existence check looked in, or (taken for new without a look) walked to now.
            const int parentFd = itemParentDir(_filename, false, leaf, walked);
            const bool plainLeaf = parentFd >= 0 && !leaf.empty() && leaf != "." && leaf != ".." &&
                                   leaf.find('/') == std::string::npos && _itemDir && _itemDir->fd == parentFd;
            const uint64_t aclCount = HbACL::Helper::defaultAclChanges();
            std::string dir = _filename;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // The make confirms the folder at its name by a look of its own: that answer is the
            // folder the owner, mode and identity below are for, not a second look by name. The
            // existence check's own look, in this folder, found the name free just now: the make
            // takes it for its look before the make (the first pass only: a link removed since is
            // no look).
            const bool lookedFree = pass == 0 && !_presumedAbsent && plainLeaf && lookedFreeInItemDir();
            // The make hands over the folder it made, held since the make: no open of its name after.
            int held = -1;
            if (plainLeaf &&
                FsrRestorePathGuard::instance().makeFolderAt(parentFd, leaf.c_str(), 0700, dir, &_madeAtName,
                                                             lookedFree, _itemDir.get(), &held) == 0) {
                noteKeptAtName(_madeAtName);
                if (held >= 0)
                    _madeHeld = std::make_shared<const HbDirHandle>(held, _madeAtName);
                else
                    holdAtName(parentFd, leaf);
                _folderMadeAclCount = aclCount;
                StaticUtils::noteCreatedDirs({dir}, foldersMadeForOwner());
                _folderMade = true;
                return true;
            }
            // Taken for new, but something is there: looked at again by whoever asks.
            if (_presumedAbsent && parentFd >= 0) {
                _presumedAbsent = false;
                resetStatCache();
            }
        }
        // The folder's own name is never followed: a link there is replaced (then the folder is
        // made on the next pass) or refused.
        const int link = replaceLinkAtName();
        if (link < 0) return false;
        if (link == 0) break;
    }
    // Something is there after all, or parents are missing: the walk checks (or makes) each.
    copy = _filename;
    return StaticUtils::openRestoreDirectory(&copy[0], foldersMadeForOwner()) != 0;
}

int FsRestoreDirectory::replaceLinkAtName() {
    std::string leaf;
    FsrFd walked;
    const int parentFd = itemParentDir(_filename, false, leaf, walked);
    struct stat st;
    if (parentFd < 0 || leaf.empty() || ::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
        return 0;
    if (!FsrRestorePathGuard::instance().isRestoredLink(st.st_dev, st.st_ino)) {
        // A link the job did not make is gone through as every walk goes through links (the rule
        // for links decides), whatever the policy: the folder is then where it leads.
        std::string dir = _filename, probe;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        FsrFd through(FsrOpenParentDir(dir + "/.fsr-probe", probe, false, 0700));
        if (through.fd >= 0) {
            FSR_LOG(2, "The symbolic link at the folder's name [%s] is followed", _filename.c_str());
            _throughLink = true;
            return 0;
        }
        if (errno == ENOLINK) {
            // The items below meet it on their own walks, and the rule refuses it to them too.
            const std::string why = HbRefusedLinkText(HbLastRefusedLink());
            FSR_LOG(-1, "[%s] is not restored: %s; it is not followed", _filename.c_str(), why.c_str());
            if (_factory) _factory->noteCauseDetail(_filename, why);
            errno = ENOLINK;
            return -1;
        }
    }
    if (_factory && (_factory->getOptions() & FSR_OPT_OVERWRITE)) {
        FsrRestorePathGuard::instance().dropKeptDirs();
        if (HbUnlinkIfSame(parentFd, leaf.c_str(), st) == 0) {
            FSR_LOG(2, "Replacing the symbolic link at the folder's name [%s]", _filename.c_str());
            _statReturn = -1;
            _statErrno = ENOENT;
            _presumedAbsent = false;
            return 1;
        }
        FSR_LOG(1, "Error [%d] while removing the symbolic link at the folder's name [%s]", errno, _filename.c_str());
        return -1;
    }
    // Kept: neither this folder nor any later item of the job goes through it. Out of place, a
    // link to an absolute path is never gone through anyway: the items below name that cause.
    char first = '\0';
    const bool outside = FsrRestorePathGuard::instance().beneath() &&
                         ::readlinkat(parentFd, leaf.c_str(), &first, 1) == 1 && first == '/';
    if (!outside) FsrRestorePathGuard::instance().refuseLinkAt(parentFd, leaf.c_str());
    FSR_LOG(1, "[%s] is a symbolic link, not a folder, and overwrite option not selected; it is not followed",
            _filename.c_str());
    errno = outside ? EXDEV : ENOTDIR;
    return -1;
}

void FsRestoreDirectory::holdAtName(int parentFd, const std::string& leaf) {
    // Open for reading too: the record reads its ACL through it.
    const int fd = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != _madeAtName.st_dev || st.st_ino != _madeAtName.st_ino) {
        ::close(fd);
        return;
    }
    _madeHeld = std::make_shared<const HbDirHandle>(fd, st);
}

void FsRestoreDirectory::holdMadeFolder(const std::shared_ptr<const HbDirHandle>& parent, const std::string& leaf) {
    std::shared_ptr<const HbDirHandle> dir = _madeHeld;
    if (!dir) {
        const int fd = ::openat(parent->fd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        if (::fstat(fd, &_made) != 0) {
            ::close(fd);
            return;
        }
        dir = std::make_shared<const HbDirHandle>(fd, _made);
    } else if (::fstat(dir->fd, &_made) != 0) {
        return;
    }
    _madeKnown = true;
    // Made in a folder without a default ACL, and given none by its item, it has none at all: its
    // entry in the folder record says so without reading them.
    _madeWithoutAcl = archiveGivesNoAcl() &&
                      HbACL::Helper::madeWhereNoAclIsGiven(parent->fd, parent->noDefaultAclAt, _folderMadeAclCount);
    // Made in a folder without a default ACL, it has none either: the files made in it need not ask.
    HbACL::Helper::shareNoAclAnswer(parent->noDefaultAclAt, dir->noDefaultAclAt, _folderMadeAclCount);
    (void)FsrRestorePathGuard::instance().keepMadeFolder(_filename, parent, std::move(dir), _made);
}

void FsRestoreDirectory::noteFolderAsFound() {
    std::string leaf;
    FsrFd walked;
    const int parentFd = itemParentDir(_filename, false, leaf, walked);
    if (parentFd < 0) return;
    FsrFd folder(::openat(parentFd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd >= 0) HbNoteFolderAsFound(folder.fd);
}

// A restore user cannot fill a folder whose mode denies it write: the folder it made stays
// writable for it until restore end, when the session gives the folder its own mode.
void FsRestoreDirectory::keepWritableForRestoreUser() {
    const mode_t mode = static_cast<mode_t>(_mode & 07777);
    FsrFolderFixups* fixups = job().folderFixups();
    if ((mode & 0300) == 0300 || !fixups || _dontRestore) return;
    // Reached by the job's walk, so that no link on the way leads it to another folder.
    std::string leaf;
    FsrFd parent(FsrOpenParentDir(_filename, leaf, false, 0700));
    int fd = parent.fd < 0 ? -1 : ::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, mode | 0700) == 0)
        fixups->deferMode(_filename, st, static_cast<mode_t>(modeForOwner(mode, st.st_uid, st.st_gid)));
    ::close(fd);
}

int FsRestoreDirectory::closeObject() {
    // Every item written into the folder later moves its times on. When the restore end sets them
    // (after everything below is written), the close leaves them to it: they are set once. (An
    // access time of 0 is not set at the end: the close sets that one.)
    _timesToCaller = jobFacts().timestampRestore && !jobFacts().distributedRestore && _atime != 0;
    // The parent this item made its folder in (the close lets it go).
    std::shared_ptr<const HbDirHandle> parent = _folderMade && _itemDirPath == _filename ? _itemDir : nullptr;
    const std::string leaf = _itemLeaf;
    int rc = FsRestoreUnixObject::closeObject();
    if (parent && !_dontRestore) holdMadeFolder(parent, leaf);
    const bool queued = queueTimes();
    // Kept for the items below it (holdMadeFolder) or let go.
    _madeHeld.reset();
    // Times the restore end will not set are set now.
    if (_timesLeft && !queued && !setOwnTimes()) rc = 0;
    // Restored with the times the close gave it: the job's own item, as a queued one is.
    FsrFolderFixups* fixups = job().folderFixups();
    struct stat st;
    if (!queued && rc && fixups && !_dontRestore && !_throughLink && getErr() == 0 && FsrLstat(_filename, &st) == 0)
        fixups->noteFolder(_filename, st);
    return rc;
}

// The item failed before the folder was its own: a later item below may still make the folder (a
// missing parent) or write in it, which would leave it with this job's time, newer than the
// archive's; the fix-ups leave it for a rerun at the job's end.
void FsRestoreDirectory::noteFailedForRerun() {
    if (FsrFolderFixups* fixups = job().folderFixups()) fixups->noteFailedItem(_filename);
}

// The folder stands (made or found by the job) without the owner or mode it was to get: it gets a
// time just before its archived one, at the restore end (after what is written into it), so that
// a rerun under the default rule takes it for older and sets them. Its line is its failure.
void FsRestoreDirectory::leaveUnfinished() {
    if (_dontRestore || _throughLink) return;
    leaveForRerun();
    if (!queueTimes()) (void)setOwnTimes();
}

int FsRestoreDirectory::Utime(const std::string& path, struct utimbuf* times) {
    FsrFolderFixups* fixups = job().folderFixups();
    if (!fixups || !times || path != _filename) return FsRestoreUnixObject::Utime(path, times);
    struct timespec ts[2];
    FsrWholeSecondTimes(times->actime, times->modtime, ts);
    return fixups->applyTimes(path, ts) ? 0 : -1;
}

bool FsRestoreDirectory::setOwnTimes() {
    struct utimbuf times;
    times.actime = static_cast<time_t>(_atime);
    times.modtime = mtimeToSet();
    if (Utime(_filename, &times) == 0 || g_impersonated) return true;
    FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, shownName().c_str());
    return false;
}

// A failure to queue the times never fails the item. True when the restore end of this job sets
// the times.
bool FsRestoreDirectory::queueTimes() {
    if (!jobFacts().timestampRestore) return false;
    unsigned long code = getErr();
    // A directory whose attributes were refused still gets its times, and one left unfinished the
    // time that leaves it to a rerun.
    if (code != 0 && code != FSR_ERR_TIMES_STILL_APPLY && !(code == FSR_ERR_ACL_APPLY && _attrsRefused) &&
        !_metadataUnfinished)
        return false;
    if (_dontRestore || _dontRestoreStubWithGUID) return false;

    boost::shared_ptr<CTimestampData> record(new (std::nothrow) CTimestampData);
    if (!record) {
        FSR_LOG(1, "Can not initialize TimestampData");
        return false;
    }
    if (!job().initializeTimestampHandler()) {
        FSR_LOG(1, "Cannot initialize RestoreTimestampHandler");
        return false;
    }
    std::string name = getTranslatedPathname();
    // The folder as the job holds it now: restore end sets the times of this folder only.
    struct stat st;
    if (FsrFolderFixups* fixups = job().folderFixups()) {
        if (_madeKnown)
            fixups->noteFolder(name, _made, _madeHeld ? _madeHeld->fd : -1, _madeWithoutAcl);
        else if (FsrLstat(name, &st) == 0)
            fixups->noteFolder(name, st);
    }
    record->SetFileName(name);
    FileShareAutoMountManager* mgr = job().autoMountManager();
    std::string shown;
    if (mgr && !mgr->unTranslatePath(shown, name).IsError()) {
        FSR_LOG(7, "unTranslated [%s] to [%s]", name.c_str(), shown.c_str());
        record->SetReportingFileName(shown);
    }
    record->SetCreationTime(CTimeStamp::FromUnixTime(static_cast<int64_t>(_ctime)));
    record->SetModifiedTime(CTimeStamp::FromUnixTime(static_cast<int64_t>(mtimeToSet())));
    if (_atime != 0) record->SetAccessTime(CTimeStamp::FromUnixTime(static_cast<int64_t>(_atime)));

    boost::shared_ptr<CRestoreTimestampHandler>& handler = job().timestampHandler();
    CTqError err;
    const bool elsewhere = jobFacts().distributedTimestamp;
    // The line the restore end writes names what stays at the folder's staged name; the item's
    // own record then writes none.
    if (!_metadataUnfinished && !_attrsRefused && !elsewhere && !_keptAtStagedName.empty() && _factory)
        record->SetNote(_factory->takeKeptLeftover(_filename));
    if (jobFacts().distributedRestore) {
        if (elsewhere) return false;
        err = record->GetFileName().size() < 1024 ? handler->Add(record, job().multiNodeTaskId())
                                                  : handler->AddLongpath(record, job().multiNodeTaskId());
    } else {
        err = handler->Add(record);
    }
    if (err.IsError()) {
        FSR_LOG(1, "Error [%s] encountered, while trying to add timestamp for [%s]", err.AsString().c_str(),
                record->GetFileName().c_str());
        return false;
    }
    // An unfinished folder's line is its failure, recorded as the item ends, and so is that of one
    // whose attributes were refused; the end sets only its time.
    if (_metadataUnfinished || _attrsRefused)
        handler->TakeResult(record->GetFileName());
    else if (!elsewhere)
        job().lineAtRestoreEnd(record->GetFileName());
    return !jobFacts().distributedRestore;
}
