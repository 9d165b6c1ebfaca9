#pragma once

#include <string>

// Path helpers of the utility library.
class CTqPath {
public:
    // The first text, one '/', then the second (see FXPath::Append for how separators merge).
    static std::string Append(const std::string& first, const std::string& second);
    // True when the path itself (not followed) is a symbolic link.
    static bool IsLink(const std::string& path);
};
