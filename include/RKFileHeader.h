// The archive item header: one per archived item, the payload of every file-header buffer.
//
// The layout is a file and wire format (1160 bytes, no padding). On the wire every integer is
// big-endian; after ConvertRKFileHeaderFromNetOrder the record holds host-order integers in the same
// places. The four HFS flag bytes are never swapped: they are read as one big-endian word in
// version-1 headers and as a single byte otherwise (see hfsFlags()).
#pragma once

#include <cstddef>
#include <cstdint>

struct RKFileHeader {
    uint32_t h_version;  // 1: HFS flags are one 32-bit word; other values: one byte
    uint32_t h_opaque1;  // carried, not read
    uint32_t h_nlink;
    uint32_t h_namesize;  // strlen(name) + 1; below 2 means an empty name
    uint64_t h_mode;      // file type (mask 0xf000) and permission bits
    uint64_t h_uid;
    uint64_t h_gid;
    uint32_t h_opaque2;  // carried, not read
    uint32_t h_dev;      // source device number, or Windows attributes for Windows items
    uint64_t h_xflags;   // 64-bit item flags (RKXF_* below)
    uint64_t h_size;
    uint64_t h_mtime;
    uint64_t h_ctime;
    uint64_t h_offset;   // extent offset, or data-fork length of an HFS item
    uint64_t h_opaque3;  // carried, not read
    uint32_t h_opaque4;  // carried, not read
    uint32_t h_opaque5;  // carried, not read
    uint32_t h_inode_hi;
    uint32_t h_flags;  // 32-bit item flags (RKF_* below)
    uint32_t h_rdev;
    uint32_t h_inode_lo;
    uint8_t h_hfsflags[4];  // as received, never swapped
    uint32_t h_atime;
    uint32_t h_ostype;      // source operating-system code
    char h_filename[1028];  // NUL-terminated, at most 1027 characters

    // Zeroes the numeric part (0x00-0x83) and the first name byte; the rest of the name is left
    // as it is. A header the engine fills itself must be cleared whole with clearAll() first.
    RKFileHeader();

    // Zeroes every byte of the record, the whole name included.
    void clearAll();

    // The HFS flags: the big-endian word at 0x78 for version 1, else the byte at 0x78.
    uint32_t hfsFlags() const;
    // Non-zero HFS flags: data fork, resource fork and attribute block follow as data.
    bool isHfsItem() const { return hfsFlags() != 0; }
    uint64_t inode() const { return (uint64_t(h_inode_hi) << 32) | h_inode_lo; }
};

static_assert(sizeof(RKFileHeader) == 1160, "RKFileHeader is a 1160-byte wire record");
static_assert(offsetof(RKFileHeader, h_version) == 0x000, "h_version");
static_assert(offsetof(RKFileHeader, h_opaque1) == 0x004, "h_opaque1");
static_assert(offsetof(RKFileHeader, h_nlink) == 0x008, "h_nlink");
static_assert(offsetof(RKFileHeader, h_namesize) == 0x00C, "h_namesize");
static_assert(offsetof(RKFileHeader, h_mode) == 0x010, "h_mode");
static_assert(offsetof(RKFileHeader, h_uid) == 0x018, "h_uid");
static_assert(offsetof(RKFileHeader, h_gid) == 0x020, "h_gid");
static_assert(offsetof(RKFileHeader, h_opaque2) == 0x028, "h_opaque2");
static_assert(offsetof(RKFileHeader, h_dev) == 0x02C, "h_dev");
static_assert(offsetof(RKFileHeader, h_xflags) == 0x030, "h_xflags");
static_assert(offsetof(RKFileHeader, h_size) == 0x038, "h_size");
static_assert(offsetof(RKFileHeader, h_mtime) == 0x040, "h_mtime");
static_assert(offsetof(RKFileHeader, h_ctime) == 0x048, "h_ctime");
static_assert(offsetof(RKFileHeader, h_offset) == 0x050, "h_offset");
static_assert(offsetof(RKFileHeader, h_opaque3) == 0x058, "h_opaque3");
static_assert(offsetof(RKFileHeader, h_opaque4) == 0x060, "h_opaque4");
static_assert(offsetof(RKFileHeader, h_opaque5) == 0x064, "h_opaque5");
static_assert(offsetof(RKFileHeader, h_inode_hi) == 0x068, "h_inode_hi");
static_assert(offsetof(RKFileHeader, h_flags) == 0x06C, "h_flags");
static_assert(offsetof(RKFileHeader, h_rdev) == 0x070, "h_rdev");
static_assert(offsetof(RKFileHeader, h_inode_lo) == 0x074, "h_inode_lo");
static_assert(offsetof(RKFileHeader, h_hfsflags) == 0x078, "h_hfsflags");
static_assert(offsetof(RKFileHeader, h_atime) == 0x07C, "h_atime");
static_assert(offsetof(RKFileHeader, h_ostype) == 0x080, "h_ostype");
static_assert(offsetof(RKFileHeader, h_filename) == 0x084, "h_filename");

// Bytes of the fixed part plus the first name byte, as the conversions copy them.
constexpr size_t RKFH_FIXED_BYTES = offsetof(RKFileHeader, h_filename);

// Offsets of the integer fields that change with byte order (the HFS bytes are not among them).
constexpr size_t RKFH_U32_OFFSETS[14] = {0x00, 0x04, 0x08, 0x0C, 0x28, 0x2C, 0x60,
                                         0x64, 0x68, 0x6C, 0x70, 0x74, 0x7C, 0x80};
constexpr size_t RKFH_U64_OFFSETS[9] = {0x10, 0x18, 0x20, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58};

// h_mode file types: the archive's own values, whatever the restoring host's S_IF* values are.
constexpr uint64_t RKM_TYPE_MASK = 0xF000;
constexpr uint64_t RKM_FIFO = 0x1000;
constexpr uint64_t RKM_CHR = 0x2000;
constexpr uint64_t RKM_DIR = 0x4000;
constexpr uint64_t RKM_BLK = 0x6000;
constexpr uint64_t RKM_REG = 0x8000;
constexpr uint64_t RKM_LNK = 0xA000;
constexpr uint64_t RKM_SOCK = 0xC000;

// h_flags bits.
constexpr uint32_t RKF_UFSDUMP = 0x1;
constexpr uint32_t RKF_HSM_STUB = 0x4;
constexpr uint32_t RKF_STUB_WITH_DATA = 0x8;
constexpr uint32_t RKF_LONG_PATH = 0x20;
constexpr uint32_t RKF_CONTAINER_FILE = 0x2000;
constexpr uint32_t RKF_EXTENT = 0x4000;

// h_xflags bits.
constexpr uint64_t RKXF_SOLR_TROUBLESHOOTING = 0x0000010000000000ULL;  // bit 40
constexpr uint64_t RKXF_ORACLE_HANDLER = 0x0000200000000000ULL;        // bit 45
constexpr uint64_t RKXF_PORTABLE_ACL = 0x0100000000000000ULL;          // bit 56
constexpr uint64_t RKXF_HSM_STUB = 0x0200000000000000ULL;              // bit 57
constexpr uint64_t RKXF_HLINK_EXCHANGE = 0x6100000000000000ULL;        // bits 56, 61 and 62
constexpr uint64_t RKXF_NO_HOLES = 0x8000000000000000ULL;              // bit 63

// Fills dst (host order) from src (network order, as received). Always returns 0. The name is
// copied up to its first NUL within 1028 bytes, NUL-filled behind it and NUL-terminated at its last
// byte; the HFS bytes are copied as received. src and dst may be the same record.
int ConvertRKFileHeaderFromNetOrder(const RKFileHeader* src, RKFileHeader* dst);

// The same from a received payload of len bytes. Returns false (dst untouched) when the payload
// does not hold the fixed part; a name cut short by the payload end is NUL-filled.
bool DecodeRKFileHeader(const void* payload, size_t len, RKFileHeader* dst);
