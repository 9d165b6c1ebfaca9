/*
 * Compares, splits, formats, searches and edits std::string values without shared state. The
 * editing helpers change their argument in place and report through the return value whether, or
 * how often, something changed; CopyAndReplaceAll runs ReplaceAll on a copy instead. Format only
 * gathers its arguments and leaves the work to VFormat.
 */
#include "util/FXString.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

int FXString::CompareLeftNoCase(const std::string& s, const std::string& prefix) {
    // A string shorter than the prefix cannot begin with it, so it gets a fixed non-zero answer;
    // an empty prefix matches everything.
    if (s.length() < prefix.length()) return -1;
    return strncasecmp(s.c_str(), prefix.c_str(), prefix.length());
}

bool FXString::MatchRightNoCase(const std::string& s, const std::string& suffix) {
    if (s.length() < suffix.length()) return false;
    return strncasecmp(s.c_str() + (s.length() - suffix.length()), suffix.c_str(), suffix.length()) == 0;
}

size_t FXString::Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces,
                       int /*flags*/) {
    // Clearing comes first, so `text` must not be an element of `pieces`.
    pieces.clear();
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces.size();
    }
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, at - start));
        // May equal the text's length: for "a," split at "," start becomes 2, the next search
        // finds nothing and substr(2) adds the final empty piece.
        start = at + delimiter.length();
    }
    return pieces.size();
}

std::string FXString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = VFormat(format, args);
    va_end(args);
    return out;
}

std::string FXString::VFormat(const char* format, va_list args) {
    // A null format and a formatting error both come back as an empty string.
    if (!format) return std::string();
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass works on its own copy and `args` stays
    // good for the second.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    // `needed` leaves out the terminator: 255 characters still fit the small buffer, while 256
    // take the second pass with 257 bytes.
    if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, static_cast<size_t>(needed));
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    va_copy(copy, args);
    const int written = std::vsnprintf(&out[0], out.size(), format, copy);
    va_end(copy);
    // Cuts off the extra byte that held the terminator, so the string's length is that of the
    // text.
    out.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), out.size() - 1));
    return out;
}

size_t FXString::FindStringPos(const std::string& s, const std::string& what, bool noCase, size_t start) {
    if (!noCase) return s.find(what, start);
    // Checking start first keeps the subtraction from wrapping around. An empty `what` is found at
    // `start` itself, as with std::string::find.
    if (start > s.length() || what.length() > s.length() - start) return std::string::npos;
    for (size_t i = start; i + what.length() <= s.length(); ++i)
        if (strncasecmp(s.c_str() + i, what.c_str(), what.length()) == 0) return i;
    return std::string::npos;
}

bool FXString::RemoveLeft(std::string& s, const std::string& prefix) {
    // An empty prefix would compare equal; turning it away keeps true meaning that something was
    // removed.
    if (prefix.empty() || CompareLeft(s, prefix) != 0) return false;
    s.erase(0, prefix.length());
    return true;
}

bool FXString::RemoveRight(std::string& s, const std::string& suffix) {
    if (suffix.empty() || !MatchRight(s, suffix)) return false;
    s.erase(s.length() - suffix.length());
    return true;
}

void FXString::TrimRight(std::string& s, const std::string& chars) {
    const size_t keep = s.find_last_not_of(chars);
    // When every character is in `chars` there is nothing to keep, and the whole string goes.
    s.erase(keep == std::string::npos ? 0 : keep + 1);
}

void FXString::TrimLeft(std::string& s, const std::string& chars) {
    s.erase(0, s.find_first_not_of(chars) == std::string::npos ? s.length() : s.find_first_not_of(chars));
}

size_t FXString::ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return 0;
    size_t count = 0;
    // The search resumes behind the inserted text, so a replacement containing `from` cannot loop:
    // "aba" with "a" to "aa" becomes "aabaa", count 2.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.length())) {
        s.replace(at, from.length(), to);
        ++count;
    }
    return count;
}

std::string FXString::CopyAndReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
    std::string out(s);
    ReplaceAll(out, from, to);
    return out;
}
