// The restore performance-counter rows by name, and a timer that measures one step on them.
//
// The row numbers are the indices of the companion's row table (modes/clRestoreLibCompanion.cpp,
// kRows, which lists the same names in the same order); the session registers row i as counter i.
//
// The timer measures one step on a time row and, optionally, a bytes row. stop() records the step
// (with its byte count), stopTimeOnly() records the time and drops the bytes, cancel() drops both;
// a step left with none of these (an early return) is dropped when the timer goes out of scope.
#pragma once

#include <cstdint>

#include "PerfCounter.h"

enum class FsrPerfRow : int {
    RecvRestMsgs = 0,
    SendMsgToRestHead = 1,
    NetworkRead = 2,
    SendMsgToFir = 3,
    RecvData = 4,
    RecvHole = 5,
    RecvEof = 6,
    CloseAfile = 7,
    HiWater = 8,
    LoWater = 9,
    SlotWait = 10,
    RestQueMsgWait = 11,
    DiskWrite = 12,
    RecvRestMsgsBytes = 13,  // "Read recvRestMsgs"
    SendMsgToFirBytes = 14,  // "Send sendMsgToFIR"
    ReadPipelineBytes = 15,  // "readPipeline"
    SendMsgToRestHeadBytes = 16,
    OpenFile = 17,
    SeekDecision = 18,
    WriteOptHdr = 19,
};
constexpr int kFsrPerfRowCount = 20;

class FsrScopedPerfTimer {
public:
    FsrScopedPerfTimer(PerfCounter& counters, const char* tag, FsrPerfRow timeRow)
        : FsrScopedPerfTimer(counters, tag, static_cast<int>(timeRow), -1) {}
    FsrScopedPerfTimer(PerfCounter& counters, const char* tag, FsrPerfRow timeRow, FsrPerfRow bytesRow)
        : FsrScopedPerfTimer(counters, tag, static_cast<int>(timeRow), static_cast<int>(bytesRow)) {}
    ~FsrScopedPerfTimer() { cancel(); }
    FsrScopedPerfTimer(const FsrScopedPerfTimer&) = delete;
    FsrScopedPerfTimer& operator=(const FsrScopedPerfTimer&) = delete;

    // Without a bytes row, the count goes to the one row.
    void stop(uint64_t bytes = 0) {
        if (m_done) return;
        m_done = true;
        m_counters.StopPerfCounter(m_tag, m_timeRow, m_bytesRow >= 0 ? 0 : bytes);
        if (m_bytesRow >= 0) m_counters.StopPerfCounter(m_tag, m_bytesRow, bytes);
    }
    void stopTimeOnly() {
        if (m_done) return;
        m_done = true;
        m_counters.StopPerfCounter(m_tag, m_timeRow, 0);
        if (m_bytesRow >= 0) m_counters.CancelPerfCounter(m_tag, m_bytesRow);
    }
    void cancel() {
        if (m_done) return;
        m_done = true;
        m_counters.CancelPerfCounter(m_tag, m_timeRow);
        if (m_bytesRow >= 0) m_counters.CancelPerfCounter(m_tag, m_bytesRow);
    }

private:
    FsrScopedPerfTimer(PerfCounter& counters, const char* tag, int timeRow, int bytesRow)
        : m_counters(counters), m_tag(tag), m_timeRow(timeRow), m_bytesRow(bytesRow) {
        m_counters.StartPerfCounter(m_tag, m_timeRow);
        if (m_bytesRow >= 0) m_counters.StartPerfCounter(m_tag, m_bytesRow);
    }

    PerfCounter& m_counters;
    const char* m_tag;
    int m_timeRow;
    int m_bytesRow;  // -1: none
    bool m_done = false;
};
