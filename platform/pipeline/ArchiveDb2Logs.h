// DB2 log archive files: archived DB2 log files as the pipeline carries them, without file
// headers. The archive writer makes one for a test or a person who wants to see a DB2 restore.
//
// Stream of one log archive file:
//   PL_FS_OPEN_AFILE      fleet, storage policy, archive-file id (three big-endian u32)
//   per log file:
//     PL_DB2_LOG_FILE_HDR the log-file header (Db2LogFileHeader.h), 56 bytes, or 36 with narrow
//     PL_DATA             the log's contents in buffers of at most dataBufferSize bytes
//     PL_FS_EOF           end of the log file (empty payload)
//   PL_FS_CLOSE_AFILE
// The item index is empty (the engine reads the whole archive file), and the archive file gets
// its line in the store's table of archive files (armgr/ArMgrClientAPI.h) under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Db2LogArchiveOptions {
    std::string store;
    uint32_t archiveFileId = 1;
    uint32_t fleet = 2;
    uint32_t storagePolicy = 1;
    std::string afileName;  // e.g. INST_DB_NODE0000_C0000001_S0000005.LOG
    uint64_t appId = 1;
    uint64_t backupJobId = 0;
    bool narrow = false;  // 36-byte headers with 32-bit fields
    size_t dataBufferSize = 64 * 1024;
    bool replace = true;
};

struct Db2LogPiece {
    std::string name;    // the header's name field: the first 16 bytes are sent, as they are
    std::string source;  // file whose contents are the log's data
};

// Writes the archive file, its empty index and its table line; false with a text in *error.
bool WriteDb2LogArchive(const Db2LogArchiveOptions& options, const std::vector<Db2LogPiece>& logs, std::string* error);
