// Process-wide values that belong with the restore-object factory.
#pragma once

#include <map>
#include <string>

#include "FsrRecords.h"
#include "objects/FsrObjectJob.h"  // fileRange

// Byte ranges of mapped source paths, from the job's map file.
extern std::map<std::string, fileRange_t> fileRangeMap;
