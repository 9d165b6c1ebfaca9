/*
 * Splits an option string into a keyword map once, at construction, and answers typed lookups from
 * that map. The numeric getters go through getOption and toLong, then apply their own range.
 */
#include "options/CExtendedOptions.h"

#include <cerrno>
#include <cstdlib>

CExtendedOptions::CExtendedOptions(const std::string& s) {
    size_t pos = 0;
    while ((pos = s.find(";#", pos)) != std::string::npos) {
        pos += 2;
        size_t eq = s.find('=', pos);
        if (eq == std::string::npos) return;
        std::string key = s.substr(pos, eq - pos);
        if (eq + 1 >= s.size() || s[eq + 1] != '"') return;
        size_t close = s.find('"', eq + 2);
        if (close == std::string::npos) return;
        // For ;#a="1" the "=" is at 3 and the closing quote at 6, so the value is the one
        // character at 5. The scan resumes after that quote, so a ";#" inside a value starts no
        // entry.
        m_values.emplace(key, s.substr(eq + 2, close - eq - 2));
        pos = close + 1;
    }
}

std::string CExtendedOptions::getOption(const std::string& keyword) const {
    auto it = m_values.find(keyword);
    return it == m_values.end() ? std::string() : it->second;
}

namespace {
bool toLong(const std::string& v, long long& out) {
    if (v.empty()) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(v.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}
}  // namespace

int CExtendedOptions::getOptionAsInt(const std::string& keyword) const {
    long long v = 0;
    // The wider type lets out-of-range values be seen and read as 0 instead of being truncated.
    if (!toLong(getOption(keyword), v) || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

unsigned int CExtendedOptions::getOptionAsUInt(const std::string& keyword) const {
    long long v = 0;
    if (!toLong(getOption(keyword), v) || v < 0 || v > UINT32_MAX) return 0;
    return static_cast<unsigned int>(v);
}
