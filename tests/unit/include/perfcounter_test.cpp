/*
 * Drives PerfCounter through a subclass that notes each operation before running it, to show which
 * calls the switches let through and which figures result. Public calls such as StartPerfCounter
 * check the switches and then reach the virtual operations that RecordingCounter overrides.
 * Figures are kept per row in two sets, one for the current file and one for the totals over
 * files. The fixture registers its rows before a test measures anything and sends the log to a
 * scratch directory, where the tests read it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "PerfCounter.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"

namespace {

// Records what reaches the counter operations, then lets them run.
class RecordingCounter : public PerfCounter {
public:
    // Holds the operations in the order they ran, with their arguments as text, so a whole run can
    // be compared with one list.
    std::vector<std::string> calls;
    void start(const char* tag, int row) override {
        calls.push_back("start " + std::string(tag) + " " + std::to_string(row));
        // The base operation must still run, since the tests also check the figures it collects.
        PerfCounter::start(tag, row);
    }
    void stop(const char* tag, int row, uint64_t count) override {
        calls.push_back("stop " + std::to_string(row) + " " + std::to_string(count));
        PerfCounter::stop(tag, row, count);
    }
    void cancel(const char* tag, int row) override {
        calls.push_back("cancel " + std::to_string(row));
        PerfCounter::cancel(tag, row);
    }
    void reset(const char* tag, const char* fileName, long long value) override {
        calls.push_back("reset " + std::string(fileName) + " " + std::to_string(value));
        PerfCounter::reset(tag, fileName, value);
    }
    void stopAll(const char* tag, const char* fileName, bool b1, bool b2, long long value) override {
        calls.push_back("stopAll " + std::string(fileName) + " " + std::to_string(value));
        PerfCounter::stopAll(tag, fileName, b1, b2, value);
    }
    void updateTotals(const char* tag, const char* fileName, long long value) override {
        calls.push_back("totals " + std::string(fileName) + " " + std::to_string(value));
        PerfCounter::updateTotals(tag, fileName, value);
    }
};

class PerfCounterTest : public FsrScratchTest {
protected:
    void SetUp() override {
        dir_ = scratch.root();
        // The log directory and the settings file are static state that outlives the fixture,
        // which is why TearDown sets both back to empty for the next test.
        CLogWriterInterface::setLogDirectory(dir_);
        const char* names[] = {"NetworkRead", "RecvData", "DiskWrite"};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(pc_.AddPerfCounter(i, names[i], i == 2 ? 1 : 0, false), 0);
    }
    void TearDown() override {
        CLogWriterInterface::setLogDirectory("");
        HBPlatformInfo::setSettingsFile("");
    }
    std::string metrics() {
        // If the log does not exist the stream yields nothing and the result is an empty string,
        // so a missing log shows as a failed search.
        std::ifstream in(dir_ + "/PerformanceMetrics.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // One fixed script for the switch tests: a completed measurement on row 1, a cancelled one on
    // row 2, then a reset and a stop over all rows. The null file name appears in the operations
    // as "For All The Files".
    void measureAll() {
        pc_.StartPerfCounter("t", 1);
        pc_.StopPerfCounter("t", 1, 100);
        pc_.StartPerfCounter("t", 2);
        pc_.CancelPerfCounter("t", 2);
        pc_.ResetPerfCounters("t", nullptr, 5);
        pc_.StopPerfCounters("t", nullptr, true, true, -1);
    }
    std::string dir_;
    RecordingCounter pc_;
};

TEST_F(PerfCounterTest, DisabledCountersReachNothing) {
    // The first switch overrules the others: while it is off, neither per-file nor totals lets an
    // operation through.
    pc_.setSwitches(false, true, true);
    measureAll();
    pc_.setSwitches(false, false, true);
    measureAll();
    EXPECT_TRUE(pc_.calls.empty());
    EXPECT_EQ(pc_.totalFigures(1).measurements, 0u);
}

// With per-file on, ResetPerfCounters runs reset and StopPerfCounters runs nothing; with it off,
// the reset is skipped and stopAll runs instead. Totals adds an updateTotals with value -1 after
// each stop, cancel and stopAll, but not after a start.
TEST_F(PerfCounterTest, SwitchesDecideWhichOperationsRun) {
    struct Case {
        bool perFile, totals;
        std::vector<std::string> expected;
    } cases[] = {
        {false, false, {"start t 1", "stop 1 100", "start t 2", "cancel 2", "stopAll For All The Files -1"}},
        {true, false, {"start t 1", "stop 1 100", "start t 2", "cancel 2", "reset For All The Files 5"}},
        {false,
         true,
         {"start t 1", "stop 1 100", "totals For All The Files -1", "start t 2", "cancel 2",
          "totals For All The Files -1", "stopAll For All The Files -1", "totals For All The Files -1"}},
    };
    for (const Case& c : cases) {
        // The same counter object serves each case, so the list has to be emptied before the next
        // script.
        pc_.calls.clear();
        pc_.setSwitches(true, c.perFile, c.totals);
        measureAll();
        EXPECT_EQ(pc_.calls, c.expected) << c.perFile << c.totals;
    }
}

TEST_F(PerfCounterTest, TotalsAddUpOverFiles) {
    pc_.setSwitches(true, true, true);
    pc_.ResetPerfCounters("FclRestore::readPipeline", "/a", 10);
    for (int i = 0; i < 3; ++i) {
        pc_.StartPerfCounter("w", 2);
        pc_.StopPerfCounter("w", 2, 1000);
    }
    EXPECT_EQ(pc_.fileFigures(2).measurements, 3u);
    pc_.ResetPerfCounters("FclRestore::readPipeline", "/b", 20);
    EXPECT_EQ(pc_.fileFigures(2).measurements, 0u);  // next file starts from zero
    pc_.StartPerfCounter("w", 2);
    pc_.StopPerfCounter("w", 2, 24);
    pc_.StartPerfCounter("w", 2);
    pc_.CancelPerfCounter("w", 2);
    pc_.StopPerfCounter("w", 0, 5);  // stop without start measures nothing

    PerfCounter::Figures total = pc_.totalFigures(2);
    // Three measurements of 1000 for /a and one of 24 for /b give 4 and 3024. The cancelled one
    // adds to cancels alone, and the current-file figure holds just the 24 of /b.
    EXPECT_EQ(total.measurements, 4u);
    EXPECT_EQ(total.count, 3024u);
    EXPECT_EQ(total.cancels, 1u);
    EXPECT_EQ(pc_.fileFigures(2).count, 24u);
    EXPECT_EQ(pc_.totalFigures(0).measurements, 0u);

    std::string m = metrics();
    // StopPerfCounters is not called in this test, so the entry for /a with its own value 10 must
    // reach the log without it.
    EXPECT_NE(m.find("file [/a] value 10"), std::string::npos) << m;
    EXPECT_NE(m.find("DiskWrite"), std::string::npos) << m;
    EXPECT_NE(m.find("bytes 3000"), std::string::npos) << m;
}

TEST_F(PerfCounterTest, SwitchesComeFromSettings) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // initPerfCounters reads it. The per-file key is left out and is expected to count as off.
    std::ofstream(dir_ + "/settings.ini") << "[Fieldkit]\nnPerfCounters=1\nnPerfCountersTotals=1\n";
    HBPlatformInfo::setSettingsFile(dir_ + "/settings.ini");
    PerfCounter pc;
    pc.initPerfCounters(nullptr);
    EXPECT_TRUE(pc.isEnabled());
    EXPECT_FALSE(pc.isPerFile());
    EXPECT_TRUE(pc.keepsTotals());
    // A negative row is refused with -1, whereas the valid rows in SetUp return 0.
    EXPECT_EQ(pc.AddPerfCounter(-1, "x", 0, false), -1);
    pc.StartPerfCounter("t", 7);  // unknown row: nothing happens
    pc.StopPerfCounter("t", 7, 1);
    EXPECT_EQ(pc.totalFigures(7).measurements, 0u);
}

}  // namespace
