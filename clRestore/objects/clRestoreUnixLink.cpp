#include "objects/clRestoreUnixLink.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "objects/clUtilClasses.h"
#include "events/CLogWriterInterface.h"

namespace {
// The path of name in the folder that holds path.
std::string besideOf(const std::string& path, const std::string& name) {
    std::string p = FsrParentPath(path);
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

const char kDevicePrefix[] = "///device/";
const size_t kDevicePrefixLen = sizeof(kDevicePrefix) - 1;
}  // namespace

FsRestoreSymlink::FsRestoreSymlink(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreUnixObject(header, factory), _savedOptHeader(nullptr), _savedOptHeaderLen(0) {}

FsRestoreSymlink::~FsRestoreSymlink() { delete[] _savedOptHeader; }

int FsRestoreSymlink::openObject() {
    _symlinkTarget.clear();
    _keptBeside.clear();
    if (!jobFacts().dontRestoreData) settleEarlierReplacement();
    if (!FsRestoreUnixObject::openObject()) {
        setBaseOpenFailure();
        return 0;
    }
    settleStagedNodeAtName();
    // Not restored this time: its line still says where the folder an earlier job left is.
    if (_dontRestore && !_keptBeside.empty() && _factory) {
        if (_factory->getErrCause() == FSR_CAUSE_NONE) _factory->setErrCause(FSR_CAUSE_FOLDER_KEPT_ASIDE);
        _factory->noteCauseDetail(_filename, "the folder that stood at its name is kept as " + _keptBeside);
    }
    return 1;
}

void FsRestoreSymlink::settleEarlierReplacement() {
    std::string leaf;
    FsrFd parent(FsrOpenParentDir(_filename, leaf, false, 0700));
    if (parent.fd < 0) return;
    std::string found;
    struct stat foundSt;
    const int rc = FsrRecoverReplacedFolder(parent.fd, leaf.c_str(), found, &foundSt);
    const std::string foundPath = besideOf(_filename, found);
    if (rc == 1) {
        FSR_LOG(-1, "The folder an earlier job moved aside from [%s] (as [%s]) is back at its name", _filename.c_str(),
                foundPath.c_str());
        return;
    }
    if (rc == 3) FsrNameKeptLeftover(_factory, _filename, foundPath, "A folder at its aside name");
    if (rc != 2) return;
    const unsigned long options = _factory ? _factory->getOptions() : 0;
    // The earlier job's own unconditional overwrite had replaced it: this one finishes that.
    if ((options & FSR_OPT_OVERWRITE) && FsrRemoveTreeAt(parent.fd, found.c_str(), &foundSt) == 0) {
        FSR_LOG(-1, "The folder an earlier job replaced at [%s] and left as [%s] is removed", _filename.c_str(),
                foundPath.c_str());
        return;
    }
    FSR_LOG(-1, "The folder that stood at [%s] is kept as [%s] (left by an earlier job)", _filename.c_str(),
            foundPath.c_str());
    _keptBeside = foundPath;
}

int FsRestoreSymlink::writeData(void* data, int length) {
    if (!data || length <= 0) return 1;
    const char* bytes = static_cast<const char*>(data);
    size_t n = static_cast<size_t>(length);
    if (n >= kDevicePrefixLen && std::memcmp(bytes, kDevicePrefix, kDevicePrefixLen) == 0) {
        bytes += kDevicePrefixLen;
        n -= kDevicePrefixLen;
    }
    // The system takes no target of PATH_MAX bytes or more: a longer one fails the item instead of
    // growing without bound.
    if (_symlinkTarget.size() + n >= PATH_MAX) {
        FSR_LOG(-1, "Symbolic link target of [%s] is longer than %d bytes", _filename.c_str(), PATH_MAX - 1);
        _symlinkTarget.clear();
        _targetTooLong = true;
        setErr(FSR_ERR_CREATE);
        return 0;
    }
    _symlinkTarget.append(bytes, n);
    return 1;
}

int FsRestoreSymlink::writeOptHeader(void* buffer, int length) {
    int kept = length < 0 ? 0 : length;
    if (_DebugAppleDouble > 0) FSR_LOG(0, "data:%p len:%d(%d)", buffer, length, kept);
    if (kept <= 0 || !buffer) return 1;
    char* copy = new (std::nothrow) char[static_cast<size_t>(kept)];
    if (!copy) {
        FSR_LOG(1, "memory allocation error (%d bytes)", kept);
        setErr(FSR_ERR_NO_MEMORY);
        return 0;
    }
    std::memcpy(copy, buffer, static_cast<size_t>(kept));
    delete[] _savedOptHeader;
    _savedOptHeader = copy;
    _savedOptHeaderLen = kept;
    return 1;
}

// The repairs makeLink allows itself once; each answers whether the link is tried again (false:
// the item failed, code set).
struct FsRestoreSymlink::LinkSteps {
    FsRestoreSymlink& o;

    // What the overwrite rules looked at at the link's name; null when they found nothing there.
    const struct stat* checked() const;
    // What the overwrite rules found at the link's name gives way to the link whole: the link is
    // made beside it and takes its name in one step (FsrReplaceWithNew), so that a failure or a
    // kill leaves it as it was; only what they found goes. 1, or 0 with the code set.
    int replace(int parentFd, const std::string& leaf, const std::string& target);
    // The link's parent folders are missing.
    bool makeParents();
    // A folder at the link's name under unconditional overwrite: moved aside, the link made, then
    // the folder removed; put back when the link cannot be made (FsrReplaceFolderAt). 1, or 0
    // with the code set.
    int replaceFolder(int parentFd, const std::string& leaf, const std::string& target);
    // The link at its name is this job's: no later item goes through it.
    void noteRestored(int parentFd, const std::string& leaf);
};

int FsRestoreSymlink::makeLink() {
    LinkSteps steps{*this};
    // The target ends at its first NUL, as the system call reads it.
    std::string target(_symlinkTarget.c_str());
    for (int attempt = 1;; ++attempt) {
        std::string leaf;
        int err = 0;
        {
            // 1. The link in the folder the overwrite rules looked in: in the place of what they
            // found there, or at the name they found free.
            FsrFd walked;
            const int parent = itemParentDir(_filename, false, leaf, walked);
            if (parent >= 0 && steps.checked()) return steps.replace(parent, leaf, target);
            if (parent >= 0 && ::symlinkat(target.c_str(), parent, leaf.c_str()) == 0) {
                noteMadeAtName(parent, leaf);
                steps.noteRestored(parent, leaf);
                return 1;
            }
            err = errno;
            if (attempt >= 2) {
                FSR_LOG(1, "Error [%d] after creating ancestors of symlink [%s]", err, _filename.c_str());
                errno = err;
                setErr(FSR_ERR_CREATE);
                return 0;
            }
            // 2. Something came at the free name after it was looked at: the rules never judged it,
            // so it stays.
            if (err == EEXIST && parent >= 0) {
                FSR_LOG(1, "Something took the name [%s] after it was looked at; it is left as it is",
                        _filename.c_str());
                errno = err;
                setErr(FSR_ERR_CREATE);
                return 0;
            }
        }
        // 3. Missing parents are made.
        if (err == ENOENT) {
            if (steps.makeParents()) continue;
            return 0;
        }
        FSR_LOG(1, "Error [%d] while symlink [%s]", err, _filename.c_str());
        errno = err;
        setErr(FSR_ERR_CREATE);
        return 0;
    }
}

const struct stat* FsRestoreSymlink::LinkSteps::checked() const { return o._statReturn == 0 ? &o._stat : nullptr; }

int FsRestoreSymlink::LinkSteps::replace(int parentFd, const std::string& leaf, const std::string& target) {
    const struct stat& looked = *checked();
    if (S_ISDIR(looked.st_mode)) {
        const unsigned long options = o._factory ? o._factory->getOptions() : 0;
        if (options & FSR_OPT_OVERWRITE) return replaceFolder(parentFd, leaf, target);
        FSR_LOG(1, "A folder stands at [%s], and Unconditional Overwrite not selected", o._filename.c_str());
        errno = EISDIR;
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    struct stat made;
    const auto makeAt = [&](const char* tmp) { return ::symlinkat(target.c_str(), parentFd, tmp); };
    if (FsrReplaceWithNew(parentFd, leaf.c_str(), looked, makeAt, &made) != 0) {
        const int err = errno;
        if (err == ESTALE)
            FSR_LOG(1, "Something else took the name [%s] after it was looked at; it is left as it is",
                    o._filename.c_str());
        else
            FSR_LOG(1, "Error [%s] while making the link [%s]; what stood at its name is left as it was",
                    std::strerror(err), o._filename.c_str());
        errno = err;
        o.setErr(FSR_ERR_CREATE);
        return 0;
    }
    o.noteKeptAtName(made);
    noteRestored(parentFd, leaf);
    return 1;
}

void FsRestoreSymlink::LinkSteps::noteRestored(int parentFd, const std::string& leaf) {
    FsrRestorePathGuard::instance().noteRestoredLinkAt(parentFd, leaf.c_str());
    if (o._factory) o._factory->rememberRestoredSymlink(o._filename);
}

int FsRestoreSymlink::LinkSteps::replaceFolder(int parentFd, const std::string& leaf, const std::string& target) {
    std::string kept;
    const int rc = FsrReplaceFolderAt(
        parentFd, leaf.c_str(), [&]() { return ::symlinkat(target.c_str(), parentFd, leaf.c_str()); }, &kept,
        checked());
    if (rc < 0) {
        const int err = errno;
        o.setErr(FSR_ERR_CREATE);
        if (err == EXDEV) {
            // The overwrite replaces the folder, never what another file system holds below it.
            FSR_LOG(1, "Another file system is mounted in the folder at [%s]; nothing of it was removed",
                    o._filename.c_str());
            if (o._factory) o._factory->setErrCause(FSR_CAUSE_MOUNT_BELOW);
        } else {
            FSR_LOG(1, "Error [%s] while replacing the folder at [%s]; the folder was left as it was%s%s",
                    std::strerror(err), o._filename.c_str(), kept.empty() ? "" : ", under the name ", kept.c_str());
        }
        errno = err;
        return 0;
    }
    if (rc == 1) {
        o._keptBeside = besideOf(o._filename, kept);
        FSR_LOG(-1, "The folder that stood at [%s] could not be removed whole; what is left of it is kept as [%s]",
                o._filename.c_str(), o._keptBeside.c_str());
    }
    o.noteMadeAtName(parentFd, leaf);
    noteRestored(parentFd, leaf);
    return 1;
}

bool FsRestoreSymlink::LinkSteps::makeParents() {
    if (o._filename.find('/') == std::string::npos) {
        FSR_LOG(1, "Bad symlink path [%s]", o._filename.c_str());
        o.setErr(FSR_ERR_CREATE);
        return false;
    }
    if (!StaticUtils::createDirsIteratively(FsrParentPath(o._filename), o.foldersMadeForOwner())) {
        FSR_LOG(1, "Error [%d] while creating ancestors of symlink [%s]", errno, o._filename.c_str());
        o.setErr(FSR_ERR_CREATE);
        return false;
    }
    return true;
}

int FsRestoreSymlink::closeObject() {
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    // A link whose end never came is never made: its target may be cut, and making it would
    // replace what stands at its name.
    if (_dataFailed) return closeFailedItem();
    if (_targetTooLong) return 0;
    FSR_LOG(2, "creating symlink... %s -> %s", _filename.c_str(), _symlinkTarget.c_str());
    // An ACL-only job keeps the link that is there (its target is its content).
    if (!jobFacts().dontRestoreData && !makeLink()) return 0;
    if (_savedOptHeaderLen > 0 && !FsRestoreUnixObject::writeOptHeader(_savedOptHeader, _savedOptHeaderLen)) return 0;
    if (!postOpenObject(preservesOwnership() ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE)) {
        setPostOpenFailure();
        return 0;
    }
    if (!FsRestoreUnixObject::closeObject()) return 0;
    // Restored, but the user finds part of the folder that stood at its name beside it: the line
    // names where.
    if (!_keptBeside.empty() && getErr() == 0) {
        setErr(FSR_ERR_PART_KEPT);
        if (_factory) {
            _factory->setErrCause(FSR_CAUSE_FOLDER_KEPT_ASIDE);
            _factory->noteCauseDetail(_filename, "kept as " + _keptBeside);
        }
    }
    return 1;
}
