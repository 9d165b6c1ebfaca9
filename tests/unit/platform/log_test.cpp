/*
 * Drives the log writer through a real file: messages go in through the FSR_LOG macro, the
 * writer's own call and the older debug classes, then the file is read back and matched line by
 * line. Settings file, directory override and level are set through static calls and outlast a
 * single test, so the fixture puts them in a known state before each one. Tests that write from
 * threads or a child process wait for these to end before they read, since the line counts are
 * exact.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FsrScratch.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvDebug.h"

namespace {

class LogTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the next line names it as the settings file.
        std::ofstream(dir_ + "/settings.ini") << "[EventManager]\ndEVLOGDIR=" << dir_ << "\nnLOGLEVEL=1\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings.ini");
        // An empty directory and level -2 mean no override: the values from the settings file
        // apply, here dir_ and level 1.
        CLogWriterInterface::setLogDirectory("");
        CLogWriterInterface::setLevel(-2);
    }
    void TearDown() override {
        HBPlatformInfo::setSettingsFile("");
        CLogWriterInterface::setLevel(-2);
    }
    // A file that does not exist gives an empty list, not a failure, so a test can also check that
    // nothing was logged in a place.
    std::vector<std::string> lines(const std::string& name = "hbcl.log") {
        std::ifstream in(dir_ + "/" + name);
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    std::string dir_;
};

// A plain function with a fixed signature, because a test looks for exactly "logAt(int, const
// char*):" in the line. The text goes through "%s" and is never taken as a format itself.
void logAt(int level, const char* text) { FSR_LOG(level, "%s", text); }

// A message is written when its level is not above the limit. With 1 from the settings, -1, 0 and
// 1 pass and 2 is dropped; after setLevel(-1) only the error passes, which makes four lines.
TEST_F(LogTest, LevelFromSettingsAndErrorsAlwaysWritten) {
    EXPECT_EQ(CLogWriterInterface::logFilePath(), dir_ + "/hbcl.log");
    logAt(-1, "error line");
    logAt(0, "normal line");
    logAt(1, "detail one");
    logAt(2, "detail two");
    CLogWriterInterface::setLevel(-1);  // errors only
    logAt(0, "hidden normal");
    logAt(-1, "second error");
    auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_NE(l[0].find("error line"), std::string::npos);
    EXPECT_NE(l[1].find("normal line"), std::string::npos);
    EXPECT_NE(l[2].find("detail one"), std::string::npos);
    EXPECT_NE(l[3].find("second error"), std::string::npos);
    // The calling function's signature and line are in the line.
    EXPECT_NE(l[0].find("logAt(int, const char*):"), std::string::npos) << l[0];
    // After date and time come process id, thread id, job id 0 and level -1.
    EXPECT_TRUE(std::regex_search(l[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \d+ 0 -1 )"))) << l[0];
}

TEST_F(LogTest, JobIdLineBreaksAndLongMessages) {
    // Line breaks inside an argument come out as visible marks, so one message stays one line for
    // whoever reads the log by lines.
    CLogWriterInterface::instance().write(0, "F::g()", 7, 4242, 0, "name [%s]", "a\nb\rc");
    std::string big(10000, 'x');
    CLogWriterInterface::instance().write(0, "F::g()", 8, 4242, 0, "%s", big.c_str());
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find(" 4242 0 F::g():7 name [a<LF>b<CR>c]"), std::string::npos) << l[0];
    // 10000 characters are cut to a line below 4500, prefix included, and the cut is marked by the
    // closing dots.
    EXPECT_LT(l[1].size(), 4500u);
    EXPECT_EQ(l[1].substr(l[1].size() - 3), "...");
}

TEST_F(LogTest, DirectoryFollowsSettingsAndOverride) {
    std::string other = dir_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    CLogWriterInterface::setLogDirectory(other);
    logAt(-1, "to override");
    // With the override gone the directory comes from the settings again, and a change made there
    // must count for the very next line.
    CLogWriterInterface::setLogDirectory("");
    HBPlatformInfo info;
    ASSERT_EQ(info.setString("EventManager", "dEVLOGDIR", (dir_ + "/other").c_str()), 1);
    logAt(-1, "to settings");
    EXPECT_EQ(lines().size(), 0u);
    EXPECT_EQ(lines("other/hbcl.log").size(), 2u);
}

TEST_F(LogTest, RemovedLogFileIsMadeAgain) {
    logAt(-1, "before");
    // A rename keeps the inode, so a writer that simply held its descriptor would go on writing
    // into hbcl.log.1. The second line has to land in a new hbcl.log.
    ASSERT_EQ(rename((dir_ + "/hbcl.log").c_str(), (dir_ + "/hbcl.log.1").c_str()), 0);
    logAt(-1, "after");
    EXPECT_EQ(lines("hbcl.log.1").size(), 1u);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("after"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    const int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Length and letter both follow from the thread number: thread 3 writes 250 times 'd'.
            // A line mixed from two threads therefore fails the pattern or the comparison below.
            std::string pad(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) FSR_LOG(0, "T%d #%d %s END", t, i, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto l = lines();
    ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kLines));
    std::regex whole(R"( T(\d) #\d+ ([a-h]+) END$)");
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, whole)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[2].str(), std::string(100 + t * 50, static_cast<char>('a' + t)));
        ++perThread[t];
    }
    for (int c : perThread) EXPECT_EQ(c, kLines);
}

// Each line names the process and the thread that wrote it, also after a fork.
TEST_F(LogTest, LinesNameTheirProcessAndThread) {
    logAt(-1, "main");
    long other = 0;
    std::thread([&] {
        other = ::syscall(SYS_gettid);
        logAt(-1, "thread");
    }).join();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child holds a copy of the parent's memory, so ids remembered from before the fork would
    // show up here as the parent's. It leaves by _exit, without running the test program's exit
    // handlers.
    if (child == 0) {
        logAt(-1, "child");
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    logAt(-1, "main again");
    const long self = ::syscall(SYS_gettid);
    // The order is fixed because the thread is joined and the child waited for before the next
    // line is written. The child's only thread has the process id as its thread id.
    const std::vector<std::pair<long, long>> ids = {
        {::getpid(), self}, {::getpid(), other}, {child, child}, {::getpid(), self}};
    auto l = lines();
    ASSERT_EQ(l.size(), ids.size());
    std::regex fields(R"(^\S+ \S+ (\d+) (\d+) )");
    for (size_t i = 0; i < l.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l[i], m, fields)) << l[i];
        EXPECT_EQ(std::stol(m[1]), ids[i].first) << l[i];
        EXPECT_EQ(std::stol(m[2]), ids[i].second) << l[i];
    }
}

TEST_F(LogTest, OlderDebugFormsGoToTheSameLog) {
    EvDebug dbg("clRestore", 77);
    EXPECT_STREQ(dbg.getModuleName(), "clRestore");
    dbg.debug(0, "Missing EOF for %s. Closing...", "/d/f");
    // Level 5 is above the 1 from the settings, so four calls leave three lines.
    dbg.debug(5, "too detailed");
    std::thread([&] {
        // While this object lives, lines written through dbg on this thread carry its name in
        // brackets after the module name.
        ThLvlEvDebugFileInstance inst("stream2");
        dbg.debug(0, "from stream");
    }).join();
    struct Parser : TDebuggable {
    } parser;
    parser.setDebugPrefix("WinStreamParser");
    parser.debug(-1, "bad stream id %d", 9);
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find(" 77 0 clRestore:0 Missing EOF for /d/f. Closing..."), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("clRestore[stream2]:0 from stream"), std::string::npos) << l[1];
    EXPECT_NE(l[2].find("WinStreamParser:0 bad stream id 9"), std::string::npos) << l[2];
}

}  // namespace
