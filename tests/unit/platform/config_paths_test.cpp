// Files and folders used by a name the agent was given: read only when they are regular files
// (never blocking on a FIFO), and written only through folders that nobody but root or the agent
// can change, never through a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "FsrScratch.h"
#include "FsrFd.h"
#include "FsrTempTree.h"
#include "fileio/HbConfigFile.h"

namespace {

constexpr uid_t kOther = 4321;

TEST(ConfigFileRead, OnlyRegularFilesAndNeverBlocking) {
    FsrTempTree tree;
    ASSERT_TRUE(tree.writeFile("table", "a\nb\n"));
    ASSERT_EQ(0, ::mkfifo(tree.path("fifo").c_str(), 0600));
    ASSERT_TRUE(tree.symlink(tree.path("table"), "link"));
    ASSERT_TRUE(tree.mkdirs("dir"));
    struct Case {
        const char* name;
        bool noFollow;
        int err;  // 0: read
    } cases[] = {
        {"table", false, 0},     {"link", false, 0},     {"link", true, ELOOP},
        {"fifo", false, EINVAL}, {"dir", false, EINVAL}, {"missing", false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, why;
        const bool ok = HbReadRegularFile(tree.path(c.name), text, c.noFollow, &why);
        EXPECT_EQ(c.err == 0, ok) << why;
        if (ok) {
            EXPECT_EQ("a\nb\n", text);
        } else {
            EXPECT_EQ(c.err, errno);
            EXPECT_NE(std::string::npos, why.find(tree.path(c.name))) << why;
        }
    }
    std::string text;
    EXPECT_FALSE(HbReadRegularFile(tree.path("table"), text, false, nullptr, 3));
    EXPECT_EQ(EFBIG, errno);
    // The descriptor is blocking again once it is known to be a regular file.
    FsrFd fd(HbOpenRegularForRead(tree.path("table")));
    ASSERT_GE(fd.fd, 0);
    EXPECT_EQ(0, ::fcntl(fd.fd, F_GETFL) & O_NONBLOCK);
}

// Folders a configured path walks through, and what may sit at its end.
TEST(ConfigPathWrite, OnlyThroughTrustedFoldersAndNeverThroughALink) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(FsrTempTree&)> plant;
        const char* file;  // relative; written with O_CREAT | O_TRUNC
        bool ok;
        bool needsRoot;
    } cases[] = {
        {"plain folders", [](FsrTempTree& t) { t.mkdirs("a/b", 0755); }, "a/b/rec", true, false},
        {"a link in a trusted folder is followed",
         [](FsrTempTree& t) {
             t.mkdirs("real", 0700);
             t.symlink(t.path("real"), "via");
         },
         "via/rec", true, false},
        {"a folder others may write", [](FsrTempTree& t) { t.mkdirs("open", 0777); }, "open/rec", false, false},
        {"a link in a folder others may write",
         [](FsrTempTree& t) {
             t.mkdirs("open/x", 0777);
             ::chmod(t.path("open").c_str(), 0777);
             t.mkdirs("real", 0700);
             t.symlink(t.path("real"), "open/l");
         },
         "open/l/rec", false, false},
        {"the file's own name is a link",
         [](FsrTempTree& t) {
             t.mkdirs("d", 0700);
             t.writeFile("victim", "keep\n", 0600);
             t.symlink(t.path("victim"), "d/rec");
         },
         "d/rec", false, false},
        {"a FIFO at the file's name",
         [](FsrTempTree& t) {
             t.mkdirs("d", 0700);
             ::mkfifo(t.path("d/rec").c_str(), 0600);
         },
         "d/rec", false, false},
        {"a file with another hard link",
         [](FsrTempTree& t) {
             t.mkdirs("d", 0700);
             t.writeFile("victim", "keep\n", 0600);
             ::link(t.path("victim").c_str(), t.path("d/rec").c_str());
         },
         "d/rec", false, false},
        {"a sticky folder others may write, with our folder in it",
         [](FsrTempTree& t) {
             t.mkdirs("tmp/ours", 0700);
             ::chmod(t.path("tmp").c_str(), 01777);
         },
         "tmp/ours/rec", true, false},
        {"another user's folder in a sticky folder",
         [](FsrTempTree& t) {
             t.mkdirs("tmp/theirs", 0700);
             ::chmod(t.path("tmp").c_str(), 01777);
             ::chown(t.path("tmp/theirs").c_str(), kOther, kOther);
         },
         "tmp/theirs/rec", false, true},
        {"another user's link in a sticky folder",
         [](FsrTempTree& t) {
             t.mkdirs("tmp", 01777);
             ::chmod(t.path("tmp").c_str(), 01777);
             t.mkdirs("real", 0700);
             t.symlink(t.path("real"), "tmp/l");
             ::lchown(t.path("tmp/l").c_str(), kOther, kOther);
         },
         "tmp/l/rec", false, true},
        {"another user's folder",
         [](FsrTempTree& t) {
             t.mkdirs("theirs", 0700);
             ::chown(t.path("theirs").c_str(), kOther, kOther);
         },
         "theirs/rec", false, true},
        {"another user's file",
         [](FsrTempTree& t) {
             t.mkdirs("d", 0700);
             t.writeFile("d/rec", "keep\n", 0600);
             ::chown(t.path("d/rec").c_str(), kOther, kOther);
         },
         "d/rec", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::printf("skipped '%s': needs root to give files to another user\n", c.what);
            continue;
        }
        FsrTempTree t;
        c.plant(t);
        struct stat before {};
        const bool existed = ::lstat(t.path(c.file).c_str(), &before) == 0;
        std::string why;
        FsrFd fd(HbOpenTrustedFile(t.path(c.file), O_WRONLY | O_CREAT | O_TRUNC, 0600, &why));
        EXPECT_EQ(c.ok, fd.fd >= 0) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            if (existed && S_ISREG(before.st_mode)) {
                EXPECT_EQ("keep\n", t.readFile(c.file)) << "a refused file is not emptied";
            }
        }
        if (::access(t.path("victim").c_str(), F_OK) == 0) {
            EXPECT_EQ("keep\n", t.readFile("victim"));
        }
        if (!c.ok) {
            EXPECT_NE(0, ::access(t.path("real/rec").c_str(), F_OK)) << "written through a link";
        }
    }
}

TEST(ConfigPathWrite, MissingFoldersAreMadeClosedAndChecked) {
    FsrTempTree t;
    std::string why;
    FsrFd dir(HbOpenTrustedFolder(t.path("meta/deep"), true, 0700, &why));
    ASSERT_GE(dir.fd, 0) << why;
    EXPECT_TRUE(FsrHasMode(t.path("meta/deep"), 0700u));
    EXPECT_LT(HbOpenTrustedFolder("relative/dir", true, 0700, &why), 0);
    ASSERT_TRUE(t.mkdirs("loose", 0775));
    EXPECT_LT(HbOpenTrustedFolder(t.path("loose"), false, 0700, &why), 0) << "the folder itself is checked too";
    EXPECT_NE(std::string::npos, why.find("loose")) << why;
}

}  // namespace
