#include "FsrMessages.h"

const char* FsrMessageName(uint64_t type) {
    switch (type) {
#define FSR_MSG_CASE(name, value) \
    case name:                    \
        return #name;
        FSR_MESSAGE_TABLE(FSR_MSG_CASE)
#undef FSR_MSG_CASE
    default:
        return "FSR_MSG_UNKNOWN";
    }
}
