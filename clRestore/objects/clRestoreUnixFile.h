// Restore objects for regular files: FsRestoreFile and its Windows-stream and cache-database
// variants (declared in their own headers).
#pragma once

#include <string>

#include "fileio/HbLeafOpen.h"
#include "objects/clRestoreUnixObject.h"

class FsRestoreFile : public FsRestoreUnixObject {
public:
    FsRestoreFile(RKFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreFile() override;

    int openObject() override;
    int closeObject() override;

    // True when path names one of the two deny-list files: the name as given with runs of '/'
    // collapsed, its lexical normal form ("." and ".." resolved) and the form with the existing
    // parent directory resolved are compared.
    static bool isDenyListed(const std::string& path);

protected:
    // The open steps after the deny list and the base open; used by the subclasses too.
    int openCreated();
    // Transparent write access through the HSM library: 1 obtained, 0 open the file normally,
    // -1 the item failed (code set).
    int openTransparentHsm();
    // The HSM steps of a successful close (transparent close, finishing, stub writing): false when
    // one failed (code set).
    bool finishHsm();
    // Gives up a file the open made or kept: removes a file it made, gives a kept file back its
    // owner and mode, closes the descriptors and drops the hard-link record.
    void abandonOpenedFile(const HbLeafOpenInfo& opened);
};

// Process-wide: the message about skipped parent permission resets was logged.
extern bool bPrintOnce;
