// Names of extent items: a large file (the container file) is backed up as a series of extent
// items, each named by the container's path and the extent's number.
//
// Naming rule of this platform: "<container path>/<extent number>", the number in decimal
// without sign or leading "+". The container name handed back keeps the "/" that separates it
// from the number, so callers trim it (as they do for any container name).
#pragma once

#include <cstdint>
#include <string>

class ExtentNameConverter {
public:
    // Splits an extent item's path into the container name (up to and including the last '/')
    // and the extent number. False (outputs untouched) when the last component is not a decimal
    // number or the path has no '/'.
    static bool GetFileNameAndExtentNumber(const std::string& extentPath, std::string& fileName,
                                           uint64_t& extentNumber);
    // The extent item's path of a container and an extent number.
    static std::string MakeExtentName(const std::string& containerPath, uint64_t extentNumber);
};
