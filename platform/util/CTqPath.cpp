/*
 * Joins paths in a copy and detects links with lstat; an empty or unexaminable path is no link.
 */
#include "util/CTqPath.h"

#include <sys/stat.h>

#include "util/FXPath.h"

std::string CTqPath::Append(const std::string& first, const std::string& second) {
    std::string out(first);
    FXPath::Append(out, second);
    return out;
}

bool CTqPath::IsLink(const std::string& path) {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
