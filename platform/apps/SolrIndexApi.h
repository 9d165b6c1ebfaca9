// Solr index databases as the restore engine sees them.
//
// The archive names index files by dummy paths "/SolrIndex/<kind>/<relative path>" (kind a decimal
// number, 0 meaning "skip this file"). The index object resolves them: in place against the index
// root it serves, out of place against the restore destination. A job file or a test sets the index
// root; the metadata updates an in-place restore feeds back are recorded for inspection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CTqError.h"

class IDBBackup {
public:
    virtual ~IDBBackup();
    // Dummy path to the file's actual path on this host.
    virtual CTqError GetRestorePath(const std::string& dummyPath, std::string& actualPath, bool& skip) = 0;
    // Dummy path to its place below destDir.
    virtual CTqError GetOutOfPlaceRestorePath(const std::string& dummyPath, const std::string& destDir,
                                              std::string& destPath, bool& skip) = 0;
};

// The parsed form of a dummy path.
class RestoreFileDetail {
public:
    virtual ~RestoreFileDetail();
    CTqError ParseDummyFilePath(const std::string& dummyPath, bool& skip);
    int getFileType() const { return m_kind; }
    const std::string& getRelativePath() const { return m_relative; }

protected:
    int m_kind = -1;
    std::string m_relative;
};

class RestoreCloudFileDetail : public RestoreFileDetail {};

class CSolrIndexApi : public IDBBackup {
public:
    explicit CSolrIndexApi(const std::string& indexRoot);
    CTqError GetRestorePath(const std::string& dummyPath, std::string& actualPath, bool& skip) override;
    CTqError GetOutOfPlaceRestorePath(const std::string& dummyPath, const std::string& destDir,
                                      std::string& destPath, bool& skip) override;
    // Reads a restored metadata file back into the index.
    CTqError UpdateMetadata(const std::string& file, bool inPlace);
    const std::vector<std::string>& metadataUpdates() const { return m_updates; }
    // Makes every later metadata update answer this Win32-style code (0: updates work again), as an
    // index that refuses its metadata would.
    void failMetadataUpdates(int32_t code) { m_updateFailure = code; }

private:
    std::string m_root;
    std::vector<std::string> m_updates;
    int32_t m_updateFailure = 0;
};

class CSolrCloudApi : public CSolrIndexApi {
public:
    using CSolrIndexApi::CSolrIndexApi;
};
