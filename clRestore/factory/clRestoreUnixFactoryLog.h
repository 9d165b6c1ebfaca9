// Logging and path-safety helpers shared by the factory's source files.
#pragma once

#include <string>

#include "events/CLogWriterInterface.h"

namespace fsrfactory {

// Log levels the factory writes at.
constexpr int LOG_ERR = -1;
constexpr int LOG_INFO = 1;

// true when some component of the path (either separator) is exactly "..".
bool hasDotDotComponent(const std::string& path);

// Refuses a name from the archive, the index or a mapping remainder that climbs out of its place.
void refuseDotDot(const std::string& path, const char* what);

}  // namespace fsrfactory
