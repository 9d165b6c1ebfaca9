#include "util/FXFolder.h"

#include <cerrno>
#include <fstream>
#include <sstream>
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

bool HasOption(const std::string& options, const char* want) {
    std::vector<std::string> parts;
    FXString::Split(options, ",", parts);
    for (const auto& p : parts)
        if (p == want) return true;
    return false;
}

}  // namespace

CTqError FXFolder::getLogicalVolumeList(std::list<HbMntTab::Entry>& volumes, const char* mountTable) {
    volumes.clear();
    const char* path = mountTable ? mountTable : kMountTable;
    std::string text;
    if (!HbReadRegularFile(path, text))
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno ? errno : ENOENT, "Cannot read the mount table [%s]",
                                       path);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, dir, type, options;
        if (!(fields >> device >> dir >> type)) continue;
        if (!(fields >> options)) options.clear();
        volumes.emplace_back(DecodeField(device), DecodeField(dir), HasOption(options, "ro"), DecodeField(options),
                             DecodeField(type));
    }
    return CTqError::Success();
}
