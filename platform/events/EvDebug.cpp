/*
 * Turns debug calls made under a module name or a prefix into lines of the one log writer, testing
 * the level first so that a disabled line costs no formatting.
 */
#include "events/EvDebug.h"

#include "events/CLogWriterInterface.h"

namespace {
thread_local std::string t_instance;
}

EvDebug::EvDebug(const char* moduleName, long long jobId) : module_(moduleName ? moduleName : ""), jobId_(jobId) {}
EvDebug::~EvDebug() = default;

void EvDebug::debug(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vdebug(level, format, args);
    va_end(args);
}

void EvDebug::vdebug(int level, const char* format, va_list args) {
    CLogWriterInterface& writer = CLogWriterInterface::instance();
    if (!writer.isLevelEnabled(level)) return;
    const std::string& inst = ThLvlEvDebugFileInstance::current();
    // The name stands where the writer expects a function: module "clRestore" with instance "s1"
    // gives "clRestore[s1]:0", the 0 being the line number passed below.
    std::string where = inst.empty() ? module_ : module_ + "[" + inst + "]";
    writer.vwrite(level, where.c_str(), 0, jobId_, 0, format, args);
}

ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(const char* instanceName) : previous_(t_instance) {
    // The name replaced here is already held in previous_, so nested instances must end in reverse
    // order on the thread that made them, or an outdated name comes back.
    t_instance = instanceName ? instanceName : "";
}

ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() { t_instance = previous_; }

const std::string& ThLvlEvDebugFileInstance::current() { return t_instance; }

TDebuggable::~TDebuggable() = default;

void TDebuggable::debug(int level, const char* format, ...) {
    CLogWriterInterface& writer = CLogWriterInterface::instance();
    if (!writer.isLevelEnabled(level)) return;
    va_list args;
    va_start(args, format);
    writer.vwrite(level, prefix_.empty() ? "TDebuggable" : prefix_.c_str(), 0, CLogWriterInterface::getJobId(), 0,
                  format, args);
    va_end(args);
}
