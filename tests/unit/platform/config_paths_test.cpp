// Files and folders used by a name the agent was given: read only when they are regular files
// (never blocking on a FIFO), and written only through folders that nobody but root or the agent
// can change, never through a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include "fileio/HbPathWalk.h"

namespace {

// A numeric uid other than root's, used to give files away. chown takes any number, so no account
// needs to exist for it.
constexpr uid_t kOther = 4321;

// Checks which kinds of file are read, and that a refusal gives its cause in errno and the path in
// the reason text.
TEST(ConfigFileRead, OnlyRegularFilesAndNeverBlocking) {
    FsrTempTree tree;
    ASSERT_TRUE(tree.writeFile("table", "a\nb\n"));
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // hang the test here.
    ASSERT_EQ(0, ::mkfifo(tree.path("fifo").c_str(), 0600));
    ASSERT_TRUE(tree.symlink(tree.path("table"), "link"));
    ASSERT_TRUE(tree.mkdirs("dir"));
    // The same link is read when following is allowed and gives ELOOP when it is not. The FIFO and
    // the folder give EINVAL because they are not regular files, while a missing name keeps its
    // own ENOENT.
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
    // The table holds four bytes and the limit is three. The read fails with EFBIG and does not
    // return the first three bytes, which could pass for a complete file. The null shows that a
    // caller may leave out the reason.
    EXPECT_FALSE(HbReadRegularFile(tree.path("table"), text, false, nullptr, 3));
    EXPECT_EQ(EFBIG, errno);
    // The descriptor is blocking again once it is known to be a regular file.
    FsrFd fd(HbOpenRegularForRead(tree.path("table")));
    ASSERT_GE(fd.fd, 0);
    // Non-blocking mode serves only to get past the open of a FIFO; readers of the descriptor
    // should see ordinary blocking behaviour.
    EXPECT_EQ(0, ::fcntl(fd.fd, F_GETFL) & O_NONBLOCK);
}

// Folders a configured path walks through, and what may sit at its end.
TEST(ConfigPathWrite, OnlyThroughTrustedFoldersAndNeverThroughALink) {
    // Giving a file to another user takes root, so the cases that need it are left out in an
    // ordinary run.
    const bool root = ::geteuid() == 0;
    // Each case builds its folders with plant and then opens file for writing with O_TRUNC. That
    // flag makes a late refusal visible: if the check came after the open had emptied the file,
    // "keep" would be gone.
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
             // The link sits in the tree's own folder, where other users cannot put one, and leads
             // to a folder of mode 0700, so the walk may go through it.
             t.mkdirs("real", 0700);
             t.symlink(t.path("real"), "via");
         },
         "via/rec", true, false},
        {"a folder others may write", [](FsrTempTree& t) { t.mkdirs("open", 0777); }, "open/rec", false, false},
        {"a link in a folder others may write",
         [](FsrTempTree& t) {
             // The target folder is closed to others, but anyone could have put the link in "open"
             // or exchanged it, so where it leads is not the agent's choice and the path is
             // refused.
             t.mkdirs("open/x", 0777);
             ::chmod(t.path("open").c_str(), 0777);
             t.mkdirs("real", 0700);
             t.symlink(t.path("real"), "open/l");
         },
         "open/l/rec", false, false},
        {"the file's own name is a link",
         [](FsrTempTree& t) {
             t.mkdirs("d", 0700);
             // The victim's content is compared afterwards. Had the open followed the link at the
             // file's own name, O_TRUNC would have emptied it.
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
             // A second hard link is the same file under another name, and it looks like a plain
             // regular file. Writing to d/rec would change victim too, and only the link count
             // gives it away.
             t.mkdirs("d", 0700);
             t.writeFile("victim", "keep\n", 0600);
             ::link(t.path("victim").c_str(), t.path("d/rec").c_str());
         },
         "d/rec", false, false},
        {"a sticky folder others may write, with our folder in it",
         [](FsrTempTree& t) {
             // In a sticky folder an entry can be renamed or removed only by its owner, the
             // folder's owner or root, so other users cannot exchange "ours" although they may
             // write to "tmp".
             t.mkdirs("tmp/ours", 0700);
             ::chmod(t.path("tmp").c_str(), 01777);
         },
         "tmp/ours/rec", true, false},
        {"another user's folder in a sticky folder",
         [](FsrTempTree& t) {
             // The sticky bit protects an entry from everyone but its owner, and here that owner
             // is another user, who could change what the folder holds.
             t.mkdirs("tmp/theirs", 0700);
             ::chmod(t.path("tmp").c_str(), 01777);
             ::chown(t.path("tmp/theirs").c_str(), kOther, kOther);
         },
         "tmp/theirs/rec", false, true},
        {"another user's link in a sticky folder",
         [](FsrTempTree& t) {
             t.mkdirs("tmp", 01777);
             ::chmod(t.path("tmp").c_str(), 01777);
             // The link's target is closed to others, but the link belongs to another user, who
             // could have made it lead anywhere. Its owner counts here, not the target's.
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
             // The folder is the agent's own, so only the ownership of the file itself can lead to
             // the refusal.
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
        // The tree is built before the state of the file is recorded, so "existed" tells what the
        // open found.
        c.plant(t);
        struct stat before {};
        // lstat does not follow links, so a link at the file's name is not taken for a regular
        // file below.
        const bool existed = ::lstat(t.path(c.file).c_str(), &before) == 0;
        std::string why;
        FsrFd fd(HbOpenTrustedFile(t.path(c.file), O_WRONLY | O_CREAT | O_TRUNC, 0600, &why));
        EXPECT_EQ(c.ok, fd.fd >= 0) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            // Only a regular file is read back here. Reading the planted FIFO could block, and the
            // link case is covered by the victim check.
            if (existed && S_ISREG(before.st_mode)) {
                EXPECT_EQ("keep\n", t.readFile(c.file)) << "a refused file is not emptied";
            }
        }
        // Only the link and hard-link cases plant a victim, so it is checked where it exists.
        if (::access(t.path("victim").c_str(), F_OK) == 0) {
            EXPECT_EQ("keep\n", t.readFile("victim"));
        }
        // This holds for refused cases only: the accepted path via/rec is meant to create
        // real/rec.
        if (!c.ok) {
            EXPECT_NE(0, ::access(t.path("real/rec").c_str(), F_OK)) << "written through a link";
        }
    }
}

TEST(ConfigPathWrite, MissingFoldersAreMadeClosedAndChecked) {
    FsrTempTree t;
    std::string why;
    // Neither "meta" nor "deep" exists yet, so one call has to make both. The last folder must
    // come out with the mode asked for.
    FsrFd dir(HbOpenTrustedFolder(t.path("meta/deep"), true, 0700, &why));
    ASSERT_GE(dir.fd, 0) << why;
    EXPECT_TRUE(FsrHasMode(t.path("meta/deep"), 0700u));
    // A relative path depends on the working directory, so it is refused even when folders may be
    // made.
    EXPECT_LT(HbOpenTrustedFolder("relative/dir", true, 0700, &why), 0);
    // Mode 0775 lets the group write. The folder is the last part of the path, so this catches a
    // walk that checks only the folders above its end.
    ASSERT_TRUE(t.mkdirs("loose", 0775));
    EXPECT_LT(HbOpenTrustedFolder(t.path("loose"), false, 0700, &why), 0) << "the folder itself is checked too";
    EXPECT_NE(std::string::npos, why.find("loose")) << why;
}

// A refused folder or file says what is wrong with it (whose it is, or who else may write it: any user, or
// its group's members, by name) and what would be used; the folder only root may write is used.
TEST(ConfigPathRefusals, AFolderOrFileNamesWhoElseMayWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users and groups";
    // The group's name and number differ between hosts, so they are looked up, and the expected
    // text falls back to the bare gid 4 where no such group exists.
    const struct group* adm = ::getgrnam("adm");
    const gid_t admGid = adm ? adm->gr_gid : 4;
    const std::string admNamed = adm ? "group adm (gid " + std::to_string(admGid) + ")" : "gid 4";
    // These cases are used twice, first for the folder holding the settings file and then for the
    // file itself.
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string says;  // after "folder [<path>] "; empty: the folder is used
    } cases[] = {
        {"root's, only root may write", 0755, 0, 0, ""},
        {"root's, shared with a group (set-group-id)", 02775, 0, admGid,
         "may be written by the members of " + admNamed +
             " (mode 2775); it would be used once only root or uid 0 "
             "may write it"},
        {"root's, open to all", 0777, 0, 0,
         "may be written by any user (mode 0777); it would be used once only root or uid 0 may write it"},
        {"another user's", 0755, kOther, kOther,
         "belongs to uid " + std::to_string(kOther) +
             " (mode 0755), not root or uid 0; a folder of root or uid 0 "
             "that only they may write would be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree t;
        ASSERT_TRUE(t.mkdirs("conf", c.mode));
        ASSERT_EQ(0, ::chown(t.path("conf").c_str(), c.owner, c.group));
        // The mode is set by chmod because a mode given when a folder is made is cut down by the
        // umask. The message prints the mode, so 02775 has to stand exactly.
        ASSERT_EQ(0, ::chmod(t.path("conf").c_str(), c.mode));
        // The file itself is root's with mode 0600, so a refusal can only come from the folder.
        ASSERT_TRUE(t.writeFile("conf/settings", "[Base]\n", 0600));
        std::string why;
        FsrFd fd(HbOpenConfiguredFile(t.path("conf/settings"), &why));
        if (c.says.empty()) {
            EXPECT_GE(fd.fd, 0) << why;
            continue;
        }
        EXPECT_LT(fd.fd, 0);
        // The whole text is compared, so any change of wording in the refusal has to be made here
        // too.
        EXPECT_EQ("folder [" + t.path("conf") + "] " + c.says, why);
    }
    // The file itself, in a folder only root may write.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the file: ") + c.what);
        FsrTempTree t;
        ASSERT_TRUE(t.writeFile("settings", "[Base]\n", 0600));
        ASSERT_EQ(0, ::chown(t.path("settings").c_str(), c.owner, c.group));
        // The set-group-id bit matters for the folder case only and is masked off for the file:
        // 02775 becomes 0775.
        ASSERT_EQ(0, ::chmod(t.path("settings").c_str(), c.mode & 0777));
        std::string why;
        FsrFd fd(HbOpenConfiguredFile(t.path("settings"), &why));
        if (c.says.empty()) {
            EXPECT_GE(fd.fd, 0) << why;
            continue;
        }
        EXPECT_LT(fd.fd, 0);
        const std::string at = "[" + t.path("settings") + "] ";
        // A file of another user has its own wording, so its text is written out here and not
        // taken from the folder's.
        if (c.owner != 0) {
            EXPECT_EQ(at + "belongs to uid " + std::to_string(c.owner) +
                          ", not root or uid 0, who could change it; a file of theirs that only they may write would "
                          "be read",
                      why);
        } else {
            // Only the part before " (mode" is compared. The mode can differ after the masking,
            // 2775 against 0775, and what follows it is worded for folders.
            EXPECT_EQ(at + c.says.substr(0, c.says.find(" (mode")), why.substr(0, why.find(" (mode")));
        }
    }
}

// A link nobody but root could have put at its name is followed; any other is refused naming the
// widest of those who could have put it there and may not write where it leads (any user before a
// group's members, a group before one user), and of a uid this host has no account for, that its
// groups cannot be judged. Every refusal says what would be used instead.
TEST(LinkRuleRefusals, TheWidestWhoMayNotWriteIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
    // The cases with this uid are about a user whose groups cannot be looked up, so the test is
    // skipped on a host where the uid does have an account.
    constexpr uid_t kNoAccount = 4329;
    if (::getpwuid(kNoAccount)) GTEST_SKIP() << "uid " << kNoAccount << " has an account here";
    // The expected texts below spell this number out as "uid 65534", so the two have to be changed
    // together.
    const uid_t nobody = 65534;
    // Each case sets who could have put the link there, through home and linkOwner, against who
    // may write where it leads, through target. In the sticky case the owner is uid 65534, but the
    // text names any user, the wider group. With a target of mode 0777 everyone may write there
    // anyway, so the link is followed. The missing account matters only where group 4330 may
    // write; at mode 0755 group membership would change nothing, and the ordinary text is given.
    struct Case {
        const char* what;
        mode_t home;          // the folder holding the link, root's
        gid_t homeGroup;      // its group
        uid_t linkOwner;      //
        mode_t target;        // the folder the link leads to, root's
        gid_t targetGroup;    // its group
        std::string blocked;  // empty: followed
    } cases[] = {
        {"root's link in root's folder", 0755, 0, 0, 0755, 0, ""},
        {"another user's link in a sticky folder any user may write", 01777, 0, nobody, 0755, 0,
         "any user, who could have put it there, may not write"},
        {"root's link in a folder a group may write", 0775, 4330, 0, 0755, 0,
         "the members of gid 4330, who could have put it there, may not write"},
        {"another user's link where it leads only root may write", 0755, 0, nobody, 0755, 0,
         "uid 65534, who could have put it there, may not write"},
        {"a link of a uid with no account, where a group may write", 0755, 0, kNoAccount, 0775, 4330,
         "uid 4329 could have put it there, and this host has no account for that uid, so its groups (and whether "
         "it may write there) cannot be judged"},
        {"a link of a uid with no account, where only root may write", 0755, 0, kNoAccount, 0755, 0,
         "uid 4329, who could have put it there, may not write"},
        {"another user's link where any user may write", 01777, 0, nobody, 0777, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrTempTree t;
        ASSERT_TRUE(t.mkdirs("home", c.home));
        ASSERT_TRUE(t.mkdirs("target", c.target));
        ASSERT_EQ(0, ::chown(t.path("home").c_str(), 0, c.homeGroup));
        ASSERT_EQ(0, ::chown(t.path("target").c_str(), 0, c.targetGroup));
        // chmod sets the exact modes, including the sticky bit, whatever the umask left of them
        // when the folders were made.
        ASSERT_EQ(0, ::chmod(t.path("home").c_str(), c.home));
        ASSERT_EQ(0, ::chmod(t.path("target").c_str(), c.target));
        ASSERT_TRUE(t.symlink(t.path("target"), "home/link"));
        // lchown changes the link itself; chown would follow it and give away the target folder,
        // which has to stay root's.
        ASSERT_EQ(0, ::lchown(t.path("home/link").c_str(), c.linkOwner, c.linkOwner));
        // O_PATH gives a descriptor that stands for the folder without opening it for reading,
        // which is enough to examine its owner and mode.
        FsrFd home(::open(t.path("home").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        FsrFd target(::open(t.path("target").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(home.fd, 0);
        ASSERT_GE(target.fd, 0);
        struct stat link, leadsTo;
        // The link is examined with lstat for its own owner, while the target's details come from
        // its open descriptor.
        ASSERT_EQ(0, ::lstat(t.path("home/link").c_str(), &link));
        ASSERT_EQ(0, ::fstat(target.fd, &leadsTo));
        std::string blocked;
        // The decision has two steps: first who could have put the link in its folder, then
        // whether all of them may write where it leads. The first group that may not is described
        // in blocked.
        const bool followed = HbLinkMayBeFollowed(HbWhoCouldPutLink(link, home.fd), &leadsTo, target.fd, &blocked);
        EXPECT_EQ(c.blocked.empty(), followed) << blocked;
        // For a link that is followed this also checks that the text stays empty.
        EXPECT_EQ(c.blocked, blocked);
        if (followed) continue;
        // The refusal is recorded first, because the text below is built from the last recorded
        // link. The same blocked phrase is set into the longer sentence, which adds the link's
        // owner, the target's owner and what to do instead.
        HbNoteRefusedLink(t.path("home/link"), link, &leadsTo, blocked);
        EXPECT_EQ("the symbolic link " + t.path("home/link") + " belongs to uid " + std::to_string(c.linkOwner) +
                      " and leads to what uid 0 owns, where " + c.blocked +
                      "; name the path it leads to instead, or keep the link where only root or the agent's user "
                      "may write",
                  HbRefusedLinkText(HbLastRefusedLink()));
    }
}

}  // namespace
