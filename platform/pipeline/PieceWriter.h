// Database backup pieces as a database agent backs them up: one archive file per piece whose data
// come without a file header, entered in the store's table of archive files (armgr/ArMgrClientAPI.h)
// under the name, application, backup kind and backup job the archive manager answers for it.
//
// Records of a piece's archive file, in order:
//   PL_FS_OPEN_AFILE  fleet id, storage-policy number, archive-file id (big-endian u32 each)
//   the piece's leading records, as given (for engines that read a record before the data)
//   PL_DATA           the piece's bytes, in buffers of at most dataBufferSize bytes
//   PL_FS_EOF         end of the piece (empty payload)
//   PL_FS_CLOSE_AFILE
// Its item index holds one entry, "/<table name>" at the first record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A record written before a piece's data (type and payload as they go on the wire).
struct PieceRecord {
    uint32_t type = 0;
    std::vector<unsigned char> payload;
};

struct PieceOptions {
    std::string store;  // archive store directory (must exist)
    uint32_t archiveFileId = 1;
    bool replace = true;  // false: an archive file already there is kept (fails)
    size_t dataBufferSize = 64 * 1024;
    // The archive file's line in the store's table.
    uint32_t fleetId = 2;
    uint32_t storagePolicy = 1;
    uint64_t appId = 1;
    uint64_t backupKind = 0;
    uint64_t backupJobId = 0;
    uint64_t listWord = 0;
};

struct DatabasePiece {
    std::string file;                  // the piece's bytes come from this file
    std::string name;                  // its archive-file name in the table (empty: the file's base name)
    std::vector<PieceRecord> leading;  // records before the data
};

// Writes one piece as archive file options.archiveFileId; false with a text.
bool WriteDatabasePiece(const PieceOptions& options, const DatabasePiece& piece, std::string* why);
