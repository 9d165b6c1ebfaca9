#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EErrorOutputFormat.h"

class FXErrorPrivate;

// Where an error was raised or passed through: source file, full function signature and line.
// The pointers are expected to be string literals (__FILE__, __PRETTY_FUNCTION__).
class FXCodeLocation {
public:
    FXCodeLocation(const char* file, const char* function, int32_t line)
        : m_file(file), m_function(function), m_line(line) {}
    ~FXCodeLocation() {}

    const char* m_file;
    const char* m_function;
    int32_t m_line;
};

#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Result value of newer operations. A negative code is an error; 0 and positive codes are not.
// Copies share the detail record, so a frame pushed through one copy shows in all of them.
class CTqError {
public:
    CTqError() : m_code(0) {}
    explicit CTqError(int32_t code) : m_code(code) {}
    CTqError(int32_t code, std::shared_ptr<FXErrorPrivate> detail) : m_code(code), m_detail(std::move(detail)) {}
    CTqError(const CTqError&) = default;
    CTqError& operator=(const CTqError&) = default;
    ~CTqError() = default;

    static CTqError Success() { return CTqError(); }

    bool IsError() const { return m_code < 0; }
    int32_t GetCode() const { return m_code; }
    const std::shared_ptr<FXErrorPrivate>& GetDetail() const { return m_detail; }

    // Adds a frame (code location, optionally a text) and returns this error.
    CTqError& Push(const FXCodeLocation& location);
    CTqError& Push(const FXCodeLocation& location, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::string AsString() const;
    std::string AsString(EErrorOutputFormat format) const;

private:
    int32_t m_code;
    std::shared_ptr<FXErrorPrivate> m_detail;
};
