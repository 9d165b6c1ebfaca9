// The archive manager as the engines call it: which backup job, application and name an archive
// file belongs to, and which archive files an application or a job has.
//
// It answers from the archive store's table of archive files, "afiles.tab", which the archive
// writer keeps next to the archive files it makes. One line per archive file, fields separated by
// one tab, numbers in decimal:
//
//   number  storage-policy  fleet  name  application-id  backup-kind  backup-job-id  list-word
//
// Lines starting with '#' are comments. A name holds no tab, CR or LF. A later line for the same
// fleet and number replaces an earlier one. Every operation answers 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Request of getAfileInfo.
struct GetAfileInfoArgsFL_t {
    uint64_t afileNumber = 0;
    uint64_t storagePolicyNumber = 0;
    uint64_t fleetId = 0;
};

// Answer of getAfileInfo, member by member.
struct GetAfileInfoRetFL_t {
    uint64_t afileNumber = 0;
    uint64_t reserved1 = 0;
    uint64_t fleetId = 0;
    std::string afileName;
    std::string reserved4;
    uint64_t appId = 0;
    uint64_t backupKind = 0;  // 1: a Sybase database dump
    uint64_t listWord = 0;    // repeated in the list request
    uint64_t reserved8 = 0;
    uint64_t backupJobId = 0;  // 0 when unknown
    uint64_t reserved10 = 0;
    uint64_t reserved11 = 0;
};

// Request of list: the archive files of an application.
struct ListArgs_t {
    uint64_t appWords[4] = {0, 0, 0, 0};  // [0]: application id
    uint32_t fleetId = 0;
    std::string text;                      // empty
    uint64_t listWords[4] = {0, 0, 0, 0};  // [0]: the archive file's list word
};

struct AfileListEl_t {
    uint32_t fleetId = 0;
    uint32_t storagePolicyNumber = 0;
    uint32_t afileNumber = 0;
};

struct ListRet_t {
    std::vector<AfileListEl_t> afiles;
};

// Request of getArchFileListForJob.
struct GetArchFileListForJobArgsFL_t {
    uint64_t fleetId = 0;
    uint64_t backupJobId = 0;
    std::vector<int32_t> filter;  // empty
    uint64_t reserved = 0;
};

// One archive file of a job: 80 bytes of numbers (the archive-file id at offset 24), then its name.
struct GetArchFileListForJobRetFL_t {
    uint64_t words[10] = {};  // [0] fleet id, [1] storage policy, [2] backup job id, [3] archive-file id
    std::string afileName;

    uint64_t afileId() const { return words[3]; }
};
static_assert(sizeof(GetArchFileListForJobRetFL_t::words) == 80, "80 bytes of numbers");

// One line of the table.
struct ArchiveFileTableRow {
    uint32_t number = 0;
    uint32_t storagePolicy = 1;
    uint32_t fleet = 2;
    std::string name;
    uint64_t appId = 1;
    uint64_t backupKind = 0;
    uint64_t backupJobId = 0;
    uint64_t listWord = 0;
};

// The table's path in a store.
std::string ArchiveFileTablePath(const std::string& store);
// Reads every row; false with a text when the file cannot be read or a line is damaged.
bool ReadArchiveFileTable(const std::string& path, std::vector<ArchiveFileTableRow>* rows, std::string* error);
// Whether the store's table at path can take a new row: there is none yet, or it is read whole (a
// regular file, no link, every line sound); false with the cause.
bool ArchiveFileTableUsable(const std::string& path, std::string* error);
// Adds the row, replacing one of the same fleet and number; the file is replaced whole (written
// beside it, then renamed). False with a text.
bool PutArchiveFileTableRow(const std::string& path, const ArchiveFileTableRow& row, std::string* error);

// Puts text at path (a store's own small file) whole: written under an unpredictable name made
// exclusively beside it, then renamed over it. False with the cause.
bool ReplaceStoreTextFile(const std::string& path, const std::string& text, std::string* error);

class ArMgrClientAPI {
public:
    // Answers from the table of the default store (SetDefaultStore), or from the table at path.
    ArMgrClientAPI();
    explicit ArMgrClientAPI(std::string tablePath);

    static void SetDefaultStore(const std::string& store);

    enum : int { kOk = 0, kNotFound = 1, kTableUnreadable = 2 };

    // The archive file of that number and fleet (0 read as 2); the storage policy must match
    // unless the request gives 0.
    int getAfileInfo(const GetAfileInfoArgsFL_t& args, GetAfileInfoRetFL_t& ret);
    // The archive files of the application in the fleet with the list word, in table order.
    int list(const ListArgs_t& args, ListRet_t& ret);
    // The archive files of the backup job in the fleet, in table order.
    int getArchFileListForJob(const GetArchFileListForJobArgsFL_t& args,
                              std::vector<GetArchFileListForJobRetFL_t>& ret);

    const std::string& lastError() const { return m_error; }

private:
    bool load(std::vector<ArchiveFileTableRow>* rows);

    std::string m_path;
    std::string m_error;
};
