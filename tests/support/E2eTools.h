// Running the built tools (fsr-gentree, fsr-pack, fsr-restore, fsr-compare) as child processes
// for the end-to-end suites, and the results file those restores leave.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status; -1 when the program could not run or did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end (killed after timeoutSec).
ToolRun E2eRunProgram(const std::string& exe, const std::vector<std::string>& args, int timeoutSec = 300);
// Starts a program, its standard output going to outFile and its errors to outFile + ".err"; its
// process id (-1 on failure).
pid_t E2eStartProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile);

// Whether the program starts from a test here (it answers --help with its usage); with the reason
// when it does not (the big-endian cross build runs its tests under user emulation, which does not
// start nested programs).
bool E2eProgramRunnable(const std::string& exe, std::string* why);

#ifdef FSR_BINARY_DIR
// The built tools, by name (test programs are compiled with the build folder).
inline std::string E2eToolPath(const std::string& name) { return std::string(FSR_BINARY_DIR) + "/" + name; }
inline ToolRun E2eRun(const std::string& tool, const std::vector<std::string>& args, int timeoutSec = 300) {
    return E2eRunProgram(E2eToolPath(tool), args, timeoutSec);
}
inline pid_t E2eStart(const std::string& tool, const std::vector<std::string>& args, const std::string& outFile) {
    return E2eStartProgram(E2eToolPath(tool), args, outFile);
}
inline bool E2eToolsRunnable(std::string* why) { return E2eProgramRunnable(E2eToolPath("fsr-compare"), why); }
#endif
// Waits for a started tool; its exit status (-1 when it did not exit normally or after timeoutSec).
int E2eWait(pid_t pid, int timeoutSec = 300);

// The result lines of a job run with --results dir and --job-id jobId: status by translated path.
std::map<std::string, int> E2eResults(const std::string& resultsDir, long long jobId);

// Whether a status of a result line means the item was restored.
bool E2eRestoredStatus(int status);

std::string E2eReadFile(const std::string& path);
// Writes text to path (replacing it) and gives it this modification and access time; false when
// it cannot.
bool E2eWriteWithTime(const std::string& path, const std::string& text, time_t mtime);

// Entries of a folder, "." and ".." included (0 when it cannot be read).
size_t E2eDirEntries(const std::string& path);
