/*
 * Finds an account in the system's user database by name, retrying with a doubled buffer while the
 * entry does not fit, and copies the result into the caller's struct.
 */
#include "sys/FsrAccounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

bool FsrLookupAccount(const std::string& name, FsrAccount* account, int* err) {
    if (err) *err = 0;
    if (name.empty()) return false;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure; the search then starts at 4096 bytes.
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
    // A larger buffer is tried while the entry does not fit, up to a bound.
    for (; size <= (1u << 20); size *= 2) {
        std::vector<char> buf(size);
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) continue;
        // getpwnam_r returns its error number; an unknown name is rc 0 with found left null.
        if (rc != 0) {
            if (err) *err = rc;
            return false;
        }
        if (!found) return false;
        if (account) {
            // The strings of pw point into buf, which ends with this round, so they are copied
            // out.
            account->name = pw.pw_name ? pw.pw_name : "";
            account->uid = pw.pw_uid;
            account->gid = pw.pw_gid;
            account->home = pw.pw_dir ? pw.pw_dir : "";
        }
        return true;
    }
    if (err) *err = ERANGE;
    return false;
}
