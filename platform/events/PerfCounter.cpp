/*
 * Times work per table row and thread, and writes the results as blocks of text to the log writer.
 * A stop or cancel adds to the row's open figures; a fold then moves those into the current file's
 * figures and, where asked, into the totals. Changing file reports and clears the file figures,
 * while the final stop reports the totals. One mutex guards the rows, the running starts and the
 * current file's name and value; report takes it itself, so it must be called with the mutex
 * released.
 */
#include "PerfCounter.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"

namespace {

// Highest index is 1023. AddPerfCounter grows the table up to the index it is given, so this
// bounds its size.
const int kMaxRows = 1024;

// The monotonic clock does not jump when the wall clock is set, so a later reading minus an
// earlier one cannot wrap below zero. 2 s and 5 ns give 2000000005.
uint64_t nowNanoseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void add(PerfCounter::Figures& to, const PerfCounter::Figures& from) {
    to.measurements += from.measurements;
    to.cancels += from.cancels;
    to.count += from.count;
    to.nanoseconds += from.nanoseconds;
}

}  // namespace

PerfCounter::PerfCounter() = default;
PerfCounter::~PerfCounter() = default;

void PerfCounter::initPerfCounters(EvEvent* /*event*/) {
    // The numbers start at 0, so a key for which nothing is stored leaves its switch off; any
    // other value than 0 turns it on.
    HBPlatformInfo info;
    unsigned long long enabled = 0, perFile = 0, totals = 0;
    info.getNumber("Fieldkit", "nPerfCounters", &enabled);
    info.getNumber("Fieldkit", "nPerfCountersPerFile", &perFile);
    info.getNumber("Fieldkit", "nPerfCountersTotals", &totals);
    setSwitches(enabled != 0, perFile != 0, totals != 0);
}

void PerfCounter::setSwitches(bool enabled, bool perFile, bool keepTotals) {
    // enabled_ is stored last, so a thread that sees counting newly enabled also finds the other
    // two switches set.
    perFile_.store(perFile);
    keepTotals_.store(keepTotals);
    enabled_.store(enabled);
}

int PerfCounter::AddPerfCounter(int index, const std::string& name, CTRBASETYPE baseType, bool flag) {
    if (index < 0 || index >= kMaxRows) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexes may leave gaps: adding 5 to an empty table makes rows 0 to 5, and the unnamed ones
    // are left out of reports. Adding an index again discards its earlier figures.
    if (static_cast<size_t>(index) >= rows_.size()) rows_.resize(static_cast<size_t>(index) + 1);
    Row& r = rows_[static_cast<size_t>(index)];
    r = Row();
    r.name = name;
    r.baseType = baseType;
    r.flag = flag;
    return 0;
}

void PerfCounter::start(const char* /*tag*/, int row) {
    uint64_t t = nowNanoseconds();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validRow(row)) return;
    // Keyed by thread and row, so several threads can time one row at once. A second start by the
    // same thread replaces the first.
    started_[{std::this_thread::get_id(), row}] = t;
}

void PerfCounter::stop(const char* /*tag*/, int row, uint64_t count) {
    // Read before the lock, so waiting for the mutex here is not measured. A start at 1000 and a
    // stop at 4500 add 3500 ns.
    uint64_t t = nowNanoseconds();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validRow(row)) return;
    auto it = started_.find({std::this_thread::get_id(), row});
    if (it == started_.end()) return;  // a stop without its start measures nothing
    Row& r = rows_[static_cast<size_t>(row)];
    r.open.measurements += 1;
    r.open.count += count;
    r.open.nanoseconds += t - it->second;
    started_.erase(it);
}

void PerfCounter::cancel(const char* /*tag*/, int row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validRow(row)) return;
    // Counts only if this thread had a start running; its elapsed time is dropped.
    if (started_.erase({std::this_thread::get_id(), row}) != 0) rows_[static_cast<size_t>(row)].open.cancels += 1;
}

void PerfCounter::fold(Row& r, bool intoTotals) {
    // The caller holds the mutex. Clearing open afterwards keeps a figure from being added twice.
    add(r.file, r.open);
    if (intoTotals) add(r.total, r.open);
    r.open = Figures();
}

void PerfCounter::updateTotals(const char* /*tag*/, const char* /*fileName*/, long long /*value*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Row& r : rows_) fold(r, true);
}

void PerfCounter::reset(const char* tag, const char* fileName, long long value) {
    std::string title;
    {
        // The old name is copied before it is replaced, and the lock is released because report
        // locks again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (Row& r : rows_) fold(r, keepsTotals());
        title = fileName_;
    }
    report(tag, title, false);
    // The name and value change only now, since the report above still shows the old value.
    // Measurements stopped meanwhile wait in open and count for the next file.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Row& r : rows_) r.file = Figures();
    fileName_ = fileName ? fileName : FSR_PERF_ALL_FILES;
    fileValue_ = value;
}

void PerfCounter::stopAll(const char* tag, const char* fileName, bool /*b1*/, bool /*b2*/, long long /*value*/) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Folds into the totals whatever the switch says. Dropping the starts makes a later stop
        // without a new start count nothing.
        for (Row& r : rows_) fold(r, true);
        started_.clear();
    }
    report(tag, fileName ? fileName : FSR_PERF_ALL_FILES, true);
}

// One block of lines: a title, then one line per named row with its figures.
void PerfCounter::report(const char* tag, const std::string& title, bool totals) {
    std::string text;
    char line[512];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Title and row names are cut to 300 and 64 characters, so a long one cannot push the
        // line's end out of the buffer.
        std::snprintf(line, sizeof line, "%s: %s [%.300s] value %lld\n", tag ? tag : "", totals ? "totals" : "file",
                      title.c_str(), fileValue_);
        text += line;
        for (size_t i = 0; i < rows_.size(); ++i) {
            const Row& r = rows_[i];
            if (r.name.empty()) continue;
            const Figures& f = totals ? r.total : r.file;
            std::snprintf(line, sizeof line, "  %-20.64s %s count %llu cancels %llu %s %llu time %.6f s\n",
                          r.name.c_str(), r.flag ? "*" : " ", static_cast<unsigned long long>(f.measurements),
                          static_cast<unsigned long long>(f.cancels), r.baseType == 1 ? "bytes" : "units",
                          static_cast<unsigned long long>(f.count), static_cast<double>(f.nanoseconds) / 1e9);
            text += line;
        }
    }
    // Through the log writer's kept descriptor: it is made only in a trusted folder.
    CLogWriterInterface::instance().writePerformance(text);
}

PerfCounter::Figures PerfCounter::fileFigures(int row) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Figures still in open do not show here until a fold; a row out of range answers empty
    // figures.
    return validRow(row) ? rows_[static_cast<size_t>(row)].file : Figures();
}

PerfCounter::Figures PerfCounter::totalFigures(int row) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return validRow(row) ? rows_[static_cast<size_t>(row)].total : Figures();
}

std::string PerfCounter::rowName(int row) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return validRow(row) ? rows_[static_cast<size_t>(row)].name : std::string();
}

size_t PerfCounter::rowCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes unnamed gaps: a table with only index 5 added answers 6.
    return rows_.size();
}
