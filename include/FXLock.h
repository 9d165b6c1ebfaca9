// Lockable resources that record their owning thread, and a scoped lock over any of them.
//
// Owner ids are kernel thread ids (HbThread::currentThreadId), never a truncated pthread_t, so two
// live threads can never share one. An unlock by a thread that does not hold the resource changes
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <boost/interprocess/sync/interprocess_recursive_mutex.hpp>

#include "CTimeInterval.h"

class FXLockableResource {
public:
    FXLockableResource() : m_ownerThreadId(0) {}
    virtual ~FXLockableResource() {}
    FXLockableResource(const FXLockableResource&) = delete;
    FXLockableResource& operator=(const FXLockableResource&) = delete;

    virtual bool TryLock() = 0;
    // One untimed attempt: returns at once with the result of TryLock(); the interval is unused.
    virtual bool TryLock(CTimeInterval interval);
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Kernel thread id of the holder, 0 when none.
    uint32_t GetOwnerThreadId() const { return m_ownerThreadId.load(); }

protected:
    void SetLockOwner();
    void ClearLockOwner() { m_ownerThreadId.store(0); }
    bool HeldByCaller() const;

private:
    std::atomic<uint32_t> m_ownerThreadId;
};

// Recursive POSIX mutex with a lock count.
class FXMutex : public FXLockableResource {
public:
    FXMutex();
    // Releases the levels the destroying thread still holds.
    ~FXMutex() override;

    bool TryLock() override;
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    // Does nothing unless the caller holds the mutex.
    void Unlock() override;
    virtual void Init();

    // Levels held by the owner (meaningful to the owner).
    int32_t GetLockCount() const { return m_lockCount.load(); }

protected:
    // What the destructor does first: releases every level the calling thread holds; a mutex held
    // by another thread is left as it is rather than unlocked by a stranger.
    void ReleaseHeldLevels();

private:
    pthread_mutex_t m_mutex;
    std::atomic<int32_t> m_lockCount;
};

// Recursive inter-process mutex; the owner stays set until the outermost level is released.
class FXCriticalSection : public FXLockableResource {
public:
    FXCriticalSection();
    ~FXCriticalSection() override;

    bool TryLock() override;
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    // Does nothing unless the caller holds the section.
    void Unlock() override;

private:
    boost::interprocess::interprocess_recursive_mutex m_mutex;
    int32_t m_depth = 0;  // touched only by the holder
};

// Scoped lock over any FXLockableResource; releases in its destructor, also on an exception.
class auto_lock {
public:
    explicit auto_lock(FXLockableResource* resource, bool lockNow = true);
    ~auto_lock();
    auto_lock(const auto_lock&) = delete;
    auto_lock& operator=(const auto_lock&) = delete;

    // Locks once; a second Lock() while locked does nothing.
    void Lock();
    // Unlocks when locked; otherwise does nothing.
    void Unlock();
    bool IsLocked() const { return m_locked; }

private:
    FXLockableResource* m_resource;
    bool m_locked;
};
