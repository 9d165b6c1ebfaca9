/*
 * Answers queries about archive files from a tab-separated text table, and rewrites that table
 * when a row is added. Each query loads the file again, so an object keeps no rows and sees a
 * table replaced since its last call. Adding a row reads the whole table, merges the row and hands
 * the full text to ReplaceStoreTextFile, which puts it in place by a rename. The default store is
 * shared by the process under a lock and is read when an object is constructed.
 */
#include "armgr/ArMgrClientAPI.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "FsrFd.h"
#include "fileio/HbConfigFile.h"
#include "fileio/HbLeafOpen.h"

namespace {
std::mutex g_defaultLock;
std::string g_defaultStore;

constexpr uint32_t kDefaultFleet = 2;
constexpr size_t kFields = 8;

// Digits are checked first because strtoull also accepts leading blanks and signs, and would turn
// "-1" into a huge number. The largest 64-bit value, 18446744073709551615, has 20 digits; a larger
// number of that length sets errno, which is why errno is cleared before the call.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    *out = v;
    return true;
}

// Splits at every tab, so an empty field still counts and a sound line has exactly seven tabs. row
// is written only after all numbers have parsed, so a damaged line leaves it unchanged.
bool parseRow(const std::string& line, ArchiveFileTableRow* row) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() != kFields) return false;
    uint64_t n[7];
    // Columns of the numeric fields: column 3, the name, is left out, so n[3] comes from column 4,
    // the application id. The first three go into 32-bit members and are limited to that range.
    const size_t numeric[7] = {0, 1, 2, 4, 5, 6, 7};
    for (int i = 0; i < 7; ++i)
        if (!parseNumber(f[numeric[i]], i < 3 ? UINT32_MAX : UINT64_MAX, &n[i])) return false;
    row->number = static_cast<uint32_t>(n[0]);
    row->storagePolicy = static_cast<uint32_t>(n[1]);
    row->fleet = static_cast<uint32_t>(n[2]);
    row->name = f[3];
    row->appId = n[3];
    row->backupKind = n[4];
    row->backupJobId = n[5];
    row->listWord = n[6];
    return true;
}

uint32_t fleetOf(uint64_t fleet) { return fleet == 0 ? kDefaultFleet : static_cast<uint32_t>(fleet); }
}  // namespace

std::string ArchiveFileTablePath(const std::string& store) { return store + "/afiles.tab"; }

// rows is cleared once the file has been read. A damaged line ends the reading with the earlier
// rows still in it, so callers must not use rows after false.
bool ReadArchiveFileTable(const std::string& path, std::vector<ArchiveFileTableRow>* rows, std::string* error) {
    std::string text, why;
    if (!HbReadRegularFile(path, text, true, &why)) {
        *error = why;
        return false;
    }
    std::istringstream in(text);
    rows->clear();
    std::string line;
    // n counts comments and empty lines too, so the message gives the line's real position in the
    // file.
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        ArchiveFileTableRow row;
        if (!parseRow(line, &row)) {
            *error = path + " line " + std::to_string(n) + " is damaged";
            return false;
        }
        bool replaced = false;
        // A later line takes the place of the earlier one, so the row keeps its first position in
        // table order. Equal numbers in different fleets are separate rows.
        for (auto& r : *rows)
            if (r.fleet == row.fleet && r.number == row.number) {
                r = row;
                replaced = true;
            }
        if (!replaced) rows->push_back(row);
    }
    return true;
}

bool ArchiveFileTableUsable(const std::string& path, std::string* error) {
    struct stat st;
    // lstat sees a dangling link as present, so it goes on to the reader instead of passing for a
    // table not made yet.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot examine " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<ArchiveFileTableRow> rows;
    std::string why;
    if (ReadArchiveFileTable(path, &rows, &why)) return true;
    *error = why.find(path) == std::string::npos ? path + ": " + why : why;
    return false;
}

bool PutArchiveFileTableRow(const std::string& path, const ArchiveFileTableRow& row, std::string* error) {
    // A tab would add a ninth field and a line feed would split the row, and the next read would
    // then report the whole table as damaged.
    if (row.name.find_first_of("\t\r\n") != std::string::npos) {
        *error = "archive-file name holds a tab or a line break";
        return false;
    }
    std::vector<ArchiveFileTableRow> rows;
    struct stat probe;
    // An existing table that cannot be read whole stops the call; writing back only the rows read
    // so far would lose the others.
    if (::stat(path.c_str(), &probe) == 0 && !ReadArchiveFileTable(path, &rows, error)) return false;
    bool replaced = false;
    for (auto& r : rows)
        if (r.fleet == row.fleet && r.number == row.number) {
            r = row;
            replaced = true;
        }
    if (!replaced) rows.push_back(row);
    std::ostringstream out;
    // The '#' makes the reader skip this heading. Other comments of the old table are not carried
    // over, since only its rows were read.
    out << "# number\tstorage policy\tfleet\tname\tapplication id\tbackup kind\tbackup job id\tlist word\n";
    for (const auto& r : rows)
        out << r.number << '\t' << r.storagePolicy << '\t' << r.fleet << '\t' << r.name << '\t' << r.appId << '\t'
            << r.backupKind << '\t' << r.backupJobId << '\t' << r.listWord << '\n';
    return ReplaceStoreTextFile(path, out.str(), error);
}

bool ReplaceStoreTextFile(const std::string& path, const std::string& text, std::string* error) {
    const size_t slash = path.rfind('/');
    const std::string leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // "/s/afiles.tab" gives folder "/s", "afiles.tab" gives ".", and "/afiles.tab" gives "/",
    // where cutting at the slash would leave an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Everything in the store folder held open: a name nobody can guess, made exclusively (what
    // another user put into the folder is never written through), and only the file written
    // here takes the table's name or is removed.
    const FsrFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp;
    FsrFd fd;
    // Only a name already taken is worth another salt; other errors would come back, so they end
    // the loop at once.
    for (int i = 0; i < 16 && fd.fd < 0; ++i) {
        uint64_t salt = 0;
        if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) break;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".new.%016llx", static_cast<unsigned long long>(salt));
        tmp = leaf + suffix;
        fd.fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd.fd < 0 && errno != EEXIST) break;
    }
    // Identifies the file made here, so that the move and the removal below act on that file
    // alone.
    struct stat made;
    if (fd.fd < 0 || ::fstat(fd.fd, &made) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // The file is created with mode 0600; fchmod then sets 0644 whatever the umask is, so other
    // users can read the table.
    bool ok = ::fchmod(fd.fd, 0644) == 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the table's name on
    // an incomplete file.
    ok = ok && ::fsync(fd.fd) == 0;
    // Kept now because close may overwrite errno.
    int err = errno;
    const int closing = fd.fd;
    // fd gives up the descriptor before the explicit close, whose result matters: some file
    // systems report a failed write only there.
    fd.fd = -1;
    if (::close(closing) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && HbMoveIfSame(dir.fd, tmp.c_str(), leaf.c_str(), &made, true) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(err);
        (void)HbUnlinkIfSame(dir.fd, tmp.c_str(), made);
        return false;
    }
    return true;
}

ArMgrClientAPI::ArMgrClientAPI() {
    std::lock_guard<std::mutex> g(g_defaultLock);
    m_path = ArchiveFileTablePath(g_defaultStore);
}

ArMgrClientAPI::ArMgrClientAPI(std::string tablePath) : m_path(std::move(tablePath)) {}

// Affects objects constructed later; existing ones keep the path they copied.
void ArMgrClientAPI::SetDefaultStore(const std::string& store) {
    std::lock_guard<std::mutex> g(g_defaultLock);
    g_defaultStore = store;
}

bool ArMgrClientAPI::load(std::vector<ArchiveFileTableRow>* rows) {
    m_error.clear();
    return ReadArchiveFileTable(m_path, rows, &m_error);
}

// ret is written only on a match. The reader leaves one row per fleet and number, so a storage
// policy that differs ends in kNotFound.
int ArMgrClientAPI::getAfileInfo(const GetAfileInfoArgsFL_t& args, GetAfileInfoRetFL_t& ret) {
    std::vector<ArchiveFileTableRow> rows;
    if (!load(&rows)) return kTableUnreadable;
    for (const auto& r : rows) {
        if (r.number != args.afileNumber || r.fleet != fleetOf(args.fleetId)) continue;
        if (args.storagePolicyNumber != 0 && r.storagePolicy != args.storagePolicyNumber) continue;
        GetAfileInfoRetFL_t out;
        out.afileNumber = r.number;
        out.fleetId = r.fleet;
        out.afileName = r.name;
        out.appId = r.appId;
        out.backupKind = r.backupKind;
        out.listWord = r.listWord;
        out.backupJobId = r.backupJobId;
        ret = out;
        return kOk;
    }
    m_error = "archive file " + std::to_string(args.afileNumber) + " is not in " + m_path;
    return kNotFound;
}

// No match is still kOk, with an empty list. A list word of 0 is no wildcard: it selects rows
// whose list word is 0.
int ArMgrClientAPI::list(const ListArgs_t& args, ListRet_t& ret) {
    std::vector<ArchiveFileTableRow> rows;
    if (!load(&rows)) return kTableUnreadable;
    ret.afiles.clear();
    for (const auto& r : rows) {
        if (r.appId != args.appWords[0] || r.fleet != fleetOf(args.fleetId) || r.listWord != args.listWords[0])
            continue;
        AfileListEl_t e;
        e.fleetId = r.fleet;
        e.storagePolicyNumber = r.storagePolicy;
        e.afileNumber = r.number;
        ret.afiles.push_back(e);
    }
    return kOk;
}

// A job id of 0 selects the rows whose job is unknown, not all rows. words[4] to words[9] of each
// answer stay 0.
int ArMgrClientAPI::getArchFileListForJob(const GetArchFileListForJobArgsFL_t& args,
                                          std::vector<GetArchFileListForJobRetFL_t>& ret) {
    std::vector<ArchiveFileTableRow> rows;
    if (!load(&rows)) return kTableUnreadable;
    ret.clear();
    for (const auto& r : rows) {
        if (r.backupJobId != args.backupJobId || r.fleet != fleetOf(args.fleetId)) continue;
        GetArchFileListForJobRetFL_t e;
        e.words[0] = r.fleet;
        e.words[1] = r.storagePolicy;
        e.words[2] = r.backupJobId;
        e.words[3] = r.number;
        e.afileName = r.name;
        ret.push_back(e);
    }
    return kOk;
}
