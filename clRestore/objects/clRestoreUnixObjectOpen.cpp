// FsRestoreUnixObject: the overwrite decision, hard links and the item's parent directory.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrFd.h"
#include "FsrMessages.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "objects/clRestorePathSafety.h"
#include "factory/clRestoreUnixFactory.h"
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

// NOLINTNEXTLINE(readability-function-size): a long routine still to be split into steps (docs/checks.md)
bool FsRestoreUnixObject::ShouldRestoreFile() {
    const bool isDir = isDirectoryItem();
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    bool overwrite = (options & FSR_OPT_OVERWRITE) != 0;
    const bool stubsOnly = _factory && _factory->getOverwriteStubsOnlyOption();
    FsrJobView* session = _factory ? _factory->getSession() : nullptr;

    if (_filename.size() >= 1024)
        SetLongPathRestore();
    else
        _longPathHandler = nullptr;

    if (IsItemExtent()) return true;

    if (_hsmEnabled) {
        if (stubsOnly) {
            // Only a file on disk that is a stub is overwritten; without a stub object the
            // decision stays with option bit 0x4.
            _hsmLowLevel = _hsmCtx ? _hsmCtx->getByFileName(_filename.c_str()) : nullptr;
            if (!_hsmLowLevel)
                FSR_LOG(-1, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                        _filename.c_str());
            else
                overwrite = _hsmLowLevel->isStub(_filename.c_str()) == 1;
        }
        // Without the stub driver a stub lives in extended attributes: where the destination
        // cannot hold them, the stub item fails rather than landing as an empty file.
        if (_isStub && _hsmCtx && _hsmCtx->getuseDriver() == 2 && !_dontRestoreStubWithGUID && session &&
            isUnixFileSystemAppType(session->getAppType())) {
            if (!(options & FSR_OPT_DEST_GIVEN)) {
                std::string parent = FsrParentPath(_filename) + "/";
                if (_hsmCtx->getByFileName(_filename.c_str()) &&
                    !RKHSMLowLevelDriverless::isDMRFSforInPlaceRestore(parent)) {
                    _dontRestore = 1;
                    setErr(FSR_ERR_STUB_NOT_RESTORABLE);
                    FSR_LOG(-1, "Stub %s cannot be restored. Skipping", _filename.c_str());
                    return false;
                }
            } else {
                const std::string dest = session->getDestPath();
                if (!dest.empty() && !session->isStubRestoreSupported(dest)) {
                    _dontRestore = 1;
                    setErr(FSR_ERR_STUB_NOT_RESTORABLE);
                    FSR_LOG(-1, "Stub %s cannot be restored to %s. Skipping", _filename.c_str(), dest.c_str());
                    return false;
                }
            }
        }
    }

    if (session && session->GetSiloJobFlag()) overwrite = true;

    // Taken for new without a look when nothing below treats a missing file other than a new
    // one; the exclusive create finds out.
    if (_presumeAbsentWanted && _statReturn == 2 && !_longPathHandler && !_isStub && !stubsOnly &&
        !(_factory && (_factory->getRestoreOnlyIfExistsOption() || _factory->IsSyncRestore())) &&
        !(session && session->IsDontRestoreData())) {
        _statReturn = -1;
        _statErrno = ENOENT;
        _presumedAbsent = true;
    }
    const bool older = isArchiveOlder() != 0;
    const bool exists = _statReturn == 0;

    if (_filename.find(kGuidFolder) != std::string::npos) {
        _dontRestore = 1;
        setErr(FSR_CODE_NOT_RECORDED);
        return false;
    }
    if (!stubsOnly && _factory && _factory->getRestoreOnlyIfExistsOption() && !exists &&
        !(options & FSR_OPT_INDEX_CACHE)) {
        _dontRestore = 1;
        setErr(_dontRestoreStubWithGUID ? FSR_CODE_NOT_RECORDED_MISSING : FSR_ERR_SKIPPED);
        if (_factory) _factory->setErrCause(FSR_CAUSE_NOT_AT_DEST);
        return false;
    }
    if (!stubsOnly && _factory && _factory->getDoNotOverwriteOption() && !isDir && exists) {
        _dontRestore = 1;
        setErr(_dontRestoreStubWithGUID ? FSR_CODE_NOT_RECORDED : FSR_ERR_NOT_OVERWRITTEN);
        if (_factory) _factory->setErrCause(FSR_CAUSE_NO_OVERWRITE);
        return false;
    }
    if (!isDir && !overwrite && (stubsOnly || older)) {
        _dontRestore = 1;
        if (_dontRestoreStubWithGUID)
            setErr(exists ? FSR_CODE_NOT_RECORDED : FSR_CODE_NOT_RECORDED_MISSING);
        else
            setErr(FSR_ERR_NOT_NEWER);
        return false;
    }
    if (session && session->IsDontRestoreData() && !exists) {
        _dontRestore = 1;
        setErr(FSR_ERR_SKIPPED);
        if (_factory) _factory->setErrCause(FSR_CAUSE_NOT_AT_DEST);
        FSR_LOG(3, "Skipping the file as it does not exists");
        return true;
    }
    return true;
}

// NOLINTNEXTLINE(readability-function-size): a long routine still to be split into steps (docs/checks.md)
int FsRestoreUnixObject::openObject() {
    const bool isDir = isDirectoryItem();
    const unsigned long options = _factory ? _factory->getOptions() : 0;

    for (int pass = 0; pass < 2; ++pass) {
        if (IsItemExtent() && !_extentPath.empty()) _filename = _extentPath;
        const std::string remembered = _filename;

        // A name with a ".." component would leave the destination: the item fails on its own.
        if (FsrNameIsUnsafe(_filename) || _filename.empty() || _filename[0] != '/') {
            FSR_LOG(-1, "Refusing unsafe destination name [%s]", _filename.c_str());
            setErr(FSR_ERR_BAD_PATH);
            return 0;
        }

        if (!ShouldRestoreFile()) return 1;

        const bool conflictName = _filename.find("hbconflict") != std::string::npos;
        if (conflictName) {
            setErr(FSR_ERR_SYNC_CONFLICT_NAME);
            FSR_LOG(3, "Skipping Sync-Conflict Test for %s, already done!", _filename.c_str());
        }
        if (_factory && _factory->IsSyncRestore() && !conflictName) {
            if (ShouldRestoreSyncItem(isDir) == 0) {
                setErr(FSR_ERR_NOT_NEWER);
                _dontRestore = 1;
                _filename = remembered;
                return 1;
            }
            if (!isDir && _filename.find("hbconflict") != std::string::npos && pass == 0) {
                resetStatCache();
                continue;  // once more under the conflict name; the sync test is then skipped
            }
        }
        break;
    }

    // Hard links. An ACL-only restore makes none: a link would put another file's content at the
    // name.
    FsrJobView* session = _factory ? _factory->getSession() : nullptr;
    const bool aclOnly = session && session->IsDontRestoreData();
    const bool candidate = _nlink >= 2 && !isDir && !aclOnly && !(options & FSR_OPT_DMR) &&
                           !(options & FSR_OPT_INDEX_CACHE) &&
                           !(_factory && (_factory->isWindowsCrossRestore(static_cast<int>(_osType)) ||
                                          _factory->isNovellCrossRestore(static_cast<int>(_osType))));
    _hardLink = 0;
    if (candidate) {
        const char* first = find_inode_file(_inode, _dev, _mtime, _filesize);
        if (!first) {
            FSR_LOG(5, "Adding filepath[%s], inode[%llu], device[%u]", _filename.c_str(),
                    static_cast<unsigned long long>(_inode), _dev);
            _hardLinkFirst = true;  // recorded once its content exists
        } else {
            std::string recorded(first);
            FSR_LOG(7, "Link found for %s :  [ %s ]", _filename.c_str(), recorded.c_str());
            for (int attempt = 0; attempt < 2; ++attempt) {
                std::string oldLeaf, newLeaf;
                FsrFd oldParent, newParent;
                oldParent.fd = FsrOpenParentDir(recorded, oldLeaf, false, 0700);
                newParent.fd = oldParent.fd >= 0 ? FsrOpenParentDir(_filename, newLeaf, false, 0700) : -1;
                int rc = (oldParent.fd >= 0 && newParent.fd >= 0)
                             ? linkat_utf(oldParent.fd, oldLeaf.c_str(), newParent.fd, newLeaf.c_str())
                             : -1;
                if (rc == 0) {
                    FSR_LOG(5, "Hard-linked [ %s ] to [ %s ]", _filename.c_str(), recorded.c_str());
                    _hardLink = 1;
                    return 1;
                }
                int err = errno;
                if (attempt == 1) {
                    FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s]", err, _filename.c_str(),
                            recorded.c_str());
                    setErr(FSR_ERR_CREATE);
                    return 0;
                }
                if (err == ENOENT) {
                    if (newParent.fd >= 0) continue;  // the parent is there: one more attempt
                    if (!StaticUtils::createDirsIteratively(FsrParentPath(_filename))) {
                        FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s]", errno,
                                _filename.c_str(), recorded.c_str());
                        setErr(FSR_ERR_CREATE);
                        return 0;
                    }
                } else if (err == EEXIST) {
                    if (_filename == recorded) {
                        FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", recorded.c_str(),
                                _filename.c_str(), strerror(err), err);
                        FSR_LOG(0, "Not Deleting Same Path %s pointing to %s", _filename.c_str(), recorded.c_str());
                        _hardLink = 1;
                        return 1;
                    }
                    // What is in the way goes (never followed: unlinkat removes a link itself).
                    FsrRestorePathGuard::instance().dropKeptDirs();
                    if (unlinkat_utf(newParent.fd, newLeaf.c_str(), 0) != 0) {
                        FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s]", errno, _filename.c_str(),
                                recorded.c_str());
                        setErr(FSR_ERR_CREATE);
                        return 0;
                    }
                } else {
                    // A link the file system refuses (EMLINK, ...) fails the item with its cause.
                    FSR_LOG(-1, "link(%s, %s) failed with errno %d.", recorded.c_str(), _filename.c_str(), err);
                    errno = err;
                    setErr(FSR_ERR_CREATE);
                    return 0;
                }
            }
        }
    }

    // The parent directory.
    if (!S_ISCHR(_mode) && !S_ISBLK(_mode) && _hsmEnabled) {
        std::string parent = FsrParentPath(_filename);
        if (_appType == FSR_APP_MYSQL) {
            std::string leaf;
            FsrFd pfd;
            pfd.fd = FsrOpenParentDir(parent, leaf, false, 0700);
            struct stat st;
            if (pfd.fd >= 0 && fstatat_utf(pfd.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                FSR_LOG(-1, " Symlink Path exists [%s] ", parent.c_str());
                FsrRestorePathGuard::instance().dropKeptDirs();
                if (unlinkat_utf(pfd.fd, leaf.c_str(), 0) != 0) {
                    FSR_LOG(-1, " Failed to remove mysql directory  [%d]", errno);
                    setErr(FSR_ERR_CREATE);
                    return 0;
                }
                releaseItemParentDir();  // it may have been walked through the link just removed
            }
        }
        std::string leaf;
        FsrFd walked;
        // Outside long-path mode the parents are made by the item's own walk, kept for the rest.
        if (_longPathHandler ? !CreateDirsIteratively(parent) : itemParentDir(_filename, true, leaf, walked) < 0) {
            FSR_LOG(-1, "Failed to create directory %s", parent.c_str());
            setErr(FSR_ERR_CREATE);
            return 0;
        }
        if (_isStub && !_dontRestoreStubWithGUID && !watchStubParent(parent)) return 0;
    }
    return 1;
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
        return false;
    }
    if (!migrated) trees.addTree(watchDir);
    return true;
}

void FsRestoreUnixObject::setBaseOpenFailure() {
    const int err = errno;
    FSR_LOG(1, "Error [%d] while opening [%s] (base class)", err, _filename.c_str());
    if (getErr() == FSR_ERR_BAD_PATH) return;
    setErr(err == ENOSPC ? FCL_ERR_DISK_FULL : FSR_ERR_CREATE);
}

void FsRestoreUnixObject::setPostOpenFailure() {
    FSR_LOG(1, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    if (getErr() != FSR_ERR_NO_READ_PERMISSION) setErr(FSR_ERR_CREATE);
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
    if (!_factory || _factory->IsSyncRestore()) return false;
    FsrJobView* session = _factory->getSession();
    if (session && (session->getAppType() == FSR_APP_POSTGRESQL || session->IsCacheDBRestore())) return false;
    return !(_factory->getOptions() & FSR_OPT_NDMP);
}
