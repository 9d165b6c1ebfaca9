/*
 * Translates a log file header between its big-endian byte form and the struct. The bytes are a
 * fixed-size name followed by five integers, all 64-bit or all 32-bit. Decoding tells the two
 * forms apart by the payload length alone, and encoding by the caller's flag. Both directions rely
 * on the same field order, so a change to one values array must be matched in the other.
 */
#include "Db2LogFileHeader.h"

#include <cstring>

#include "ByteOrder.h"

namespace {
constexpr size_t kFields = 5;
}

void ClearDb2LogFileHeader(Db2LogFileHeader_t& hdr) { std::memset(&hdr, 0, sizeof hdr); }

bool DecodeDb2LogFileHeader(const void* payload, size_t length, Db2LogFileHeader_t& hdr) {
    // Clearing comes before the checks, so a rejected payload leaves zeros rather than old values.
    ClearDb2LogFileHeader(hdr);
    if (!payload) return false;
    const bool wide = length == DB2_LOG_FILE_HEADER_SIZE;
    if (!wide && length != DB2_LOG_FILE_HEADER32_SIZE) return false;
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    std::memcpy(hdr.name, p, DB2_LOG_FILE_NAME_SIZE);
    int64_t values[kFields];
    for (size_t i = 0; i < kFields; ++i) {
        // Narrow fields go through int32_t to keep their sign: the bytes FF FF FF FF become -1,
        // not 4294967295.
        if (wide)
            values[i] = static_cast<int64_t>(load_be64(p + DB2_LOG_FILE_NAME_SIZE + 8 * i));
        else
            values[i] = static_cast<int32_t>(load_be32(p + DB2_LOG_FILE_NAME_SIZE + 4 * i));
    }
    hdr.size = values[0];
    hdr.mtime = values[1];
    hdr.ctime = values[2];
    hdr.currFileNumber = values[3];
    hdr.fileNumber = values[4];
    return true;
}

// A name may fill its whole field without a NUL, so the scan is bounded by the field size.
std::string Db2LogFileName(const Db2LogFileHeader_t& hdr) {
    return std::string(hdr.name, strnlen(hdr.name, DB2_LOG_FILE_NAME_SIZE));
}

// The caller's buffer must hold the size returned for the chosen form. The narrow form keeps only
// the low 32 bits of each value.
size_t EncodeDb2LogFileHeader(const Db2LogFileHeader_t& hdr, bool wide, void* out) {
    unsigned char* p = static_cast<unsigned char*>(out);
    std::memcpy(p, hdr.name, DB2_LOG_FILE_NAME_SIZE);
    const int64_t values[kFields] = {hdr.size, hdr.mtime, hdr.ctime, hdr.currFileNumber, hdr.fileNumber};
    for (size_t i = 0; i < kFields; ++i) {
        if (wide)
            store_be64(p + DB2_LOG_FILE_NAME_SIZE + 8 * i, static_cast<uint64_t>(values[i]));
        else
            store_be32(p + DB2_LOG_FILE_NAME_SIZE + 4 * i, static_cast<uint32_t>(values[i]));
    }
    return wide ? DB2_LOG_FILE_HEADER_SIZE : DB2_LOG_FILE_HEADER32_SIZE;
}
