// Solr index-database items: the archive names them by dummy paths that the session's index
// object resolves, in place or out of place, before the restore object is chosen.

#include <sys/stat.h>

#include <boost/shared_ptr.hpp>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "RKFileHeader.h"
#include "apps/SolrIndexApi.h"
#include "objects/FsrJobView.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "util/FXErrorUtil.h"
#include "util/FXPath.h"

using namespace fsrfactory;

namespace {
// Used in both directions, in place and out of place, when the job has no index object.
constexpr int32_t kErrNoRestorePath = 0x306;
}  // namespace

// Turns an error of either handler into text and false. Skipped items and files that are not newer
// do not come back this way: they leave as a ClExceptError. The header is taken by value, so the
// handlers work on a copy.
bool FsRestoreUnixObjectsFactory::processSolrDBFileHeader(RKFileHeader hdr, std::string& error) {
    CTqError err =
        (getOptions() & FSR_OPT_DEST_GIVEN) ? processSolrOutOfplaceRestore(hdr) : processSolrInplaceRestore(hdr);
    if (err.IsError()) {
        err.Push(FX_CODE_LOCATION);
        error = err.AsString();
        return false;
    }
    return true;
}

CTqError FsRestoreUnixObjectsFactory::processSolrOutOfplaceRestore(RKFileHeader& hdr) {
    // Cloud items are left alone here: success is returned with m_filename and m_filenameA
    // unchanged.
    if (m_facts.solrCloudRestore) return CTqError::Success();
    boost::shared_ptr<IDBBackup>& db = m_job->solrIndexDB();
    if (!db) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrNoRestorePath, "Failed to get restore file path");
    const std::string destDir = m_destDir ? m_destDir : "";
    std::string destPath;
    bool skip = false;
    CTqError err = db->GetOutOfPlaceRestorePath(hdr.h_filename, destDir, destPath, skip);
    if (err.IsError()) {
        const char* n = hdr.h_filename;
        // Names the index cannot resolve are still accepted when they start like "C:\". From
        // "C:\logs\a.txt" the part "logs\a.txt" is kept and put below Troubleshooting in the
        // destination folder. The tests run left to right, so a short name is not read past its
        // end.
        if (n[0] && n[1] == ':' && n[2] == '\\') {
            std::string rest = n + 3;
            refuseDotDot(rest, "Solr troubleshooting path");
            destPath = destDir;
            FXPath::Append(destPath, "Troubleshooting");
            FXPath::Append(destPath, rest);
        } else {
            return err;
        }
    }
    if (skip) throw ClExceptError(FSR_ERR_MAPPING);
    // Covers resolved and troubleshooting paths alike, before either becomes the file name.
    refuseDotDot(destPath, "Solr destination");
    m_filename = m_filenameA = destPath;
    return CTqError::Success();
}

// Shared way out when a dummy path cannot be resolved or parsed. Content flagged as
// troubleshooting is restored under its archived name; for anything else the caller's error is
// handed back.
CTqError FsRestoreUnixObjectsFactory::processSolrUnparsedPath(RKFileHeader& hdr, const CTqError& err) {
    if (hdr.h_xflags & RKXF_SOLR_TROUBLESHOOTING) {
        FSR_LOG(2, "The current file [%s] is a troubleshooting content", hdr.h_filename);
        preapreFileName(hdr.h_filename, m_filename, m_filenameA, &hdr);
        return CTqError::Success();
    }
    FSR_LOG(LOG_ERR, "Failed to parse the dummy path [%s]. Error [%s].", hdr.h_filename, err.AsString().c_str());
    return err;
}

CTqError FsRestoreUnixObjectsFactory::processSolrInplaceRestore(RKFileHeader& hdr) {
    boost::shared_ptr<IDBBackup>& db = m_job->solrIndexDB();
    std::string actual;
    bool skip = false;
    // A missing index object takes the same route as a failed lookup, so flagged troubleshooting
    // content can still be restored without one.
    CTqError err = db ? db->GetRestorePath(hdr.h_filename, actual, skip)
                      : FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrNoRestorePath, "Failed to get restore file path");
    if (err.IsError()) return processSolrUnparsedPath(hdr, err);
    FSR_LOG(7, "Actual Solr path : %s", actual.c_str());
    err = m_facts.solrCloudRestore ? processSolrInplaceRestore_HandleSolrCloud(hdr, actual, skip)
                                   : processSolrInplaceRestore_HandleSolrIndex(hdr, actual, skip);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    // Tested after the handler, because the cloud handler's parse receives skip by reference too.
    if (skip) throw ClExceptError(FSR_ERR_MAPPING);
    // The index resolved the item, so its path decides, also for troubleshooting content that the
    // cloud parser could not read (its archived name only stands when the resolution fails).
    preapreFileName(actual.c_str(), m_filename, m_filenameA, &hdr);
    return CTqError::Success();
}

CTqError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrCloud(RKFileHeader& hdr, std::string& path,
                                                                                bool& skip) {
    RestoreCloudFileDetail detail;
    CTqError err = detail.ParseDummyFilePath(hdr.h_filename, skip);
    if (err.IsError()) return processSolrUnparsedPath(hdr, err);
    // The age check applies only to file type 4 with the overwrite option set; other items go on
    // without a look at the disk.
    if (detail.getFileType() == 4 && (getOptions() & FSR_OPT_OVERWRITE)) {
        struct stat st;
        // A file on disk that is strictly newer stops the item: archived time 1000 against 2000 on
        // disk throws, while equal times or a missing file let the restore go on. lstat looks at a
        // symbolic link itself, not its target.
        if (lstat(path.c_str(), &st) == 0 &&
            static_cast<int32_t>(hdr.h_mtime & 0xffffffffULL) < static_cast<int32_t>(st.st_mtime)) {
            FSR_LOG(2, "Newer version exists for Solr file %s", path.c_str());
            throw ClExceptError(FSR_ERR_NOT_NEWER);
        }
    }
    return CTqError::Success();
}

// Plain index items need no further check, so the resolved path and skip stand as the index object
// gave them.
CTqError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrIndex(RKFileHeader&, std::string&, bool&) {
    return CTqError::Success();
}
