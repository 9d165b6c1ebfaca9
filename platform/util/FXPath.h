#pragma once

#include <string>

#include "CTqError.h"

// Static helpers over '/'-separated path texts. They work on the text only; none touches the disk.
class FXPath {
public:
    static constexpr char kDelimiter = '/';

    // Removes trailing '/' characters but keeps a lone "/" (the root). Always succeeds.
    static CTqError RemoveTrailingDelimiter(std::string& path);

    // Appends `more` to `path` with exactly one '/' between them (the '/' at the end of `path` and at
    // the front of `more` are merged). An empty `path` becomes `more` unchanged; an empty `more`
    // leaves `path` unchanged. `flags` is reserved (0). Answers `path`.
    static std::string& Append(std::string& path, const std::string& more, int flags = 0);

    // Splits into the parent and the last name: "/a/b" -> "/a" + "b", "/a" -> "/" + "a", "a" -> "" + "a";
    // trailing '/' are ignored ("/a/b/" -> "/a" + "b"). An empty path or "/" has no last name and fails
    // with ERROR_INVALID_PARAMETER, leaving the outputs unchanged.
    static CTqError SplitParentPath(const std::string& path, std::string& parent, std::string& name);

    // True when `ancestor` is a proper ancestor of `path` by whole components ("/a" of "/a/b", never of
    // "/ab"); with `orSame` a path also counts as its own ancestor. Repeated and trailing '/' are
    // ignored; a relative and an absolute path are never related.
    static bool IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame);

    // Same path once repeated and trailing '/' are ignored (case matters).
    static bool IsSamePathAs(const std::string& a, const std::string& b);

    // Collapses repeated '/' and drops trailing ones (keeping a lone "/"); "." and ".." are kept as
    // they are: resolving them is the path-safety layer's work.
    static std::string Normalize(const std::string& path);
};
