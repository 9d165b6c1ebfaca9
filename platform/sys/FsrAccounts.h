// Accounts of this host by name, through the reentrant account look-up (safe on any thread).
#pragma once

#include <sys/types.h>

#include <string>

struct FsrAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The account of that name: true with it; false when the name is unknown (err 0) or the look-up
// failed (err the errno). An empty name is never found.
bool FsrLookupAccount(const std::string& name, FsrAccount* account, int* err);
