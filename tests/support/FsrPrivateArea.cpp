/*
 * Layers a mount namespace and a tmpfs on the forked child, reporting a failed set-up as 101.
 */
#include "FsrPrivateArea.h"

#include <sched.h>
#include <sys/mount.h>

#include "FsrChildProcess.h"

int FsrRunInPrivateArea(const std::string& area, const std::function<int()>& body) {
    return FsrRunInChild([&]() {
        if (::unshare(CLONE_NEWNS) != 0) return 101;
        // Without this, a shared root would pass the tmpfs on to the parent's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
        if (::mount("tmpfs", area.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) return 101;
        return body();
    });
}
