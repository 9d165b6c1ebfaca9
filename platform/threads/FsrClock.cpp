#include "threads/FsrClock.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Nominal time follows real time in straight segments: each setScale() starts a new one so that
// nominal time never jumps or runs backwards when the factor changes. A segment never changes once
// published, so now() reads the current one without a lock (see changes below); segments are kept
// (a handful per test run) so a reader never sees one freed.
struct Segment {
    double factor = 1.0;
    std::chrono::steady_clock::time_point realBase;
    int64_t nominalBaseNs = 0;
};

struct ClockState {
    std::mutex lock;  // serialises setScale()
    std::vector<std::unique_ptr<const Segment>> segments;
    std::atomic<const Segment*> current{nullptr};
    // Odd while setScale() is between reading the real time and publishing the new segment.
    std::atomic<uint64_t> changes{0};

    ClockState() {
        auto first = std::make_unique<Segment>();
        first->realBase = std::chrono::steady_clock::now();
        current.store(first.get());
        segments.push_back(std::move(first));
    }
};

ClockState& state() {
    static ClockState s;
    return s;
}

std::atomic<double> g_factor{1.0};

// Caps durations so that deadline arithmetic cannot overflow (about 100 years).
constexpr int64_t kMaxNs = int64_t(100) * 365 * 24 * 3600 * 1000000000LL;

int64_t nominalNowNs(const Segment& p, std::chrono::steady_clock::time_point realNow) {
    int64_t realElapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(realNow - p.realBase).count();
    if (p.factor <= 0) return p.nominalBaseNs;  // time stands still when waits take no time
    return p.nominalBaseNs + static_cast<int64_t>(static_cast<long double>(realElapsed) / p.factor);
}

}  // namespace

FsrClock::time_point FsrClock::now() {
    ClockState& s = state();
    for (;;) {
        // The real time must be read while the segment is current and no new segment is being made:
        // a segment started in between would otherwise let nominal time run backwards.
        const uint64_t before = s.changes.load();
        if (before & 1) {
            std::this_thread::yield();  // a scale change is a few instructions from done
            continue;
        }
        const Segment* p = s.current.load();
        const auto realNow = std::chrono::steady_clock::now();
        if (s.changes.load() == before) return time_point(duration(nominalNowNs(*p, realNow)));
    }
}

int64_t FsrClock::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

int64_t FsrClock::nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void FsrClock::setScale(double factor) {
    if (!(factor > 0)) factor = 0;  // also catches NaN
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto next = std::make_unique<Segment>();
    next->factor = factor;
    s.segments.reserve(s.segments.size() + 1);
    s.changes.fetch_add(1);
    next->realBase = std::chrono::steady_clock::now();
    next->nominalBaseNs = nominalNowNs(*s.current.load(), next->realBase);
    s.current.store(next.get());
    s.changes.fetch_add(1);
    s.segments.push_back(std::move(next));
    g_factor.store(factor);
}

double FsrClock::scale() { return g_factor.load(); }

std::chrono::nanoseconds FsrClock::toReal(duration nominal) {
    int64_t ns = nominal.count();
    if (ns <= 0) return std::chrono::nanoseconds(0);
    if (ns > kMaxNs) ns = kMaxNs;
    long double real = static_cast<long double>(ns) * g_factor.load();
    if (real > kMaxNs) real = kMaxNs;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(real)));
}

std::chrono::steady_clock::time_point FsrClock::realDeadline(duration nominal) {
    return std::chrono::steady_clock::now() + toReal(nominal);
}

std::chrono::steady_clock::time_point FsrClock::realDeadlineMs(uint64_t ms) {
    uint64_t capped = ms > uint64_t(kMaxNs / 1000000) ? uint64_t(kMaxNs / 1000000) : ms;
    return realDeadline(std::chrono::milliseconds(capped));
}

void FsrClock::sleepFor(duration nominal) {
    auto real = toReal(nominal);
    if (real.count() > 0) std::this_thread::sleep_for(real);
}

void FsrClock::sleepMs(uint64_t ms) {
    uint64_t capped = ms > uint64_t(kMaxNs / 1000000) ? uint64_t(kMaxNs / 1000000) : ms;
    sleepFor(std::chrono::milliseconds(capped));
}

bool FsrSleepUnlessStopped(const std::atomic<bool>& stop, uint64_t totalMs, uint64_t sliceMs) {
    FsrWaitUntil([] { return false; }, &stop, totalMs, sliceMs);
    return !stop.load();
}

void TQSLEEP_InTeRnAl(unsigned long milliseconds) { FsrClock::sleepMs(milliseconds); }
