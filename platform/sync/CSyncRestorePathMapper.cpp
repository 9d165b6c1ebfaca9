/*
 * Reads one job's records from the sync job table and answers questions about its sync folder and
 * file owners. InitSyncRestore must run first: it loads the text, and readTable collects the job's
 * lines, checks the job record and then checks the map and owner records against its folder.
 * m_isSyncJob becomes true only when all of them pass, and InitMappedFileRestore and
 * GetUserAndGroupIDForPath depend on it. Paths are stored without a trailing slash, so that
 * lookups can compare them as plain text.
 */
#include "sync/CSyncRestorePathMapper.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "events/CLogWriterInterface.h"
#include "sys/FsrTrust.h"

namespace {

// A table larger than this is not a job table.
constexpr off_t kMaxTableBytes = 16 * 1024 * 1024;

// Splits a line into blank-separated fields; a field in double quotes may hold blanks and may be
// empty. False when a quote is not closed or a control character appears.
bool splitFields(const std::string& line, std::vector<std::string>& out) {
    // The line map 7 "/a b" "" gives four fields: map, 7, /a b and an empty one. Quotes count only
    // at the start of a field; elsewhere they are ordinary characters.
    size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        std::string field;
        if (c == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            field = line.substr(i + 1, close - i - 1);
            i = close + 1;
            // A closing quote must end the field, so "a"b is refused and not split in two.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t') return false;
        } else {
            size_t end = line.find_first_of(" \t", i);
            if (end == std::string::npos) end = line.size();
            field = line.substr(i, end - i);
            i = end;
        }
        for (char f : field)
            if (static_cast<unsigned char>(f) < 0x20 || f == 0x7f) return false;
        out.push_back(field);
    }
    return true;
}

bool decimal(const std::string& s, unsigned long long max, unsigned long long& out) {
    // The digits-only test keeps out signs and blanks, which strtoull would accept: "-1" would
    // otherwise turn into a huge number. Twenty digits is the length of the largest 64-bit value;
    // a greater number of that length is caught through errno.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    out = v;
    return true;
}

// An absolute path without empty, "." or ".." components; a trailing '/' is dropped.
bool canonicalPath(std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The root has no components to check. A path of slashes only, such as "//", is also cut down
    // to "/" and accepted.
    if (p == "/") return true;
    size_t start = 1;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        // "/a//b" yields the parts a, empty and b, and is refused at the empty one. Without such
        // forms, comparing prefixes is enough to tell whether a path lies in a folder.
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool ownerIds(const std::string& u, const std::string& g, UserGroupID& out) {
    // (uid_t)-1 means "leave unchanged" to chown, so it is no owner.
    unsigned long long uid = 0, gid = 0;
    if (!decimal(u, 0xfffffffeULL, uid) || !decimal(g, 0xfffffffeULL, gid)) return false;
    out = UserGroupID(static_cast<uint32_t>(uid), static_cast<uint32_t>(gid));
    return true;
}

}  // namespace

CSyncRestorePathMapper::CSyncRestorePathMapper(unsigned long jobId) : m_jobId(jobId) {}

CSyncRestorePathMapper::~CSyncRestorePathMapper() = default;

// Returns 0 when the job's records were loaded, 1 when there is no table or the table has nothing
// on this job, and -1 with m_lastError set when the table or a record of the job cannot be used.
int CSyncRestorePathMapper::InitSyncRestore() {
    HBPlatformInfo settings;
    std::string file;
    if (settings.getString("Sync", "sJobTable", file) == 0 || file.empty()) return 1;
    std::string text, why;
    if (!HbReadConfiguredFile(file, text, &why, static_cast<size_t>(kMaxTableBytes))) {
        if (errno == ENOENT) return 1;  // no sync jobs on this client yet
        m_lastError = "cannot read sync job table " + file + ": " + why;
        FSR_LOG(-1, "%s", m_lastError.c_str());
        return -1;
    }
    int rc = readTable(text, file);
    if (rc < 0) FSR_LOG(-1, "%s", m_lastError.c_str());
    return rc;
}

int CSyncRestorePathMapper::readTable(const std::string& text, const std::string& file) {
    struct Record {
        int line;
        std::vector<std::string> fields;
    };
    std::vector<Record> mine;
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        // Accepts tables with CRLF line ends; otherwise the carriage return would count as a
        // control character and spoil the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> fields;
        unsigned long long id = 0;
        const bool known = splitFields(line, fields) && fields.size() >= 2 &&
                           (fields[0] == "job" || fields[0] == "map" || fields[0] == "owner") &&
                           decimal(fields[1], ~0ULL, id);
        if (!known) {
            FSR_LOG(0, "Sync job table %s line %d is no record of a job, skipped", file.c_str(), lineNo);
            continue;
        }
        // Records of other jobs are dropped here, before their remaining fields are checked, so a
        // mistake in them cannot stop this job.
        if (id == m_jobId) mine.push_back({lineNo, fields});
    }

    // Clears what earlier records have filled in, so a refused table leaves no partial mapping,
    // and returns -1 for the caller to pass on.
    auto refuse = [&](int line, const std::string& why) {
        m_lastError = "sync job table " + file + " line " + std::to_string(line) + ": " + why +
                      "; the job runs once that line is corrected";
        m_isSyncJob = false;
        m_mappedPaths.clear();
        m_ownerByPath.clear();
        return -1;
    };
    // The job record first: the other records are checked against its folder.
    int jobLine = 0;
    for (const Record& r : mine) {
        if (r.fields[0] != "job") continue;
        if (jobLine) return refuse(r.line, "a second job record for job " + std::to_string(m_jobId));
        jobLine = r.line;
        unsigned long long last = 0, preserve = 0;
        if (r.fields.size() != 7) return refuse(r.line, "a job record has 7 fields");
        m_syncFolder = r.fields[2];
        if (!canonicalPath(m_syncFolder)) return refuse(r.line, "the sync folder is no plain absolute path");
        // The limit is that of unsigned long, the type of the member, so the cast below cannot cut
        // the value.
        if (!decimal(r.fields[3], ~0UL, last)) return refuse(r.line, "bad last sync backup time");
        if (!decimal(r.fields[4], 1, preserve)) return refuse(r.line, "preserve is 0 or 1");
        if (!ownerIds(r.fields[5], r.fields[6], m_jobOwner)) return refuse(r.line, "bad uid or gid");
        m_lastSyncBackupTime = static_cast<unsigned long>(last);
        m_preserveModifiedFiles = preserve == 1;
    }
    if (!jobLine) {
        if (!mine.empty()) return refuse(mine.front().line, "a record of a job that has no job record");
        return 1;
    }
    for (const Record& r : mine) {
        if (r.fields[0] == "map") {
            if (r.fields.size() != 4) return refuse(r.line, "a map record has 4 fields");
            std::string src = r.fields[2], dst = r.fields[3];
            if (!canonicalPath(src)) return refuse(r.line, "the source is no plain absolute path");
            // An empty destination, written as "", is accepted and stored as it is. The sync
            // folder itself also passes, since beneathFolder is true for an equal path.
            if (!dst.empty() && (!canonicalPath(dst) || !beneathFolder(dst)))
                return refuse(r.line, "the destination is not beneath the sync folder " + m_syncFolder);
            m_mappedPaths.emplace_back(src, dst);
        } else if (r.fields[0] == "owner") {
            if (r.fields.size() != 5) return refuse(r.line, "an owner record has 5 fields");
            std::string path = r.fields[2];
            UserGroupID ids;
            if (!canonicalPath(path) || !beneathFolder(path))
                return refuse(r.line, "the owner path is not beneath the sync folder " + m_syncFolder);
            if (!ownerIds(r.fields[3], r.fields[4], ids)) return refuse(r.line, "bad uid or gid");
            // A later record for the same path replaces an earlier one, whereas map entries are
            // all kept in table order.
            m_ownerByPath[path] = ids;
        }
    }
    m_isSyncJob = true;
    FSR_LOG(0, "Sync job %lu: folder [%s], %zu map entries, last sync backup %lu, %s modified files", m_jobId,
            m_syncFolder.c_str(), m_mappedPaths.size(), m_lastSyncBackupTime,
            m_preserveModifiedFiles ? "preserving" : "not preserving");
    return 0;
}

bool CSyncRestorePathMapper::beneathFolder(const std::string& path) const {
    // The root needs its own case: the test below expects a slash right after the folder's text,
    // but in "/a" the character at index 1 is already a.
    if (m_syncFolder == "/") return true;
    // The slash test keeps out neighbours with the same beginning: for the folder /data/sync, the
    // path /data/sync2 has a 2 at index 10 and is refused.
    return path == m_syncFolder ||
           (path.size() > m_syncFolder.size() && path.compare(0, m_syncFolder.size(), m_syncFolder) == 0 &&
            path[m_syncFolder.size()] == '/');
}

int CSyncRestorePathMapper::InitMappedFileRestore() { return m_isSyncJob ? 0 : -1; }

std::string CSyncRestorePathMapper::InitSrcPath(const std::string& path) const {
    // Drops trailing slashes just as canonicalPath does for stored sources, so "/a/b/" compares
    // equal to "/a/b"; "/" stays as it is.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool CSyncRestorePathMapper::GetUserAndGroupIDForPath(const std::string& path, UserGroupID& out) const {
    if (!m_isSyncJob) return false;
    std::string p = path;
    // The nearest owner record wins. For /data/sync/a/b the keys tried are that path,
    // /data/sync/a, /data/sync, /data and /, and after those the job's own owner applies.
    for (;;) {
        auto it = m_ownerByPath.find(p);
        if (it != m_ownerByPath.end()) {
            out = it->second;
            return true;
        }
        size_t slash = p.rfind('/');
        // Ends the walk at "/" or when a relative path has no slash left; without the size test
        // "/" would be tried forever.
        if (slash == std::string::npos || p.size() <= 1) break;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    out = m_jobOwner;
    return true;
}
