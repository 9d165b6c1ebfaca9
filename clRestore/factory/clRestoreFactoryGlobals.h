// Process-wide values that belong with the restore-object factory.
#pragma once

#include <map>
#include <string>

#include "FsrRecords.h"

// Byte range of the item being restored (mapped restores); reset for every item.
extern thread_local fileRange_t fileRange;
// Byte ranges of mapped source paths, from the job's map file.
extern std::map<std::string, fileRange_t> fileRangeMap;
// Directories the restore created while ownership is preserved.
extern std::map<std::string, bool> g_dirMap;
// Ownership of created directories is kept (setting nPreserveOwnership of an impersonated restore).
extern bool g_preserveOwnership;
