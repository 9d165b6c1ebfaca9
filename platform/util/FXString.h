#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// Static helpers over std::string.
class FXString {
public:
    // 0 when `s` begins with `prefix` (compared over the prefix's length), else non-zero.
    static int CompareLeft(const std::string& s, const std::string& prefix) {
        return s.compare(0, prefix.length(), prefix);
    }
    static int CompareLeftNoCase(const std::string& s, const std::string& prefix);
    // True when `s` ends with `suffix`; false when the suffix is longer.
    static bool MatchRight(const std::string& s, const std::string& suffix) {
        return s.length() >= suffix.length() && s.compare(s.length() - suffix.length(), suffix.length(), suffix) == 0;
    }
    static bool MatchRightNoCase(const std::string& s, const std::string& suffix);

    // Splits `text` at every occurrence of `delimiter` into `pieces` (cleared first) and answers the
    // count. Empty pieces are kept with either flag value (0 or 1): "/a//b/" gives "", "a", "", "b", "".
    // An empty delimiter gives the whole text as one piece.
    static size_t Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces,
                        int flags = 0);

    // printf-style formatting into a string of whatever length the text needs.
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::string VFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

    // Position of the first `what` in `s` at or after `start`; std::string::npos when absent.
    static size_t FindStringPos(const std::string& s, const std::string& what, bool noCase = false, size_t start = 0);

    // Removes one `prefix` from the front / one `suffix` from the end; true when something was removed.
    static bool RemoveLeft(std::string& s, const std::string& prefix);
    static bool RemoveRight(std::string& s, const std::string& suffix);
    // Removes every trailing / leading character that is in `chars`.
    static void TrimRight(std::string& s, const std::string& chars = " \t\r\n");
    static void TrimLeft(std::string& s, const std::string& chars = " \t\r\n");

    // Replaces every `from` with `to`, scanning forward past each replacement; answers the count.
    // An empty `from` replaces nothing.
    static size_t ReplaceAll(std::string& s, const std::string& from, const std::string& to);
    static std::string CopyAndReplaceAll(const std::string& s, const std::string& from, const std::string& to);
};
