// The name of the AppleDouble companion file of a restored macOS file: "._" before the file's
// own name, in the same directory.
#pragma once

#include <string>

inline std::string HB_DFMF_NAME(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return "._" + path;
    return path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
}
