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
#include "events/CLogWriterInterface.h"

#ifdef FSR_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace {

#ifdef FSR_HAVE_OPENSSL
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The key from the key file the settings name; false (and nothing kept) when it is not a
// root-owned regular file closed to group and others, or not exactly 32 bytes.
bool readKey(unsigned char key[kKeyLen]) {
    HBPlatformInfo info;
    std::string path;
    if (info.getString("Base", "sPasswordKeyFile", path) != 1 || path.empty()) {
        FSR_LOG(-1, "password key file is not set ([Base] sPasswordKeyFile)");
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        FSR_LOG(-1, "cannot open password key file [%s], error=%d", path.c_str(), errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(kKeyLen);
    if (!ok) {
        FSR_LOG(-1, "password key file [%s] refused: it must be a 32-byte regular file owned by root, mode 0600",
                path.c_str());
    } else {
        size_t got = 0;
        while (got < kKeyLen) {
            ssize_t n = ::read(fd, key + got, kKeyLen - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == kKeyLen;
        if (!ok) FsrWipe(key, kKeyLen);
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

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CtxFree> Ctx;
#endif

}  // namespace

bool HBPassword::available() {
#ifdef FSR_HAVE_OPENSSL
    return true;
#else
    return false;
#endif
}

int HBPassword::decrypt(const char* enciphered, char* out, int& len) {
    if (!enciphered || !out || len <= 0) return -1;
    const int room = len;
    FsrWipe(out, static_cast<size_t>(room));
#ifdef FSR_HAVE_OPENSSL
    std::vector<unsigned char> raw;
    if (!fromHex(enciphered, raw) || raw.size() < kNonceLen + kTagLen) return -1;
    const size_t textLen = raw.size() - kNonceLen - kTagLen;
    if (textLen > static_cast<size_t>(room)) return -1;
    unsigned char key[kKeyLen];
    if (!readKey(key)) return -1;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int outLen = 0, finalLen = 0;
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, raw.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), dst, &outLen, raw.data() + kNonceLen, static_cast<int>(textLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                  raw.data() + kNonceLen + textLen) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), dst + outLen, &finalLen) == 1;
    FsrWipe(key, sizeof(key));
    if (!ok) {
        FsrWipe(out, static_cast<size_t>(room));
        return -1;
    }
    len = outLen + finalLen;
    if (len < room) out[len] = '\0';
    return 0;
#else
    return -1;
#endif
}

int HBPassword::encrypt(const std::string& plain, std::string& enciphered) {
    enciphered.clear();
#ifdef FSR_HAVE_OPENSSL
    unsigned char key[kKeyLen];
    if (!readKey(key)) return -1;
    std::vector<unsigned char> raw(kNonceLen + plain.size() + kTagLen);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int outLen = 0, finalLen = 0;
    bool ok =
        RAND_bytes(raw.data(), static_cast<int>(kNonceLen)) == 1 && ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, raw.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), raw.data() + kNonceLen, &outLen,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), raw.data() + kNonceLen + outLen, &finalLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            raw.data() + kNonceLen + plain.size()) == 1;
    FsrWipe(key, sizeof(key));
    if (!ok) return -1;
    static const char digits[] = "0123456789abcdef";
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
