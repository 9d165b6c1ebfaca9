// The snapshot revert's steps (bodies: clRestoreLibRevert.cpp), called by the archive-file open
// and close and by the request queue while a revert waits; its state: clRestoreLibRevertState.h.
#ifndef CLRESTORE_CLRESTORELIBREVERT_H
#define CLRESTORE_CLRESTORELIBREVERT_H

#include "FsrRecords.h"
#include "session/clRestoreLib.h"

struct FclRestore::RevertSteps {
    FclRestore& s;

    // Database snapshot revert before an open: 0 when the open may go on (reverted false) or the
    // revert was done (reverted true); non-zero when the check could not be made.
    int CheckAndDoRevertForDB(FSROpenArchive* msg, bool& reverted);
    // What the pending revert waits for: the request for the whole archive file reverts (false
    // when the revert failed and the job stops); a selection of items or a close without either
    // fails the job with nothing reverted.
    bool RevertPendingArchive();
    void refuseRevert(const char* why);
};

#endif
