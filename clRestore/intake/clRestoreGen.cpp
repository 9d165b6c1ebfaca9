/*
 * Counts the files and bytes of a restore by outcome and tells when a progress report is due. A
 * finished file is booked either with the sizes set beforehand for the current file or with sizes
 * passed in the call; bytes can also be booked apart from files. The counters change under a Hold,
 * while the time check works on atomics alone. Reports can be triggered by elapsed time, by a
 * changed percentage or by bytes moved.
 */
#include "intake/clRestoreGen.h"

#include <cmath>

FsRestoreStatistics::FsRestoreStatistics(uint64_t numFilesToRestore)
    : m_currFileNum(0), m_numFilesToRestore(numFilesToRestore), m_succeeded(0), m_skipped(0), m_failed(0), m_files(0),
      m_lastPercentDone(0), m_currFileSize(0), m_currFileCompSize(0), m_bytesSucceeded(0), m_compBytesSucceeded(0),
      m_bytesSkipped(0), m_bytesFailed(0), m_bytes(0), m_lastBytesDone(0), m_interval(300), m_lastReportTime(0),
      m_objectsProcessed(0), m_multiThread(false) {}

FsRestoreStatistics::~FsRestoreStatistics() = default;

void FsRestoreStatistics::fileSucceeded() {
    Hold hold(*this);
    ++m_succeeded;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesSucceeded += m_currFileSize;
    m_compBytesSucceeded += m_currFileCompSize;
    ++m_currFileNum;
    // Cleared so that a next file that ends before its sizes are set is not booked with this
    // one's.
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

void FsRestoreStatistics::fileFailed() {
    Hold hold(*this);
    ++m_failed;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesFailed += m_currFileSize;
    ++m_currFileNum;
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

void FsRestoreStatistics::fileSkipped() {
    Hold hold(*this);
    ++m_skipped;
    ++m_files;
    m_bytes += m_currFileSize;
    m_bytesSkipped += m_currFileSize;
    ++m_currFileNum;
    m_currFileSize = 0;
    m_currFileCompSize = 0;
}

// Takes its sizes from the call and leaves the current-file sizes alone, so it does not disturb a
// file booked through the other form.
void FsRestoreStatistics::fileSucceeded(uint64_t size, uint64_t compSize) {
    Hold hold(*this);
    ++m_succeeded;
    ++m_files;
    m_bytes += size;
    m_bytesSucceeded += size;
    m_compBytesSucceeded += compSize;
    ++m_currFileNum;
}

void FsRestoreStatistics::fileFailed(uint64_t size) {
    Hold hold(*this);
    ++m_failed;
    ++m_files;
    m_bytes += size;
    m_bytesFailed += size;
    ++m_currFileNum;
}

void FsRestoreStatistics::fileSkipped(uint64_t size) {
    Hold hold(*this);
    ++m_skipped;
    ++m_files;
    m_bytes += size;
    m_bytesSkipped += size;
    ++m_currFileNum;
}

// Adds bytes without counting a file. The same bytes must not also be passed to a fileSucceeded
// call, or m_bytes would hold them twice.
void FsRestoreStatistics::bytesSucceeded(uint64_t n) {
    Hold hold(*this);
    m_bytesSucceeded += n;
    m_bytes += n;
}

void FsRestoreStatistics::bytesCompressedSucceeded(uint64_t n) {
    Hold hold(*this);
    m_compBytesSucceeded += n;
}

void FsRestoreStatistics::bytesFailed(uint64_t n) {
    Hold hold(*this);
    m_bytesFailed += n;
    m_bytes += n;
}

void FsRestoreStatistics::bytesSkipped(uint64_t n) {
    Hold hold(*this);
    m_bytesSkipped += n;
    m_bytes += n;
}

void FsRestoreStatistics::ObjectProcessed() {
    Hold hold(*this);
    ++m_objectsProcessed;
}

void FsRestoreStatistics::setCurrFileSize(uint64_t n) {
    Hold hold(*this);
    m_currFileSize = n;
}

void FsRestoreStatistics::setCurrFileCompSize(uint64_t n) {
    Hold hold(*this);
    m_currFileCompSize = n;
}

void FsRestoreStatistics::setCurrFileSizes(uint64_t size, uint64_t compSize) {
    Hold hold(*this);
    m_currFileSize = size;
    m_currFileCompSize = compSize;
}

void FsRestoreStatistics::setNumFilesToRestore(uint64_t n) {
    Hold hold(*this);
    m_numFilesToRestore = n;
}

// Succeeded and failed files count, skipped ones do not: 1 succeeded and 1 failed of 3 give 66.67,
// rounded down to 66. Nothing to restore reads as 100, which also avoids dividing by zero. It
// takes no Hold itself; timeToUpdateByFiles calls it under its own.
int FsRestoreStatistics::getPercentDone() const {
    if (m_numFilesToRestore == 0) return 100;
    double done = static_cast<double>(m_succeeded + m_failed) * 100.0 / static_cast<double>(m_numFilesToRestore);
    return static_cast<int>(static_cast<int64_t>(std::floor(done)));
}

// Asked per buffer: lock-free, and of threads asking at once only one is told a report is due.
bool FsRestoreStatistics::timeToUpdateByTime() {
    const time_t t = now();
    time_t last = m_lastReportTime.load();
    if (static_cast<int32_t>(t - last) < m_interval.load()) return false;
    // If two threads both read 1000 at time 1300, the first stores 1300 and gets true; the other
    // finds the value changed and gets false.
    return m_lastReportTime.compare_exchange_strong(last, t);
}

bool FsRestoreStatistics::timeToUpdateByFiles() {
    Hold hold(*this);
    // Only compares: m_lastPercentDone is not moved here, so asking again gives the same answer
    // while nothing else changes.
    return static_cast<uint64_t>(getPercentDone()) != m_lastPercentDone;
}

bool FsRestoreStatistics::timeToUpdateByBytes() {
    Hold hold(*this);
    // Due once at least 64 KiB have been booked, whatever their outcome, since m_lastBytesDone.
    return m_bytes - m_lastBytesDone >= 65536;
}

bool FsRestoreStatistics::switchMultiThreadModeOn() {
    m_multiThread.store(true);
    return true;
}
