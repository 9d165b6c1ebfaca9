// Reads an opened archive object's buffer stream the way a pipeline thread does, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"

struct DrainedBuffer {
    uint32_t type = 0;
    std::vector<unsigned char> payload;  // without the 96-byte buffer header
    uint32_t headerLength = 0;           // payload length word of the buffer header
    uint32_t storedBytes = 0;
    uint32_t archiveFileId = 0;
};

struct DrainResult {
    std::vector<DrainedBuffer> buffers;
    bool closed = false;      // ended with PL_FS_CLOSE_AFILE (the last buffer)
    bool readFailed = false;  // readBuffer failed
    int readError = 0;
};

// Reads until PL_FS_CLOSE_AFILE, a failed read, or maxReads calls (null buffers count too), so it
// always ends.
DrainResult DrainArchive(FsRestoreArchive& archive, int maxReads = 2000);

// Sends a request to the restore head over the connection open() returned.
bool SendToHead(CHbNetwork* head, uint64_t type, void* record = nullptr, uint32_t length = 0);

#include "RKFileHeader.h"
#include "acl/AclBlob.h"

// One item of a drained stream, put together from its buffers.
struct ParsedItem {
    RKFileHeader header;                 // host order
    std::string path;                    // real path (index header) or the header's name
    std::vector<std::string> linkNames;  // PL_FS_OPT_HDR2 names (hard-link carrier)
    bool hasAcl = false;
    AclBlob acl;
    std::string aclError;                              // a blob that did not decode
    std::string data;                                  // data with holes filled by zeros
    std::vector<std::pair<uint64_t, uint64_t>> holes;  // offset, length
    uint32_t largestData = 0;                          // longest PL_DATA payload
    bool ended = false;                                // PL_FS_EOF seen
};

// Groups the buffers between each PL_FS_HDR and its PL_FS_EOF; other buffers are skipped.
std::vector<ParsedItem> ParseItems(const std::vector<DrainedBuffer>& buffers);
