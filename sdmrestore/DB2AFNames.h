// DB2 archive-file names: which kind of archive file a name stands for, the backup type of a data
// backup, and the DB2 backup-image name built from a data archive file's name.
//
// Pure text functions; the DB2 engine feeds them what the archive manager and the configuration
// database answer and checks every name they give before it becomes a file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DB2ArchiveFileKind {
    Data,             // one backup image
    LogWithChain,     // archived log files, kind code "C..."
    LogWithoutChain,  // archived log files, kind code "N..."
};

struct DB2ArchiveFileClass {
    DB2ArchiveFileKind kind = DB2ArchiveFileKind::Data;
    // Log archive files: the "_" tokens that make the log-chain folder, in order (the ".LOG" token
    // already dropped). Empty for data archive files.
    std::vector<std::string> chainTokens;
};

// Splits the name at every "_" (empty tokens kept); with more than two tokens a name containing
// ".LOG" (any case) loses its last token, and the first eight characters of the last remaining
// token are the kind code: "C" or "N" first make a log archive file, anything else a data one.
DB2ArchiveFileClass ClassifyDB2ArchiveFileName(const std::string& name);

// The backup type of a data backup from the job's backup attributes, first match wins: bit 2 gives
// 0, bit 3 gives 3, bit 51 gives 4. False (type 0) when none of them is set.
bool DB2BackupTypeFromAttributes(uint64_t attributes, uint64_t& backupType);

// The catalog-node suffix appended to a data archive file's name before the image name is built:
// "_" and the catalog partition for a partitioned database (application type 103), else "_0000".
std::string DB2CatalogSuffix(uint64_t appType, uint32_t catalogPartition);

struct DB2ImageNameInput {
    std::string archFileName;  // with the catalog suffix appended
    uint64_t backupType = 0;
    std::string db2Version;  // the instance's version string
    // Names from the configuration database; an empty one keeps the archive file's field.
    std::string instanceName;
    std::string databaseName;
};

// The backup-image name:
//   version with SQL0901, SQL0905 or SQL0907: DATABASE.BT.INSTANCE.NODE.CATNnnnn.TIMESTAMP.SEQ
//   any other version:                        DATABASE.BT.instance.DBPARTnnn.TIMESTAMP.SEQ
// from the fields INSTANCE_DATABASE_NODE_TIMESTAMP_SEQUENCE_CATALOGNODE of the first 256
// characters of the name (empty fields skipped; surplus fields belong to the database name). False
// when the name has fewer than six fields; out is then unchanged.
bool DB2ImageNameFromArchFileName(const DB2ImageNameInput& in, std::string& out);
