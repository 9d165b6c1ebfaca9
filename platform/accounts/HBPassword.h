// The cipher of passwords that jobs carry (the restore-as-user password option): AES-256-GCM,
// the enciphered text being the hexadecimal form of a 12-byte nonce, the cipher text and the
// 16-byte tag. The key is 32 bytes read from the key file that the setting
// [Base] sPasswordKeyFile names; the file must be a regular file owned by root and readable by
// nobody else (no group or other bits), or no password is deciphered. No key is built in.
//
// Where the build has no OpenSSL (the ppc64 cross build) both directions fail.
#pragma once

#include <string>

class HBPassword {
public:
    // Deciphers enciphered into out, a buffer of len bytes; len becomes the plain text's length
    // (the cipher text's, so never more than half the enciphered text). The text is terminated
    // when there is room. Answers 0, or non-zero (out wiped) when the key cannot be read, the text
    // is not well formed, the tag does not match or out is too short; *why (when given) then says
    // which, and what would work, never with the text itself.
    static int decrypt(const char* enciphered, char* out, int& len, std::string* why = nullptr);
    // Enciphers plain under the key of the setting (for the tools that write a job's password).
    static int encrypt(const std::string& plain, std::string& enciphered);
    // Whether this build has the cipher at all.
    static bool available();
};
