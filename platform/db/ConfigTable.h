// The configuration database as this client sees it: one table file, named by the setting
// [ConfigDb] sTableFile, read anew on every look-up (a test or the host program writes it).
//
// One record per line, blank-separated; '#' starts a comment line. Values hold no blanks.
//   client <name> [id=<n>] [guid=<text>] [short=<name>] [host=<host name>] [mangled=<text>]
//          [refcopy=0|1] [os=<text>] [osid=<operating-system id>] [nas=0|1]
//   application client=<client id> type=<app type> instance=<instance id> id=<app id>
//               backupset=<backup-set id, 0: none> [cifspath=<path>]
//   subclient backupset=<id> id=<subclient id> name=<name> default=0|1 [dir=<directory>]
//   instance id=<instance id> name=<name> [version=<database version, e.g. 11.5>]
//   backupset id=<backup-set id> name=<name> [catalog=<catalog partition number>]
//   backupjob id=<backup job id> attrs=<backup attribute bits, decimal or 0x hexadecimal> [fleet=<n>]
// A field that is absent is not known: the look-up that needs it fails.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ConfigRecord {
    std::string kind;  // "client", "application", "subclient"
    std::string name;  // the client's name (client records)
    std::map<std::string, std::string> fields;

    // The field's text; false when absent.
    bool field(const char* key, std::string& out) const;
    // The field as an unsigned decimal number; false when absent or not a number.
    bool number(const char* key, unsigned long long& out) const;
};

// Every record of the table; false when no table is set or it cannot be read.
bool ConfigTableRead(std::vector<ConfigRecord>& records);
// The first record of a kind whose "id" field is id: true with it; false with err ENOENT (none) or
// EIO (no table, or it cannot be read).
bool ConfigTableFind(const char* kind, unsigned long long id, ConfigRecord& out, int& err);
