// Process-wide values and free functions of the restore objects' data path: the zero-run scanners,
// the sparse-write block size, the host's extended-attribute calls for macOS forks, the AppleDouble
// companion name, and the error codes and events of data, ACL and close steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FsrMessageIds.h"  // the error codes and events of these steps
#include "FsrRecords.h"
#include "fileio/HbDfmfName.h"  // HB_DFMF_NAME: the AppleDouble companion name

// Header flag bits.
constexpr uint64_t FSR_HDRFLAG_OWN_PLATFORM_ACL = 0x0100000000000000ULL;  // bit 56
constexpr uint64_t FSR_HDRFLAG_NO_HOLES = 0x8000000000000000ULL;          // bit 63

// Leading zero bytes at p (at most n).
long find_hole(char* p, long n);
// Leading data at p: whole 8-byte words that are not all zero after an unaligned head; the n mod 8
// tail after the last whole word is not counted. Never reads beyond p + n.
long find_data(char* p, long n);

// Shortest data write of the sparse scan; the setting "nBlockSize" (section "Fieldkit") raises it.
extern int giBlockSize;
extern bool bRead;

// Extended-attribute calls with a position argument, set by a host whose platform has them.
// Null (the default here): macOS resource forks are collected and go into the companion file.
typedef int (*FsrFsetxattrFunc)(int fd, const char* name, const void* value, size_t size, uint32_t position,
                                int options);
typedef int (*FsrFremovexattrFunc)(int fd, const char* name, int options);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the given name, kept as the interfaces spell it
extern FsrFsetxattrFunc _fsetxattr_func;
// NOLINTNEXTLINE(bugprone-reserved-identifier): the given name, kept as the interfaces spell it
extern FsrFremovexattrFunc _fremovexattr_func;

// The current directory item was created by this restore (its ACL is applied with the starting ids).
extern bool g_setACL;

// The device node that receives a raw-device item's data: the item's own name beneath the
// destination when it is a device, or a symbolic link there that was not restored by this job,
// that only root or the engine's user could have made (FsrFollowTrustedLink) and whose final
// target is a block or character device (how administrators point a restore at a disk). Opened
// for writing; -1 with errno (ENODEV: nothing of that kind) otherwise, and *untrustedLink set when
// the link is one someone else could have made (errno ENOLINK when the rule for links refused it).
int FsrOpenRawDeviceTarget(const std::string& path, bool* untrustedLink = nullptr);
// Whether path is such a link.
bool FsrIsLinkToRawDevice(const std::string& path);
