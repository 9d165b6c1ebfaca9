// Task options of a job, loaded from the job's task file (job/FsrJobFiles.h):
//   option 0x<id> <value>                 restore-task option (the value runs to the end of the line;
//                                         an option given on several lines is also a list of values)
//   schedule <category> <number> <value>  scheduler option
// Reads answer 0 when the option was read, ENOENT when it is absent (or the file is missing),
// EINVAL when its value does not have the asked type.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class EvTask {
public:
    explicit EvTask(long long jobId);
    virtual ~EvTask();

    long long getJobId() const { return m_jobId; }
    bool isLoaded() const { return m_loaded; }
    bool hasContent() const { return m_content; }
    void setContent(bool c) { m_content = c; }

    int getOptionString(unsigned int id, std::string& out) const;
    // Every value of the option, in file order; reserved must be null.
    int getOptionString(unsigned int id, std::vector<std::string>& out, void* reserved) const;
    int getOptionInt(unsigned int id, int& out) const;
    int getOptionBool(unsigned int id, bool& out) const;
    int getScheduleOption(int category, int number, std::string& out) const;

protected:
    long long m_jobId;
    bool m_loaded = false;
    bool m_content = false;
    std::map<unsigned int, std::string> m_options;
    std::map<unsigned int, std::vector<std::string>> m_optionLists;
    std::map<std::pair<int, int>, std::string> m_schedule;
    // The task file's text as this object read it (null when it could not be read): the lines
    // beyond the options are answered from it, not from a second read.
    std::shared_ptr<const std::string> m_text;
};

// A restore task also knows, from lines of its task file:
//   totime <seconds since 1970>       the point in time of the restore (0: now)
//   destinstance <id>                 the destination application instance
//   srcclient <id>                    the client whose data is restored
class EvRstTask : public EvTask {
public:
    explicit EvRstTask(long long jobId) : EvTask(jobId) {}

    // A new task object, or null when none can be made (out of memory).
    static EvRstTask* create(long long jobId);
    // Test seam: the next n calls of create() answer null, as when memory runs out.
    static void failNextCreations(int n);
    // 0 with the value, ENOENT when the task file has no such line, EINVAL when it is not a number.
    int getToTime(long long& toTime) const;
    int getDestinationInstanceId(unsigned long long& instanceId) const;
    int getSourceClientId(unsigned long long& clientId) const;
};

class EvAdmTask : public EvTask {
public:
    explicit EvAdmTask(long long jobId) : EvTask(jobId) {}
};

class SchedularInterfaceNet {
public:
    // 1 when the option was read into value, 0 otherwise.
    static int GetTaskOptionBoolean(long long jobId, int category, bool& value, int number);
};
