/*
 * Reads a job's task file and answers questions about its options, schedule entries and numeric
 * keywords. Constructing an EvTask refreshes a process-wide cache under its mutex, reparses when
 * needed, and copies the parsed maps into the object, so later lookups need no lock. The restore
 * task's numbers are searched for in the shared text at each call instead. Getters on the task
 * objects return 0 or an errno value, while GetTaskOptionBoolean returns 1 for success.
 */
#include "options/EvTask.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "fileio/HbKeptFile.h"
#include "job/FsrJobFiles.h"

namespace {
struct TaskOptions {
    std::map<unsigned int, std::string> options;
    std::map<unsigned int, std::vector<std::string>> optionLists;
    std::map<std::pair<int, int>, std::string> schedule;
};

// Works line by line and drops lines of other kinds or with malformed numbers. The line "option
// 0x10 abc def" stores "abc def" under 16, since base 0 accepts hexadecimal and octal ids. When an
// id repeats, options keeps the last value and optionLists keeps them all in file order.
void parseTask(const std::string& text, TaskOptions& out) {
    out = TaskOptions();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "option") {
            std::string id;
            ls >> id;
            std::string value;
            // The rest of the line is the value, inner blanks included; an option without one is
            // stored as an empty string.
            std::getline(ls >> std::ws, value);
            char* end = nullptr;
            unsigned long v = std::strtoul(id.c_str(), &end, 0);
            if (end && *end == '\0' && !id.empty()) {
                out.options[static_cast<unsigned int>(v)] = value;
                out.optionLists[static_cast<unsigned int>(v)].push_back(value);
            }
        } else if (kind == "schedule") {
            int cat = 0, num = 0;
            std::string value;
            if (ls >> cat >> num) {
                std::getline(ls >> std::ws, value);
                out.schedule[{cat, num}] = value;
            }
        }
    }
}

// The task file as last read and parsed, kept while it stays the same: a job builds a task object
// for many questions. One slot: a process runs one job at a time.
struct TaskCache {
    std::mutex mutex;
    HbKeptFile file;
    bool parsed = false;
    TaskOptions options;
    std::shared_ptr<const std::string> text;  // the parsed text, shared with the objects made from it
};
TaskCache g_task;
}  // namespace

EvTask::EvTask(long long jobId) : m_jobId(jobId) {
    std::lock_guard<std::mutex> lock(g_task.mutex);
    const HbKeptFile::State state = g_task.file.refresh(FsrTaskFilePath(jobId), true);
    if (state == HbKeptFile::State::Unreadable) {
        // Forces a parse at the next readable refresh, even if that one does not report a change.
        // This object stays without options or text, so its lookups give ENOENT.
        g_task.parsed = false;
        return;
    }
    if (state == HbKeptFile::State::Changed || !g_task.parsed) {
        parseTask(g_task.file.text(), g_task.options);
        // A new string is made rather than the old one edited, so objects built earlier keep the
        // text they were made from.
        g_task.text = std::make_shared<const std::string>(g_task.file.text());
        g_task.parsed = true;
    }
    m_loaded = true;
    m_text = g_task.text;
    m_options = g_task.options.options;
    m_optionLists = g_task.options.optionLists;
    m_schedule = g_task.options.schedule;
}

EvTask::~EvTask() = default;

int EvTask::getOptionString(unsigned int id, std::string& out) const {
    auto it = m_options.find(id);
    if (it == m_options.end()) return ENOENT;
    out = it->second;
    return 0;
}

int EvTask::getOptionString(unsigned int id, std::vector<std::string>& out, void*) const {
    auto it = m_optionLists.find(id);
    if (it == m_optionLists.end()) return ENOENT;
    out = it->second;
    return 0;
}

int EvTask::getOptionInt(unsigned int id, int& out) const {
    std::string v;
    if (int rc = getOptionString(id, v)) return rc;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 0);
    // The empty check is needed because strtoll would turn an empty value into 0 with no error.
    // Base 0 makes "0x1F" 31 and "010" 8. On EINVAL the caller's value is untouched.
    if (v.empty() || errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return EINVAL;
    out = static_cast<int>(n);
    return 0;
}

namespace {
// Matches exact lower-case words, so "TRUE" gives EINVAL and leaves out unchanged.
int parseBool(const std::string& v, bool& out) {
    if (v == "1" || v == "true" || v == "yes") {
        out = true;
        return 0;
    }
    if (v == "0" || v == "false" || v == "no") {
        out = false;
        return 0;
    }
    return EINVAL;
}
}  // namespace

int EvTask::getOptionBool(unsigned int id, bool& out) const {
    std::string v;
    if (int rc = getOptionString(id, v)) return rc;
    return parseBool(v, out);
}

int EvTask::getScheduleOption(int category, int number, std::string& out) const {
    auto it = m_schedule.find({category, number});
    if (it == m_schedule.end()) return ENOENT;
    out = it->second;
    return 0;
}

int SchedularInterfaceNet::GetTaskOptionBoolean(long long jobId, int category, bool& value, int number) {
    EvTask task(jobId);
    std::string v;
    // A missing or unparsable entry returns 0 without touching value, so the caller's preset
    // default survives.
    if (task.getScheduleOption(category, number, v) != 0) return 0;
    bool b = false;
    if (parseBool(v, b) != 0) return 0;
    value = b;
    return 1;
}

namespace {
std::atomic<int> g_failedCreations{0};
}  // namespace

EvRstTask* EvRstTask::create(long long jobId) {
    // Each successful exchange uses up one planned failure, even with concurrent callers; a lost
    // race reloads the count and tries again. After failNextCreations(2), two calls return null
    // and the third builds a task.
    for (int left = g_failedCreations.load(); left > 0; left = g_failedCreations.load())
        if (g_failedCreations.compare_exchange_weak(left, left - 1)) return nullptr;
    return new (std::nothrow) EvRstTask(jobId);
}

void EvRstTask::failNextCreations(int n) { g_failedCreations.store(n > 0 ? n : 0); }

namespace {
int taskNumber(const std::shared_ptr<const std::string>& text, const char* keyword, unsigned long long& out) {
    if (!text) return ENOENT;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, value;
        // A keyword line with no value is passed over and the search goes on; the first one with a
        // value settles the result, even when that is EINVAL.
        if (!(ls >> kind >> value) || kind != keyword) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps, turning "-1" into the largest value, so the
        // sign is rejected separately.
        if (value[0] == '-' || errno != 0 || *end != '\0') return EINVAL;
        out = n;
        return 0;
    }
    return ENOENT;
}
}  // namespace

int EvRstTask::getToTime(long long& toTime) const {
    unsigned long long v = 0;
    if (int rc = taskNumber(m_text, "totime", v)) return rc;
    toTime = static_cast<long long>(v);
    return 0;
}

int EvRstTask::getDestinationInstanceId(unsigned long long& instanceId) const {
    return taskNumber(m_text, "destinstance", instanceId);
}

int EvRstTask::getSourceClientId(unsigned long long& clientId) const {
    return taskNumber(m_text, "srcclient", clientId);
}
