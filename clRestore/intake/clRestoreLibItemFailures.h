// What becomes of the current item when it cannot go on (bodies: clRestoreLibItemFailures.cpp):
// the pipeline loop and the buffer handlers call these, on the pipeline thread.
#ifndef CLRESTORE_CLRESTORELIBITEMFAILURES_H
#define CLRESTORE_CLRESTORELIBITEMFAILURES_H

#include <cstdint>
#include <string>

#include "FsrMessageIds.h"

#include "session/clRestoreLib.h"

class ClExceptError;

struct FclRestore::ItemFailures {
    FclRestore& s;

    // The standard failure of an object that cannot be made.
    void reportObjectAllocFailure();
    // A factory refusal (ClExceptError) while an item is handled: the item fails with its code.
    void failItemOnFactoryError(const ClExceptError& e, const char* step);
    // The current item's open failed: logged, a full disk handled, the object dropped.
    void failItemOpen();
    // An item whose end never came (a bad end, a read error of the archive, the next header, the
    // end of the stream): closed, its partial file removed, recorded as failed with code (and the
    // note after its text). Then everything the item set is forgotten, so nothing of it reaches the
    // next item.
    void failUnfinishedItem(const char* why, int code, const std::string& note = std::string(),
                            uint32_t cause = FSR_CAUSE_NONE);
};

#endif
