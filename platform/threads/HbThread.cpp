#include "threads/HbThread.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <system_error>
#include <sys/syscall.h>
#include <unistd.h>

int FsrStartThread(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

namespace {
// Ends a thread's handle: joined, or detached when it is the calling thread's own. 0, or the
// errno value of the failure.
int endHandle(std::thread& t, bool join) {
    try {
        if (join)
            t.join();
        else
            t.detach();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EINVAL;
    }
}
}  // namespace

HbThread::HbThread() = default;

HbThread::~HbThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_started) t = std::move(m_thread);
        m_started = false;
    }
    if (!t.joinable()) return;
    // A thread deleting its own handle cannot join itself; it finishes on its own.
    (void)endHandle(t, t.get_id() != std::this_thread::get_id());
}

namespace {
// Each thread asks the kernel for its id once. A forked child is a new thread with the forking
// thread's copy of the cache, so the child clears it before it runs anything else.
thread_local uint32_t t_kernelId = 0;

void forgetKernelIdInChild() { t_kernelId = 0; }

void renewKernelIdAfterFork() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &forgetKernelIdInChild); });
}
}  // namespace

uint32_t HbThread::currentThreadId() {
    if (t_kernelId == 0) {
        renewKernelIdAfterFork();
        t_kernelId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_kernelId;
}

void* HbThread::trampoline(void* p) {
    // The thread keeps its own reference so a detached thread never touches a freed handle.
    std::shared_ptr<Shared> shared(*static_cast<std::shared_ptr<Shared>*>(p));
    delete static_cast<std::shared_ptr<Shared>*>(p);
    {
        std::lock_guard<std::mutex> g(shared->tidLock);
        shared->tid.store(currentThreadId());
    }
    shared->tidSet.notify_all();
    void* result = shared->entry(shared->arg);
    shared->finished.store(true);
    return result;
}

void HbThread::setError(int code, const char* what) { m_lastError = std::string(what) + ": " + std::strerror(code); }

int HbThread::createThread(HbThreadFunc entry, void* arg) {
    std::lock_guard<std::mutex> g(m_lock);
    if (entry == nullptr) {
        setError(EINVAL, "createThread");
        return EINVAL;
    }
    if (m_started || m_shared) {
        setError(EBUSY, "createThread: this handle already ran a thread");
        return EBUSY;
    }
    auto shared = std::make_shared<Shared>();
    shared->entry = entry;
    shared->arg = arg;
    auto* handoff = new std::shared_ptr<Shared>(shared);
    const int rc = FsrStartThread(m_thread, [handoff] { (void)trampoline(handoff); });
    if (rc != 0) {
        delete handoff;
        setError(rc, "createThread");
        return rc;
    }
    // The new thread publishes its kernel id first thing; getThreadID() waits for it when asked
    // before then, so that starting a thread never waits for it to be scheduled.
    m_shared = shared;
    m_started = true;
    m_lastError.clear();
    return 0;
}

int HbThread::joinThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_started) {
            setError(EINVAL, "joinThread: no joinable thread");
            return EINVAL;
        }
        if (m_thread.get_id() == std::this_thread::get_id()) {
            setError(EDEADLK, "joinThread");
            return EDEADLK;
        }
        t = std::move(m_thread);
        m_started = false;
    }
    const int rc = endHandle(t, true);
    if (rc != 0) {
        std::lock_guard<std::mutex> g(m_lock);
        setError(rc, "joinThread");
    }
    return rc;
}

int HbThread::detachThread() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_started) {
        setError(EINVAL, "detachThread: no joinable thread");
        return EINVAL;
    }
    const int rc = endHandle(m_thread, false);
    if (rc != 0) {
        setError(rc, "detachThread");
        return rc;
    }
    m_started = false;
    return 0;
}

int HbThread::suspendThread() {
    std::lock_guard<std::mutex> g(m_lock);
    setError(ENOSYS, "suspendThread: threads stop cooperatively and cannot be suspended");
    return ENOSYS;
}

int HbThread::terminateThread() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_shared) {
            setError(EINVAL, "terminateThread: no thread");
            return EINVAL;
        }
        if (!m_shared->finished.load()) {
            setError(EBUSY, "terminateThread: thread is still running and is not killed");
            return EBUSY;
        }
        if (!m_started) return 0;  // already joined or detached, and it has ended
    }
    return joinThread();
}

bool HbThread::isRunning() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_shared && !m_shared->finished.load();
}

const char* HbThread::getLastError() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lastError.empty() ? nullptr : m_lastError.c_str();
}

uint32_t HbThread::getThreadID() const {
    uint32_t tid = m_tid.load();
    if (tid != 0) return tid;
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> g(m_lock);
        shared = m_shared;
    }
    if (!shared) return 0;
    std::unique_lock<std::mutex> g(shared->tidLock);
    shared->tidSet.wait(g, [&] { return shared->tid.load() != 0; });
    tid = shared->tid.load();
    m_tid.store(tid);
    return tid;
}
