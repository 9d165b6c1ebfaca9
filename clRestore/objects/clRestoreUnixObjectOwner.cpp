// FsRestoreUnixObject: owner, group and mode of an item after it was created or opened, and the
// read check of a restore that runs as another user.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "util/FXPath.h"
#include "events/EvEvent.h"
#include "sys/FsrIdentity.h"

namespace {
// Settings and state read once per process on the first post-open.
struct PostOpenSettings {
    bool ignoreEINVAL = false;
    bool ignoreAnyChownErrors = false;
    bool useSyncItemUserGroup = false;
    bool ibrix = false;
    bool restoreOnlyUserData = false;
    std::vector<gid_t> groups;
};
std::once_flag g_settingsOnce;
PostOpenSettings g_settings;
bool nochown = false;  // path-based lchown is not available: chown from now on

// The debugger marker waits are bounded: at most this many two-second sleeps per failure.
const int kMarkerWaitRounds = 30;

void readSettings(FsrObjectJob* factory) {
    HBPlatformInfo settings;
    unsigned long long v = 0;
    if (settings.getNumber("FileSystemAgent", "ignoreChownErrors", &v)) {
        if (v == 1) {
            g_settings.ignoreEINVAL = true;
            FSR_LOG(0, "Registry set to %s", "ignore EINVAL errors.");
        } else if (v == 2 && !g_impersonated) {
            g_settings.ignoreAnyChownErrors = true;
            FSR_LOG(0, "Registry set to %s", "ignore chown errors.");
        }
    }
    unsigned long long syncUG = 1;
    if (settings.getNumber("FileSystemAgent", "RestoreUserGroupForSync", &syncUG))
        FSR_LOG(0, "Additional Setting [%s]/[%s]=[%lu] is set", "FileSystemAgent", "RestoreUserGroupForSync",
                static_cast<unsigned long>(syncUG));
    g_settings.useSyncItemUserGroup = factory && factory->jobFacts().syncRestore && syncUG == 1;
    v = 0;
    if (settings.getNumber("FileSystemAgent", "nIbrixEnabled", &v) && v != 0) {
        g_settings.ibrix = true;
        FSR_LOG(0, "IBRIX restore enabled.");
    }
    if (g_impersonated) {
        long max = sysconf(_SC_NGROUPS_MAX);
        if (max < 0) max = 65536;
        g_settings.groups.resize(static_cast<size_t>(max) + 1);
        int n = getgroups(static_cast<int>(g_settings.groups.size()), g_settings.groups.data());
        g_settings.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
        FSR_LOG(4, "no. of groups user is part of [%d]", static_cast<int>(g_settings.groups.size()));
        v = 0;
        if (settings.getNumber("FileSystemAgent", "nRestoreOnlyUserData", &v) && v != 0) {
            g_settings.restoreOnlyUserData = true;
            FSR_LOG(0, "registry is set to restore only user data");
        }
    }
}

// Waits, bounded, while the debugger marker (a root- or own-user regular file) is present.
void waitForDebuggerMarker() {
    for (int i = 0; i < kMarkerWaitRounds && FsrMarkerFilePresent("/tmp/longpath.sleep"); ++i) {
        FSR_LOG(0, "Failed Attach Debugger.");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}
// Whether the restore user may read an item of this mode, owner and group: 1 yes, 0 no, -1 the
// user owns it but may not read it while only the user's own data is restored.
int restoreUserReadAccess(uint32_t mode, uint64_t uid, uint64_t gid) {
    const uint64_t me = uPwd.pw_uid;
    if (me == uid) {
        if (g_settings.restoreOnlyUserData && !(mode & 0400)) {
            FSR_LOG(4, "user [%lld] is the owner but has no read permission ", static_cast<long long>(me));
            return -1;
        }
        return 1;
    }
    if (g_settings.restoreOnlyUserData || !(mode & 04)) {
        if (!(mode & 040)) return 0;
        FSR_LOG(4, "read is allowed for group, checking if user is part of group");
        if (uPwd.pw_gid == gid) {
            FSR_LOG(4, "read is allowed for group, ignoring all errors");
            return 1;
        }
        for (gid_t g : g_settings.groups) {
            if (g == gid) {
                FSR_LOG(4, "user is part of group where read is allowed, ignoring all errors");
                return 1;
            }
        }
        return 0;
    }
    FSR_LOG(4, "read is allowed for others, ignoring all errors");
    return 1;
}

}  // namespace

int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag) {
    if (!_postOpenObject(_handle, _filename.c_str(), flag)) return 0;
    // The new fork is written into the attribute buffer by buffer at growing positions: an old
    // fork of an existing file must go first, or its tail would outlive a shorter new one.
    if (isFromHFS && !_skipAppleFork && _fremovexattr_func && _handle >= 0) {
        if (FsrDebugAppleDouble()) FSR_LOG(0, "Remove old resource fork data for '%s'", _filename.c_str());
        (void)_fremovexattr_func(_handle, "com.apple.ResourceFork", 0);
    }
    if (isFromHFS && !_skipAppleFork && _rsrchandle != -1) {
        if (!_postOpenObject(_rsrchandle, _rsrcName.c_str(), flag)) return 0;
    }
    if (_factory) _isLustre = _factory->CheckIfDestinationPathIsInLustre(_filename);
    return 1;
}

int FsrSwitchToOriginalUser() { return FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::OriginalEffective)); }

bool FsRestoreUnixObject::resumeRestoreUser(int logLevel) {
    int err = FsrChangeIds(FsrRunAsIdChange(FsrRunAsIds::RestoreUser));
    if (err == 0) return true;
    FSR_LOG(logLevel, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err, uName.c_str(),
            static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
    *event() << err;
    event()->MajorEvent(FSR_ERR_IMPERSONATION);
    setErr(FSR_ERR_IMPERSONATION);
    return false;
}

void FsRestoreUnixObject::resolveOwnerIds(unsigned long options, uint64_t& uid, uint64_t& gid) {
    if (g_settings.useSyncItemUserGroup && _factory) {
        UserGroupID ug;
        _factory->GetCurrentUserAndGroup(&ug);
        uid = ug.getUID();
        gid = ug.getGID();
    }
    if (jobFacts().skiffSyncRestore || jobFacts().skiffRestore) {
        unsigned long long u = uid, g = gid;
        job().restoreDestinationOwner(u, g);
        uid = u;
        gid = g;
    }
    if (_factory && _factory->ShouldResetOwnershipForLaptop()) resolveLaptopOwner(options, uid, gid);
}

// Personal workstation: out of place the destination's owner; in place on a cross-machine restore
// the owner of the source path the item lies below; in place otherwise, for an item the mapping
// file placed, the owner of its parent directory.
void FsRestoreUnixObject::resolveLaptopOwner(unsigned long options, uint64_t& uid, uint64_t& gid) {
    unsigned long long u = uid, g = gid;
    if (options & FSR_OPT_DEST_GIVEN) {
        job().restoreDestinationOwner(u, g);
    } else if (job().isCrossMachineRestore()) {
        FSRSrcPath* paths = _factory->getSrcPaths();
        for (int i = 0; paths && i < _factory->getNumSrcPaths(); ++i) {
            std::string src = paths[i].path && *paths[i].path ? paths[i].path : "/";
            if (!FXPath::IsAncestorOf(src, _filename, false)) continue;
            job().ownerForDestDir(src, u, g);
            FSR_LOG(6, "The path %s is descendant of %s, so using uid = [%u] and gid = [%u]", _filename.c_str(),
                    src.c_str(), static_cast<unsigned>(u), static_cast<unsigned>(g));
            break;
        }
    } else if (_factory->getMappedItemFlag()) {
        std::string parent, name;
        if (!FXPath::SplitParentPath(_filename, parent, name).IsError()) job().ownerFromDestDir(parent, u, g);
    }
    uid = u;
    gid = g;
}

// The steps of _postOpenObject.
struct FsRestoreUnixObject::OwnerSteps {
    FsRestoreUnixObject& o;

    // As the restore user: whether it may read the item as it will be (false: the item fails,
    // code set); for IMPERSONATION_AS_ORIG the original ids are taken, held by idLock.
    bool checkUserAccess(uint32_t mode, uint64_t uid, uint64_t gid, IMPERSONATION_FLAG flag, bool& readAllowed,
                         std::unique_ptr<FsrIdentityLock>& idLock);
    // Owner and mode by name, for an item without a descriptor: 0 or 1 ends _postOpenObject with
    // that answer (the read check as the restore user), -1 goes on (result cleared on failure).
    int byName(const char* path, const OwnerPlan& plan, IMPERSONATION_FLAG flag, int& result);
    // lchown, or chown where the system has no path-based lchown.
    int chownByName(const char* path, uint64_t uid, uint64_t gid);
    void chmodByName(const char* path, const OwnerPlan& plan, int& result);
};

int FsRestoreUnixObject::_postOpenObject(HBHANDLE handle, const char* path, IMPERSONATION_FLAG flag) {
    OwnerSteps steps{*this};
    // 1. The settings, once per process.
    std::call_once(g_settingsOnce, readSettings, _factory);
    _ibrixEnabled = g_settings.ibrix;
    FSR_LOG(3, "_postOpenObject _dontRestore:%d _dontRestoreStubWithGUID:%d StubWithNoData=%d impersonate %d",
            _dontRestore, _dontRestoreStubWithGUID ? 1 : 0, _stubWithNoData ? 1 : 0, static_cast<int>(flag));

    // 2. Nothing to set for a hard link, a DMR job or an item not restored.
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    if (_hardLink || (options & FSR_OPT_DMR) || (_dontRestore && !_dontRestoreStubWithGUID)) return 1;

    // 3. An extent is written at its offset.
    if (IsItemExtent() && _openSpecialFile != 1 && !seekToExtentOffset()) {
        FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s", static_cast<unsigned long long>(_extentFileOffset),
                path);
        return 0;
    }

    // 4. The mode and the owner the item gets; what of the mode waits for the end of the data.
    uint64_t uid = _uid, gid = _gid;
    resolveOwnerIds(options, uid, gid);
    _modeDecided = modeForOwner(_mode & 0xFFFF0FFFu, uid, gid);
    _modeDecidedSet = true;
    uint32_t mode = modeBeforeData(_modeDecided);
    _modeHeldBack = mode != _modeDecided;

    // 5. As the restore user: its read access, and the original ids where asked.
    bool readAllowed = false;
    // Switches of ids for flag 2 are one sequence: no other thread may switch in between.
    std::unique_ptr<FsrIdentityLock> idLock;
    if (g_impersonated && !steps.checkUserAccess(mode, uid, gid, flag, readAllowed, idLock)) return 0;

    // 6. Owner and mode: planned for a file made later, by name, or through the descriptor.
    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%X", path, static_cast<unsigned>(uid), static_cast<unsigned>(gid), _mode);
    int result = 1;
    OwnerPlan plan;
    plan.uid = uid;
    plan.gid = gid;
    plan.mode = mode;
    plan.readAllowed = readAllowed;
    plan.archived = _archivedOwner;
    plan.onNfs = _factory && _factory->CheckIfDestinationPathIsNFS(_filename);
    if (handle == -1 && _createDeferred) {
        // The file is made later: its owner and mode are set through its descriptor then.
        _ownerPlan = plan;
        _ownerPlanned = true;
    } else if (handle == -1) {
        const int ended = steps.byName(path, plan, flag, result);
        if (ended >= 0) return ended;
    } else if (!setOwnerAndMode(handle, path, plan)) {
        result = 0;
    }

    // 7. Back to the restore user.
    if (g_impersonated && flag == IMPERSONATION_AS_ORIG && !resumeRestoreUser(-1)) result = 0;
    return result;
}

bool FsRestoreUnixObject::OwnerSteps::checkUserAccess(uint32_t mode, uint64_t uid, uint64_t gid,
                                                      IMPERSONATION_FLAG flag, bool& readAllowed,
                                                      std::unique_ptr<FsrIdentityLock>& idLock) {
    // The owner and group the item will have (after the sync, Skiff and workstation rules)
    // decide whether the restore user may read it, not the archived ones.
    const int access = restoreUserReadAccess(mode, uid, gid);
    if (access < 0) {
        o.setErr(FSR_ERR_NO_READ_PERMISSION);
        return false;
    }
    readAllowed = access > 0;
    if (!readAllowed && !o.isDirectoryItem()) {
        FSR_LOG(4, "user has no read permission [0%o] ", mode);
        o.setErr(FSR_ERR_NO_READ_PERMISSION);
        return false;
    }
    if (flag == IMPERSONATION_AS_ORIG) {
        idLock.reset(new FsrIdentityLock(FsrIdentityMutex()));
        int err = FsrSwitchToOriginalUser();
        if (err != 0) FSR_LOG(-1, "error [%d] impersonating to root user", err);
    }
    return true;
}

int FsRestoreUnixObject::OwnerSteps::byName(const char* path, const OwnerPlan& plan, IMPERSONATION_FLAG flag,
                                            int& result) {
    const uint64_t uid = plan.uid;
    const uint64_t gid = plan.gid;
    // The owner and the mode go to one object: the one the item holds since it made it, else its
    // own name held once for both (where it cannot be, each step holds it as ever and fails as it
    // would).
    const bool own = o._filename == path;
    struct OwnNameHold {
        FsRestoreUnixObject& o;
        FsrFd held;
        ~OwnNameHold() { o._ownNameHeld = -1; }
    } hold{o, FsrFd(own && !o._madeHeld ? o.holdOwnName() : -1)};
    o._ownNameHeld = own && o._madeHeld ? o._madeHeld->fd : hold.held.fd;
    if (FsrDebugAppleDouble())
        FSR_LOG(0, "lchown %s %u %u mode 0x%X", path, static_cast<unsigned>(uid), static_cast<unsigned>(gid), o._mode);
    int rc = chownByName(path, uid, gid);
    int err = errno;
    bool failed = rc != 0 && !o.chownFailureTolerated(err, false, plan);
    // Whose item it is after a failed owner change is not known here: no set-id bit is kept.
    OwnerPlan kept = plan;
    if (rc != 0) {
        kept.mode = FsrModeForOwner(plan.mode, FsrArchivedOwner{false, 0, 0}, uid, gid);
        o.ownerKept(nullptr, uid, gid);
    }
    if (flag == IMPERSONATION_READ_CHECK && g_impersonated) {
        if (failed) {
            FSR_LOG(4, " Returning form _postOpenObject [%d] while chown [%s] (uid %lu, gid %lu)", err, path,
                    static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
            return 0;
        }
        FSR_LOG(4, " Returning form _postOpenObject without chmod file %s", path);
        return 1;
    }
    if (failed) {
        FSR_LOG(-1, "Error [%d] while chown [%s] (uid %lu, gid %lu)", err, path, static_cast<unsigned long>(uid),
                static_cast<unsigned long>(gid));
        o.failOwnerStep(err);
        result = 0;
        waitForDebuggerMarker();
    }
    chmodByName(path, kept, result);
    return -1;
}

int FsRestoreUnixObject::OwnerSteps::chownByName(const char* path, uint64_t uid, uint64_t gid) {
    if (nochown) return o.ChownFile(std::string(path), static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    int rc = o.lChownFile(path, static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    if (rc != 0 && errno == ENOSYS) {
        nochown = true;
        rc = o.ChownFile(std::string(path), static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    }
    return rc;
}

void FsRestoreUnixObject::OwnerSteps::chmodByName(const char* path, const OwnerPlan& plan, int& result) {
    // A symbolic link has no mode of its own to set.
    int rc = o.lChmodFile(path, static_cast<int>(plan.mode));
    if (rc == 0 || S_ISLNK(o._mode)) return;
    int err = errno;
    if (err == ENOSYS) {
        rc = o.ChmodFile(path, static_cast<int>(plan.mode));
        if (rc == 0) return;
        err = errno;
    }
    // Any other failure fails the item: a folder left with the mode it had while the job worked in
    // it (or a file with the one it was made with) is not what the archive holds.
    if (err == ENOENT && o._dontRestoreStubWithGUID) {
        FSR_LOG(4, "chmod() error ENOENT ignored");
    } else if (!plan.readAllowed) {
        FSR_LOG(-1, "Error [%d] while chmod [%s] (mode %lu)", err, path, static_cast<unsigned long>(o._mode));
        o.setErr(FSR_ERR_CLOSE_STEP);
        result = 0;
    }
}

uint32_t FsRestoreUnixObject::modeBeforeData(uint32_t decided) const {
    uint32_t mode = decided;
    if (_preventStickyBeforeWrite) mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID | S_ISVTX);
    if (_ibrixEnabled) mode = (mode & ~0777u) | 0600u;
    if (g_impersonated && S_ISREG(_mode)) mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    return mode;
}

void FsRestoreUnixObject::ownerKept(const struct stat* now, uint64_t uid, uint64_t gid) {
    _modeDecided = now ? FsrModeForOwner(_modeDecided, _archivedOwner, now->st_uid, now->st_gid)
                       : FsrModeForOwner(_modeDecided, FsrArchivedOwner{false, 0, 0}, uid, gid);
}

uint32_t FsRestoreUnixObject::modeAtClose() const {
    return (_modeDecidedSet ? _modeDecided : modeForOwner(_mode & 0xFFFF0FFFu, _uid, _gid)) & 07777;
}

bool FsRestoreUnixObject::modeWaitsForClose() const {
    if (_modeDecidedSet) return _modeHeldBack;
    const uint32_t decided = modeForOwner(_mode & 0xFFFF0FFFu, _uid, _gid);
    return modeBeforeData(decided) != decided;
}

void FsRestoreUnixObject::failOwnerStep(int err) {
    failWithErrno(err, FSR_ERR_CLOSE_STEP);
    // Refused for giving the item another owner, which only root may do.
    if (err == EPERM && ::geteuid() != 0 && _factory) _factory->setErrCause(FSR_CAUSE_OWNER_NEEDS_ROOT);
}

bool FsRestoreUnixObject::chownFailureTolerated(int err, bool byDescriptor, const OwnerPlan& plan) {
    const unsigned long long uid = plan.uid, gid = plan.gid;
    if (plan.onNfs) {
        FSR_LOG(5, "chown() error %d ignored on NFS filesystem", err);
        errno = 0;
        return true;
    }
    if (err == EINVAL && g_settings.ignoreEINVAL) {
        FSR_LOG(0,
                byDescriptor ? "fchown failed (EINVAL) when called with _uid:%llX _gid:%llX"
                             : "chown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                uid, gid);
        return true;
    }
    if (g_settings.ignoreAnyChownErrors || plan.readAllowed) {
        FSR_LOG(0,
                byDescriptor ? "fchown failed (%d) when called with _uid:%llX _gid:%llX"
                             : "chown failed (%d) when called with _uid:%llX _gid:%llX",
                err, uid, gid);
        return true;
    }
    if (!byDescriptor && err == ENOENT && _dontRestoreStubWithGUID) {
        FSR_LOG(4, "chown() error ENOENT ignored");
        return true;
    }
    return false;
}

int FsRestoreUnixObject::setOwnerAndMode(int handle, const char* path, const OwnerPlan& plan) {
    const unsigned uid = static_cast<unsigned>(plan.uid), gid = static_cast<unsigned>(plan.gid);
    if (FsrDebugAppleDouble()) FSR_LOG(0, "chown %s %u %u mode 0x%X", path, uid, gid, _mode);
    int result = 1;
    // A file that already has the owner and mode (mostly one just made) is left as it is.
    struct stat now;
    const bool known = ::fstat(handle, &now) == 0;
    if (known && handle == _handle) {
        // Kept for the close: a file linked at a free name is told from another by it.
        _handleDev = now.st_dev;
        _handleIno = now.st_ino;
        _handleKnown = true;
    }
    const bool ownerSet = known && now.st_uid == plan.uid && now.st_gid == plan.gid;
    uint32_t mode = plan.mode;
    if (!ownerSet && FChownFile(handle, uid, gid) != 0) {
        int err = errno;
        // The item keeps the owner it has (unknown: none of its own): its set-id bits follow that.
        mode = known ? FsrModeForOwner(plan.mode, plan.archived, now.st_uid, now.st_gid)
                     : FsrModeForOwner(plan.mode, FsrArchivedOwner{false, 0, 0}, uid, gid);
        ownerKept(known ? &now : nullptr, uid, gid);
        if (!chownFailureTolerated(err, true, plan)) {
            FSR_LOG(0, "Error [%d] while fchown [%s] (uid %lu, gid %lu)", err, path, static_cast<unsigned long>(uid),
                    static_cast<unsigned long>(gid));
            failOwnerStep(err);
            result = 0;
        }
    }
    // A change of owner clears the set-id bits of a file: they are set again after it.
    const bool modeSet = known && (now.st_mode & 07777) == (mode & 07777) &&
                         (ownerSet || !(mode & static_cast<uint32_t>(S_ISUID | S_ISGID)));
    if (!modeSet && FChmodFile(handle, static_cast<int>(mode)) != 0 && !plan.readAllowed) {
        FSR_LOG(-1, "Error [%d] while fchmod [%s] (mode %lu)", errno, path, static_cast<unsigned long>(_mode));
        setErr(FSR_ERR_CLOSE_STEP);
        result = 0;
    }
    return result;
}
