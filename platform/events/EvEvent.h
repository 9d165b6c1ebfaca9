// Events of a job: critical, major and minor, each a 32-bit message identifier with the typed
// arguments added before it.
//
// Arguments (operator<<): 32-bit integers as type 5, 64-bit integers as type 10 (each kept as
// little-endian bytes, whatever the host order), text as type 11. A raised event takes the
// arguments added since the previous one. One object may be shared by several threads; arguments
// added by one thread are only grouped with its event when no other thread raises at the same time.
//
// Every event is appended as one line to "events.log" in the log directory (see
// CLogWriterInterface.h; standard error when there is none):
//   "YYYY/MM/DD HH:MM:SS <pid> job=<jobid> <CRITICAL|MAJOR|MINOR> 0x<id> <catalogue text> [args: a|b|c] [<word1>
//   <word2>]"
// and, at level -1 for critical and 0 otherwise, to the log.
//
// Catalogue texts come from a built-in table; an unknown identifier reads "message 0x%08x".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct EvArgument {
    int type;                          // 5, 10 or 11
    std::vector<unsigned char> bytes;  // integers little-endian; text without terminator
};

class EvEvent {
public:
    enum { ARG_INT32 = 5, ARG_INT64 = 10, ARG_STRING = 11 };
    enum Severity { CRITICAL = 1, MAJOR = 2, MINOR = 3 };

    EvEvent();
    explicit EvEvent(long long jobId);
    virtual ~EvEvent();
    EvEvent(const EvEvent&) = delete;
    EvEvent& operator=(const EvEvent&) = delete;

    void setJobId(long long jobId) { jobId_ = jobId; }
    long long getJobId() const { return jobId_; }

    EvEvent& operator<<(int v);
    EvEvent& operator<<(unsigned int v);
    EvEvent& operator<<(long v);
    EvEvent& operator<<(unsigned long v);
    EvEvent& operator<<(long long v);
    EvEvent& operator<<(unsigned long long v);
    EvEvent& operator<<(const char* text);
    EvEvent& operator<<(const std::string& text);

    // Raise an event with the pending arguments; the two further words are recorded as given.
    // Answers 0 when the event was written, -1 otherwise.
    int CriticalEvent(unsigned int id, int arg1 = 0, int arg2 = 0);
    int MajorEvent(unsigned int id, int arg1 = 0, int arg2 = 0);
    int MinorEvent(unsigned int id, int arg1 = 0, int arg2 = 0);

    // Arguments added and not yet taken by an event (a copy).
    std::vector<EvArgument> pendingArguments() const;
    // Hands the pending arguments over (to a pending cause) and clears them.
    std::vector<EvArgument> takeArguments();

    // Catalogue text of a message identifier into buf (always terminated, at most bufLen-1 bytes).
    // Answers the length written, or -1 for no buffer.
    static int evPrintf(unsigned int id, char* buf, int bufLen, int flags);
    // Whether the catalogue holds a text of its own for id.
    static bool isCatalogued(unsigned int id);

    // Events file path now in force (empty: standard error).
    static std::string eventsFilePath();

private:
    int raise(Severity severity, unsigned int id, int arg1, int arg2);
    void addInteger(int type, uint64_t v, int bytes);

    std::atomic<long long> jobId_{0};
    mutable std::mutex argsMutex_;  // several threads may raise through one event object
    std::vector<EvArgument> args_;
};
