// A folder at a link item's name under unconditional overwrite is replaced all or nothing: moved
// aside whole, the link put at its name, then the folder removed through what was checked (never
// its aside name looked up again, where another user may swap one of root's folders in); what
// cannot be removed of it (here an immutable file) stays under a name that says so, never half
// emptied at its own name, and the item's line says where. A job that ends between moving the
// folder aside and finishing leaves it for the next run to put back or finish.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrChildProcess.h"
#include "FsrFd.h"
#include "objects/clRestorePathSafetyReplace.h"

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
    // The item is there, and its own line says what of the folder is left and where.
    const auto lines = lastResults();
    auto it = lines.find(at("out/src/name"));
    ASSERT_NE(it, lines.end()) << E2E_EXPLAIN(r);
    EXPECT_TRUE(E2eRestoredStatus(it->second)) << it->second;
    const std::string lineText =
        E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
    EXPECT_NE(std::string::npos, lineText.find("kept as " + at("out/src/name.fsr-not-removed"))) << lineText;
}

// Another user owns the folder that holds the replaced folders and one of root's own folders. He
// swaps root's folder into each aside name just as the job is about to remove what it moved there: root's files stay
// whole, every link reported restored is at its name, and the job never empties anything but the folders it checked.
TEST_F(FolderReplace, ASwapIntoTheAsideNameNeverEmptiesAnotherFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 4321;
    constexpr int kLinks = 24;
    inPrivateMounts([&] {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        for (int i = 0; i < kLinks; ++i) ASSERT_EQ(0, ::symlink("target", at("src/l" + std::to_string(i)).c_str()));
        pack({at("src")});
        const std::string folder = at("out/src");
        // The other user reaches his folder (the scratch folder is the private tmpfs's).
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, ::chown(folder.c_str(), kOther, kOther));
        for (int i = 0; i < kLinks; ++i) {
            const std::string d = folder + "/l" + std::to_string(i);
            ASSERT_EQ(0, ::mkdir(d.c_str(), 0755));
            std::ofstream(d + "/his") << "his\n";
            ASSERT_EQ(0, ::chown(d.c_str(), kOther, kOther));
        }
        // Root's folder beside them, with a file and a folder of files.
        const std::string roots = folder + "/roots";
        ASSERT_EQ(0, ::mkdir(roots.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((roots + "/sub").c_str(), 0755));
        std::ofstream(roots + "/keep") << "root's\n";
        std::ofstream(roots + "/sub/keep") << "root's too\n";
        struct stat rootsSt;
        ASSERT_EQ(0, ::stat(roots.c_str(), &rootsSt));

        // The racer, as the other user: says it is ready, then swaps until it is killed.
        int ready[2];
        ASSERT_EQ(0, ::pipe(ready));
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                ::setresuid(kOther, kOther, kOther) != 0)
                ::_exit(3);
            const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            // He learns each aside name the moment it is made, and swaps root's folder into it the
            // moment the new item appears at the old name (the job has looked at what it moved
            // aside by then, and is about to remove it).
            const int watch = ::inotify_init1(IN_NONBLOCK);
            if (dirFd < 0 || watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0 ||
                ::write(ready[1], "r", 1) != 1)
                ::_exit(4);
            alignas(struct inotify_event) char events[4096];
            std::string aside;
            for (;;) {
                const ssize_t n = ::read(watch, events, sizeof(events));
                for (ssize_t at = 0; at < n;) {
                    const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(events + at);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                    if (e->len == 0) continue;
                    if (std::strncmp(e->name, kFsrReplacedPrefix, std::strlen(kFsrReplacedPrefix)) == 0) {
                        aside = e->name;
                    } else if ((e->mask & IN_CREATE) && !aside.empty()) {
                        ::renameat2(dirFd, aside.c_str(), dirFd, "roots", RENAME_EXCHANGE);
                        aside.clear();
                    }
                }
            }
        }
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the racer did not start";
        ::close(ready[0]);
        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"});
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);

        // Root's folder, wherever the racer left it, is whole.
        std::string rootsNow;
        DIR* d = ::opendir(folder.c_str());
        ASSERT_NE(nullptr, d);
        while (struct dirent* e = ::readdir(d)) {
            struct stat st;
            const std::string p = folder + "/" + e->d_name;
            if (::lstat(p.c_str(), &st) == 0 && st.st_dev == rootsSt.st_dev && st.st_ino == rootsSt.st_ino)
                rootsNow = p;
        }
        ::closedir(d);
        ASSERT_FALSE(rootsNow.empty()) << "root's folder is gone\n" << E2E_EXPLAIN(r);
        EXPECT_EQ("root's\n", E2eReadFile(rootsNow + "/keep")) << E2E_EXPLAIN(r);
        EXPECT_EQ("root's too\n", E2eReadFile(rootsNow + "/sub/keep")) << E2E_EXPLAIN(r);
        // Every link reported restored is at its name.
        const auto lines = lastResults();
        int restored = 0;
        for (int i = 0; i < kLinks; ++i) {
            const std::string name = folder + "/l" + std::to_string(i);
            auto it = lines.find(name);
            if (it == lines.end() || !E2eRestoredStatus(it->second)) continue;
            ++restored;
            EXPECT_TRUE(FsrIsLinkTo(name, "target")) << name << " reported restored\n" << E2E_EXPLAIN(r);
        }
        if (restored < kLinks) {
            EXPECT_NE(0, r.status) << "an item that failed left the job a full success\n" << r.out;
        }
    });
}

// A job that ends between moving a folder aside and making the link (here: ended inside the
// replacement itself, the way a kill there would leave it) leaves the owner's folder aside; the
// next run puts it back at its name, whole, and with the default policy keeps it there. One that
// ends after the link was made leaves the old folder aside: the next run with unconditional
// overwrite removes it, as the replacement would have.
TEST_F(FolderReplace, TheNextRunFinishesAReplacementAJobLeftHalfWay) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the cases in a private mount namespace";
    inPrivateMounts([&] {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("target", at("src/name").c_str()));
        pack({at("src")});
        struct Case {
            const char* what;
            bool linkMade;       // the job ended after making the link
            const char* policy;  // of the next run
        } cases[] = {
            {"ended before the link, rerun with the default policy", false, nullptr},
            {"ended before the link, rerun overwriting", false, "always"},
            {"ended after the link, rerun overwriting", true, "always"},
            {"ended after the link, rerun with the default policy", true, nullptr},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            std::error_code ec;
            std::filesystem::remove_all(at("out"), ec);
            ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(at("out/src").c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(at("out/src/name").c_str(), 0700));
            std::ofstream(at("out/src/name/mine")) << "the owner's\n";
            const int ended = FsrRunInChild([&] {
                FsrFd parent(::open(at("out/src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                std::string kept;
                FsrReplaceFolderAt(
                    parent.fd, "name",
                    [&] {
                        if (k.linkMade) (void)::symlinkat("target", parent.fd, "name");
                        ::_exit(0);  // the job ends here
                        return 0;
                    },
                    &kept);
                return 1;
            });
            ASSERT_EQ(0, ended) << "the replacement did not end inside the new item's making";
            // The folder aside, and at its name nothing or the link.
            ASSERT_EQ(k.linkMade ? 4u : 3u, E2eDirEntries(at("out/src"))) << "nothing was left aside";
            ASSERT_TRUE(k.linkMade ? FsrIsLinkTo(at("out/src/name"), "target") : FsrIsAbsent(at("out/src/name")));

            std::vector<std::string> args{"--dest", at("out"), "--source", at("src") + ":2"};
            if (k.policy) args.insert(args.end(), {"--overwrite", k.policy});
            ToolRun r = restore(args);
            ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
            if (k.linkMade && !k.policy) {
                // The link stays as the job made it; the folder stays aside, and the item's line
                // says where.
                EXPECT_TRUE(FsrIsLinkTo(at("out/src/name"), "target")) << E2E_EXPLAIN(r);
                EXPECT_EQ(4u, E2eDirEntries(at("out/src"))) << E2E_EXPLAIN(r);
                const std::string text =
                    E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
                const size_t from = text.find("kept as " + at("out/src/") + kFsrReplacedPrefix);
                ASSERT_NE(std::string::npos, from) << text;
                const std::string kept = text.substr(from + 8, text.find(')', from) - from - 8);
                EXPECT_EQ("the owner's\n", E2eReadFile(kept + "/mine")) << text;
                continue;
            }
            // Nothing is left aside.
            EXPECT_EQ(3u, E2eDirEntries(at("out/src"))) << E2E_EXPLAIN(r);
            if (!k.linkMade && !k.policy) {
                EXPECT_TRUE(FsrHasKind(at("out/src/name"), S_IFDIR)) << E2E_EXPLAIN(r);
                EXPECT_EQ("the owner's\n", E2eReadFile(at("out/src/name/mine"))) << E2E_EXPLAIN(r);
                EXPECT_NE(std::string::npos, lastLog().find("is back at its name")) << lastLog();
            } else {
                EXPECT_TRUE(FsrIsLinkTo(at("out/src/name"), "target")) << E2E_EXPLAIN(r);
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
            }
        }
    });
}

// An earlier job's aside folder in a folder others may write (here its group) cannot be told from
// one another user put at that name: it is left as it is, and every run that meets it names it on
// the item's line, in the summary and in the log. In a folder only root may write it is the job's,
// and goes back to its name as before.
TEST_F(FolderReplace, AnAsideFolderOthersCouldHavePutThereIsNamedOnEveryRun) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the cases in a private mount namespace";
    inPrivateMounts([&] {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("target", at("src/name").c_str()));
        pack({at("src")});
        struct Case {
            const char* what;
            mode_t mode;  // of the folder holding the link, root's
            gid_t group;
            bool named;  // left and named; else put back at its name
        } cases[] = {
            {"a folder its group may write", 02775, 4330, true},
            {"a folder only root may write", 0755, 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::error_code ec;
            std::filesystem::remove_all(at("out"), ec);
            ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(at("out/src").c_str(), 0755));
            ASSERT_EQ(0, ::chown(at("out/src").c_str(), 0, c.group));
            ASSERT_EQ(0, ::chmod(at("out/src").c_str(), c.mode));
            ASSERT_EQ(0, ::mkdir(at("out/src/name").c_str(), 0700));
            std::ofstream(at("out/src/name/mine")) << "the owner's\n";
            // A job ended between moving the folder aside and making the link.
            const int ended = FsrRunInChild([&] {
                FsrFd parent(::open(at("out/src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                std::string kept;
                FsrReplaceFolderAt(
                    parent.fd, "name",
                    [&] {
                        ::_exit(0);
                        return 0;
                    },
                    &kept);
                return 1;
            });
            ASSERT_EQ(0, ended);
            std::string aside;
            for (const auto& e : std::filesystem::directory_iterator(at("out/src")))
                if (e.path().filename().string().rfind(kFsrReplacedPrefix, 0) == 0) aside = e.path().string();
            ASSERT_FALSE(aside.empty()) << "nothing was left aside";
            // Every run that meets it names it, whatever becomes of the item.
            for (int run = 1; run <= (c.named ? 2 : 1); ++run) {
                SCOPED_TRACE(run);
                ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2"});
                ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
                const std::string text = "[" + aside + "] is left as it is";
                if (!c.named) {
                    EXPECT_TRUE(FsrHasKind(at("out/src/name"), S_IFDIR)) << E2E_EXPLAIN(r);
                    EXPECT_EQ("the owner's\n", E2eReadFile(at("out/src/name/mine"))) << E2E_EXPLAIN(r);
                    EXPECT_NE(std::string::npos, lastLog().find("is back at its name")) << lastLog();
                    EXPECT_EQ(std::string::npos, (r.out + lastLog()).find(text)) << E2E_EXPLAIN(r);
                    continue;
                }
                // The folder stays aside, whole; the link is at the name.
                EXPECT_EQ("the owner's\n", E2eReadFile(aside + "/mine")) << E2E_EXPLAIN(r);
                EXPECT_TRUE(FsrIsLinkTo(at("out/src/name"), "target")) << E2E_EXPLAIN(r);
                const std::string lines =
                    E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
                size_t line = lines.find(at("out/src/name") + " ");
                ASSERT_NE(std::string::npos, line) << lines;
                EXPECT_NE(std::string::npos, lines.substr(line, lines.find('\n', line) - line).find(text)) << lines;
                const size_t summary = r.out.find(at("out/src/name") + " (");
                ASSERT_NE(std::string::npos, summary) << "the summary does not name it\n" << r.out;
                EXPECT_NE(std::string::npos, r.out.substr(summary, r.out.find('\n', summary) - summary).find(text))
                    << r.out;
                EXPECT_NE(std::string::npos, lastLog().find(text)) << lastLog();
            }
        }
    });
}

}  // namespace
