#include "FsrAppTypes.h"

namespace {
// The Unix file-system application types.
constexpr uint64_t FSR_APPS_UNIX_FS[] = {
    17, 18, 19, 20, 21, 29, 36, 40, 48, 63, FSR_APP_GREENPLUM, 74, FSR_APP_CLOUD_APPS};
}  // namespace

bool isUnixFileSystemAppType(unsigned long long t) {
    for (uint64_t k : FSR_APPS_UNIX_FS)
        if (k == t) return true;
    return false;
}
