// Index-free restores end to end: trees packed as archive files whose buffers interleave in one
// stream (fsr-pack --interleave), restored out of place through fsr-restore --index-free and
// compared with their sources; a stop in the middle keeps every item it reported restored whole;
// a stream cut by a damaged or missing chunk fails the items it cut, keeps what was at their names
// and counts the items it never reached.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "E2eRestoreFixture.h"

class IndexFree : public E2eRestore {
protected:
    // Packs both trees interleaved in `chunks` chunks; fsr-pack's report.
    std::string packInterleaved(unsigned chunks) {
        ToolRun r = E2eRun("fsr-pack", {"--store", at("store"), "--archive-id", "1", "--interleave",
                                        std::to_string(chunks), at("one"), at("two")});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out;
    }
};

// A 3,000,000-byte file that spans the stream's chunks is written over an older file while the
// stream is cut in its middle: the item fails, named with the archive file and where it could not
// be read, the older file keeps its content, the rest of the item in a later chunk completes
// nothing, and the summary counts the items after the cut that never came; without item indexes
// for the stream, it says that their number is not known. The job fails.
TEST_F(IndexFree, AStreamCutInAnItemFailsItKeepsTheOlderFileAndCountsWhatNeverCame) {
    struct Case {
        const char* what;
        unsigned chunks;
        int damaged;                                     // the chunk damaged
        std::function<void(const std::string&)> damage;  // given its archive file
        const char* cause;  // in the big file's result line (followed by the damaged chunk's id when it was read)
        bool counted;       // the members' item indexes are kept
    };
    const auto cut = [](const std::string& f) {
        struct stat st;
        ASSERT_EQ(0, ::stat(f.c_str(), &st));
        ASSERT_EQ(0, ::truncate(f.c_str(), st.st_size / 2));
    };
    const Case cases[] = {
        {"a chunk cut short", 2, 1, cut, "could not be read from the archive. (archive file ", true},
        {"a record that fails its check", 2, 1,
         [](const std::string& f) {
             struct stat st;
             ASSERT_EQ(0, ::stat(f.c_str(), &st));
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(st.st_size / 2);
             io.write("damaged damaged damaged", 23);
         },
         "could not be read from the archive. (archive file ", true},
        {"a chunk that cannot be opened", 3, 2, [](const std::string& f) { std::ofstream(f) << "garbage"; },
         "could not be read from the archive. (chunk 2 never came)", true},
        {"a chunk cut short, no item indexes", 2, 1, cut, "could not be read from the archive. (archive file ", false},
    };
    ASSERT_EQ(0, ::mkdir(at("one").c_str(), 0755));
    {
        std::string big(3000000, '\0');
        uint32_t x = 12345;
        for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        std::ofstream(at("one/big"), std::ios::binary) << big;
    }
    makeTree("small", "two", {"--files", "20", "--size", "1000"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const char* d : {"out", "store"}) std::filesystem::remove_all(at(d), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        packInterleaved(c.chunks);
        const std::string id = E2eChunkFileId(E2eReadFile(at("store/interleave.plan")), c.damaged);
        ASSERT_FALSE(id.empty());
        c.damage(at("store/afile_" + id + ".fsra"));
        for (const char* member : {"store/afile_1.fsri", "store/afile_2.fsri"}) {
            if (!c.counted) {
                ASSERT_EQ(0, ::unlink(at(member).c_str()));
            }
        }
        std::filesystem::create_directories(at("out/one"));
        std::ofstream(at("out/one/big")) << "older content";
        ToolRun r = restore({"--index-free", "--dest", at("out"), "--source", at("one") + ":2", "--source",
                             at("two") + ":2", "--overwrite", "always"});
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(E2eReadFile(at("out/one/big")) == "older content");
        const std::map<std::string, int> lines = lastResults();
        auto big = lines.find(at("out/one/big"));
        ASSERT_NE(big, lines.end()) << r.out;
        EXPECT_FALSE(E2eRestoredStatus(big->second)) << r.out;
        const size_t line =
            r.out.find("failed:    " + at("out/one/big") + " (failed: it could not be read from the archive) ");
        ASSERT_NE(line, std::string::npos) << r.out;
        const std::string cause = c.cause + (c.damaged == 1 ? id : std::string());
        EXPECT_NE(r.out.find(cause, line), std::string::npos) << r.out;
        if (c.counted) {
            // Every item of the two trees has a result line or is counted as never reached.
            const std::string mark = "  not reached: ";
            const size_t nr = r.out.find(mark);
            ASSERT_NE(nr, std::string::npos) << r.out;
            unsigned long missing = 0, asked = 0;
            ASSERT_EQ(2, std::sscanf(r.out.c_str() + nr + mark.size(), "%lu of the %lu", &missing, &asked)) << r.out;
            EXPECT_EQ(missing + lines.size(), asked) << r.out;
            EXPECT_GT(missing, 0u) << r.out;
        } else {
            EXPECT_NE(r.out.find("  not reached: not known"), std::string::npos) << r.out;
        }
        EXPECT_GT(expectRestoredFilesIntact(at("out/two"), at("two")), 0u) << r.out;
    }
}

TEST_F(IndexFree, InterleavedTreesRestoreEqualToTheirSources) {
    struct Case {
        unsigned chunks;
        bool oneEndsFirst;  // the sample tree's archive file ends in an earlier chunk
    };
    makeTree("small", "one", {"--files", "250", "--size", "3000"});
    makeTree("sample", "two");  // every item kind, hard links and a long path among them
    // A symbolic link under several names in each: its further names wait for the link's own
    // close while items of the other archive file end.
    for (const char* tree : {"one", "two"}) {
        ASSERT_EQ(0, ::symlink("nowhere", at(std::string(tree) + "/hlsym").c_str()));
        ASSERT_EQ(0, ::link(at(std::string(tree) + "/hlsym").c_str(), at(std::string(tree) + "/hlsym-2").c_str()));
    }
    for (const Case& c : {Case{1, false}, Case{4, true}}) {
        SCOPED_TRACE(c.chunks);
        std::error_code ec;
        for (const char* d : {"out", "store"}) std::filesystem::remove_all(at(d), ec);
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        const std::string plan = packInterleaved(c.chunks);
        if (c.oneEndsFirst) {
            // Archive file 2 (the sample tree) ends in a chunk before archive file 1.
            const size_t two = plan.find("archive file 2 ends"), one = plan.find("archive file 1 ends");
            ASSERT_NE(std::string::npos, two) << plan;
            ASSERT_NE(std::string::npos, one) << plan;
            EXPECT_LT(plan.rfind("chunk", two), plan.rfind("chunk", one)) << plan;
        }
        ToolRun r = restore({"--index-free", "--dest", at("out"), "--source", at("one") + ":2", "--source",
                             at("two") + ":2", "--sparse"});
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find(" 0 failed")) << r.out;
        for (const char* tree : {"one", "two"}) {
            ToolRun cmp = compare(at(tree), at(std::string("out/") + tree));
            EXPECT_EQ(0, cmp.status) << tree << "\n" << cmp.out << cmp.err;
        }
    }
}

// Stopped while the first chunk's stream holds inside an item: the job cannot have ended before
// the stop, what it reported restored is whole, and the item it cut says that the job was stopped.
TEST_F(IndexFree, StopInTheMiddleKeepsWhatWasReported) {
    makeTree("small", "one", {"--files", "150", "--size", "1024"});
    makeTree("small", "two", {"--files", "150", "--size", "1024"});
    packInterleaved(3);
    holdStreamAfter(60);
    pid_t pid = E2eStartProgram(
        E2eToolPath("fsr-restore"),
        restoreArgs({"--index-free", "--dest", at("out"), "--source", at("one") + ":2", "--source", at("two") + ":2"}),
        at("host.out"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    const int status = E2eWait(pid, 300);
    expectBystandersUnchanged({at("host.out"), at("host.out.err")});
    const std::string out = E2eReadFile(at("host.out")) + E2eReadFile(at("host.out.err"));
    EXPECT_EQ(2, status) << out << lastLog();
    EXPECT_NE(std::string::npos, out.find("restore stopped")) << out;
    // The stop ended the job: nothing opened after it waited for a stream that never came.
    EXPECT_EQ(std::string::npos, out.find("no answer")) << out;
    EXPECT_NE(0, ::access(at("out/two/d1").c_str(), F_OK)) << "the job went past the place it was held at";
    EXPECT_GT(expectRestoredFilesIntact(at("out/one"), at("one")) + expectRestoredFilesIntact(at("out/two"), at("two")),
              0u)
        << out;
    // The item the stop cut says so, never that a write failed.
    EXPECT_NE(std::string::npos, out.find("The job was stopped before the item was whole.")) << out;
    EXPECT_EQ(std::string::npos, out.find("Write error")) << out;
}

// Two large files, one in each archive file, whose records the stream deals out in turn: both are
// open when the destination fills up. The full disk ends both, and each one's line says so; none
// is named a write error, and neither is left at its name.
TEST_F(IndexFree, AFullDiskNamesTheFullDiskForEveryItemItEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    inPrivateMounts([&] {
        for (const char* tree : {"one", "two"}) {
            ASSERT_EQ(0, ::mkdir(at(tree).c_str(), 0755));
            std::string big(3000000, '\0');
            uint32_t x = tree[0];
            for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
            std::ofstream(at(std::string(tree) + "/big"), std::ios::binary) << big;
        }
        packInterleaved(1);
        ASSERT_TRUE(mountTmpfs("full", "2m")) << "cannot mount a tmpfs";
        ToolRun r =
            restore({"--index-free", "--dest", at("full"), "--source", at("one") + ":2", "--source", at("two") + ":2"});
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.out.find("Write error")) << r.out;
        const std::map<std::string, int> lines = lastResults();
        for (const char* tree : {"one", "two"}) {
            SCOPED_TRACE(tree);
            const std::string name = at(std::string("full/") + tree + "/big");
            auto line = lines.find(name);
            ASSERT_NE(line, lines.end()) << r.out;
            EXPECT_FALSE(E2eRestoredStatus(line->second)) << r.out;
            const size_t failed = r.out.find("failed:    " + name + " ");
            ASSERT_NE(std::string::npos, failed) << r.out;
            const std::string shown = r.out.substr(failed, r.out.find('\n', failed) - failed);
            EXPECT_NE(std::string::npos, shown.find("The destination file system is full.")) << r.out;
            EXPECT_NE(0, ::access(name.c_str(), F_OK)) << "the cut item was left at its name";
        }
    });
}
