// FsRestoreUnixObject: the age tests and the conflict rules of sync restores.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "FsrRecords.h"
#include "objects/FsrFolderFixups.h"
#include "objects/FsrJobView.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixObject.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbLongPathHandler.h"

namespace {
// The source machine name, taken once per process at the first conflict.
std::string sSrcMachineName;
bool bGetSrcMachineName = false;
}  // namespace

std::string FsRestoreUnixObject::MakeConflictName(const std::string& path, const std::string& machine) {
    if (path.size() > 200) return std::string();
    std::string m = machine;
    for (char& c : m)
        if (c == '/') c = '_';  // the machine name must not add a path component
    size_t lastSlash = path.rfind('/');
    size_t dot = path.rfind('.');
    // Only a '.' of the last component starts an extension.
    if (dot == std::string::npos || (lastSlash != std::string::npos && dot < lastSlash) ||
        dot == (lastSlash == std::string::npos ? 0 : lastSlash + 1))
        return path + ".[" + m + "].hbconflict";
    return path.substr(0, dot) + ".[" + m + "].hbconflict." + path.substr(dot + 1);
}

bool FsRestoreUnixObject::IsConflictName(const std::string& path, const std::string& machine) {
    const size_t nameAt = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    std::string m = machine;
    for (char& c : m)
        if (c == '/') c = '_';
    const std::string marker = ".[" + m + "].hbconflict";
    // Each place the marker stands in the last name: the name without it must give this very name.
    for (size_t at = path.find(marker, nameAt + 1); at != std::string::npos; at = path.find(marker, at + 1)) {
        const std::string rest = path.substr(at + marker.size());
        if (!rest.empty() && rest[0] != '.') continue;
        if (MakeConflictName(path.substr(0, at) + rest, machine) == path) return true;
    }
    return false;
}

const std::string& FsRestoreUnixObject::conflictMachineName() {
    if (!bGetSrcMachineName) {
        sSrcMachineName = jobFacts().srcClientName;
        bGetSrcMachineName = true;
    }
    return sSrcMachineName;
}

bool FsRestoreUnixObject::hasConflictName() { return IsConflictName(_filename, conflictMachineName()); }

int FsRestoreUnixObject::isArchiveOlder() {
    _statReturn = StatFile(_filename);
    if (_statReturn != 0) return 0;
    // A file with the archived time but not the archived length is one a fault cut (a power cut
    // after its times were set, before its data reached the disk): it is not taken for whole.
    if (S_ISREG(_stat.st_mode) && sizeIsDataLength() && static_cast<uint64_t>(_stat.st_mtime) == _mtime &&
        static_cast<uint64_t>(_stat.st_size) != _filesize)
        return 0;
    // A folder the job wrote in before its item came is judged by the times it had before that.
    const FsrFolderFixups* fixups = S_ISDIR(_stat.st_mode) ? job().folderFixups() : nullptr;
    const struct stat st = fixups ? fixups->asFound(_stat) : _stat;
    return (_mtime <= static_cast<uint64_t>(st.st_mtime) && _ctime <= static_cast<uint64_t>(st.st_ctime)) ? 1 : 0;
}

bool FsRestoreUnixObject::isSyncObjectOlder() {
    _statReturn = StatFile(_filename);
    if (_statReturn != 0 || !_factory) return false;
    return static_cast<uint64_t>(_factory->GetLastSyncBackupTime()) <= static_cast<uint64_t>(_stat.st_mtime);
}

int FsRestoreUnixObject::IsFileLocked() {
    StatFile(_filename);
    if (_statReturn != 0) return 0;
    // Only regular files are opened for the test, never through a link, and without blocking on a
    // FIFO or a device.
    if (!S_ISREG(_stat.st_mode)) return 0;
    int fd = _longPathHandler ? _longPathHandler->open_long(_filename.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY)
                              : FsrOpenNoFollow(_filename, O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    int rc = ::lockf(fd, F_TEST, 0);
    int err = errno;
    ::close(fd);
    if (rc < 0 && (err == EACCES || err == EAGAIN)) {
        FSR_LOG(7, "%s is locked", _filename.c_str());
        return 1;
    }
    return 0;
}

int FsRestoreUnixObject::CanCreateHbConflictFile() {
    std::string conflict = MakeConflictName(_filename, conflictMachineName());
    if (conflict.empty()) return 0;
    FSR_LOG(0, "[%s] is being restored as [%s]", _filename.c_str(), conflict.c_str());
    _filename = conflict;
    return 1;
}

int FsRestoreUnixObject::ShouldRestoreSyncItem(bool isDirectory) {
    for (int depth = 0; depth < 2; ++depth) {
        StatFile(_filename);
        if (_statReturn != 0) return 1;
        const bool existingIsDirectory = S_ISDIR(_stat.st_mode);
        const bool conflictName = hasConflictName();
        if (isDirectory && !existingIsDirectory) {
            FSR_LOG(0, "Restoring Directory and Exists as File, skipping restore of %s", _filename.c_str());
            return 0;
        }
        bool toConflict = false;
        if (!isDirectory && existingIsDirectory) {
            if (conflictName) return 0;
            FSR_LOG(7, "Restoring File %s, and it exists as Directory, will be restored as 'hbconflict'",
                    _filename.c_str());
            toConflict = true;
        } else if (!conflictName && !isDirectory && _factory && _factory->ShouldPreserveModifiedFilesForSync() &&
                   isSyncObjectOlder()) {
            FSR_LOG(0, "File[%s] is not backed up yet, will be restored as hbconflict", _filename.c_str());
            toConflict = true;
        } else {
            if (IsFileLocked() == 0) return 1;
            if (conflictName) return 0;
            FSR_LOG(0, "[%s] is locked, will be restored as hbconflict", _filename.c_str());
            toConflict = true;
        }
        if (!toConflict || CanCreateHbConflictFile() == 0) return 0;
        resetStatCache();
    }
    return 0;
}
