// Regular files of Solr index-database restores: the metadata update after an in-place index
// restore of an index metadata file.
#include "objects/clRestoreUnixSolrFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include "FsrFd.h"
#include "FsrJobOptions.h"
#include "RKFileHeader.h"
#include "apps/SolrIndexApi.h"
#include "objects/FsrJobView.h"
#include "fileio/HbLeafOpen.h"
#include "objects/clRestorePathSafety.h"
#include "objects/FsrObjectJob.h"
#include "events/CLogWriterInterface.h"
#include "util/FXErrorUtil.h"
#include "util/FXFile.h"

namespace {
// The kind the index parser reports for an index metadata file.
constexpr int kSolrMetadataFile = 3;
// Win32-style code of a session whose index object cannot update metadata.
constexpr int32_t kErrNotAnIndexObject = 14;
}  // namespace

FSRestoreSolrDBFile::FSRestoreSolrDBFile(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreFile(header, factory), _solrHeader(header) {}

int FSRestoreSolrDBFile::closeObject() {
    if (_dontRestore) return 1;
    if (!FsRestoreFile::closeObject()) return 0;
    const bool inPlace = !(_factory->getOptions() & FSR_OPT_DEST_GIVEN);
    if (inPlace && !jobFacts().solrCloudRestore) {
        CTqError err = CheckAndUpdateMetadata();
        if (err.IsError()) {
            FSR_LOG(-1, "Failed to update the meta data. Error [%s]", err.AsString().c_str());
            return 0;
        }
    }
    return 1;
}

CTqError FSRestoreSolrDBFile::CheckAndUpdateMetadata() {
    if (!_solrHeader) return CTqError::Success();
    RestoreFileDetail detail;
    bool skip = false;
    CTqError err = detail.ParseDummyFilePath(_solrHeader->h_filename, skip);
    if (err.IsError()) {
        if (_solrHeader->h_xflags & RKXF_SOLR_TROUBLESHOOTING) {
            FSR_LOG(2, "The current file [%s] is a troubleshooting content", _solrHeader->h_filename);
            return CTqError::Success();
        }
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", _solrHeader->h_filename,
                err.AsString().c_str());
        return err;
    }
    if (detail.getFileType() != kSolrMetadataFile || (_factory->getOptions() & FSR_OPT_DEST_GIVEN))
        return CTqError::Success();

    CSolrIndexApi* index = dynamic_cast<CSolrIndexApi*>(job().solrIndexDB().get());
    if (!index)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrNotAnIndexObject, "The session has no Solr index object");
    const std::string file = _factory->getFilenameA();
    // The file as the job's walk reaches it now (links judged by the rule for links): its folder
    // is held, so that the removal below acts on that folder and that file only.
    std::string leaf;
    FsrFd dir(FsrOpenParentDir(file, leaf, false, 0700));
    struct stat written;
    if (dir.fd < 0 || ::fstatat(dir.fd, leaf.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(written.st_mode)) {
        const int code = errno;
        FSR_LOG(-1, "The metadata file [%s] cannot be reached. Error [%d]", file.c_str(), code);
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, code, "The metadata file cannot be reached");
    }
    FSR_LOG(2, "Updating the metadata from the file [%s]", file.c_str());
    err = index->UpdateMetadata(file, true);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    FsrRestorePathGuard::instance().dropKeptDirs();
    if (HbUnlinkIfSame(dir.fd, leaf.c_str(), written) != 0) {
        if (errno == ESTALE || errno == ENOENT)
            FSR_LOG(-1, "The metadata file [%s] is no longer the one restored; it is not removed", file.c_str());
        else
            FSR_LOG(-1, "Failed to remove the metadata file [%s]. Error [%d]", file.c_str(), errno);
    }
    return CTqError::Success();
}
