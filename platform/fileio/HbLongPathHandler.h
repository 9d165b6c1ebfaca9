// File operations on paths of any length (the restore objects use it from 1024 bytes on).
//
// Every operation walks the path with directory descriptors (HbPathWalk.h), never with chdir and
// never through a buffer of PATH_MAX bytes, and then acts on the final component with an *at call
// that does not follow it, or on a descriptor of it. The walk policy (root, beneath, links never to traverse) is set by
// the engine for the job running in the process; without one the walk starts at "/" and follows intermediate links as
// the kernel would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <map>
#include <mutex>
#include <string>

#include "fileio/HbLeafOpen.h"
#include "fileio/HbPathWalk.h"

class HbLongPathHandler {
public:
    // The process-wide handler, or null when none can be made.
    static HbLongPathHandler* GetHandler();

    void setPolicy(const HbWalkPolicy& policy);
    void clearPolicy();
    HbWalkPolicy policy() const;

    // As the POSIX calls, on the long path; the final component is never followed, and a change
    // is made through the descriptor of what was found there (HbHoldLeaf).
    int lstat_long(const char* path, struct stat* st);
    int chmod_long(const char* path, mode_t mode);
    int chown_long(const char* path, uid_t uid, gid_t gid);
    int lchown_long(const char* path, uid_t uid, gid_t gid);
    int utime_long(const char* path, const struct utimbuf* times);
    // O_NOFOLLOW is always added.
    int open_long(const char* path, int flags, mode_t mode = 0);
    // Changes the process's working directory (process-wide; the handler itself never needs it).
    int chdir_long(const char* path);

    // True when the directory chain exists afterwards; each directory made (mode 0700) is entered
    // in map with true when a map is given.
    bool CreateDirsIteratively_Long(const char* path, std::map<std::string, bool>* map);
    // A descriptor open for writing (created 0600 when missing, truncated when whole), parents
    // made and entered in map; -1 on failure. Only a regular file with no other name is written
    // into; anything else at the name is replaced (HbLeafOpen.h), info telling what was found;
    // with seen, only what the caller's check found there (HbOpenRegularLeaf).
    int openRestoreFile_long(const char* path, std::map<std::string, bool>* map, bool whole,
                             HbLeafOpenInfo* info = nullptr, const HbLeafExpect* seen = nullptr);

    // A descriptor (the caller's to close) of the folder holding path's final component, walked
    // as every call here walks it, parents made when create (entered in map); -1 on failure.
    int openParentDir(const char* path, std::string& leaf, bool create, std::map<std::string, bool>* map) {
        return openParent(path, leaf, create, map);
    }
    // path's final component held for a change (HbHoldLeaf under the walked folder); -1 on failure.
    int holdLeaf(const char* path, const HbLeafExpect& expect);

private:
    HbLongPathHandler() = default;
    int openParent(const char* path, std::string& leaf, bool create, std::map<std::string, bool>* map);

    mutable std::mutex m_mutex;
    HbWalkPolicy m_policy;
};
