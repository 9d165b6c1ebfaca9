#include "sdmrestore/SybaseLoadScript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kDevicePrefix = "SybTessaly::";

bool databaseNameOk(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("_@#$-", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    return true;
}

// The text goes inside a double-quoted SQL string.
bool quotableText(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
    return true;
}

// Decimal digits only, no sign or blanks; false beyond the bound.
bool parseCount(const std::string& s, int& count) {
    if (s.empty() || s.size() > 3) return false;
    count = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        count = count * 10 + (c - '0');
    }
    return true;
}

SybaseScriptPlan refuse(SybaseScriptPlan plan, std::string why) {
    plan.result = SybaseScriptPlanResult::Refused;
    plan.why = std::move(why);
    return plan;
}

std::string device(const std::string& dir, const std::string& name) {
    return std::string("\"") + kDevicePrefix + " -disk " + dir + name + "\"";
}
}  // namespace

SybaseScriptPlan PlanSybaseLoadScript(const std::string& dump, const std::string& destDir, uint64_t backupKind) {
    SybaseScriptPlan plan;
    const size_t lastDot = dump.rfind('.');
    if (lastDot == std::string::npos) return refuse(plan, "Invalid dump file name. " + dump);
    if (dump.compare(lastDot + 1, std::string::npos, "00") != 0) {
        plan.result = SybaseScriptPlanResult::NotFirstStripe;
        return plan;
    }
    const size_t firstDash = dump.find('-');
    if (firstDash == std::string::npos) return refuse(plan, "Invalid dumpfile name..  [" + dump + "]");
    const std::string prefix = dump.substr(0, firstDash);
    const std::string rest = dump.substr(firstDash + 1);
    const size_t lastDash = rest.rfind('-');
    if (lastDash == std::string::npos)
        return refuse(plan, "Couldn't extract Database name. Invalid dump file name " + dump);
    plan.database = rest.substr(0, lastDash);
    const std::string tail = rest.substr(lastDash + 1);
    const size_t tailDot = tail.find('.');
    if (tailDot == std::string::npos) return refuse(plan, "Invalid dumpfile name...");
    if (!databaseNameOk(plan.database)) return refuse(plan, "Database name not allowed in a load script");
    if (!parseCount(tail.substr(0, tailDot), plan.stripes) || plan.stripes < 1 || plan.stripes > SYBASE_MAX_STRIPES)
        return refuse(plan, "Invalid number of streams " + tail.substr(0, tailDot));
    const std::string dir = (destDir.empty() || destDir.back() != '/') ? destDir + "/" : destDir;
    if (!quotableText(dir) || !quotableText(dump))
        return refuse(plan, "Folder or dump file name not allowed in a load script");
    // The script's own name must stay one component of the folder.
    const std::string scriptName = (prefix.empty() ? "" : prefix + "--") + plan.database + ".sql";
    if (prefix.find('/') != std::string::npos || scriptName.size() > 255)
        return refuse(plan, "Load script name not allowed: " + scriptName);
    plan.path = dir + scriptName;
    plan.line =
        (backupKind == 1 ? "load database " : "load transaction ") + plan.database + " from " + device(dir, dump);
    const std::string stem = dump.substr(0, lastDot);
    for (int i = 1; i < plan.stripes; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%02d", i);
        plan.line += " stripe on " + device(dir, stem + suffix);
    }
    plan.result = SybaseScriptPlanResult::Write;
    return plan;
}

bool WriteSybaseLoadScript(const std::string& path, const std::string& line, uid_t uid, gid_t gid, std::string* why) {
    auto fail = [why](const std::string& what) {
        if (why) *why = what + ": " + std::strerror(errno);
        return false;
    };
    // Not blocking: a FIFO planted at the name must not hold the job.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Error opening file " + path);
    struct stat st {};
    const bool statOk = ::fstat(fd, &st) == 0;
    const int statErr = errno;
    if (!statOk || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = statOk ? EPERM : statErr;
        return fail("Not a regular file of one name: " + path);
    }
    const std::string text = line + "\n";
    bool ok = ::ftruncate(fd, 0) == 0 && ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (!ok) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("Error writing file " + path);
    }
    if (::fchown(fd, uid, gid) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("Failed to give the load script to its user " + path);
    }
    if (::close(fd) != 0) return fail("Error closing file " + path);
    return true;
}
