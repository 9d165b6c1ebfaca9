// Writer threads for small regular files (see clRestoreLibSmallFileWriters.h).
#include "intake/clRestoreLibSmallFileWriters.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unistd.h>

#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsrDescriptorBudget.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixFile.h"
#include "threads/FsrClock.h"
#include "threads/HbThread.h"

namespace {
// A wait for a writer never blocks longer than this without looking at its stop flag again.
constexpr std::chrono::milliseconds kSlice(100);

// Calls at(hash) with the hash of each part of path that ends before a '/', shortest first, and
// answers the hash of the whole path (FNV-1a: each part's hash is a step of the next one's).
template <typename At>
uint64_t hashPathParts(std::string_view path, At at) {
    uint64_t h = 1469598103934665603ULL;
    for (const char c : path) {
        if (c == '/') at(h);
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

// A name asked of the held-name check as it compares it: a folder's name given with a trailing "/"
// is the folder's ("/a/b/" is "/a/b", and "/" the root, "", above every absolute name). A held
// name keeps its "/": a folder whose results line is held was made and closed already, and only
// an item at its name or above it waits for that line, not the items beneath it.
std::string_view heldNameOf(const std::string& path) {
    size_t n = path.size();
    while (n > 0 && path[n - 1] == '/') --n;
    return std::string_view(path.data(), n);
}
}  // namespace

FsrSmallFileWriters::FsrSmallFileWriters(unsigned threads)
    : m_maxDescriptors(FsrHeldDescriptorsBound(threads > kMaxThreads ? kMaxThreads : threads)),
      m_maxItems(std::min(kMaxItems, m_maxDescriptors)), m_wanted(threads > kMaxThreads ? kMaxThreads : threads) {
    m_threads.reserve(m_wanted);
}

void FsrSmallFileWriters::startWritersLocked() {
    while (!m_noMoreThreads && m_threads.size() < m_wanted) {
        std::thread writer;
        const int err = FsrStartThread(writer, [this] { run(); });
        if (err != 0) {
            // No thread to be had: the writers started go on alone, and with none the submitter
            // finishes every item itself in its turn (takeOldest). Not tried again in this job.
            m_noMoreThreads = true;
            FSR_LOG(0, "Error [%d] while starting a writer thread; the job goes on with %u of %u writers", err,
                    static_cast<unsigned>(m_threads.size()), m_wanted);
            return;
        }
        m_threads.push_back(std::move(writer));
    }
}

FsrSmallFileWriters::~FsrSmallFileWriters() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_holdWriters = false;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
    // Items no writer was started for are finished here, as a writer would have.
    for (FsrSmallFileJob* job : m_todo) {
        work(*job);
        job->done.store(true);
    }
    m_todo.clear();
}

bool FsrSmallFileWriters::hasRoomFor(size_t bytes, unsigned descriptors) const {
    // One item alone may always be held, whatever its size.
    return m_held.empty() || (m_held.size() < m_maxItems && m_heldBytes + bytes <= kMaxBytes &&
                              m_heldDescriptors + descriptors <= m_maxDescriptors);
}

void FsrSmallFileWriters::countHeldName(const std::string& path, int by) {
    const auto count = [by](std::unordered_map<uint64_t, uint32_t>& counts, uint64_t h) {
        if (by > 0) {
            ++counts[h];
        } else {
            auto it = counts.find(h);
            if (it != counts.end() && --it->second == 0) counts.erase(it);
        }
    };
    count(m_heldNameHashes, hashPathParts(path, [&](uint64_t h) { count(m_heldFolderHashes, h); }));
}

void FsrSmallFileWriters::noteSyncState(FsrSmallFileJob& job) {
    const bool waits = job.mayJoinBatch && !job.durable && !job.syncing;
    if (waits == job.countedWaiting) return;
    job.countedWaiting = waits;
    if (waits)
        ++m_waitingForSync;
    else
        --m_waitingForSync;
}

void FsrSmallFileWriters::hold(std::unique_ptr<FsrSmallFileJob>& job) {
    job->heldBytes = job->data.size();
    m_heldBytes += job->heldBytes;
    m_heldDescriptors += job->descriptors;
    countHeldName(job->path, 1);
    // Its placement is asked to wait before it is held (a placement held at its close was asked).
    job->mayJoinBatch = FsRestoreUnixObject::placementAsked(job->ro);
    noteSyncState(*job);
    m_held.push_back(std::move(job));
    m_heldCount.store(m_held.size());
}

bool FsrSmallFileWriters::submit(std::unique_ptr<FsrSmallFileJob>& job) {
    if (!hasRoomFor(job->data.size(), job->descriptors)) return false;
    FsrSmallFileJob* queued = job.get();
    hold(job);
    if (m_wanted == 0) {
        // No writer threads: the submitter writes the item now, in its turn; its name and line
        // wait with the others'.
        finish(*queued);
        queued->done.store(true);
        return true;
    }
    size_t waiting;
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_todo.push_back(queued);
        waiting = m_todo.size();
        // While a writer is busy, it wakes the others itself as items gather (run): the wake's
        // system call is kept off this thread, which the whole job waits on.
        idle = m_idleWriters > 0 && m_idleWriters >= m_threads.size();
        if (waiting >= kWakeBatch && m_threads.empty()) startWritersLocked();
    }
    if (idle && waiting >= kWakeBatch) m_work.notify_one();
    return true;
}

bool FsrSmallFileWriters::queuePlacements(const std::vector<FsrSmallFileJob*>& jobs) {
    if (jobs.empty()) return true;
    // Without writer threads the submitter places each item in its turn.
    if (m_wanted == 0) return false;
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holdWriters) return false;
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
            FsrSmallFileJob* job = *it;
            job->placing = true;
            job->done.store(false);
            m_todo.push_front(job);
        }
        if (m_threads.empty()) startWritersLocked();
        idle = m_idleWriters > 0;
    }
    if (idle) m_work.notify_all();
    return true;
}

bool FsrSmallFileWriters::holdDone(std::unique_ptr<FsrSmallFileJob>& job) {
    if (!hasRoomFor(job->data.size(), job->descriptors)) return false;
    job->done.store(true);
    hold(job);
    return true;
}

FsrSmallFileJob* FsrSmallFileWriters::oldestDone() const {
    return m_held.empty() || !m_held.front()->done.load() ? nullptr : m_held.front().get();
}

void FsrSmallFileWriters::forEachDone(const std::function<void(FsrSmallFileJob&)>& visit) {
    for (const auto& job : m_held)
        if (job->done.load()) visit(*job);
}

std::unique_ptr<FsrSmallFileJob> FsrSmallFileWriters::takeDone() {
    if (m_held.empty() || !m_held.front()->done.load()) return nullptr;
    std::unique_ptr<FsrSmallFileJob> job = std::move(m_held.front());
    m_held.pop_front();
    m_heldCount.store(m_held.size());
    m_heldBytes -= job->heldBytes;
    m_heldDescriptors -= job->descriptors;
    countHeldName(job->path, -1);
    job->mayJoinBatch = false;
    noteSyncState(*job);
    return job;
}

std::unique_ptr<FsrSmallFileJob> FsrSmallFileWriters::takeOldest() {
    if (m_held.empty()) return nullptr;
    waitDone(*m_held.front());
    return takeDone();
}

void FsrSmallFileWriters::waitAllDone() {
    for (const std::unique_ptr<FsrSmallFileJob>& job : m_held) waitDone(*job);
}

void FsrSmallFileWriters::waitDone(FsrSmallFileJob& job) {
    while (!job.done.load()) {
        // While an item nobody has started waits, this thread finishes it rather than sleep: the
        // oldest first, so that it is seldom waited for. Only once every item is with a writer
        // (or the writers are held) does it wait, and each slice looks again.
        FsrSmallFileJob* mine = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_holdWriters && !m_todo.empty()) {
                mine = m_todo.front();
                m_todo.pop_front();
                // Idle writers take the rest meanwhile (fewer than a batch woke none).
                if (m_idleWriters > 0 && !m_todo.empty()) m_work.notify_all();
            } else {
                m_awaited.store(&job);
                while (!job.done.load() && (m_holdWriters || m_todo.empty())) m_done.wait_for(lock, kSlice);
                m_awaited.store(nullptr);
            }
        }
        if (mine) {
            work(*mine);
            mine->done.store(true);
        }
    }
}

std::unique_ptr<FsrSmallFileJob> FsrSmallFileWriters::newJob() {
    std::unique_ptr<FsrSmallFileJob> job(new FsrSmallFileJob());
    if (m_spare.empty()) return job;
    Buffers& kept = m_spare.back();
    m_spareBytes -= kept.data.capacity();
    job->path.swap(kept.path);
    job->data.swap(kept.data);
    job->pieces.swap(kept.pieces);
    m_spare.pop_back();
    return job;
}

void FsrSmallFileWriters::recycle(FsrSmallFileJob& job) {
    const size_t bytes = job.data.capacity();
    if (bytes > kSpareItemBytes || m_spareBytes + bytes > kSpareBytes || m_spare.size() >= m_maxItems) return;
    if (m_spare.capacity() == 0) m_spare.reserve(m_maxItems);
    m_spare.emplace_back();
    Buffers& kept = m_spare.back();
    kept.path.swap(job.path);
    kept.data.swap(job.data);
    kept.pieces.swap(job.pieces);
    kept.path.clear();
    kept.data.clear();
    kept.pieces.clear();
    m_spareBytes += bytes;
}

bool FsrSmallFileWriters::holds(const std::string& given) const {
    const std::string_view path = heldNameOf(given);
    // Equal names have equal hashes: where no held name is path or a folder above it, and path is
    // no folder above a held name, nothing held is at or beneath it, and no name is compared.
    bool mayHold = false;
    const uint64_t whole =
        hashPathParts(path, [&](uint64_t h) { mayHold = mayHold || m_heldNameHashes.count(h) != 0; });
    mayHold = mayHold || m_heldNameHashes.count(whole) != 0 || m_heldFolderHashes.count(whole) != 0;
    if (!mayHold) return false;
    // One of the two names lies at or beneath the other. The character where they would meet
    // is looked at first: names of one folder mostly differ there (or at their ends), so most
    // pairs need no comparison of their whole common part.
    auto within = [](std::string_view inner, std::string_view outer) {
        if (inner.size() == outer.size()) return (inner.empty() || inner.back() == outer.back()) && inner == outer;
        return inner[outer.size()] == '/' && inner.compare(0, outer.size(), outer) == 0;
    };
    for (const auto& job : m_held) {
        const std::string_view held = job->path;
        if (held.size() <= path.size() ? within(path, held) : within(held, path)) return true;
    }
    return false;
}

void FsrSmallFileWriters::holdWriters(bool hold) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdWriters = hold;
        // Items queued while the writers were held are theirs.
        if (!hold && !m_todo.empty()) startWritersLocked();
    }
    m_work.notify_all();
    m_done.notify_all();
}

void FsrSmallFileWriters::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_todo.empty() && !m_holdWriters) {
            FsrSmallFileJob* job = m_todo.front();
            m_todo.pop_front();
            const bool wakeWriter = m_idleWriters > 0 && m_todo.size() >= kWakeBatch;
            lock.unlock();
            if (wakeWriter) m_work.notify_one();
            work(*job);
            job->done.store(true);
            // Seen either here or by the submitter's look at done after it named the item it waits
            // for; the other items' ends wake nobody. The lock taken after done is set makes sure
            // the submitter waits already or has yet to look.
            const bool wake = m_awaited.load() == job;
            lock.lock();
            if (wake) {
                lock.unlock();
                m_done.notify_all();
                lock.lock();
            }
            continue;
        }
        if (m_stop && m_todo.empty()) return;
        ++m_idleWriters;
        m_work.wait_for(lock, kSlice);
        --m_idleWriters;
    }
}

void FsrSmallFileWriters::work(FsrSmallFileJob& job) {
    if (job.placing)
        place(job);
    else
        finish(job);
}

void FsrSmallFileWriters::place(FsrSmallFileJob& job) {
    FsRestoreObjectsFactory::ItemErrSlot slot;
    slot.code = job.code;
    slot.cause = job.cause;
    {
        FsRestoreObjectsFactory::ScopedItemErrSlot scope(&slot);
        (void)FsRestoreUnixObject::placeHeld(job.ro, job.durable, job.dataGone ? &job.data : nullptr);
    }
    job.code = slot.code;
    job.cause = slot.cause;
    // Taken for new, the item found its name taken when it was put in place: it is opened the
    // usual way in its turn, written from the data its staged file gave back.
    if (job.file && job.file->nameTakenAtPlacement()) {
        if (job.dataGone && job.data.size() != job.heldBytes) {
            // Its data could not be read back: it fails as a write would, the name left as found.
            FSR_LOG(0, "Error [%d] while reading back [%s] to open it again", errno, job.path.c_str());
            job.code = FSR_ERR_WRITE;
            job.openFailed = true;
        } else {
            job.somethingThere = true;
        }
        job.dataGone = false;
    }
    job.placing = false;
}

// What the pipeline thread does at the item's open, data buffers and end, for one item: the
// create the open left, every data buffer as one write, as it came; a full disk ends the writing
// there and leaves the close to the pipeline's full-disk handling; then the close.
void FsrSmallFileWriters::finish(FsrSmallFileJob& job, bool asUsual) {
    FsRestoreObjectsFactory::ItemErrSlot slot;
    slot.code = job.code;
    slot.cause = job.cause;
    FsRestoreObjectsFactory::ScopedItemErrSlot scope(&slot);
    // The pipeline thread finishes an item in its turn in the middle of its own current item,
    // whose per-thread state (the byte range the mapping gave it) must stay as it was.
    struct KeptRange {
        const fileRange_t saved = fileRange;
        ~KeptRange() { fileRange = saved; }
    } keptRange;
    fileRange = fileRange_t();
    if (asUsual && job.file) {
        // Finished in its turn, as its results line is due: it takes its name at its close.
        FsRestoreUnixObject::holdPlacementOf(job.ro, false);
        job.somethingThere = false;
        job.openFailed = !job.file->openDeferredAsUsual();
    } else if (job.file) {
        const FsRestoreFile::DeferredCreate made = job.file->completeDeferredCreate();
        job.somethingThere = made == FsRestoreFile::kSomethingThere;
        job.openFailed = made == FsRestoreFile::kCreateFailed || made == FsRestoreFile::kOwnerFailed;
        job.ownerFailed = made == FsRestoreFile::kOwnerFailed;
        job.noDescriptor = made == FsRestoreFile::kNoDescriptor;
    }
    if (!job.somethingThere && !job.openFailed && !job.noDescriptor) {
        size_t offset = 0;
        for (uint32_t length : job.pieces) {
            job.ro->writeData(job.data.data() + offset, static_cast<int>(length));
            offset += length;
            if (slot.code == static_cast<uint64_t>(FCL_ERR_DISK_FULL)) {
                job.diskFull = true;
                break;
            }
        }
        if (!job.diskFull) {
            job.ro->closeObject();
            // Taken for new, the item found its name taken when it was put in place: nothing of
            // it stays, and it is opened the usual way in its turn.
            if (job.file && job.file->nameTakenAtPlacement()) job.somethingThere = true;
            // Written and held for its batch's sync, it keeps no copy of its data: a batch holds up
            // to a thousand items, and only a placement that finds its name taken reads it again
            // (from its staged file).
            if (!job.somethingThere && FsRestoreUnixObject::placementHeld(job.ro) &&
                !FsRestoreUnixObject::heldPlacementNeedsData(job.ro, job.data.size())) {
                std::vector<unsigned char>().swap(job.data);
                job.dataGone = true;
            }
        }
    }
    job.code = slot.code;
    job.cause = slot.cause;
    job.doneAt = std::chrono::steady_clock::now();
    job.finished = true;
}

FsrBatchSync::~FsrBatchSync() {
    if (underWay()) (void)wait();
}

void FsrBatchSync::start(std::vector<int> fds) {
    if (underWay()) (void)wait();
    m_fds = std::move(fds);
    m_durable.clear();
    m_ended.store(false);
    m_underWay = true;
    auto sync = [this] {
        FsrMakeDataDurableTogether(m_fds, m_durable);
        for (int fd : m_fds) ::close(fd);
        m_ended.store(true);
    };
    if (FsrStartThread(m_thread, sync) != 0) sync();  // no thread to be had: the sync is the caller's wait
}

std::vector<bool> FsrBatchSync::wait() {
    if (!underWay()) return {};
    if (m_thread.joinable()) m_thread.join();
    m_underWay = false;
    m_fds.clear();
    return std::move(m_durable);
}
