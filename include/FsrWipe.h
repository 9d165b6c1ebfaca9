// Overwrites a secret (a password, mount credentials) held in a string before the string lets
// its memory go, so that it does not linger in freed memory.
#pragma once

#include <string.h>

#include <string>

inline void FsrWipeString(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}
