/*
 * Puts two kinds of mutex behind one lockable interface that records the owning thread and the
 * nesting depth, with auto_lock as a scoped holder for either. Lock and TryLock take the mutex
 * first and then update depth and owner; Unlock updates them before it lets the mutex go, so both
 * change while the mutex is held.
 */
#include "FXLock.h"

#include "threads/HbThread.h"

// ---- FXLockableResource ----

bool FXLockableResource::TryLock(CTimeInterval) { return TryLock(); }

void FXLockableResource::SetLockOwner() { m_ownerThreadId.store(HbThread::currentThreadId()); }

// SetLockOwner stores the id of the thread running it, so no other thread can make this true for
// the caller.
bool FXLockableResource::HeldByCaller() const { return m_ownerThreadId.load() == HbThread::currentThreadId(); }

// ---- FXMutex ----

FXMutex::FXMutex() : m_lockCount(0) { Init(); }

void FXMutex::Init() {
    ClearLockOwner();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

FXMutex::~FXMutex() {
    // Destroying a locked pthread mutex is undefined, so the levels this thread holds are given up
    // first.
    ReleaseHeldLevels();
    pthread_mutex_destroy(&m_mutex);
}

void FXMutex::ReleaseHeldLevels() {
    while (m_lockCount.load() > 0 && HeldByCaller()) Unlock();
}

void FXMutex::Lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) return;
    m_lockCount.fetch_add(1);
    SetLockOwner();
}

bool FXMutex::TryLock() {
    if (pthread_mutex_trylock(&m_mutex) != 0) return false;
    m_lockCount.fetch_add(1);
    SetLockOwner();
    return true;
}

bool FXMutex::TryLock(CTimeInterval interval) { return FXLockableResource::TryLock(interval); }

void FXMutex::Unlock() {
    // A call from a thread that does not hold the lock does nothing.
    if (!HeldByCaller() || m_lockCount.load() <= 0) return;
    // fetch_sub answers the old count: from 2 the owner stays, from 1 it is cleared. Clearing
    // after the unlock could wipe the id of the next owner.
    if (m_lockCount.fetch_sub(1) == 1) ClearLockOwner();
    pthread_mutex_unlock(&m_mutex);
}

// ---- FXCriticalSection ----

FXCriticalSection::FXCriticalSection() = default;

FXCriticalSection::~FXCriticalSection() {
    while (m_depth > 0 && HeldByCaller()) Unlock();
}

void FXCriticalSection::Lock() {
    m_mutex.lock();
    ++m_depth;
    SetLockOwner();
}

bool FXCriticalSection::TryLock() {
    if (!m_mutex.try_lock()) return false;
    ++m_depth;
    SetLockOwner();
    return true;
}

bool FXCriticalSection::TryLock(CTimeInterval interval) { return FXLockableResource::TryLock(interval); }

void FXCriticalSection::Unlock() {
    if (!HeldByCaller() || m_depth <= 0) return;
    // The owner stays recorded until the outermost level is released.
    if (--m_depth == 0) ClearLockOwner();
    m_mutex.unlock();
}

// ---- auto_lock ----

auto_lock::auto_lock(FXLockableResource* resource, bool lockNow) : m_resource(resource), m_locked(false) {
    if (lockNow) Lock();
}

auto_lock::~auto_lock() { Unlock(); }

void auto_lock::Lock() {
    // m_locked limits this holder to one level: a second Lock does nothing, and the destructor
    // releases only what is still held. A null resource makes both calls do nothing.
    if (m_resource && !m_locked) {
        m_resource->Lock();
        m_locked = true;
    }
}

void auto_lock::Unlock() {
    if (m_resource && m_locked) {
        m_resource->Unlock();
        m_locked = false;
    }
}
