// Task-option reads of the factory, through the job-control platform's task objects.

#include "factory/clRestoreFactoryOptions.h"

#include "FsrJobOptions.h"
#include "options/EvTask.h"

namespace fsrfactory {

// Reads job options through the platform's scheduler interface and through task objects made
// afresh for each call. The scheduler's boolean read reports success as 1 and the task getters as
// 0, so the comparisons differ. The boolean and integer readers write the caller's value only on
// success, which lets a caller preset a default.
bool taskOptionBool(long long jobId, int table, int entry) {
    bool v = false;
    return SchedularInterfaceNet::GetTaskOptionBoolean(jobId, table, v, entry) == 1 && v;
}

bool taskOptionRead(long long jobId, int table, int entry, bool& value) {
    bool v = false;
    if (SchedularInterfaceNet::GetTaskOptionBoolean(jobId, table, v, entry) != 1) return false;
    value = v;
    return true;
}

std::string taskOptionString(long long jobId, int table, int entry) {
    EvAdmTask task(jobId);
    std::string out;
    // Whatever a failed read left in the text is dropped.
    if (task.getScheduleOption(table, entry, out) != 0) out.clear();
    return out;
}

bool restoreTaskOptionBool(long long jobId, unsigned int id, bool& value) {
    EvRstTask task(jobId);
    // The getter works on a copy, so a failed read cannot disturb the caller's value.
    bool v = value;
    if (task.getOptionBool(id, v) != 0) return false;
    value = v;
    return true;
}

bool restoreTaskOptionInt(long long jobId, unsigned int id, long long& value) {
    EvRstTask task(jobId);
    int v = 0;
    if (task.getOptionInt(id, v) != 0) return false;
    value = v;
    return true;
}

bool taskOptionStrings(long long jobId, unsigned int id, std::vector<std::string>& values) {
    EvAdmTask task(jobId);
    return task.getOptionString(id, values, nullptr) == 0;
}

int restoreTaskAppType(long long jobId) {
    long long v = 0;
    // An unreadable option and a stored 0 look the same to the caller.
    return restoreTaskOptionInt(jobId, FSR_TASKOPT_APP_TYPE, v) ? static_cast<int>(v) : 0;
}

}  // namespace fsrfactory
