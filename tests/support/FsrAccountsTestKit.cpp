/*
 * Hashes a password through a libcrypt loaded at run time and writes a fixed password key file;
 * the two functions share no state and report failure as an empty string or false.
 */
#include "FsrAccountsTestKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef FSR_HAVE_LIBCRYPT
#include <crypt.h>
#include <dlfcn.h>
#endif

std::string FsrShadowHash(const std::string& plain) {
#ifdef FSR_HAVE_LIBCRYPT
    // Loaded by name as the engine loads it, so that a test program starts without the library too.
    void* lib = dlopen(FSR_LIBCRYPT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return "";
    auto hashCall = reinterpret_cast<char* (*)(const char*, const char*, struct crypt_data*)>(dlsym(lib, "crypt_r"));
    struct crypt_data data = {};
    const char* h = hashCall ? hashCall(plain.c_str(), "$6$fsrtestsalt$", &data) : nullptr;
    // crypt_r signals failure with null or a text starting with '*'; both become empty. The result
    // is copied because h can point into data, which ends with this call.
    const std::string hash = h && *h != '*' ? h : "";
    dlclose(lib);
    return hash;
#else
    (void)plain;
    return "";
#endif
}

bool FsrWriteKeyFile(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    unsigned char key[32];
    for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
    // The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets
    // it exactly.
    bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}
