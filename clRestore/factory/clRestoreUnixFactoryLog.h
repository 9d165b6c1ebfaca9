// Logging and path-safety helpers shared by the factory's source files.
#pragma once

#include <string>

#include "events/CLogWriterInterface.h"

struct RKFileHeader;

namespace fsrfactory {

// Log levels the factory writes at.
constexpr int LOG_ERR = -1;
constexpr int LOG_INFO = 1;

// true when some component of the path is exactly "..". Components are separated by '/', and in
// the name of a Windows or NetWare item (foreignName) by '\\' as well.
bool hasDotDotComponent(const std::string& path, bool foreignName = false);

// Whether the item of the header has a Windows or NetWare name.
bool isForeignName(const RKFileHeader* hdr);

// Refuses a name from the archive, the index or a mapping remainder that climbs out of its place.
void refuseDotDot(const std::string& path, const char* what, bool foreignName = false);

}  // namespace fsrfactory
