/*
 * Turns a password into hexadecimal text and back with AES-256-GCM. Both directions first get the
 * table of library calls, then read the key file afresh, run the cipher and wipe the key from the
 * stack before looking at the outcome. The binary form is nonce, cipher text, tag in that order,
 * and both directions compute their offsets from the same length constants. The only state kept
 * between calls is the loaded library and its call table; the key is never cached, so a changed
 * key file counts from the next call on.
 */
#include "accounts/HBPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "accounts/HbPwEnt.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbConfigFile.h"
#include "events/CLogWriterInterface.h"

#ifdef FSR_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sys/FsrLazyLibrary.h"
#endif

namespace {

#ifdef FSR_HAVE_OPENSSL
constexpr size_t kKeyLen = 32;
// Nonce and tag add 28 bytes to every password, whatever its length.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The key from the key file the settings name; false (and nothing kept) when it is not a
// root-owned regular file closed to group and others, or not exactly 32 bytes (*why says which,
// when given; path is the key file's name, when known).
bool readKey(unsigned char key[kKeyLen], std::string* why, std::string& path) {
    // On success the caller owns the key bytes and must wipe them. path is filled even when the
    // file is refused later, and is emptied only when the setting is missing.
    HBPlatformInfo info;
    if (info.getString("Base", "sPasswordKeyFile", path) != 1 || path.empty()) {
        path.clear();
        FSR_LOG(-1, "password key file is not set ([Base] sPasswordKeyFile)");
        if (why)
            *why =
                "the password key file is not set ([Base] sPasswordKeyFile); name root's 32-byte key file, mode "
                "0600";
        return false;
    }
    std::string refused;
    int fd = HbOpenConfiguredFile(path, &refused);
    if (fd < 0) {
        FSR_LOG(-1, "cannot use password key file [%s]: %s", path.c_str(), refused.c_str());
        if (why) *why = "the password key file [" + path + "] cannot be used: " + refused;
        return false;
    }
    struct stat st;
    // The checks are made on the open descriptor, not on the name, so the file examined is the one
    // read below. Mode 0600 passes; 0640 leaves 040 after the mask and is refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(kKeyLen);
    if (!ok) {
        FSR_LOG(-1, "password key file [%s] refused: it must be a 32-byte regular file owned by root, mode 0600",
                path.c_str());
        if (why)
            *why = "the password key file [" + path +
                   "] is refused: it must be a 32-byte regular file owned by root, mode 0600";
    } else {
        size_t got = 0;
        // read may deliver fewer bytes than asked for, so it is repeated until 32 are in; end of
        // file or an error ends the loop early.
        while (got < kKeyLen) {
            ssize_t n = ::read(fd, key + got, kKeyLen - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == kKeyLen;
        // A key read in part must not stay behind in the caller's buffer.
        if (!ok) FsrWipe(key, kKeyLen);
        if (!ok && why) *why = "the password key file [" + path + "] cannot be read whole";
    }
    ::close(fd);
    return ok;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes two digits per byte, high half first, in either case: "4f" gives 4 * 16 + 15 = 79. An odd
// length or a foreign character answers false, and out may then be partly filled. An empty text
// succeeds with no bytes, so the caller must check the size.
bool fromHex(const char* text, std::vector<unsigned char>& out) {
    const size_t n = std::strlen(text);
    if (n % 2) return false;
    out.resize(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The cipher library is loaded the first time a password is enciphered or deciphered: most jobs
// carry none, and loading and relocating it costs every process start several milliseconds.
struct Cipher {
    // decltype only takes the type of each function from the OpenSSL headers; it makes no
    // reference to the function itself, so the program does not need the library at link time.
    decltype(&EVP_CIPHER_CTX_new) ctxNew = nullptr;
    decltype(&EVP_CIPHER_CTX_free) ctxFree = nullptr;
    decltype(&EVP_CIPHER_CTX_ctrl) ctxCtrl = nullptr;
    decltype(&EVP_aes_256_gcm) aes256gcm = nullptr;
    decltype(&EVP_DecryptInit_ex) decryptInit = nullptr;
    decltype(&EVP_DecryptUpdate) decryptUpdate = nullptr;
    decltype(&EVP_DecryptFinal_ex) decryptFinal = nullptr;
    decltype(&EVP_EncryptInit_ex) encryptInit = nullptr;
    decltype(&EVP_EncryptUpdate) encryptUpdate = nullptr;
    decltype(&EVP_EncryptFinal_ex) encryptFinal = nullptr;
    decltype(&RAND_bytes) randBytes = nullptr;
};

// The loaded calls, or null when the library or one of its calls is missing (then every
// password is refused, as in a build without the cipher).
const Cipher* cipher() {
    // Both are static, so the table outlives the call and the returned pointer stays valid. The
    // lambda can fill calls without capturing it for the same reason. Binding stops at the first
    // call that is missing, and the half-filled table is then not handed out.
    static Cipher calls;
    static FsrLazyLibrary library("cipher", FSR_LIBCRYPTO_SONAME, "a call this program needs");
    const bool loaded = library.load([](void* lib) {
        return FsrBindLibraryCall(lib, "EVP_CIPHER_CTX_new", &calls.ctxNew) &&
               FsrBindLibraryCall(lib, "EVP_CIPHER_CTX_free", &calls.ctxFree) &&
               FsrBindLibraryCall(lib, "EVP_CIPHER_CTX_ctrl", &calls.ctxCtrl) &&
               FsrBindLibraryCall(lib, "EVP_aes_256_gcm", &calls.aes256gcm) &&
               FsrBindLibraryCall(lib, "EVP_DecryptInit_ex", &calls.decryptInit) &&
               FsrBindLibraryCall(lib, "EVP_DecryptUpdate", &calls.decryptUpdate) &&
               FsrBindLibraryCall(lib, "EVP_DecryptFinal_ex", &calls.decryptFinal) &&
               FsrBindLibraryCall(lib, "EVP_EncryptInit_ex", &calls.encryptInit) &&
               FsrBindLibraryCall(lib, "EVP_EncryptUpdate", &calls.encryptUpdate) &&
               FsrBindLibraryCall(lib, "EVP_EncryptFinal_ex", &calls.encryptFinal) &&
               FsrBindLibraryCall(lib, "RAND_bytes", &calls.randBytes);
    });
    return loaded ? &calls : nullptr;
}

// A context exists only after cipher() gave a table, and unique_ptr does not call the deleter for
// null, so the table is there when this runs.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { cipher()->ctxFree(c); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CtxFree> Ctx;
#endif

}  // namespace

bool HBPassword::available() {
#ifdef FSR_HAVE_OPENSSL
    // This may load the library, so it can be false even in a build with OpenSSL. The key file is
    // not looked at: true does not mean that a password can be deciphered.
    return cipher() != nullptr;
#else
    return false;
#endif
}

int HBPassword::decrypt(const char* enciphered, char* out, int& len, std::string* why) {
    if (why) why->clear();
    if (!enciphered || !out || len <= 0) return -1;
    // The buffer size is kept because len is overwritten on success, while wiping and terminating
    // need the full size.
    const int room = len;
    FsrWipe(out, static_cast<size_t>(room));
#ifdef FSR_HAVE_OPENSSL
    std::vector<unsigned char> raw;
    // 28 bytes, or 56 digits, is the least that can hold nonce and tag; exactly that many stand
    // for an empty password.
    if (!fromHex(enciphered, raw) || raw.size() < kNonceLen + kTagLen) {
        if (why) *why = "the job's password is not an enciphered text; encipher it with this host's password key";
        return -1;
    }
    // For 72 digits raw holds 36 bytes, which leaves 36 - 12 - 16 = 8 bytes of text. A buffer of
    // exactly 8 is accepted, but then gets no terminator.
    const size_t textLen = raw.size() - kNonceLen - kTagLen;
    if (textLen > static_cast<size_t>(room)) return -1;
    const Cipher* c = cipher();
    if (!c) {
        if (why) *why = "the cipher library cannot be loaded; install the system's libcrypto";
        return -1;
    }
    unsigned char key[kKeyLen];
    std::string keyPath;
    if (!readKey(key, why, keyPath)) return -1;
    Ctx ctx(c->ctxNew());
    int outLen = 0, finalLen = 0;
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given. The tag must be set before the final call, which compares it. decryptUpdate
    // has already written text to out by then, not yet verified, which is why a failure wipes the
    // whole buffer.
    bool ok =
        ctx && c->decryptInit(ctx.get(), c->aes256gcm(), nullptr, nullptr, nullptr) == 1 &&
        c->ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        c->decryptInit(ctx.get(), nullptr, nullptr, key, raw.data()) == 1 &&
        c->decryptUpdate(ctx.get(), dst, &outLen, raw.data() + kNonceLen, static_cast<int>(textLen)) == 1 &&
        c->ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), raw.data() + kNonceLen + textLen) == 1 &&
        c->decryptFinal(ctx.get(), dst + outLen, &finalLen) == 1;
    FsrWipe(key, sizeof(key));
    if (!ok) {
        FsrWipe(out, static_cast<size_t>(room));
        if (why)
            *why = "the job's password does not decipher with the key in [" + keyPath +
                   "] (it was enciphered under another key, or changed); encipher it again with this host's key";
        return -1;
    }
    // GCM does not pad, so the final call adds nothing and the sum equals textLen.
    len = outLen + finalLen;
    if (len < room) out[len] = '\0';
    return 0;
#else
    if (why) *why = "this build cannot decipher passwords; restore as this user with a build that can";
    return -1;
#endif
}

int HBPassword::encrypt(const std::string& plain, std::string& enciphered) {
    enciphered.clear();
#ifdef FSR_HAVE_OPENSSL
    const Cipher* c = cipher();
    if (!c) return -1;
    unsigned char key[kKeyLen];
    std::string keyPath;
    if (!readKey(key, nullptr, keyPath)) return -1;
    // One buffer takes all three parts in place: 8 characters need 12 + 8 + 16 = 36 bytes, written
    // out as 72 digits.
    std::vector<unsigned char> raw(kNonceLen + plain.size() + kTagLen);
    Ctx ctx(c->ctxNew());
    int outLen = 0, finalLen = 0;
    // Each call draws a new random nonce, since GCM loses its protection when a nonce is repeated
    // under one key. The same password therefore gives a different text every time. The tag can be
    // fetched only after the final call.
    bool ok =
        c->randBytes(raw.data(), static_cast<int>(kNonceLen)) == 1 && ctx &&
        c->encryptInit(ctx.get(), c->aes256gcm(), nullptr, nullptr, nullptr) == 1 &&
        c->ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        c->encryptInit(ctx.get(), nullptr, nullptr, key, raw.data()) == 1 &&
        c->encryptUpdate(ctx.get(), raw.data() + kNonceLen, &outLen,
                         reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        c->encryptFinal(ctx.get(), raw.data() + kNonceLen + outLen, &finalLen) == 1 &&
        c->ctxCtrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), raw.data() + kNonceLen + plain.size()) ==
            1;
    FsrWipe(key, sizeof(key));
    if (!ok) return -1;
    static const char digits[] = "0123456789abcdef";
    // High half first, the order fromHex expects.
    for (unsigned char b : raw) {
        enciphered += digits[b >> 4];
        enciphered += digits[b & 15];
    }
    return 0;
#else
    (void)plain;
    return -1;
#endif
}
