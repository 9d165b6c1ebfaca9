/*
 * Builds, copies and grows counted strings, with Append as the one place that allocates memory and
 * writes the terminator. The copying constructors and the + operators end up there, while the
 * moves only exchange buffers. m_length leaves out the NUL, and a string that never received a
 * character has no buffer at all, which is why c_str() looks at the length first.
 */
#include "CTqString.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

int Safe_strcmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

CTqString::CTqString(const char* s) {
    if (s) Append(s, std::strlen(s));
}

CTqString::CTqString(const char* s, size_t length) {
    if (s) Append(s, length);
}

CTqString::CTqString(const std::string& s) { Append(s.c_str(), s.size()); }

CTqString::CTqString(int value) {
    // The longest int text, -2147483648, takes 11 characters and a NUL, so it is never cut.
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "%d", value);
    Append(text, static_cast<size_t>(n));
}

CTqString::CTqString(const CTqString& other) { Append(other.c_str(), static_cast<size_t>(other.m_length)); }

CTqString::CTqString(CTqString&& other) noexcept : m_length(other.m_length) {
    m_buffer.Swap(other.m_buffer);
    // c_str() reads the buffer whenever the length is not zero, so a stale length here would make
    // the emptied source return null.
    other.m_length = 0;
}

CTqString& CTqString::operator=(const CTqString& other) {
    if (this != &other) {
        // Copying before touching this object means that a failed allocation throws with the old
        // text still in place.
        CTqString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CTqString& CTqString::operator=(CTqString&& other) noexcept {
    if (this != &other) {
        m_buffer.Release();
        m_buffer.Swap(other.m_buffer);
        m_length = other.m_length;
        other.m_length = 0;
    }
    return *this;
}

CTqString& CTqString::Append(const char* s, size_t length) {
    if (!s || length == 0) return *this;
    // Cutting at the first NUL keeps m_length equal to what strlen, and so the comparisons, see.
    const size_t add = strnlen(s, length);
    if (add == 0) return *this;
    const uint64_t current = m_length;
    // The extra 1 reserves the terminator, so the sum below cannot wrap.
    if (add > std::numeric_limits<uint64_t>::max() - current - 1) throw std::bad_alloc();
    const uint64_t needed = current + add + 1;
    // `s` may point into our own buffer: the old buffer stays alive until the copy is done.
    CAutoMemory<char> grown;
    if (needed > m_buffer.AllocatedSize()) {
        // Grow geometrically so repeated appends stay linear.
        uint64_t capacity = m_buffer.AllocatedSize() * 2;
        // Doubling alone fails from an empty buffer or for a long addition. Five characters into
        // an empty string allocate 6 bytes; two more need 8 and get 12.
        if (capacity < needed) capacity = needed;
        if (!grown.Allocate(capacity)) throw std::bad_alloc();
        if (current) std::memcpy(grown.Ptr(), m_buffer.Ptr_const(), static_cast<size_t>(current));
        m_buffer.Swap(grown);
    }
    char* p = m_buffer.Ptr();
    std::memmove(p + current, s, add);
    p[current + add] = '\0';
    m_length = current + add;
    return *this;
}

CTqString CTqString::operator+(const CTqString& other) const {
    CTqString out(*this);
    out += other;
    return out;
}

CTqString CTqString::operator+(const char* s) const {
    CTqString out(*this);
    out += s;
    return out;
}

CTqString& CTqString::ToLower() {
    char* p = m_buffer.Ptr();
    // p is null for a string without a buffer. The cast to unsigned char matters because tolower
    // is undefined for negative values other than EOF.
    for (uint64_t i = 0; p && i < m_length; ++i)
        p[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
    return *this;
}

CTqString& CTqString::ToUpper() {
    char* p = m_buffer.Ptr();
    for (uint64_t i = 0; p && i < m_length; ++i)
        p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
    return *this;
}
