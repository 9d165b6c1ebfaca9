#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bounded string copies in the safe-string style; results are HRESULT-style 32-bit codes.
constexpr int32_t STRSAFE_S_OK = 0;
constexpr int32_t STRSAFE_E_INVALID_PARAMETER = static_cast<int32_t>(0x80070057u);
constexpr int32_t STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);
constexpr size_t STRSAFE_MAX_CCH = 0x7FFFFFFF;

// NOLINTNEXTLINE(bugprone-reserved-identifier): the given name, kept as the interfaces spell it
int _strnicmp(const char* a, const char* b, size_t n);

// STRSAFE_E_INVALID_PARAMETER when `size` is 0 or above `max` (or `dest` is null); else 0.
int32_t StringValidateDestA(const char* dest, size_t size, size_t max);

// Copies from `src` while room remains, `maxCopy` is not used up and the source has not ended.
// When the room ran out the last character is taken back and STRSAFE_E_INSUFFICIENT_BUFFER is
// answered. The destination is always NUL-terminated; `newLength` (when given) gets the characters
// kept. `size` must be at least 1. A null `src` copies nothing.
int32_t StringCopyWorkerA(char* dest, size_t size, size_t* newLength, const char* src, size_t maxCopy);

// Validates (size 1..STRSAFE_MAX_CCH) and copies; nothing is written when validation fails.
int32_t StringCbCopyA(char* dest, size_t size, const char* src);

// The calling thread's kernel thread id (the owner id the lock classes record).
uint32_t GetCurrentThreadId();

// The name with every CR written as "<CR>" and every LF as "<LF>", so a result line built from it
// never holds a raw line break. A null name gives "".
std::string restoreOutTranslate(const char* name);
// The same text appended to out (no string of its own per call).
void restoreOutTranslateAppend(std::string& out, const char* name);

// Copy of a NUL-terminated string in a malloc'ed buffer with 20 spare zero bytes after it; null for
// a null argument or when memory runs out. Free with free().
char* myStrdup(const char* s);

namespace hbcast {
// Marks a value passed to printf-style logging as the given integer type; the value is unchanged.
template <typename To, typename From>
inline To lu(From v) {
    return static_cast<To>(v);
}
}  // namespace hbcast
