// Helpers of the job-parameter, source-path, results-file and restore-end handlers that other
// parts of the session use too.
#ifndef CLRESTORE_CLRESTORELIBPARAMS_H
#define CLRESTORE_CLRESTORELIBPARAMS_H

#include <cstddef>
#include <string>

#include "FsrRecords.h"
#include "factory/clRestoreSrcPaths.h"

// Lets the restart hook file be tried again (the once-per-process flag; tests of several jobs).
void FsrResetSkipPreventOverwriteOnce();

#endif
