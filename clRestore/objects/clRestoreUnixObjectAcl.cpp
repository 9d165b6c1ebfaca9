// FsRestoreUnixObject: ACLs and extended attributes from the item's optional header, applied before
// the data (at once) and after the data (at close), and the ACL pass-through rule of impersonated
// restores.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "acl/HbACL.h"
#include "fileio/HbLeafOpen.h"
#include "objects/FsrDescriptorBudget.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "hsm/RKHSMLowLevel.h"
#include "sys/FsrIdentity.h"

bool g_setACL = false;

namespace {

// Once-per-process flags (pipeline thread only).
bool set_options = false;
bool incompatibleHeaderError = false;
bool incompatibleFSError = false;
bool bLogOnce = false;
bool set_aclFailure = false;

// The optional header of the item failed to load: the ACL step fails (set by configureACLHelper,
// read by its callers on the same thread).
thread_local bool t_aclLoadFailed = false;

constexpr size_t kOptHeaderPrefix = 16;
constexpr uint32_t kOsTypeOwnAcl = 0x19;

bool refusedByPermission(int err) { return err == EPERM || err == EACCES; }

}  // namespace

int FsRestoreUnixObject::writeOptHeader(void* payload, int length) {
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    const bool dmr = (options & FSR_OPT_DMR) != 0;
    const bool winCross = _factory && _factory->isWindowsCrossRestore(static_cast<int>(_osType));
    FSR_LOG(2,
            "_dontRestore:%d _hardLink:%d, _dontRestoreStubWtihGUID:%d, isUnixFSDM:%d isWindowsCrossRestore:%d, "
            "_filename:%s:, _statReturn:%d",
            _dontRestore, _hardLink, _dontRestoreStubWithGUID ? 1 : 0, dmr ? 1 : 0, winCross ? 1 : 0, _filename.c_str(),
            _statReturn);
    if (!((_dontRestore == 0 || _dontRestoreStubWithGUID) && _hardLink == 0 && !dmr && !winCross)) return 1;
    if (configureACLHelper(payload, length)) {
        // An ACL-only group's file with several names: its ACL waits for the group's end.
        if (_aclOnlyOwnerPending) return 1;
        bool r = ProcessACL(false);
        CheckLustreACL(r);
        return r ? 1 : 0;
    }
    return t_aclLoadFailed ? 0 : 1;
}

bool FsRestoreUnixObject::configureACLHelper(void* payload, int length) {
    t_aclLoadFailed = false;
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    if (!(options & (FSR_OPT_ACL_RESTORE | FSR_OPT_ACL_ONLY))) {
        if (!bLogOnce) {
            FSR_LOG(0, "ACL Restore is disabled based on job option[0x%lX]", options);
            bLogOnce = true;
        }
        return false;
    }
    if (!set_options && _factory && !_factory->GetGUIFlagForTsolLLabelCheck()) {
        HbACL::Helper::SetOptions(HbACL::Helper::GetOptions() | HbACL::Helper::OPT_LABEL_CHECK);
        set_options = true;
    }
    _aclHelper = HbACL::Helper::getInstance(jobFacts().hadoopRestore ? HbACL::Helper::ACL_TYPE_HADOOP
                                                                     : HbACL::Helper::ACL_TYPE_POSIX);
    if (!_aclHelper->isAclSupported()) {
        FSR_LOG(0, "HbACL::Helper::isAclSupported()=%d, will not recall ACLs", 0);
        if (!incompatibleFSError) {
            event()->MajorEvent(FSR_EVT_ACL_UNSUPPORTED);
            incompatibleFSError = true;
        }
        _aclHelper.reset();
        return false;
    }
    if (jobFacts().destGluster || (_hsmCtx && _hsmCtx->getuseDriver() == 5))
        HbACL::Helper::SetOptions(HbACL::Helper::OPT_ALL_AFTER_DATA);
    if (!(_hdrFlags & FSR_HDRFLAG_OWN_PLATFORM_ACL) && _osType != kOsTypeOwnAcl) {
        if (!incompatibleHeaderError) {
            FSR_LOG(0,
                    "The data contains header information incompatible with running OS (x%lX). ACL Information will "
                    "not be restored.",
                    static_cast<unsigned long>(_osType));
            event()->MajorEvent(FSR_EVT_ACL_UNSUPPORTED);
            incompatibleHeaderError = true;
        }
        _aclHelper.reset();
        return false;
    }
    // A payload shorter than its prefix, or a blob that does not load, fails the ACL step: the
    // item must not count as restored with its ACLs silently dropped.
    if (!payload || length < static_cast<int>(kOptHeaderPrefix)) {
        FSR_LOG(0, "HbACL::Helper::fromNetworkBuffer failed :%d:%s", EINVAL, "optional header shorter than its prefix");
        _aclHelper.reset();
        setErr(FSR_ERR_ACL_APPLY);
        t_aclLoadFailed = true;
        return false;
    }
    if (_aclHelper->fromNetworkBuffer(static_cast<char*>(payload) + kOptHeaderPrefix,
                                      static_cast<size_t>(length) - kOptHeaderPrefix, _hdrFlags) != 0) {
        FSR_LOG(0, "HbACL::Helper::fromNetworkBuffer failed :%d:%s", _aclHelper->getLastErrno(),
                _aclHelper->getLastError());
        _aclHelper.reset();
        setErr(FSR_ERR_ACL_APPLY);
        t_aclLoadFailed = true;
        return false;
    }
    return true;
}

bool FsRestoreUnixObject::archiveGivesNoAcl() const {
    const AclBlob* blob = _aclHelper ? &_aclHelper->blob() : nullptr;
    return !blob ||
           (!(blob->hasAccess && AclBlob::IsExtended(blob->access)) && !(blob->hasDefault && !blob->defaults.empty()));
}

bool FsRestoreUnixObject::dropInheritedAcls() {
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    if (!(options & (FSR_OPT_ACL_RESTORE | FSR_OPT_ACL_ONLY)) || S_ISLNK(_mode) || !HbACL::Helper::isAclSupported())
        return true;
    // What the archive holds is the item's whole ACL: a parent's default ACL must not add to it.
    const AclBlob* blob = _aclHelper ? &_aclHelper->blob() : nullptr;
    const bool keepAccess = blob && blob->hasAccess && AclBlob::IsExtended(blob->access);
    const bool keepDefault = blob && blob->hasDefault && !blob->defaults.empty();
    // A folder this item made in a folder without a default ACL inherited nothing.
    if (_folderMade && _itemDir && _itemDirPath == _filename &&
        HbACL::Helper::madeWhereNoAclIsGiven(_itemDir->fd, _itemDir->noDefaultAclAt, _folderMadeAclCount))
        return true;
    int fd = _handle;
    FsrFd own;
    if (fd == -1) {
        std::string leaf;
        FsrFd walked;
        const int dirFd = itemParentDir(_filename, false, leaf, walked);
        if (dirFd >= 0) own.fd = ::openat(dirFd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (own.fd < 0) return true;  // nothing there to correct
        fd = own.fd;
    }
    // The item's own handle of a regular file was opened for writing, so it is no directory.
    const bool knownRegular = fd == _handle && S_ISREG(_mode);
    // A staged file is a new one, made in the item's folder: without a default ACL there, it
    // inherited nothing, and the folder's answer serves every file made in it.
    if (knownRegular && !keepAccess && _staged && _itemDir && _itemDirPath == _filename &&
        HbACL::Helper::folderGivesNoAcl(_itemDir->fd, _itemDir->noDefaultAclAt))
        return true;
    // A folder the open made where nothing was (the name was looked at before the open).
    const bool newFolder = isDirectoryItem() && _statReturn == -1 && _statErrno == ENOENT;
    const int err = HbACL::Helper::dropUnarchivedAcls(fd, keepAccess, keepDefault, knownRegular, newFolder);
    if (err == 0 || err == ENOTSUP || err == EOPNOTSUPP) return true;
    FSR_LOG(0, "Inherited ACL entries of %s could not be removed: %s", _filename.c_str(), strerror(err));
    setErr(FSR_ERR_ACL_APPLY);
    metadataStepFailed(err, refusedByPermission(err) ? refusingFlag(fd, "") : nullptr);
    return false;
}

bool FsRestoreUnixObject::ProcessACL(bool bPostData) {
    if (!_aclHelper) return true;
    if (bPostData && !(_aclHelper->isAclSupported() && _aclHelper->hasPostDataPart())) return true;
    FSR_LOG(7, "bPostData ACL  %d", bPostData ? 1 : 0);
    bool result = true;

    bool switched = false;
    // The switch, the apply and the switch back are one sequence: no other thread may change the
    // process's ids in between.
    std::unique_ptr<FsrIdentityLock> idLock;
    if (preservesOwnership() && (_statReturn == -1 || (isDirectoryItem() && g_setACL))) {
        idLock.reset(new FsrIdentityLock(FsrIdentityMutex()));
        int rc = FsrSwitchToOriginalUser();
        if (rc != 0)
            FSR_LOG(0, "error [%d] impersonating to root user", rc);
        else
            switched = true;
    }

    // Apply through the item's descriptor, or through its parent directory's descriptor and its
    // leaf: a long path is walked with descriptors, never by changing the working directory.
    const bool isLink = S_ISLNK(_mode);
    int walkErr = 0;
    const char* flag = nullptr;
    if (_handle != -1 && _aclHelper->canSetByDescriptor() && !isLink) {
        _aclHelper->setFd(_handle, bPostData);
        if (refusedByPermission(_aclHelper->getLastErrno())) flag = refusingFlag(_handle, "");
    } else {
        std::string path = _filename;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string leaf;
        FsrRestorePathGuard::instance().dropKeptDirs();  // a folder's access may change
        // A node finished apart from its name gets them under its temporary name.
        int dirFd = _nodeStagedLeaf.empty() || !_itemDir
                        ? FsrOpenParentDir(path, leaf, false, 0)
                        : FsrOpenOrRelieve([this] { return ::fcntl(_itemDir->fd, F_DUPFD_CLOEXEC, 0); });
        if (!_nodeStagedLeaf.empty()) leaf = _nodeStagedLeaf;
        if (dirFd < 0) {
            walkErr = errno ? errno : ENOENT;
        } else {
            const HbLeafExpect expect = expectedAtName();
            _aclHelper->setAt(dirFd, leaf.c_str(), isLink, bPostData, &expect);
            if (refusedByPermission(_aclHelper->getLastErrno())) flag = refusingFlag(dirFd, leaf.c_str());
            ::close(dirFd);
        }
    }

    if (!g_impersonated) {
        const int err = walkErr ? walkErr : _aclHelper->getLastErrno();
        const int weight = walkErr ? 1 : _aclHelper->getFailureWeight();
        const char* text = walkErr ? strerror(walkErr) : _aclHelper->getLastError();
        const bool ignored = _factory && (_factory->getOptions() & FSR_OPT_INDEX_CACHE);
        const bool silo = jobFacts().siloJob;
        if (err != 0 && !ignored && !silo) {
            FSR_LOG(2, "HbACL::Helper::set failed for '%s' error:%d:%s", _filename.empty() ? "-" : _filename.c_str(),
                    err, text);
            if (FsrFailureOfErrno(err, 0).code == FCL_ERR_DISK_FULL) {
                // A full disk ends the job as a failed write does.
                handleError(err);
                result = false;
            } else {
                // The item's data is whole and stays: its line says its ACLs or attributes could
                // not be set. Without its ACL the owning group gets no more than the ACL gave it.
                if (weight != 0) narrowGroupToAcl();
                job().reportPartialSuccess();
                _attrsRefused = true;
                if (err == E2BIG && !walkErr && _factory) {
                    // An ACL larger than any file system stores: its line names its size and the bound.
                    std::string why = text;
                    const size_t colon = why.rfind(": ");
                    if (colon != std::string::npos) why.resize(colon);
                    _attrsCause = FSR_CAUSE_ACL_TOO_LARGE;
                    _factory->noteCauseDetail(_filename, why);
                }
            }
            metadataStepFailed(err, flag);
            if (!set_aclFailure) {
                event()->MajorEvent(FSR_ERR_ACL_APPLY);
                set_aclFailure = true;
            }
        }
    }

    if (switched && !resumeRestoreUser(0)) result = false;
    return result;
}

const char* FsRestoreUnixObject::refusingFlag(int dirFd, const char* leaf) {
    struct statx stx;
    const int flags = AT_SYMLINK_NOFOLLOW | (*leaf ? 0 : AT_EMPTY_PATH);
    if (::statx(dirFd, leaf, flags, 0, &stx) != 0) return nullptr;
    const uint64_t set = stx.stx_attributes & stx.stx_attributes_mask;
    if (set & STATX_ATTR_IMMUTABLE) return "immutable";
    if (set & STATX_ATTR_APPEND) return "append-only";
    return nullptr;
}

const char* FsRestoreUnixObject::refusingFlagAtName(int err) {
    if (!refusedByPermission(err)) return nullptr;
    std::string leaf;
    FsrFd walked;
    const int dirFd = itemParentDir(_filename, false, leaf, walked);
    return dirFd >= 0 && !leaf.empty() ? refusingFlag(dirFd, leaf.c_str()) : nullptr;
}

void FsRestoreUnixObject::noteRefusingFlag(const char* flag) {
    if (!flag) return;
    FSR_LOG(1, "[%s] is %s: it refuses such changes until that flag is taken off", _filename.c_str(), flag);
    if (_factory) _factory->noteCauseDetail(_filename, std::string("it is ") + flag);
}

void FsRestoreUnixObject::metadataStepFailed(int err, const char* flag) {
    if (flag) {
        // Passing: once the flag is taken off, a rerun sets them.
        noteRefusingFlag(flag);
        leaveForRerun();
        return;
    }
    // A destination that keeps no such attributes, or refuses them to this user, gives a rerun the
    // same answer; any other cause (an I/O error, a full disk) may pass, and a rerun sets them then.
    // So does an ACL larger than any file system stores.
    if (err == ENOTSUP || err == EOPNOTSUPP || err == E2BIG || refusedByPermission(err)) return;
    leaveForRerun();
}

void FsRestoreUnixObject::narrowGroupToAcl() {
    if (!_aclHelper || S_ISLNK(_mode)) return;
    const AclBlob& blob = _aclHelper->blob();
    if (!blob.hasAccess || !AclBlob::IsExtended(blob.access)) return;
    // The mode's group bits stand for the ACL's mask; the owning group's own entry may give less.
    for (const AclBlob::Entry& e : blob.access) {
        if (e.tag != AclBlob::TAG_GROUP_OBJ) continue;
        const uint32_t narrowed = (_mode & ~070u) | (_mode & 070u & ((e.perm & 07u) << 3));
        if (narrowed == _mode) return;
        _mode = narrowed;
        // The mode the item has now, from the one decided with its owner, so that no set-id bit
        // comes back to an item that did not get the archived owner.
        if (!_modeDecidedSet) _modeDecided = modeForOwner(_mode & 0xFFFF0FFFu, _uid, _gid);
        _modeDecided = (_modeDecided & ~070u) | (narrowed & 070u);
        const int mode = static_cast<int>((_modeHeldBack ? modeBeforeData(_modeDecided) : _modeDecided) & 07777);
        const int rc = _handle != -1 ? FChmodFile(_handle, mode) : ChmodFile(_filename, mode);
        if (rc != 0) FSR_LOG(0, "Error [%d] while narrowing the mode of [%s]", errno, _filename.c_str());
        return;
    }
}

void FsRestoreUnixObject::CheckLustreACL(bool ok) {
    if (!jobFacts().lustreLayouts || !_isLustre || !ok || !_aclHelper) return;
    char value[1024];
    memset(value, 0, sizeof value);
    if (_aclHelper->getXattr(_filename.c_str(), "lustre.lov", value, sizeof value) < 0) {
        if (!S_ISDIR(_mode) && !S_ISLNK(_mode))
            FSR_LOG(6,
                    "Extended Attribute : lustre.lov not found. Set default stripe information through lustre ioctl");
    } else {
        FSR_LOG(6, "Retrieved XATTR: lustre.lov, Don't set stripe information through ioctl");
        _setLustreStripe = false;
    }
}

bool FsRestoreUnixObject::ShouldRestoreFileBasedOnACL(void* payload, int length) {
    if (!configureACLHelper(payload, length)) return true;
    return checkACLPassthrough();
}

bool FsRestoreUnixObject::checkACLPassthrough() {
    if (!_aclHelper || isDirectoryItem()) return true;
    const bool extended = _aclHelper->isExtendedAcl() == 1;
    if (extended)
        FSR_LOG(7, "Extended ACL is set for this file %s", _filename.c_str());
    else
        FSR_LOG(7, "Extended ACL is not set for this file %s", _filename.c_str());
    const bool owner = uPwd.pw_uid == _uid;
    if (owner)
        FSR_LOG(7, "User = [%d] is the owner for the file %s", static_cast<int>(uPwd.pw_uid), _filename.c_str());
    else
        FSR_LOG(7, "User = [%d] is not the owner for the file %s = [%d]", static_cast<int>(uPwd.pw_uid),
                _filename.c_str(), static_cast<int>(_uid));
    if (!extended || owner) {
        FSR_LOG(7, "ACL passthrough condition met : Restore this file : %s", _filename.c_str());
        return true;
    }
    FSR_LOG(4, "ACL passthrough condition not met : Don't restore this file : %s", _filename.c_str());
    setErr(FSR_ERR_ACL_PASSTHROUGH);
    return false;
}
