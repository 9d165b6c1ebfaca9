// FsRestoreUnixObject: macOS items. The resource fork and the 92-byte attribute block that follow
// the data fork in the stream go into extended attributes where the host supplies the calls, and
// otherwise into an AppleDouble (version 2) companion file written at close.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "ByteOrder.h"
#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrObjectJob.h"
#include "objects/FsrJobView.h"
#include "objects/FsrRunAsUser.h"
#include "objects/clRestoreUnixObject.h"
#include "objects/clRestoreUnixObjectData.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "fileio/HbLeafOpen.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbDfmfName.h"
#include "fileio/HbUtf8Calls.h"
#include "util/FXFile.h"

FsrFsetxattrFunc _fsetxattr_func = nullptr;
FsrFremovexattrFunc _fremovexattr_func = nullptr;

namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryExtraInfo = 0x80000001;
constexpr size_t kFinderInfoOffset = 60;  // in the attribute block
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kExtraInfoSize = 60;
constexpr size_t kAttrBlockSize = 92;
constexpr size_t kCopyPiece = 64 * 1024;

std::stringstream* streamFor(std::map<HFS_DATA_TYPE, std::stringstream*>& streams, HFS_DATA_TYPE key) {
    auto it = streams.find(key);
    if (it != streams.end() && it->second) return it->second;
    auto* s = new std::stringstream(std::ios::in | std::ios::out | std::ios::binary);
    streams[key] = s;
    return s;
}

// The collected attribute block (fewer than 92 bytes when it did not arrive whole).
std::string attrBlock(const std::map<HFS_DATA_TYPE, std::stringstream*>& streams) {
    auto it = streams.find(HFS_DATA_FINDERINFO);
    if (it == streams.end() || !it->second) return std::string();
    std::string all = it->second->str();
    return all.substr(0, std::min(all.size(), kAttrBlockSize));
}

void letGo(FsrFd& held) {
    if (held.fd >= 0) ::close(held.fd);
    held.fd = -1;
}

bool writeAllPlain(int fd, const void* p, size_t len) {
    return FXFile::WriteAll(fd, p, len) == static_cast<ssize_t>(len);
}

}  // namespace

bool FsRestoreUnixObject::writesCompanion() const {
    return isFromHFS != 0 && hfsRsrcSize != 0 && !_skipAppleFork && !jobFacts().dontRestoreData;
}

bool FsRestoreUnixObject::companionKept(const struct stat& st) const {
    if (!_factory) return false;
    if (_factory->getDoNotOverwriteOption() && !_factory->getOverwriteStubsOnlyOption()) return true;
    if (_pairOverwrite) return false;
    // The default rule, as for the item's own name: kept where not older than the archived item.
    return _mtime <= static_cast<uint64_t>(st.st_mtime) && _ctime <= static_cast<uint64_t>(st.st_ctime);
}

namespace {
// The skip of an item whose companion's name holds what the rules keep.
void setCompanionKeptCode(FsrObjectJob* factory) {
    if (!factory) return;
    const bool never = factory->getDoNotOverwriteOption() && !factory->getOverwriteStubsOnlyOption();
    factory->setErrCode(never ? FSR_ERR_NOT_OVERWRITTEN : FSR_ERR_NOT_NEWER);
    factory->setErrCause(FSR_CAUSE_COMPANION_KEPT);
}
}  // namespace

bool FsRestoreUnixObject::companionKeepsItem() {
    if (!S_ISREG(static_cast<mode_t>(_mode)) || !writesCompanion()) return false;
    struct stat st;
    // A folder at the companion's name fails the item at its open.
    if (FsrLstat(HB_DFMF_NAME(_filename), &st) != 0 || S_ISDIR(st.st_mode) || !companionKept(st)) return false;
    FSR_LOG(2, "[%s] is kept under the job's overwrite rules, and its item [%s] with it",
            HB_DFMF_NAME(_filename).c_str(), _filename.c_str());
    _dontRestore = 1;
    setCompanionKeptCode(_factory);
    return true;
}

bool FsRestoreUnixObject::openAppleDoubleCompanion() {
    discardCompanion();
    _rsrcName = HB_DFMF_NAME(_filename);
    // The companion lies in the item's own folder, walked once for the item; a name rule that
    // puts it elsewhere gets a walk of its own.
    std::string leaf;
    FsrFd walked;
    if (FsrParentPath(_rsrcName) == FsrParentPath(_filename)) {
        if (itemParentDir(_filename, true, leaf, walked) < 0) return false;
        _rsrcDir = _itemDir;
        const size_t slash = _rsrcName.rfind('/');
        leaf = _rsrcName.substr(slash + 1);
    } else {
        const int fd = FsrOpenParentDir(_rsrcName, leaf, true, 0700);
        if (fd < 0) return false;
        _rsrcDir = std::make_shared<const HbDirHandle>(fd);
    }
    if (!_rsrcDir) {
        errno = EBADF;
        return false;
    }
    // What is at the companion's name was judged with the item (companionKeepsItem): the pair is
    // replaced together.
    struct stat st;
    _rsrcReplaces = false;
    _rsrcOverOther = false;
    if (fstatat_utf(_rsrcDir->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            _rsrcDir.reset();
            errno = EISDIR;
            return false;
        }
        _rsrcReplaces = true;
        _rsrcOverOther = !S_ISREG(st.st_mode) || st.st_nlink > 1;
    } else if (errno != ENOENT) {
        const int err = errno;
        _rsrcDir.reset();
        errno = err;
        return false;
    }
    // Written apart from its name, and put in place with the item.
    _rsrchandle = FsrOpenStaged(_rsrcDir->fd, 0600, _rsrcStagedName, g_impersonated, leaf.c_str());
    if (_rsrchandle < 0) {
        const int err = errno;
        _rsrcDir.reset();
        errno = err;
        return false;
    }
    _rsrcLeaf = leaf;
    _rsrcStaged = true;
    return true;
}

bool FsRestoreUnixObject::finishCompanion() {
    if (!_rsrcStaged) return true;
    bool ok = writeAppleDouble();
    if (ok && setTimesThrough(_rsrchandle) != 0 && !g_impersonated) {
        FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, _rsrcName.c_str());
        setErr(FSR_ERR_CLOSE_STEP);
        ok = false;
    }
    // Named before it is closed, so that the close can confirm its data before it takes the name.
    if (ok && _rsrcStagedName.empty() &&
        FsrNameStaged(_rsrcDir->fd, _rsrchandle, _rsrcStagedName, _rsrcLeaf.c_str()) != 0) {
        FSR_LOG(0, "Error [%d] while naming the staged [%s]", errno, _rsrcName.c_str());
        setErr(FSR_ERR_CREATE);
        ok = false;
    }
    // Locked through its placement with the item, as the item's own staged file is; the lock
    // also tells the companion this job put at the name.
    letGo(_rsrcLock);
    _rsrcLock.fd = ok ? ::dup(_rsrchandle) : -1;
    if (ok) {
        const int rc = close_utf(_rsrchandle);
        _rsrchandle = -1;
        if (rc != 0) {
            FSR_LOG(0, "Error [%d] while closing [%s (rsrc)]", errno, shownName().c_str());
            setErr(FSR_ERR_CLOSE_STEP);
            ok = false;
        }
    }
    if (!ok) discardCompanion();
    return ok;
}

namespace {
bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts the staged file tmpName (mine) in place of what is at leaf (never a folder). Where the file
// system can exchange two names, what was there is kept under tmpName (*swapped, *old), to be
// removed or put back; an exchange that moved anything but those two is undone (ESTALE).
// Elsewhere it is replaced in one step. 0, or -1 with errno (ENOENT: nothing is there now).
int replaceKeepingOld(int dirFd, std::string& tmpName, const std::string& leaf, const struct stat& mine, bool* swapped,
                      struct stat* old) {
    *swapped = false;
    struct stat st;
    if (fstatat_utf(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    // Its data on disk before it takes the older companion's name, as every staged file's.
    if (!FsrStagedDataDurable(dirFd, tmpName, -1, mine)) return -1;
    if (renameat_utf(dirFd, tmpName.c_str(), dirFd, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat atName, atTmp;
        if (fstatat_utf(dirFd, leaf.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(atName, mine) &&
            fstatat_utf(dirFd, tmpName.c_str(), &atTmp, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(atTmp, st)) {
            *swapped = true;
            *old = st;
            return 0;
        }
        (void)renameat_utf(dirFd, tmpName.c_str(), dirFd, leaf.c_str(), RENAME_EXCHANGE);
        errno = ESTALE;
        return -1;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    FSR_LOG(2, "No exchange of names here: [%s] is replaced with no way back", leaf.c_str());
    return FsrPlaceStaged(dirFd, -1, tmpName, leaf.c_str(), true);
}
}  // namespace

int FsRestoreUnixObject::placeCompanion() {
    if (!_rsrcStaged || _rsrcPlaced) return 1;
    const int dirFd = _rsrcDir->fd;
    bool replace = _rsrcReplaces;
    int rc = -1;
    // The companion is told by the descriptor kept locked on it.
    struct stat mine {};
    if (_rsrcLock.fd < 0 || ::fstat(_rsrcLock.fd, &mine) != 0) {
        mine = {};
        errno = EBADF;
    }
    if (!_rsrcOld) _rsrcOld.reset(new struct stat());
    for (int attempt = 0; attempt < 2 && mine.st_ino != 0; ++attempt) {
        rc = replace ? replaceKeepingOld(dirFd, _rsrcStagedName, _rsrcLeaf, mine, &_rsrcSwapped, _rsrcOld.get())
                     : FsrPlaceStaged(dirFd, -1, _rsrcStagedName, _rsrcLeaf.c_str(), false);
        if (rc == 0 || attempt == 1) break;
        if (replace && errno == ENOENT) {
            // What was there went since: the name is free.
            replace = false;
        } else if (!replace && errno == EEXIST) {
            // Something came to the name since the decision: it is judged as the decision would
            // have, and what the rules keep keeps the whole item.
            struct stat st;
            if (fstatat_utf(dirFd, _rsrcLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                companionKept(st)) {
                FSR_LOG(2, "[%s] is kept under the job's overwrite rules, and its item [%s] with it", _rsrcName.c_str(),
                        _filename.c_str());
                discardCompanion();
                setCompanionKeptCode(_factory);
                return -1;
            }
            _rsrcOverOther = true;
            replace = true;
        } else {
            break;
        }
    }
    if (rc != 0) {
        FSR_LOG(0, "Error [%d] while putting [%s] in place", errno, _rsrcName.c_str());
        discardCompanion();
        setErr(FSR_ERR_CLOSE_STEP);
        return 0;
    }
    _rsrcPlaced = true;
    return 1;
}

void FsRestoreUnixObject::commitCompanion() {
    if (!_rsrcPlaced) return;
    // What the companion took the place of, under the temporary name since the exchange, goes.
    if (_rsrcSwapped && _rsrcDir && _rsrcOld) {
        const std::string stagedAs = _rsrcStagedName;
        FsrDiscardStaged(_rsrcDir->fd, _rsrcStagedName, _rsrcOld.get());
        struct stat left;
        if (fstatat_utf(_rsrcDir->fd, stagedAs.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(left, *_rsrcOld))
            noteLeftBeside(stagedAs, "the companion that stood at its name could not be removed; it");
    }
    _rsrcPlaced = false;
    _rsrcSwapped = false;
    _rsrcStaged = false;
    _rsrcStagedName.clear();
    _rsrcDir.reset();
    letGo(_rsrcLock);
    // Something other than a plain file went from the name: kept folders are checked again.
    if (_rsrcOverOther) FsrRestorePathGuard::instance().dropKeptDirs();
}

void FsRestoreUnixObject::discardCompanion() {
    const int err = errno;
    if (_rsrchandle != -1) ::close(_rsrchandle);
    _rsrchandle = -1;
    if (_rsrcPlaced && _rsrcDir) {
        // At its name already, but its item is not: taken back, and what it replaced returns. Only
        // the companion this job put there is taken away.
        const int dirFd = _rsrcDir->fd;
        struct stat mine, now;
        const bool ours = _rsrcLock.fd >= 0 && ::fstat(_rsrcLock.fd, &mine) == 0 &&
                          fstatat_utf(dirFd, _rsrcLeaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
        if (!ours) {
            FSR_LOG(0, "[%s] changed since this job put it there: it is left as it is", _rsrcName.c_str());
            // What it replaced stays under the temporary name rather than being lost.
            if (_rsrcSwapped) _rsrcStagedName.clear();
        } else if (_rsrcSwapped) {
            if (renameat_utf(dirFd, _rsrcStagedName.c_str(), dirFd, _rsrcLeaf.c_str(), RENAME_EXCHANGE) != 0) {
                FSR_LOG(0, "Error [%d] while putting back what was at [%s]", errno, _rsrcName.c_str());
                _rsrcStagedName.clear();
            }
        } else if (HbUnlinkIfSame(dirFd, _rsrcLeaf.c_str(), mine) != 0) {
            FSR_LOG(0, "Error [%d] while taking back [%s]", errno, _rsrcName.c_str());
        }
    }
    if (_rsrcDir) FsrDiscardStaged(_rsrcDir->fd, _rsrcStagedName);
    letGo(_rsrcLock);
    _rsrcPlaced = false;
    _rsrcSwapped = false;
    _rsrcStaged = false;
    _rsrcStagedName.clear();
    _rsrcDir.reset();
    errno = err;
}

bool FsRestoreUnixObject::writeResourceFork(const char* data, int64_t& offset, int64_t& remain) {
    const int64_t toWrite = std::min<int64_t>(remain, static_cast<int64_t>(hfsRsrcSize));
    const bool debug = FsrDebugAppleDouble();
    if (!_fsetxattr_func) {
        if (debug) FSR_LOG(0, "Collect rsrc fork for '%s':%lld", _rsrcName.c_str(), static_cast<long long>(toWrite));
        streamFor(_hfsStreams, HFS_DATA_RESOURCE_FORK)->write(data + offset, toWrite);
    } else {
        if (debug)
            FSR_LOG(0, "Write rsrc fork for '%s' offset:%d data size:%d", _filename.c_str(),
                    static_cast<int>(lastOffset), static_cast<int>(toWrite));
        int r = _fsetxattr_func(_handle, "com.apple.ResourceFork", data + offset, static_cast<size_t>(toWrite),
                                static_cast<uint32_t>(lastOffset), 0);
        if (r != 0) {
            int err = errno;
            if (err == EAGAIN) {
                if (debug) FSR_LOG(0, "setxattr return EAGAIN. will ignore it.");
            } else {
                FSR_LOG(0, "failed to write resource data for '%s' (fd=%d. toWrite %lld Written %d errno %d.",
                        _filename.c_str(), _handle, static_cast<long long>(toWrite), r, err);
                handleError(r < 0 ? err : -r);
                errno = err;
                return false;
            }
        }
        lastOffset += static_cast<uint64_t>(toWrite);
    }
    hfsRsrcSize -= static_cast<uint64_t>(toWrite);
    offset += toWrite;
    remain -= toWrite;
    return true;
}

void FsRestoreUnixObject::collectAttrBlock(const char* data, int64_t& offset, int64_t& remain) {
    const int64_t toWrite = std::min<int64_t>(remain, static_cast<int64_t>(hfsAttrSize));
    if (FsrDebugAppleDouble())
        FSR_LOG(0, "Write HFS attributes for '%s':%lld", _filename.c_str(), static_cast<long long>(toWrite));
    streamFor(_hfsStreams, HFS_DATA_FINDERINFO)->write(data + offset, toWrite);
    hfsAttrSize -= static_cast<uint64_t>(toWrite);
    offset += toWrite;
    remain -= toWrite;
}

bool FsRestoreUnixObject::writeFinderInfo() {
    if ((isFromHFS & 0x8) || !_fsetxattr_func) return true;
    std::string block = attrBlock(_hfsStreams);
    if (block.size() < kAttrBlockSize) return true;
    int r = _fsetxattr_func(_handle, "com.apple.FinderInfo", block.data() + kFinderInfoOffset, kFinderInfoSize, 0, 0);
    if (r == 0) {
        if (FsrDebugAppleDouble())
            FSR_LOG(0, "written %lu bytes for %d", static_cast<unsigned long>(kFinderInfoSize), 9);
        return true;
    }
    int err = errno;
    if (err == EAGAIN) return true;
    FSR_LOG(0, "failed to write Finder Info data for '%s'. toWrite %lu ret %d errno %d.", _filename.c_str(),
            static_cast<unsigned long>(kFinderInfoSize), r, err);
    handleError(r < 0 ? err : -r);
    errno = err;
    return false;
}

bool FsRestoreUnixObject::writeAppleDouble() {
    if (_hfsStreams.empty() || _rsrchandle == -1) return true;
    const bool debug = FsrDebugAppleDouble();
    const std::string block = attrBlock(_hfsStreams);
    const bool haveBlock = _hfsStreams.count(HFS_DATA_FINDERINFO) != 0;
    auto rsrcIt = _hfsStreams.find(HFS_DATA_RESOURCE_FORK);
    const bool haveFork = rsrcIt != _hfsStreams.end() && rsrcIt->second;
    const bool withExtra = haveBlock && !(isFromHFS & 0x10);
    if (!haveBlock) FSR_LOG(0, "HFS_DATA_FINDERINFO not found");
    if (!haveFork) FSR_LOG(0, "HFS_DATA_RESOURCE_FORK not found");

    // Exactly the entries written below are counted: the Finder information always (zeros when
    // the attribute block never arrived), the fork when it was collected, the extra information
    // when the block is there and the item's flags do not leave it out.
    const uint16_t entries = static_cast<uint16_t>(1 + (haveFork ? 1 : 0) + (withExtra ? 1 : 0));
    uint64_t forkLen = 0;
    if (haveFork) {
        std::streampos put = rsrcIt->second->tellp();
        forkLen = put > 0 ? static_cast<uint64_t>(put) : 0;
        if (debug) FSR_LOG(0, "closeObject: write RESOURCE_FORK data %ld bytes", static_cast<long>(forkLen));
    }

    std::vector<unsigned char> head(26 + 12 * entries, 0);
    store_be32(&head[0], kAppleDoubleMagic);
    store_be32(&head[4], kAppleDoubleVersion);
    store_be16(&head[24], entries);
    size_t d = 26;
    uint32_t running = static_cast<uint32_t>(26 + 12 * entries);
    auto descriptor = [&](uint32_t id, uint32_t len) {
        store_be32(&head[d], id);
        store_be32(&head[d + 4], running);
        store_be32(&head[d + 8], len);
        d += 12;
        running += len;
    };
    descriptor(kEntryFinderInfo, kFinderInfoSize);
    if (haveFork) descriptor(kEntryResourceFork, static_cast<uint32_t>(forkLen));
    if (withExtra) descriptor(kEntryExtraInfo, kExtraInfoSize);

    // The companion is written with plain writes: a zero run inside it stays as written.
    auto fail = [&]() {
        int err = errno;
        FSR_LOG(0, "write [%s] failed, errno %d.", _rsrcName.c_str(), err);
        handleError(err);
        errno = err;
        return false;
    };
    if (!writeAllPlain(_rsrchandle, head.data(), head.size())) return fail();

    unsigned char finder[kFinderInfoSize] = {};
    if (block.size() >= kFinderInfoOffset + kFinderInfoSize)
        memcpy(finder, block.data() + kFinderInfoOffset, kFinderInfoSize);
    if (!writeAllPlain(_rsrchandle, finder, sizeof finder)) return fail();
    if (debug) FSR_LOG(0, "written %lu bytes for %d", static_cast<unsigned long>(kFinderInfoSize), 9);

    if (haveFork) {
        std::stringstream* s = rsrcIt->second;
        s->clear();
        s->seekg(0);
        std::vector<char> piece(kCopyPiece);
        uint64_t left = forkLen;
        while (left > 0) {
            s->read(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, kCopyPiece)));
            std::streamsize got = s->gcount();
            if (got <= 0) break;
            if (!writeAllPlain(_rsrchandle, piece.data(), static_cast<size_t>(got))) return fail();
            if (debug) FSR_LOG(0, "written %ld bytes for %d", static_cast<long>(got), 2);
            left -= static_cast<uint64_t>(got);
        }
        if (left > 0) {
            // The descriptor promised more than the collected fork holds: pad, so offsets stay true.
            std::vector<char> zeros(static_cast<size_t>(std::min<uint64_t>(left, kCopyPiece)), 0);
            while (left > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
                if (!writeAllPlain(_rsrchandle, zeros.data(), n)) return fail();
                left -= n;
            }
        }
    }
    if (withExtra) {
        unsigned char extra[kExtraInfoSize] = {};
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): binary record bytes, not a string
        memcpy(extra, block.data(), std::min(block.size(), kExtraInfoSize));
        if (!writeAllPlain(_rsrchandle, extra, sizeof extra)) return fail();
        if (debug) FSR_LOG(0, "written %lu bytes for %d", static_cast<unsigned long>(kExtraInfoSize), 0x80000001);
    }
    return true;
}
