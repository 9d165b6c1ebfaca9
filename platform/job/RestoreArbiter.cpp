/*
 * Notes the type of each request and lets a policy decide its answer. The policy is copied from a
 * process-wide default at construction, so a later change of the default leaves existing arbiters
 * as they were.
 */
#include "job/RestoreArbiter.h"

#include "FsrRecords.h"

namespace {
std::mutex g_policyLock;
RestoreArbiter::Policy g_defaultPolicy;
}  // namespace

void RestoreArbiter::setDefaultPolicy(Policy p) {
    std::lock_guard<std::mutex> g(g_policyLock);
    g_defaultPolicy = std::move(p);
}

RestoreArbiter::RestoreArbiter(std::atomic<int>* fatal, std::atomic<int>* stopReceived, std::atomic<int>* processStop)
    : m_fatal(fatal), m_stopReceived(stopReceived), m_processStop(processStop) {
    std::lock_guard<std::mutex> g(g_policyLock);
    m_policy = g_defaultPolicy;
}

RestoreArbiter::~RestoreArbiter() = default;

int RestoreArbiter::messageHandler(FSRInitData*, FSRSetParams*, FSRSrcPath*, FclRestoreMsg* msg, bool* handled) {
    if (!msg || !handled) return -1;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_seen.push_back(msg->type);
    }
    // Runs after m_lock is released, so a policy may call seenTypes() without deadlock.
    if (m_policy) return m_policy(msg->type, handled);
    return 0;
}

std::vector<uint64_t> RestoreArbiter::seenTypes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
}
