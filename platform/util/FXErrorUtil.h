#pragma once

#include <cstdint>
#include <string>

#include "CTqError.h"

// Builders and inspectors of CTqError values. Every builder answers a negative code:
//  - Win32 codes become HRESULTs 0x8007xxxx (a code that already has its top bit set is kept);
//  - errno values become 0x80F0xxxx;
//  - catalogue message identifiers keep their low 31 bits with the top bit set.
// The origin value is kept in the detail record, so IsErrNo and GetEventMessage answer exactly.
class FXErrorUtil {
public:
    static constexpr int32_t kFacilityWin32 = 0x7;
    static constexpr int32_t kFacilityErrNo = 0xF0;

    static CTqError ErrorWin32(const FXCodeLocation& location, int32_t code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CTqError ErrorErrNo(const FXCodeLocation& location, int errnoValue, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CTqError ErrorEventMessage(const FXCodeLocation& location, uint32_t messageId, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // True when the error was built from exactly this errno value.
    static bool IsErrNo(const CTqError& error, int errnoValue);
    // The catalogue message identifier the error was built with; 0 when it carries none.
    static uint32_t GetEventMessage(const CTqError& error);
    // The text the error was raised with (its first frame's), without code locations; "" when none.
    static std::string GetOriginText(const CTqError& error);

    static int32_t HResultFromWin32(int32_t code);
    static int32_t HResultFromErrNo(int errnoValue);
};
