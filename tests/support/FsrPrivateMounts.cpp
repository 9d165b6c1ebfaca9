#include "FsrPrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int FsrRunInPrivateMounts(const std::string& area, const std::function<int()>& body, std::string* why) {
    if (::geteuid() != 0) {
        if (why) *why = "a private mount namespace needs root";
        return kFsrNoPrivateMounts;
    }
    // The tmpfs would hide the programs the test runs when they were built below the area.
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string self = len > 0 ? std::string(exe, static_cast<size_t>(len)) : std::string();
    if (self.compare(0, area.size() + 1, area + "/") == 0) {
        if (why) *why = "the test's programs are built below " + area + ", which the test covers with a tmpfs";
        return kFsrNoPrivateMounts;
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 100;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return 100;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        const char* step = nullptr;
        if (::unshare(CLONE_NEWNS) != 0)
            step = "unshare(CLONE_NEWNS)";
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            step = "making every mount private";
        else if (::mount("tmpfs", area.c_str(), "tmpfs", 0, "mode=0755") != 0)
            step = "mounting a tmpfs on the test's area";
        if (step) {
            const std::string text = std::string(step) + ": " + std::strerror(errno);
            (void)!::write(pipeFds[1], text.data(), text.size());
            _exit(kFsrNoPrivateMounts);
        }
        ::close(pipeFds[1]);
        _exit(body());
    }
    ::close(pipeFds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) return 100;
    if (why && !text.empty()) *why = text;
    return WEXITSTATUS(status);
}
