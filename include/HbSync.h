// The engine's semaphores, monitors and critical sections. Each object owns one platform handle
// (threads/HbSyncHandles.h) and forwards to it; the handle goes with its owner. Time-outs are
// FsrClock nominal milliseconds.
#pragma once

class HbCriticalSectionH;
class HbSemaphoreH;
class HbMonitorH;

class HbCriticalSection {
public:
    // Throws "Not enough memory to initialize HbCriticalSection" (const char*) when the handle
    // cannot be allocated.
    HbCriticalSection();
    ~HbCriticalSection();
    HbCriticalSection(const HbCriticalSection&) = delete;
    HbCriticalSection& operator=(const HbCriticalSection&) = delete;

    // wait true blocks until entered; false makes one attempt. Re-entrant.
    bool enter(bool wait);
    // False when the caller does not hold the section (nothing changes).
    bool leave();

private:
    HbCriticalSectionH* m_handle;
};

// Scoped hold of a critical section; a null section makes it a no-op until reset.
class HbCriticalSectionLock {
public:
    explicit HbCriticalSectionLock(HbCriticalSection* section);
    ~HbCriticalSectionLock();
    HbCriticalSectionLock(const HbCriticalSectionLock&) = delete;
    HbCriticalSectionLock& operator=(const HbCriticalSectionLock&) = delete;

    // Leaves the section held (if any) and enters the new one (if not null).
    void resetCriticalSection(HbCriticalSection* section);

private:
    HbCriticalSection* m_section;
};

class HbSemaphore {
public:
    // Throws "Not enough memory to initialize HbSemaphore" (const char*).
    explicit HbSemaphore(int initialCount);
    ~HbSemaphore();
    HbSemaphore(const HbSemaphore&) = delete;
    HbSemaphore& operator=(const HbSemaphore&) = delete;

    // True when a unit was taken, false when the time-out (milliseconds) passed.
    bool wait(unsigned long timeout);
    bool release(int count);
    // How many waits have begun on this semaphore: a test learns from it that a thread has come
    // back to wait again (its last wait ran out) instead of sleeping for a while.
    unsigned long waitsBegun() const;

private:
    HbSemaphoreH* m_handle;
};

// Re-entrant monitor: lock, broadcast and timed wait.
class HbMonitor {
public:
    // Throws "Not enough memory to initialize HbMonitor" (const char*).
    HbMonitor();
    virtual ~HbMonitor();
    HbMonitor(const HbMonitor&) = delete;
    HbMonitor& operator=(const HbMonitor&) = delete;

    void enter();
    void leave();
    void broadcast();
    // Caller must hold the monitor. Releases all its levels while waiting and takes them back.
    // True when woken by a broadcast, false on time-out (milliseconds) or when not held.
    bool wait(unsigned long timeout);

private:
    HbMonitorH* m_handle;
};

class HbMonitorLock {
public:
    explicit HbMonitorLock(HbMonitor* monitor);
    ~HbMonitorLock();
    HbMonitorLock(const HbMonitorLock&) = delete;
    HbMonitorLock& operator=(const HbMonitorLock&) = delete;

private:
    HbMonitor* m_monitor;
};

// An integer read and written only under its monitor; every change wakes the monitor's waiters.
class HbSafeFlags : public HbMonitor {
public:
    explicit HbSafeFlags(int initial);
    ~HbSafeFlags() override;

    operator int();
    HbSafeFlags& operator++(int);
    HbSafeFlags& operator--(int);
    HbSafeFlags& operator=(int value);

private:
    int m_value;
};
