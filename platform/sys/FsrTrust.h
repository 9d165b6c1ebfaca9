// Whether a file or folder that steers the agent (a table, a lock folder) can be trusted: only
// root or this process's effective user may have put it there or be able to change it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

// Owned by root or by the effective user, and writable by neither group nor others.
inline bool FsrTrustedOwnerAndMode(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
