/*
 * Checks how events gather typed arguments and turn them into log lines. Arguments streamed into
 * an event wait there until a raise call takes them and writes a line to events.log, with a second
 * line in hbcl.log. The tests read both files back from a scratch directory set as the log
 * directory, and also check the message texts and the sharing of one event between threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FsrScratch.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"

namespace {

class EventsTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        CLogWriterInterface::setLogDirectory(dir_);
    }
    // The log directory is static state, so it is reset for whatever test runs next.
    void TearDown() override { CLogWriterInterface::setLogDirectory(""); }
    // A file that can't be opened yields an empty vector, so callers assert the size before
    // indexing.
    std::vector<std::string> lines(const char* name) {
        std::ifstream in(dir_ + "/" + name);
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    std::string dir_;
};

TEST_F(EventsTest, TypedArgumentsAreLittleEndianWhateverTheHost) {
    EvEvent ev(12);
    ev << -2 << 0x0102030405060708UL << "name" << std::string("");
    const auto& a = ev.pendingArguments();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].type, 5);
    // As a 32-bit int, -2 is 0xfffffffe, so the low byte 0xfe comes first.
    EXPECT_EQ(a[0].bytes, (std::vector<unsigned char>{0xfe, 0xff, 0xff, 0xff}));
    EXPECT_EQ(a[1].type, 10);
    EXPECT_EQ(a[1].bytes, (std::vector<unsigned char>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(a[2].type, 11);
    EXPECT_EQ(std::string(a[2].bytes.begin(), a[2].bytes.end()), "name");
    EXPECT_EQ(a[3].type, 11);
    // An empty string still takes its place as an argument, with no bytes.
    EXPECT_TRUE(a[3].bytes.empty());
    auto taken = ev.takeArguments();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(ev.pendingArguments().empty());
}

TEST_F(EventsTest, RaisedEventsAreWrittenWithTheirArguments) {
    EvEvent ev(4711);
    EXPECT_EQ(ev.getJobId(), 4711);
    ev << 13 << "alice";
    EXPECT_EQ(ev.MajorEvent(0x17000073, 0, 0), 0);
    EXPECT_TRUE(ev.pendingArguments().empty());  // taken by the event
    // Nothing was streamed since the last raise, so this event's line must show an empty list
    // rather than 13 and alice again.
    EXPECT_EQ(ev.CriticalEvent(0x1c000082, 0, 0), 0);
    ev << 1UL;
    EXPECT_EQ(ev.MinorEvent(0x12345678), 0);

    auto l = lines("events.log");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find("job=4711 MAJOR 0x17000073 "), std::string::npos) << l[0];
    EXPECT_NE(l[0].find("[args: 13|alice]"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("CRITICAL 0x1c000082 Insufficient memory for process execution. [args: ]"), std::string::npos)
        << l[1];
    EXPECT_NE(l[2].find("MINOR 0x12345678 message 0x12345678 [args: 1]"), std::string::npos) << l[2];
    // Each event also leaves a log line; the critical one at the error level.
    auto log = lines("hbcl.log");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1].find(" 4711 -1 "), std::string::npos) << log[1];
}

TEST_F(EventsTest, CatalogueTextsAreBoundedAndTerminated) {
    char buf[1024];
    // The filler leaves no zero byte in the buffer, so the strlen check below holds only if
    // evPrintf wrote the terminator itself.
    std::memset(buf, 'z', sizeof buf);
    int n = EvEvent::evPrintf(0x17000070, buf, sizeof buf, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::strlen(buf), static_cast<size_t>(n));
    EvEvent::evPrintf(0xabcdef01, buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "message 0xabcdef01");
    char tiny[8];
    // The full text has 18 characters; 8 bytes hold 7 plus the terminator, and the result is the
    // cut length.
    EXPECT_EQ(EvEvent::evPrintf(0xabcdef01, tiny, sizeof tiny, 0), 7);
    EXPECT_STREQ(tiny, "message");
    EXPECT_EQ(EvEvent::evPrintf(1, nullptr, 10, 0), -1);
}

TEST_F(EventsTest, SharedEventObjectAcrossThreads) {
    EvEvent ev(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ev, t] {
            for (int i = 0; i < 50; ++i) {
                // Streaming and raising are separate calls, so another thread can come in between;
                // the checks below therefore leave the arguments out.
                ev << t;
                ev.MajorEvent(0x1700005e);
            }
        });
    // The threads hold ev by reference and write the file, so they must end before it is read.
    for (auto& th : threads) th.join();
    auto l = lines("events.log");
    // Four threads raising 50 events each must leave 200 whole lines, none lost or mixed.
    ASSERT_EQ(l.size(), 200u);
    for (const auto& line : l) EXPECT_NE(line.find("job=5 MAJOR 0x1700005e "), std::string::npos) << line;
}

}  // namespace
