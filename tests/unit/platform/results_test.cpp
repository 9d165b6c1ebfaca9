/*
 * Checks how a job's results file is placed, opened, filled and closed, by reading back from disk
 * what StoreResults wrote. The fixture points the settings at a scratch folder, from which a store
 * derives its job folder unless it is given one. Lines go through openFile, then putLine or
 * setRestoreStatusOnObject, then flush or closeFile. As lines are held in memory in between,
 * several tests look at the file before the store is closed, or make a write fail, to see that
 * none is lost, repeated or cut.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "FsrScratch.h"
#include "config/HBPlatformInfo.h"
#include "results/StoreResults.h"
#include "threads/FsrClock.h"

namespace {

class ResultsTest : public FsrScratchTest {
protected:
    // The settings file must be in place before a test builds its store, as the job folder is
    // derived from it.
    void SetUp() override {
        dir_ = scratch.root();
        std::ofstream(dir_ + "/settings.ini") << "[FleetClient]\ndJOBRESULTSDIR=" << dir_ << "/jr\n";
        HBPlatformInfo::setSettingsFile(dir_ + "/settings.ini");
    }
    // The settings path is set through a static call and would outlast the fixture, so it is
    // replaced after each test.
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    // Line ends are stripped. A file that can't be opened gives an empty list too, so an empty
    // result alone doesn't prove that the file exists.
    std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    std::string dir_;
};

TEST_F(ResultsTest, StoreFileHoldsLinesAndStatuses) {
    StoreResults store(7, 123456789012LL, true);
    std::string jobDir = dir_ + "/jr/HB_JobResults/7/0/123456789012";
    EXPECT_EQ(store.getDirectory(), jobDir);
    ASSERT_EQ(store.openFile(RESULTS_RESTORE, true, false), 0);
    EXPECT_TRUE(FsrHasKind(jobDir, S_IFDIR));
    EXPECT_TRUE(FsrHasMode(jobDir, 0700, 0777));
    EXPECT_EQ(store.putLine("BeginIndexedRestore pid:42", true), 0);
    // The status is written in front of the name, and the name's trailing blank is kept: "5
    // /data/a DATA ".
    EXPECT_EQ(store.setRestoreStatusOnObject("/data/a DATA ", 5, false), 0);
    // A raw line feed in a name would start a second line that reads like a status of its own. It
    // is written as <LF>, which keeps the count below at four.
    EXPECT_EQ(store.setRestoreStatusOnObject("/data/b\nforged 5", 3, false), 0);
    EXPECT_EQ(store.putLine("EndIndexedRestore pid:42", false), 0);
    EXPECT_EQ(store.closeFile(), 0);
    EXPECT_NE(store.putLine("late", false), 0);  // closed

    auto l = lines(jobDir + "/RestoreResults.txt");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "BeginIndexedRestore pid:42");
    EXPECT_EQ(l[1], "5 /data/a DATA ");
    EXPECT_EQ(l[2], "3 /data/b<LF>forged 5");
    EXPECT_EQ(l[3], "EndIndexedRestore pid:42");

    // Reopened without append: emptied.
    ASSERT_EQ(store.openFile(RESULTS_RESTORE, true, false), 0);
    EXPECT_EQ(store.closeFile(), 0);
    EXPECT_TRUE(lines(jobDir + "/RestoreResults.txt").empty());
}

TEST_F(ResultsTest, RawFileIsNamedInTheJobFolder) {
    // The trailing slash is dropped from the directory the store reports.
    std::string given = dir_ + "/given/dir/";
    StoreResults store(1, 2, true, given.c_str());
    EXPECT_EQ(store.getDirectory(), dir_ + "/given/dir");
    std::string path;
    ASSERT_EQ(store.openRaw(RESULTS_RESTORE, path), 0);
    EXPECT_EQ(path, dir_ + "/given/dir/RestoreResultsRaw.txt");
    struct stat st;
    // openRaw has made the missing folders on the way; only the folder is checked here, not the
    // raw file.
    EXPECT_EQ(stat((dir_ + "/given/dir").c_str(), &st), 0);
}

TEST_F(ResultsTest, NoFolderMeansFailure) {
    HBPlatformInfo::setSettingsFile("");
    StoreResults none(1, 2, true);
    EXPECT_EQ(none.getDirectory(), "");
    std::string path;
    EXPECT_NE(none.openRaw(RESULTS_RESTORE, path), 0);
    EXPECT_NE(none.openFile(RESULTS_RESTORE, true, false), 0);
    // No file was opened, so the status is refused rather than silently dropped.
    EXPECT_NE(none.setRestoreStatusOnObject("x", 5, false), 0);

    // Without create, a missing folder is not made.
    StoreResults nocreate(1, 2, false, (dir_ + "/absent").c_str());
    EXPECT_NE(nocreate.openFile(RESULTS_RESTORE, true, false), 0);
}

TEST_F(ResultsTest, ConcurrentStatusLinesStayWhole) {
    StoreResults store(3, 4, true);
    ASSERT_EQ(store.openFile(RESULTS_RESTORE, true, false), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(store.setRestoreStatusOnObject(("/t" + std::to_string(t) + "/f").c_str(), 5, false), 0);
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(store.closeFile(), 0);
    auto l = lines(store.getDirectory() + "/RestoreResults.txt");
    // 4 threads of 200 lines each: a lost line or a split one changes the count.
    ASSERT_EQ(l.size(), 800u);
    // "5 /t0/f" is 7 characters, so two lines run together or a torn one fail on length or prefix.
    for (const auto& line : l) EXPECT_TRUE(line.size() == 7 && line.rfind("5 /t", 0) == 0) << line;
}

// Lines are held in memory and written together; whatever ends the holding (the byte window,
// the time window, flush, close, the destructor), the file is byte for byte what a write per line
// gives, and nothing held is lost.
TEST_F(ResultsTest, HeldLinesReachTheFileWhole) {
    // Read as binary, so that the comparison covers every byte, line ends included.
    auto fileText = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    enum class End { Flush, Close, Destroy, ByteWindow, TimeWindow };
    const struct {
        const char* name;
        End end;
        int lines;
    } cases[] = {
        {"flush", End::Flush, 3},
        {"close", End::Close, 3},
        {"destructor", End::Destroy, 3},
        {"64 KiB gathered", End::ByteWindow, 1200},  // about 72 KiB of lines
        {"a second passed", End::TimeWindow, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nominal time stands still, so that however slow the machine the time window never writes
        // by accident; where it is what writes, time runs only for the one second before the last line.
        FsrScopedClockScale scale(0.0);
        // Held by pointer so that the destructor case can end the store in the middle of the test.
        auto store = std::make_unique<StoreResults>(5, 6, true);
        const std::string path = store->getDirectory() + "/RestoreResults.txt";
        ASSERT_EQ(store->openFile(RESULTS_RESTORE, true, false), 0);
        std::string expected = "BeginIndexedRestore pid:1\n";
        ASSERT_EQ(store->putLine("BeginIndexedRestore pid:1", true), 0);
        for (int i = 0; i < c.lines; ++i) {
            // The name carries a CR and an LF, so each line also shows that escaping survives the
            // holding.
            const std::string name = "/data/dir with blank/file\r\n" + std::to_string(i) + std::string(40, 'x');
            // The second passes just before the last line, so that putting this line finds the
            // window over and writes the earlier ones along with it.
            if (c.end == End::TimeWindow && i == c.lines - 1) {
                FsrScopedClockScale running(0.001);
                FsrClock::sleepMs(1100);
            }
            ASSERT_EQ(store->setRestoreStatusOnObject(name.c_str(), i % 2 ? 3 : 5, false), 0);
            expected += std::string(i % 2 ? "3 " : "5 ") + "/data/dir with blank/file<CR><LF>" + std::to_string(i) +
                        std::string(40, 'x') + "\n";
        }
        switch (c.end) {
        case End::Flush: EXPECT_EQ(store->flush(), 0); break;
        case End::Close: EXPECT_EQ(store->closeFile(), 0); break;
        case End::Destroy: store.reset(); break;
        // Nothing is called for the two windows: what the file holds by now was written while
        // lines were being put.
        case End::ByteWindow:
        case End::TimeWindow: break;
        }
        const std::string got = fileText(path);
        if (c.end == End::ByteWindow) {
            // Written in whole 64 KiB steps: a prefix of the lines, ending at a line's end.
            EXPECT_GE(got.size(), 64u * 1024);
            // The lines come to 94,916 bytes, more than one step of 65,536 and less than two, so
            // the tail must still be held.
            EXPECT_LT(got.size(), expected.size());
            EXPECT_EQ(got, expected.substr(0, got.size()));
            EXPECT_EQ(got.back(), '\n');
        } else {
            EXPECT_EQ(got, expected);
        }
        // After the destructor case there is no store, and after the close case no open file. The
        // others add a last line and close, which shows that the held tail follows once and in
        // order.
        if (store && c.end != End::Close) {
            ASSERT_EQ(store->putLine("EndIndexedRestore pid:1", false), 0);
            ASSERT_EQ(store->closeFile(), 0);
            EXPECT_EQ(fileText(path), expected + "EndIndexedRestore pid:1\n");
        }
        // The store goes before its folder, so that its destructor has nothing left to write
        // there. The folder must go because all cases use the same job numbers and thus the same
        // path.
        store.reset();
        ASSERT_TRUE(scratch.remove("jr"));
    }
}

}  // namespace

// A write of the window that fails loses no line: what did not reach the file is written by the
// next write that succeeds.
TEST_F(ResultsTest, AFailedWriteKeepsItsLinesForTheNextWrite) {
    StoreResults store(7, 99, true);
    const std::string file = dir_ + "/jr/HB_JobResults/7/0/99/RestoreResults.txt";
    ASSERT_EQ(store.openFile(RESULTS_RESTORE, true, false), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("5 /data/item" + std::to_string(i));
        // Twenty short lines stay far below the 64 KiB window, so they are still held when the
        // limit is set.
        ASSERT_EQ(store.setRestoreStatusOnObject(("/data/item" + std::to_string(i)).c_str(), 5, true), 0);
    }
    {
        // Writes beyond 100 bytes fail while this holds.
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // Passing the file size limit raises SIGXFSZ, which by default ends the process; ignored,
        // it lets the write return an error instead.
        void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // The lines take 290 bytes. The first seven take 14 each, 98 in all, so 100 falls inside
        // the eighth and a write can stop in the middle of a line. Only the soft limit is lowered,
        // so it can be raised again without privileges.
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const int rc = store.flush();
        // The limit holds for the whole process, so it is lifted before the result is checked and
        // a failure message might be written to a file.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handler);
        EXPECT_NE(rc, 0) << "the write did not fail";
    }
    expected.push_back("3 /data/after");
    ASSERT_EQ(store.setRestoreStatusOnObject("/data/after", 3, false), 0);
    EXPECT_EQ(store.closeFile(), 0);
    // Compares all 21 lines in order, so a line written twice after the partial write fails as
    // surely as a missing one.
    EXPECT_EQ(lines(file), expected);
}
