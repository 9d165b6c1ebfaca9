/*
 * Checks an interval type and a time stamp type that both count signed 64-bit ticks of 100 ns, so
 * 10000000 ticks make one second. Intervals are converted to milliseconds and seconds, stamps to
 * and from Unix time. The two round differently: interval milliseconds truncate toward zero, while
 * stamps round down to the second they lie in. Values too large for the tick count stop at its
 * limits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "CTimeInterval.h"
#include "CTimeStamp.h"

namespace {

// -15000 ticks give -1 ms, not -2. At -9999 ticks the milliseconds are 0 but the interval is not
// clear, because IsClear looks at the ticks.
TEST(TimeInterval, ConversionsTruncateTowardZero) {
    struct Case {
        int64_t ticks;
        int64_t ms;
        double seconds;
    } cases[] = {
        {0, 0, 0.0},           {9999, 0, 0.0009999},   {10000, 1, 0.001},
        {-15000, -1, -0.0015}, {-9999, 0, -0.0009999}, {25000000, 2500, 2.5},
    };
    for (const auto& c : cases) {
        const CTimeInterval t(c.ticks);
        EXPECT_EQ(t.AsMilliseconds(), c.ms) << c.ticks;
        EXPECT_DOUBLE_EQ(t.AsSeconds(), c.seconds) << c.ticks;
        EXPECT_EQ(t.IsClear(), c.ticks == 0) << c.ticks;
    }
}

TEST(TimeInterval, FromSecondsAndMilliseconds) {
    EXPECT_EQ(CTimeInterval::FromSeconds(3).Ticks(), 30000000);
    EXPECT_EQ(CTimeInterval::FromSeconds(-2).Ticks(), -20000000);
    EXPECT_TRUE(CTimeInterval::FromSeconds(0).IsClear());
    EXPECT_EQ(CTimeInterval::FromMilliseconds(1500).AsSeconds(), 1.5);
    // Out-of-range lengths saturate instead of wrapping around to the other sign.
    EXPECT_EQ(CTimeInterval::FromSeconds(std::numeric_limits<int64_t>::max() / 1000).Ticks(),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(CTimeInterval::FromSeconds(std::numeric_limits<int64_t>::min() / 1000).Ticks(),
              std::numeric_limits<int64_t>::min());
}

// Ticks start at 1601, so a Unix time is multiplied by 10000000 and shifted by 116444736000000000.
// Zero is the exception: it maps to zero ticks, both ways, and not to the start of 1970.
TEST(TimeStamp, UnixTimeConvertsBothWays) {
    struct Case {
        int64_t unix;
        int64_t ticks;
    } cases[] = {
        {0, 0},                                                      // unset stays unset
        {1, 116444736010000000LL},                                   // one second after 1970
        {-1, 116444735990000000LL},                                  // one second before 1970
        {-86400LL * 365, 116444736000000000LL - 315360000000000LL},  // 1969-01-01
        {1700000000, 116444736000000000LL + 17000000000000000LL},
        {-11644473599LL, 10000000},   // one second after 1601-01-01
        {-11644473601LL, -10000000},  // before 1601: negative ticks
    };
    for (const auto& c : cases) {
        const CTimeStamp ts = CTimeStamp::FromUnixTime(c.unix);
        EXPECT_EQ(ts.Ticks(), c.ticks) << c.unix;
        EXPECT_EQ(ts.AsUnixTime(), c.unix) << c.unix;
    }
    EXPECT_TRUE(CTimeStamp().IsClear());
    EXPECT_EQ(CTimeStamp().AsUnixTime(), 0);
}

TEST(TimeStamp, SubSecondStampsBeforeTheEpochRoundDown) {
    // Half a second before 1970 lies in the second that starts at -1.
    EXPECT_EQ(CTimeStamp(CTimeStamp::kUnixEpochTicks - 5000000).AsUnixTime(), -1);
    // Together with the check above, this tells rounding down from truncation, which would give 0
    // on both sides.
    EXPECT_EQ(CTimeStamp(CTimeStamp::kUnixEpochTicks + 5000000).AsUnixTime(), 0);
}

TEST(TimeStamp, ExtremesSaturate) {
    // Fits in 64 bits as seconds, but overflows once multiplied into ticks.
    const int64_t big = std::numeric_limits<int64_t>::max() / 1000;
    EXPECT_EQ(CTimeStamp::FromUnixTime(big).Ticks(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(CTimeStamp::FromUnixTime(-big).Ticks(), std::numeric_limits<int64_t>::min());
    // Taking the epoch offset from the lowest tick count would wrap to a positive time, so the
    // sign is what is checked.
    EXPECT_LT(CTimeStamp(std::numeric_limits<int64_t>::min()).AsUnixTime(), 0);
}

}  // namespace
