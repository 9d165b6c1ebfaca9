/*
 * The parent first checks what can rule a run out, the user and where the running program lies,
 * then forks. The child sets up its mounts step by step and runs the body only when all succeeded.
 * A pipe carries the name of a failed step back, which lets the parent tell a failed set-up from a
 * body that returned non-zero. The child's order matters: namespace, private mounts, a descriptor
 * on the build folder, the tmpfs, then the bind through that descriptor. The overlay helper does
 * not enter a namespace itself.
 */
#include "FsrPrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>

namespace {

// Resolves links so that paths can be compared as text; empty when the path cannot be resolved,
// which isBelow then answers with false.
std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// Strictly below: a folder is not below itself, and the added slash keeps "/tmp/ab" from counting
// as below "/tmp/a".
bool isBelow(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The build folder: the test programs, the tools they start and the libraries those load.
std::string buildFolder() { return realPath(FSR_BINARY_DIR); }

// Makes the folders of build (below area) on the fresh tmpfs and binds the build folder, open at
// fd since before the tmpfs hid it, back there: read-only, keeping the flags its own mount has.
// Answers the step that failed, nullptr when all went well.
const char* bindBuildBack(int fd, const std::string& area, const std::string& build) {
    // With area "/tmp" and build "/tmp/a/b" this makes "/tmp/a", then "/tmp/a/b": at npos substr
    // yields the whole path, and the loop ends after that last folder.
    for (size_t slash = build.find('/', area.size() + 1);; slash = build.find('/', slash + 1)) {
        if (::mkdir(build.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return "making the build folder's path on the tmpfs";
        if (slash == std::string::npos) break;
    }
    // The build path now leads into the tmpfs, so the hidden folder is reached through its
    // descriptor.
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(source.c_str(), build.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return "binding the build folder back over the tmpfs";
    struct statvfs own;
    unsigned long kept = 0;
    if (::statvfs(build.c_str(), &own) == 0) {
        if (own.f_flag & ST_NOSUID) kept |= MS_NOSUID;
        if (own.f_flag & ST_NODEV) kept |= MS_NODEV;
        if (own.f_flag & ST_NOEXEC) kept |= MS_NOEXEC;
    }
    // The first bind ignores a read-only flag, so a remount has to set it. A remount replaces the
    // mount's flags, hence the kept ones are passed again.
    if (::mount(nullptr, build.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0)
        return "making the bound-back build folder read-only";
    return nullptr;
}

}  // namespace

int FsrRunInPrivateMounts(const std::string& area, const std::function<int()>& body, std::string* why,
                          const std::string& size) {
    if (::geteuid() != 0) {
        if (why) *why = "a private mount namespace needs root";
        return kFsrNoPrivateMounts;
    }
    const std::string realArea = realPath(area).empty() ? area : realPath(area);
    const std::string build = buildFolder();
    const bool bindBack = isBelow(build, realArea);
    // A program of the test outside the build folder would be hidden by the tmpfs.
    const std::string self = realPath("/proc/self/exe");
    // A program below the area is acceptable only when it lies in the build folder, which gets
    // bound back.
    if (isBelow(self, realArea) && !(bindBack && isBelow(self, build))) {
        if (why) *why = "the test's programs are built below " + area + ", which the test covers with a tmpfs";
        return kFsrNoPrivateMounts;
    }
    int pipeFds[2];
    // Close-on-exec keeps programs started by the child from holding the pipe open. A failed pipe
    // or fork also answers 100.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 100;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return 100;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        char cwd[PATH_MAX];
        // Asked before the tmpfs is mounted, while the working folder's name still leads to it.
        const bool reenter = ::getcwd(cwd, sizeof cwd) != nullptr && (cwd == realArea || isBelow(cwd, realArea));
        const std::string options = size.empty() ? "mode=0755" : "size=" + size + ",mode=0755";
        int buildFd = -1;
        const char* step = nullptr;
        // The chain stops at the first failure, so errno still belongs to the step named in the
        // message.
        if (::unshare(CLONE_NEWNS) != 0)
            step = "unshare(CLONE_NEWNS)";
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            step = "making every mount private";
        else if (bindBack && (buildFd = ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
            step = "opening the build folder";
        else if (::mount("tmpfs", area.c_str(), "tmpfs", 0, options.c_str()) != 0)
            step = "mounting a tmpfs on the test's area";
        else if (bindBack)
            step = bindBuildBack(buildFd, realArea, build);
        // A working folder below area is entered again by name, so that relative names reach the
        // tmpfs or the read-only build rather than what the tmpfs hides.
        if (!step && reenter && ::chdir(cwd) != 0 && ::chdir(area.c_str()) != 0) step = "entering the working folder";
        if (step) {
            const std::string text = std::string(step) + ": " + std::strerror(errno);
            (void)!::write(pipeFds[1], text.data(), text.size());
            _exit(1);
        }
        if (buildFd >= 0) ::close(buildFd);
        ::close(pipeFds[1]);
        _exit(body());
    }
    ::close(pipeFds[1]);
    std::string text;
    char buf[256];
    // Ends when the child closes its write end, either just before the body starts or by exiting
    // after a failed set-up.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Text arrives only from a failed set-up, in which case the body never ran.
    if (!text.empty()) {
        if (why) *why = text;
        return kFsrNoPrivateMounts;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int FsrMountTmpfsOverlay(const std::string& root, const std::string& lowerDir) {
    std::error_code ec;
    // create_directories also answers false for a folder that already exists, so the error code
    // decides.
    for (const char* d : {"lower", "upper", "ov"})
        if (!std::filesystem::create_directories(root + "/" + d, ec) && ec) return 2;
    if (::mount("tmpfs", (root + "/lower").c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount("tmpfs", (root + "/upper").c_str(), "tmpfs", 0, nullptr) != 0)
        return 2;
    // Made after the tmpfs mounts, which would otherwise hide them. Overlay needs its upper and
    // work folders on one file system, so both sit in the upper tmpfs.
    for (const std::string& d : {"lower/l/" + lowerDir, std::string("upper/u"), std::string("upper/w")})
        if (!std::filesystem::create_directories(root + "/" + d, ec) && ec) return 2;
    {
        std::ofstream file(root + "/lower/l/" + lowerDir + "/file");
        file << "lower";
        if (!file) return 2;
    }
    const std::string options =
        "lowerdir=" + root + "/lower/l,upperdir=" + root + "/upper/u,workdir=" + root + "/upper/w";
    return ::mount("overlay", (root + "/ov").c_str(), "overlay", 0, options.c_str()) == 0 ? 0 : 3;
}
