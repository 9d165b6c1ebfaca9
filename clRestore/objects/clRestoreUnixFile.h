// Restore objects for regular files: FsRestoreFile and its Windows-stream and cache-database
// variants (declared in their own headers).
#pragma once

#include <string>

#include "fileio/HbLeafOpen.h"
#include "objects/clRestoreUnixObject.h"

class FsRestoreFile : public FsRestoreUnixObject {
public:
    FsRestoreFile(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreFile() override;

    int openObject() override;
    int closeObject() override;

    // True when path names one of the two deny-list files: the name as given with runs of '/'
    // collapsed, its lexical normal form ("." and ".." resolved) and the form with the existing
    // parent directory resolved are compared.
    static bool isDenyListed(const std::string& path);

    // Outcomes of completeDeferredCreate.
    // kNoDescriptor: no descriptor could be had on a thread that cannot give held ones back
    // (FsrCanRelieveDescriptors): nothing was done, and the create waits for the item's turn.
    enum DeferredCreate { kCreated, kCreateFailed, kOwnerFailed, kSomethingThere, kNoDescriptor };
    // The deferred create (see wantDeferredCreate): a staged file in the directory the open
    // walked to, then the planned owner and mode through the new descriptor. It touches nothing
    // the session shares, so a writer thread may run it. kSomethingThere: a name appeared since
    // the existence check and nothing was done (openDeferredAsUsual follows). The code is set on
    // a failure; kOwnerFailed leaves the file to abandonDeferredCreate.
    // With lookFirst the name is looked at first (kSomethingThere when taken) and a name taken
    // by the close is replaced; without, the close leaves a name taken by then as it is
    // (nameTakenAtPlacement), for openDeferredAsUsual in the item's turn.
    DeferredCreate completeDeferredCreate(bool lookFirst = false);
    // The session's open for an item whose create found a name in the way: what is there is
    // opened or replaced as the open does, then the planned owner and mode; false on failure
    // (code set, nothing left behind).
    bool openDeferredAsUsual();
    // Removes the file completeDeferredCreate made and closes it (kOwnerFailed).
    void abandonDeferredCreate();
    // The HSM finishing a close passed on (leaveHsmStepToSession); false when it failed.
    bool finishPendingHsm();

protected:
    // openObject and closeObject without the container bookkeeping.
    int openFileItem();
    int closeFileItem();
    // A container item of an extent-based restore is settled (opened and failed, or closed):
    // what the job did with it, for the extents that follow it.
    void noteContainerSettled(bool closed, int result);
    // An extent written into a container kept apart from its name: counted in, and the last one
    // puts the container in place; one that failed gives the container up. The extent's result
    // waits with the container's until then (result becomes 0 when the placement fails).
    void noteExtentSettled(int& result);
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
    // Empties a file that was there before the open (made ones are empty); on failure the item
    // fails and the file is given up (abandonOpenedFile).
    bool truncateKeptFile(const HbLeafOpenInfo& opened);
    // A failed create or open of the file for writing: logged, and the item's code set.
    void setCreateFailure(int err);
};

// Process-wide: the message about skipped parent permission resets was logged.
extern bool bPrintOnce;
