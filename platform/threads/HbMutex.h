// Plain (non-recursive) mutex of the engine's queues and send paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

class HbMutex {
public:
    HbMutex();
    ~HbMutex();
    HbMutex(const HbMutex&) = delete;
    HbMutex& operator=(const HbMutex&) = delete;

    // 0 on success, else an errno value: EDEADLK when the caller already holds it.
    int lock();
    // 0 when taken, EBUSY when held (also by the caller).
    int trylock();
    // 0 on success; EPERM when the caller does not hold it (nothing changes then).
    int unlock();

private:
    pthread_mutex_t m_mutex;
    std::atomic<uint32_t> m_owner{0};  // kernel thread id of the holder, 0 = free
};
