#include "net/CHbNetwork.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "FsrMessages.h"
#include "net/MessageCodec.h"
#include "threads/FsrClock.h"

namespace {
// The longest a waiting receive sleeps before it looks at the closed flag again.
constexpr std::chrono::milliseconds kSlice(50);

// Waits on cv (its lock held in g) in slices until `done` answers true (asked first and after
// every slice, under the lock) or the deadline passes; answers what `done` last said.
template <class Done>
bool waitInSlices(std::condition_variable& cv, std::unique_lock<std::mutex>& g,
                  std::chrono::steady_clock::time_point deadline, Done done) {
    for (;;) {
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        cv.wait_until(g, std::min(deadline, now + kSlice));
    }
}
}  // namespace

struct CHbNetwork::Shared {
    std::mutex lock;
    std::condition_variable arrived[2];
    std::deque<std::unique_ptr<fsrnet::Payload>> queue[2];  // queue[i]: messages for end i
    // How many messages of each type queue[i] holds, so Holds() needs no scan of a long queue.
    std::vector<std::pair<uint64_t, size_t>> typeCounts[2];
    // How many messages of each type end i has received and not yet freed: what its owner still
    // holds of them beyond the channel (its own queues, the request in hand).
    std::vector<std::pair<uint64_t, size_t>> heldCounts[2];
    bool woken[2] = {false, false};    // WakeReceiver on end i not yet seen
    std::condition_variable taken[2];  // end i received a message
    // End i last received or looked (steady-clock nanoseconds), and how many messages wait at it:
    // both atomic so that a look at Pending() takes no lock. The count changes under the lock.
    std::atomic<int64_t> lastLookNs[2] = {{0}, {0}};
    std::atomic<size_t> waiting[2] = {{0}, {0}};

    void markLook(int side) {
        lastLookNs[side].store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::chrono::steady_clock::time_point lastLook(int side) const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastLookNs[side].load(std::memory_order_relaxed)));
    }
    bool closed = false;

    static size_t& countIn(std::vector<std::pair<uint64_t, size_t>>& counts, uint64_t type) {
        for (auto& c : counts)
            if (c.first == type) return c.second;
        counts.emplace_back(type, 0);
        return counts.back().second;
    }
    size_t& countOf(int side, uint64_t type) { return countIn(typeCounts[side], type); }
    size_t& heldOf(int side, uint64_t type) { return countIn(heldCounts[side], type); }
};

namespace {
// A receiver that has not looked at its end for this long (nominal) is not waited for.
constexpr std::chrono::milliseconds kAliveFor(1000);
}  // namespace

std::pair<std::shared_ptr<CHbNetwork>, std::shared_ptr<CHbNetwork>> CHbNetwork::CreatePair(const std::string& name) {
    auto shared = std::make_shared<Shared>();
    std::shared_ptr<CHbNetwork> a(new CHbNetwork(shared, 0, name + "[0]"));
    std::shared_ptr<CHbNetwork> b(new CHbNetwork(shared, 1, name + "[1]"));
    return {a, b};
}

CHbNetwork::CHbNetwork(std::shared_ptr<Shared> shared, int side, std::string name)
    : m_shared(std::move(shared)), m_side(side), m_name(std::move(name)) {}

CHbNetwork::~CHbNetwork() = default;

void CHbNetwork::setError(const std::string& text) {
    std::lock_guard<std::mutex> g(m_errLock);
    m_lastError = text;
}

std::string CHbNetwork::GetLastErrorText() const {
    std::lock_guard<std::mutex> g(m_errLock);
    return m_lastError;
}

void CHbNetwork::FailNextSend(const std::string& text) {
    std::lock_guard<std::mutex> g(m_errLock);
    m_failSend = text.empty() ? "injected send failure" : text;
}

void CHbNetwork::FailNextReceive(const std::string& text) {
    std::lock_guard<std::mutex> g(m_errLock);
    m_failReceive = text.empty() ? "injected receive failure" : text;
}

// Every wake-up below comes after the lock is let go: a thread woken while the waker still holds
// it would only wake to wait for the lock, a second hand-off between processors.

void CHbNetwork::Close() {
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        m_shared->closed = true;
    }
    for (int side : {0, 1}) {
        m_shared->arrived[side].notify_all();
        m_shared->taken[side].notify_all();
    }
}

void CHbNetwork::WakeReceiver() {
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        m_shared->woken[m_side] = true;
    }
    m_shared->arrived[m_side].notify_all();
}

bool CHbNetwork::Doze(int ms) {
    const auto deadline = FsrClock::realDeadlineMs(ms > 0 ? uint64_t(ms) : 0);
    std::unique_lock<std::mutex> g(m_shared->lock);
    return waitInSlices(m_shared->arrived[m_side], g, deadline, [this] {
        if (!m_shared->woken[m_side]) return false;
        m_shared->woken[m_side] = false;
        return true;
    });
}

bool CHbNetwork::WaitPendingOtherThan(size_t seen, int ms) const {
    const auto deadline = FsrClock::realDeadlineMs(ms > 0 ? uint64_t(ms) : 0);
    std::unique_lock<std::mutex> g(m_shared->lock);
    return waitInSlices(m_shared->arrived[m_side], g, deadline, [this, seen] {
        m_shared->markLook(m_side);
        return m_shared->queue[m_side].size() != seen || m_shared->closed;
    });
}

bool CHbNetwork::WaitPending(int ms) const {
    const auto deadline = FsrClock::realDeadlineMs(ms > 0 ? uint64_t(ms) : 0);
    std::unique_lock<std::mutex> g(m_shared->lock);
    return waitInSlices(m_shared->arrived[m_side], g, deadline, [this] {
        m_shared->markLook(m_side);
        return !m_shared->queue[m_side].empty() || m_shared->closed;
    });
}

bool CHbNetwork::IsClosed() const {
    std::lock_guard<std::mutex> g(m_shared->lock);
    return m_shared->closed;
}

size_t CHbNetwork::Pending() const {
    m_shared->markLook(m_side);
    return m_shared->waiting[m_side].load();
}

bool CHbNetwork::Holds(uint64_t type) const {
    std::lock_guard<std::mutex> g(m_shared->lock);
    for (const auto& c : m_shared->typeCounts[m_side])
        if (c.first == type) return c.second != 0;
    return false;
}

size_t CHbNetwork::PeerPending() const {
    std::lock_guard<std::mutex> g(m_shared->lock);
    return m_shared->queue[1 - m_side].size();
}

size_t CHbNetwork::PeerHolds(std::initializer_list<uint64_t> types) const {
    std::lock_guard<std::mutex> g(m_shared->lock);
    const int peer = 1 - m_side;
    size_t n = 0;
    for (uint64_t t : types) n += m_shared->countOf(peer, t) + m_shared->heldOf(peer, t);
    return n;
}

int CHbNetwork::SendXDRMessage(uint64_t type, const hbsDatabuf* buf, int /*flags*/, int /*timeout*/, bool* timedOut) {
    if (timedOut) *timedOut = false;
    {
        std::lock_guard<std::mutex> g(m_errLock);
        if (!m_failSend.empty()) {
            m_lastError = m_failSend;
            m_failSend.clear();
            return -1;
        }
    }
    std::unique_ptr<fsrnet::Payload> copy = fsrnet::CopyMessage(type, buf ? buf->data : nullptr, buf ? buf->length : 0);
    std::unique_lock<std::mutex> g(m_shared->lock);
    const int peer = 1 - m_side;
    // A stop goes ahead of whatever the other end has not taken yet, and frees every send that
    // waits for room: the other end drops what it has not done once it takes the stop.
    const size_t limit = type == FSR_MSG_STOP ? 0 : m_sendLimit.load();
    if (limit) {
        const auto aliveFor = FsrClock::toReal(kAliveFor);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (m_shared->closed || m_shared->queue[peer].size() < limit ||
                now - m_shared->lastLook(peer) >= aliveFor || m_shared->countOf(peer, FSR_MSG_STOP) != 0)
                break;
            m_shared->taken[peer].wait_until(g, now + kSlice);
        }
    }
    if (m_shared->closed) {
        setError(m_name + ": connection closed");
        return -1;
    }
    ++m_shared->countOf(peer, copy->type);
    m_shared->queue[peer].push_back(std::move(copy));
    m_shared->waiting[peer].store(m_shared->queue[peer].size());
    g.unlock();
    m_shared->arrived[peer].notify_all();
    if (type == FSR_MSG_STOP) m_shared->taken[peer].notify_all();
    return 0;
}

int CHbNetwork::ReceiveXDRMessage(void* /*protoHeader*/, uint64_t* type, hbsDatabuf_v2* buf, int /*flags*/, int timeout,
                                  bool* timedOut) {
    if (timedOut) *timedOut = false;
    {
        std::lock_guard<std::mutex> g(m_errLock);
        if (!m_failReceive.empty()) {
            m_lastError = m_failReceive;
            m_failReceive.clear();
            return -1;
        }
    }
    using clock = std::chrono::steady_clock;
    // Time-outs follow the engine's clock, so a test that scales it scales these too.
    const auto deadline = FsrClock::realDeadlineMs(timeout > 0 ? uint64_t(timeout) * uint64_t(m_unitMs.load()) : 0);
    std::unique_ptr<fsrnet::Payload> msg;
    {
        std::unique_lock<std::mutex> g(m_shared->lock);
        auto& q = m_shared->queue[m_side];
        m_shared->markLook(m_side);
        while (q.empty()) {
            if (m_shared->closed) {
                g.unlock();
                setError(m_name + ": connection closed");
                return -1;
            }
            auto now = clock::now();
            const bool woken = m_shared->woken[m_side];
            if (woken || (timeout >= 0 && now >= deadline)) {
                m_shared->woken[m_side] = false;
                g.unlock();
                if (timedOut) *timedOut = true;
                setError(m_name + ": receive timed out");
                return -1;
            }
            auto until = now + kSlice;
            if (timeout >= 0 && deadline < until) until = deadline;
            m_shared->arrived[m_side].wait_until(g, until);
        }
        msg = std::move(q.front());
        q.pop_front();
        --m_shared->countOf(m_side, msg->type);
        if (buf) ++m_shared->heldOf(m_side, msg->type);  // until FreeReceivedMessage
        m_shared->waiting[m_side].store(q.size());
        m_shared->markLook(m_side);
    }
    m_shared->taken[m_side].notify_all();
    *type = msg->type;
    if (!buf) return 0;  // nothing to hand over: the message is dropped
    buf->type = msg->type;
    buf->callerData = buf->data;
    buf->callerLength = buf->length;
    if (!msg->record) {
        buf->length = 0;
    } else if (msg->plain && buf->data && buf->length >= msg->size) {
        memcpy(buf->data, msg->record.get(), msg->size);
        buf->length = static_cast<uint32_t>(msg->size);
    } else {
        buf->data = msg->record.get();
        buf->length = static_cast<uint32_t>(msg->size);
    }
    buf->received = msg.release();
    return 0;
}

int CHbNetwork::FreeReceivedMessage(uint64_t /*type*/, hbsDatabuf_v2* buf) {
    if (!buf || !buf->received) return -1;
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        size_t& held = m_shared->heldOf(m_side, buf->received->type);
        if (held) --held;
    }
    delete buf->received;
    buf->received = nullptr;
    buf->data = buf->callerData;
    buf->length = buf->callerLength;
    buf->callerData = nullptr;
    buf->callerLength = 0;
    return 0;
}

const char* HBS_FileSystemRestore_PM_STRING(uint64_t type) { return FsrMessageName(type); }

const char* HBS_PRIM_STRING(uint64_t type) { return FsrMessageName(type); }
