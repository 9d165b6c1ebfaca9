/*
 * Builds the inputs of a restore object (factory, item header) and drives its opening steps in
 * order. The header is cleared first, so fields not set here stay zero.
 */
#include "FsrObjectTestKit.h"

#include <cstring>
#include <vector>

namespace {
char* copyOrNull(const char* s) {
    if (!s) return nullptr;
    static std::vector<std::vector<char>> keep;  // the factory copies it; keep ours alive anyway
    // When the outer vector grows it moves the inner ones, whose buffers stay put, so pointers
    // handed out earlier remain valid.
    keep.emplace_back(s, s + strlen(s) + 1);
    return keep.back().data();
}
}  // namespace

FsrTestFactory::FsrTestFactory(unsigned long options, const char* destDir, FsrJobView* session)
    : FsRestoreUnixObjectsFactory(copyOrNull("testclient"), nullptr, 0, copyOrNull(destDir), options, session) {}

RKFileHeader FsrMakeHeader(unsigned mode, uint64_t mtime, uint64_t ctime, uint64_t size, uint32_t nlink,
                           uint64_t inode) {
    RKFileHeader h;
    h.clearAll();
    h.h_version = 2;
    h.h_mode = mode;
    h.h_mtime = mtime;
    h.h_ctime = ctime;
    h.h_atime = static_cast<uint32_t>(mtime);
    h.h_size = size;
    h.h_nlink = nlink;
    // The inode is split into halves: 0x100000002 gives high 1 and low 2.
    h.h_inode_hi = static_cast<uint32_t>(inode >> 32);
    h.h_inode_lo = static_cast<uint32_t>(inode);
    h.h_dev = 0x801;
    return h;
}

int FsrTestObject::openAsFile() {
    int rc = openObject();
    if (!rc || dontRestore() || isHardLink()) return rc;
    int fd = -1;
    if (!OpenRestoreFile(_filename, fd)) return 0;
    // Stored first, because postOpenObject is passed no descriptor.
    _handle = fd;
    return postOpenObject(IMPERSONATION_NONE);
}
