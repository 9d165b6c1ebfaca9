// The DB2 log-file header: the payload of a PL_DB2_LOG_FILE_HDR buffer, which announces one
// archived DB2 log file in a log archive file; the log's data buffers follow it.
//
// Two sizes arrive, told apart by the payload length. Every integer is big-endian on the wire,
// like every other pipeline integer; the records below hold host-order values and are read and
// written only through the functions here, never by casting a buffer.
//
//   56 bytes: name[16], then size, mtime, ctime, currFileNumber, fileNumber as signed 64-bit
//   36 bytes: name[16], then the same five fields as signed 32-bit (sign-extended on receipt)
//
// The name is NUL-terminated when shorter than 16 bytes; a 16-byte name has no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Db2LogFileHeader_t {
    char name[16];
    int64_t size;
    int64_t mtime;
    int64_t ctime;
    int64_t currFileNumber;
    int64_t fileNumber;
};

constexpr size_t DB2_LOG_FILE_HEADER_SIZE = 56;
constexpr size_t DB2_LOG_FILE_HEADER32_SIZE = 36;
constexpr size_t DB2_LOG_FILE_NAME_SIZE = 16;

// Clears the record whole.
void ClearDb2LogFileHeader(Db2LogFileHeader_t& hdr);

// Decodes a payload of either size into hdr (cleared first). False, with hdr left cleared, for any
// other length or a null payload.
bool DecodeDb2LogFileHeader(const void* payload, size_t length, Db2LogFileHeader_t& hdr);

// The log-file name: up to its first NUL or its 16th byte.
std::string Db2LogFileName(const Db2LogFileHeader_t& hdr);

// Encodes hdr into out (DB2_LOG_FILE_HEADER_SIZE or DB2_LOG_FILE_HEADER32_SIZE bytes, by wide);
// the 32-bit form keeps the low 32 bits of each integer. Answers the bytes written.
size_t EncodeDb2LogFileHeader(const Db2LogFileHeader_t& hdr, bool wide, void* out);
