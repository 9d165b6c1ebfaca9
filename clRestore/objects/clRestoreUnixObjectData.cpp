// FsRestoreUnixObject: writing data pieces and holes (sparse files, the partial-restore window,
// raw devices, HSM stubs) and mapping write failures to the item's error code.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <cstring>
#include <vector>

// Lustre's own request code, where its headers are installed (they are not on this machine).
#if defined(__has_include)
#if __has_include(<linux/lustre/lustre_user.h>)
#include <linux/lustre/lustre_user.h>
#endif
#endif

#include "FsrFd.h"
#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clRestorePathSafety.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbUtf8Calls.h"
#include "util/FXFile.h"

int giBlockSize = 1024;
bool bRead = false;

namespace {

constexpr size_t kStagingSize = 64 * 1024;
constexpr size_t kDeviceAlign = 1024;

// Zeros for holes that must be written: aligned, so that raw devices take them as they are.
alignas(4096) const char kZeros[kStagingSize] = {};

// Writes len zero bytes.
bool writeZeros(int fd, uint64_t len) {
    while (len > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(len, kStagingSize));
        if (FXFile::WriteAll(fd, kZeros, piece) != static_cast<ssize_t>(piece)) return false;
        len -= piece;
    }
    return true;
}

bool isWordAligned(const char* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

}  // namespace

long find_hole(char* p, long n) {
    long count = 0;
    while (n > 0 && !isWordAligned(p)) {
        if (*p != 0) return count;
        ++p, ++count, --n;
    }
    long words = n / 8;
    while (words > 0) {
        uint64_t w;
        memcpy(&w, p, 8);
        if (w != 0) break;
        p += 8, count += 8, n -= 8, --words;
    }
    while (n > 0 && *p == 0) ++p, ++count, --n;
    return count;
}

long find_data(char* p, long n) {
    long count = 0;
    while (n > 0 && !isWordAligned(p)) {
        if (*p == 0) return count;
        ++p, ++count, --n;
    }
    long words = n / 8;
    while (words > 0) {
        uint64_t w;
        memcpy(&w, p, 8);
        if (w == 0) break;
        p += 8, count += 8, --words;
    }
    return count;
}

void FsRestoreUnixObject::handleError(long err) {
    _dataFailed = true;
    FSR_LOG(-1, "Write data error = %ld", err);
    failWithErrno(static_cast<int>(err), FSR_ERR_WRITE);
}

void FsRestoreUnixObject::refuseData() {
    _dataFailed = true;
    setErr(FSR_ERR_WRITE);
}

void FsRestoreUnixObject::setDefaultLustreStripe() {
    if (!jobFacts().lustreLayouts || !_isLustre || _lustreStripeDone || !_setLustreStripe) return;
    if (S_ISDIR(_mode) || S_ISLNK(_mode)) return;
    int rc = -1;
    int err = ENOTTY;
#ifdef LL_IOC_LOV_SETSTRIPE
    // Lustre's version-1 user layout: magic, pattern, object id and sequence, stripe size 0 (the
    // file system's default), stripe count 1, stripe offset 0, in the processor's byte order.
    unsigned char request[48] = {};
    uint32_t magic = 0x0BD10BD0;
    uint16_t count = 1;
    memcpy(request, &magic, 4);
    memcpy(request + 28, &count, 2);
    rc = ::ioctl(_handle, LL_IOC_LOV_SETSTRIPE, request);
    err = errno;
#endif
    // Without Lustre's interface on this host no request is sent; the item keeps its layout.
    if (rc == 0)
        FSR_LOG(6, "ioctl setstripe for %s successful", _filename.c_str());
    else if (err == EEXIST)
        FSR_LOG(6, "ioctl setstripe for %s failed due to %d", _filename.c_str(), err);
    else
        FSR_LOG(0, "ioctl setstripe for %s failed due to %d", _filename.c_str(), err);
    _lustreStripeDone = true;
}

int FsRestoreUnixObject::handToDataHandler(void*& data, int& length) {
    void* buffer = data;
    long long left = length;
    const long long rc = _factory->writeToDataHandler(_handle, &buffer, left);
    if (rc == 0) return 0;
    if (rc < 0 || left < 0 || left > INT_MAX || (!buffer && left > 0)) {
        FSR_LOG(-1, "Error while buffering Oracle OS & platform blocks ");
        refuseData();
        return -1;
    }
    data = buffer;
    length = static_cast<int>(left);
    return 1;
}

int FsRestoreUnixObject::writeData(void* data, int length) {
    _lastWasHole = 0;
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    if (length < 0 || (!data && length > 0)) {
        FSR_LOG(-1, "write [%s] refused: invalid length %d", _filename.c_str(), length);
        refuseData();
        return 0;
    }
    if (_factory && _factory->isSpecialHandlingRequired()) {
        const int handed = handToDataHandler(data, length);
        if (handed <= 0) return handed == 0 ? 1 : 0;
    }
    if ((isFromHFS & 0x1) && (isFromHFS & 0x4)) return 1;
    setDefaultLustreStripe();

    const char* bytes = static_cast<const char*>(data);
    const bool debug = FsrDebugAppleDouble();
    int64_t remain = length;
    int64_t offset = 0;
    if (_openSpecialFile || hfsRsrcSize + hfsAttrSize == 0) hfsDataSize = static_cast<uint64_t>(length);
    if (debug) FSR_LOG(0, "remain-1:%lld ", static_cast<long long>(remain));

    if (remain > 0 && hfsDataSize > 0) {
        int64_t consumed = 0;
        const int64_t forkPart = std::min<int64_t>(remain, static_cast<int64_t>(hfsDataSize));
        int64_t toWrite = forkPart;
        int64_t skip = 0;
        if (debug) FSR_LOG(0, "Write data fork for '%s':%lld", _filename.c_str(), static_cast<long long>(forkPart));
        if (fileRange.current <= fileRange.start) {
            skip = std::max<int64_t>(0, fileRange.start - fileRange.current);
            toWrite = std::max<int64_t>(0, toWrite - skip);
            if (toWrite == 0) {
                consumed = forkPart;
                offset += forkPart;
            } else {
                consumed = skip;
                offset += skip;
            }
        }
        if (fileRange.end > 0 && fileRange.end - (fileRange.current + skip) < toWrite)
            toWrite = std::max<int64_t>(0, fileRange.end - (fileRange.current + skip));
        if (toWrite < 1) {
            if (debug)
                FSR_LOG(0, "write skipped toWrite:%lld range(%lld,%lld) offset:%lld", static_cast<long long>(toWrite),
                        static_cast<long long>(fileRange.start), static_cast<long long>(fileRange.end),
                        static_cast<long long>(fileRange.current));
        } else {
            const unsigned long codeBefore = getErr();
            int n =
                _writeData(_handle, _filename.c_str(), const_cast<char*>(bytes + offset), static_cast<int>(toWrite));
            if (debug)
                FSR_LOG(0, "write toWrite:%lld range(%lld,%lld) offset:%lld written:%d",
                        static_cast<long long>(toWrite), static_cast<long long>(fileRange.start),
                        static_cast<long long>(fileRange.end), static_cast<long long>(fileRange.current), n);
            if (n != toWrite) {
                int err = errno;
                FSR_LOG(0, "write [%s] toWrite %lld Written %d errno %d.", _filename.c_str(),
                        static_cast<long long>(toWrite), n, err);
                // The writer's own code (an open that failed, a full disk) is kept.
                if (getErr() == codeBefore) handleError(n < 0 ? err : -n);
                errno = err;
                return 0;
            }
            consumed += n;
            offset += n;
        }
        // Bytes of the data fork after the window's end are consumed unwritten.
        if (offset < length) {
            if (static_cast<int64_t>(hfsDataSize) < length && hfsRsrcSize + hfsAttrSize > 0) {
                consumed += static_cast<int64_t>(hfsDataSize) - offset;
                offset = static_cast<int64_t>(hfsDataSize);
            } else {
                consumed += length - offset;
                offset = length;
            }
        }
        hfsDataSize -= static_cast<uint64_t>(consumed);
        remain -= consumed;
        fileRange.current += consumed;
    }
    if (debug) FSR_LOG(0, "remain-2:%lld ", static_cast<long long>(remain));

    if (isFromHFS && remain > 0 && hfsRsrcSize > 0 && !writeResourceFork(bytes, offset, remain)) return 0;
    if (debug)
        FSR_LOG(0, "remain-3:%lld hfsAttrSize:%d", static_cast<long long>(remain), static_cast<int>(hfsAttrSize));
    if (isFromHFS && remain > 0 && hfsAttrSize > 0) collectAttrBlock(bytes, offset, remain);
    if (debug) FSR_LOG(0, "remain-4:%lld ", static_cast<long long>(remain));

    if (remain == 0 && offset == length) return 1;
    FSR_LOG(0, "write [%s (hfs data+rsrc+attr)] offset %lld remains %lld data size %lld.", _filename.c_str(),
            static_cast<long long>(offset), static_cast<long long>(remain), static_cast<long long>(hfsDataSize));
    handleError(remain > 0 ? -remain : -1);
    return 0;
}

namespace {
bool isDeviceMode(mode_t m) { return S_ISBLK(m) || S_ISCHR(m); }

// The parent beneath the destination and what sits at the leaf (not followed); -1 when absent.
int rawDeviceParent(const std::string& path, std::string& leaf, struct stat& at) {
    int dir = FsrOpenParentDir(path, leaf, false, 0);
    if (dir < 0) return -1;
    if (fstatat(dir, leaf.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::close(dir);
        errno = err;
        return -1;
    }
    return dir;
}

}  // namespace

bool FsrIsLinkToRawDevice(const std::string& path) {
    std::string target;
    struct stat final;
    return FsrFollowTrustedLink(path, target, &final) == 0 && isDeviceMode(final.st_mode);
}

int FsrOpenRawDeviceTarget(const std::string& path, bool* untrustedLink) {
    if (untrustedLink) *untrustedLink = false;
    std::string leaf;
    struct stat at;
    FsrFd dir;
    dir.fd = rawDeviceParent(path, leaf, at);
    if (dir.fd < 0) return -1;
    if (S_ISLNK(at.st_mode)) {
        // Only through a link root or the engine's user could have made (never one this job
        // restored), to the device it finally names, opened in its own trusted folder.
        std::string target;
        if (FsrFollowTrustedLink(path, target, &at) != 0) {
            if (untrustedLink) *untrustedLink = errno == EPERM || errno == ENOLINK;
            if (errno != EPERM && errno != ENOLINK) errno = ENODEV;
            return -1;
        }
        if (!isDeviceMode(at.st_mode)) {
            errno = ENODEV;
            return -1;
        }
        FsrFd targetDir(FsrOpenTrustedParent(target, leaf));
        if (targetDir.fd < 0) return -1;
        std::swap(dir.fd, targetDir.fd);
    } else if (!isDeviceMode(at.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    // Non-blocking, so that whatever was swapped in meanwhile cannot hold the job; checked after.
    int fd = openat_utf(dir.fd, leaf.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) return -1;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !isDeviceMode(opened.st_mode) || opened.st_rdev != at.st_rdev ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

bool FsRestoreUnixObject::openRawDevice(HBHANDLE& handle, const char* name) {
    // The contents of a device item go into the device node that exists there: it is opened as it
    // is (never created, truncated, unlinked or replaced by a regular file).
    bool untrusted = false;
    int fd = FsrOpenRawDeviceTarget(name, &untrusted);
    int err = errno;
    if (fd < 0) {
        if (untrusted) {
            refuseDeviceLink(name, err);
        } else if (err == ETXTBSY) {
            FSR_LOG(0, "Error [%d] while opening [%s] Text File Busy", err, name);
            setErr(FSR_ERR_TEXT_BUSY);
        } else {
            FSR_LOG(0, "Error [%d] while opening [%s]", err, name);
            setErr(FSR_ERR_CREATE);
        }
        errno = err;
        return false;
    }
    handle = fd;
    return true;
}

int FsRestoreUnixObject::plainWrite(HBHANDLE handle, const char* name, const char* data, int length) {
    const char* from = data;
    if (_openSpecialFile == 1) {
        // Raw devices take their data from a buffer aligned on 1024 bytes; a piece larger than the
        // usual 64 KiB (a device block size above it) gets a buffer of its own size.
        thread_local std::vector<char> staging;
        size_t need = std::max<size_t>(kStagingSize, static_cast<size_t>(length)) + kDeviceAlign;
        if (staging.size() < need) staging.resize(need);
        uintptr_t base = reinterpret_cast<uintptr_t>(staging.data());
        char* aligned = staging.data() + ((kDeviceAlign - base % kDeviceAlign) % kDeviceAlign);
        memcpy(aligned, data, static_cast<size_t>(length));
        from = aligned;
    }
    ssize_t r = FXFile::WriteAll(handle, from, static_cast<size_t>(length));
    if (r != length) {
        int err = errno;
        FSR_LOG(0, "write [%s] len %d returns %d, errno %d.", name, length, static_cast<int>(r), err);
        handleError(r < 0 ? err : (err == ENOSPC || err == EDQUOT ? err : -r));
        errno = err;
        return -1;
    }
    noteDataWritten(length);
    return length;
}

bool FsRestoreUnixObject::skipZeroRun(HBHANDLE handle, const char* name, uint64_t length, const char* data) {
    (void)data;
    if (length == 0) return true;
    struct stat st;
    off_t cur = ::lseek(handle, 0, SEEK_CUR);
    bool regular = cur >= 0 && ::fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && cur >= st.st_size) {
        // Beyond the end of what the file holds: a seek leaves a hole that reads as zeros.
        if (::lseek(handle, static_cast<off_t>(length), SEEK_CUR) >= 0) return true;
        FSR_LOG(0, "Seek failed error=[%s], writing to file=[%s]", strerror(errno), name);
    } else if (regular) {
        // The file already holds data here (an existing file, a container file): punch the range so
        // no old bytes show through, or write zeros where punching is not possible.
        if (::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, cur, static_cast<off_t>(length)) == 0 &&
            ::lseek(handle, static_cast<off_t>(length), SEEK_CUR) >= 0)
            return true;
    }
    // Devices and everything that cannot be punched get the zeros written.
    int savedErrno = errno;
    if (!writeZeros(handle, length)) return false;
    errno = savedErrno;
    _lastWasHole = 0;
    return true;
}

namespace {
// The write block size from the settings, read once per process by whichever thread writes first.
void readBlockSizeOnce(int minHole) {
    static std::once_flag blockSizeRead;
    std::call_once(blockSizeRead, [minHole] {
        FSR_LOG(0, "Will create hole if found in PL_DATA of size >= %d bytes", minHole);
        HBPlatformInfo settings;
        unsigned long blockSize = 0;
        if (settings.getNumber("Fieldkit", "nBlockSize", &blockSize) && blockSize > 1024 && blockSize <= 0x7fffffffUL)
            giBlockSize = static_cast<int>(blockSize);
        bRead = true;
    });
}
}  // namespace

// The two kinds of run sparseWrite cuts a data piece into; each answers the bytes it took, or
// -1 on failure (logged, code set, errno kept).
struct FsRestoreUnixObject::SparseSteps {
    FsRestoreUnixObject& o;
    HBHANDLE handle;
    const char* name;

    // h zero bytes at at, left as a hole.
    long holeRun(char* at, long h, int minHole);
    // Data from at: the whole rest where holes are not looked for, else up to the next hole but
    // at least a block (h: the zeros at at, too short for a hole).
    long dataRun(char* at, long h, long remaining, int length, int minHole, bool holesAllowed);
};

int FsRestoreUnixObject::sparseWrite(HBHANDLE handle, const char* name, const char* data, int length) {
    const int minHole = minHoleSize();
    readBlockSizeOnce(minHole);
    const bool holesAllowed = (_hdrFlags & FSR_HDRFLAG_NO_HOLES) == 0;
    SparseSteps steps{*this, handle, name};
    long offset = 0;
    long remaining = length;
    _lastWasHole = 0;
    while (remaining > 0) {
        char* at = const_cast<char*>(data + offset);
        long h = find_hole(at, remaining);
        long n = remaining >= minHole && holesAllowed && h >= minHole && h > 0
                     ? steps.holeRun(at, h, minHole)
                     : steps.dataRun(at, h, remaining, length, minHole, holesAllowed);
        if (n < 0) return -1;
        offset += n;
        remaining -= n;
    }
    return length;
}

long FsRestoreUnixObject::SparseSteps::holeRun(char* at, long h, int minHole) {
    FSR_LOG(3, "creating hole of [%ld] len, minHoleSize=[%d] file=[%s]", h, minHole, name);
    o._lastWasHole = 1;
    if (!o.skipZeroRun(handle, name, static_cast<uint64_t>(h), at)) {
        int err = errno;
        FSR_LOG(0, "write2 [%s] len %ld returns %d, errno %d.", name, h, -1, err);
        o.handleError(err);
        errno = err;
        return -1;
    }
    return h;
}

long FsRestoreUnixObject::SparseSteps::dataRun(char* at, long h, long remaining, int length, int minHole,
                                               bool holesAllowed) {
    long toWrite = remaining;
    if (remaining >= minHole && holesAllowed) {
        long d = find_data(at + h, remaining - h);
        toWrite = h + d;
        if (toWrite < giBlockSize) {
            FSR_LOG(3, "toWrite<blocksize (%ld<%d)", toWrite, giBlockSize);
            toWrite = std::min<long>(remaining, giBlockSize);
        }
    }
    FSR_LOG(3, "write1 %ld data data_size[%ld] hole_size[%ld] file=[%s] size=[%d]", toWrite, toWrite - h, h, name,
            length);
    ssize_t r = FXFile::WriteAll(handle, at, static_cast<size_t>(toWrite));
    if (r != toWrite) {
        int err = errno;
        FSR_LOG(0, "write1 [%s] len %ld returns %d, errno %d.", name, toWrite, static_cast<int>(r), err);
        o.handleError(r < 0 ? err : (err == ENOSPC || err == EDQUOT ? err : -r));
        errno = err;
        return -1;
    }
    o._lastWasHole = 0;
    o.noteDataWritten(toWrite);
    return toWrite;
}

void FsRestoreUnixObject::noteDataWritten(int64_t n) {
    if (n <= 0 || _writingHoleZeros) return;
    job().noteDataInFiles(static_cast<uint64_t>(n));
    // A staged file's data reaches the destination only when the file takes its name.
    if (_staged)
        _stagedDataBytes += static_cast<uint64_t>(n);
    else
        job().noteDataWritten(static_cast<uint64_t>(n));
}

int FsRestoreUnixObject::writeHoleZeros(const void* zeros, int length) {
    _writingHoleZeros = true;
    const int rc = writeData(const_cast<void*>(zeros), length);
    _writingHoleZeros = false;
    return rc;
}

int FsRestoreUnixObject::_writeData(HBHANDLE& handle, const char* name, void* data, int length) {
    FSR_LOG(5, "handle:%d filename:%s len:%d _dontRestoreStubWithGUID:%d", handle, name, length,
            _dontRestoreStubWithGUID ? 1 : 0);
    _lastWasHole = 0;
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return length;
    if (length < 0 || (!data && length > 0)) {
        FSR_LOG(-1, "write [%s] refused: invalid length %d", name, length);
        setErr(FSR_ERR_WRITE);
        errno = EINVAL;
        return -1;
    }
    if (_hsmEnabled) {
        if (_isStub) {
            const char* p = static_cast<const char*>(data);
            _stubData.insert(_stubData.end(), p, p + length);
            return length;
        }
        if (_transparentAccess) {
            // The platform's HSM layer offers no transparent write here: the piece cannot be
            // written, and the item must not count as restored.
            FSR_LOG(0, "Failed to create DMR object for %s, probably we are not supporting it as DMR now.", name);
            setErr(FSR_ERR_WRITE);
            errno = EIO;
            return -1;
        }
    }
    if (_openSpecialFile == 1 && handle == -1) {
        if (!openRawDevice(handle, name)) return -1;
        if (IsItemExtent() && !seekToExtentOffset()) {
            int err = errno;
            FSR_LOG(0, "Failed to seek to file offset=%llu file=%s", static_cast<unsigned long long>(_extentFileOffset),
                    _filename.c_str());
            errno = err;
            return -1;
        }
    }
    if (handle == -1) return length;
    if (length == 0) return 0;
    if (!createsHoles()) return plainWrite(handle, name, static_cast<const char*>(data), length);
    return sparseWrite(handle, name, static_cast<const char*>(data), length);
}

int FsRestoreUnixObject::makeHole(int length) {
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    const uint32_t len = static_cast<uint32_t>(length);
    if (_hsmEnabled) {
        if (_isStub) {
            _stubData.insert(_stubData.end(), len, '\0');
            _lastWasHole = 0;
            return 1;
        }
        if (_transparentAccess) {
            FSR_LOG(0, "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
                    _filename.c_str());
            setErr(FSR_ERR_WRITE);
            return 0;
        }
    }
    // A device opened lazily must not lose the hole's place: open it now.
    if (_handle == -1 && _openSpecialFile == 1) {
        if (!openRawDevice(_handle, _filename.c_str())) return 0;
        if (IsItemExtent() && !seekToExtentOffset()) {
            handleError(errno);
            return 0;
        }
    }
    if (_handle == -1) return 1;
    FSR_LOG(3, "Creating hole of size=[%u] file=[%s]", len, _filename.c_str());
    _lastWasHole = 1;
    if (!skipZeroRun(_handle, _filename.c_str(), len, nullptr)) {
        int err = errno;
        FSR_LOG(0, "seek(%s, %u) failed: %s", _filename.c_str(), len, strerror(err));
        _lastWasHole = 0;
        handleError(err);
        errno = err;
        return 0;
    }
    // A hole is part of a macOS item's data fork: the fork's count must move past it, or the next
    // piece's resource fork would be taken for data.
    if (isFromHFS && !_openSpecialFile && hfsRsrcSize + hfsAttrSize > 0)
        hfsDataSize -= std::min<uint64_t>(len, hfsDataSize);
    return 1;
}
