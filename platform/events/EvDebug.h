// Older debug-log forms, thin layers over the one log writer (events/CLogWriterInterface.h).
#pragma once

#include <cstdarg>
#include <string>

// Debug log of a module: lines carry the module name in place of a function signature.
class EvDebug {
public:
    explicit EvDebug(const char* moduleName = "clRestore", long long jobId = 0);
    virtual ~EvDebug();

    const char* getModuleName() const { return module_.c_str(); }
    void setJobId(long long jobId) { jobId_ = jobId; }

    void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vdebug(int level, const char* format, va_list args);

private:
    std::string module_;
    long long jobId_;
};

// A thread-level instance of the debug log: while it lives, lines written by this thread carry
// its instance name after the module name (so the lines of one stream can be told apart).
class ThLvlEvDebugFileInstance {
public:
    explicit ThLvlEvDebugFileInstance(const char* instanceName);
    ~ThLvlEvDebugFileInstance();
    ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
    ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;

    // The instance name of the calling thread; empty when none.
    static const std::string& current();

private:
    std::string previous_;
};

// Base of classes that write debug lines with a prefix of their own.
class TDebuggable {
public:
    TDebuggable() = default;
    virtual ~TDebuggable();

    virtual void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void setDebugPrefix(const char* prefix) { prefix_ = prefix ? prefix : ""; }
    const std::string& getDebugPrefix() const { return prefix_; }

private:
    std::string prefix_;
};
