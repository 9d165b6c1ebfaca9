// The Sybase load script: a one-line SQL file beside a restored dump that loads every stripe of
// the dump back through the product's Sybase device prefix.
//
// A stripe's dump-file name reads PREFIX "-" DATABASE "-" COUNT "." ... "." STRIPE, where PREFIX is
// the backup job id (or "UNKNOWN_BACKUP_JOB_ID"), DATABASE may itself hold "-", COUNT is the number
// of stripes and STRIPE the two-digit stripe number. Only the first stripe ("00") writes a script:
//   DIR/PREFIX--DATABASE.sql:
//   load database|transaction DATABASE from "SybTessaly:: -disk DIR<dump>"[ stripe on "...<dump up to the
//   last '.'>.NN"]...
// The names come from the archive manager, so they are checked before anything is written: the
// database name holds only letters, digits and "_@#$-"; the folder and dump names hold no quote or
// control character; COUNT is decimal digits only, 1 to SYBASE_MAX_STRIPES.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

constexpr int SYBASE_MAX_STRIPES = 99;  // stripe numbers are two digits

enum class SybaseScriptPlanResult {
    Write,           // path and line are set
    NotFirstStripe,  // nothing to do
    Refused,         // a malformed or unsafe name; why says which
};

struct SybaseScriptPlan {
    SybaseScriptPlanResult result = SybaseScriptPlanResult::Refused;
    std::string path;  // DIR + script file name
    std::string line;  // without its line end
    std::string database;
    int stripes = 0;
    std::string why;
};

// Decides whether the stripe writes a script and builds its path and line. backupKind 1 is a
// database dump, anything else a transaction dump.
SybaseScriptPlan PlanSybaseLoadScript(const std::string& dumpFileName, const std::string& destDir, uint64_t backupKind);

// What a script does to something already at its name, as the job's overwrite policy says.
enum class SybaseScriptPolicy {
    Replace,         // always
    ReplaceIfOlder,  // newer: kept when its modification time is not older than now
    Keep,            // never
    OnlyIfThere,     // existing: replaced, and no script where nothing is
};

enum class SybaseScriptWrite {
    Written,
    Kept,    // the policy keeps what is at the name (or wants none where nothing is)
    Failed,  // why says what
};

// Writes the line and its line end as a new regular file at the path (mode 0644 whatever the
// umask, given to uid and gid before it gets its name), through the path-safety layer. What is at
// the name already is never written into: the policy keeps it, or the new file replaces it in
// one step (a folder is never replaced). Kept or Failed with the reason in *why.
SybaseScriptWrite WriteSybaseLoadScript(const std::string& path, const std::string& line, uid_t uid, gid_t gid,
                                        SybaseScriptPolicy policy, std::string* why);
