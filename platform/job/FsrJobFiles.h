// Where the job-control and task-option stand-ins keep their per-job files.
//
// The directory is the setting [Job] dJobFilesDir, else "/tmp/fsr-jobs". For a job id J:
//   J.job    what the job manager was told, one line per call (readable, asserted on by tests):
//              REGISTER client=<name> flags=<n> platform=<n>
//              INIT client=<name>
//              EVENT <severity> 0x<id> [args...]      (events raised through EvEvent go elsewhere)
//              PENDING_CAUSE 0x<id> [args...]
//              PROGRESS <text>
//              JOB_PROGRESS <percent>
//              COMPLETE <status> <a> <b>
//              FINISHED timeout=<ms>
//   J.task   the job's task options, written by the controller side (or a test):
//              option 0x<id> <value>              a restore-task option by id (rest of the line)
//              schedule <category> <number> <value>
//              srcclient <id>                     the client whose data is restored
#pragma once

#include <string>
#include <vector>

std::string FsrJobFilesDirectory();
std::string FsrJobFilePath(long long jobId);
std::string FsrTaskFilePath(long long jobId);
// Appends one line to the job's file (creating the directory and the file as needed).
bool FsrAppendJobLine(long long jobId, const std::string& line);
// Every line of the job's file (empty when there is none).
std::vector<std::string> FsrReadJobLines(long long jobId);
