// Threads of the engine (receive, process and pipeline threads), and the one start of every
// thread of the engine and the host program (FsrStartThread).
//
// Threads stop cooperatively: the owner sets the thread's stop flag and joins. There is no way to
// suspend, cancel or kill a thread here; suspendThread() and terminateThread() of a thread that is
// still running report failure and leave it running. Destroying an HbThread joins a thread that
// was neither joined nor detached, so a thread never outlives the object that owns its data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Starts body on a new thread held by thread (which holds none). 0 on success, else the errno
// value of the failure (EAGAIN: the process or its user is at its thread limit); nothing is
// thrown. Every thread of the engine and the host program starts here: a thread that cannot be
// had is an answer its caller acts on (fewer writers, the work done in place, an ended job with
// its status and reason), never an abort.
int FsrStartThread(std::thread& thread, std::function<void()> body);

typedef void* (*HbThreadFunc)(void*);

class HbThread {
public:
    HbThread();
    ~HbThread();
    HbThread(const HbThread&) = delete;
    HbThread& operator=(const HbThread&) = delete;

    // Starts entry(arg) on a new thread. 0 on success, else an errno value (also kept as the
    // last error). One object runs at most one thread.
    int createThread(HbThreadFunc entry, void* arg);
    // Waits for the thread to end. 0 on success, else an errno value.
    int joinThread();
    // Lets the thread run on its own; it can no longer be joined. 0 on success.
    int detachThread();
    // Not available on this platform: always ENOSYS, the thread runs on.
    int suspendThread();
    // Ends the handle of a thread that has already returned (joins it) and answers 0. A thread
    // still running is never killed: the answer is EBUSY and the thread runs on.
    int terminateThread();

    // True from createThread() until the entry function has returned.
    bool isRunning() const;
    // The text of the last failure, or null when there was none.
    const char* getLastError() const;
    // Kernel thread id of the started thread (0 when none was started); the first call may wait
    // for the new thread to publish it.
    uint32_t getThreadID() const;

    // Kernel thread id (gettid) of the calling thread.
    static uint32_t currentThreadId();

private:
    struct Shared {
        HbThreadFunc entry = nullptr;
        void* arg = nullptr;
        std::atomic<uint32_t> tid{0};
        std::atomic<bool> finished{false};
        std::mutex tidLock;  // with tidSet: the new thread's id is there
        std::condition_variable tidSet;
    };
    static void* trampoline(void* p);
    void setError(int code, const char* what);

    mutable std::mutex m_lock;
    std::thread m_thread;
    bool m_started = false;  // a thread was created and not yet joined or detached
    std::shared_ptr<Shared> m_shared;
    // The started thread's kernel id once known (0 before): read without the lock, as it is asked
    // per item.
    mutable std::atomic<uint32_t> m_tid{0};
    std::string m_lastError;
};
