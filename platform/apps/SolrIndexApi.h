// Solr index databases as the restore engine sees them.
//
// The archive names index files by dummy paths "/SolrIndex/<kind>/<relative path>" (kind a decimal
// number, 0 meaning "skip this file"). The index object resolves them: in place against the index
// root it serves, out of place against the restore destination. A job file or a test sets the index
// root; the metadata updates an in-place restore feeds back are recorded for inspection.
//
// The objects the engine creates for a job (the constructors with a client id) take the index root
// from the setting [Solr] dIndexRoot and append what they are asked, one line each, to "solr.log" in
// the folder [Solr] dRecordDir (when set):
//   INDEX client=<id>  |  CLOUD client=<id>  |  NODE <host name>  |  COLLECTIONS <folder> <count>
// A cloud object reads its collections from "SolrCollections.txt" (one collection a line) in the
// folder it is given.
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

class HBJobCtrlClient;

class CSolrIndexApi : public IDBBackup {
public:
    explicit CSolrIndexApi(const std::string& indexRoot);
    CSolrIndexApi(uint32_t clientId, const std::string& instance, const std::string& core, HBJobCtrlClient* jobCtrl,
                  bool throwOnError);
    uint32_t getClientId() const { return m_clientId; }
    CTqError GetRestorePath(const std::string& dummyPath, std::string& actualPath, bool& skip) override;
    CTqError GetOutOfPlaceRestorePath(const std::string& dummyPath, const std::string& destDir, std::string& destPath,
                                      bool& skip) override;
    // Reads a restored metadata file back into the index.
    CTqError UpdateMetadata(const std::string& file, bool inPlace);
    const std::vector<std::string>& metadataUpdates() const { return m_updates; }
    // Makes every later metadata update answer this Win32-style code (0: updates work again), as an
    // index that refuses its metadata would.
    void failMetadataUpdates(int32_t code) { m_updateFailure = code; }

protected:
    // Appends one line to the record folder's "solr.log".
    static void record(const std::string& line);

private:
    std::string m_root;
    std::vector<std::string> m_updates;
    int32_t m_updateFailure = 0;
    uint32_t m_clientId = 0;
};

class CSolrCloudApi : public CSolrIndexApi {
public:
    using CSolrIndexApi::CSolrIndexApi;
    CSolrCloudApi(uint32_t clientId, const std::string& instance, HBJobCtrlClient* jobCtrl, bool throwOnError);
    void SetNodeHostName(const std::string& host);
    const std::string& getNodeHostName() const { return m_node; }
    // Reads the collections listed in the folder; an error when they cannot be read.
    CTqError PopulateCollectionsInfo(const std::string& folder);
    const std::vector<std::string>& getCollections() const { return m_collections; }

private:
    std::string m_node;
    std::vector<std::string> m_collections;
};
