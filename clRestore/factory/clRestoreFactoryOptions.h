// The job's task options as the factory reads them (job-control platform).
#pragma once

#include <string>
#include <vector>

namespace fsrfactory {

// Scheduler option (table, entry): true only when it was read and is true.
bool taskOptionBool(long long jobId, int table, int entry);
// Scheduler option: true when it could be read (value set).
bool taskOptionRead(long long jobId, int table, int entry, bool& value);
// Scheduler option as text; empty when absent.
std::string taskOptionString(long long jobId, int table, int entry);
// Restore-task options by id: true when read (value set), false when absent or unreadable.
bool restoreTaskOptionBool(long long jobId, unsigned int id, bool& value);
bool restoreTaskOptionInt(long long jobId, unsigned int id, long long& value);
// Every value of a list option of the task; false when the task holds none.
bool taskOptionStrings(long long jobId, unsigned int id, std::vector<std::string>& values);
// Application type of the restore task; 0 when unknown.
int restoreTaskAppType(long long jobId);

}  // namespace fsrfactory
