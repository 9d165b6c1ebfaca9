/*
 * Edits and compares '/'-separated paths purely as text, without keeping any state. Normalize is
 * the base of the comparisons: IsSamePathAs and IsAncestorOf reduce both arguments to one spelling
 * first, so callers may pass doubled or trailing slashes. RemoveTrailingDelimiter serves Normalize
 * and SplitParentPath, and because it spares a lone "/", the root never turns into the empty path.
 */
#include "util/FXPath.h"

#include "util/FXErrorUtil.h"

namespace {
constexpr int32_t kErrorInvalidParameter = 87;
}

CTqError FXPath::RemoveTrailingDelimiter(std::string& path) {
    while (path.length() > 1 && path.back() == kDelimiter) path.pop_back();
    return CTqError::Success();
}

std::string& FXPath::Append(std::string& path, const std::string& more, int /*flags*/) {
    if (more.empty()) return path;
    if (path.empty()) {
        path = more;
        return path;
    }
    size_t from = 0;
    while (from < more.length() && more[from] == kDelimiter) ++from;
    while (path.length() > 1 && path.back() == kDelimiter && path[path.length() - 2] == kDelimiter) path.pop_back();
    // A root path already ends in '/', so "/" plus "//b" gives "/b".
    if (path.back() != kDelimiter) path += kDelimiter;
    path.append(more, from, std::string::npos);
    return path;
}

CTqError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& name) {
    std::string work(path);
    RemoveTrailingDelimiter(work);
    // Trimming has turned "///" into "/", so this one comparison catches the root however it was
    // spelled.
    if (work.empty() || work == "/")
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kErrorInvalidParameter, "Path [%s] has no last name",
                                       path.c_str());
    const size_t slash = work.rfind(kDelimiter);
    if (slash == std::string::npos) {
        parent.clear();
        name = work;
        return CTqError::Success();
    }
    name = work.substr(slash + 1);
    // Steps back over a doubled slash: in "/a//b" the last slash is at 3, end drops to 2 and the
    // parent is "/a". For "//b" end reaches 0, which means the root.
    size_t end = slash;
    while (end > 0 && work[end - 1] == kDelimiter) --end;
    parent = end == 0 ? std::string(1, kDelimiter) : work.substr(0, end);
    return CTqError::Success();
}

std::string FXPath::Normalize(const std::string& path) {
    std::string out;
    out.reserve(path.length());
    for (char c : path) {
        if (c == kDelimiter && !out.empty() && out.back() == kDelimiter) continue;
        out += c;
    }
    RemoveTrailingDelimiter(out);
    return out;
}

bool FXPath::IsSamePathAs(const std::string& a, const std::string& b) { return Normalize(a) == Normalize(b); }

bool FXPath::IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame) {
    const std::string a = Normalize(ancestor);
    const std::string p = Normalize(path);
    if (a.empty() || p.empty()) return false;
    if (a == p) return orSame;
    // Must come before the root case, which would otherwise claim relative paths too.
    if ((a[0] == kDelimiter) != (p[0] == kDelimiter)) return false;
    // The test below expects a '/' after the ancestor's text; for "/" and "/a" it would look at
    // 'a' and fail.
    if (a == "/") return true;
    return p.length() > a.length() && p.compare(0, a.length(), a) == 0 && p[a.length()] == kDelimiter;
}
