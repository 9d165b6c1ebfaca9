/*
 * Reads a mount table and turns each line with at least three fields into one entry. The text is
 * loaded in one go, cut at newlines and then at blanks into up to four fields: device, mount
 * point, type and options. Octal escapes are decoded only after the cutting, so an escaped space
 * cannot split a field.
 */
#include "util/FXFolder.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include "fileio/HbConfigFile.h"
#include "util/FXErrorUtil.h"
#include "util/FXString.h"

namespace {

// Mount-table fields write space, tab, newline and backslash as a backslash and three octal digits.
std::string DecodeField(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte. "\040" gives 0, 4 * 8 and 0,
        // that is 32, a space; a backslash without three such digits is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// The blanks that separate the fields, as a stream's >> takes them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Compares whole options, so "errors=remount-ro" does not count as "ro".
bool HasOption(const std::string& options, const char* want) {
    std::vector<std::string> parts;
    FXString::Split(options, ",", parts);
    for (const auto& p : parts)
        if (p == want) return true;
    return false;
}

}  // namespace

CTqError FXFolder::getLogicalVolumeList(std::list<HbMntTab::Entry>& volumes, const char* mountTable,
                                        std::string* textRead) {
    volumes.clear();
    const char* path = mountTable ? mountTable : kMountTable;
    std::string own;
    std::string& text = textRead ? *textRead : own;
    if (!HbReadRegularFile(path, text))
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno ? errno : ENOENT, "Cannot read the mount table [%s]",
                                       path);
    // Split by hand: a string stream per line costs more than the rest of the read.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string fields[4];
        size_t count = 0;
        size_t p = at;
        while (count < 4) {
            while (p < end && isBlank(text[p])) ++p;
            if (p == end) break;
            const size_t q = p;
            while (p < end && !isBlank(text[p])) ++p;
            fields[count++].assign(text, q, p - q);
        }
        at = end + 1;
        // Three fields are enough; without a fourth the options stay empty and the entry is not
        // marked read-only.
        if (count < 3) continue;
        // The option test runs on the raw field, before decoding could turn an escape into a
        // comma.
        volumes.emplace_back(DecodeField(fields[0]), DecodeField(fields[1]), HasOption(fields[3], "ro"),
                             DecodeField(fields[3]), DecodeField(fields[2]));
    }
    return CTqError::Success();
}
