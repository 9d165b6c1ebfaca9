// Performance counters of a restore: named rows of timed measurements.
//
// A measurement is a start followed by exactly one stop (with a count of bytes, or 0) or one
// cancel, on the same thread and row. A stop adds to the row's open measurements; the totals update
// folds those into the figures of the current file and of "For All The Files". A per-file reset
// writes the current file's figures and starts the next file; stop-all writes the totals.
// Reports go to "PerformanceMetrics.log" in the log directory (see events/CLogWriterInterface.h).
//
// Switches, set by initPerfCounters from section [Fieldkit] of the settings:
//   nPerfCounters         non-zero: counters enabled
//   nPerfCountersPerFile  non-zero: per-file mode (reset per file; stop-all does nothing)
//   nPerfCountersTotals   non-zero: keep totals
// The wrappers (StartPerfCounter, ...) cost one flag test when disabled and reach the virtual
// operations only as their rules say, so a subclass can observe exactly what reaches the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EvEvent;

typedef int CTRBASETYPE;  // 0: a count of events, 1: an amount of bytes

#define FSR_PERF_ALL_FILES "For All The Files"

class PerfCounter {
public:
    struct Figures {
        uint64_t measurements = 0;  // stops
        uint64_t cancels = 0;
        uint64_t count = 0;  // sum of stop counts
        uint64_t nanoseconds = 0;
    };

    PerfCounter();
    virtual ~PerfCounter();

    // Reads the switches from the settings; the event object receives no events here.
    virtual void initPerfCounters(EvEvent* event);
    // Registers row index with its name, base type and flag; answers 0, or -1 for a bad index.
    virtual int AddPerfCounter(int index, const std::string& name, CTRBASETYPE baseType, bool flag);

    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    bool isPerFile() const { return perFile_.load(std::memory_order_relaxed); }
    bool keepsTotals() const { return keepTotals_.load(std::memory_order_relaxed); }
    void setSwitches(bool enabled, bool perFile, bool keepTotals);

    // The wrappers the session measures with.
    void StartPerfCounter(const char* tag, int row) {
        if (isEnabled()) start(tag, row);
    }
    void StopPerfCounter(const char* tag, int row, uint64_t count) {
        if (!isEnabled()) return;
        stop(tag, row, count);
        if (keepsTotals()) updateTotals(tag, FSR_PERF_ALL_FILES, -1);
    }
    void CancelPerfCounter(const char* tag, int row) {
        if (!isEnabled()) return;
        cancel(tag, row);
        if (keepsTotals()) updateTotals(tag, FSR_PERF_ALL_FILES, -1);
    }
    void ResetPerfCounters(const char* tag, const char* fileName, long long value) {
        if (isEnabled() && isPerFile()) reset(tag, fileName ? fileName : FSR_PERF_ALL_FILES, value);
    }
    void StopPerfCounters(const char* tag, const char* fileName, bool b1, bool b2, long long value) {
        if (!isEnabled() || isPerFile()) return;
        stopAll(tag, fileName ? fileName : FSR_PERF_ALL_FILES, b1, b2, value);
        if (keepsTotals()) updateTotals(tag, FSR_PERF_ALL_FILES, -1);
    }

    // The counter operations.
    virtual void start(const char* tag, int row);
    virtual void stop(const char* tag, int row, uint64_t count);
    virtual void cancel(const char* tag, int row);
    virtual void reset(const char* tag, const char* fileName, long long value);
    virtual void stopAll(const char* tag, const char* fileName, bool b1, bool b2, long long value);
    virtual void updateTotals(const char* tag, const char* fileName, long long value);

    // Figures of a row: the current file's and those of all files. Zero for an unknown row.
    Figures fileFigures(int row) const;
    Figures totalFigures(int row) const;
    std::string rowName(int row) const;
    size_t rowCount() const;

private:
    struct Row {
        std::string name;
        CTRBASETYPE baseType = 0;
        bool flag = false;
        Figures open;  // stopped, not yet folded by a totals update
        Figures file;
        Figures total;
    };
    bool validRow(int row) const { return row >= 0 && static_cast<size_t>(row) < rows_.size(); }
    void fold(Row& r, bool intoTotals);
    void report(const char* tag, const std::string& title, bool totals);

    std::atomic<bool> enabled_{false}, perFile_{false}, keepTotals_{false};
    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::map<std::pair<std::thread::id, int>, uint64_t> started_;  // start times by thread and row
    std::string fileName_ = FSR_PERF_ALL_FILES;
    long long fileValue_ = 0;
};
