// What a job could not finish, a rerun under the default overwrite rule finishes: a folder whose
// extended attribute, default ACL or inherited ACL the destination refused for a cause that may
// pass (an I/O error, a full disk) is reported failed and left older than its archived copy, an
// append-only one says so on its line, a folder or FIFO whose own time could not be set is reported
// failed and left older, and a copy of a stub that failed or was killed is made by the rerun from
// the stub at its name, the staged file a kill left going with it. Faults come from
// the preloaded injector; a kill waits for the injector to hold the chosen call.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrFd.h"
#include "PipelineBuffer.h"
#include "StreamBuilder.h"

namespace {

constexpr time_t kArchived = 1600000000;  // the source folder's time
constexpr time_t kOlder = 1000;           // a folder found at the destination

// A job run with the injector preloaded: the nth call of `call` below `under` fails with err, or
// with hold set, waits there for the test.
struct Injection {
    std::string call;
    std::string under;
    long nth = 0;
    int err = 0;
    std::string hold;
};

class RerunFinishes : public E2eRestore {
protected:
    std::vector<std::string> injected(const std::vector<std::string>& job, const Injection& f) {
        std::vector<std::string> env =
            E2eWithInjector({"FSR_FAULT_CALL=" + f.call, "FSR_FAULT_UNDER=" + f.under,
                             "FSR_FAULT_NTH=" + std::to_string(f.nth), "FSR_FAULT_ERRNO=" + std::to_string(f.err)});
        if (!f.hold.empty()) env.push_back("FSR_FAULT_HOLD=" + f.hold);
        env.push_back(E2eToolPath("fsr-restore"));
        env.insert(env.end(), job.begin(), job.end());
        return env;
    }
    ToolRun restoreInjected(const std::vector<std::string>& args, const Injection& f) {
        ToolRun r = E2eRunProgram("/usr/bin/env", injected(restoreArgs(args), f), 600);
        expectBystandersUnchanged();
        return r;
    }
    // The line of path (a folder's is written with its slash, a stub copy's with its item type).
    int lineOf(const std::string& path) const {
        const auto lines = lastResults();
        for (const std::string& key : {path, path + "/", path + " DATA"}) {
            auto it = lines.find(key);
            if (it != lines.end()) return it->second;
        }
        return -1;
    }
    std::string resultsText() const {
        return E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
    }
    static time_t mtimeOf(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    // Runs job with the call held (hold: a path whose FIFOs .at and .go the test makes), kills it
    // once the injector holds the call, and waits for its end.
    void killedAt(const std::vector<std::string>& job, Injection f) {
        const std::string holdAt = f.hold + ".at";
        ASSERT_EQ(0, ::mkfifo(holdAt.c_str(), 0600));
        ASSERT_EQ(0, ::mkfifo((f.hold + ".go").c_str(), 0600));
        const pid_t pid = E2eStartProgram("/usr/bin/env", injected(restoreArgs(job), f), at("host.out"));
        ASSERT_GT(pid, 0);
        char b = 0;
        const int held = ::open(holdAt.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const ssize_t got = ::read(held, &b, 1);
        ::close(held);
        ASSERT_EQ(1, got) << "the job never came to the held call\n" << lastLog();
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        E2eWait(pid, 300);
        expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    }
    static std::vector<std::string> stagedNames(const std::string& folder) {
        std::vector<std::string> found;
        DIR* d = ::opendir(folder.c_str());
        if (!d) return found;
        while (struct dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, ".fsr-", 5) == 0) found.push_back(e->d_name);
        ::closedir(d);
        return found;
    }
    // After the rerun: what a killed job left in folder is gone where only root may write it, and
    // elsewhere stays as it was and is named on a line of the rerun and in its summary.
    void expectLeftoverGoneOrNamed(bool rootsFolder, const std::string& folder,
                                   const std::vector<std::string>& killedLeft, const ToolRun& rerun) {
        const std::vector<std::string> left = stagedNames(folder);
        if (rootsFolder) {
            EXPECT_EQ(std::vector<std::string>{}, left) << "what the kill left stays\n" << E2E_EXPLAIN(rerun);
            return;
        }
        ASSERT_EQ(killedLeft, left) << "what the kill left is gone from another user's folder";
        const std::string named = folder + "/" + left[0];
        EXPECT_NE(std::string::npos, resultsText().find(named)) << "no line names " << named << "\n" << resultsText();
        EXPECT_NE(std::string::npos, rerun.out.find(named)) << "the summary does not name " << named << "\n"
                                                            << rerun.out;
    }
};

// ---- Folder attributes ----

class FolderAttributes : public RerunFinishes {
protected:
    // src/d: an extended attribute and a default ACL, and a file in it.
    void makeSource() {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(at("src/d").c_str(), 0755));
        std::ofstream(at("src/d/f")) << "f\n";
        ASSERT_EQ(0, ::setxattr(at("src/d").c_str(), "user.note", "kept", 4, 0)) << "no user attributes here";
        acl_t acl = acl_from_text("u::rwx,u:4321:r-x,g::r-x,m::r-x,o::r-x");
        ASSERT_NE(nullptr, acl);
        const int rc = acl_set_file(at("src/d").c_str(), ACL_TYPE_DEFAULT, acl);
        acl_free(acl);
        ASSERT_EQ(0, rc) << "no ACLs here";
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        for (const char* n : {"src/d/f", "src/d", "src"}) ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(n).c_str(), ts, 0));
        pack({at("src")});
    }
    static bool hasAttribute(const std::string& folder) {
        char value[16] = {};
        return ::getxattr(folder.c_str(), "user.note", value, sizeof value) == 4 && std::string(value) == "kept";
    }
    static bool hasDefaultAcl(const std::string& folder) {
        acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT);
        if (!acl) return false;
        char* text = acl_to_text(acl, nullptr);
        const bool named = text && std::strstr(text, "user:4321:r-x") != nullptr;
        acl_free(text);
        acl_free(acl);
        return named;
    }
    void expectFinished(const std::string& folder, const ToolRun& r) {
        EXPECT_TRUE(hasAttribute(folder)) << "the folder has not its attribute\n" << E2E_EXPLAIN(r);
        EXPECT_TRUE(hasDefaultAcl(folder)) << "the folder has not its default ACL\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(kArchived, mtimeOf(folder)) << "the folder has not its time";
        EXPECT_TRUE(E2eRestoredStatus(lineOf(folder))) << E2E_EXPLAIN(r);
    }
};

struct AttrCase {
    const char* what;
    const char* family;  // the folder's first call of it fails
    int err;
    bool passes;  // a rerun may get another answer: the folder is left older for it
};
const AttrCase kAttrCases[] = {
    {"default ACL, EIO", "xattr-acl-default", EIO, true},       {"attribute, EIO", "xattr-user", EIO, true},
    {"default ACL, ENOSPC", "xattr-acl-default", ENOSPC, true}, {"attribute, ENOSPC", "xattr-user", ENOSPC, true},
    {"default ACL, EPERM", "xattr-acl-default", EPERM, false},  {"attribute, EPERM", "xattr-user", EPERM, false},
};

TEST_F(FolderAttributes, ARefusalIsTheFoldersFailureAndARerunFinishesWhatMayPass) {
    if (geteuid() != 0) GTEST_SKIP() << "the default ACL names another user";
    makeSource();
    int round = 0;
    for (const AttrCase& c : kAttrCases) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("out" + std::to_string(round++)), folder = dest + "/src/d";
        const std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        ToolRun first = restoreInjected(args, {c.family, dest, 1, c.err, ""});
        EXPECT_NE(0, first.status) << "a refused attribute left the job a full success\n" << E2E_EXPLAIN(first);
        const int line = lineOf(folder);
        EXPECT_NE(-1, line) << "the folder has no line\n" << E2E_EXPLAIN(first);
        EXPECT_FALSE(E2eRestoredStatus(line)) << "the folder without its attributes is reported restored\n"
                                              << E2E_EXPLAIN(first);
        EXPECT_EQ("f\n", E2eReadFile(folder + "/f"));
        if (!c.passes) {
            // The same refusal a file meets: reported, and not left for a rerun that meets it again.
            EXPECT_EQ(kArchived, mtimeOf(folder));
            continue;
        }
        EXPECT_LT(mtimeOf(folder), kArchived) << "the unfinished folder looks finished";
        ToolRun rerun = restore(args);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        expectFinished(folder, rerun);
    }
}

// A folder made in a folder with a default ACL inherits it; where its archived copy has none, the
// inherited one is taken off. When that fails (EIO), the folder is left older for the rerun.
TEST_F(FolderAttributes, AFolderWhoseInheritedAclCannotBeTakenOffIsLeftForTheRerun) {
    if (geteuid() != 0) GTEST_SKIP() << "the default ACL names another user";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/e").c_str(), 0755));
    std::ofstream(at("src/e/g")) << "g\n";
    acl_t acl = acl_from_text("u::rwx,u:4321:r-x,g::r-x,m::r-x,o::r-x");
    ASSERT_NE(nullptr, acl);
    const int rc = acl_set_file(at("src").c_str(), ACL_TYPE_DEFAULT, acl);
    acl_free(acl);
    ASSERT_EQ(0, rc) << "no ACLs here";
    const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
    for (const char* n : {"src/e/g", "src/e", "src"}) ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(n).c_str(), ts, 0));
    pack({at("src")});
    const std::string dest = at("out"), folder = dest + "/src/e";
    const std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
    // The first such call below the folder resets its inherited access ACL.
    ToolRun first = restoreInjected(args, {"xattr-acl-access", folder, 1, EIO, ""});
    EXPECT_NE(0, first.status) << E2E_EXPLAIN(first);
    EXPECT_FALSE(E2eRestoredStatus(lineOf(folder))) << E2E_EXPLAIN(first);
    EXPECT_LT(mtimeOf(folder), kArchived) << "the unfinished folder looks finished";
    ToolRun rerun = restore(args);
    EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
    EXPECT_FALSE(hasDefaultAcl(folder)) << "the inherited default ACL stays";
    EXPECT_EQ(kArchived, mtimeOf(folder));
    EXPECT_TRUE(E2eRestoredStatus(lineOf(folder))) << E2E_EXPLAIN(rerun);
}

// A folder found append-only refuses every change of its owner, mode, attributes and times, the
// owner's and root's alike, until the flag is taken off: its line says so.
TEST_F(FolderAttributes, AnAppendOnlyFolderSaysSoOnItsLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the flag and the default ACL need root";
    makeSource();
    const std::string dest = at("out"), folder = dest + "/src/d";
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dest + "/src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const struct timespec older[2] = {{kOlder, 0}, {kOlder, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), older, 0));
    FsrFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);
    int flags = 0;
    if (::ioctl(held.fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here";
    flags |= FS_APPEND_FL;
    if (::ioctl(held.fd, FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no append-only flag here";
    struct Unflag {
        int fd, flags;
        ~Unflag() {
            int off = flags & ~FS_APPEND_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &off);
        }
    } unflag{held.fd, flags};
    ToolRun r = restore({"--dest", dest, "--source", at("src") + ":2"});
    EXPECT_NE(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_FALSE(E2eRestoredStatus(lineOf(folder))) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, resultsText().find("append-only")) << "the line does not say which flag\n"
                                                                    << resultsText();
}

// ---- Stub copies ----

constexpr uint32_t kStubStart = FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME;
const char kStubData[] = "stub data\n";

enum class CopyEnd { kWriteEio, kKilledWriting, kKilledAtPlacement };
struct CopyCase {
    const char* what;
    CopyEnd end;
    uid_t folderOwner;  // of the copy's folder
};
constexpr uid_t kOtherUser = 4321;
// (A stop is taken before the copy's pre-header or after its copy is made: the copy is one step.)
const CopyCase kCopyCases[] = {
    {"the copy's write fails with EIO", CopyEnd::kWriteEio, 0},
    {"the job is killed as it writes the copy", CopyEnd::kKilledWriting, 0},
    {"the job is killed as the copy takes its name", CopyEnd::kKilledAtPlacement, 0},
    {"the job is killed as the copy takes its name in another user's folder", CopyEnd::kKilledAtPlacement, kOtherUser},
};

class StubCopies : public RerunFinishes {
protected:
    // /src/stub (a stub restored with data), its copy /src/c/copy (in a folder of its own, so that
    // the injector counts the copy's calls alone), then /src/next.
    void writeStore() {
        StreamBuilder s(1);
        // The copy's folder is root's: a staged copy a kill left there is the job's own (in a folder
        // another user may write, it would be his to leave, and only named).
        RKFileHeader folder = StreamBuilder::fileHeader("/src/c", S_IFDIR | 0755);
        folder.h_uid = 0;
        folder.h_gid = 0;
        s.item("/src/c").header(folder).eof();
        const std::string stub = "/src/stub";
        s.item(stub).preHeader(kStubStart, 0, stub);
        s.header(StreamBuilder::fileHeader(stub, S_IFREG | 0644, sizeof kStubData - 1)).data(kStubData).eof();
        s.item("/src/next").preHeader(FSR_PREHDR_TAKE_NAME, 0, "/src/c/copy");
        s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("store")));
    }
    std::vector<std::string> args(const std::string& dest) const {
        return {"--dest", dest, "--source", "/src:1", "--overwrite", "always"};
    }
};

TEST_F(StubCopies, ACopyTheJobDidNotMakeIsMadeByTheRerunFromTheStubAtItsName) {
    writeStore();
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas = {at("hold"), at("settings")};
    int round = 0;
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("out" + std::to_string(round)), copy = dest + "/c/copy";
        std::vector<std::string> job = args(dest);
        switch (c.end) {
        case CopyEnd::kWriteEio: {
            ToolRun first = restoreInjected(job, {"write", dest + "/c", 1, EIO, ""});
            EXPECT_NE(0, first.status) << E2E_EXPLAIN(first);
            EXPECT_FALSE(E2eRestoredStatus(lineOf(copy))) << E2E_EXPLAIN(first);
            break;
        }
        case CopyEnd::kKilledWriting:
        case CopyEnd::kKilledAtPlacement: {
            // Held as the copy's first byte is written, or as the copy, written whole under its
            // staged name, is about to take its name.
            const bool placing = c.end == CopyEnd::kKilledAtPlacement;
            killedAt(job, {placing ? "rename" : "write", dest + "/c", 1, 0, at("hold/" + std::to_string(round))});
            ASSERT_FALSE(HasFatalFailure());
            if (placing) {
                EXPECT_FALSE(stagedNames(dest + "/c").empty()) << "the kill left no staged copy to clear";
            }
            // The folder the killed job left is another user's by the time of the rerun.
            if (c.folderOwner != 0) {
                ASSERT_EQ(0, ::chown((dest + "/c").c_str(), c.folderOwner, c.folderOwner));
            }
            break;
        }
        }
        ASSERT_EQ(kStubData, E2eReadFile(dest + "/stub")) << "the stub is not whole";
        EXPECT_TRUE(FsrIsAbsent(copy)) << "the row did not keep the copy from being made";

        // The default rule: the stub is not older, so it is skipped; the copy is made from it.
        job.erase(job.end() - 2, job.end());
        ToolRun rerun = restore(job);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        EXPECT_EQ(kStubData, E2eReadFile(copy)) << "the rerun did not make the copy\n" << E2E_EXPLAIN(rerun);
        EXPECT_TRUE(E2eRestoredStatus(lineOf(copy))) << E2E_EXPLAIN(rerun);
        const std::vector<std::string> left = stagedNames(dest + "/c");
        if (c.folderOwner == 0) {
            EXPECT_EQ(std::vector<std::string>{}, left) << "the kill's staged copy stays";
        } else {
            // His folder: what is at the staged name may be his, so it stays, named on the copy's
            // line and in the summary.
            ASSERT_EQ(1u, left.size()) << "the kill's staged copy is gone from another user's folder";
            const std::string named = dest + "/c/" + left[0];
            EXPECT_NE(std::string::npos, resultsText().find(named)) << "no line names " << named << "\n"
                                                                    << resultsText();
            EXPECT_NE(std::string::npos, rerun.out.find(named)) << "the summary does not name " << named << "\n"
                                                                << rerun.out;
        }
        ++round;
    }
}

// Only the archived stub, whole, is copied: a newer file of the user's at its name is not.
TEST_F(StubCopies, AStubThatIsNotTheArchivedOneIsNotCopied) {
    writeStore();
    const std::string dest = at("out"), copy = dest + "/c/copy";
    ToolRun first = restoreInjected(args(dest), {"write", dest + "/c", 1, EIO, ""});
    ASSERT_TRUE(FsrIsAbsent(copy)) << E2E_EXPLAIN(first);
    ASSERT_TRUE(E2eWriteWithTime(dest + "/stub", "the user's own\n", mtimeOf(dest + "/stub") + 100));
    std::vector<std::string> job = args(dest);
    job.erase(job.end() - 2, job.end());
    ToolRun rerun = restore(job);
    EXPECT_EQ("the user's own\n", E2eReadFile(dest + "/stub")) << E2E_EXPLAIN(rerun);
    EXPECT_TRUE(FsrIsAbsent(copy)) << "a copy was made from a file that is not the stub\n" << E2E_EXPLAIN(rerun);
    EXPECT_FALSE(E2eRestoredStatus(lineOf(copy))) << E2E_EXPLAIN(rerun);
}

// ---- Hard-link names ----

// A job killed while a further name of a hard-link group takes the place of an older file of the
// user's leaves at that name's temporary name a further name of the group's file (killed before
// the exchange) or the older file (killed between the exchange and its removal). The rerun under
// the default rule, which keeps the group, removes it in a folder only root may write, and names it
// on the name's line and in the summary in another user's folder.
struct LinkKill {
    const char* what;
    const char* call;  // held: the first of its family in the further name's folder
    uid_t folderOwner;
};
const LinkKill kLinkKills[] = {
    {"killed before the exchange, root's folder", "rename-exchange", 0},
    {"killed before the older file's removal, root's folder", "unlink", 0},
    {"killed before the exchange, another user's folder", "rename-exchange", kOtherUser},
    {"killed before the older file's removal, another user's folder", "unlink", kOtherUser},
};

TEST_F(RerunFinishes, WhatAKilledJobLeftAtAHardLinkNamesTemporaryNameGoesOrIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // /src/a, the group's first name, and its further name /src/h/b in a folder of its own (the
    // injector counts the calls of that folder), carried by the item /src/next.
    StreamBuilder s(1);
    for (const char* f : {"/src", "/src/h"}) {
        RKFileHeader folder = StreamBuilder::fileHeader(f, S_IFDIR | 0755);
        folder.h_uid = 0;
        folder.h_gid = 0;
        s.item(f).header(folder).eof();
    }
    s.item("/src/a").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
    RKFileHeader a = StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 7);
    a.h_nlink = 2;
    s.header(a).data("linked\n").eof();
    s.item("/src/next").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/h/b");
    s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(at("store")));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas = {at("hold"), at("settings")};
    int round = 0;
    for (const LinkKill& c : kLinkKills) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("links" + std::to_string(round)), folder = dest + "/h", b = folder + "/b";
        // Older files of the user's at both names; the further name's folder is there before the
        // job, newer than its archived copy (so that the job keeps it, and its owner).
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::create_directories(folder, ec));
        ASSERT_EQ(0, ::chown(folder.c_str(), c.folderOwner, c.folderOwner));
        ASSERT_TRUE(E2eWriteWithTime(dest + "/a", "older a\n", kOlder));
        ASSERT_TRUE(E2eWriteWithTime(b, "older b\n", kOlder));
        const std::vector<std::string> job{"--dest", dest, "--source", "/src:1"};
        killedAt(job, {c.call, folder, 1, 0, at("hold/" + std::to_string(round++))});
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<std::string> killedLeft = stagedNames(folder);
        ASSERT_EQ(1u, killedLeft.size()) << "the kill left nothing at the name's temporary name";

        ToolRun rerun = restore(job);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        struct stat first {
        }, further{};
        ASSERT_EQ(0, ::lstat((dest + "/a").c_str(), &first));
        ASSERT_EQ(0, ::lstat(b.c_str(), &further));
        EXPECT_EQ(first.st_ino, further.st_ino) << "the further name is not the group's file";
        EXPECT_EQ("linked\n", E2eReadFile(b));
        expectLeftoverGoneOrNamed(c.folderOwner == 0, folder, killedLeft, rerun);
        if (c.folderOwner == 0) {
            EXPECT_EQ(2u, static_cast<unsigned>(further.st_nlink)) << "the group's file has a name too many";
        }
    }
}

// A job killed as a folder it made takes its name leaves the folder at its staged name. Its
// folder record holds that folder (its device and inode): the rerun removes it as the killed job's
// own, in a folder only root may write and in another user's alike, restores the folder, and
// leaves no record of the killed job behind.
TEST_F(RerunFinishes, WhatAKilledJobLeftAtAFoldersTemporaryNameGoesWithItsRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    StreamBuilder s(1);
    for (const char* f : {"/src", "/src/h", "/src/h/sub"}) {
        RKFileHeader folder = StreamBuilder::fileHeader(f, S_IFDIR | 0755);
        folder.h_uid = 0;
        folder.h_gid = 0;
        s.item(f).header(folder).eof();
    }
    s.regularFile("/src/h/sub/f", "f\n");
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(at("store")));
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas = {at("hold"), at("settings")};
    useAgentFolder();
    const std::string records = at("agent/RestoreRestart/Folders");
    int round = 0;
    for (const uid_t folderOwner : {static_cast<uid_t>(0), kOtherUser}) {
        SCOPED_TRACE(folderOwner == 0 ? "root's folder" : "another user's folder");
        const std::string dest = at("folders" + std::to_string(round)), folder = dest + "/h";
        // The folder that holds the new one is there before the job, newer than its archived
        // copy, so that the job keeps it and its owner.
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::create_directories(folder, ec));
        ASSERT_EQ(0, ::chown(folder.c_str(), folderOwner, folderOwner));
        const std::vector<std::string> job{"--dest", dest, "--source", "/src:1"};
        killedAt(job, {"rename-noreplace", folder, 1, 0, at("hold/" + std::to_string(round++))});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(1u, stagedNames(folder).size()) << "the kill left no folder at its temporary name";

        ToolRun rerun = restore(job);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        EXPECT_EQ("f\n", E2eReadFile(folder + "/sub/f")) << E2E_EXPLAIN(rerun);
        EXPECT_EQ(std::vector<std::string>{}, stagedNames(folder)) << "what the kill left stays\n"
                                                                   << E2E_EXPLAIN(rerun);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(records)) left.push_back(e.path().filename());
        EXPECT_EQ(std::vector<std::string>{}, left) << "the killed job's folder record stays\n" << E2E_EXPLAIN(rerun);
    }
}

// ---- The owner's changes after a kill ----

// A job killed while it writes the small files of another user's folder (held at the first sync of
// their batch): the folder's owner then takes its ACL entry off and closes it to others. The default
// rerun keeps what the owner did, and the folder's times, and says so on its line (not restored);
// it still restores the files below. Where the owner changed nothing, the rerun finishes the folder
// as the killed job's own. The folder was made by the job, or was the owner's, newer than its
// archived copy (the job kept it and wrote in it). With and without writers.
class OwnersChangeAfterAKill : public E2eWithWriters<RerunFinishes> {
protected:
    static constexpr uid_t kOwner = 4321;
    static constexpr int kFiles = 300;
    static std::string fileName(int i) { return "f" + std::to_string(1000 + i); }
    // src/a: kOwner's, 0755, an ACL entry for another user, kFiles small files.
    void makeSource() {
        ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
        const std::string a = at("src/a");
        ASSERT_EQ(0, ::mkdir(a.c_str(), 0755));
        for (int i = 0; i < kFiles; ++i) std::ofstream(a + "/" + fileName(i)) << "file " << i << "\n";
        acl_t acl = acl_from_text("u::rwx,u:4322:r-x,g::r-x,m::r-x,o::r-x");
        ASSERT_NE(nullptr, acl);
        const int rc = acl_set_file(a.c_str(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
        ASSERT_EQ(0, rc) << "no ACLs here";
        ASSERT_EQ(0, ::chown(a.c_str(), kOwner, kOwner));
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, a.c_str(), ts, 0));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src").c_str(), ts, 0));
        pack({at("src")});
    }
    static bool hasEntry(const std::string& folder) {
        acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
        if (!acl) return false;
        char* text = acl_to_text(acl, nullptr);
        const bool named = text && std::strstr(text, "user:4322:r-x") != nullptr;
        acl_free(text);
        acl_free(acl);
        return named;
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

enum class FolderBefore { kNoFolder, kNewerFolder };
struct OwnerCase {
    const char* what;
    FolderBefore before;  // the owner's folder at the name before the job
    bool ownerChanges;
};
const OwnerCase kOwnerCases[] = {
    {"made by the job, changed by its owner", FolderBefore::kNoFolder, true},
    {"made by the job, left as the job left it", FolderBefore::kNoFolder, false},
    {"the owner's newer folder the job kept, changed by its owner", FolderBefore::kNewerFolder, true},
};

TEST_P(OwnersChangeAfterAKill, TheRerunKeepsWhatTheOwnerChangedAndFinishesTheRest) {
    if (geteuid() != 0) GTEST_SKIP() << "the job restores another user's folder";
    makeSource();
    ASSERT_FALSE(HasFatalFailure());
    useAgentFolder();
    ASSERT_EQ(0, ::mkdir(at("hold").c_str(), 0700));
    jobAreas.insert(jobAreas.end(), {at("hold"), at("settings")});
    int round = 0;
    for (const OwnerCase& c : kOwnerCases) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("out" + std::to_string(round)), folder = dest + "/src/a";
        const std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        if (c.before != FolderBefore::kNoFolder) {
            std::error_code ec;
            ASSERT_TRUE(std::filesystem::create_directories(folder, ec));
            ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
            ASSERT_EQ(0, ::chown(folder.c_str(), kOwner, kOwner));
            const struct timespec ts[2] = {{kArchived + 1000, 0}, {kArchived + 1000, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), ts, 0));
        }
        // The first sync of the batch of files below the folder (one before the folder's own
        // placement, which comes before any file, is not below it).
        killedAt(args, {"syncfs", folder, 1, 0, at("hold/" + std::to_string(round++))});
        ASSERT_FALSE(HasFatalFailure());
        if (c.ownerChanges) {
            acl_t acl = acl_from_text("u::rwx,g::r-x,o::r-x");
            ASSERT_NE(nullptr, acl);
            const int rc = acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl);
            acl_free(acl);
            ASSERT_EQ(0, rc);
            ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
        }
        const time_t before = mtimeOf(folder);

        ToolRun rerun = restore(args);
        EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
        for (int i = 0; i < kFiles; ++i)
            ASSERT_EQ(E2eReadFile(at("src/a/" + fileName(i))), E2eReadFile(folder + "/" + fileName(i)))
                << fileName(i) << " is not whole\n"
                << E2E_EXPLAIN(rerun);
        const int line = lineOf(folder);
        if (c.ownerChanges) {
            EXPECT_EQ(0700u, modeOf(folder)) << "the rerun set back the owner's mode\n" << E2E_EXPLAIN(rerun);
            EXPECT_FALSE(hasEntry(folder)) << "the rerun gave back the entry the owner took off";
            EXPECT_EQ(before, mtimeOf(folder)) << "the rerun changed the times of the folder it kept";
            EXPECT_NE(-1, line) << "the folder has no line\n" << E2E_EXPLAIN(rerun);
            EXPECT_FALSE(E2eRestoredStatus(line)) << "the folder kept as its owner left it is reported restored\n"
                                                  << E2E_EXPLAIN(rerun);
        } else {
            EXPECT_EQ(0755u, modeOf(folder)) << E2E_EXPLAIN(rerun);
            EXPECT_TRUE(hasEntry(folder)) << "the rerun did not finish the killed job's folder";
            EXPECT_EQ(kArchived, mtimeOf(folder));
            EXPECT_TRUE(E2eRestoredStatus(line)) << E2E_EXPLAIN(rerun);
        }
    }
}

E2E_WITH_AND_WITHOUT_WRITERS(OwnersChangeAfterAKill);

// ---- Times ----

// A folder or a FIFO whose own time step failed (an I/O error that may pass, a refusal the rerun
// need not meet again) is reported failed and stands with a time before its archived one, so that
// the rerun under the default rule gives it its archived time; a folder its owner wrote in after
// the job keeps the owner's work. Both engines, with and without writers.
class ItemTimes : public E2eWithWriters<RerunFinishes> {
protected:
    // src/d: an empty folder of another user's (its own time is the one call of the family below
    // it, and the job reaches it by its name, not through a folder it keeps open, which would try
    // again); src/p/fifo: a FIFO alone in its folder (its time comes before the folder's). One
    // store an engine.
    void makeSource() {
        for (const char* d : {"src", "src/d", "src/p"}) ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
        ASSERT_EQ(0, ::chown(at("src/d").c_str(), 4321, 8765));
        ASSERT_EQ(0, ::mkfifo(at("src/p/fifo").c_str(), 0644));
        const struct timespec ts[2] = {{kArchived, 0}, {kArchived, 0}};
        for (const char* n : {"src/p/fifo", "src/p", "src/d", "src"})
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(n).c_str(), ts, AT_SYMLINK_NOFOLLOW));
        pack({at("src")});
        ASSERT_EQ(0, ::mkdir(at("istore").c_str(), 0700));
        jobAreas.push_back(at("istore"));
        ToolRun r = E2eRun("fsr-pack", {"--store", at("istore"), "--archive-id", "1", "--interleave", "2", at("src")});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
};

struct TimeCase {
    const char* what;
    const char* item;   // below the destination
    const char* under;  // the first call of the family below it is the item's own time
    bool olderFifo;     // an older FIFO of the user's stands at the item's name
    int err;
};
const TimeCase kTimeCases[] = {
    {"folder, EIO", "src/d", "src/d", false, EIO},
    {"folder, EPERM", "src/d", "src/d", false, EPERM},
    {"new FIFO, EIO", "src/p/fifo", "src/p", false, EIO},
    {"FIFO over an older FIFO, EIO", "src/p/fifo", "src/p", true, EIO},
};

TEST_P(ItemTimes, AnItemWhoseTimeStepFailedIsReportedFailedAndTheRerunSetsItsTime) {
    if (geteuid() != 0) GTEST_SKIP() << "FIFOs are made by root's jobs here";
    makeSource();
    ASSERT_FALSE(HasFatalFailure());
    int round = 0;
    for (const bool indexFree : {false, true}) {
        for (const TimeCase& c : kTimeCases) {
            SCOPED_TRACE(std::string(c.what) + (indexFree ? ", index-free" : ", indexed"));
            const std::string dest = at("out" + std::to_string(round++)), item = dest + "/" + c.item;
            std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
            if (indexFree) args.insert(args.end(), {"--index-free", "--store", at("istore")});
            if (c.olderFifo) {
                ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
                for (const char* d : {"/src", "/src/p"}) ASSERT_EQ(0, ::mkdir((dest + d).c_str(), 0755));
                ASSERT_EQ(0, ::mkfifo(item.c_str(), 0600));
                const struct timespec older[2] = {{kOlder, 0}, {kOlder, 0}};
                ASSERT_EQ(0, ::utimensat(AT_FDCWD, item.c_str(), older, AT_SYMLINK_NOFOLLOW));
            }
            ToolRun first = restoreInjected(args, {"utimens", dest + "/" + c.under, 1, c.err, ""});
            EXPECT_NE(0, first.status) << "a failed time left the job a full success\n" << E2E_EXPLAIN(first);
            const int line = lineOf(item);
            EXPECT_NE(-1, line) << E2E_EXPLAIN(first);
            EXPECT_FALSE(E2eRestoredStatus(line)) << "the item without its time is reported restored\n"
                                                  << E2E_EXPLAIN(first);
            EXPECT_LT(mtimeOf(item), kArchived) << "the item without its time looks newer than the archive";
            ToolRun rerun = restore(args);
            EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
            EXPECT_EQ(kArchived, mtimeOf(item)) << "the rerun did not give the item its time";
            EXPECT_TRUE(E2eRestoredStatus(lineOf(item))) << E2E_EXPLAIN(rerun);
        }
    }
}

// The owner's ordinary case beside it: a folder left for the rerun that its owner writes in
// before the rerun is the owner's newer work, which the rerun keeps.
TEST_P(ItemTimes, AFolderItsOwnerWroteInAfterTheFailedTimeKeepsTheOwnersWork) {
    if (geteuid() != 0) GTEST_SKIP() << "FIFOs are made by root's jobs here";
    makeSource();
    ASSERT_FALSE(HasFatalFailure());
    const std::string dest = at("out"), folder = dest + "/src/d";
    const std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
    ToolRun first = restoreInjected(args, {"utimens", folder, 1, EIO, ""});
    EXPECT_FALSE(E2eRestoredStatus(lineOf(folder))) << E2E_EXPLAIN(first);
    std::ofstream(folder + "/mine") << "the owner's\n";
    const time_t owners = mtimeOf(folder);
    ASSERT_GT(owners, kArchived);
    ToolRun rerun = restore(args);
    EXPECT_EQ(0, rerun.status) << E2E_EXPLAIN(rerun);
    EXPECT_EQ("the owner's\n", E2eReadFile(folder + "/mine"));
    EXPECT_EQ(owners, mtimeOf(folder)) << "the rerun took the owner's folder for older";
}

E2E_WITH_AND_WITHOUT_WRITERS(ItemTimes);

}  // namespace
