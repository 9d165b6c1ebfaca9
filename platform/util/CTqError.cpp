/*
 * Adds location and text frames to an error and renders the error as text. Push appends to a
 * detail record that copies of the error share, creating one when the error has only a code.
 * AsString takes a copy of the frames and formats them oldest first, in one of three layouts.
 */
#include "CTqError.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "util/FXErrorPrivate.h"
#include "util/FXString.h"

namespace {

// A std::string must not be built from a null pointer, so missing names become empty texts.
FXErrorPrivate::Frame MakeFrame(const FXCodeLocation& location, std::string text) {
    FXErrorPrivate::Frame frame;
    frame.file = location.m_file ? location.m_file : "";
    frame.function = location.m_function ? location.m_function : "";
    frame.line = location.m_line;
    frame.text = std::move(text);
    return frame;
}

const char* KindName(FXErrorPrivate::EKind kind) {
    switch (kind) {
    case FXErrorPrivate::eKindWin32: return "win32";
    case FXErrorPrivate::eKindErrNo: return "errno";
    case FXErrorPrivate::eKindEventMessage: return "message";
    case FXErrorPrivate::eKindNone: break;
    }
    return "code";
}

}  // namespace

// An error made from a bare code gets its record here, with kind eKindNone and the code itself as
// origin value. The new frame also shows up in copies that already share the record.
CTqError& CTqError::Push(const FXCodeLocation& location) {
    if (!m_detail) m_detail = std::make_shared<FXErrorPrivate>(FXErrorPrivate::eKindNone, m_code);
    m_detail->AddFrame(MakeFrame(location, std::string()));
    return *this;
}

CTqError& CTqError::Push(const FXCodeLocation& location, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::VFormat(format, args);
    va_end(args);
    if (!m_detail) m_detail = std::make_shared<FXErrorPrivate>(FXErrorPrivate::eKindNone, m_code);
    m_detail->AddFrame(MakeFrame(location, std::move(text)));
    return *this;
}

std::string CTqError::AsString() const { return AsString(eErrorOutputDefault); }

std::string CTqError::AsString(EErrorOutputFormat format) const {
    const std::string code = FXString::Format("0x%08" PRIx32, static_cast<uint32_t>(m_code));
    if (!m_detail) {
        if (format == eErrorOutputMessages) return m_code == 0 ? "Success" : "";
        return m_code == 0 ? "Success" : "Error " + code;
    }
    // Frames copies the list under the record's lock, so another thread may push while this one
    // formats.
    const std::vector<FXErrorPrivate::Frame> frames = m_detail->Frames();
    std::string out;
    switch (format) {
    case eErrorOutputMessages:
        for (const auto& f : frames) {
            if (f.text.empty()) continue;
            if (!out.empty()) out += "; ";
            out += f.text;
        }
        return out;
    case eErrorOutputFull:
        out = FXString::Format("Error %s (%s %" PRId64 ")", code.c_str(), KindName(m_detail->Kind()),
                               m_detail->OriginValue());
        for (const auto& f : frames)
            out += FXString::Format("\n  at %s (%s:%d)%s%s", f.function.c_str(), f.file.c_str(),
                                    static_cast<int>(f.line), f.text.empty() ? "" : ": ", f.text.c_str());
        return out;
    case eErrorOutputDefault: break;
    }
    out = (m_code < 0 ? "Error " : "Code ") + code;
    for (const auto& f : frames) {
        out += " | ";
        if (!f.text.empty()) out += f.text + " ";
        out += FXString::Format("[%s:%d]", f.file.c_str(), static_cast<int>(f.line));
    }
    return out;
}
