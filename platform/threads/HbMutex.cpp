#include "threads/HbMutex.h"

#include <cerrno>

#include "threads/HbThread.h"

// The owner is checked here rather than left to the mutex type, so a relock or a foreign unlock
// is refused with an error code before it can reach the mutex at all.
HbMutex::HbMutex() { pthread_mutex_init(&m_mutex, nullptr); }

HbMutex::~HbMutex() { pthread_mutex_destroy(&m_mutex); }

int HbMutex::lock() {
    uint32_t me = HbThread::currentThreadId();
    if (m_owner.load() == me) return EDEADLK;
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc == 0) m_owner.store(me);
    return rc;
}

int HbMutex::trylock() {
    int rc = pthread_mutex_trylock(&m_mutex);
    if (rc == 0) m_owner.store(HbThread::currentThreadId());
    return rc;
}

int HbMutex::unlock() {
    if (m_owner.load() != HbThread::currentThreadId()) return EPERM;
    m_owner.store(0);
    return pthread_mutex_unlock(&m_mutex);
}
