// The results file's steps (bodies: clRestoreLibResultsFile.cpp), shared with the job parameters
// (the results store is made there) and the ends of the job (what is held is written out).
#ifndef CLRESTORE_CLRESTORELIBRESULTSFILE_H
#define CLRESTORE_CLRESTORELIBRESULTSFILE_H

#include "session/clRestoreLib.h"

struct FclRestore::ResultsFileSteps {
    FclRestore& s;

    // Opens the raw results file under the job's results folder, with its first line.
    void openRawResultsFile(const char* firstLineFormat);
    // Writes out the result lines still held in memory (on a stop and a fatal stop).
    void flushResultsFile();
    // Sets or drops (deleting the old one) the results store under the results lock, since a stop
    // on another thread may flush it at any time.
    void replaceResultsStore(StoreResults* store);
    // The sync restore's marker in the store's results folder, made new.
    void remakeSyncMarker(StoreResults& store);
};

#endif
