// The private-mount helper: the body plays on a fresh tmpfs that goes with the child; a build below
// the covered area stays usable but cannot be written, relative names included; it says why when it
// could not run the body, and never mistakes the body's own status for that.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "E2eTools.h"
#include "FsrPrivateMounts.h"
#include "FsrScratch.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// The program file's first bytes (its header), or "" when it cannot be read.
std::string firstBytes(const std::string& path) {
    char buf[64];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(PrivateMounts, TheBodyPlaysOnAFreshTmpfsThatGoesWithTheChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    FsrTempTree area;
    ASSERT_TRUE(area.writeFile("before", "kept"));
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        area.root(),
        [&] {
            int failed = 0;
            struct statfs fs;
            if (::statfs(area.root().c_str(), &fs) != 0 || fs.f_type != kTmpfsMagic) failed |= 2;
            if (!entries(area.root()).empty()) failed |= 4;
            struct statvfs vfs;
            if (::statvfs(area.root().c_str(), &vfs) != 0 || vfs.f_blocks * vfs.f_frsize != (64u << 20)) failed |= 8;
            if (!area.writeFile("made", "gone with the child")) failed |= 16;
            return failed;
        },
        &why, "64m");
    EXPECT_EQ(0, rc) << why << " (2: not a tmpfs; 4: not empty; 8: not of the size asked; 16: not writable)";
    EXPECT_EQ("kept", area.readFile("before"));
    EXPECT_TRUE(FsrIsAbsent(area.path("made")));
}

// Covering the folder that holds the build hides the build, as a clone in a temporary folder does
// when a test covers /tmp: the test's programs still run there, and nothing reaches the build,
// neither by its full name nor by a name relative to a working folder inside it.
TEST(PrivateMounts, ABuildBelowTheAreaIsBoundBackReadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const std::string build = realPath(FSR_BINARY_DIR);
    const std::string area = build.substr(0, build.rfind('/'));
    if (area.empty()) GTEST_SKIP() << "the build folder sits at the root, which the test cannot cover";
    const std::string self = realPath("/proc/self/exe");
    const std::string probe = "fsr-private-mounts-probe";
    // Under an emulator the program cannot be started by itself anywhere; then it must still be
    // there to read.
    const bool startsOutside = E2eRunProgram(self, {"--gtest_list_tests"}).status == 0;
    const std::string head = firstBytes(self);
    ASSERT_FALSE(head.empty());
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(0, ::chdir(build.c_str()));
    std::string why;
    const int rc = FsrRunInPrivateMounts(
        area,
        [&] {
            int failed = 0;
            struct statfs fs;
            if (::statfs(area.c_str(), &fs) != 0 || fs.f_type != kTmpfsMagic) failed |= 2;
            if (entries(area) != std::vector<std::string>{build.substr(area.size() + 1)}) failed |= 4;
            if (firstBytes(self) != head) failed |= 8;
            if (startsOutside && E2eRunProgram(self, {"--gtest_list_tests"}).status != 0) failed |= 8;
            errno = 0;
            if (::open((build + "/" + probe).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) >= 0 ||
                errno != EROFS)
                failed |= 16;
            errno = 0;
            if (::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) >= 0 || errno != EROFS)
                failed |= 32;
            if (::mkdir((area + "/played").c_str(), 0755) != 0) failed |= 64;
            return failed;
        },
        &why);
    EXPECT_EQ(0, ::fchdir(cwd));
    ::close(cwd);
    EXPECT_EQ(0, rc) << why
                     << " (2: the area is no tmpfs; 4: more than the build's path on it; 8: the test's program "
                        "is not there or does not run; 16, 32: the build took a write; 64: the area is not writable)";
    EXPECT_TRUE(FsrIsAbsent(build + "/" + probe));
    EXPECT_TRUE(FsrIsAbsent(area + "/played"));
    ::unlink((build + "/" + probe).c_str());
}

TEST(PrivateMounts, AnswersTheBodysStatusAndSaysWhyItCouldNotRunIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    FsrTempTree area;
    std::string why;
    // Whatever the body answers is its own, the skip status of test drivers included.
    EXPECT_EQ(77, FsrRunInPrivateMounts(
                      area.root(), [] { return 77; }, &why));
    EXPECT_EQ("", why);
    EXPECT_EQ(kFsrNoPrivateMounts, FsrRunInPrivateMounts(
                                       area.path("missing"), [] { return 0; }, &why));
    EXPECT_NE(std::string::npos, why.find("mounting a tmpfs on the test's area")) << why;
}

}  // namespace
