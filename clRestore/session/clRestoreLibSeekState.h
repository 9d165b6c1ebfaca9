// What the seek handling keeps for the whole job (bodies: clRestoreLibSeek.cpp,
// clRestoreLibSeekDecision.cpp): the running count of entries and snapshot paths received while an
// archive file was open, the restart skip's mark, and the seek-decision object, which the process
// thread alone writes and reads (the source-path handler sets the mark; the seek handlers and the
// archive-file open the rest; the session's end destroys the object); and whether a failed seek
// fails the job, set at start-up and by the parameters, read by the pipeline thread too (atomic).
#ifndef CLRESTORE_CLRESTORELIBSEEKSTATE_H
#define CLRESTORE_CLRESTORELIBSEEKSTATE_H

#include <atomic>

class SeekDecisionFactoryObj;

struct FsrSeekState {
    long long currentFileNumber = 0;
    long long restartFileNumber = 0;
    SeekDecisionFactoryObj* decision = nullptr;  // owned
    std::atomic<int> failOnSeekFailure{0};
};

#endif
