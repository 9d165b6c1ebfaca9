/*
 * Gives the parent directories of a cache-database restore their owner and mode, for file and
 * folder items alike. resetFilePath must run before openObject: it sets the destination names and
 * records the source path that openObject later matches on. With no recorded path, or in a sync
 * restore, openObject does only what its parent class does.
 */
#include "objects/clRestoreUnixCacheDb.h"

#include "objects/FsrJobView.h"
#include "objects/FsrObjectJob.h"

namespace {
// The destination paths for the new source name (a name that cannot be translated throws
// ClExceptError to the caller); the source path is kept only in a cache-database restore.
void resetPaths(FsrObjectJob* factory, const std::string& sourceName, RKFileHeader* header, std::string& filename,
                std::string& realName, std::string& sourcePath) {
    if (!factory) return;
    factory->preapreFileName(sourceName.c_str(), filename, realName, header);
    // Stored only after the translation succeeds, so a throw leaves the earlier source path in
    // place.
    if (factory->job().isCacheDBRestore()) sourcePath = sourceName;
}

// The match fills top and index, which tell the reset where to work; without a match nothing is
// changed.
void resetParents(FsrObjectJob* factory, const std::string& matchPath, const std::string& physical, mode_t mode,
                  uid_t uid, gid_t gid) {
    std::string top;
    int index = -1;
    if (factory->isDirectChildDir(matchPath.c_str(), top, index, physical.c_str()))
        factory->resetMkdirPermOwnerGroup(top, index, mode, uid, gid);
}
}  // namespace

FsRestoreUnixCacheFile::FsRestoreUnixCacheFile(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreFile(header, factory) {}

FsRestoreUnixCacheFile::~FsRestoreUnixCacheFile() = default;

void FsRestoreUnixCacheFile::resetFilePath(const std::string& sourceName, RKFileHeader* header, int) {
    resetPaths(_factory, sourceName, header, _filename, _realName, _sourcePath);
    dropSameRealName();
}

int FsRestoreUnixCacheFile::openObject() {
    int rc = FsRestoreFile::openObject();
    // A directory needs execute bits to be entered, so a file's 0640 becomes 0750 before
    // modeForOwner sees it.
    if (rc && _factory && !_factory->jobFacts().syncRestore && !_sourcePath.empty())
        resetParents(_factory, _sourcePath + "/", _filename,
                     static_cast<mode_t>(modeForOwner((_mode & 07777) | 0100 | 0010, _uid, _gid)),
                     static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    return rc;
}

FsRestoreUnixCacheDirectory::FsRestoreUnixCacheDirectory(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreDirectory(header, factory) {}

FsRestoreUnixCacheDirectory::~FsRestoreUnixCacheDirectory() = default;

void FsRestoreUnixCacheDirectory::resetFilePath(const std::string& sourceName, RKFileHeader* header, int) {
    resetPaths(_factory, sourceName, header, _filename, _realName, _sourcePath);
    dropSameRealName();
}

int FsRestoreUnixCacheDirectory::openObject() {
    int rc = FsRestoreDirectory::openObject();
    // Read after the parent's open, which may replace owner and mode: a foreign cross restore sets
    // both ids to 0. A folder left unrestored also returns 1, so its parents are still reset.
    if (rc && _factory && !_factory->jobFacts().syncRestore && !_sourcePath.empty())
        resetParents(_factory, _sourcePath, _filename, static_cast<mode_t>(modeForOwner(_mode & 07777, _uid, _gid)),
                     static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    return rc;
}
