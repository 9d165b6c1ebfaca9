/*
 * Looks up accounts and checks a plain password against an account's shadow entry. The look-ups
 * share one helper that retries with a larger work buffer; the entries they fill point into that
 * buffer, so it must outlive them unchanged. A password check goes from account to shadow entry,
 * then through lock and expiry dates, and only then hashes the password, so the hash library is
 * not loaded for an account refused earlier. The shadow file override is shared by the whole
 * process and guarded by a mutex.
 */
#include "accounts/HbPwEnt.h"

#include <errno.h>
#include <shadow.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#ifdef FSR_HAVE_LIBCRYPT
#include <crypt.h>

#include "sys/FsrLazyLibrary.h"
#endif

#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"

namespace {

#ifdef FSR_HAVE_LIBCRYPT
typedef char* (*CryptCall)(const char*, const char*, struct crypt_data*);

// The hash call, loaded when a password is first checked (most jobs check none). Null when the
// library or the call is missing (then every password is refused).
CryptCall cryptCall() {
    static CryptCall call = nullptr;
    static FsrLazyLibrary library("password hash", FSR_LIBCRYPT_SONAME, "crypt_r");
    return library.load([](void* lib) { return FsrBindLibraryCall(lib, "crypt_r", &call); }) ? call : nullptr;
}
#endif

std::mutex g_shadowFileLock;
std::string g_shadowFile;

// Returns a copy, so the lock is not held while the file is read.
std::string shadowFile() {
    std::lock_guard<std::mutex> lock(g_shadowFileLock);
    return g_shadowFile;
}

// Runs one reentrant look-up, growing the work buffer while it answers ERANGE.
template <class Lookup>
bool lookupGrowing(std::vector<char>& work, Lookup lookup) {
    if (work.size() < 1024) work.assign(1024, 0);
    for (;;) {
        int rc = lookup(work);
        if (rc != ERANGE) return rc == 0;
        // The size doubles from 1024 up to 16 MiB; the look-up is tried once at that size before
        // it is given up.
        if (work.size() >= (1u << 24)) return false;
        // Growing may move the storage, so pointers an earlier attempt left in the entry are void;
        // the next attempt fills them anew.
        work.assign(work.size() * 2, 0);
    }
}

// The shadow entry of name (from the test file when one is set); found answers whether it exists.
bool shadowEntry(const char* name, struct spwd& entry, std::vector<char>& work) {
    const std::string file = shadowFile();
    if (file.empty()) {
        return lookupGrowing(work, [&](std::vector<char>& w) {
            struct spwd* found = nullptr;
            // getspnam_r answers 0 with a null result for an unknown name; ENOENT turns that into
            // a failed look-up.
            int rc = getspnam_r(name, &entry, w.data(), w.size(), &found);
            return rc != 0 ? rc : (found ? 0 : ENOENT);
        });
    }
    const int fd = HbOpenRegularForRead(file, true);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        // fdopen takes over the descriptor only when it succeeds; after that fclose closes it.
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool found = false;
    // The helper's own answer is ignored, because the lambda also returns 0 at the end of the
    // file; found decides.
    lookupGrowing(work, [&](std::vector<char>& w) {
        // Each retry starts from the top, since the line that was too long for the buffer may be
        // the one wanted.
        rewind(f);
        struct spwd* e = nullptr;
        int rc;
        while ((rc = fgetspent_r(f, &entry, w.data(), w.size(), &e)) == 0) {
            if (e && strcmp(e->sp_namp, name) == 0) {
                found = true;
                return 0;
            }
        }
        return rc == ERANGE ? ERANGE : 0;
    });
    fclose(f);
    return found;
}

// A refused check: the reason in the error, and with what would work in *out.
CTqError refused(const char* why, const std::string& user, const char* remedy, std::string* out) {
    // The error carries the reason alone; the remedy goes only into *out.
    CTqError e(-1);
    e.Push(FX_CODE_LOCATION, "password check for user [%s] refused: %s", user.c_str(), why);
    if (out) *out = "the password check for [" + user + "] refused it: " + why + "; " + remedy;
    return e;
}

}  // namespace

void FsrWipe(void* data, size_t len) {
    // explicit_bzero is used because a plain memset on memory that is not read again may be
    // optimised away.
    if (data && len) explicit_bzero(data, len);
}

void FsrWipe(std::string& text) {
    // Wiped before clear(), which would set the size to 0 and leave the characters in memory.
    if (!text.empty()) FsrWipe(&text[0], text.size());
    text.clear();
}

bool HB_getpwnam(const char* name, struct passwd& entry, std::vector<char>& work) {
    // Stays 0 for a null, empty or unknown name: ENOENT is given to the helper only, not stored
    // here.
    int err = 0;
    if (name && *name && lookupGrowing(work, [&](std::vector<char>& w) {
            struct passwd* found = nullptr;
            err = getpwnam_r(name, &entry, w.data(), w.size(), &found);
            return err != 0 ? err : (found ? 0 : ENOENT);
        }))
        return true;
    // Callers tell an unknown name (0) from a failed look-up by errno.
    errno = err;
    return false;
}

bool HB_getpwuid(uid_t uid, struct passwd& entry, std::vector<char>& work) {
    return lookupGrowing(work, [&](std::vector<char>& w) {
        struct passwd* found = nullptr;
        int rc = getpwuid_r(uid, &entry, w.data(), w.size(), &found);
        return rc != 0 ? rc : (found ? 0 : ENOENT);
    });
}

// take() copies what it needs while work is still alive, as pw's strings lie in it. When the
// look-up fails take() is not called, and checkPassword refuses the object as no account.
HbPwEnt::HbPwEnt(const std::string& name) {
    struct passwd pw;
    std::vector<char> work;
    if (HB_getpwnam(name.c_str(), pw, work)) take(pw);
}

HbPwEnt::HbPwEnt(uid_t uid) {
    struct passwd pw;
    std::vector<char> work;
    if (HB_getpwuid(uid, pw, work)) take(pw);
}

void HbPwEnt::take(const struct passwd& pw) {
    m_valid = true;
    m_name = pw.pw_name ? pw.pw_name : "";
    m_uid = pw.pw_uid;
    m_gid = pw.pw_gid;
}

void HbPwEnt::setShadowFileForTests(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_shadowFileLock);
    g_shadowFile = path;
}

bool HbPwEnt::canCheckPasswords() {
#ifdef FSR_HAVE_LIBCRYPT
    return cryptCall() != nullptr;
#else
    return false;
#endif
}

CTqError HbPwEnt::checkPassword(const char* plain, std::string* why) const {
    if (!m_valid) return refused("no such account", m_name, "name an account of this host", why);
    if (!plain) return refused("no password given", m_name, "give the account's password", why);
    struct spwd sp;
    std::vector<char> work;
    if (!shadowEntry(m_name.c_str(), sp, work))
        return refused("the host has no password entry for the account", m_name,
                       "give the account a password, or name another account", why);
    // Declared after work, so it is destroyed first and wipes the buffer on every return below.
    struct Wiper {  // the hash does not outlive the check either
        std::vector<char>& w;
        ~Wiper() { FsrWipe(w.data(), w.size()); }
    } wiper{work};
    // An empty hash is refused too, so an account without a password cannot be used here. A
    // leading '!' or '*' marks a locked one.
    const char* hash = sp.sp_pwdp ? sp.sp_pwdp : "";
    if (!*hash || *hash == '!' || *hash == '*')
        return refused("account locked", m_name,
                       "unlock the account (give it a password that can be used), or name another account", why);
    // Whole days since 1970 in UTC, the unit of the shadow dates.
    const long today = static_cast<long>(time(nullptr) / 86400);
    // The expiry day itself is already too late: with 20000, day 19999 passes and day 20000 does
    // not. A negative value means no expiry.
    if (sp.sp_expire >= 0 && sp.sp_expire <= today)
        return refused("account expired", m_name, "extend the account's expiry date, or name another account", why);
    // A last change of 0 means the password must be changed before it may be used.
    if (sp.sp_lstchg == 0)
        return refused("password expired", m_name, "set a new password for the account and give that one", why);
    // The last permitted day still counts: changed on day 19900 with a maximum of 90, the password
    // works on day 19990 and is refused on 19991.
    if (sp.sp_lstchg > 0 && sp.sp_max >= 0 && sp.sp_lstchg + sp.sp_max < today)
        return refused("password expired", m_name, "set a new password for the account and give that one", why);
#ifdef FSR_HAVE_LIBCRYPT
    const CryptCall hashCall = cryptCall();
    if (!hashCall)
        return refused("the password hash library cannot be loaded", m_name, "install the system's libcrypt", why);
    // The work area is large, so it goes on the heap; the parentheses zero it, as crypt_r needs
    // before its first use.
    std::unique_ptr<struct crypt_data> data(new struct crypt_data());
    // The stored hash also serves as the setting: crypt_r takes method and salt from it, so the
    // right password gives the same string again.
    const char* out = hashCall(plain, hash, data.get());
    bool same = false;
    // A failed hash shows as null or as a string starting with '*'.
    if (out && *out != '*') {
        const size_t n = strlen(hash);
        if (strlen(out) == n) {
            unsigned char diff = 0;
            // Differences are collected without an early exit, so the time taken does not tell
            // where the first one lies.
            for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
            same = diff == 0;
        }
    }
    // Only now, since out may point into this area.
    FsrWipe(data.get(), sizeof(struct crypt_data));
    if (!same) return refused("wrong password", m_name, "give the account's current password", why);
    return CTqError::Success();
#else
    return refused("this build cannot check passwords", m_name, "restore as this user with a build that can", why);
#endif
}
