// Writer threads for small regular files (see clRestoreLibWriters.h).
#include "intake/clRestoreLibWriters.h"

#include <chrono>

#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/FsRestoreObject.h"
#include "threads/FsrClock.h"

namespace {
// A wait for a writer never blocks longer than this without looking at its stop flag again.
constexpr std::chrono::milliseconds kSlice(100);
}  // namespace

FsrSmallFileWriters::FsrSmallFileWriters(unsigned threads) {
    if (threads > kMaxThreads) threads = kMaxThreads;
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

FsrSmallFileWriters::~FsrSmallFileWriters() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_holdWriters = false;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
}

bool FsrSmallFileWriters::submit(std::unique_ptr<FsrSmallFileJob>& job, const std::atomic<int>* stop) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const size_t bytes = job->data.size();
    // One item alone may always be held, whatever its size.
    auto room = [&] { return m_held.empty() || (m_held.size() < kMaxItems && m_heldBytes + bytes <= kMaxBytes); };
    while (!room()) {
        if (stop && stop->load() != 0) return false;
        m_done.wait_for(lock, kSlice);
    }
    m_heldBytes += bytes;
    m_todo.push_back(job.get());
    m_held.push_back(std::move(job));
    lock.unlock();
    m_work.notify_one();
    return true;
}

std::unique_ptr<FsrSmallFileJob> FsrSmallFileWriters::takeDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held.empty() || !m_held.front()->done) return nullptr;
    std::unique_ptr<FsrSmallFileJob> job = std::move(m_held.front());
    m_held.pop_front();
    m_heldBytes -= job->data.size();
    m_done.notify_all();
    return job;
}

std::unique_ptr<FsrSmallFileJob> FsrSmallFileWriters::takeOldest() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The writers finish every item they hold (nothing they do waits on the pipeline), so this
    // ends; each slice re-checks.
    while (!m_held.empty() && !m_held.front()->done) m_done.wait_for(lock, kSlice);
    if (m_held.empty()) return nullptr;
    std::unique_ptr<FsrSmallFileJob> job = std::move(m_held.front());
    m_held.pop_front();
    m_heldBytes -= job->data.size();
    m_done.notify_all();
    return job;
}

bool FsrSmallFileWriters::empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.empty();
}

size_t FsrSmallFileWriters::heldItems() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

bool FsrSmallFileWriters::holds(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& job : m_held)
        if (job->path == path) return true;
    return false;
}

void FsrSmallFileWriters::holdWriters(bool hold) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdWriters = hold;
    }
    m_work.notify_all();
}

void FsrSmallFileWriters::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_todo.empty() && !m_holdWriters) {
            FsrSmallFileJob* job = m_todo.front();
            m_todo.pop_front();
            lock.unlock();
            finish(*job);
            lock.lock();
            job->done = true;
            m_done.notify_all();
            continue;
        }
        if (m_stop && m_todo.empty()) return;
        m_work.wait_for(lock, kSlice);
    }
}

// What the pipeline thread does at the item's data buffers and end, for one item: every data
// buffer is one write, as it came; a full disk ends the writing there and leaves the close to the
// pipeline's full-disk handling; then the close.
void FsrSmallFileWriters::finish(FsrSmallFileJob& job) {
    FsRestoreObjectsFactory::ItemErrSlot slot;
    slot.code = job.code;
    slot.cause = job.cause;
    FsRestoreObjectsFactory::ScopedItemErrSlot scope(&slot);
    fileRange = fileRange_t();
    size_t offset = 0;
    for (uint32_t length : job.pieces) {
        job.ro->writeData(job.data.data() + offset, static_cast<int>(length));
        offset += length;
        if (slot.code == static_cast<uint64_t>(FCL_ERR_DISK_FULL)) {
            job.diskFull = true;
            break;
        }
    }
    if (!job.diskFull) job.ro->closeObject();
    job.code = slot.code;
    job.cause = slot.cause;
}
