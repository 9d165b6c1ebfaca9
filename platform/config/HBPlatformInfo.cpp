/*
 * Reads and rewrites one process-wide settings file. A look-up takes g_fileMutex, strips the focus
 * qualifier from the section, reparses the file into a section and key map when HbKeptFile reports
 * a change, and copies the text out for the typed getters to convert. A write edits the file's
 * lines instead of the map, so comments and other settings survive, then swaps in a new file and
 * raises g_generation, which makes the next look-up read afresh. The mutex is not recursive, so
 * code already holding it must use the helpers ending in Locked.
 */
#include "config/HBPlatformInfo.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FsrFd.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"
#include "fileio/HbKeptFile.h"
#include "util/FXFile.h"

namespace {

std::mutex g_fileMutex;  // guards the path and every read-modify-write of the file
std::string g_settingsFile;
// Starts at 1 while the cache starts at 0, so the first load counts as stale; atomic because
// settingsGeneration reads it without the mutex.
std::atomic<unsigned long> g_generation{1};

const char kDefaultFocus[] = "Instance001";
const char kFocusPrefix[] = "Tessaly/";

// Dropping '\r' lets files with CRLF line ends read like LF ones; an all-blank line gives an empty
// string.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

bool isSectionLine(const std::string& t, std::string& name) {
    // The size test comes first because front() and back() are undefined on an empty string; "[ A
    // ]" names section "A".
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    name = trim(t.substr(1, t.size() - 2));
    return true;
}

// What one trimmed line of a settings file is.
enum class LineKind { Skipped, Section, Setting, Unreadable };
bool splitKeyValue(const std::string& t, std::string& key, std::string& value);
LineKind lineKind(const std::string& t, std::string& name, std::string& key, std::string& value) {
    // The order matters: "#a=b" is skipped before '=' is sought, and "[A=1" without its closing
    // bracket is Unreadable although it holds '='.
    if (t.empty() || t[0] == '#' || t[0] == ';') return LineKind::Skipped;
    if (isSectionLine(t, name)) return LineKind::Section;
    if (t[0] != '[' && splitKeyValue(t, key, value)) return LineKind::Setting;
    return LineKind::Unreadable;
}

bool splitKeyValue(const std::string& t, std::string& key, std::string& value) {
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    return true;  // "=value" is the setting under the empty name
}

// Lines are kept raw, with blanks and any '\r', so that changeLocked writes untouched ones back as
// they were.
bool readLines(const std::string& path, std::vector<std::string>& lines) {
    // A FIFO or device named as the settings file would block or flood every look-up.
    std::string text;
    if (!HbReadConfiguredFile(path, text, nullptr)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

// The file's settings as last read, kept while the file is unchanged: a job asks for settings many
// times, and each read would cost an open, a read and a parse. Guarded by g_fileMutex.
struct SettingsCache {
    bool valid = false;
    unsigned long generation = 0;
    HbKeptFile file;
    std::map<std::string, std::map<std::string, std::string>> sections;  // section -> key -> last value
};
SettingsCache g_cache;

// Settings a look-up could not read, in the order first met, with why. Guarded by g_fileMutex.
std::vector<std::string> g_unread;
std::map<std::string, bool> g_unreadSeen;
int g_loadErrno = 0;  // why the last load failed

// Caller holds g_fileMutex.
void noteUnreadLocked(const std::string& section, const std::string& key, int err) {
    // The name without the reason is the key, so a setting that fails again with another error is
    // still listed once.
    const std::string name = "[" + section + "] " + key;
    if (!g_unreadSeen.emplace(name, true).second) return;
    g_unread.push_back(name + " (" + std::strerror(err) + ")");
}

// Caller holds g_fileMutex.
bool loadLocked() {
    SettingsCache& c = g_cache;
    // Switched or written through this class: read afresh.
    if (c.generation != g_generation.load()) {
        c.file.forget();
        c.valid = false;
        c.generation = g_generation.load();
    }
    const HbKeptFile::State state = c.file.refresh(g_settingsFile, false);
    if (state == HbKeptFile::State::Unreadable) {
        g_loadErrno = errno;
        c.valid = false;
        return false;
    }
    // Unchanged alone is not enough: after a failed load or in holdSettings the map is marked
    // invalid and must be rebuilt.
    if (state == HbKeptFile::State::Unchanged && c.valid) return true;
    c.sections.clear();
    std::istringstream in(c.file.text());
    std::string raw, current, k, v;
    // current carries over from line to line, and a repeated header reopens its map: [A] x=1, [B]
    // y=2, [A] x=3 leaves x at 3 in A.
    while (std::getline(in, raw)) {
        std::string name;
        switch (lineKind(trim(raw), name, k, v)) {
        case LineKind::Section: current = name; break;
        case LineKind::Setting: c.sections[current][k] = v; break;  // the last one wins
        default: break;
        }
    }
    c.valid = true;
    return true;
}

}  // namespace

bool HBPlatformInfo::isSettingsText(const std::string& text, std::string* why) {
    std::istringstream in(text);
    std::string raw, name, k, v;
    for (size_t number = 1; std::getline(in, raw); ++number) {
        const std::string t = trim(raw);
        if (lineKind(t, name, k, v) != LineKind::Unreadable) continue;
        std::string shown;
        // The line may come from binary data, so it is cut to 60 bytes and each control or
        // non-ASCII byte shows as '?'.
        for (char c : t.substr(0, 60))
            shown += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
        if (why)
            *why = "line " + std::to_string(number) + " is no section ([name]) and no setting (key=value): " + shown;
        return false;
    }
    return true;
}

bool HBPlatformInfo::settingInText(const std::string& text, const char* section, const char* key, std::string& value) {
    if (!section || !key) return false;
    std::istringstream in(text);
    std::string raw, current, name, k, v;
    bool found = false;
    // Runs to the end rather than stopping at a match, so a later duplicate overrides as in
    // loadLocked; value is untouched when nothing matches.
    while (std::getline(in, raw)) {
        switch (lineKind(trim(raw), name, k, v)) {
        case LineKind::Section: current = name; break;
        case LineKind::Setting:
            if (current == section && k == key) {
                value = v;  // the last one wins
                found = true;
            }
            break;
        default: break;
        }
    }
    return found;
}

namespace {

// Caller holds g_fileMutex.
bool lookupLocked(const std::string& section, const std::string& key, std::string& value) {
    if (g_settingsFile.empty()) return false;
    if (!loadLocked()) {
        // No file is no settings; a file there that cannot be read leaves the caller a default it
        // must not take silently.
        if (g_loadErrno != ENOENT && g_loadErrno != ENOTDIR) noteUnreadLocked(section, key, g_loadErrno);
        return false;
    }
    auto s = g_cache.sections.find(section);
    if (s == g_cache.sections.end()) return false;
    auto kv = s->second.find(key);
    if (kv == s->second.end()) return false;
    value = kv->second;
    return true;
}

// Replaces the file through a temporary in the same directory so readers never see half a file.
// Everything is done in the folder held open, and only in one nobody but root or this user may
// write: no other user can swap the temporary or the file's name meanwhile.
bool writeLinesLocked(const std::vector<std::string>& lines) {
    const size_t slash = g_settingsFile.rfind('/');
    if (slash == std::string::npos) {
        errno = EINVAL;
        return false;
    }
    const std::string base = g_settingsFile.substr(slash + 1);
    std::string why;
    const FsrFd dir(HbOpenTrustedFolder(slash == 0 ? "/" : g_settingsFile.substr(0, slash), false, 0, &why));
    if (dir.fd < 0) return false;
    std::string tmp;
    int fd = -1;
    static std::atomic<unsigned> counter{0};
    // A leftover temporary with the same name gives EEXIST, and the next counter value is tried,
    // up to 16 times; any other error ends the write. Process 120 starts with suffix .tmp120.1.
    for (int i = 0; i < 16 && fd < 0; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp%u.%u", static_cast<unsigned>(::getpid()), ++counter);
        tmp = base + suffix;
        // O_EXCL refuses an existing name, so the temporary is made here, and 0600 keeps it
        // private until the old mode is copied.
        fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // The replacement keeps the mode of the file it replaces (a new file is private to its owner).
    struct stat st;
    if (::fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, st.st_mode & 07777);
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    bool ok = FXFile::WriteAll(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Synced before the rename, so that a crash cannot leave the settings name on data that never
    // reached the disk.
    if (ok) ok = ::fsync(fd) == 0;
    struct stat made;
    // Taken while the descriptor is open, so that the failure path can hand HbUnlinkIfSame the
    // identity of this very file.
    const bool known = ::fstat(fd, &made) == 0;
    ::close(fd);
    if (ok) ok = ::renameat(dir.fd, tmp.c_str(), dir.fd, base.c_str()) == 0;
    if (!ok && known) (void)HbUnlinkIfSame(dir.fd, tmp.c_str(), made);
    if (ok) g_generation.fetch_add(1);
    return ok;
}

// Sets (value != nullptr) or removes (value == nullptr) one key. Caller holds g_fileMutex.
bool changeLocked(const std::string& section, const std::string& key, const char* value) {
    if (g_settingsFile.empty()) return false;
    std::vector<std::string> lines;
    // If reading fails while the name exists, the change stops: going on would replace the unread
    // content with a single key. A missing file starts from no lines.
    if (!readLines(g_settingsFile, lines) && ::access(g_settingsFile.c_str(), F_OK) == 0) return false;
    std::vector<std::string> out;
    std::string current, k, v;
    bool sawSection = false, placed = false;
    size_t sectionEnd = 0;  // index in out after the last line of the section
    for (const std::string& raw : lines) {
        std::string t = trim(raw);
        std::string name;
        if (!t.empty() && isSectionLine(t, name)) {
            current = name;
            out.push_back(raw);
            if (current == section) {
                sawSection = true;
                // Each further header of this name moves the mark, so a new key joins the last
                // such block.
                sectionEnd = out.size();
            }
            continue;
        }
        if (current == section && !t.empty() && t[0] != '#' && t[0] != ';' && splitKeyValue(t, k, v) && k == key) {
            // The first match takes the new value in place and later ones vanish: x=1 and x=2 set
            // to 5 leave one x=5. A null value drops them all.
            if (value && !placed) {
                out.push_back(key + "=" + value);
                placed = true;
                sectionEnd = out.size();
            }
            continue;  // drop this line (and any older duplicate)
        }
        out.push_back(raw);
        // Blank lines do not move the mark, so a new key goes before the gap that precedes the
        // next header.
        if (current == section && !t.empty()) sectionEnd = out.size();
    }
    if (value && !placed) {
        if (sawSection) {
            out.insert(out.begin() + static_cast<long>(sectionEnd), key + "=" + value);
        } else {
            out.push_back("[" + section + "]");
            out.push_back(key + "=" + value);
        }
    }
    return writeLinesLocked(out);
}

bool parseNumber(const std::string& s, unsigned long long& out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = (*p == '-');
        ++p;
    }
    // Base 10 is explicit, so "010" reads as 10 and not as octal.
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoull would take a sign or a blank itself, so "--5" and "- 5" are refused here.
    if (!*p || *p == '-' || *p == '+' || *p == ' ') return false;
    // strtoull reports overflow through errno and leaves it alone on success, so it must be
    // cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    if (errno == ERANGE || end == p || *end != '\0') return false;
    // Unsigned negation wraps: "-1" becomes 18446744073709551615, which the signed getNumber forms
    // cast back to -1.
    out = neg ? (0ULL - v) : v;
    return true;
}

bool parseBoolean(std::string s, bool& out) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "1" || s == "y" || s == "yes" || s == "true" || s == "on") {
        out = true;
        return true;
    }
    if (s == "0" || s == "n" || s == "no" || s == "false" || s == "off") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

HBPlatformInfo::HBPlatformInfo() {
    std::string f;
    // focus_ is still empty here, which does not matter as "Platform" has no qualifier to match. A
    // focus holding '/' could not be matched in resolveSection, so the default is used.
    if (lookup("Platform", "sFocus", f) && !f.empty() && f.find('/') == std::string::npos)
        focus_ = f;
    else
        focus_ = kDefaultFocus;
}

HBPlatformInfo::~HBPlatformInfo() = default;

void HBPlatformInfo::setSettingsFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    // The same path again keeps a hold in force, while the raised generation still forces a fresh
    // read.
    if (path != g_settingsFile) g_cache.file.release();
    g_settingsFile = path;
    g_generation.fetch_add(1);
}

bool HBPlatformInfo::holdSettings(std::string* why) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    if (g_settingsFile.empty()) return true;
    if (!g_cache.file.hold(g_settingsFile, false)) {
        const int err = errno;
        if (why) *why = "cannot read the settings file [" + g_settingsFile + "]: " + std::strerror(err);
        return false;
    }
    // Parsed from what the held descriptor read.
    g_cache.valid = false;
    return loadLocked();
}

void HBPlatformInfo::releaseSettings() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_cache.file.release();
}

std::vector<std::string> HBPlatformInfo::takeUnreadSettings() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    std::vector<std::string> out;
    out.swap(g_unread);
    g_unreadSeen.clear();
    return out;
}

std::string HBPlatformInfo::getSettingsFile() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return g_settingsFile;
}

unsigned long HBPlatformInfo::settingsGeneration() { return g_generation.load(); }

std::string HBPlatformInfo::resolveSection(const char* section) const {
    std::string s = section ? section : "";
    const size_t pl = sizeof(kFocusPrefix) - 1;
    // With focus F1, Tessaly/F1/A/B becomes A/B, while Tessaly/F2/A stays whole and is looked up
    // under that literal name.
    if (s.compare(0, pl, kFocusPrefix) == 0) {
        size_t slash = s.find('/', pl);
        if (slash != std::string::npos && s.compare(pl, slash - pl, focus_) == 0) return s.substr(slash + 1);
    }
    return s;
}

bool HBPlatformInfo::lookup(const char* section, const char* key, std::string& value) {
    if (!section || !key) return false;
    // Held until value is copied, since another thread's look-up may clear the map.
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return lookupLocked(resolveSection(section), key, value);
}

int HBPlatformInfo::getNumber(const char* section, const char* key, unsigned long long* out) {
    std::string s;
    unsigned long long v = 0;
    if (!out || !lookup(section, key, s) || !parseNumber(s, v)) return 0;
    *out = v;
    return 1;
}

int HBPlatformInfo::getNumber(const char* section, const char* key, unsigned long* out) {
    unsigned long long v = 0;
    if (!out || !getNumber(section, key, &v)) return 0;
    *out = static_cast<unsigned long>(v);
    return 1;
}

int HBPlatformInfo::getNumber(const char* section, const char* key, long long* out) {
    unsigned long long v = 0;
    if (!out || !getNumber(section, key, &v)) return 0;
    *out = static_cast<long long>(v);
    return 1;
}

int HBPlatformInfo::getNumber(const char* section, const char* key, long* out) {
    unsigned long long v = 0;
    if (!out || !getNumber(section, key, &v)) return 0;
    *out = static_cast<long>(v);
    return 1;
}

int HBPlatformInfo::getString(const char* section, const char* key, std::string& out) {
    std::string s;
    if (!lookup(section, key, s)) return 0;
    out = s;
    return 1;
}

int HBPlatformInfo::getString(const char* section, const char* key, char* buf, size_t bufLen) {
    std::string s;
    if (!buf || bufLen == 0 || !lookup(section, key, s)) return 0;
    // One byte is left for the terminator: "abcdef" into 4 bytes gives "abc", and the cut still
    // answers 1.
    size_t n = s.size() < bufLen - 1 ? s.size() : bufLen - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return 1;
}

int HBPlatformInfo::getBoolean(const char* section, const char* key, bool& out) {
    std::string s;
    bool b = false;
    if (!lookup(section, key, s) || !parseBoolean(s, b)) return 0;
    out = b;
    return 1;
}

int HBPlatformInfo::setString(const char* section, const char* key, const char* value) {
    if (!section || !key || !*key || !value) return 0;
    // A value may not carry a line break: it would become a line of its own.
    if (std::strpbrk(value, "\r\n") || std::strpbrk(key, "\r\n=[]")) return 0;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    bool ok = changeLocked(resolveSection(section), key, value);
    // Refused arguments leave lastError_ as it was; a failed change stores errno.
    if (!ok) lastError_ = static_cast<unsigned long>(errno);
    return ok ? 1 : 0;
}

int HBPlatformInfo::setNumber(const char* section, const char* key, unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", value);
    return setString(section, key, text);
}

int HBPlatformInfo::delRegField(const char* section, const char* key) {
    if (!section || !key) return 0;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    std::string sec = resolveSection(section), v;
    // Uses lookupLocked, as the mutex is already held and lookup would lock it again. A key not
    // found ends here with no rewrite: 1 when a file is set, otherwise 0.
    if (!lookupLocked(sec, key, v)) return g_settingsFile.empty() ? 0 : 1;
    bool ok = changeLocked(sec, key, nullptr);
    if (!ok) lastError_ = static_cast<unsigned long>(errno);
    return ok ? 1 : 0;
}

int HBPlatformInfo::setFocus(const char* focus) {
    if (!focus || !*focus || std::strchr(focus, '/')) return 0;
    focus_ = focus;
    return 1;
}

std::string HBPlatformInfo::getHostName() {
    std::string s;
    if (lookup("Platform", "sHostName", s) && !s.empty()) return s;
    char buf[256] = {0};
    // The last byte stays zero, because gethostname may leave a cut name unterminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

std::string HBPlatformInfo::getClientName() {
    std::string s;
    // An absent setting leaves s empty, which HBPI_FleetClient takes as not configured.
    lookup("Platform", "sClientName", s);
    return s;
}

std::string HBPlatformInfo::getPhysicalMachine() {
    std::string s;
    if (lookup("Platform", "sPhysicalMachine", s) && !s.empty()) return s;
    return getClientName();
}

std::string HBPlatformInfo::getClientNameFromHostName(const char* hostName) {
    if (!hostName || !*hostName) return std::string();
    // Tested first, so this host needs no sClientOf_ entry; the comparison is exact, including
    // case. Host n1 otherwise reads sClientOf_n1.
    if (getHostName() == hostName) return getClientName();
    std::string s;
    lookup("Platform", (std::string("sClientOf_") + hostName).c_str(), s);
    return s;
}

int HBPlatformInfo::getHBPlatformType() {
    unsigned long long v = 0;
    // The answer can be ignored: v keeps 0 when the setting is absent or not a number.
    getNumber("Platform", "nPlatformType", &v);
    return static_cast<int>(v);
}

int HBPlatformInfo::getDirigentHostName(char* buf, size_t bufLen) {
    return getString("Platform", "sDirigentHostName", buf, bufLen);
}

int HBPlatformInfo::getFleetClientDGHostName(char* buf, size_t bufLen) {
    return getString("Platform", "sFleetClientDGHostName", buf, bufLen);
}
