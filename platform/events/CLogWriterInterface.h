// The one log writer of the process.
//
// Lines go to "hbcl.log" in the log directory: the directory given to setLogDirectory, otherwise
// the setting dEVLOGDIR of section [EventManager]. With neither, lines go to standard error.
// The detail level comes from setLevel, otherwise from [EventManager] nLOGLEVEL (default 0):
// a line is written when its level is at most the detail level; level -1 (errors) is always written.
//
// Line form:  "YYYY/MM/DD HH:MM:SS.mmm <pid> <tid> <jobid> <level> <function>:<line> <message>"
// The message is at most kMaxMessage bytes (longer ones end in "..."); a line feed or carriage
// return inside it is written as "<LF>"/"<CR>" so that every entry stays one line. Each line is one
// append write, so lines of several threads and processes never interleave. The file is kept open
// and opened again only when its name leads elsewhere (it was rotated or removed).
#pragma once

#include <cstdarg>
#include <string>

class CLogWriterInterface {
public:
    static constexpr int kMaxMessage = 4096;

    static CLogWriterInterface& instance();

    // The level test callers make before formatting anything.
    bool isLevelEnabled(int level);
    void write(int level, const char* function, int line, long long jobId, int reserved, const char* format, ...)
        __attribute__((format(printf, 7, 8)));
    void vwrite(int level, const char* function, int line, long long jobId, int reserved, const char* format,
                va_list args);

    // A block of lines for "PerformanceMetrics.log" in the log directory (standard error without
    // one; nothing where the folder is refused).
    void writePerformance(const std::string& text);
    // Opens the log files now, while the process may still make them: each stays open and is
    // written through its descriptor also after the process takes another user's ids. The
    // performance log only when asked for (it is not made for a job that writes none).
    void openLogFiles(bool performance);

    // Process-wide overrides (empty directory / negative level: back to the settings).
    static void setLogDirectory(const std::string& dir);
    static void setLevel(int level);
    // Job id used by FSR_LOG.
    static void setJobId(long long jobId);
    static long long getJobId();

    // The log directory now in force (empty: standard error) and the file lines now go to (empty:
    // standard error, also once the directory was refused).
    static std::string logDirectory();
    static std::string logFilePath();

private:
    CLogWriterInterface() = default;
};

// Engine logging: level test, then one write with the calling function and line.
#define FSR_LOG_JOB(level, jobId, ...)                                                            \
    do {                                                                                          \
        CLogWriterInterface& fsrLogWriter_ = CLogWriterInterface::instance();                     \
        if (fsrLogWriter_.isLevelEnabled(level))                                                  \
            fsrLogWriter_.write((level), __PRETTY_FUNCTION__, __LINE__, (jobId), 0, __VA_ARGS__); \
    } while (0)
#define FSR_LOG(level, ...) FSR_LOG_JOB(level, CLogWriterInterface::getJobId(), __VA_ARGS__)
