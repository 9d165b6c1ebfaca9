// CRC32C (the Castagnoli polynomial, reflected 0x82F63B78), the checksum of archive records.
//
// Crc32cExtend(0, data, n) is the CRC32C of the bytes; Crc32cExtend(Crc32cExtend(0, a, n), b, m) is
// that of a followed by b. On x86-64 processors with SSE4.2 the crc32 instruction does the work,
// three lanes at a time over longer runs (looked for once at run time); everywhere else a
// table-driven loop eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len);
inline uint32_t Crc32c(const void* data, size_t len) { return Crc32cExtend(0, data, len); }

// The table-driven loop alone, whatever the processor (tests compare the two).
uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t len);
// True when Crc32cExtend uses the processor's instruction.
bool Crc32cUsesInstruction();
