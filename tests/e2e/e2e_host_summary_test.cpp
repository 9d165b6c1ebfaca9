// The host program's summary and exit status: 0 only when every item the job asked for was
// restored and recorded; anything else is told in a line of its own and gives another status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "StreamBuilder.h"
#include "acl/AclBlob.h"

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

// A results folder that fills: the items whose lines did not fit were restored all the same, so the
// summary says the results file is incomplete, not that items were not reached.
TEST_F(HostSummary, AResultsFolderThatFillsSaysTheFileIsIncomplete) {
    inPrivateMounts([&] {
        makeTree("small", "src", {"--files", "300"});
        pack({at("src")});
        ASSERT_TRUE(mountTmpfs("res", "16k"));
        std::vector<std::string> args =
            restoreArgs({"--dest", at("out"), "--source", at("src") + ":2", "--log", at("logs")});
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--results") args[i + 1] = at("res/r");
        ToolRun r = E2eRun("fsr-restore", args, 600);
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("  results:   incomplete: ")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("not reached")) << r.out;
        EXPECT_EQ(0, compare(at("src"), at("out/src")).status) << r.out;
        expectBystandersUnchanged({at("res"), at("logs")});
    });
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

// A restored item whose line carries a note (status 15) says so in its detail, in the results file
// and on the summary's noted: line: it was restored, and its detail never begins "Not restored";
// an item that was not restored (one skipped as not older) still says that. The PostgreSQL log list
// leaves out a name with a line feed, which notes the folder and the file of that name.
TEST_F(HostSummary, ARestoredItemsNoteNeverSaysItWasNotRestored) {
    ASSERT_TRUE(std::filesystem::create_directories(at("pg/wal")));
    std::ofstream(at("pg/wal/000000010000000000000001")) << "log\n";
    std::ofstream(at("pg/wal/000000010000000000000002")) << "log\n";
    ASSERT_EQ(0, ::mkdir(at("pg/x\n").c_str(), 0755));
    std::ofstream(at("pg/x\n/control")) << "control\n";
    pack({at("pg")});
    // The PostgreSQL engine restores the source path's items below the destination itself.
    ASSERT_TRUE(std::filesystem::create_directories(at("out/wal")));
    ASSERT_TRUE(E2eWriteWithTime(at("out/wal/000000010000000000000002"), "newer\n", time(nullptr) + 86400));
    ToolRun r = restore({"--dest", at("out"), "--source", at("pg") + ":2", "--app-type", "125", "--log-list"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << E2E_EXPLAIN(r);
    size_t noted = 0;
    for (const std::string& l : lines(r.out)) {
        if (l.compare(0, 13, "  noted:     ") != 0 || l.find("(restored, with a note)") == std::string::npos) continue;
        ++noted;
        EXPECT_EQ(std::string::npos, l.find("Not restored")) << l;
        EXPECT_NE(std::string::npos, l.find("(restored, with a note) [ Note:  The item was restored, but")) << l;
    }
    EXPECT_EQ(2u, noted) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  skipped:   " + at("out/wal/000000010000000000000002") +
                                            " (skipped) [ Not restored:  The item on disk is not older"))
        << r.out;
    const std::string id = std::to_string(jobId);
    std::istringstream file(E2eReadFile(results + "/HB_JobResults/2/0/" + id + "/RestoreResults.txt"));
    size_t notedLines = 0;
    for (std::string l; std::getline(file, l);) {
        if (l.compare(0, 3, "15 ") != 0) continue;
        ++notedLines;
        EXPECT_EQ(std::string::npos, l.find("Not restored")) << l;
    }
    EXPECT_EQ(2u, notedLines);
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

namespace {

class HostStatus : public HostSummary {
protected:
    static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
    // The "items:" line's counts.
    static std::string items(const std::string& out) {
        const size_t at = out.find("  items:     ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }
    // Two archived files, src/blocked and src/free; at the destination a folder that is not empty
    // where the archive has src/blocked, so that this item fails.
    void packBlockedAndFree() {
        ASSERT_TRUE(std::filesystem::create_directories(at("src")));
        std::ofstream(at("src/blocked")) << "archived\n";
        std::ofstream(at("src/free")) << "archived\n";
        pack({at("src")});
        ASSERT_TRUE(std::filesystem::create_directories(at("out/src/blocked/inside")));
    }
    // The injector's reports go in a folder of their own, made before the first job's arguments.
    void SetUp() override {
        HostSummary::SetUp();
        ASSERT_EQ(0, ::mkdir(at("reports").c_str(), 0700));
        jobAreas.push_back(at("reports"));
    }
    // The job of args (restoreArgs' own) with the fault injector preloaded: the first call of family
    // on under fails with err (every later one too when sticky). *injected: how many it failed.
    ToolRun restoreInjected(const std::vector<std::string>& args, const char* family, const std::string& under, int err,
                            bool sticky, long* injected) {
        const std::string report = at("reports/" + std::to_string(jobId));
        std::vector<std::string> all = E2eWithInjector(
            {std::string("FSR_FAULT_CALL=") + family, "FSR_FAULT_UNDER=" + under, "FSR_FAULT_NTH=1",
             "FSR_FAULT_ERRNO=" + std::to_string(err), std::string("FSR_FAULT_STICKY=") + (sticky ? "1" : "0"),
             "FSR_FAULT_REPORT=" + report, E2eToolPath("fsr-restore")});
        all.insert(all.end(), args.begin(), args.end());
        ToolRun r = E2eRunProgram("/usr/bin/env", all, 600);
        expectBystandersUnchanged();
        long calls = 0;
        *injected = -1;
        if (std::sscanf(E2eReadFile(report).c_str(), "calls %ld injected %ld", &calls, injected) != 2) *injected = -1;
        return r;
    }
};

// Items the job was not asked for, or that it restored without a line of their own, are neither
// failed nor "not reached": a distributed restore writes no line for folders (the engine counts
// them), and an index-free stream brings every tree it holds, of which the job asked for one.
TEST_F(HostStatus, ItemsRestoredOrNotAskedForAreNoFailure) {
    makeTree("small", "one", {"--files", "3"});  // src and folder d0: 5 items
    makeTree("small", "two", {"--files", "2"});
    ASSERT_EQ(0, ::mkdir(at("plain").c_str(), 0700));
    ToolRun p = E2eRun("fsr-pack", {"--store", at("plain"), "--archive-id", "1", at("one")});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    ToolRun i =
        E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave", "2", at("one"), at("two")});
    ASSERT_EQ(0, i.status) << i.out << i.err;
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* counts;
    } cases[] = {
        {"distributed restore of a tree with folders",
         {"--store", at("plain"), "--dest", at("dist"), "--source", at("one") + ":2", "--init-options",
          ";#DistributedRestore=\"1\""},
         "  items:     5 restored, 0 skipped, 0 failed"},
        // The other tree's items are said apart as not asked for, neither skipped nor unreached.
        {"index-free stream, one subtree of it asked for",
         {"--index-free", "--dest", at("free"), "--source", at("one") + ":2"},
         "  items:     5 restored, 0 skipped, 0 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = restore(c.args);
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, "restore finished\n")) << r.out;
        EXPECT_TRUE(has(items(r.out), c.counts)) << r.out;
        EXPECT_TRUE(has(items(r.out), " 0 failed")) << r.out;
        EXPECT_FALSE(has(r.out, "not reached")) << r.out;
        EXPECT_FALSE(has(r.out, "  failed:")) << r.out;
    }
    // A mistyped source path beside a good one is named; the tree nobody asked for is not counted.
    ToolRun m =
        restore({"--index-free", "--dest", at("typo"), "--source", at("one") + ":2", "--source", at("onee") + ":2"});
    EXPECT_EQ(1, m.status) << E2E_EXPLAIN(m);
    EXPECT_TRUE(has(m.out, "  not found: " + at("onee"))) << m.out;
    EXPECT_TRUE(has(items(m.out), "  items:     5 restored, 0 skipped, 0 failed")) << m.out;
    EXPECT_FALSE(has(m.out, "not reached")) << m.out;
    // (A distributed restore leaves the folders' times to a later phase of its own.)
    EXPECT_EQ(0, compare(at("one"), at("dist/one"), {"--skip", "mtime"}).status);
    EXPECT_EQ(0, compare(at("one"), at("free/one")).status);
    EXPECT_NE(0, ::access(at("free/two").c_str(), F_OK)) << "a tree the job did not ask for was restored";
}

// A mapping file sends each item where its lines say: it needs no --dest, a line that cannot be
// read or whose source path matches nothing is named, and the exit status says how much was done.
TEST_F(HostStatus, MappingLinesThatCannotActAreNamed) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    const std::string good = "\"" + at("src") + "\",\"" + at("mapped") + "\"\n";
    const std::string typo = "\"" + at("scr") + "\",\"" + at("typo") + "\"\n";
    const struct {
        const char* what;
        std::string map;
        int status;
        const char* told;
        bool restored;  // the tree reached its mapped place
    } cases[] = {
        {"a good line, no --dest", good, 0, "restore finished\n", true},
        {"a line that matches nothing beside a good one", good + typo, 1, "  not found: mapping line 2: ", true},
        {"only a line that matches nothing", typo, 2,
         "  reason:    nothing in the archive store lies under the source path of the mapping file's line 1", false},
        {"a line without quotes", at("src") + "," + at("mapped") + "\n", 2, "  reason:    line 1 of the mapping file ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(at("mapped"), ec);
        std::ofstream(at("map"), std::ios::trunc) << c.map;
        ToolRun r = restore({"--map", at("map")});
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, c.told)) << r.out;
        EXPECT_FALSE(has(r.out, "map file not found")) << r.out;
        EXPECT_EQ(c.restored, compare(at("src"), at("mapped")).status == 0) << r.out;
        EXPECT_NE(0, ::access(at("typo").c_str(), F_OK));
    }
}

// A job in which every item failed is a failed job, not a partial success; one item restored
// beside a failed one keeps it partial.
TEST_F(HostStatus, AJobInWhichEveryItemFailedFails) {
    packBlockedAndFree();
    // Older than the archive: the default policy tries it too.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("out/src/blocked").c_str(), old, 0));
    const struct {
        const char* what;
        std::vector<std::string> items;
        int status;
        const char* head;
        const char* counts;
        const char* policy = "always";
    } cases[] = {
        {"every item failed",
         {at("src/blocked")},
         2,
         "restore failed\n  reason:    every item failed",
         "  items:     0 restored, 0 skipped, 1 failed"},
        {"one failed, one restored",
         {at("src/blocked"), at("src/free")},
         1,
         "restore finished with failures\n",
         "  items:     1 restored, 0 skipped, 1 failed"},
        // A rerun: the restored item is up to date, the other fails again. Partial, not a failure.
        {"one failed, the other up to date",
         {at("src/blocked"), at("src/free")},
         1,
         "restore finished with failures\n  reason:    1 item failed; none was restored, the other 1 was skipped",
         "  items:     0 restored, 1 skipped, 1 failed",
         "newer"},
        // An item named twice is one item asked for.
        {"an item given twice",
         {at("src/blocked"), at("src/free"), at("src/free")},
         1,
         "restore finished with failures\n",
         "  items:     1 restored, 0 skipped, 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", c.policy};
        for (const auto& item : c.items) args.insert(args.end(), {"--item", item});
        ToolRun r = restore(args);
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, c.head)) << r.out;
        EXPECT_TRUE(has(r.out, c.counts)) << r.out;
        EXPECT_FALSE(has(r.out, "not reached")) << r.out;
        EXPECT_FALSE(has(r.out, "every item failed") && c.status != 2) << r.out;
        EXPECT_TRUE(has(r.out, "  failed:    " + at("out/src/blocked"))) << r.out;
    }
}

// A job whose results file could not be made goes on without it: the summary counts what the job
// did by the engine's own counts and says that no results file was written and why, instead of
// taking every item for not reached, or pointing at a results file for the causes.
TEST_F(HostStatus, AJobWithoutItsResultsFileSaysWhatItDid) {
    packBlockedAndFree();
    const struct {
        const char* what;
        std::vector<std::string> items;
        int status;
        const char* head;
        const char* counts;
    } cases[] = {
        {"its items restored", {at("src/free")}, 2, "restore failed\n", "  items:     1 restored, 0 skipped, 0 failed"},
        {"every item failed",
         {at("src/blocked")},
         2,
         "restore failed\n  reason:    every item failed; none was restored (the job wrote no results file: the "
         "causes are in the log)\n",
         "  items:     0 restored, 0 skipped, 1 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> job{"--dest", at("out"), "--source", at("src") + ":2", "--overwrite", "always"};
        for (const auto& item : c.items) job.insert(job.end(), {"--item", item});
        job = restoreArgs(job);
        // The injector refuses the first file made in the job's results folder: its results file.
        long injected = 0;
        ToolRun r = restoreInjected(job, "open-creat", results + "/HB_JobResults/2/0/" + std::to_string(jobId), EACCES,
                                    false, &injected);
        ASSERT_EQ(1, injected) << "the results file was not refused\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(c.status, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, c.head)) << r.out;
        EXPECT_TRUE(has(r.out, c.counts)) << r.out;
        EXPECT_TRUE(has(r.out, "  reason:    the job wrote no results file (it could not be made: ")) << r.out;
        EXPECT_FALSE(has(r.out, "not reached")) << r.out;
        EXPECT_FALSE(has(r.out, "in the results file")) << r.out;
        EXPECT_FALSE(has(r.out, "... and")) << r.out;
        if (c.items[0] == at("src/free")) {
            EXPECT_EQ("archived\n", E2eReadFile(at("out/src/free")));
        }
    }
}

// A restored folder whose own times could not be set is reported failed, and its words say so,
// never that it was restored: a rerun sets them.
TEST_F(HostStatus, AFolderWhoseTimesFailedIsToldInTheWordsOfItsLine) {
    ASSERT_TRUE(std::filesystem::create_directories(at("src/d")));
    std::ofstream(at("src/f")) << "archived\n";
    pack({at("src")});
    const std::vector<std::string> job = restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"});
    long injected = 0;
    ToolRun r = restoreInjected(job, "utimens", at("out/src/d"), EIO, true, &injected);
    ASSERT_GT(injected, 0) << "no time of the folder was refused\n" << E2E_EXPLAIN(r);
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    const auto lines = lastResults();
    const auto it = lines.find(at("out/src/d"));
    ASSERT_NE(lines.end(), it) << E2E_EXPLAIN(r);
    EXPECT_FALSE(E2eRestoredStatus(it->second));
    EXPECT_TRUE(has(r.out, "The folder's times could not be set")) << r.out;
    EXPECT_FALSE(has(r.out, "was restored, but")) << r.out;
    EXPECT_EQ("archived\n", E2eReadFile(at("out/src/f")));
}

// An ACL of more entries than any Linux file system stores, as only a crafted archive carries, is
// refused on its item's line at once, with its size and the bound; the file's data stays.
TEST_F(HostStatus, AnAclLargerThanAnyFileSystemStoresIsRefusedOnItsLine) {
    AclBlob acl;
    acl.hasAccess = true;
    acl.access = {{AclBlob::TAG_USER_OBJ, 6, 0},
                  {AclBlob::TAG_GROUP_OBJ, 4, 0},
                  {AclBlob::TAG_MASK, 6, 0},
                  {AclBlob::TAG_OTHER, 0, 0}};
    for (uint32_t id = 2000; acl.access.size() < 70000; ++id) acl.access.push_back({AclBlob::TAG_USER, 4, id});
    StreamBuilder s(1);
    s.item("/src").header(StreamBuilder::fileHeader("/src", S_IFDIR | 0755)).eof();
    s.item("/src/f").header(StreamBuilder::fileHeader("/src/f", S_IFREG | 0640, 5)).optHeader(acl).data("data\n").eof();
    s.closeAfile();
    ASSERT_TRUE(s.writeTo(at("store")));
    ToolRun r = restore({"--dest", at("out"), "--source", "/src"});
    EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ("data\n", E2eReadFile(at("out/src/f")));
    const auto lines = lastResults();
    const auto it = lines.find(at("out/src/f"));
    ASSERT_NE(lines.end(), it) << E2E_EXPLAIN(r);
    EXPECT_FALSE(E2eRestoredStatus(it->second));
    const std::string line =
        E2eReadFile(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
    EXPECT_TRUE(has(line, "(the access ACL has 70000 entries, more than the 8191 any Linux file system stores)"))
        << line;
    EXPECT_TRUE(has(line, "Its ACL has more entries than any Linux file system stores")) << line;
}

// Two jobs given the same empty results folder: the folder is claimed at once, so the second is
// refused as for a folder that is not empty (a wrong argument), never half-made. The moment between
// the first job's look and its claim is made to fall to the other job by a claim that finds the
// "jobs" folder already there; two real jobs started together end one way or the other, never with
// another failure.
TEST_F(HostStatus, TwoJobsGivenTheSameEmptyResultsFolderAreTheFirstAndARefusal) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    const std::string notEmpty = "exists and is not empty: give a new or empty folder";
    ASSERT_EQ(0, ::mkdir(at("shared").c_str(), 0700));
    std::vector<std::string> args = restoreArgs({"--dest", at("raced"), "--source", at("src") + ":2"});
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--results") args[i + 1] = at("shared");
    ToolRun r = E2eRunProgramFailingCall(E2eToolPath("fsr-restore"), args, SYS_mkdirat, EEXIST, 600);
    if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "a system call filter cannot be set here";
    EXPECT_EQ(3, r.status) << E2E_EXPLAIN(r);
    EXPECT_TRUE(has(r.err, notEmpty)) << r.err;
    EXPECT_FALSE(has(r.err, "File exists")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(at("shared"))) << "the refused job left something in the folder";

    ASSERT_EQ(0, ::mkdir(at("both").c_str(), 0700));
    pid_t jobs[2];
    for (int n = 0; n < 2; ++n) {
        std::vector<std::string> a =
            restoreArgs({"--dest", at("out" + std::to_string(n)), "--source", at("src") + ":2"});
        for (size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == "--results") a[i + 1] = at("both");
        jobs[n] = E2eStartProgram(E2eToolPath("fsr-restore"), a, at("job" + std::to_string(n) + ".out"));
        ASSERT_GT(jobs[n], 0);
    }
    int statuses[2] = {E2eWait(jobs[0], 300), E2eWait(jobs[1], 300)};
    expectBystandersUnchanged({at("job0.out"), at("job0.out.err"), at("job1.out"), at("job1.out.err"), at("both")});
    std::sort(statuses, statuses + 2);
    EXPECT_EQ(0, statuses[0]);
    EXPECT_EQ(3, statuses[1]);
    const std::string errs = E2eReadFile(at("job0.out.err")) + E2eReadFile(at("job1.out.err"));
    EXPECT_TRUE(has(errs, notEmpty)) << errs;
}

// A stop signal that comes while the host is still preparing the job (held there by the seam
// [Host] nHoldWhilePreparing, whose log line the test waits for) stops it as a stop at any later
// point does: status 2, "restore stopped" with the signal, and nothing changed: no destination
// made, no item restored, no results file.
TEST_F(HostStatus, AStopWhileTheJobIsPreparedStopsItAsAnyStopDoes) {
    makeTree("small", "src", {"--files", "3"});
    pack({at("src")});
    std::ofstream(at("settings"), std::ios::app) << "[Host]\nnHoldWhilePreparing=1\n";
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        const std::string out = at("prepared-" + name + ".out");
        pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                    restoreArgs({"--dest", at("out"), "--source", at("src") + ":2"}, false), out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(E2eAwaitText(results + "/hbcl.log", "The host holds while preparing the job", pid))
            << "the host never held while preparing\n"
            << E2eReadFile(out) << E2eReadFile(out + ".err");
        ASSERT_EQ(0, kill(pid, sig));
        const int status = E2eWait(pid, 300);
        expectBystandersUnchanged({out, out + ".err"});
        const std::string text = E2eReadFile(out);
        EXPECT_EQ(2, status) << text << E2eReadFile(out + ".err");
        EXPECT_TRUE(has(text, "restore stopped\n  reason:    stopped by " + name + " while the job was being prepared"))
            << text;
        EXPECT_FALSE(std::filesystem::exists(at("out"))) << "the stopped job made its destination";
        EXPECT_TRUE(E2eResults(results, jobId).empty());
    }
}

// Ctrl-C stops a job in order wherever it is, as SIGTERM does: while thousands of seek requests
// flow (one snapshot-source request per item, each a round of the session's receive loop; the
// restore head has stopped taking more for now) and on a stalled stream. The stream holds before
// the last items in either case, so the job cannot end before the signal; in the first the hold
// comes early enough that the seeks behind it fill the restore head however fast it streamed
// until then (more than its 4,096 pending seeks and 16 waiting requests are left).
TEST_F(HostStatus, CtrlCStopsTheJobWhileRequestsFlowAndOnAStalledStream) {
    makeTree("small", "src", {"--files", "6000", "--size", "64"});
    pack({at("src")});
    const struct {
        const char* what;
        unsigned holdAfter;
        const char* awaited;  // the job's log line the signal waits for
    } cases[] = {
        {"while thousands of seek requests flow", 100, "The restore head takes no more requests for now"},
        {"on a stalled stream", 10, "The restore head holds the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        holdStreamAfter(c.holdAfter);
        const std::string out = at("ctrl-c-" + std::to_string(jobId + 1) + ".out");
        pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                    restoreArgs({"--dest", at("out-" + std::to_string(jobId + 1)), "--source",
                                                 at("src") + ":2", "--seek-form", "snap"}),
                                    out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(E2eAwaitText(results + "/hbcl.log", c.awaited, pid))
            << "the job never got there\n"
            << E2eReadFile(out) << E2eReadFile(out + ".err");
        ASSERT_EQ(0, kill(pid, SIGINT));
        const int status = E2eWait(pid, 300);
        expectBystandersUnchanged({out, out + ".err"});
        const std::string text = E2eReadFile(out);
        EXPECT_EQ(2, status) << text << E2eReadFile(out + ".err");
        EXPECT_TRUE(has(text, "restore stopped\n  reason:    stopped by SIGINT\n")) << text;
        EXPECT_TRUE(has(E2eReadFile(out + ".err"), "fsr-restore: stopping the job (SIGINT)"));
    }
}

// What stopped or failed a job is said in the words of the user and the disk; the engine's and the
// controller's own text stays in the log and on the controller's line, which is in words too. The
// item a stop cut says so, on the main engine as on the index-free one.
TEST_F(HostStatus, TheReasonSaysWhatHappenedInTheUsersWords) {
    makeTree("small", "src", {"--files", "40", "--size", "1024"});
    pack({at("src")});
    holdStreamAfter(10);
    const struct {
        const char* what;
        int signal;  // 0: none, the job waits out its time-out
        const char* reason;
        const char* alsoSaid;
    } cases[] = {
        {"SIGTERM", SIGTERM, "  reason:    stopped by SIGTERM\n", "The job was stopped before the item was whole."},
        {"SIGINT (Ctrl-C)", SIGINT, "  reason:    stopped by SIGINT\n",
         "The job was stopped before the item was whole."},
        {"the time-out", 0, "  reason:    no answer from the engine in 1 s",
         "  controller: no answer from the engine: the controller waited for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = at(std::string("host-") + std::to_string(jobId + 1) + ".out");
        std::vector<std::string> args{"--dest", at("out"), "--source", at("src") + ":2"};
        if (!c.signal) args.insert(args.end(), {"--timeout", "1"});
        pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"), restoreArgs(args), out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(awaitHold(pid)) << "the job's stream never held";
        if (c.signal) {
            ASSERT_EQ(0, kill(pid, c.signal));
        }
        const int status = E2eWait(pid, 300);
        expectBystandersUnchanged({out, out + ".err"});
        const std::string text = E2eReadFile(out);
        EXPECT_EQ(2, status) << text << E2eReadFile(out + ".err");
        EXPECT_TRUE(has(text, c.reason)) << text;
        EXPECT_TRUE(has(text, c.alsoSaid)) << text;
        EXPECT_FALSE(has(text, "connection closed")) << text;
        EXPECT_FALSE(has(text, "waiting for answer")) << text;
    }
    if (geteuid() != 0) return;
    holdStreamAfter(0);
    inPrivateMounts([&] {
        makeTree("small", "big", {"--files", "300", "--size", "16384"});  // about 5 MiB
        pack({at("big")});
        ASSERT_TRUE(mountTmpfs("full", "2m")) << "cannot mount a tmpfs";
        ToolRun r = restore({"--dest", at("full"), "--source", at("big") + ":2"});
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(has(r.out, "restore failed\n  reason:    the destination is full (" + at("full") + ")\n")) << r.out;
    });
}

}  // namespace
