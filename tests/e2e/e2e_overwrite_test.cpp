// Each overwrite policy of the host program against a destination that already holds the tree:
// some files changed since (older or newer than the archived copy), one removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "E2eRestoreFixture.h"
#include "StreamBuilder.h"

namespace {

const time_t kLongAgo = 946684800;  // 2000-01-01: older than the archived copies
const time_t kFuture = 4102444800;  // 2100-01-01: newer than the archived copies

class Overwrite : public E2eRestore {
protected:
    // An exact copy of the packed tree at out/src, then changed: docs/readme.txt older,
    // docs/script.sh newer than the archive, data/odd-size.bin removed.
    void prepareExistingTree() {
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        ASSERT_EQ(0, ::mkdir(at("out").c_str(), 0755));
        ToolRun cp = E2eRunProgram("/bin/cp", {"-a", at("src"), at("out/src")});
        ASSERT_EQ(0, cp.status) << cp.err;
        ASSERT_TRUE(E2eWriteWithTime(at("out/src/docs/readme.txt"), "changed, older\n", kLongAgo));
        ASSERT_TRUE(E2eWriteWithTime(at("out/src/docs/script.sh"), "changed, newer\n", kFuture));
        ASSERT_EQ(0, ::unlink(at("out/src/data/odd-size.bin").c_str()));
    }
    std::string original(const std::string& rel) { return E2eReadFile(at("src/" + rel)); }
    std::string restored(const std::string& rel) { return E2eReadFile(at("out/src/" + rel)); }
    bool exists(const std::string& rel) { return ::access(at("out/src/" + rel).c_str(), F_OK) == 0; }
};

TEST_F(Overwrite, EachPolicyDecidesPerItem) {
    struct Case {
        const char* policy;
        bool olderReplaced;    // the file changed to an older time gets the archived copy
        bool newerReplaced;    // the file changed to a newer time gets the archived copy
        bool missingRestored;  // the removed file comes back
    } cases[] = {
        {"always", true, true, true},
        {"newer", true, false, true},
        {"never", false, false, true},
        {"existing", true, true, false},
    };
    makeTree("sample", "src");
    pack({at("src")});
    for (unsigned writers : kWriterCounts)
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string("policy ") + k.policy + ", " + writersTrace(writers));
            useWriters(writers);
            prepareExistingTree();
            if (HasFatalFailure()) return;
            ToolRun r =
                restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse", "--overwrite", k.policy});
            // Skipped items are not failures.
            ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
            EXPECT_EQ(k.olderReplaced, restored("docs/readme.txt") == original("docs/readme.txt"));
            EXPECT_EQ(k.newerReplaced, restored("docs/script.sh") == original("docs/script.sh"));
            EXPECT_EQ(k.missingRestored, exists("data/odd-size.bin"));
            if (k.missingRestored) {
                EXPECT_EQ(original("data/odd-size.bin"), restored("data/odd-size.bin"));
            }
            // Untouched items are equal to the source whatever the policy.
            ToolRun c = compare(at("src"), at("out/src"), {"--only", "links", "--only", "meta", "--only", "special"});
            EXPECT_EQ(0, c.status) << c.out << c.err;
        }
}

// Under "never" every item kept as it was says so in its result line, whoever wrote it: the
// pipeline thread or a small-file writer.
TEST_F(Overwrite, EveryItemNeverOverwrittenSaysWhyItWasSkipped) {
    makeTree("small", "src", {"--files", "40", "--size", "512"});
    pack({at("src")});
    ASSERT_EQ(0, restore({"--dest", at("out"), "--source", at("src") + ":2"}).status);
    for (unsigned writers : kWriterCounts) {
        SCOPED_TRACE(writersTrace(writers));
        useWriters(writers);
        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "never"}, false);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        std::ifstream in(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
        size_t skipped = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 2, "4 ") != 0) continue;
            ++skipped;
            EXPECT_NE(std::string::npos, line.find("It exists there, and the job does not overwrite existing items."))
                << line;
        }
        EXPECT_EQ(40u, skipped) << r.out;
    }
}

}  // namespace

namespace {

// An item that cannot be restored makes the job a partial success: exit status 1, the item named
// in the summary, every other item restored.
TEST_F(Overwrite, AnItemThatFailsMakesThePartialSuccessStatus) {
    makeTree("sample", "src");
    pack({at("src")});
    // A folder that is not empty where the archive has a regular file: it cannot be replaced.
    ASSERT_TRUE(std::filesystem::create_directories(at("out/src/docs/readme.txt/inside")));
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--sparse", "--overwrite", "always"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore finished with failures")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("docs/readme.txt")) << r.out;
    ToolRun c = compare(at("src"), at("out/src"), {"--only", "data", "--only", "links", "--only", "meta"});
    EXPECT_EQ(0, c.status) << c.out << c.err;
}

// A symbolic link that replaces a folder under unconditional overwrite takes the folder with
// everything below it, but never what another file system mounted there holds: the item fails
// with that cause and the folder keeps everything.
TEST_F(Overwrite, ALinkReplacingAFolderNeverEmptiesAFileSystemMountedInIt) {
    inPrivateMounts([&] {
        StreamBuilder s(1);
        s.item("/src/name").header(StreamBuilder::fileHeader("/src/name", S_IFLNK | 0777, 6)).data("target").eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(at("store")));
        struct Case {
            const char* mountAt;  // below the destination; "" for none
        } cases[] = {{""}, {"name"}, {"name/deep"}};
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("mount at ") + c.mountAt);
            const std::string dest = "out" + std::to_string(++n);
            ASSERT_EQ(0, ::mkdir(at(dest).c_str(), 0755));
            const std::string mountAt = dest + "/" + c.mountAt;
            if (*c.mountAt) {
                std::error_code ec;
                std::filesystem::create_directories(std::filesystem::path(at(mountAt)).parent_path(), ec);
                ASSERT_FALSE(ec) << ec.message();
                ASSERT_TRUE(mountTmpfs(mountAt, "1m"));
            }
            ASSERT_TRUE(std::filesystem::create_directories(at(dest + "/name/deep/inner")));
            std::ofstream(at(dest + "/name/own.txt")) << "own\n";
            std::ofstream(at(dest + "/name/deep/inner/mounted.txt")) << "mounted\n";

            ToolRun r = restore({"--dest", at(dest), "--source", "/src:1", "--overwrite", "always"});
            if (!*c.mountAt) {
                EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
                EXPECT_TRUE(FsrIsLinkTo(at(dest + "/name"), "target"));
                continue;
            }
            EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, r.out.find("Another file system is mounted in the folder at its name"))
                << r.out;
            EXPECT_TRUE(FsrHasKind(at(dest + "/name"), S_IFDIR));
            EXPECT_EQ("mounted\n", E2eReadFile(at(dest + "/name/deep/inner/mounted.txt")));
            EXPECT_EQ("own\n", E2eReadFile(at(dest + "/name/own.txt")));
        }
    });
}

// A folder already at an item's name is its owner's: under a policy that keeps what it finds
// (never; newer where the folder is not older than the archived one) the restore descends into it
// but leaves its owner, mode and times as they were; a policy that replaces gives it the archive's.
TEST_F(Overwrite, AFolderThePolicyKeepsKeepsItsOwnerModeAndTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another owner need root";
    const time_t kArchived = 1500000000;
    ASSERT_TRUE(std::filesystem::create_directories(at("src/docs/sub")));
    std::ofstream(at("src/docs/a.txt")) << "archived a\n";
    std::ofstream(at("src/docs/sub/b.txt")) << "archived b\n";
    ASSERT_EQ(0, ::chmod(at("src/docs").c_str(), 0755));
    const struct timespec archivedTimes[2] = {{kArchived, 0}, {kArchived, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/docs").c_str(), archivedTimes, 0));
    pack({at("src")});
    struct Case {
        const char* policy;
        time_t folderTime;  // of the folder found at docs
        bool kept;
    } cases[] = {
        {"never", kLongAgo, true},
        {"newer", kFuture, true},
        {"newer", kLongAgo, false},
        {"always", kFuture, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.policy) + (k.folderTime == kFuture ? ", folder newer" : ", folder older"));
        std::error_code ec;
        std::filesystem::remove_all(at("out"), ec);
        // The folder as its owner has it: another user's, private, with a.txt and an empty sub.
        ASSERT_TRUE(std::filesystem::create_directories(at("out/src/docs/sub")));
        std::ofstream(at("out/src/docs/a.txt")) << "local a\n";
        ASSERT_EQ(0, ::chown(at("out/src/docs").c_str(), 4321, 4321));
        ASSERT_EQ(0, ::chmod(at("out/src/docs").c_str(), 0700));
        const struct timespec found[2] = {{k.folderTime, 0}, {k.folderTime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("out/src/docs").c_str(), found, 0));

        ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", k.policy});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(at("out/src/docs").c_str(), &st));
        EXPECT_EQ(k.kept ? 4321u : 0u, st.st_uid);
        EXPECT_EQ(k.kept ? 4321u : 0u, st.st_gid);
        EXPECT_TRUE(FsrHasMode(at("out/src/docs"), k.kept ? 0700u : 0755u));
        EXPECT_EQ(k.kept ? k.folderTime : kArchived, st.st_mtime);
        // The restore went on below it as the policy says.
        EXPECT_EQ("archived b\n", E2eReadFile(at("out/src/docs/sub/b.txt")));
        // a.txt on disk is as new as the archived one: only "always" replaces it.
        EXPECT_EQ(std::string(std::string(k.policy) == "always" ? "archived a\n" : "local a\n"),
                  E2eReadFile(at("out/src/docs/a.txt")));
    }
}

TEST(HostProgram, WrongArgumentsAndAMissingStoreAreTold) {
    std::string why;
    if (!E2eToolsRunnable(&why)) GTEST_SKIP() << why;
    EXPECT_EQ(0, E2eRun("fsr-restore", {"--help"}).status);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                                {"--store"},
                                                {"--store", "/tmp", "--overwrite", "sometimes"},
                                                {"--store", "/tmp", "--dest", "relative"},
                                                {"--store", "/tmp", "--strip", "x"},
                                                {"--colour"}}) {
        ToolRun r = E2eRun("fsr-restore", bad);
        EXPECT_EQ(3, r.status) << r.err;
    }
    ToolRun r = E2eRun("fsr-restore", {"--store", "/nonexistent/store", "--results", "/tmp/fsr-no-store-results"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.out.find("  reason:    cannot read the archive store")) << r.out << r.err;
    std::error_code ec;
    std::filesystem::remove_all("/tmp/fsr-no-store-results", ec);
}

}  // namespace
