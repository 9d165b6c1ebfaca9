// What a job could not finish, a rerun under the default overwrite rule finishes: a folder whose
// extended attribute or default ACL the destination refused for a cause that may pass (an I/O
// error, a full disk, an append-only flag) is reported failed and left older than its archived
// copy. Faults come from the preloaded injector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrFd.h"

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
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env{
            "LD_PRELOAD=" + std::string(FSR_BINARY_DIR) + "/tests/libs/libfsr_fault_inject.so",
            // The injector comes before the sanitizer's runtime in the list of libraries.
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
            "FSR_FAULT_CALL=" + f.call, "FSR_FAULT_UNDER=" + f.under, "FSR_FAULT_NTH=" + std::to_string(f.nth),
            "FSR_FAULT_ERRNO=" + std::to_string(f.err)};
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
    long nth;  // the folder's setxattr calls: 1 its default ACL, 2 its attribute
    int err;
    bool passes;  // a rerun may get another answer: the folder is left older for it
};
const AttrCase kAttrCases[] = {
    {"default ACL, EIO", 1, EIO, true},       {"attribute, EIO", 2, EIO, true},
    {"default ACL, ENOSPC", 1, ENOSPC, true}, {"attribute, ENOSPC", 2, ENOSPC, true},
    {"default ACL, EPERM", 1, EPERM, false},  {"attribute, EPERM", 2, EPERM, false},
};

TEST_F(FolderAttributes, ARefusalIsTheFoldersFailureAndARerunFinishesWhatMayPass) {
    if (geteuid() != 0) GTEST_SKIP() << "the default ACL names another user";
    makeSource();
    int round = 0;
    for (const AttrCase& c : kAttrCases) {
        SCOPED_TRACE(c.what);
        const std::string dest = at("out" + std::to_string(round++)), folder = dest + "/src/d";
        const std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        ToolRun first = restoreInjected(args, {"setxattr", dest, c.nth, c.err, ""});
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

}  // namespace
