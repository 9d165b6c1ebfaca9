// Restore as another user: what the job gives that user on the agent's folders
// (modes/clRestoreLibUser.cpp).
#ifndef CLRESTORE_CLRESTORELIBUSER_H
#define CLRESTORE_CLRESTORELIBUSER_H

#include <sys/types.h>

#include <string>

// Access a restore-as-user job gave its user on one of the agent's folders (rwx as 4, 2, 1), so
// that the job's end takes back exactly that.
struct FsrAgentGrant {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool madeEntry = false;  // the user's entry is the job's own, else the job only widened it
    unsigned prevPerms = 0, setPerms = 0;
    bool madeMask = false;  // the ACL had no mask entry before
    unsigned prevMask = 0, setMask = 0;
};

#endif
