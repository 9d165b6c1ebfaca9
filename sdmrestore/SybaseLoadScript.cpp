/*
 * Turns the name of a dump's first stripe into a one-line SQL load command and puts that line on
 * disk. Planning is string work only: it takes the name apart, checks the parts and returns a path
 * and a line without looking at any file. Writing then looks at what is at the path, applies the
 * overwrite policy, and builds the new file under a temporary name before giving it the real one.
 * The writer does not check the line's text, so it relies on a plan whose result is Write. Nothing
 * is shared between the two steps but what the caller passes on.
 */
#include "sdmrestore/SybaseLoadScript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "FsrFd.h"
#include "objects/clRestorePathSafety.h"

namespace {
constexpr const char* kDevicePrefix = "SybTessaly::";

// The database name stands unquoted in the SQL line, so a blank, quote or semicolon would change
// the statement; the list of allowed characters leaves them out.
bool databaseNameOk(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("_@#$-", c) != nullptr;
        // strchr also finds the string's terminating zero, so a zero byte in the name would count
        // as allowed without the second test.
        if (!ok || c == '\0') return false;
    }
    return true;
}

// The text goes inside a double-quoted SQL string.
bool quotableText(const std::string& s) {
    // Read as unsigned, bytes from 0x80 up (UTF-8 names) are not negative and pass the
    // control-character test.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
    return true;
}

// Decimal digits only, no sign or blanks; false beyond the bound.
bool parseCount(const std::string& s, int& count) {
    // Three digits at most keep the sum at 999 or below, so it can't overflow. The caller checks
    // the real range; "007" gives 7.
    if (s.empty() || s.size() > 3) return false;
    count = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        count = count * 10 + (c - '0');
    }
    return true;
}

// Takes the plan by value, so a refusal still carries the parts parsed so far.
SybaseScriptPlan refuse(SybaseScriptPlan plan, std::string why) {
    plan.result = SybaseScriptPlanResult::Refused;
    plan.why = std::move(why);
    return plan;
}

// Joins dir and name as they are, so dir must already end in '/'.
std::string device(const std::string& dir, const std::string& name) {
    return std::string("\"") + kDevicePrefix + " -disk " + dir + name + "\"";
}
}  // namespace

// For "812-my-db-3.x.00" the first '-' ends the prefix "812" and the last '-' ends the database
// "my-db"; the tail "3.x.00" gives 3 stripes up to its first '.'. A '-' after the count would
// shift the split and put the wrong text where the count is expected.
SybaseScriptPlan PlanSybaseLoadScript(const std::string& dump, const std::string& destDir, uint64_t backupKind) {
    SybaseScriptPlan plan;
    const size_t lastDot = dump.rfind('.');
    if (lastDot == std::string::npos) return refuse(plan, "Invalid dump file name. " + dump);
    // Tested before the other parts, so a later stripe with a malformed name is passed over
    // instead of refused once per stripe.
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
    // The database name can't hold a '/' after its own check, so only the prefix needs this one.
    if (prefix.find('/') != std::string::npos || scriptName.size() > 255)
        return refuse(plan, "Load script name not allowed: " + scriptName);
    plan.path = dir + scriptName;
    plan.line =
        (backupKind == 1 ? "load database " : "load transaction ") + plan.database + " from " + device(dir, dump);
    const std::string stem = dump.substr(0, lastDot);
    // Starts at 1 because stripe 00 is already the "from" device. With 3 stripes it adds ".01" and
    // ".02". The names are derived from the first stripe's; whether those files exist is not
    // looked at.
    for (int i = 1; i < plan.stripes; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%02d", i);
        plan.line += " stripe on " + device(dir, stem + suffix);
    }
    plan.result = SybaseScriptPlanResult::Write;
    return plan;
}

SybaseScriptWrite WriteSybaseLoadScript(const std::string& path, const std::string& line, uid_t uid, gid_t gid,
                                        SybaseScriptPolicy policy, std::string* why) {
    // Reads errno when called, so it must directly follow the failed call, or errno must be put
    // back first.
    auto fail = [why](const std::string& what) {
        if (why) *why = what + ": " + std::strerror(errno);
        return SybaseScriptWrite::Failed;
    };
    auto kept = [why](const std::string& what) {
        if (why) *why = what;
        return SybaseScriptWrite::Kept;
    };
    std::string leaf;
    FsrFd dir(FsrOpenParentDir(path, leaf, false, 0));
    if (dir.fd < 0) return fail("Error opening the folder of " + path);
    // What is at the name, never followed.
    struct stat there {};
    const bool taken = ::fstatat(dir.fd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    // Only ENOENT means the name is free; after another error nothing is known about it, so
    // nothing is written.
    if (!taken && errno != ENOENT) return fail("Error looking at " + path);
    // Comes before the policy tests, so a folder at the name is a failure even when the policy is
    // Keep. The lookup itself succeeded, hence the errno set by hand.
    if (taken && S_ISDIR(there.st_mode)) {
        errno = EISDIR;
        return fail("A folder is where the load script goes: " + path);
    }
    if (taken && policy == SybaseScriptPolicy::Keep)
        return kept("a load script is there already and the job does not overwrite");
    // Compares whole seconds: at time 1000, a script changed at 999 is replaced, one changed at
    // 1000 is kept.
    if (taken && policy == SybaseScriptPolicy::ReplaceIfOlder && there.st_mtime >= std::time(nullptr))
        return kept("the load script there is not older");
    if (!taken && policy == SybaseScriptPolicy::OnlyIfThere)
        return kept("no load script is there, and the job restores only items that are");

    std::string tmpName;
    // Mode 0600 keeps other users from reading the file until it is complete and has its owner.
    FsrFd file(FsrOpenStaged(dir.fd, 0600, tmpName));
    if (file.fd < 0) return fail("Error opening file " + path);
    const std::string text = line + "\n";
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        // write may take only part of the text, so done moves on by what was taken. An interrupted
        // call is repeated; a return of 0 counts as failure, which keeps the loop from running
        // forever.
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // After a failed write the other calls are skipped, so errno is still the write's, and ok
    // tells below which message fits.
    if (!ok || ::fchown(file.fd, uid, gid) != 0 || ::fchmod(file.fd, 0644) != 0) {
        // Discarding the staged file may change errno, which fail still has to report.
        const int saved = errno;
        FsrDiscardStaged(dir.fd, tmpName);
        errno = saved;
        return fail(ok ? "Failed to give the load script to its user " + path : "Error writing file " + path);
    }
    // Nothing there: the name is taken only if it is still free.
    if (FsrPlaceStaged(dir.fd, file.fd, tmpName, leaf.c_str(), taken) != 0) {
        const int saved = errno;
        FsrDiscardStaged(dir.fd, tmpName);
        errno = saved;
        return fail("Error putting the load script in place " + path);
    }
    return SybaseScriptWrite::Written;
}
