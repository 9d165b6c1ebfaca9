// FsRestoreUnixObject: construction, destruction, small setters and accessors, and the operations
// that later work fills in (data, holes, optional headers, close).
#include "objects/clRestoreUnixObject.h"

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"

#include "FsrMessages.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "RKFileHeader.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbLongPathHandler.h"
#include "fileio/HbPathWalk.h"

// Fills the part of a restore item that all Unix kinds share from its archive header and its
// factory's job, and reports the item's failures back to that factory. The constructor takes
// names, owner, times, sizes and flags and works out fork lengths and stub state; the open, data
// and close steps work on those members, and the destructor gives up what an abandoned item still
// holds. Failures go through setErr, which reads errno, so errno must still be that of the failed
// call. The hole switches, the sticky-bit setting and lastOffset are process-wide state.
int FsRestoreUnixObject::_createHoles = 0;
int FsRestoreUnixObject::_minHoleSize = 512;
int FsRestoreUnixObject::_firstTime = 1;
bool FsRestoreUnixObject::_preventStickyBeforeWrite = false;

int _DebugAppleDouble = -1;
uint64_t lastOffset = 0;

// Uses lstat so that a link at path does not count, and accepts only a regular file of root or of
// the effective user. In a folder open to everyone, such as /tmp, another user's file therefore
// switches nothing on.
bool FsrMarkerFilePresent(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and a bare "name" both give "/". One
// doubled slash is tidied, so "/a//b" gives "/a" too, but a trailing slash counts as a separator:
// "/a/b/" gives "/a/b".
std::string FsrParentPath(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string parent = (slash == std::string::npos || slash == 0) ? "/" : path.substr(0, slash);
    if (parent.size() >= 2 && parent.back() == '/') parent.pop_back();
    return parent;
}

// Probes the marker at the first call and keeps the answer for the process, so a marker created or
// removed later changes nothing.
bool FsrDebugAppleDouble() {
    if (_DebugAppleDouble == -1) _DebugAppleDouble = FsrMarkerFilePresent("/tmp/DebugAppleDouble.HOOK") ? 1 : 0;
    return _DebugAppleDouble == 1;
}

// Falls back to one static object, so callers may use the reference without testing _factory
// first.
const FsrJobFacts& FsRestoreUnixObject::jobFacts() const {
    static const FsrJobFacts none;
    return _factory ? _factory->jobFacts() : none;
}

FsrJob& FsRestoreUnixObject::job() const {
    static FsrNoJob none;
    return _factory ? _factory->job() : none;
}

bool FsRestoreUnixObject::preservesOwnership() const { return _factory && _factory->preservesOwnership(); }

// Null without a factory, unlike jobFacts and job: callers must test it.
std::map<std::string, bool>* FsRestoreUnixObject::foldersMadeForOwner() const {
    return _factory ? _factory->foldersMadeForOwner() : nullptr;
}

// Made on first use and owned by the item; the destructor deletes it.
EvEvent* FsRestoreUnixObject::event() {
    if (!_event) _event = new EvEvent();
    return _event;
}

// A _statReturn of 2 means that no look at the destination was made yet. It differs from 0
// (something found) and -1 (lstat failed), so the initial _statErrno is not taken for a real
// ENOENT.
FsRestoreUnixObject::FsRestoreUnixObject(RKFileHeader* header, FsrObjectJob* factory)
    : _factory(factory), _event(nullptr), _statReturn(2), _statErrno(2), _handle(-1), _inode(0), _nlink(0), _dev(0),
      _rdev(0), _mode(0), _mtime(0), _ctime(0), _atime(0), _osType(0), _itemFlags(0), _filesize(0), _uid(0), _gid(0),
      _hdrFlags(0), _dontRestore(0), _hardLink(0), _lastWasHole(0), _openSpecialFile(0), _appType(0),
      _docRestore(false), _dontRestoreStubWithGUID(false), _hsmEnabled(false), _isStub(false),
      _transparentAccess(false), _hsmLowLevel(nullptr), _hsmCtx(nullptr), isFromHFS(0), hfsDataSize(0), hfsRsrcSize(0),
      hfsAttrSize(0), _skipAppleFork(false), _rsrchandle(-1), _longPathHandler(nullptr), _ibrixEnabled(false),
      _stubWithNoData(false), _isLustre(false), _setLustreStripe(true), _lustreStripeDone(false), _extentFileOffset(0),
      _numExtents(0), _extentId(0), _extentSize(0), _hardLinkFirst(false), _hardLinkRecorded(false) {
    std::memset(&_stat, 0, sizeof(_stat));
    if (_factory) {
        _openSpecialFile = _factory->getOpenSpecialFileFlag() ? 1 : 0;
        _filename = _factory->getFilename();
        _realName = _factory->getFilenameA();
        dropSameRealName();
    }
    if (!header) return;  // nothing further to take (never the case for items of a stream)

    _mode = static_cast<uint32_t>(header->h_mode);
    _mtime = header->h_mtime;
    _ctime = header->h_ctime;
    _atime = header->h_atime;
    _archivedOwner.uid = header->h_uid;
    _archivedOwner.gid = header->h_gid;
    // With a restore user set, the item is to get that user's ids. _archivedOwner keeps the
    // header's ids apart from them, because modeForOwner needs both to decide the mode.
    if (!uName.empty()) {
        _uid = uPwd.pw_uid;
        _gid = uPwd.pw_gid;
    } else {
        _uid = header->h_uid;
        _gid = header->h_gid;
    }
    _filesize = header->h_size;
    _osType = header->h_ostype;
    _itemFlags = header->h_flags;
    _hdrFlags = header->h_xflags;
    _extentFileOffset = header->h_offset;
    _inode = header->inode();
    _nlink = header->h_nlink;
    _dev = header->h_dev;
    _rdev = header->h_rdev;

    isFromHFS = header->hfsFlags();
    // The data fork's length is the header's word: never more than the item's size, nor than a
    // signed length holds, so that no copy of the item's data is sized or placed by it beyond what
    // the item brings.
    hfsDataSize = isFromHFS ? std::min<uint64_t>(header->h_offset,
                                                 std::min<uint64_t>(_filesize, std::numeric_limits<int64_t>::max()))
                            : _filesize;
    // The offset runs on within one item's resource-fork attribute; without this reset a new item
    // would continue from where the previous one stopped.
    lastOffset = 0;
    // The attribute block lies between the forks' lengths in the sum below. With a size of 1000
    // and a data fork of 600, the resource fork gets 1000 - 600 - 92 = 308 bytes; with a size of
    // 650 the sum of 692 is too large and it gets 0.
    hfsAttrSize = isFromHFS ? 92 : 0;
    // A header whose fork lengths do not add up is kept consistent rather than wrapping.
    hfsRsrcSize = _filesize >= hfsDataSize + hfsAttrSize ? _filesize - hfsDataSize - hfsAttrSize : 0;

    if (FsrDebugAppleDouble())
        FSR_LOG(0,
                "file '%s':_filesize:%ld:isFromHFS:%d:hfsDataSize:%ld:hfsRsrcSize:%ld:hfsAttrSize:%ld: HB_FInfo:%lu "
                "hb_timespec:%lu struct attrlist:%lu",
                _filename.c_str(), static_cast<long>(_filesize), static_cast<int>(isFromHFS),
                static_cast<long>(hfsDataSize), static_cast<long>(hfsRsrcSize), static_cast<long>(hfsAttrSize), 32ul,
                8ul, 24ul);
    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%x atime=%lld mtime=%lld", _filename.c_str(),
            static_cast<unsigned>(header->h_uid), static_cast<unsigned>(header->h_gid), _mode,
            static_cast<long long>(_atime), static_cast<long long>(_mtime));

    // For a macOS item h_offset was read above as the data fork's length, so an extent of such an
    // item must not use it as a file position.
    if (isFromHFS && (_itemFlags & 0x4000)) _extentFileOffset = 0;

    // The job's HSM switch, low-level object and context (the context stays the job's).
    _hsmEnabled = job().useHsmCtx();
    _hsmLowLevel = job().destStubObject();
    _hsmCtx = job().hsmCtx();

    // Either flag word alone can mark a stub.
    _isStub = (_itemFlags & 0x4) != 0 || (_hdrFlags & 0x0200000000000000ULL) != 0;
    // Needs both item flags and the job's option; a stub marked only in _hdrFlags does not
    // qualify. _isStub stays set beside it.
    _dontRestoreStubWithGUID =
        (_itemFlags & 0x8) && (_itemFlags & 0x4) && _factory && _factory->getRestoreDataNotStubOption();
    _skipAppleFork = _factory && _factory->getSkipAppleForkOption();

    // Read once per process, by the first item that has a header. Only a value starting with y or
    // Y turns the setting on; "true" or "1" leaves it off.
    if (_firstTime) {
        _firstTime = 0;
        HBPlatformInfo settings;
        std::string value;
        if (settings.getString("FileSystemAgent", "preventStickyBeforeWrite", value) && !value.empty() &&
            (value[0] == 'y' || value[0] == 'Y')) {
            _preventStickyBeforeWrite = true;
            FSR_LOG(0,
                    "User set registry key 'preventStickyBeforeWriteStr=%s'. Will not enforce sticky bits before "
                    "writing the data.",
                    value.c_str());
        }
    }
}

FsRestoreUnixObject::~FsRestoreUnixObject() {
    // Descriptors are closed here too, so that an item abandoned between open and close leaks none
    // (and leaves no staged file).
    discardStaged();
    if (_handle != -1) ::close(_handle);
    if (_hsmFd != -1) ::close(_hsmFd);
    // Let go only after discardStaged, since a staged file's temporary name lies in this folder.
    releaseItemParentDir();
    delete _event;
    for (auto& kv : _hfsStreams) delete kv.second;
}

// Without a factory the code is dropped and getErr stays 0.
void FsRestoreUnixObject::setErr(unsigned long code) {
    const int err = errno;  // of the call that failed just before, for the cause
    if (!_factory) return;
    _factory->setErrCode(code);
    // Only these codes take their cause from errno; others leave the cause as it was. A caller
    // that finds the fault itself must set errno first, as folderMayGo does with EISDIR.
    if (code == FSR_ERR_CREATE || code == FSR_ERR_WRITE || code == FSR_ERR_CLOSE_STEP || code == FCL_ERR_DISK_FULL) {
        _factory->setErrCause(FsrCauseOfErrno(err));
        // The walk that met the link noted which one it was, on this thread.
        if (err == ENOLINK) {
            const std::string why = HbRefusedLinkText(HbLastRefusedLink());
            FSR_LOG(-1, "[%s] is not restored: %s", _filename.c_str(), why.c_str());
            _factory->noteCauseDetail(_filename, why);
        }
    }
}

// With ENOLINK, setErr already names the refused link. For any other err the cause it derived from
// errno is replaced below, which is why that step must follow setErr.
void FsRestoreUnixObject::refuseDeviceLink(const std::string& link, int err) {
    FSR_LOG(-1, "Link [%s] could have been made by another user; the device image is not written", link.c_str());
    errno = err;
    setErr(FSR_ERR_CREATE);  // a link the rule refused: its cause and particulars
    if (_factory && err != ENOLINK) {
        const std::string why = FsrUntrustedLinkText(link);
        FSR_LOG(-1, "[%s] is not restored: %s", _filename.c_str(), why.c_str());
        _factory->setErrCause(FSR_CAUSE_UNTRUSTED_LINK);
        _factory->noteCauseDetail(_filename, why);
    }
    // Logging and the factory calls may change errno; the caller gets err back.
    errno = err;
}

void FsRestoreUnixObject::failWithErrno(int err, unsigned long code) {
    const FsrErrnoFailure failure = FsrFailureOfErrno(err, static_cast<uint32_t>(code));
    // Set before setErr, which reads it; the cause from the same failure then has the last word.
    errno = err;
    setErr(failure.code);
    if (_factory) _factory->setErrCause(failure.cause);
}

unsigned long FsRestoreUnixObject::getErr() const { return _factory ? _factory->getErrCode() : 0; }

void FsRestoreUnixObject::resetFilePath(const std::string& srcName, RKFileHeader* header, int) {
    if (_factory) _factory->preapreFileName(srcName.c_str(), _filename, _realName, header);
    dropSameRealName();
    // The cached lstat belongs to the old name and would otherwise decide the overwrite for the
    // new one.
    resetStatCache();
}

void FsRestoreUnixObject::dropSameRealName() {
    // Swapping with a temporary gives the memory back, which clear() need not do. shownName
    // answers _filename while this is empty.
    if (_realName == _filename) std::string().swap(_realName);
}

// Setting it also lifts the skip of a stub whose data was wanted; passing false later does not
// bring that skip back.
void FsRestoreUnixObject::setStubWithNoData(bool noData) {
    _stubWithNoData = noData;
    if (noData) _dontRestoreStubWithGUID = false;
}

// False means nothing was converted; out then holds the path unchanged and can be used either way.
bool FsRestoreUnixObject::ConvertPathToStagingPath(const std::string& in, std::string& out) const {
    out = in;
    return false;
}

bool FsRestoreUnixObject::ConvertPathFromStagingPath(const std::string& in, std::string& out) const {
    out = in;
    return false;
}

bool FsRestoreUnixObject::seekToExtentOffset() {
    if (_handle == -1) {
        FSR_LOG(-1, "Error: Invalid file handle");
        return false;
    }
    // The move is relative, so it lands on the extent's offset only from position 0: with an
    // offset of 4096, a second call would end at 8192. A failure is only logged here, without an
    // item code.
    if (::lseek(_handle, static_cast<off_t>(_extentFileOffset), SEEK_CUR) < 0) {
        FSR_LOG(-1, "Error: Seek to offset=%llu failed, error=%s", static_cast<unsigned long long>(_extentFileOffset),
                strerror(errno));
        return false;
    }
    return true;
}

// Goes through the virtual Utime, so a subclass that overrides Utime changes this as well.
int FsRestoreUnixObject::SetFileExtentUtime(const std::string& path, struct utimbuf* times) {
    return Utime(path, times);
}
