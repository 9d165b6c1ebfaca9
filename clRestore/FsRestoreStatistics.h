// The job statistics live in clRestoreGen.h; this name is kept for the session's includes.
#ifndef CLRESTORE_FSRESTORESTATISTICS_H
#define CLRESTORE_FSRESTORESTATISTICS_H

#include "clRestoreGen.h"

#endif
