// Opening the regular file a restore writes, at a name under an already checked parent directory.
//
// What sits at the name is looked at before anything is written: it is opened without following a
// link and without blocking, and only a regular file with no other hard link is written into. A
// link, device, FIFO, socket or a regular file with other names is removed and a new file made in
// its place (when the caller may replace it), so nothing outside the restore is ever written
// through it. A directory is never removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct HbLeafOpenInfo {
    bool created = false;   // the descriptor is a file made by this open
    bool replaced = false;  // something that was there was removed first
    struct stat before {};  // the kept regular file as it was (when !created)
};

// Opens leaf under dirFd for writing. flags: the access mode and O_LARGEFILE/O_SYNC as wanted;
// O_TRUNC truncates a kept file; O_CREAT/O_EXCL are implied. mode is that of a new file. Answers
// the descriptor, or -1 with errno (EEXIST: something else is there and mayReplace is false;
// EISDIR: a directory is there).
// The one way a name is removed after a check: leaf under dirFd goes (a folder only when empty)
// only while it still names what st describes (device and inode), looked at again just before.
// What could still take its place in between is only what someone who may write dirFd could
// remove or move himself. 0, or -1 with errno (ESTALE: something else is there now).
int HbUnlinkIfSame(int dirFd, const char* leaf, const struct stat& st);

// The one way a name is given after a check: what leaf under dirFd holds takes the name newLeaf
// there, only while it is what st describes (device and inode; null: whatever it holds), and is
// confirmed there after the move (anything else moved is put back, ESTALE). Without replace
// nothing at newLeaf is replaced (EEXIST; a link and a removal of the old name where the file
// system has no no-replace rename); with it (never a folder), the two names are exchanged and
// what newLeaf held goes only once the move is confirmed. 0, or -1 with errno.
int HbMoveIfSame(int dirFd, const char* leaf, const char* newLeaf, const struct stat* st, bool replace = false);

// What a change of owner, mode or times at a name may act on: the objects the caller checked or
// made there (device and inode), or, where it knows none, any object of its kind.
struct HbLeafExpect {
    mode_t kind = 0;  // S_IFMT bits; 0: any kind
    int count = 0;
    struct Id {
        dev_t dev;
        ino_t ino;
    } ids[3] = {};
    void add(const struct stat& st) {
        if (count < 3) ids[count++] = Id{st.st_dev, st.st_ino};
    }
};

// The one way an object found by name is held for a change: leaf under dirFd is opened once,
// without following it (an O_PATH descriptor), and answered only while it is what expect allows
// (-1 with ESTALE otherwise). Every change is then made through that descriptor, so a name
// swapped after the check changes nothing.
int HbHoldLeaf(int dirFd, const char* leaf, const HbLeafExpect& expect);
// Changes through a descriptor from HbHoldLeaf: the owner (of a link, the link itself); the mode
// (EOPNOTSUPP for a link, which has none; notLink: the caller knows fd holds no link, a folder it
// opened as one, and it is not looked at for that); the times (null: now).
int HbChownHeld(int fd, uid_t uid, gid_t gid);
int HbChmodHeld(int fd, mode_t mode, bool notLink = false);
int HbUtimensHeld(int fd, const struct timespec times[2]);

// With seen given (what the caller's check found at the name: its ids; none when the check found
// nothing), only an object seen lists is written into or replaced; anything else found there fails
// the open with ESTALE and is left as it is, and where the check found nothing only a new file is
// made. Without it, what is there is judged by its own look.
int HbOpenRegularLeaf(int dirFd, const char* leaf, int flags, mode_t mode, bool mayReplace,
                      HbLeafOpenInfo* info = nullptr, const HbLeafExpect* seen = nullptr);
