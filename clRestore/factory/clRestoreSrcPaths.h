// The job's source-path table as the session and the object factory look it up.
#ifndef CLRESTORE_CLRESTORESRCPATHS_H
#define CLRESTORE_CLRESTORESRCPATHS_H

#include <cstddef>
#include <string>

#include "FsrRecords.h"

// Entries this long stand for their parent directory in the factory's sort comparators. They
// never do in the decision whether an item was asked for.
constexpr size_t kFsrLongSrcPathLen = 960;

// The source path that covers path (at or below it, whole components): the one with the most
// components that matches, whatever the table's order (on a tie the longer text, then the first).
// Components are compared as the factory's comparators see them: one leading '/' is dropped,
// repeated '/' count as one, a trailing '/' adds none. Every entry is matched whole, whatever its
// length. Null when none covers path.
const FSRSrcPath* FsrFindCoveringSrcPath(const FSRSrcPath* table, size_t count, const std::string& path,
                                         bool caseSensitive);

// A source path strictly below path (path's components lead its own, and it has more): the one
// with the fewest components, else null. An item whose header holds only an ancestor of its name
// may still be asked for when there is one.
const FSRSrcPath* FsrFindSrcPathBelow(const FSRSrcPath* table, size_t count, const std::string& path,
                                      bool caseSensitive);

#endif
