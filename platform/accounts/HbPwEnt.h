// Accounts of this machine: the password database (getpwnam_r/getpwuid_r) and the password check
// of an account (its shadow entry and the C library's crypt_r).
//
// The check refuses a locked account (a hash that is empty or begins with "!" or "*"), an expired
// account and an expired password. The plain text given to it is never logged or kept. Where the
// build has no libcrypt (the ppc64 cross build) every check fails.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "CTqError.h"

// Looks an account up by name into entry; work holds its strings and grows while the C library
// answers ERANGE. Answers true when the account exists; on false errno is 0 when there is no such
// account (or the name is empty) and the look-up's error when it failed.
bool HB_getpwnam(const char* name, struct passwd& entry, std::vector<char>& work);
// The same by uid.
bool HB_getpwuid(uid_t uid, struct passwd& entry, std::vector<char>& work);

class HbPwEnt {
public:
    // The account of that name or uid; valid() tells whether it exists.
    explicit HbPwEnt(const std::string& name);
    explicit HbPwEnt(uid_t uid);

    bool valid() const { return m_valid; }
    const std::string& getName() const { return m_name; }
    // The account's ids; (uid_t)-1 and (gid_t)-1 when it does not exist.
    uid_t getUid() const { return m_uid; }
    gid_t getGid() const { return m_gid; }

    // Success when plain is the account's password and the account may log in; an error naming
    // the reason (never the password) otherwise, and in *why that reason with what would work.
    CTqError checkPassword(const char* plain, std::string* why = nullptr) const;

    // Test seam: shadow entries are read from this file (the /etc/shadow format) instead of the
    // system's; empty gives the system's back.
    static void setShadowFileForTests(const std::string& path);
    // Whether passwords can be checked: this build has the hash call and its library loads.
    static bool canCheckPasswords();

private:
    void take(const struct passwd& pw);

    bool m_valid = false;
    std::string m_name;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

// Overwrites a secret in a way the compiler keeps.
void FsrWipe(void* data, size_t len);
void FsrWipe(std::string& text);
