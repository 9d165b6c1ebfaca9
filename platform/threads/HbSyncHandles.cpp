/*
 * Builds the semaphore and the owned locks from a mutex and condition variables. m_lock is held
 * just for bookkeeping; long waits happen on a condition variable, which lets go of it meanwhile.
 * The monitor and the critical section share the owner and depth kept by HbOwnedLockH, and a
 * monitor wait hands that ownership over and takes it back.
 */
#include "threads/HbSyncHandles.h"

#include <climits>

#include "threads/FsrClock.h"
#include "threads/HbThread.h"

// ---- HbSemaphoreH ----

HbSemaphoreH::HbSemaphoreH(int initialCount) : m_count(initialCount < 0 ? 0 : initialCount) {}

HbSemaphoreH::~HbSemaphoreH() = default;

bool HbSemaphoreH::wait(unsigned long timeoutMs) {
    auto deadline = FsrClock::realDeadlineMs(timeoutMs);
    std::unique_lock<std::mutex> g(m_lock);
    // Counted under the same hold of m_lock that the wait gives up, so whoever sees the new count
    // knows this caller is already waiting or done.
    ++m_waitsBegun;
    if (!m_cv.wait_until(g, deadline, [this] { return m_count > 0; })) return false;
    --m_count;
    return true;
}

bool HbSemaphoreH::release(int count) {
    if (count <= 0) return false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Compared by subtraction so the test itself cannot overflow: with m_count at INT_MAX,
        // adding 1 is refused.
        if (m_count > INT_MAX - count) return false;
        m_count += count;
    }
    // One release may serve several waiters; those that find no unit left go back to sleep.
    m_cv.notify_all();
    return true;
}

int HbSemaphoreH::count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
}

unsigned long HbSemaphoreH::waitsBegun() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_waitsBegun;
}

// ---- HbOwnedLockH ----

HbOwnedLockH::~HbOwnedLockH() = default;

void HbOwnedLockH::takeLocked(std::unique_lock<std::mutex>& g, uint32_t me, int depth) {
    m_free.wait(g, [this] { return m_owner == 0; });
    m_owner = me;
    m_depth = depth;
}

void HbOwnedLockH::enter() {
    uint32_t me = HbThread::currentThreadId();
    std::unique_lock<std::mutex> g(m_lock);
    if (m_owner == me) {
        ++m_depth;
        return;
    }
    takeLocked(g, me, 1);
}

bool HbOwnedLockH::tryEnter() {
    uint32_t me = HbThread::currentThreadId();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_owner == me) {
        ++m_depth;
        return true;
    }
    if (m_owner != 0) return false;
    m_owner = me;
    m_depth = 1;
    return true;
}

bool HbOwnedLockH::leave() {
    uint32_t me = HbThread::currentThreadId();
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_owner != me) return false;
        // After two enters, the first leave takes the depth from 2 to 1 and the caller still owns
        // the lock.
        if (--m_depth > 0) return true;
        m_owner = 0;
    }
    m_free.notify_one();
    return true;
}

bool HbOwnedLockH::heldByCaller() const {
    uint32_t me = HbThread::currentThreadId();
    std::lock_guard<std::mutex> g(m_lock);
    return m_owner == me;
}

int HbOwnedLockH::depthOfCaller() const {
    uint32_t me = HbThread::currentThreadId();
    std::lock_guard<std::mutex> g(m_lock);
    return m_owner == me ? m_depth : 0;
}

// ---- HbMonitorH ----

HbMonitorH::~HbMonitorH() = default;

bool HbMonitorH::wait(unsigned long timeoutMs) {
    uint32_t me = HbThread::currentThreadId();
    auto deadline = FsrClock::realDeadlineMs(timeoutMs);
    std::unique_lock<std::mutex> g(m_lock);
    if (m_owner != me) return false;
    // Give up every level so that a thread which needs the monitor to change the watched value
    // can get in, however deeply this thread had entered it.
    int depth = m_depth;
    m_owner = 0;
    m_depth = 0;
    m_free.notify_one();
    // Read before m_lock is let go, so a broadcast from here on changes the number and cannot be
    // missed, while earlier ones do not count.
    uint64_t seen = m_generation;
    bool woken = m_signal.wait_until(g, deadline, [&] { return m_generation != seen; });
    // Has no time limit, so the call can outlast timeoutMs while another thread holds the monitor.
    takeLocked(g, me, depth);
    return woken;
}

// Ownership is not checked; a thread may call this without having entered the monitor.
void HbMonitorH::broadcast() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_generation;
    }
    m_signal.notify_all();
}

// ---- HbCriticalSectionH ----

HbCriticalSectionH::~HbCriticalSectionH() = default;

bool HbCriticalSectionH::enter(bool wait) {
    if (!wait) return tryEnter();
    HbOwnedLockH::enter();
    return true;
}

bool HbCriticalSectionH::leave() { return HbOwnedLockH::leave(); }
