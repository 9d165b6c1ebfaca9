// File-creation helpers shared by the restore objects, the session and the factory.
//
// They work on destination paths through the path-safety layer: parents are opened as directory
// descriptors, the final component is created and opened with O_NOFOLLOW and without blocking, and
// only a regular file with no other name is written into (anything else in the way of a restore
// file is removed first: the overwrite decision has already allowed replacing what is there), and
// directory chains are made with mode 0700.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fileio/HbLeafOpen.h"

// Remove-before-open switch of openRestoreFile: 0 not yet read, 1 remove first, -1 do not.
extern int unlinkFlag;

class StaticUtils {
public:
    // 1 when the file is open for writing (created 0600 or truncated), 0 otherwise (errno kept).
    static int openRestoreFile(const char* path, int* descriptor);
    // The same, truncating a kept file only when truncate is set; info tells whether the file was
    // made by this open and, when it was kept, what it was before.
    static int openRestoreFile(const char* path, int* descriptor, bool truncate, HbLeafOpenInfo* info);
    // The same for leaf under an already checked parent directory; mode is that of a new file.
    // Where the settings remove the old file first, only the one checked describes goes (null:
    // what is there when it is looked at); with seen, only what the item's check found there is
    // written into or replaced (HbOpenRegularLeaf).
    static int openRestoreFileAt(int dirFd, const char* leaf, int* descriptor, bool truncate, mode_t mode,
                                 HbLeafOpenInfo* info, const struct stat* checked = nullptr,
                                 const HbLeafExpect* seen = nullptr);
    // Records directories a walk made (in madeForOwner, the job's record while ownership is
    // preserved, when given; given to the restore user when there is one, only while the name
    // still holds the folder the job made).
    static void noteCreatedDirs(const std::vector<std::string>& created,
                                std::map<std::string, bool>* madeForOwner = nullptr);
    // 1 when the file is open for writing without truncation, 0 otherwise.
    static int openImageRestoreFile(char* path, int* descriptor, bool sync);
    // 1 when path exists as a directory afterwards, 0 otherwise (errno of the failed call kept). The
    // directories made are recorded as noteCreatedDirs does.
    static int createDirsIteratively(char* path, std::map<std::string, bool>* madeForOwner = nullptr);
    static int createDirsIteratively(const std::string& path, std::map<std::string, bool>* madeForOwner = nullptr);
    static int openRestoreDirectory(char* path, std::map<std::string, bool>* madeForOwner = nullptr) {
        return createDirsIteratively(path, madeForOwner);
    }
    // 1 when the process may not write at path (or its nearest existing ancestor), 0 when it may.
    static int isAccessDenied(char* path);
};
