#include "pipeline/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <nmmintrin.h>
#define FSR_CRC32C_X86 1
#endif

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr Tables kTables = makeTables();

// Four bytes as a little-endian word, whatever the host's order (the reflected CRC takes the
// first byte as the lowest).
inline uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t portable(uint32_t c, const unsigned char* p, size_t n) {
    while (n >= 8) {
        const uint32_t lo = le32(p) ^ c;
        const uint32_t hi = le32(p + 4);
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
            kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    return c;
}

#ifdef FSR_CRC32C_X86
// The instruction takes three cycles but can start one every cycle: a block is taken as three
// lanes of Lane bytes, each with a CRC of its own, and the three are joined. The state after a
// lane followed by Lane more bytes is the lane's state moved over Lane zero bytes, XORed with
// the state of the following bytes alone (the CRC is linear), and moving over zero bytes is a
// linear map of the 32 state bits: four tables, one per state byte.
// Long runs go in lanes of 1 KiB; what is left of them, and records of a few hundred bytes (an
// item's header), in lanes of 128 bytes rather than one chain of dependent steps.
constexpr size_t kLane = 1024;
constexpr size_t kShortLane = 128;

struct LaneShift {
    uint32_t t[4][256];
};

// Built by the compiler: at run time the 32 lane moves and the tables cost a one-item job about
// a tenth of a millisecond.
constexpr LaneShift makeLaneShift(size_t lane) {
    LaneShift x{};
    uint32_t basis[32] = {};
    for (int i = 0; i < 32; ++i) {
        uint32_t c = 1u << i;
        for (size_t n = 0; n < lane; ++n) c = (c >> 8) ^ kTables[0][c & 0xff];  // one zero byte
        basis[i] = c;
    }
    for (int k = 0; k < 4; ++k)
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t v = 0;
            for (int i = 0; i < 8; ++i)
                if (b & (1u << i)) v ^= basis[8 * k + i];
            x.t[k][b] = v;
        }
    return x;
}

constexpr LaneShift kLaneShift = makeLaneShift(kLane);
constexpr LaneShift kShortLaneShift = makeLaneShift(kShortLane);

inline uint32_t overLane(const LaneShift& s, uint32_t c) {
    return s.t[0][c & 0xff] ^ s.t[1][(c >> 8) & 0xff] ^ s.t[2][(c >> 16) & 0xff] ^ s.t[3][c >> 24];
}

// Takes whole blocks of three lanes from p while n holds one.
template <size_t Lane>
__attribute__((target("sse4.2"))) inline uint32_t inLanes(const LaneShift& shift, uint32_t c, const unsigned char*& p,
                                                          size_t& n) {
    while (n >= 3 * Lane) {
        uint64_t a = c, b = 0, d = 0;
        for (size_t i = 0; i < Lane; i += 8) {
            uint64_t wa, wb, wd;
            memcpy(&wa, p + i, 8);  // x86 is little-endian, as the CRC takes its bytes
            memcpy(&wb, p + Lane + i, 8);
            memcpy(&wd, p + 2 * Lane + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            d = _mm_crc32_u64(d, wd);
        }
        c = overLane(shift, overLane(shift, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
            static_cast<uint32_t>(d);
        p += 3 * Lane;
        n -= 3 * Lane;
    }
    return c;
}

__attribute__((target("sse4.2"))) uint32_t instruction(uint32_t c, const unsigned char* p, size_t n) {
    c = inLanes<kLane>(kLaneShift, c, p, n);
    c = inLanes<kShortLane>(kShortLaneShift, c, p, n);
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(c64);
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}

// Asks the processor for the one bit at first use: __builtin_cpu_supports would link libgcc's
// start-up probe of every feature, whose dozens of cpuid instructions each trap to the hypervisor
// in a virtual machine, into every process that loads the engine.
bool haveInstruction() {
    static const bool have = [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid(1, eax, ebx, ecx, edx);  // leaf 1 exists on every x86-64 processor
        return (ecx & bit_SSE4_2) != 0;
    }();
    return have;
}
#endif

}  // namespace

uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t len) {
    return ~portable(~crc, static_cast<const unsigned char*>(data), len);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len) {
#ifdef FSR_CRC32C_X86
    if (haveInstruction()) return ~instruction(~crc, static_cast<const unsigned char*>(data), len);
#endif
    return Crc32cExtendPortable(crc, data, len);
}

bool Crc32cUsesInstruction() {
#ifdef FSR_CRC32C_X86
    return haveInstruction();
#else
    return false;
#endif
}
