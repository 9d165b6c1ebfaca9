// The message arbiter of a restore session: it sees every controller request before the session
// dispatches it, and may consume it (handled) or end the process thread (negative answer).
//
// This platform's arbiter consumes nothing: it counts what it saw and answers 0. A test may give
// it a policy that decides per request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct FSRInitData;
struct FSRSetParams;
struct FSRSrcPath;
struct FclRestoreMsg;

class RestoreArbiter {
public:
    // Decides for one request type: sets *handled to consume it; a negative answer ends the
    // process thread.
    typedef std::function<int(uint64_t type, bool* handled)> Policy;

    // The session's fatal, stop-received and process-stop flags (read, never written here).
    RestoreArbiter(std::atomic<int>* fatal, std::atomic<int>* stopReceived, std::atomic<int>* processStop);
    virtual ~RestoreArbiter();

    virtual int messageHandler(FSRInitData* init, FSRSetParams* params, FSRSrcPath* paths, FclRestoreMsg* msg,
                               bool* handled);

    // Types seen so far, in order.
    std::vector<uint64_t> seenTypes();

    // Test seam: the policy of arbiters made from now on (empty: handle nothing).
    static void setDefaultPolicy(Policy p);

private:
    std::atomic<int>* m_fatal;
    std::atomic<int>* m_stopReceived;
    std::atomic<int>* m_processStop;
    Policy m_policy;
    std::mutex m_lock;
    std::vector<uint64_t> m_seen;
};
