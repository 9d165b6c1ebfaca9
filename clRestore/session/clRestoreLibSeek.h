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
};

#endif
