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
#include "objects/FsrRunAsUser.h"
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

// The steps of makeLink.
struct FsRestoreSymlink::LinkSteps {
    FsRestoreSymlink& o;

    // What the overwrite rules looked at at the link's name; null when they found nothing there.
    const struct stat* checked() const;
    // A folder at the name gives way only under unconditional overwrite: false (code set) when
    // it stays.
    bool folderMayGo();
    // Owner, ACL and times of the link made beside its name, before it takes it.
    bool finish();
    bool setTimes();
    // The link at its name is this job's: no later item goes through it.
    void noteRestored(int parentFd, const std::string& leaf);
};

int FsRestoreSymlink::makeLink() {
    LinkSteps steps{*this};
    // The target ends at its first NUL, as the system call reads it.
    const std::string target(_symlinkTarget.c_str());
    if (steps.checked() && !steps.folderMayGo()) return 0;
    // Made beside its name, finished there, and given the name in one step: at the name the rules
    // found free, or in the place of what they found there (FsrPlaceNode). A failure or a kill
    // leaves the name as it was.
    std::string kept;
    const auto make = [&target](int dirFd, const char* tmp) { return ::symlinkat(target.c_str(), dirFd, tmp); };
    if (!placeNodeWhole(
            make, [&steps]() { return steps.finish(); }, steps.checked(), &kept))
        return 0;
    if (!kept.empty()) {
        _keptBeside = besideOf(_filename, kept);
        FSR_LOG(-1, "The folder that stood at [%s] could not be removed whole; what is left of it is kept as [%s]",
                _filename.c_str(), _keptBeside.c_str());
    }
    // Only the link this item placed.
    if (_itemDir) steps.noteRestored(_itemDir->fd, _itemLeaf);
    return 1;
}

const struct stat* FsRestoreSymlink::LinkSteps::checked() const { return o._statReturn == 0 ? &o._stat : nullptr; }

bool FsRestoreSymlink::LinkSteps::folderMayGo() {
    if (!S_ISDIR(checked()->st_mode)) return true;
    const unsigned long options = o._factory ? o._factory->getOptions() : 0;
    if (options & FSR_OPT_OVERWRITE) return true;
    FSR_LOG(1, "A folder stands at [%s], and Unconditional Overwrite not selected", o._filename.c_str());
    errno = EISDIR;
    o.setErr(FSR_ERR_CREATE);
    return false;
}

bool FsRestoreSymlink::LinkSteps::finish() {
    if (o._savedOptHeaderLen > 0 && !o.FsRestoreUnixObject::writeOptHeader(o._savedOptHeader, o._savedOptHeaderLen))
        return false;
    if (!o.postOpenObject(o.preservesOwnership() ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE)) {
        o.setPostOpenFailure();
        return false;
    }
    return o.closeItem() != 0 && setTimes();
}

bool FsRestoreSymlink::LinkSteps::setTimes() {
    if (o.setLinkTimes() == 0 || g_impersonated) return true;
    FSR_LOG(0, "Error [%d] while updating file times for [%s]", errno, o.shownName().c_str());
    o.setErr(FSR_ERR_CLOSE_STEP);
    return false;
}

void FsRestoreSymlink::LinkSteps::noteRestored(int parentFd, const std::string& leaf) {
    FsrRestorePathGuard::instance().noteRestoredLinkAt(parentFd, leaf.c_str());
    if (o._factory) o._factory->rememberRestoredSymlink(o._filename);
}

int FsRestoreSymlink::closeObject() {
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return FsRestoreUnixObject::closeObject();
    // A link whose end never came is never made: its target may be cut, and making it would
    // replace what stands at its name.
    if (_dataFailed) return endItem(closeFailedItem());
    if (_targetTooLong) return endItem(0);
    FSR_LOG(2, "creating symlink... %s -> %s", _filename.c_str(), _symlinkTarget.c_str());
    if (!jobFacts().dontRestoreData) {
        // Finished before it takes its name (makeLink): its ACL, owner, mode and times are set.
        if (!makeLink()) return endItem(0);
    } else {
        // An ACL-only job keeps the link that is there (its target is its content).
        if (_savedOptHeaderLen > 0 && !FsRestoreUnixObject::writeOptHeader(_savedOptHeader, _savedOptHeaderLen))
            return endItem(0);
        if (!postOpenObject(preservesOwnership() ? IMPERSONATION_AS_ORIG : IMPERSONATION_NONE)) {
            setPostOpenFailure();
            return endItem(0);
        }
        if (!closeItem()) return endItem(0);
    }
    // Restored, but the user finds part of the folder that stood at its name beside it: the line
    // names where.
    if (!_keptBeside.empty() && getErr() == 0) {
        setErr(FSR_ERR_PART_KEPT);
        if (_factory) {
            _factory->setErrCause(FSR_CAUSE_FOLDER_KEPT_ASIDE);
            _factory->noteCauseDetail(_filename, "kept as " + _keptBeside);
        }
    }
    return endItem(1);
}
