// Lookup of the source path that covers an item: a linear scan for the longest match, since a
// binary search over entries that are prefixes of one another can land on a shorter one or miss.
#include "factory/clRestoreSrcPaths.h"

#include <strings.h>

#include <cstring>

namespace {

// Walks the components of a path: one leading '/' dropped, runs of '/' are one separator, a
// trailing '/' adds no component (an empty first component remains for a path that begins "//").
class Components {
public:
    Components(const char* p, size_t len) : m_p(p), m_end(p + len) {
        if (m_p < m_end && *m_p == '/') ++m_p;
    }
    bool next(const char*& start, size_t& len) {
        if (m_p >= m_end) return false;
        const char* e = m_p;
        while (e < m_end && *e != '/') ++e;
        start = m_p;
        len = static_cast<size_t>(e - m_p);
        m_p = e;
        if (m_p < m_end) {
            ++m_p;
            while (m_p < m_end && *m_p == '/') ++m_p;
        }
        return true;
    }

private:
    const char* m_p;
    const char* m_end;
};

// Number of components of src when they are a leading part of path's, otherwise -1.
long coveredDepth(const char* src, size_t srcLen, const std::string& path, bool caseSensitive) {
    Components s(src, srcLen);
    Components p(path.data(), path.size());
    long depth = 0;
    const char* ss;
    const char* ps;
    size_t sl, pl;
    while (s.next(ss, sl)) {
        if (!p.next(ps, pl) || sl != pl) return -1;
        int r = caseSensitive ? std::memcmp(ss, ps, sl) : strncasecmp(ss, ps, sl);
        if (r != 0) return -1;
        ++depth;
    }
    return depth;
}

}  // namespace

const FSRSrcPath* FsrFindCoveringSrcPath(const FSRSrcPath* table, size_t count, const std::string& path,
                                         bool caseSensitive) {
    const FSRSrcPath* best = nullptr;
    long bestDepth = -1;
    size_t bestLen = 0;
    for (size_t i = 0; table && i < count; ++i) {
        if (!table[i].path) continue;
        const size_t len = std::strlen(table[i].path);
        // Whole, whatever its length: a long entry standing for its parent would take in its
        // siblings, names the job never asked for.
        long depth = coveredDepth(table[i].path, len, path, caseSensitive);
        if (depth < 0) continue;
        if (!best || depth > bestDepth || (depth == bestDepth && len > bestLen)) {
            best = &table[i];
            bestDepth = depth;
            bestLen = len;
        }
    }
    return best;
}

const FSRSrcPath* FsrFindSrcPathBelow(const FSRSrcPath* table, size_t count, const std::string& path,
                                      bool caseSensitive) {
    const long pathDepth = coveredDepth(path.data(), path.size(), path, caseSensitive);
    const FSRSrcPath* best = nullptr;
    long bestDepth = -1;
    for (size_t i = 0; table && i < count; ++i) {
        if (!table[i].path) continue;
        const std::string entry = table[i].path;
        if (coveredDepth(path.data(), path.size(), entry, caseSensitive) < 0) continue;
        const long depth = coveredDepth(entry.data(), entry.size(), entry, caseSensitive);
        if (depth <= pathDepth) continue;
        if (!best || depth < bestDepth) {
            best = &table[i];
            bestDepth = depth;
        }
    }
    return best;
}
