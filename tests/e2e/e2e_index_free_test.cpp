// Index-free restores end to end: trees packed as archive files whose buffers interleave in one
// stream (fsr-pack --interleave), restored out of place through fsr-restore --index-free and
// compared with their sources; a stop in the middle keeps every item it reported restored whole.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

TEST_F(IndexFree, StopInTheMiddleKeepsWhatWasReported) {
    makeTree("small", "one", {"--files", "3000", "--size", "1024"});
    makeTree("small", "two", {"--files", "3000", "--size", "1024"});
    packInterleaved(3);
    pid_t pid = E2eStartProgram(
        E2eToolPath("fsr-restore"),
        restoreArgs({"--index-free", "--dest", at("out"), "--source", at("one") + ":2", "--source", at("two") + ":2"}),
        at("host.out"));
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (E2eDirEntries(at("out/one/d0")) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The job is held still while the stop is sent, so that it cannot end before the stop arrives.
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    int held = 0;
    ASSERT_EQ(pid, waitpid(pid, &held, WUNTRACED));
    if (!WIFSTOPPED(held)) GTEST_SKIP() << "the job ended before it could be held";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    ASSERT_EQ(0, kill(pid, SIGCONT));
    const int status = E2eWait(pid, 300);
    const std::string out = E2eReadFile(at("host.out")) + E2eReadFile(at("host.out.err"));
    if (E2eDirEntries(at("out/two/d29")) >= 102) GTEST_SKIP() << "the job ended before the stop arrived";
    EXPECT_EQ(2, status) << out << lastLog();
    EXPECT_NE(std::string::npos, out.find("restore stopped")) << out;
    EXPECT_GT(expectRestoredFilesIntact(at("out/one"), at("one")) + expectRestoredFilesIntact(at("out/two"), at("two")),
              0u)
        << out;
}
