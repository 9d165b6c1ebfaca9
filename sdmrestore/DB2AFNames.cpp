/*
 * Sorts archive file names into data and log files and turns a data file's name into a
 * backup-image name by splitting at "_" and joining the parts anew. The functions keep no state,
 * so the order of calls is the caller's: the backup type and the catalog suffix are worked out
 * first, since the image name is built from both. Nothing here checks whether a result is fit to
 * be a file name.
 */
#include "sdmrestore/DB2AFNames.h"

#include <cctype>

#include "util/FXString.h"

namespace {
constexpr size_t kKindCodeLength = 8;
constexpr size_t kImageNameInputLimit = 256;
constexpr size_t kImageFields = 6;
constexpr uint64_t kAttrFull = 1ULL << 2;
constexpr uint64_t kAttrIncremental = 1ULL << 3;
constexpr uint64_t kAttrDelta = 1ULL << 51;

// Fills up with zeros but never cuts: "7" at width 3 gives "007", while "1234" stays whole.
std::string padLeft(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

bool isOldVersion(const std::string& version) {
    for (const char* v : {"SQL0901", "SQL0905", "SQL0907"})
        if (version.find(v) != std::string::npos) return true;
    return false;
}
}  // namespace

// "A_B_C0000001_S1.LOG" splits into four tokens, loses "S1.LOG" and gets the kind code "C0000001",
// so it is a log file with the chain A, B, C0000001. Tokens are counted before the drop, so a name
// with two tokens or fewer stays a data file.
DB2ArchiveFileClass ClassifyDB2ArchiveFileName(const std::string& name) {
    DB2ArchiveFileClass out;
    std::vector<std::string> tokens;
    FXString::Split(name, "_", tokens);
    std::string kindCode;
    if (tokens.size() > 2) {
        if (FXString::FindStringPos(name, ".LOG", true) != std::string::npos) tokens.pop_back();
        kindCode = tokens.back().substr(0, kKindCodeLength);
    }
    if (!kindCode.empty() && (kindCode[0] == 'C' || kindCode[0] == 'N')) {
        out.kind = kindCode[0] == 'C' ? DB2ArchiveFileKind::LogWithChain : DB2ArchiveFileKind::LogWithoutChain;
        out.chainTokens = tokens;
    }
    return out;
}

// A type of 0 is also what the false result leaves, so only the return value tells a full backup
// from an unknown one.
bool DB2BackupTypeFromAttributes(uint64_t attributes, uint64_t& backupType) {
    backupType = 0;
    if (attributes & kAttrFull) return true;
    if (attributes & kAttrIncremental) {
        backupType = 3;
        return true;
    }
    if (attributes & kAttrDelta) {
        backupType = 4;
        return true;
    }
    return false;
}

std::string DB2CatalogSuffix(uint64_t appType, uint32_t catalogPartition) {
    if (appType != 103) return "_0000";
    return "_" + std::to_string(catalogPartition);
}

bool DB2ImageNameFromArchFileName(const DB2ImageNameInput& in, std::string& out) {
    std::vector<std::string> pieces;
    FXString::Split(in.archFileName.substr(0, kImageNameInputLimit), "_", pieces);
    std::vector<std::string> fields;
    for (std::string& p : pieces)
        if (!p.empty()) fields.push_back(std::move(p));
    if (fields.size() < kImageFields) return false;
    // The database name may hold "_": whatever is beyond six fields belongs to it.
    const size_t surplus = fields.size() - kImageFields;
    std::string instance = fields[0];
    std::string database = fields[1];
    for (size_t i = 0; i < surplus; ++i) database += "_" + fields[2 + i];
    const std::string& node = fields[2 + surplus];
    const std::string& timestamp = fields[3 + surplus];
    const std::string sequence = padLeft(fields[4 + surplus], 3);
    const std::string catalog = "CATN" + padLeft(fields[5 + surplus], 4);
    // Configured names replace the parsed ones only after the surplus is joined, as the later
    // fields' positions depend on it.
    if (!in.databaseName.empty()) database = in.databaseName;
    if (!in.instanceName.empty()) instance = in.instanceName;
    const std::string bt = std::to_string(in.backupType);
    if (isOldVersion(in.db2Version)) {
        out = database + "." + bt + "." + instance + "." + node + "." + catalog + "." + timestamp + "." + sequence;
    } else {
        std::string lower = instance;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "NODE0003" loses its first five characters and gives "DBPART003"; a node of five
        // characters or fewer gives a bare "DBPART".
        const std::string part = "DBPART" + (node.size() > 5 ? node.substr(5) : std::string());
        out = database + "." + bt + "." + lower + "." + part + "." + timestamp + "." + sequence;
    }
    return true;
}
