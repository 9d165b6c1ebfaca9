#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CAutoMemory.h"

// Null-safe strcmp: a null pointer compares as "".
int Safe_strcmp(const char* a, const char* b);

// Counted string with a NUL-terminated buffer. c_str() is never null. Copyable; usable as a map key.
class CTqString {
public:
    CTqString() = default;
    CTqString(const char* s);                 // NOLINT: implicit like a text literal
    CTqString(const char* s, size_t length);  // takes at most `length` characters, stops at a NUL
    CTqString(const std::string& s);          // NOLINT
    explicit CTqString(int value);            // decimal text
    CTqString(const CTqString& other);
    CTqString(CTqString&& other) noexcept;
    CTqString& operator=(const CTqString& other);
    CTqString& operator=(CTqString&& other) noexcept;
    ~CTqString() = default;

    uint64_t Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    const char* c_str() const { return m_length == 0 ? "" : m_buffer.Ptr_const(); }
    operator const char*() const { return c_str(); }
    std::string str() const { return std::string(c_str(), static_cast<size_t>(m_length)); }

    // Appends `length` characters of `s` (fewer when a NUL comes first). Throws std::bad_alloc
    // when memory runs out.
    CTqString& Append(const char* s, size_t length);
    CTqString& operator+=(const char* s) {
        if (s) Append(s, std::char_traits<char>::length(s));
        return *this;
    }
    CTqString& operator+=(const CTqString& other) { return Append(other.c_str(), static_cast<size_t>(other.m_length)); }

    CTqString operator+(const CTqString& other) const;
    CTqString operator+(const char* s) const;

    bool operator<(const CTqString& other) const { return Safe_strcmp(c_str(), other.c_str()) < 0; }
    bool operator==(const CTqString& other) const { return Safe_strcmp(c_str(), other.c_str()) == 0; }
    bool operator!=(const CTqString& other) const { return !(*this == other); }
    bool operator==(const char* s) const { return Safe_strcmp(c_str(), s) == 0; }

    // Lower-cases ASCII letters in place.
    CTqString& ToLower();
    CTqString& ToUpper();

private:
    CAutoMemory<char> m_buffer;
    uint64_t m_length = 0;
};
