// Helpers for the restore-as-user tests: a shadow hash of a password and a password key file.
#pragma once

#include <sys/types.h>

#include <string>

// The crypt(3) SHA-512 hash of plain ("" where the build has no libcrypt).
std::string FsrShadowHash(const std::string& plain);
// Writes a 32-byte password key at path with this mode; false when it cannot.
bool FsrWriteKeyFile(const std::string& path, mode_t mode = 0600);
