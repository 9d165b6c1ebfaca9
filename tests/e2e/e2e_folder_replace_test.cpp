// A folder at a link item's name under unconditional overwrite is replaced all or nothing: moved
// aside whole, the link put at its name, then the folder removed; what cannot be removed of it
// (here an immutable file) stays under a name that says so, never half emptied at its own name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "E2eRestoreFixture.h"

namespace {

class FolderReplace : public E2eRestore {
protected:
    // Sets or clears the immutable flag; false where the file system has none.
    static bool immutable(const std::string& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
};

TEST_F(FolderReplace, AFolderThatCannotBeRemovedWholeIsKeptAsideUnderANameThatSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "the immutable flag needs root";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::symlink("target", at("src/name").c_str()));
    pack({at("src")});
    // The user's folder at the link's name: a file, and a file nobody may remove.
    ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("out/src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("out/src/name").c_str(), 0755));
    std::ofstream(at("out/src/name/a")) << "a\n";
    std::ofstream(at("out/src/name/z-fixed")) << "fixed\n";
    if (!immutable(at("out/src/name/z-fixed"), true)) GTEST_SKIP() << "no immutable flag on this file system";
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"});
    struct stat st {};
    const bool kept = ::lstat(at("out/src/name.fsr-not-removed/z-fixed").c_str(), &st) == 0;
    if (kept) immutable(at("out/src/name.fsr-not-removed/z-fixed"), false);
    immutable(at("out/src/name/z-fixed"), false);
    EXPECT_NE(2, r.status) << E2E_EXPLAIN(r);
    ASSERT_EQ(0, ::lstat(at("out/src/name").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not at its name";
    EXPECT_TRUE(kept) << "what could not be removed is not kept aside\n" << lastLog();
    EXPECT_NE(std::string::npos, lastLog().find("could not be removed whole")) << lastLog();
}

}  // namespace
