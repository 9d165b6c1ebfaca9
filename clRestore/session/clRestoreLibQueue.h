// The request queue's steps (bodies: clRestoreLibQueue.cpp); the receive loop and the session's
// end free requests with releaseQueuedMsg as well.
#ifndef CLRESTORE_CLRESTORELIBQUEUE_H
#define CLRESTORE_CLRESTORELIBQUEUE_H

#include <cstdint>
#include <functional>
#include <memory>

#include "session/clRestoreLib.h"

struct FclRestore::QueueSteps {
    FclRestore& s;
    using OwnedMsg = std::unique_ptr<FclRestoreMsg, std::function<void(FclRestoreMsg*)>>;

    // The steps of processRestoreMsgs.
    void endErrorReportWaitAfterTimeout();
    // One pass while seek forwarding is held: a stop ends the hold, the restore head is kept
    // alive, and the hold ends once seeks may be sent again.
    void holdPass(int& holdPasses);
    // The request at the queue's head, taken under the queue lock into owned: 1, -1 when there
    // is none yet, 0 when the lock failed (the thread ends).
    int takeNext(OwnedMsg& owned);
    // The requests the process thread serves itself (handled set), beside the archive-open answer.
    void handleHere(FclRestoreMsg* msg, bool& handled);
    // The controller's answer to a read-error report, and its wait for the archive file's close.
    void answerErrorReport(FclRestoreMsg* msg);
    void waitArchiveClosed();
    // Hands a request to the handler of its type.
    void dispatchMsg(FclRestoreMsg* msg);
    // Frees a request taken off the queue (or never queued) with its payload.
    void releaseQueuedMsg(FclRestoreMsg* msg);
};

// A request that names items for the restore head to read (every seek form, snapshot-source
// paths): what a controller stop ends.
bool FsrIsSeekRequest(uint64_t type);

#endif
