// Destination path translation: the job's destination rules applied to one backed-up path, the
// source-path comparators, and the Windows and NetWare source-path rules.

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "objects/clRestorePathSafety.h"
#include "factory/clRestoreSrcPaths.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"

using namespace fsrfactory;

namespace fsrfactory {

// Tests the name as it stands and then, for a foreign name that holds a backslash, a copy with its
// backslashes turned into slashes: "a\..\b" is tested a second time as "a/../b". The caller's name
// is not changed.
bool hasDotDotComponent(const std::string& path, bool foreignName) {
    if (FsrNameIsUnsafe(path)) return true;
    // Names of Windows and NetWare items also climb with '\\'; in a Unix name it is an ordinary
    // character.
    if (!foreignName || path.find('\\') == std::string::npos) return false;
    std::string slashed = path;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    return FsrNameIsUnsafe(slashed);
}

// Asks isWindowsOsType rather than isWindowsCrossRestore, because the latter also switches the
// case rule and re-sorts the source paths, which a mere name check must not do. Without a header
// the name counts as a Unix one, so its backslashes are ordinary characters.
bool isForeignName(const RKFileHeader* hdr) {
    if (!hdr) return false;
    const int osType = static_cast<int>(hdr->h_ostype);
    return FsRestoreUnixObjectsFactory::isWindowsOsType(osType) ||
           FsRestoreUnixObjectsFactory::isNovellCrossRestore(osType);
}

// Throws instead of returning a result, so a caller that gets past this call may go on with the
// name. The text in "what" goes into the log line and has no part in the decision.
void refuseDotDot(const std::string& path, const char* what, bool foreignName) {
    if (!hasDotDotComponent(path, foreignName)) return;
    FSR_LOG(LOG_ERR, "Refusing %s [%s]: a path component is \"..\"", what, path.c_str());
    throw ClExceptError(FSR_ERR_BAD_PATH);
}

}  // namespace fsrfactory

namespace {

const char delim = '/';
const char* const delimStr = "/";

// Splits a path into components the way the source-path comparators see it.
std::vector<std::string> segmentsOf(const char* path) {
    std::vector<std::string> out;
    if (!path) return out;
    PathSegment seg(path);
    // getNextSegment returns pointers into the buffer of seg, which ends with this function, so
    // each component is copied into a string of its own.
    for (char* s = seg.getNextSegment(); s; s = seg.getNextSegment()) out.emplace_back(s);
    return out;
}

// The two sides are not interchangeable: b is the entry that may cover a. With a = "/data/x" and b
// = "/data" the result is 0, the other way round it is -1. Whole components are compared, so
// "/database" is not taken to lie below "/data".
int compareSegments(const void* a, const void* b, int (*cmp)(const char*, const char*)) {
    const FSRSrcPath* ka = static_cast<const FSRSrcPath*>(a);
    const FSRSrcPath* kb = static_cast<const FSRSrcPath*>(b);
    std::vector<std::string> sa = segmentsOf(ka->path);
    std::string bpath = kb->path ? kb->path : "";
    // In the sort order a very long entry stands for its parent directory. Which items the job
    // asked for is no matter of this order: FsrFindCoveringSrcPath matches every entry whole.
    if (bpath.size() >= kFsrLongSrcPathLen) {
        // Just b is shortened, by its last component. An entry without a slash becomes empty, has
        // no components left and so compares equal to whatever a holds.
        size_t slash = bpath.rfind('/');
        bpath = slash == std::string::npos ? std::string() : bpath.substr(0, slash);
    }
    std::vector<std::string> sb = segmentsOf(bpath.c_str());
    for (size_t i = 0;; ++i) {
        // This test has to come before the next one: two paths of the same components end at the
        // same i, and would otherwise be reported as -1 instead of equal.
        if (i >= sa.size() && i >= sb.size()) return 0;
        if (i >= sa.size()) return -1;
        if (i >= sb.size()) return 0;  // an entry at or below another compares equal to it
        int r = cmp(sa[i].c_str(), sb[i].c_str());
        if (r != 0) return r;
    }
}

bool endsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// Takes its argument by value because it cuts the closing slashes off first: "/a/b/" and "/a/b"
// both count 2, and "/" counts 0. Directories and files of the same depth thus give the same
// number in stripRule.
size_t countSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    size_t n = 0;
    for (char c : s) n += c == '/';
    return n;
}

}  // namespace

// ---- PathSegment ---------------------------------------------------------------------------------

PathSegment::PathSegment(const char* path) : m_cursor(0) {
    if (path && *path == '/') ++path;
    size_t len = path ? strlen(path) : 0;
    // The buffer is zero-filled and at least one byte longer than the path, so the scan in
    // getNextSegment meets a terminator even for a null or empty path.
    m_buf.assign(std::max<size_t>(len + 1, 1025), '\0');
    if (len) memcpy(m_buf.data(), path, len);
}

// Cuts the private buffer in place: the slash after a component becomes its terminator, and the
// returned pointer stays usable as long as the object lives. The slashes following a component are
// skipped together, so "a//b/" gives "a", then "b", then null.
char* PathSegment::getNextSegment() {
    if (m_buf[m_cursor] == '\0') return nullptr;
    size_t start = m_cursor;
    size_t end = start;
    while (m_buf[end] != '\0' && m_buf[end] != '/') ++end;
    if (m_buf[end] == '/') {
        m_buf[end] = '\0';
        m_cursor = end + 1;
        while (m_buf[m_cursor] == '/') ++m_cursor;
    } else {
        // The cursor stays on the terminator, so further calls keep returning null.
        m_cursor = end;
    }
    return &m_buf[start];
}

// ---- comparators and small helpers ---------------------------------------------------------------

int FsRestoreUnixObjectsFactory::cmpFunc(const void* a, const void* b) { return compareSegments(a, b, strcmp); }

// Same walk as cmpFunc, but components that differ just in case are equal, so "/Data/X" compares
// equal to the entry "/data".
int FsRestoreUnixObjectsFactory::cmpFuncCase(const void* a, const void* b) { return compareSegments(a, b, strcasecmp); }

// A path without a slash and a path ending in one both give an empty string, so a caller has to
// treat empty as "no name found".
std::string FsRestoreUnixObjectsFactory::getBasename(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(slash + 1);
}

// ---- Windows and NetWare sources -----------------------------------------------------------------

bool FsRestoreUnixObjectsFactory::isWindowsOsType(int osType) {
    // The answer decides more than a label: an id not listed here makes isWindowsCrossRestore
    // choose case-sensitive matching, and its backslashes are ordinary characters to
    // hasDotDotComponent unless isNovellCrossRestore accepts the id.
    switch (osType) {
    case 2:
    case 3:
    case 21:
    case 24:
    case 27:
    case 34:
    case 35:
    case 39:
    case 46:
    case 48:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 93:
    case 94:
    case 200:
    case 208:
    case 209:
    case 210:
    case 211:
    case 212:
    case 213: return true;
    default: return false;
    }
}

bool FsRestoreUnixObjectsFactory::isNovellCrossRestore(int osType) {
    // Unlike isWindowsCrossRestore this changes nothing in the factory. In preapreFileName an id
    // accepted here has its name converted too, while matching stays case-sensitive, because
    // isWindowsCrossRestore has been asked first and has said no.
    return (osType >= 8 && osType <= 13) || osType == 31 || osType == 32 || osType == 41 || osType == 99;
}

// Turns backslashes into slashes and adds a leading slash where there is none: "C:\Users\a"
// becomes "/C:/Users/a", the drive staying as the first component. A synthetic full keeps the name
// as it is. The result is false just for a path over the limit.
bool windowsPathToUnixPath(const char* winPath, std::string& unixPath, unsigned long options) {
    unixPath.clear();
    if (!winPath) winPath = "";
    if (options & FSR_OPT_SYNTHETIC_FULL) {
        unixPath = winPath;
        return true;
    }
    size_t len = strlen(winPath);
    // An empty name has no leading separator either, so it is converted to "/".
    bool addSlash = winPath[0] != '/' && winPath[0] != '\\';
    // A Unix path needs no conversion, and so meets none of its limits.
    if (!addSlash && winPath[0] == '/' && !strchr(winPath, '\\')) {
        unixPath = winPath;
        return true;
    }
    // The slash still to be added counts towards the limit, so a name of exactly kWindowsPathLimit
    // bytes passes with a leading separator and fails without one. On failure unixPath holds the
    // unconverted name, so the return value has to be looked at.
    if (len + (addSlash ? 1 : 0) > kWindowsPathLimit) {
        unixPath = winPath;
        FSR_LOG(LOG_INFO, "path too long at %d bytes", static_cast<int>(len));
        return false;
    }
    if (addSlash) unixPath = "/";
    for (size_t i = 0; i < len; ++i) unixPath += winPath[i] == '\\' ? '/' : winPath[i];
    return true;
}

// A foreign name is judged by its converted form: "\" and an empty name both become "/" and count
// as the root. In a synthetic full nothing is converted, so there just a literal "/" does. A name
// too long to convert is not the root.
bool FsrItemNameIsRoot(const RKFileHeader* hdr, unsigned long options) {
    if (!hdr) return false;
    if (strcmp(hdr->h_filename, "/") == 0) return true;
    std::string unixName;
    return fsrfactory::isForeignName(hdr) && windowsPathToUnixPath(hdr->h_filename, unixName, options) &&
           unixName == "/";
}

// Turns the false result into an exception that carries the length of the unconverted name, so no
// caller goes on with the raw copy left in unixPath.
void FsRestoreUnixObjectsFactory::convertWindowsPathToUnixPath(const char* winPath, std::string& unixPath) {
    if (!windowsPathToUnixPath(winPath, unixPath, getOptions()))
        throw ClExceptPathTooLong(strlen(winPath ? winPath : ""));
}

// Rewrites the job's source paths in place, so they have the form that converted item names are
// matched in. A second run does no harm, since a path that starts with a slash and holds no
// backslash comes back unchanged.
void FsRestoreUnixObjectsFactory::convertWindowsSourcePaths() {
    for (int i = 0; i < m_numSrcPaths; ++i) {
        FSRSrcPath& sp = m_srcPaths[i];
        if (!sp.path) continue;
        std::string converted;
        convertWindowsPathToUnixPath(sp.path, converted);
        char* copy = static_cast<char*>(malloc(converted.size() + 1));
        if (!copy) throw ClExceptError(FSR_ERR_NO_MEMORY);
        memcpy(copy, converted.c_str(), converted.size() + 1);
        // The old string is released after its replacement exists, so an exception from the
        // conversion or the allocation leaves this entry valid. The strings are owned through
        // malloc and free; new and delete must not be mixed in.
        free(sp.path);
        sp.path = copy;
    }
}

// More than a question: it sets m_caseSensitive for the item, which coveringSourcePath reads
// later, so it has to run before askedFor. Source paths are converted when resortCaseInsensitive
// returns true, not for every Windows item.
bool FsRestoreUnixObjectsFactory::isWindowsCrossRestore(int osType) {
    if (!isWindowsOsType(osType)) {
        m_caseSensitive = true;
        resortCaseSensitive();
        return false;
    }
    m_caseSensitive = false;
    if (resortCaseInsensitive()) convertWindowsSourcePaths();
    return true;
}

// ---- translatePathname ---------------------------------------------------------------------------

void FsRestoreUnixObjectsFactory::translatePathname(std::string& toPath, const std::string& fromPath,
                                                    RKFileHeader* fileHdr, unsigned short fileType) {
    // The rules below are tried in order and the first that applies ends the method, so moving one
    // changes which jobs it catches. An empty toPath on return means no destination was found;
    // preapreFileName then gives up the item.
    refuseDotDot(fromPath, "backed-up path", isForeignName(fileHdr));
    const unsigned long opts = getOptions();
    const char* destDir = m_destDir ? m_destDir : "";
    // The header decides the type where there is one; fileType stands in when it is null.
    const unsigned itemType =
        static_cast<unsigned>(fileHdr ? fileHdr->h_mode & RKM_TYPE_MASK : fileType & RKM_TYPE_MASK);
    const bool isDir = itemType == RKM_DIR;
    // The path the rules below work on: fromPath itself unless a silo job rewrites it.
    std::string siloWork;
    const std::string* work = &fromPath;

    if (m_facts.contentIndexing) {
        toPath = fromPath;
        FSR_LOG(5, "Computed restore path : %s", toPath.c_str());
        return;
    }
    if (opts & FSR_OPT_SYNTHETIC_FULL) {
        toPath = fromPath;
        return;
    }
    if (m_facts.siloJob) {
        // A silo path outside HB_SIDB is settled by translateSiloPathname alone. One inside it
        // gets forward slashes and goes on through the later rules, which see the rewritten form
        // through work and the original through fromPath.
        if (fromPath.find("\\HB_SIDB\\") == std::string::npos && fromPath.find("/HB_SIDB/") == std::string::npos) {
            if (!translateSiloPathname(toPath, fromPath))
                FSR_LOG(LOG_ERR, "Could not translate path name %s for silo restore!", fromPath.c_str());
            return;
        }
        siloWork = fromPath;
        for (char& c : siloWork)
            if (c == '\\') c = '/';
        work = &siloWork;
        toPath = siloWork;
    }
    if (m_job->isIphotoFileRestore()) {
        translateIphotoPath(toPath, fromPath, destDir);
        return;
    }
    if (opts & FSR_OPT_DMR) {
        FSR_LOG(LOG_ERR, "translatePathname() is called for DMR-triggered restores!");
        return;
    }
    // Keeps the last two components: "/a/b/c" with destination "/dst" becomes "/dst/b/c". A path
    // with fewer than two slashes is invalid, and toPath is emptied so that the half-built
    // destination is not taken for a result.
    if ((opts & FSR_OPT_COMPONENT_INDEX) && (opts & FSR_OPT_INDEX_CACHE)) {
        toPath = destDir;
        if (!endsWith(toPath, '/')) toPath += delimStr;
        size_t p = fromPath.rfind('/');
        if (p == std::string::npos || p == 0) {
            FSR_LOG(LOG_ERR, "(CIR1) path in the file header is invalid [%s]", fromPath.c_str());
            toPath.clear();
            return;
        }
        // The check above has ruled out p == 0; without it p - 1 would wrap round and the search
        // would find the same slash again.
        size_t q = fromPath.rfind('/', p - 1);
        if (q == std::string::npos) {
            FSR_LOG(LOG_INFO, "(CIR2) path in the file header is invalid [%s]", fromPath.c_str());
            toPath.clear();
            return;
        }
        toPath += fromPath.substr(q + 1);
        return;
    }
    if (opts & FSR_OPT_INDEX_RECONSTRUCTION) {
        indexDbRule(toPath, fromPath);
        return;
    }
    toPath.clear();
    // The root has no component to place below the destination, so the result stays empty.
    if (*work == "/") return;
    if (m_facts.hbaseRestore) {
        // What follows the marker is itself the destination, and the job's directory plays no
        // part: "/t~INCREMENTAL~/hbase/t" gives "/hbase/t". The 13 below is the length of the
        // marker and has to change with it.
        size_t inc = fromPath.find("~INCREMENTAL~");
        if (inc != std::string::npos) {
            // Incremental items keep the location they name; it must still be a full path.
            toPath = fromPath.substr(inc + 13);
            if (toPath.empty() || toPath[0] != '/') {
                FSR_LOG(LOG_ERR, "HBase incremental path [%s] is not absolute", fromPath.c_str());
                throw ClExceptError(FSR_ERR_BAD_PATH);
            }
            return;
        }
    }
    // With either strip option the item keeps its directories below the stripped levels; otherwise
    // just its last component is used.
    if (opts & (FSR_OPT_STRIP | FSR_OPT_FIRST_STRIP_LEVEL))
        stripRule(toPath, *work, fromPath, fileHdr, isDir);
    else
        basenameRule(toPath, *work);
}

// ---- whether the job asked for a name -----------------------------------------------------------

bool FsRestoreUnixObjectsFactory::selectsBySourcePaths(const std::string& name) const {
    // Names the jobs whose destination is found without a covering source path, in step with the
    // early exits of translatePathname and the special branches of stripRule. A new rule of that
    // kind needs a test here too, or askedFor would refuse its items as not asked for. With no
    // source paths at all, nothing is refused on their account.
    const unsigned long opts = getOptions();
    if (m_numSrcPaths <= 0 || !m_srcPaths) return false;
    if (m_facts.contentIndexing || m_facts.siloJob || m_job->isIphotoFileRestore()) return false;
    if (opts & (FSR_OPT_SYNTHETIC_FULL | FSR_OPT_DMR | FSR_OPT_INDEX_RECONSTRUCTION | FSR_OPT_FIRST_STRIP_LEVEL))
        return false;
    if ((opts & FSR_OPT_COMPONENT_INDEX) && (opts & FSR_OPT_INDEX_CACHE)) return false;
    if (m_facts.hbaseRestore && name.find("~INCREMENTAL~") != std::string::npos) return false;
    if (static_cast<int>(m_facts.destAppType) == FSR_APP_CLOUD_APPS) return false;
    return static_cast<int>(m_facts.appType) != FSR_APP_FBR;
}

// Builds the same form that stripRule gives its working path, so both look up the same key:
// directory "a/b" becomes "/a/b/", and MySQL's "/db/t" becomes "/+NOBROWSE+/db/t" unless it
// already starts with "/+NOB". Change the two together.
std::string FsRestoreUnixObjectsFactory::sourcePathKey(const std::string& name, bool isDir) const {
    std::string w;
    if (name.empty() || name[0] != '/') w = delimStr;
    w += name;
    if (isDir) w += delimStr;
    if (static_cast<int>(m_facts.appType) == FSR_APP_MYSQL && w.compare(0, 5, "/+NOB") != 0)
        w = std::string("/+NOBROWSE+") + w;
    return w;
}

// Either returns with srcPath set or throws, so a normal return means the job wants the item. Both
// askedFor and stripRule decide through this method, which keeps their answers alike.
FsRestoreUnixObjectsFactory::AskedFor FsRestoreUnixObjectsFactory::coveringSourcePath(const std::string& key,
                                                                                      RKFileHeader* hdr) const {
    AskedFor asked;
    const size_t numSrc = m_numSrcPaths > 0 ? static_cast<size_t>(m_numSrcPaths) : 0;
    asked.keyPath = key;
    asked.srcPath = FsrFindCoveringSrcPath(m_srcPaths, numSrc, key, m_caseSensitive);
    // A long path's header names only an ancestor of the item: a source path below that ancestor
    // may cover the item, which is decided on its real name once its index header gives it (and
    // only then: the header's ancestor never stands for the item). Until then the item is named
    // as that source path would name it, and nothing is made for it.
    if (!asked.srcPath && m_nameIsCut) asked.srcPath = FsrFindSrcPathBelow(m_srcPaths, numSrc, key, m_caseSensitive);
    // A cache database restore with at least one source path refuses no name here: an uncovered
    // one takes the first entry, and a covered one sets cacheRule, which makes stripRule work on
    // the header's name instead.
    if (numSrc > 0 && m_job->isCacheDBRestore()) {
        if (!asked.srcPath)
            asked.srcPath = &m_srcPaths[0];
        else
            asked.cacheRule = true;
    }
    if (!asked.srcPath) {
        // An unsafe or empty name is refused as such: it is no item the job merely did not ask for.
        refuseDotDot(key, "name", isForeignName(hdr));
        // sourcePathKey turns an empty name into "/", so the key alone would not show it; the
        // header's own field is looked at as well.
        if (key.empty() || (hdr && hdr->h_filename[0] == '\0')) throw ClExceptError(FSR_ERR_BAD_PATH);
        FSR_LOG(2, "No source path of the job covers [%s]: not asked for", key.c_str());
        throw ClExceptUncoveredName(FSR_ERR_NOT_ASKED_FOR);
    }
    return asked;
}

// Has three good outcomes: a mapped destination, a covering source path, or an AskedFor with
// neither set when the job does not select by source paths. Anything else leaves by exception,
// before a destination has been built.
FsRestoreUnixObjectsFactory::AskedFor FsRestoreUnixObjectsFactory::askedFor(const std::string& name, RKFileHeader* hdr,
                                                                            bool isDir) {
    AskedFor asked;
    // A mapping line that covers the name sends it where the line says; a name no line covers is
    // restored by the source paths only where the job restores unmapped items too.
    if (!m_mappingTable.empty()) {
        // The lookup gets a copy, so name is still the item's own when the source paths are tried
        // after it.
        std::string lookup = name;
        if (getMappingPath(asked.mappedDest, lookup)) {
            if (asked.mappedDest.empty()) {
                FSR_LOG(2, "Mapping of [%s] has no destination", name.c_str());
                throw ClExceptError(FSR_ERR_TRANSLATE);
            }
            asked.mapped = true;
            return asked;
        }
        // Not asked for either: a hard-link name outside every line is left out like one outside
        // every source path.
        if (m_restoreUnmapped == 0) throw ClExceptUncoveredName(FSR_ERR_MAPPING);
    }
    if (!selectsBySourcePaths(name)) return asked;
    return coveringSourcePath(sourcePathKey(name, isDir), hdr);
}

// Brings the path into its working form w, finds how many levels to strip, walks that many slashes
// and joins the rest to the destination. With "/a/b/c", level 2 and "/dst" the walk stops at the
// slash before "c" and gives "/dst/c"; level 0 gives "/dst/a/b/c".
void FsRestoreUnixObjectsFactory::stripRule(std::string& toPath, const std::string& workIn, const std::string& fromPath,
                                            RKFileHeader* hdr, bool isDir) {
    const unsigned long opts = getOptions();
    const char* destDir = m_destDir ? m_destDir : "";
    std::string w;
    if (workIn.empty() || workIn[0] != '/') w = delimStr;
    w += workIn;
    if (isDir) w += delimStr;

    const int appType = static_cast<int>(m_facts.appType);
    if (appType == FSR_APP_MYSQL && w.compare(0, 5, "/+NOB") != 0) w = std::string("/+NOBROWSE+") + w;

    int strip = 0;
    if (opts & FSR_OPT_FIRST_STRIP_LEVEL) {
        // The first source path's level applies to every item here, whether or not that path
        // covers it.
        strip = m_numSrcPaths > 0 ? static_cast<int32_t>(m_srcPaths[0].stripLevel) : 0;
    } else if (static_cast<int>(m_facts.destAppType) == FSR_APP_CLOUD_APPS) {
        FSR_LOG(2, "Salesforce restore:resetting strip level to 0");
        strip = 0;
    } else if (appType == FSR_APP_FBR) {
        // The walk below starts looking at position 1, so this second leading slash uses up one
        // level: "//a/b" with level 1 leaves "/a/b". An item without a header is treated like a
        // Unix one.
        if (!hdr || !isWindowsOsType(static_cast<int>(hdr->h_ostype))) w = delimStr + w;
        bool found = false;
        for (int i = 0; i < m_numSrcPaths && !found; ++i) {
            if (!m_srcPaths[i].path) continue;
            std::string p = m_srcPaths[i].path;
            size_t s1 = p.find('/', 1);
            std::string p1 = s1 == std::string::npos ? std::string() : p.substr(s1);
            // Each source path is tried whole and without its first component, so "/vg/mnt"
            // matches "/mnt/f" as well as "/vg/mnt/f". The first hit in list order decides.
            if ((!p1.empty() && fromPath.compare(0, p1.size(), p1) == 0) || fromPath.compare(0, p.size(), p) == 0) {
                strip = static_cast<int32_t>(m_srcPaths[i].stripLevel);
                found = true;
            }
        }
        if (!found) {
            FSR_LOG(2,
                    "Couldn't find strip level for FBR path [%s] with VG name. Further search it in FBR "
                    "mount paths without VG.",
                    fromPath.c_str());
            size_t f1 = fromPath.find('/', 1);
            std::string from1 = f1 == std::string::npos ? std::string() : fromPath.substr(f1);
            for (int i = 0; i < m_numSrcPaths && !found && !from1.empty(); ++i) {
                if (!m_srcPaths[i].path) continue;
                std::string p = m_srcPaths[i].path;
                size_t s1 = p.find('/', 1);
                if (s1 == std::string::npos) continue;
                std::string p1 = p.substr(s1);
                if (from1.compare(0, p1.size(), p1) == 0) {
                    // Here the backed-up path had to lose its first component to match, and that
                    // component is still in w, so one more level is stripped. "/x/mnt/f" against
                    // "/vg/mnt" is compared as "/mnt/f" with "/mnt".
                    strip = static_cast<int32_t>(m_srcPaths[i].stripLevel) + 1;
                    found = true;
                }
            }
        }
        if (!found) {
            strip = 0;
            FSR_LOG(2, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", fromPath.c_str());
        }
    } else {
        // The most specific source path decides: nested source paths carry their own strip levels.
        // The decision whether the job asked for the name at all is the one askedFor makes.
        const AskedFor asked = coveringSourcePath(w, hdr);
        const FSRSrcPath* match = asked.srcPath;
        const std::string* keyPath = &asked.keyPath;
        const bool cacheRule = asked.cacheRule;
        strip = match ? static_cast<int32_t>(match->stripLevel) : 0;
        if (cacheRule && hdr) {
            std::string suffix;
            // For an extent the header's name lacks the last component of the working path, so it
            // is appended below, and a grows by the slash that comes with it.
            if (hdr->h_flags & FSF_HFLAG_EXTENT) suffix = getBasename(workIn);
            long a = static_cast<long>(countSlashes(hdr->h_filename));
            long b = static_cast<long>(countSlashes(*keyPath));
            // The header's name now replaces the path that translatePathname checked, so it has to
            // pass the same check itself.
            refuseDotDot(hdr->h_filename, "cache path", isForeignName(hdr));
            w = hdr->h_filename;
            if (!suffix.empty()) {
                w += delimStr;
                w += suffix;
                ++a;
            }
            if (isDir) w += delimStr;
            // The level, at least 3, is shifted by the difference in depth so that as many
            // components remain as in the key. With level 2, five slashes in the header's name and
            // four in the key, 3 + 5 - 4 strips 4 and leaves one component, as 3 would on the key.
            long s = std::max<long>(strip, 3) + a - b;
            strip = s < 0 ? 0 : static_cast<int>(s);
        }
    }

    // Each item gets the destination itself, whatever its name or level. The lookup above still
    // comes first, so a name it finds uncovered is refused all the same.
    if (static_cast<int>(m_facts.greenplumOption) == 1) {
        toPath = destDir;
        return;
    }

    size_t c = 0;
    for (int i = 0; i < strip; ++i) {
        size_t next = w.find(delim, c + 1);
        if (next != std::string::npos) {
            c = next;
            continue;
        }
        // Fewer levels exist than are to be stripped, so the last component is kept: "/a/b" with
        // level 5 gives "/b". A directory first loses its closing slash, so that "/a/b/" also
        // gives "/b" and not a bare slash. It fails just when no slash is left.
        c = w.rfind(delim);
        if (isDir && c != std::string::npos) {
            w.erase(c);
            c = w.rfind(delim);
        }
        if (c == std::string::npos) {
            FSR_LOG(LOG_ERR, "could not strip %d levels off path %s", strip, w.c_str());
            throw ClExceptError(FSR_ERR_STRIP_LEVELS);
        }
        break;
    }
    // The destination, then w from c on, with one '/' between them.
    toPath = destDir;
    bool restSlash = c < w.size() && w[c] == '/';
    bool destSlash = endsWith(toPath, '/');
    if (!restSlash && !destSlash) toPath += delimStr;
    // Both sides bring a slash, so the one in w is skipped; "/dst/" and "/c" join as "/dst/c".
    if (restSlash && destSlash) ++c;
    toPath.append(w, c, std::string::npos);
}

void FsRestoreUnixObjectsFactory::indexDbRule(std::string& toPath, const std::string& fromPath) {
    const std::string destDir = m_destDir ? m_destDir : "";
    const std::string marker = "%IDXDB%";
    // Without the marker nothing is written to toPath, which keeps what it held on entry.
    size_t p = fromPath.find(marker);
    if (p == std::string::npos) {
        FSR_LOG(LOG_ERR, "Unexpected error: Wrong source path specified");
        return;
    }
    std::string w = fromPath;
    size_t after = p + marker.size();
    char sepAt = after < fromPath.size() ? fromPath[after] : '\0';
    // From here on a separator has to follow the marker, as sep is read from that place. Where
    // none does, one is put in and all before the marker is dropped: "/x/%IDXDB%abc/f" becomes
    // "%IDXDB%/abc/f", with p moved to 0 to match.
    if (sepAt != '/' && sepAt != '\\') {
        char sep = fromPath.find('/') != std::string::npos ? '/' : '\\';
        w = marker + sep + fromPath.substr(after);
        p = 0;
    }
    const char sep = w[p + marker.size()];
    // One step more than the strip level, because the search starts at position 1 and the first
    // step merely passes the leading component. For "/s/%IDXDB%/a/b", level 0 leaves
    // "/%IDXDB%/a/b" and level 1 leaves "/a/b".
    int n = (m_numSrcPaths > 0 ? static_cast<int32_t>(m_srcPaths[0].stripLevel) : 0) + 1;
    size_t pos = 0;
    bool early = false;
    for (int i = 0; i < n; ++i) {
        size_t next = w.find(sep, pos + 1);
        if (next == std::string::npos) {
            early = true;
            break;
        }
        pos = next;
    }
    std::string rest;
    // The path has fewer separators than steps, so just what follows the last one is kept.
    if (early) {
        size_t last = w.find_last_of(sep);
        rest = last == std::string::npos ? w : w.substr(last + 1);
    } else {
        rest = w.substr(pos);
    }
    // The remainder joins the destination with one separator whichever way the walk ended.
    toPath = destDir;
    if (rest.empty() || (rest[0] != '/' && rest[0] != '\\')) {
        if (!endsWith(toPath, '/')) toPath += delimStr;
    } else if (endsWith(toPath, '/')) {
        rest.erase(0, 1);
    }
    toPath += rest;
}

// Drops all directories: "/a/b/c" with "/dst" gives "/dst/c", so items of the same name from
// different directories get the same destination.
void FsRestoreUnixObjectsFactory::basenameRule(std::string& toPath, const std::string& work) {
    toPath = (m_destDir ? m_destDir : "");
    toPath += delimStr;
    std::string name;
    if (static_cast<int>(m_facts.appType) == FSR_APP_FBR) {
        // Here a backslash separates components too, so the name starts after the last separator
        // of either kind: "/v\a" gives "a", where getBasename would give "v\a".
        size_t p = work.find_last_of("/\\");
        name = p == std::string::npos ? std::string() : work.substr(p + 1);
    } else {
        name = getBasename(work);
    }
    if (name.empty()) {
        FSR_LOG(LOG_ERR, "Could not get basename from %s", work.c_str());
        return;
    }
    toPath += name;
}
