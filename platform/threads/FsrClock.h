// The engine's one clock for timed waits and sleeps.
//
// Every timed wait and sleep in the engine goes through here, in "nominal" time: the durations the
// engine asks for (a 1000 ms semaphore wait, a 180 s error-report hold). Tests scale nominal time
// down (setScale(0.001) makes a nominal 30 s wait last 30 ms of real time) instead of sleeping.
// Nominal time read from now() runs faster by the same factor, so deadlines the engine computes
// from it stay consistent with the scaled waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class FsrClock {
public:
    // Chrono clock requirements: nominal, monotonic time.
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FsrClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now();
    // Nominal monotonic time in milliseconds and seconds (for idle and deadline bookkeeping).
    static int64_t nowMs();
    static int64_t nowSeconds();

    // Real time = nominal time x factor. 1.0 is real time; 0 makes every wait and sleep return
    // at once. Negative values are taken as 0.
    static void setScale(double factor);
    static double scale();

    // Real length of a nominal duration, and the real steady-clock deadline that ends it.
    static std::chrono::nanoseconds toReal(duration nominal);
    static std::chrono::steady_clock::time_point realDeadline(duration nominal);
    // Same for the engine's wait units (milliseconds).
    static std::chrono::steady_clock::time_point realDeadlineMs(uint64_t ms);

    static void sleepFor(duration nominal);
    static void sleepMs(uint64_t ms);
};

// Sets a time scale for the life of the object, then puts back the previous one (tests).
class FsrScopedClockScale {
public:
    explicit FsrScopedClockScale(double factor) : m_previous(FsrClock::scale()) { FsrClock::setScale(factor); }
    ~FsrScopedClockScale() { FsrClock::setScale(m_previous); }
    FsrScopedClockScale(const FsrScopedClockScale&) = delete;
    FsrScopedClockScale& operator=(const FsrScopedClockScale&) = delete;

private:
    double m_previous;
};

// The slice length of bounded waits: no wait in the engine blocks longer than this without
// re-checking its stop flag (nominal milliseconds).
constexpr uint64_t kFsrWaitSliceMs = 1000;

// Waits up to totalMs nominal milliseconds, in slices of at most sliceMs, for done() to become
// true. Returns true as soon as done() is true; false when the time is up or *stop (if given) is
// set. done() is called at the start and after every slice.
template <class Done>
bool FsrWaitUntil(Done done, const std::atomic<bool>* stop, uint64_t totalMs, uint64_t sliceMs = kFsrWaitSliceMs) {
    if (sliceMs == 0) sliceMs = 1;
    uint64_t waited = 0;
    for (;;) {
        if (done()) return true;
        if (stop && stop->load()) return false;
        if (waited >= totalMs) return false;
        uint64_t step = totalMs - waited < sliceMs ? totalMs - waited : sliceMs;
        FsrClock::sleepMs(step);
        waited += step;
    }
}

// Sleeps up to totalMs nominal milliseconds in slices, ending early when *stop is set. Returns
// true when the full time passed, false when the stop flag cut it short.
bool FsrSleepUnlessStopped(const std::atomic<bool>& stop, uint64_t totalMs, uint64_t sliceMs = kFsrWaitSliceMs);

// The platform sleep the engine calls: milliseconds of nominal time.
void TQSLEEP_InTeRnAl(unsigned long milliseconds);
