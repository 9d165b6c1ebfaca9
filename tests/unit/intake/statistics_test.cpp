// Job statistics: counters, percent done, and the time, file and byte tests for progress reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "intake/clRestoreGen.h"

namespace {
// Statistics on a clock the test moves.
class ClockedStatistics : public FsRestoreStatistics {
public:
    using FsRestoreStatistics::FsRestoreStatistics;
    time_t t = 1000000;

protected:
    time_t now() const override { return t; }
};
}  // namespace

TEST(Statistics, ItemCountersMoveSizesIntoTheirBytes) {
    FsRestoreStatistics s(10);
    s.setCurrFileSize(4096);
    s.setCurrFileCompSize(1000);
    s.fileSucceeded();
    s.setCurrFileSize(4096);
    s.fileSkipped();
    s.setCurrFileSize(10);
    s.setCurrFileCompSize(7);
    s.fileFailed();

    EXPECT_EQ(s.getNumFilesSucceeded(), 1u);
    EXPECT_EQ(s.getNumFilesSkipped(), 1u);
    EXPECT_EQ(s.getNumFilesFailed(), 1u);
    EXPECT_EQ(s.getNumFiles(), 3u);
    EXPECT_EQ(s.getCurrFileNum(), 3u);
    EXPECT_EQ(s.getNumBytesSucceeded(), 4096u);
    EXPECT_EQ(s.getNumCompBytesSucceeded(), 1000u);
    EXPECT_EQ(s.getNumBytesSkipped(), 4096u);
    EXPECT_EQ(s.getNumBytesFailed(), 10u);
    EXPECT_EQ(s.getNumBytes(), 4096u + 4096u + 10u);
    // Each counter ends the item: its sizes start again from zero.
    EXPECT_EQ(s.getCurrFileSize(), 0u);
    EXPECT_EQ(s.getCurrFileCompSize(), 0u);
}

// The two sizes set in one call are the ones the next counter takes, before multi-thread mode and
// after it.
TEST(Statistics, SizesSetTogetherGoIntoTheNextItem) {
    for (bool multiThread : {false, true}) {
        SCOPED_TRACE(multiThread ? "multi-thread mode" : "one thread");
        FsRestoreStatistics s(10);
        if (multiThread) {
            ASSERT_TRUE(s.switchMultiThreadModeOn());
        }
        s.setCurrFileSizes(4096, 1000);
        EXPECT_EQ(s.getCurrFileSize(), 4096u);
        EXPECT_EQ(s.getCurrFileCompSize(), 1000u);
        s.fileSucceeded();
        s.setCurrFileSizes(10, 7);
        s.fileFailed();
        EXPECT_EQ(s.getNumBytesSucceeded(), 4096u);
        EXPECT_EQ(s.getNumCompBytesSucceeded(), 1000u);
        EXPECT_EQ(s.getNumBytesFailed(), 10u);
        EXPECT_EQ(s.getNumBytes(), 4106u);
        EXPECT_EQ(s.getCurrFileSize(), 0u);
        EXPECT_EQ(s.getCurrFileCompSize(), 0u);
    }
}

TEST(Statistics, PercentDoneCountsSucceededAndFailedOnly) {
    FsRestoreStatistics none(0);
    EXPECT_EQ(none.getPercentDone(), 100);

    FsRestoreStatistics s(3);
    s.fileSkipped();
    EXPECT_EQ(s.getPercentDone(), 0);
    s.fileSucceeded();
    EXPECT_EQ(s.getPercentDone(), 33);  // rounded down
    s.fileFailed();
    s.fileSucceeded();
    s.fileSucceeded();
    EXPECT_EQ(s.getPercentDone(), 133);  // more items than announced
}

TEST(Statistics, TimeTestAnswersOncePerInterval) {
    ClockedStatistics s(1);
    EXPECT_TRUE(s.timeToUpdateByTime());  // first call after construction
    s.t += 299;
    EXPECT_FALSE(s.timeToUpdateByTime());
    s.t += 1;
    EXPECT_TRUE(s.timeToUpdateByTime());
    s.SetTimeIntervalToUpdate(0);
    EXPECT_TRUE(s.timeToUpdateByTime());
    EXPECT_TRUE(s.timeToUpdateByTime());
}

// Threads asking at once when a report falls due: exactly one of them is told to report.
TEST(Statistics, TimeTestAnswersOneOfManyThreadsAskingAtOnce) {
    for (int round = 0; round < 20; ++round) {
        ClockedStatistics s(1);
        s.switchMultiThreadModeOn();
        ASSERT_TRUE(s.timeToUpdateByTime());
        s.t += 300;
        std::atomic<int> told{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (s.timeToUpdateByTime()) told.fetch_add(1);
            });
        go.store(true);
        for (auto& th : threads) th.join();
        EXPECT_EQ(told.load(), 1) << "round " << round;
    }
}

TEST(Statistics, FileAndByteTests) {
    FsRestoreStatistics s(4);
    EXPECT_FALSE(s.timeToUpdateByFiles());
    s.fileSucceeded();
    EXPECT_TRUE(s.timeToUpdateByFiles());
    s.updatePercentDone();
    EXPECT_FALSE(s.timeToUpdateByFiles());

    s.bytesSucceeded(65535);
    EXPECT_FALSE(s.timeToUpdateByBytes());
    s.bytesFailed(1);
    EXPECT_TRUE(s.timeToUpdateByBytes());
    s.updateNumBytesDone();
    EXPECT_FALSE(s.timeToUpdateByBytes());
    s.bytesSkipped(65536);
    EXPECT_TRUE(s.timeToUpdateByBytes());
    EXPECT_EQ(s.getNumBytesSkipped(), 65536u);
}

// The lock is made once: a second switch keeps it, so a thread holding it is never left with a
// freed section; counting from several threads loses nothing.
TEST(Statistics, MultiThreadModeCountsEveryItem) {
    FsRestoreStatistics s(0);
    ASSERT_TRUE(s.switchMultiThreadModeOn());
    ASSERT_TRUE(s.switchMultiThreadModeOn());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 1000; ++i) {
                s.setCurrFileSize(1);
                s.fileSucceeded();
                s.timeToUpdateByTime();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(s.getNumFilesSucceeded(), 4000u);
    EXPECT_EQ(s.getNumFiles(), 4000u);
    EXPECT_LE(s.getNumBytesSucceeded(), 4000u);
}

// The process thread records the controller's read-error reports while the pipeline thread reads
// the counters unlocked (at each file header) and counts its own items: every read is a whole value
// and no recorded item is lost.
TEST(Statistics, CountersReadOnAnotherThreadWhileItemsAreRecorded) {
    FsRestoreStatistics s(2000);
    ASSERT_TRUE(s.switchMultiThreadModeOn());
    std::thread process([&s] {
        for (int i = 0; i < 1000; ++i) s.fileFailed();
    });
    uint64_t last = 0;
    bool monotonic = true;
    for (int i = 0; i < 1000; ++i) {
        s.setCurrFileSize(8);
        s.fileSucceeded();
        uint64_t n = s.getNumFiles();
        if (n < last) monotonic = false;
        last = n;
        (void)s.getNumFilesFailed();
        (void)s.getPercentDone();
        (void)s.getNumBytes();
    }
    process.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(s.getNumFiles(), 2000u);
    EXPECT_EQ(s.getNumFilesFailed(), 1000u);
    EXPECT_EQ(s.getNumFilesSucceeded(), 1000u);
    EXPECT_EQ(s.getPercentDone(), 100);
    EXPECT_EQ(s.getNumBytes(), 8000u);
}
