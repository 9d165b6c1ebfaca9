/*
 * Turns job control and job manager calls into lines of the job's file, and mostly answers whether
 * the line was written. Registration and initialisation each set a flag that later calls check, so
 * a client that was not set up writes nothing more. Arguments streamed in with << gather in a list
 * until the next pending cause takes them. The restore client's calls are progress notes and pass
 * through the same check. The backup attributes are instead read from the configuration table.
 */
#include "job/HBJobClient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "db/ConfigTable.h"
#include "job/FsrJobFiles.h"

namespace {
std::atomic<bool> g_failCtrlInit{false};
std::atomic<bool> g_failJobInit{false};

// The prefix, eight digits and the terminator need 11 bytes for a 32-bit value, so 16 suffice; 255
// gives 0xff.
std::string hex(unsigned int v) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%x", v);
    return b;
}
}  // namespace

HBJobCtrlClient::HBJobCtrlClient(int verbosity) : m_verbosity(verbosity) {}
HBJobCtrlClient::~HBJobCtrlClient() = default;

void HBJobCtrlClient::setFailInit(bool fail) { g_failCtrlInit.store(fail); }

bool HBJobCtrlClient::Init2(long long jobId, const char* clientName, int controlFlags, int platformType, const char*,
                            void*) {
    m_jobId = jobId;
    if (g_failCtrlInit.load()) return false;
    m_registered = FsrAppendJobLine(jobId, "REGISTER client=" + std::string(clientName ? clientName : "") +
                                               " flags=" + std::to_string(controlFlags) +
                                               " platform=" + std::to_string(platformType));
    return m_registered;
}

bool HBJobCtrlClient::finishedWorkWithoutExit(int timeoutMs) {
    if (!m_registered) return false;
    // Cleared before the write, so a second call answers false and FINISHED is attempted once per
    // registration.
    m_registered = false;
    return FsrAppendJobLine(m_jobId, "FINISHED timeout=" + std::to_string(timeoutMs));
}

HBJobClient::HBJobClient() = default;
HBJobClient::~HBJobClient() = default;

void HBJobClient::setFailInit(bool fail) { g_failJobInit.store(fail); }

bool HBJobClient::init(const char* clientName, long long jobId, int, bool, void*) {
    std::lock_guard<std::mutex> g(m_lock);
    m_jobId = jobId;
    if (g_failJobInit.load()) return false;
    m_initialized = FsrAppendJobLine(jobId, "INIT client=" + std::string(clientName ? clientName : ""));
    return m_initialized;
}

// The number and C string forms end in the std::string overload, which alone takes the lock and
// appends. A null C string becomes an empty argument, keeping the positions of the others.
HBJobClient& HBJobClient::operator<<(int v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(unsigned int v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(long long v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(unsigned long long v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(long v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(unsigned long v) { return *this << std::to_string(v); }
HBJobClient& HBJobClient::operator<<(const char* text) { return *this << std::string(text ? text : ""); }
HBJobClient& HBJobClient::operator<<(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_args.push_back(text);
    return *this;
}

bool HBJobClient::setPendingCause(unsigned int code, void*, bool, int, int msgType, int, int, bool, int, int, int,
                                  int) {
    std::string line = "PENDING_CAUSE " + hex(code) + " type=" + std::to_string(msgType);
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const std::string& a : m_args) line += " [" + a + "]";
        // Cleared even when the client is not initialised, so that stale arguments never join a
        // later cause. With code 16, type 2 and arguments a and 7, the line is "PENDING_CAUSE 0x10
        // type=2 [a] [7]".
        m_args.clear();
        if (!m_initialized) return false;
    }
    return FsrAppendJobLine(m_jobId, line);
}

bool HBJobClient::complete(int status, int a, int b) {
    if (!m_initialized) return false;
    return FsrAppendJobLine(m_jobId,
                            "COMPLETE " + std::to_string(status) + " " + std::to_string(a) + " " + std::to_string(b));
}

bool HBJobClient::updateProgress(const std::string& text) {
    if (!m_initialized) return false;
    return FsrAppendJobLine(m_jobId, "PROGRESS " + text);
}

bool HBJobClient::addJobProgress(int step) {
    if (!m_initialized) return false;
    int now = m_jobProgress.load();
    int next = 0;
    // A failed exchange reloads now with the current value, so the step is added again and no
    // concurrent step is lost. From 95, a step of 10 stores 100.
    do {
        next = now + step > 100 ? 100 : now + step;
    } while (!m_jobProgress.compare_exchange_weak(now, next));
    return FsrAppendJobLine(m_jobId, "JOB_PROGRESS " + std::to_string(next));
}

bool HBJobClient::updateJobProgress(int percent) {
    if (!m_initialized) return false;
    m_jobProgress.store(percent);
    return FsrAppendJobLine(m_jobId, "JOB_PROGRESS " + std::to_string(percent));
}

bool HBRstJobClient::setTotFiles2Add(unsigned long long n) {
    return updateProgress("total_files=" + std::to_string(n));
}

bool HBRstJobClient::updateInfo(bool, void*) { return updateProgress("update_info"); }

bool HBJobClient::getBkpAttrs(unsigned long long fleetId, unsigned long long backupJobId, uint64_t& attrs) {
    ConfigRecord r;
    int err = 0;
    if (!ConfigTableFind("backupjob", backupJobId, r, err)) return false;
    unsigned long long fleet = 0;
    // A record that yields no fleet number is accepted; only a differing one is refused.
    if (r.number("fleet", fleet) && fleet != fleetId) return false;
    std::string text;
    if (!r.field("attrs", text) || text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the notation: 0x10 reads as 16 and 010 as 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Overflow and trailing text are refused, and so is text starting with a minus, which strtoull
    // would wrap into a huge value. On failure attrs keeps what the caller had in it.
    if (errno || !end || *end || text[0] == '-') return false;
    attrs = v;
    return true;
}

bool HBRstJobClient::setRCID(unsigned long long rcid) { return updateProgress("rcid=" + std::to_string(rcid)); }
