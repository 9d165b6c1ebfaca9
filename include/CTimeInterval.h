/*
 * Wraps a single signed tick count and converts it to and from seconds and milliseconds. Values
 * coming in are multiplied through Scale, which clamps at the 64-bit limits; values going out are
 * divided, so they cannot overflow. CTimeStamp borrows Scale for its own conversion from Unix
 * time.
 */
#pragma once

#include <cstdint>
#include <limits>

// A length of time in ticks of 100 nanoseconds (signed 64-bit). Conversions into ticks saturate
// instead of overflowing.
class CTimeInterval {
public:
    static constexpr int64_t kTicksPerMillisecond = 10000;
    static constexpr int64_t kTicksPerSecond = 10000000;

    constexpr CTimeInterval() : m_ticks(0) {}
    constexpr explicit CTimeInterval(int64_t ticks) : m_ticks(ticks) {}

    static CTimeInterval FromSeconds(int64_t seconds) { return CTimeInterval(Scale(seconds, kTicksPerSecond)); }
    static CTimeInterval FromMilliseconds(int64_t ms) { return CTimeInterval(Scale(ms, kTicksPerMillisecond)); }

    bool IsClear() const { return m_ticks == 0; }
    int64_t Ticks() const { return m_ticks; }
    // Truncates toward zero: -15,000 ticks are -1 ms.
    int64_t AsMilliseconds() const { return m_ticks / kTicksPerMillisecond; }
    double AsSeconds() const { return static_cast<double>(m_ticks) / 10000000.0; }

    bool operator==(const CTimeInterval& o) const { return m_ticks == o.m_ticks; }
    bool operator!=(const CTimeInterval& o) const { return m_ticks != o.m_ticks; }
    bool operator<(const CTimeInterval& o) const { return m_ticks < o.m_ticks; }

    // The sign of value alone picks the limit, so factor must be positive. With kTicksPerSecond,
    // 922,337,203,685 seconds still fit, while one second more returns the int64_t maximum.
    static int64_t Scale(int64_t value, int64_t factor) {
        int64_t out = 0;
        if (__builtin_mul_overflow(value, factor, &out))
            return (value < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return out;
    }

private:
    int64_t m_ticks;
};
