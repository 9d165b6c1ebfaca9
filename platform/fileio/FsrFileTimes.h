// Whole-second access and modification times in the form utimensat and futimens take.
#pragma once

#include <sys/stat.h>
#include <time.h>

inline void FsrWholeSecondTimes(time_t atime, time_t mtime, struct timespec (&ts)[2]) {
    ts[0].tv_sec = atime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = mtime;
    ts[1].tv_nsec = 0;
}

// A modification time before any archived one (the access time left as it is), for an item a job
// could not finish: a rerun under the default rule then takes it for older and restores it.
inline void FsrBeforeAnyArchivedTimes(struct timespec (&ts)[2]) {
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = 0;
    ts[1].tv_nsec = 0;
}
