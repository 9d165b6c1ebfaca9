// What the snapshot revert keeps for the job (steps: modes/clRestoreLibRevert.h): a revert that
// replaces the restore of the open archive file waits (pending) for the controller to ask for that
// archive file whole, with the open request it answered (archive). The process thread alone
// writes and reads both: the open arms them, the request queue settles them.
#ifndef CLRESTORE_CLRESTORELIBREVERTSTATE_H
#define CLRESTORE_CLRESTORELIBREVERTSTATE_H

#include "FsrRecords.h"

struct FsrRevertState {
    bool pending = false;
    FSROpenArchive archive;
};

#endif
