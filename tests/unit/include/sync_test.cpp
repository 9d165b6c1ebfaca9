// Semaphores, monitors, safe flags, critical sections and the FX lockable resources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "FXLock.h"
#include "FsrTestWait.h"
#include "HbSync.h"
#include "TqStringHelpers.h"
#include "threads/FsrClock.h"
#include "threads/HbSyncHandles.h"
#include "threads/HbThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double realSecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs fn on another thread and waits for it (for checks that must be made by a non-owner).
template <class Fn>
void onOtherThread(Fn fn) {
    std::thread t(fn);
    t.join();
}

}  // namespace

// ---- semaphores ----

TEST(HbSemaphoreTest, WaitTimesOutOnScaledClockWithoutRealSleeping) {
    FsrScopedClockScale scale(0.001);  // a nominal 30 s wait lasts 30 ms
    HbSemaphore sem(0);
    auto start = Clock::now();
    EXPECT_FALSE(sem.wait(30000));
    double took = realSecondsSince(start);
    EXPECT_GE(took, 0.025);
    EXPECT_LT(took, 5.0);
}

TEST(HbSemaphoreTest, UnitsAreCountedAndReleaseWakesABlockedWaiter) {
    HbSemaphore sem(1);
    EXPECT_TRUE(sem.wait(0));   // the initial unit
    EXPECT_FALSE(sem.wait(0));  // none left
    EXPECT_TRUE(sem.release(2));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    EXPECT_FALSE(sem.release(0));  // nothing to add
    EXPECT_FALSE(sem.wait(0));

    std::atomic<bool> taken{false};
    auto start = Clock::now();
    std::thread waiter([&] { taken = sem.wait(60000); });
    // Released only once the waiter is in its wait: the count of waits begun is read under the
    // lock that the waiter gives up only inside the wait.
    const auto bound = Clock::now() + kFsrHangBound;
    while (sem.waitsBegun() < 7 && Clock::now() < bound) std::this_thread::yield();
    EXPECT_EQ(7u, sem.waitsBegun());
    sem.release(1);
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_LT(realSecondsSince(start), 30.0) << "woken by the release, not by the end of its wait";
}

// A wait counts as begun as soon as the waiter is in it, whether it takes a unit or runs out.
TEST(HbSemaphoreTest, EveryWaitIsCountedWhenItBegins) {
    HbSemaphore sem(1);
    EXPECT_EQ(0u, sem.waitsBegun());
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    EXPECT_EQ(2u, sem.waitsBegun());

    std::atomic<bool> taken{false};
    std::thread waiter([&] { taken = sem.wait(60000); });
    const auto bound = Clock::now() + std::chrono::seconds(60);
    while (sem.waitsBegun() < 3 && Clock::now() < bound) std::this_thread::yield();
    EXPECT_EQ(3u, sem.waitsBegun());
    EXPECT_FALSE(taken.load());
    sem.release(1);
    waiter.join();
    EXPECT_TRUE(taken.load());
}

// ---- monitors ----

TEST(HbMonitorTest, WaitTimesOutWithoutBroadcastAndWakesOnBroadcast) {
    FsrScopedClockScale scale(0.001);
    HbMonitor mon;
    {
        HbMonitorLock lock(&mon);
        auto start = Clock::now();
        EXPECT_FALSE(mon.wait(10000));
        EXPECT_LT(realSecondsSince(start), 5.0);
    }
    std::atomic<bool> woken{false};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        HbMonitorLock lock(&mon);
        waiting = true;
        woken = mon.wait(600000000);  // a week of nominal time: only a broadcast ends it
    });
    while (!waiting) std::this_thread::yield();
    // Entering proves the waiter has released the monitor inside wait().
    {
        HbMonitorLock lock(&mon);
        mon.broadcast();
    }
    waiter.join();
    EXPECT_TRUE(woken.load());
}

TEST(HbMonitorTest, WaitWithoutHoldingTheMonitorFailsAtOnce) {
    HbMonitor mon;
    EXPECT_FALSE(mon.wait(600000000));
}

// A thread that entered the monitor several times must release every level while it waits,
// otherwise the thread that would change the watched value can never get in.
TEST(HbMonitorTest, RecursiveWaitReleasesAllLevelsAndTakesThemBack) {
    HbMonitorH mon;
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken{false};
    std::atomic<int> depthAfterWait{-1};
    std::thread waiter([&] {
        mon.enter();
        mon.enter();
        mon.enter();
        waiting = true;
        woken = mon.wait(600000000);
        depthAfterWait = mon.depthOfCaller();
        mon.leave();
        mon.leave();
        mon.leave();
    });
    while (!waiting) std::this_thread::yield();
    mon.enter();  // would block for good if only one level had been released
    mon.broadcast();
    mon.leave();
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_EQ(depthAfterWait.load(), 3);
    EXPECT_TRUE(mon.tryEnter());  // all three levels were given back
    mon.leave();
}

TEST(HbMonitorTest, WaiterHoldsAllLevelsAgainBeforeReturning) {
    HbMonitorH mon;
    const pid_t me = FsrThreadId();
    std::atomic<bool> waiting{false};
    std::atomic<bool> back{false};
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        mon.enter();
        mon.enter();
        waiting = true;
        mon.wait(600000000);
        back = true;
        // Still owner of both levels: the other thread cannot get in between these leaves. It
        // tries, and sleeps in its enter until the last one.
        mon.leave();
        EXPECT_TRUE(FsrAwaitThreadAsleep(me));
        released = true;
        mon.leave();
    });
    while (!waiting) std::this_thread::yield();
    mon.enter();
    mon.broadcast();
    mon.leave();
    while (!back) std::this_thread::yield();
    mon.enter();
    EXPECT_TRUE(released.load());
    mon.leave();
    waiter.join();
}

TEST(HbMonitorTest, ForeignLeaveChangesNothing) {
    HbMonitorH mon;
    mon.enter();
    bool left = true;
    bool entered = true;
    onOtherThread([&] {
        left = mon.leave();
        entered = mon.tryEnter();
    });
    EXPECT_FALSE(left);
    EXPECT_FALSE(entered);
    EXPECT_EQ(mon.depthOfCaller(), 1);
    EXPECT_TRUE(mon.leave());
}

// ---- safe flags ----

// The session's wait for a thread to end: under the lock, one wait when the value is not 0.
static bool waitForZero(HbSafeFlags& flags, unsigned long timeout) {
    HbMonitorLock lock(&flags);
    if (flags != 0) flags.wait(timeout);
    return flags == 0;
}

TEST(HbSafeFlagsTest, ThreadEndWaitWakesWhenTheCounterDrops) {
    HbSafeFlags alive(1);
    std::atomic<bool> ended{false};
    const pid_t me = FsrThreadId();
    auto start = Clock::now();
    std::thread worker([&] {
        EXPECT_TRUE(FsrAwaitThreadAsleep(me));  // the counter drops while this thread waits for it
        alive--;
    });
    ended = waitForZero(alive, 600000000);
    worker.join();
    EXPECT_TRUE(ended.load());
    EXPECT_LT(realSecondsSince(start), 30.0);
}

TEST(HbSafeFlagsTest, ThreadEndWaitReportsStillRunningAfterTimeOut) {
    FsrScopedClockScale scale(0.001);
    HbSafeFlags alive(1);
    auto start = Clock::now();
    EXPECT_FALSE(waitForZero(alive, 10000));  // nominal 10 s, 10 ms real
    EXPECT_LT(realSecondsSince(start), 5.0);
}

TEST(HbSafeFlagsTest, EveryChangeWakesAWaiter) {
    struct Case {
        const char* what;
        void (*change)(HbSafeFlags&);
        int expected;
    };
    const Case cases[] = {
        {"increment", [](HbSafeFlags& f) { f++; }, 6},
        {"decrement", [](HbSafeFlags& f) { f--; }, 4},
        {"assign", [](HbSafeFlags& f) { f = 42; }, 42},
        {"assign same value", [](HbSafeFlags& f) { f = 5; }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HbSafeFlags flags(5);
        std::atomic<bool> waiting{false};
        std::atomic<bool> woken{false};
        std::thread waiter([&] {
            HbMonitorLock lock(&flags);
            waiting = true;
            woken = flags.wait(600000000);
        });
        while (!waiting) std::this_thread::yield();
        c.change(flags);  // gets the monitor only once the waiter is inside wait()
        waiter.join();
        EXPECT_TRUE(woken.load());
        EXPECT_EQ(static_cast<int>(flags), c.expected);
    }
}

// ---- critical sections ----

TEST(HbCriticalSectionTest, ReentrantAndExcludesOtherThreads) {
    HbCriticalSection cs;
    EXPECT_TRUE(cs.enter(true));
    EXPECT_TRUE(cs.enter(true));
    bool otherGot = true, foreignLeave = true;
    onOtherThread([&] {
        foreignLeave = cs.leave();
        otherGot = cs.enter(false);
    });
    EXPECT_FALSE(foreignLeave);
    EXPECT_FALSE(otherGot);
    EXPECT_TRUE(cs.leave());
    onOtherThread([&] { otherGot = cs.enter(false); });
    EXPECT_FALSE(otherGot);  // one level still held
    EXPECT_TRUE(cs.leave());
    onOtherThread([&] {
        otherGot = cs.enter(false);
        if (otherGot) cs.leave();
    });
    EXPECT_TRUE(otherGot);
}

TEST(HbCriticalSectionTest, ScopedLockWithNullIsNoOpUntilReset) {
    HbCriticalSection cs;
    {
        HbCriticalSectionLock lock(nullptr);
        bool got = false;
        onOtherThread([&] {
            got = cs.enter(false);
            if (got) cs.leave();
        });
        EXPECT_TRUE(got);
        lock.resetCriticalSection(&cs);
        onOtherThread([&] { got = cs.enter(false); });
        EXPECT_FALSE(got);
    }
    bool got = false;
    onOtherThread([&] {
        got = cs.enter(false);
        if (got) cs.leave();
    });
    EXPECT_TRUE(got);  // released by the scoped lock's destructor
}

// ---- FX lockable resources ----

TEST(FXMutexTest, CountAndOwnerFollowNestedLocks) {
    FXMutex m;
    const uint32_t me = HbThread::currentThreadId();
    m.Lock();
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    EXPECT_EQ(m.GetLockCount(), 3);
    EXPECT_EQ(m.GetOwnerThreadId(), me);
    m.Unlock();
    m.Unlock();
    EXPECT_EQ(m.GetOwnerThreadId(), me);
    m.Unlock();
    EXPECT_EQ(m.GetLockCount(), 0);
    EXPECT_EQ(m.GetOwnerThreadId(), 0u);
    m.Unlock();  // not held: nothing happens
    EXPECT_EQ(m.GetLockCount(), 0);
}

TEST(FXMutexTest, OwnerIsTheKernelThreadId) {
    FXMutex m;
    uint32_t owner = 0, tid = 0;
    onOtherThread([&] {
        tid = HbThread::currentThreadId();
        m.Lock();
        owner = m.GetOwnerThreadId();
        m.Unlock();
    });
    EXPECT_EQ(owner, tid);
    EXPECT_NE(owner, HbThread::currentThreadId());
}

TEST(FXMutexTest, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
    FXMutex m;
    m.Lock();
    m.Lock();
    bool otherGot = true;
    onOtherThread([&] {
        m.Unlock();
        m.Unlock();
        otherGot = m.TryLock();
    });
    EXPECT_FALSE(otherGot);
    EXPECT_EQ(m.GetLockCount(), 2);
    EXPECT_EQ(m.GetOwnerThreadId(), HbThread::currentThreadId());
    m.Unlock();
    m.Unlock();
    onOtherThread([&] {
        otherGot = m.TryLock();
        if (otherGot) m.Unlock();
    });
    EXPECT_TRUE(otherGot);
}

namespace {
// The destructor's first step, run on a mutex that stays alive to be looked at.
struct ReleasingMutex : FXMutex {
    using FXMutex::ReleaseHeldLevels;
};
}  // namespace

// Destroyed while held, a mutex gives up every level its destroying holder has, so no other
// thread stays locked out of what it guarded; a destroy by a thread that does not hold it takes
// nothing from the holder.
TEST(FXMutexTest, DestroyedWhileHeldReleasesItsLevels) {
    struct Case {
        const char* what;
        int levels;
        bool releasedByHolder;
    } cases[] = {
        {"held twice, released by its holder", 2, true},
        {"held once, released by its holder", 1, true},
        {"held twice, released by another thread", 2, false},
        {"not held", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReleasingMutex m;
        for (int i = 0; i < c.levels; ++i) m.Lock();
        if (c.releasedByHolder)
            m.ReleaseHeldLevels();
        else
            onOtherThread([&] { m.ReleaseHeldLevels(); });
        const int left = c.releasedByHolder ? 0 : c.levels;
        EXPECT_EQ(m.GetLockCount(), left);
        EXPECT_EQ(m.GetOwnerThreadId(), left ? HbThread::currentThreadId() : 0u);
        bool otherGot = false;
        onOtherThread([&] {
            otherGot = m.TryLock();
            if (otherGot) m.Unlock();
        });
        EXPECT_EQ(otherGot, left == 0);
        for (int i = 0; i < left; ++i) m.Unlock();
    }
    // The destructor itself, on a mutex still held twice.
    auto* held = new FXMutex;
    held->Lock();
    held->Lock();
    delete held;
}

TEST(FXCriticalSectionTest, OwnerStaysUntilTheOutermostUnlock) {
    FXCriticalSection cs;
    const uint32_t me = HbThread::currentThreadId();
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());
    cs.Unlock();
    EXPECT_EQ(cs.GetOwnerThreadId(), me);  // inner level released, still held
    bool otherGot = true;
    onOtherThread([&] {
        cs.Unlock();  // foreign unlock: ignored
        otherGot = cs.TryLock();
    });
    EXPECT_FALSE(otherGot);
    EXPECT_EQ(cs.GetOwnerThreadId(), me);
    cs.Unlock();
    EXPECT_EQ(cs.GetOwnerThreadId(), 0u);
    onOtherThread([&] {
        otherGot = cs.TryLock();
        if (otherGot) cs.Unlock();
    });
    EXPECT_TRUE(otherGot);
}

TEST(AutoLockTest, LocksOnceAndUnlocksOnlyWhatItLocked) {
    FXMutex m;
    {
        auto_lock lock(&m, false);
        lock.Unlock();  // not locked: nothing
        EXPECT_EQ(m.GetLockCount(), 0);
        lock.Lock();
        lock.Lock();
        EXPECT_EQ(m.GetLockCount(), 1);
        EXPECT_TRUE(lock.IsLocked());
    }
    EXPECT_EQ(m.GetLockCount(), 0);
    {
        auto_lock none(nullptr);
        none.Lock();
        EXPECT_FALSE(none.IsLocked());
    }
}

TEST(AutoLockTest, ReleasesWhenAnExceptionPasses) {
    FXCriticalSection cs;
    try {
        auto_lock lock(&cs);
        throw 1;
    } catch (int) {}
    EXPECT_EQ(cs.GetOwnerThreadId(), 0u);
    bool otherGot = false;
    onOtherThread([&] {
        otherGot = cs.TryLock();
        if (otherGot) cs.Unlock();
    });
    EXPECT_TRUE(otherGot);
}

// A timed TryLock makes one untimed attempt whatever the interval: it answers at once.
TEST(FXLockableResourceTest, TimedTryLockIsOneImmediateAttempt) {
    FXMutex mutex;
    FXCriticalSection section;
    FXLockableResource* const resources[] = {&mutex, &section};
    const CTimeInterval intervals[] = {CTimeInterval(0), CTimeInterval::FromSeconds(3600), CTimeInterval(-1)};
    for (FXLockableResource* r : resources) {
        for (const CTimeInterval& interval : intervals) {
            SCOPED_TRACE(interval.AsMilliseconds());
            r->Lock();
            bool got = true;
            auto start = Clock::now();
            onOtherThread([&] { got = r->TryLock(interval); });
            EXPECT_FALSE(got);
            EXPECT_LT(realSecondsSince(start), 5.0);
            r->Unlock();
            onOtherThread([&] {
                got = r->TryLock(interval);
                if (got) r->Unlock();
            });
            EXPECT_TRUE(got);
        }
    }
}

// Lock owners are kernel thread ids, distinct for every live thread.
TEST(FXLockableResourceTest, ThreadIdIsTheKernelThreadId) {
    const uint32_t mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(syscall(SYS_gettid)));
    uint32_t other = 0, otherKernel = 0;
    onOtherThread([&] {
        other = GetCurrentThreadId();
        otherKernel = static_cast<uint32_t>(syscall(SYS_gettid));
    });
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, mine);
    FXCriticalSection cs;
    cs.Lock();
    EXPECT_EQ(cs.GetOwnerThreadId(), mine);
    cs.Unlock();
}
