#include "objects/FsrObjectJob.h"

// Per thread: a writer thread finishing a small file keeps its own window.
thread_local fileRange_t fileRange;
