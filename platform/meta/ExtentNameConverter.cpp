/*
 * Splits an extent path at its last slash and builds such paths, so that a name made here splits
 * back into its number.
 */
#include "meta/ExtentNameConverter.h"

#include <cerrno>
#include <cstdlib>

bool ExtentNameConverter::GetFileNameAndExtentNumber(const std::string& extentPath, std::string& fileName,
                                                     uint64_t& extentNumber) {
    size_t slash = extentPath.rfind('/');
    // Refuses a trailing slash too, so digits is never empty below.
    if (slash == std::string::npos || slash + 1 >= extentPath.size()) return false;
    std::string digits = extentPath.substr(slash + 1);
    // The largest 64-bit value, 18446744073709551615, has 20 digits; a larger number of that
    // length is caught by ERANGE.
    if (digits.size() > 20) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    unsigned long long n = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    fileName = extentPath.substr(0, slash + 1);
    extentNumber = n;
    return true;
}

std::string ExtentNameConverter::MakeExtentName(const std::string& containerPath, uint64_t extentNumber) {
    std::string name = containerPath;
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name + "/" + std::to_string(extentNumber);
}
