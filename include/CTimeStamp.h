#pragma once

#include <cstdint>
#include <limits>

#include "CTimeInterval.h"

// A point in time: signed 64-bit count of 100-ns ticks since 1601-01-01 00:00 UTC. 0 means unset and
// converts to and from Unix time 0 unchanged. Times before 1970 are negative Unix times and
// convert both ways; conversions saturate instead of overflowing.
class CTimeStamp {
public:
    // Ticks from 1601-01-01 to 1970-01-01.
    static constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

    constexpr CTimeStamp() : m_ticks(0) {}
    constexpr explicit CTimeStamp(int64_t ticks) : m_ticks(ticks) {}

    static CTimeStamp FromUnixTime(int64_t seconds) {
        if (seconds == 0) return CTimeStamp();
        const int64_t ticks = CTimeInterval::Scale(seconds, CTimeInterval::kTicksPerSecond);
        // A length that already saturated stays at its limit.
        if (ticks == std::numeric_limits<int64_t>::min() || ticks == std::numeric_limits<int64_t>::max())
            return CTimeStamp(ticks);
        return CTimeStamp(AddSaturated(ticks, kUnixEpochTicks));
    }

    // Seconds since 1970, rounded down (so 0.5 s before the epoch is -1); 0 stays 0.
    int64_t AsUnixTime() const {
        if (m_ticks == 0) return 0;
        int64_t rel = 0;
        if (__builtin_sub_overflow(m_ticks, kUnixEpochTicks, &rel))
            return std::numeric_limits<int64_t>::min() / CTimeInterval::kTicksPerSecond - 1;
        int64_t q = rel / CTimeInterval::kTicksPerSecond;
        if (rel % CTimeInterval::kTicksPerSecond < 0) --q;
        return q;
    }

    bool IsClear() const { return m_ticks == 0; }
    int64_t Ticks() const { return m_ticks; }

    bool operator==(const CTimeStamp& o) const { return m_ticks == o.m_ticks; }
    bool operator!=(const CTimeStamp& o) const { return m_ticks != o.m_ticks; }
    bool operator<(const CTimeStamp& o) const { return m_ticks < o.m_ticks; }

private:
    static int64_t AddSaturated(int64_t a, int64_t b) {
        int64_t out = 0;
        if (__builtin_add_overflow(a, b, &out))
            return (a < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return out;
    }

    int64_t m_ticks;
};
