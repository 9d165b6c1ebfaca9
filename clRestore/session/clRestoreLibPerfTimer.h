// Times one step on a pair of performance counters of a tag: one row for the time, one for the
// bytes. stop() records the step with its byte count, cancel() drops it; a step left with neither
// (an early return) is dropped when the timer goes out of scope.
#pragma once

#include <cstdint>

#include "PerfCounter.h"

class FsrScopedPerfTimer {
public:
    FsrScopedPerfTimer(PerfCounter& counters, const char* tag, int timeRow, int bytesRow)
        : m_counters(counters), m_tag(tag), m_timeRow(timeRow), m_bytesRow(bytesRow) {
        m_counters.StartPerfCounter(m_tag, m_timeRow);
        m_counters.StartPerfCounter(m_tag, m_bytesRow);
    }
    ~FsrScopedPerfTimer() { cancel(); }
    FsrScopedPerfTimer(const FsrScopedPerfTimer&) = delete;
    FsrScopedPerfTimer& operator=(const FsrScopedPerfTimer&) = delete;

    void stop(uint64_t bytes) {
        if (m_done) return;
        m_done = true;
        m_counters.StopPerfCounter(m_tag, m_timeRow, 0);
        m_counters.StopPerfCounter(m_tag, m_bytesRow, bytes);
    }
    void cancel() {
        if (m_done) return;
        m_done = true;
        m_counters.CancelPerfCounter(m_tag, m_timeRow);
        m_counters.CancelPerfCounter(m_tag, m_bytesRow);
    }

private:
    PerfCounter& m_counters;
    const char* m_tag;
    int m_timeRow;
    int m_bytesRow;
    bool m_done = false;
};
