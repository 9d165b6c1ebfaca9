/*
 * Turns message codes into printable names, and errno values into the code and cause of an item's
 * failure.
 */
#include "FsrMessages.h"

#include <cerrno>

const char* FsrMessageName(uint64_t type) {
    switch (type) {
#define FSR_MSG_CASE(name, value) \
    case name: return #name;
        // Expands to one case per table row, so a new message needs no edit here; two rows sharing
        // a value would not compile.
        FSR_MESSAGE_TABLE(FSR_MSG_CASE)
#undef FSR_MSG_CASE
    default: return "FSR_MSG_UNKNOWN";
    }
}

uint32_t FsrCauseOfErrno(int err) {
    switch (err) {
    // EXDEV always yields this cause; FSR_CAUSE_CROSS_DEVICE is never answered here.
    case EXDEV: return FSR_CAUSE_LINK_OUTSIDE;
    case ELOOP: return FSR_CAUSE_RESTORED_LINK;
    case ENOLINK: return FSR_CAUSE_FOREIGN_LINK;
    case EACCES:
    case EPERM: return FSR_CAUSE_NO_PERMISSION;
    case EROFS: return FSR_CAUSE_READ_ONLY;
    case ENOTDIR: return FSR_CAUSE_NOT_A_FOLDER;
    case EISDIR: return FSR_CAUSE_FOLDER_IN_PLACE;
    case ENOSPC: return FSR_CAUSE_DISK_FULL;
    case EDQUOT: return FSR_CAUSE_QUOTA;
    case ENAMETOOLONG: return FSR_CAUSE_NAME_TOO_LONG;
    case EIO: return FSR_CAUSE_IO_ERROR;
    case EMFILE:
    case ENFILE: return FSR_CAUSE_TOO_MANY_OPEN;
    case EMLINK: return FSR_CAUSE_TOO_MANY_LINKS;
    default: return FSR_CAUSE_NONE;
    }
}

FsrErrnoFailure FsrFailureOfErrno(int err, uint32_t code) {
    // No room, for the file system or the user's quota, ends the job as a full disk does.
    if (err == ENOSPC || err == EDQUOT) code = FCL_ERR_DISK_FULL;
    // The cause still comes from err, so EDQUOT gives FCL_ERR_DISK_FULL with FSR_CAUSE_QUOTA.
    return FsrErrnoFailure{code, FsrCauseOfErrno(err)};
}
