// The host program's summary and exit status: 0 only when every item the job asked for was
// restored and recorded; anything else is told in a line of its own and gives another status.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

class HostSummary : public E2eRestore {
protected:
    // The summary's lines, in order.
    static std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> all;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) all.push_back(l);
        return all;
    }
    static size_t count(const std::string& out, const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    }
};

// Items asked for that the job could not restore: an item no archive file holds, archive files
// whose items never come (pieces without file headers, which the PostgreSQL engine does not
// restore). Neither is a success.
TEST_F(HostSummary, ItemsAskedForButNotRestoredAreToldAndAreNoSuccess) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--item", at("src/d0/f1"), "--item",
                         at("src/d0/not-archived")});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("restore finished with failures")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  not found: " + at("src/d0/not-archived"))) << r.out;
    EXPECT_EQ(E2eReadFile(at("src/d0/f1")), E2eReadFile(at("out/src/d0/f1")));

    ASSERT_EQ(0, ::mkdir(at("pieces").c_str(), 0700));
    std::ofstream(at("piece")) << "piece data\n";
    ToolRun p = E2eRun("fsr-pack", {"--store", at("pieces"), "--pieces", at("piece")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    ToolRun n =
        restore({"--store", at("pieces"), "--app-free", "--app-type", "125", "--db-user", "root", "--dest", at("pg")});
    EXPECT_EQ(1, n.status) << E2E_EXPLAIN(n);
    // Told as never reached, or as failed where the engine gives such items a result line.
    EXPECT_TRUE(n.out.find("  not reached: 1 of the 1 items asked for") != std::string::npos ||
                n.out.find("  items:     0 restored, 0 skipped, 1 failed") != std::string::npos)
        << n.out;
}

TEST_F(HostSummary, AnArchiveFileNotInTheStoreIsTheNamedCause) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--archive-id", "7"});
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("  reason:    archive file 7 is not in the archive store")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("mismatched version")) << r.out;
}

// A results file that cannot be saved (its fsync fails) leaves the job's record in doubt.
TEST_F(HostSummary, AResultsFileThatCouldNotBeSavedIsNoSuccess) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    ToolRun r =
        E2eRunProgramFailingCall(E2eToolPath("fsr-restore"),
                                 restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"}), SYS_fsync, EIO, 600);
    if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "a system call filter cannot be set here";
    EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("  reason:    the results file ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Input/output error")) << r.out;
}

// Archived names reach the terminal only as printable text, and a list cut short says by how much.
TEST_F(HostSummary, FailedItemsAreShownPrintableAndTheRestCounted) {
    const std::string evil = "red\x1b[31mname\x07\r";
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (int i = 0; i < 25; ++i) {
        const std::string name = evil + std::to_string(i);
        std::ofstream(at("src/" + name)) << i;
        // A folder that is not empty where the archive has a file: the item fails.
        ASSERT_TRUE(std::filesystem::create_directories(at("out/src/" + name + "/inside")));
    }
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"}, false);
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ(std::string::npos, r.out.find_first_of("\x1b\x07\r")) << "control bytes reach the terminal";
    EXPECT_NE(std::string::npos, r.out.find("red?[31mname?<CR>")) << r.out;
    EXPECT_EQ(20u, count(r.out, " (failed) [ ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  failed:    ... and 5 more")) << r.out;
}

// A job that cannot work at all says why in one line, before any item's line, and touches nothing.
TEST_F(HostSummary, AJobThatCannotWorkSaysWhyFirst) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    std::ofstream(at("a-file")) << "a file\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"destination is a file", {"--dest", at("a-file"), "--source", at("src") + ":2"}, "is not a folder"},
        {"destination below a file", {"--dest", at("a-file/out"), "--source", at("src") + ":2"}, "is not a folder"},
        {"nothing under the source path",
         {"--dest", at("out"), "--source", at("src/absent") + ":2"},
         "nothing in the archive store lies under the source path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = restore(c.args, false);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        const std::vector<std::string> l = lines(r.out);
        ASSERT_GE(l.size(), 2u) << r.out;
        EXPECT_EQ("restore failed", l[0]);
        EXPECT_EQ(0u, l[1].find("  reason:    ")) << r.out;
        EXPECT_NE(std::string::npos, l[1].find(c.reason)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("  failed:")) << r.out;
    }
    EXPECT_EQ("a file\n", E2eReadFile(at("a-file")));
    EXPECT_NE(0, ::access(at("out").c_str(), F_OK));
    if (geteuid() == 0) {
        ASSERT_TRUE(mountTmpfs("ro", "1m"));
        ASSERT_EQ(0, mount(nullptr, at("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
        ToolRun r = restore({"--dest", at("ro"), "--source", at("src") + ":2"}, false);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find("  reason:    the destination " + at("ro") + " cannot be written"))
            << r.out;
    }
}

// A source path below the archived root restores the items under it and counts only them.
TEST_F(HostSummary, ASubtreeSourceRestoresAndCountsOnlyItsItems) {
    makeTree("small", "src", {"--files", "250"});  // folders d0, d1 and d2 of 100, 100 and 50 files
    pack({at("src")});
    ToolRun r = restore({"--dest", at("out"), "--source", at("src/d1") + ":2"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_NE(std::string::npos, r.out.find("  items:     101 restored, 0 skipped, 0 failed")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
    ToolRun c = compare(at("src/d1"), at("out/src/d1"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
    EXPECT_NE(0, ::access(at("out/src/d0").c_str(), F_OK));
}

// The data line counts the bytes of the items' data written into their files: a sparse file's holes
// are not written (kept as holes or filled with zeros, they are no data), an ACL-only job writes no
// data, an ordinary tree's count is the sum of its files' sizes. Its rates fit the job's time.
TEST_F(HostSummary, TheDataLineCountsTheBytesWritten) {
    ASSERT_TRUE(std::filesystem::create_directories(at("plain/sub")));
    std::ofstream(at("plain/a")) << std::string(100, 'a');
    std::ofstream(at("plain/sub/b")) << std::string(200, 'b');
    std::ofstream(at("plain/sub/c")) << std::string(300, 'c');
    ASSERT_EQ(0, ::symlink("a", at("plain/link").c_str()));
    // 4 KiB of data, a hole of 1 MiB, 4 KiB of data.
    ASSERT_EQ(0, ::mkdir(at("sparse").c_str(), 0755));
    {
        std::ofstream img(at("sparse/img"), std::ios::binary);
        img << std::string(4096, 'x');
        img.seekp((1 << 20) + 4096);
        img << std::string(4096, 'y');
    }
    struct stat st = {};
    ASSERT_EQ(0, ::stat(at("sparse/img").c_str(), &st));
    if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "the file system here keeps no holes";
    // Small files go through the writers, which may write a file apart from its name before they
    // find the name taken: such a file never reaches the destination, and its data is not counted.
    makeTree("small", "many", {"--files", "60"});
    useWriters(3);
    pack({at("plain"), at("sparse"), at("many")});

    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* data;
    } cases[] = {
        {"an ordinary tree", {"--dest", at("out"), "--source", at("plain") + ":2"}, "600 B written in "},
        {"a sparse file kept sparse",
         {"--dest", at("kept"), "--source", at("sparse") + ":2", "--sparse"},
         "8.0 KiB written in "},
        {"a sparse file whose holes are filled with zeros",
         {"--dest", at("filled"), "--source", at("sparse") + ":2"},
         "8.0 KiB written in "},
        {"small files", {"--dest", at("many-out"), "--source", at("many") + ":2"}, nullptr},
        {"small files all kept under --overwrite never",
         {"--dest", at("many-out"), "--source", at("many") + ":2", "--overwrite", "never"},
         "0 B written in "},
        {"ACL-only over the ordinary tree",
         {"--dest", at("out"), "--source", at("plain") + ":2", "--acl-only", "--overwrite", "always"},
         "0 B written in "},
        {"ACL-only over the sparse file",
         {"--dest", at("kept"), "--source", at("sparse") + ":2", "--acl-only", "--overwrite", "always"},
         "0 B written in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = restore(c.args);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const std::string head = "\n  data:      ";
        const size_t pos = r.out.find(head);
        ASSERT_NE(std::string::npos, pos) << r.out;
        const std::string line = r.out.substr(pos + head.size(), r.out.find('\n', pos + 1) - pos - head.size());
        if (c.data)
            EXPECT_EQ(0u, line.find(c.data)) << line;
        else
            EXPECT_NE(0u, line.find("0 B ")) << line;
        // The rates are the job's own figures: items over the job's time as the line shows it.
        unsigned long long restored = 0, skipped = 0, failed = 0;
        const size_t items = r.out.find("  items:     ");
        ASSERT_NE(std::string::npos, items) << r.out;
        ASSERT_EQ(3, sscanf(r.out.c_str() + items, "  items: %llu restored, %llu skipped, %llu failed", &restored,
                            &skipped, &failed));
        double took = 0, perSecond = 0;
        char unit[8] = {};
        const size_t in = line.find(" written in ");
        ASSERT_EQ(2, sscanf(line.c_str() + in, " written in %lf %7s", &took, unit)) << line;
        const double seconds = std::string(unit) == "ms" ? took / 1000 : took;
        if (seconds < 0.1) {
            EXPECT_NE(std::string::npos, line.find("(too short to give rates)")) << line;
        } else {
            const size_t comma = line.find("/s, ");
            ASSERT_NE(std::string::npos, comma) << line;
            ASSERT_EQ(1, sscanf(line.c_str() + comma, "/s, %lf items/s)", &perSecond)) << line;
            const double expected = double(restored + skipped + failed) / seconds;
            EXPECT_GT(perSecond, 0) << line;
            EXPECT_NEAR(expected, perSecond, expected * 0.05 + 0.1) << line;
        }
    }
    ToolRun c = compare(at("plain"), at("out/plain"));
    EXPECT_EQ(0, c.status) << c.out << c.err;
    EXPECT_EQ(E2eReadFile(at("sparse/img")), E2eReadFile(at("filled/sparse/img")));
}

}  // namespace
