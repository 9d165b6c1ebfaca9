/*
 * Builds errors from Win32 codes, errno values and message identifiers, and reads their origin
 * back. Each public builder formats its text, maps its value to a negative 32-bit code and calls
 * Build, which records the kind and the unmapped value. IsErrNo and GetEventMessage test the kind
 * before the value, because equal numbers from different sources mean different things.
 */
#include "util/FXErrorUtil.h"

#include <cstdarg>
#include <cstring>

#include "util/FXErrorPrivate.h"
#include "util/FXString.h"

namespace {

CTqError Build(const FXCodeLocation& location, int32_t code, FXErrorPrivate::EKind kind, int64_t origin,
               std::string text) {
    auto detail = std::make_shared<FXErrorPrivate>(kind, origin);
    FXErrorPrivate::Frame frame;
    frame.file = location.m_file ? location.m_file : "";
    frame.function = location.m_function ? location.m_function : "";
    frame.line = location.m_line;
    frame.text = std::move(text);
    detail->AddFrame(std::move(frame));
    return CTqError(code, std::move(detail));
}

std::string ErrnoText(int value) {
    char buffer[256] = {0};
    // GNU strerror_r may answer a static text instead of filling the buffer.
    const char* text = strerror_r(value, buffer, sizeof(buffer));
    return text ? text : "";
}

}  // namespace

// Code 5 becomes 0x80070005. Only the low 16 bits survive, so 0x10005 gives the same result; 0
// becomes 0x80070000, which is still negative.
int32_t FXErrorUtil::HResultFromWin32(int32_t code) {
    if (code < 0) return code;
    return static_cast<int32_t>(0x80000000u | (static_cast<uint32_t>(kFacilityWin32) << 16) |
                                (static_cast<uint32_t>(code) & 0xFFFFu));
}

// ENOENT, 2 on Linux, becomes 0x80F00002.
int32_t FXErrorUtil::HResultFromErrNo(int errnoValue) {
    return static_cast<int32_t>(0x80000000u | (static_cast<uint32_t>(kFacilityErrNo) << 16) |
                                (static_cast<uint32_t>(errnoValue) & 0xFFFFu));
}

CTqError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::VFormat(format, args);
    va_end(args);
    return Build(location, HResultFromWin32(code), FXErrorPrivate::eKindWin32, code, std::move(text));
}

// errnoValue is passed by value, so formatting cannot disturb it. The system's text follows after
// a colon, or stands alone when the format gives nothing.
CTqError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int errnoValue, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::VFormat(format, args);
    va_end(args);
    if (!text.empty()) text += ": ";
    text += ErrnoText(errnoValue);
    return Build(location, HResultFromErrNo(errnoValue), FXErrorPrivate::eKindErrNo, errnoValue, std::move(text));
}

CTqError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& location, uint32_t messageId, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::VFormat(format, args);
    va_end(args);
    // Identifiers 0x10 and 0x80000010 share one code here; the origin value keeps them apart.
    return Build(location, static_cast<int32_t>(messageId | 0x80000000u), FXErrorPrivate::eKindEventMessage, messageId,
                 std::move(text));
}

bool FXErrorUtil::IsErrNo(const CTqError& error, int errnoValue) {
    const auto& detail = error.GetDetail();
    if (!error.IsError() || !detail || detail->Kind() != FXErrorPrivate::eKindErrNo) return false;
    // The origin is compared rather than the code, which holds just 16 bits of the value.
    return detail->OriginValue() == errnoValue;
}

// Frames may lack a text, so the search goes on to the first that has one.
std::string FXErrorUtil::GetOriginText(const CTqError& error) {
    const auto& detail = error.GetDetail();
    if (!detail) return std::string();
    for (const FXErrorPrivate::Frame& f : detail->Frames())
        if (!f.text.empty()) return f.text;
    return std::string();
}

uint32_t FXErrorUtil::GetEventMessage(const CTqError& error) {
    const auto& detail = error.GetDetail();
    if (!detail || detail->Kind() != FXErrorPrivate::eKindEventMessage) return 0;
    return static_cast<uint32_t>(detail->OriginValue());
}
