#include "objects/clRestoreUnixSpecial.h"

#include "FsrMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "fileio/HbLeafOpen.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clUtilClasses.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"

int iRestoreSockets = -1;

namespace {

bool isDevice(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }
}  // namespace

FsRestoreSpecial::FsRestoreSpecial(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreUnixObject(header, factory), _createRawDevice(factory && factory->ShouldCreateRawDeviceOnRestore()),
      _dataBuffer(nullptr), _dataBufferSize(0), _dataInBuffer(0), _blockSize(0) {}

FsRestoreSpecial::~FsRestoreSpecial() { delete[] _dataBuffer; }

int FsRestoreSpecial::openObject() {
    const bool socket = S_ISSOCK(_mode);
    if (socket) {
        if (iRestoreSockets < 0) {
            iRestoreSockets = 0;
            HBPlatformInfo settings;
            unsigned long value = 0;
            if (settings.getNumber("FileSystemAgent", "nRestoreSockets", &value) != 0 && value != 0) {
                iRestoreSockets = static_cast<int>(value);
                FSR_LOG(2, "nRestoreSockets exists under %s with value [%lu]", "FileSystemAgent", value);
            }
            FSR_LOG(2, "Sockets will be %s", iRestoreSockets == 0 ? "skipped from restore" : "restored");
        }
        if (iRestoreSockets == 0) {
            _dontRestore = 1;
            setErr(FSR_ERR_SKIPPED);
            if (_factory) _factory->setErrCause(FSR_CAUSE_SOCKET_SETTING);
            return 1;
        }
    }
    if (!FsRestoreUnixObject::openObject()) {
        setBaseOpenFailure();
        return 0;
    }
    settleStagedNodeAtName();
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;

    // An ACL-only job writes no data, a device's neither.
    const bool deviceData = jobFacts().rawDeviceDataMode && isDevice(_mode) && !jobFacts().dontRestoreData;
    // What stands at the name: a node of the item's own kind is taken over, anything else is
    // replaced under the policy or the item fails; a missing one is made.
    bool throughTrustedLink = false;
    if (!placeNode(deviceData, throughTrustedLink)) return 0;
    // Made and finished at the item's end, when it is whole (placeAtEnd): nothing at the name
    // changes before then.
    if (_nodeAtEnd) {
        _openSpecialFile = 0;
        return 1;
    }

    // Only a device is ever opened for its data: opening a FIFO would block on its reader.
    if (deviceData) {
        _openSpecialFile = 1;
    } else {
        _openSpecialFile = 0;
        FSR_LOG(2, "INFO: Data in the Device File [%s] mode=0%lo rdev=0%lo would not be restored.", _filename.c_str(),
                static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
    }

    // The link and the device it names are the administrator's: their owners and modes stay.
    if (throughTrustedLink) return 1;
    if (!postOpenObject(preservesOwnership() ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE)) {
        setPostOpenFailure();
        leaveMadeForRerun();
        return 0;
    }
    return 1;
}

bool FsRestoreSpecial::isOwnKind(const struct stat& st) const {
    if ((st.st_mode & S_IFMT) != (static_cast<mode_t>(_mode) & S_IFMT)) return false;
    // The header carries 32 bits of the device number; the factory puts a found device's there.
    return !isDevice(static_cast<mode_t>(_mode)) || static_cast<uint32_t>(st.st_rdev) == static_cast<uint32_t>(_rdev);
}

bool FsRestoreSpecial::mayCreateNode() const { return _createRawDevice || (S_ISSOCK(_mode) && iRestoreSockets == 1); }

int FsRestoreSpecial::placeNode(bool deviceData, bool& throughTrustedLink) {
    // A device whose image the job writes is made at open, for its data to go into.
    if (_statReturn != 0) return deviceData ? makeNode() : madeAtEnd();
    if (deviceData && S_ISLNK(_stat.st_mode)) {
        std::string target;
        struct stat final;
        const int followed = FsrFollowTrustedLink(_filename, target, &final);
        if (followed != 0 && (errno == EPERM || errno == ENOLINK)) {
            refuseDeviceLink(_filename, errno);
            return 0;
        }
        if (followed == 0 && isDevice(final.st_mode)) {
            // A link that was there before the job, that only root or the engine's user could have
            // made, and leads to a disk: the image goes there.
            FSR_LOG(2, "INFO: Restoring device data through the existing link [%s]", _filename.c_str());
            throughTrustedLink = true;
            return 1;
        }
    }
    // One of its kind is replaced by a new one, finished apart, where the job may make nodes and
    // writes no image into it; otherwise it is taken over as it is.
    if (isOwnKind(_stat) && !deviceData && mayCreateNode()) return madeAtEnd();
    if (isOwnKind(_stat)) {
        FSR_LOG(2, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
                static_cast<unsigned long>(_stat.st_mode), static_cast<unsigned long>(_stat.st_rdev));
        return 1;
    }
    return replaceOtherKind(deviceData);
}

int FsRestoreSpecial::replaceOtherKind(bool deviceData) {
    const unsigned long onDisk = static_cast<unsigned long>(_stat.st_mode);
    // Anything else at the name goes only where the job's policy replaces it as it would a file
    // (an older item under "newer": one not older was skipped by the overwrite rules), and only
    // when the new node may be made: otherwise it stays exactly as it is.
    if (!_policyMayReplace) {
        FSR_LOG(1, "There is exiting item '%s' (mode=0%lo) of another kind and overwrite option not selected.",
                _filename.c_str(), onDisk);
        setErr(FSR_ERR_CREATE);
        if (_factory) _factory->setErrCause(FSR_CAUSE_NO_OVERWRITE);
        return 0;
    }
    if (!mayCreateNode()) {
        FSR_LOG(1, "device file '%s', mode=0%lo will not be created; the item there (mode=0%lo) is left",
                _filename.c_str(), static_cast<unsigned long>(_mode), onDisk);
        setErr(FSR_ERR_CREATE);
        if (_factory) _factory->setErrCause(FSR_CAUSE_DEVICE_SETTING);
        return 0;
    }
    if (S_ISDIR(_stat.st_mode)) {
        FSR_LOG(1, "A folder stands at [%s]; a node does not take its place", _filename.c_str());
        errno = EISDIR;
        setErr(FSR_ERR_CREATE);
        return 0;
    }
    if (!deviceData) return madeAtEnd();
    // The new node is made beside what stands there and takes its name in one step, only while the
    // name holds what the overwrite rules looked at: a failure or a kill leaves that as it was.
    std::string leaf;
    FsrFd walked;
    const int dirFd = itemParentDir(_filename, false, leaf, walked);
    const mode_t mode = static_cast<mode_t>(_mode);
    const dev_t dev = static_cast<dev_t>(_rdev);
    const auto makeAt = [dirFd, mode, dev](const char* tmp) { return ::mknodat(dirFd, tmp, mode, dev); };
    struct stat made;
    if (dirFd >= 0 && FsrReplaceWithNew(dirFd, leaf.c_str(), _stat, makeAt, &made) == 0) {
        noteKeptAtName(made);
        _madeAtName = true;
        FSR_LOG(2, "INFO: Replaced the item of another kind (mode=0%lo) at [%s] with mode=0%lo rdev=X%lX", onDisk,
                _filename.c_str(), static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
        return 1;
    }
    const int err = errno;
    if (err == ESTALE)
        FSR_LOG(1, "Something else took the name [%s] after it was looked at; it is left as it is", _filename.c_str());
    else
        FSR_LOG(1, "Error [%d] while replacing the item at [%s]; it is left as it was", err, _filename.c_str());
    errno = err;
    setErr(FSR_ERR_CREATE);
    return 0;
}

int FsRestoreSpecial::madeAtEnd() {
    if (!mayCreateNode()) {
        FSR_LOG(3, "device file '%s', mode=0%lo rdev=X%lX will not be created", _filename.c_str(),
                static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
        FSR_LOG(1, "restore of device file '%s' will fail, since it does not exist", _filename.c_str());
        setErr(FSR_ERR_CREATE);
        if (_factory) _factory->setErrCause(FSR_CAUSE_DEVICE_SETTING);
        return 0;
    }
    _nodeAtEnd = true;
    return 1;
}

int FsRestoreSpecial::writeOptHeader(void* buffer, int length) {
    if (!_nodeAtEnd || _dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return FsRestoreUnixObject::writeOptHeader(buffer, length);
    // Its ACL waits for the node, made at the item's end; a later header replaces it.
    if (length <= 0 || !buffer) return 1;
    _keptOptHeader.assign(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + length);
    return 1;
}

int FsRestoreSpecial::placeAtEnd() {
    // A cut item makes nothing: what is at its name stays as it was.
    if (_dataFailed) return endItem(closeFailedItem());
    const mode_t mode = static_cast<mode_t>(_mode);
    const dev_t dev = static_cast<dev_t>(_rdev);
    FSR_LOG(2, "INFO: Creating Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(),
            static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
    const auto make = [mode, dev](int dirFd, const char* tmp) { return ::mknodat(dirFd, tmp, mode, dev); };
    // The order of an item made at open: owner and mode, the ACL (whose mask the mode would
    // change), then the close's ACL part and times.
    const auto finish = [this]() {
        if (!postOpenObject(preservesOwnership() ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE)) {
            setPostOpenFailure();
            return false;
        }
        if (!_keptOptHeader.empty() &&
            !FsRestoreUnixObject::writeOptHeader(_keptOptHeader.data(), static_cast<int>(_keptOptHeader.size())))
            return false;
        return closeItem() != 0;
    };
    const int rc = placeNodeWhole(make, finish, _statReturn == 0 ? &_stat : nullptr);
    if (rc)
        FSR_LOG(2, "INFO: Device File [%s] created with mode=0%lo rdev=X%lX ", _filename.c_str(),
                static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
    return endItem(rc);
}

int FsRestoreSpecial::makeNode() {
    const unsigned long mode = _mode;
    const unsigned long rdev = _rdev;
    if (!mayCreateNode()) {
        FSR_LOG(3, "device file '%s', mode=0%lo rdev=X%lX will not be created", _filename.c_str(), mode, rdev);
        FSR_LOG(1, "restore of device file '%s' will fail, since it does not exist", _filename.c_str());
        setErr(FSR_ERR_CREATE);
        if (_factory) _factory->setErrCause(FSR_CAUSE_DEVICE_SETTING);
        return 0;
    }
    FSR_LOG(2, "INFO: Creating Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(), mode, rdev);
    const dev_t dev = static_cast<dev_t>(_rdev);
    for (int attempt = 1;; ++attempt) {
        std::string leaf;
        FsrFd parent(FsrOpenParentDir(_filename, leaf, false, 0700));
        int rc = parent.fd >= 0 ? ::mknodat(parent.fd, leaf.c_str(), static_cast<mode_t>(_mode), dev) : -1;
        int err = errno;
        struct stat there;
        if (rc != 0 && err == EEXIST && ::fstatat(parent.fd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            isOwnKind(there)) {
            FSR_LOG(2, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
                    static_cast<unsigned long>(there.st_mode), static_cast<unsigned long>(there.st_rdev));
            noteKeptAtName(there);
            return 1;
        }
        if (rc == 0) {
            noteMadeAtName(parent.fd, leaf);
            _madeAtName = true;
            FSR_LOG(2, "INFO: Device File [%s] created with mode=0%lo rdev=X%lX ", _filename.c_str(), mode, rdev);
            return 1;
        }
        if (attempt >= 2) {
            FSR_LOG(1, "Error [%d] after creating ancestors of [%s] mode 0%lo rdev=X%lX", err, _filename.c_str(), mode,
                    rdev);
            setErr(FSR_ERR_CREATE);
            return 0;
        }
        if (err != ENOENT) {
            // EEXIST: something not of the item's kind came meanwhile; it is left as it is.
            FSR_LOG(1, "Error [%d] while mknod [%s] mode 0%lo rdev=X%lX", err, _filename.c_str(), mode, rdev);
            setErr(FSR_ERR_CREATE);
            return 0;
        }
        if (_filename.find('/') == std::string::npos) {
            FSR_LOG(1, "Bad path [%s] mode 0%lo rdev=X%lX", _filename.c_str(), mode, rdev);
            setErr(FSR_ERR_CREATE);
            return 0;
        }
        if (!StaticUtils::createDirsIteratively(FsrParentPath(_filename), foldersMadeForOwner())) {
            FSR_LOG(1, "Error [%d] while creating ancestors of [%s] mode 0%lo rdev=X%lX", errno, _filename.c_str(),
                    mode, rdev);
            setErr(FSR_ERR_CREATE);
            return 0;
        }
    }
}

int FsRestoreSpecial::addDataToBuffer(const char* data, int length) {
    if (_dataBufferSize < 0) return -1;
    if (!_dataBuffer) {
        _blockSize = _stat.st_blksize > 0 ? static_cast<int32_t>(_stat.st_blksize) : 4096;
        int32_t capacity = _blockSize > defaultBufSize ? _blockSize : defaultBufSize;
        _dataBuffer = new (std::nothrow) char[static_cast<size_t>(capacity)];
        if (!_dataBuffer) {
            _dataBufferSize = -1;
            return -1;
        }
        _dataBufferSize = capacity;
    }
    int room = _dataBufferSize - _dataInBuffer;
    int take = length < room ? length : room;
    if (take <= 0) return 0;
    std::memcpy(_dataBuffer + _dataInBuffer, data, static_cast<size_t>(take));
    _dataInBuffer += take;
    return take;
}

int FsRestoreSpecial::writeDataBuffer(bool flushAll) {
    if (!_dataBuffer) return 0;
    int count = _dataInBuffer;
    if (!flushAll) count -= count % _blockSize;
    if (count <= 0) return 1;
    int rc = FsRestoreUnixObject::writeData(_dataBuffer, count);
    if (rc) {
        std::memmove(_dataBuffer, _dataBuffer + count, static_cast<size_t>(_dataInBuffer - count));
        _dataInBuffer -= count;
    }
    return rc;
}

int FsRestoreSpecial::writeData(void* data, int length) {
    // Data of anything but a device opened for its contents is dropped unread.
    if (!_openSpecialFile || _dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    if (!data || length <= 0) return 1;
    const char* cursor = static_cast<const char*>(data);
    int remaining = length;
    bool flushed = true;
    while (remaining > 0 && flushed) {
        int taken = addDataToBuffer(cursor, remaining);
        if (taken < 0) {
            FSR_LOG(1, "memory allocation error (%d bytes)", defaultBufSize);
            setErr(FSR_ERR_NO_MEMORY);
            return 0;
        }
        cursor += taken;
        remaining -= taken;
        if (_dataInBuffer >= _blockSize) flushed = writeDataBuffer(false) != 0;
    }
    return remaining == 0 && flushed ? 1 : 0;
}

int FsRestoreSpecial::makeHole(int length) {
    if (!_openSpecialFile || _dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return FsRestoreUnixObject::makeHole(length);
    // A device has no holes: the zeros go through the same block buffer as the data, so that
    // everything reaches the device in stream order.
    static const std::vector<char> zeros(defaultBufSize, '\0');
    uint32_t left = static_cast<uint32_t>(length);
    while (left > 0) {
        const int chunk = static_cast<int>(std::min<uint32_t>(left, static_cast<uint32_t>(zeros.size())));
        if (!writeData(const_cast<char*>(zeros.data()), chunk)) return 0;
        left -= static_cast<uint32_t>(chunk);
    }
    return 1;
}

int FsRestoreSpecial::closeObject() {
    if (_nodeAtEnd && !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID) return placeAtEnd();
    int rc = 1;
    if (_dataInBuffer > 0 && !writeDataBuffer(true)) rc = 0;
    if (!FsRestoreUnixObject::closeObject()) rc = 0;
    if (!rc) leaveMadeForRerun();
    return rc;
}
