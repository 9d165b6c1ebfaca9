// The seek handlers' steps (bodies: clRestoreLibSeek.cpp), shared with the archive-file close
// (the proxy batch's last flush) and the seek decision (an entry it settles).
#ifndef CLRESTORE_CLRESTORELIBSEEK_H
#define CLRESTORE_CLRESTORELIBSEEK_H

#include <cstdint>

#include "session/clRestoreLib.h"

struct FclRestore::SeekSteps {
    FclRestore& s;

    bool restartSkipHolds();
    void seekWithoutOpenArchive(const char* failLine, const char* ignoreLine, int entries);
    bool SendSeekMarker(int count);
    // Records an item that is settled without being read (size as its size, stored size 0).
    void recordSettledItem(const char* path, int code, unsigned long long size);
    // Forwards the first `entries` entries of the proxy seek batch and empties the batch.
    bool flushProxySeekBatch(uint32_t entries);
    // A version-10 request (either form): its entries settled, batched or forwarded as base seeks.
    template <class Array>
    bool convertVersion10(Array* msg);
    // Asks the seek-decision object about one entry: false when it settled (recorded) the entry.
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10* entry);
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry);
};

#endif
