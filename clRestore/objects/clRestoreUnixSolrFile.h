// FSRestoreSolrDBFile: a regular file of a Solr index-database restore. It is restored like any
// regular file; when an in-place index restore has written an index metadata file, the file is fed
// back to the session's index object and then removed from the destination.
#pragma once

#include "CTqError.h"
#include "objects/clRestoreUnixFile.h"

class FSRestoreSolrDBFile : public FsRestoreFile {
public:
    // header: the session's header of the item (not owned, valid until the item ends).
    FSRestoreSolrDBFile(RKFileHeader* header, FsrObjectJob* factory);

    // 1 success, 0 failure: the regular-file close, then the metadata update of in-place index
    // restores. A failed update fails the close; the item's error code is left as it is.
    int closeObject() override;

    // Feeds a restored index metadata file to the index object and removes it.
    virtual CTqError CheckAndUpdateMetadata();

private:
    RKFileHeader* _solrHeader;
};
