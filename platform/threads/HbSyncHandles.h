// Handle-style synchronisation objects that the engine's HbSemaphore, HbMonitor and
// HbCriticalSection wrap. Time-outs of both the semaphore and the monitor are milliseconds of
// FsrClock nominal time (so a monitor wait of 10000 lasts up to 10 s), and tests can scale them
// down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Counting semaphore.
class HbSemaphoreH {
public:
    explicit HbSemaphoreH(int initialCount);
    ~HbSemaphoreH();
    HbSemaphoreH(const HbSemaphoreH&) = delete;
    HbSemaphoreH& operator=(const HbSemaphoreH&) = delete;

    // Takes one unit: true when taken, false when timeoutMs passed first.
    bool wait(unsigned long timeoutMs);
    // Adds count units and wakes waiters. False (and nothing added) when count is not positive
    // or the count would overflow.
    bool release(int count);
    int count() const;
    unsigned long waitsBegun() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    int m_count;
    unsigned long m_waitsBegun = 0;
};

// Re-entrant lock that remembers its owner; the base of the monitor and the critical section.
class HbOwnedLockH {
public:
    HbOwnedLockH() = default;
    virtual ~HbOwnedLockH();
    HbOwnedLockH(const HbOwnedLockH&) = delete;
    HbOwnedLockH& operator=(const HbOwnedLockH&) = delete;

    void enter();
    bool tryEnter();
    // False, and nothing changes, when the caller does not hold the lock.
    bool leave();
    bool heldByCaller() const;
    // Levels the caller holds (0 when it does not hold the lock).
    int depthOfCaller() const;

protected:
    // Waits, with m_lock held, until the lock is free, then takes `depth` levels.
    void takeLocked(std::unique_lock<std::mutex>& g, uint32_t me, int depth);

    mutable std::mutex m_lock;
    std::condition_variable m_free;
    uint32_t m_owner = 0;  // kernel thread id; 0 = free
    int m_depth = 0;
};

// Re-entrant monitor: a lock with broadcast and timed wait.
class HbMonitorH : public HbOwnedLockH {
public:
    HbMonitorH() = default;
    ~HbMonitorH() override;

    // Releases every level the caller holds, waits for a broadcast or timeoutMs, then takes all
    // the levels back before returning. True when woken by a broadcast, false on time-out. A
    // caller that does not hold the monitor gets false at once.
    bool wait(unsigned long timeoutMs);
    // Wakes every thread waiting in wait().
    void broadcast();

private:
    std::condition_variable m_signal;
    uint64_t m_generation = 0;  // counts broadcasts so a wake-up is never lost or invented
};

// Re-entrant critical section.
class HbCriticalSectionH : public HbOwnedLockH {
public:
    HbCriticalSectionH() = default;
    ~HbCriticalSectionH() override;

    // wait true: block until entered (always true). wait false: one attempt, true when entered.
    bool enter(bool wait);
    // False when the caller does not hold the section (nothing changes).
    bool leave();
};
