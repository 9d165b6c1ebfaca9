// Job statistics of one restore: item and byte counters, the current item's sizes, and the
// bookkeeping that decides when the next progress report is due.
//
// The object belongs to the pipeline thread until switchMultiThreadModeOn(); from then on the
// counting operations, the size setters and the progress tests hold its mutex. That is a plain
// mutex, not a re-entrant section that asks the kernel who holds it: the counters are touched for
// every item, and an uncontended plain mutex costs no system call. The getters take no lock, so
// every field is an atomic: a count read on one thread while another records an item is a whole
// value, never a torn or racing read.
#ifndef CLRESTORE_CLRESTOREGEN_H
#define CLRESTORE_CLRESTOREGEN_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

class FsRestoreStatistics {
public:
    explicit FsRestoreStatistics(uint64_t numFilesToRestore);
    virtual ~FsRestoreStatistics();
    // Answers true (and notes the time) when the progress interval has passed since the last
    // time it answered true; the first call after construction answers true.
    virtual bool timeToUpdateByTime();

    FsRestoreStatistics(const FsRestoreStatistics&) = delete;
    FsRestoreStatistics& operator=(const FsRestoreStatistics&) = delete;

    // Counting (locked once multi-thread mode is on).
    void fileSucceeded();
    void fileFailed();
    void fileSkipped();
    // An item counted with sizes of its own, settled on another thread than the current item's
    // (the process thread's seek decisions): the current item's sizes stay as they are.
    void fileSucceeded(uint64_t size, uint64_t compSize);
    void fileFailed(uint64_t size);
    void fileSkipped(uint64_t size);
    void bytesSucceeded(uint64_t n);
    void bytesCompressedSucceeded(uint64_t n);
    void bytesFailed(uint64_t n);
    void bytesSkipped(uint64_t n);
    void ObjectProcessed();
    void setCurrFileSize(uint64_t n);
    void setCurrFileCompSize(uint64_t n);
    // Both sizes of the current item under one hold of the lock: set for every item.
    void setCurrFileSizes(uint64_t size, uint64_t compSize);
    void setNumFilesToRestore(uint64_t n);

    // Never locked.
    void setFilesSucceeded(uint64_t n) { m_succeeded = n; }
    void setFilesFailed(uint64_t n) { m_failed = n; }
    void SetTimeIntervalToUpdate(int seconds) { m_interval = seconds; }
    void updatePercentDone() { m_lastPercentDone = static_cast<uint64_t>(getPercentDone()); }
    void updateNumBytesDone() { m_lastBytesDone = m_bytes.load(); }

    uint64_t getCurrFileNum() const { return m_currFileNum; }
    uint64_t getNumFilesToRestore() const { return m_numFilesToRestore; }
    uint64_t getNumFilesSucceeded() const { return m_succeeded; }
    uint64_t getNumFilesSkipped() const { return m_skipped; }
    uint64_t getNumFilesFailed() const { return m_failed; }
    uint64_t getNumFiles() const { return m_files; }
    uint64_t getCurrFileSize() const { return m_currFileSize; }
    uint64_t getCurrFileCompSize() const { return m_currFileCompSize; }
    uint64_t getNumBytesSucceeded() const { return m_bytesSucceeded; }
    uint64_t getNumCompBytesSucceeded() const { return m_compBytesSucceeded; }
    uint64_t getNumBytesSkipped() const { return m_bytesSkipped; }
    uint64_t getNumBytesFailed() const { return m_bytesFailed; }
    uint64_t getNumBytes() const { return m_bytes; }
    uint64_t getObjectsProcessed() const { return m_objectsProcessed; }

    // Percentage of announced items that succeeded or failed (skipped ones do not count);
    // 100 when none were announced.
    int getPercentDone() const;
    bool timeToUpdateByFiles();
    bool timeToUpdateByBytes();

    // Makes the object lock itself from now on; later calls change nothing.
    bool switchMultiThreadModeOn();
    bool isMultiThreadModeOn() const { return m_multiThread.load(); }

protected:
    // Seconds since the epoch; a seam for tests of the interval.
    virtual time_t now() const { return time(nullptr); }

private:
    // Holds the mutex for a scope once multi-thread mode is on; a no-op before.
    class Hold {
    public:
        explicit Hold(FsRestoreStatistics& s) : m_mutex(s.m_multiThread.load() ? &s.m_mutex : nullptr) {
            if (m_mutex) m_mutex->lock();
        }
        ~Hold() {
            if (m_mutex) m_mutex->unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::mutex* m_mutex;
    };

    std::atomic<uint64_t> m_currFileNum;
    std::atomic<uint64_t> m_numFilesToRestore;
    std::atomic<uint64_t> m_succeeded;
    std::atomic<uint64_t> m_skipped;
    std::atomic<uint64_t> m_failed;
    std::atomic<uint64_t> m_files;
    std::atomic<uint64_t> m_lastPercentDone;
    std::atomic<uint64_t> m_currFileSize;
    std::atomic<uint64_t> m_currFileCompSize;
    std::atomic<uint64_t> m_bytesSucceeded;
    std::atomic<uint64_t> m_compBytesSucceeded;
    std::atomic<uint64_t> m_bytesSkipped;
    std::atomic<uint64_t> m_bytesFailed;
    std::atomic<uint64_t> m_bytes;
    std::atomic<uint64_t> m_lastBytesDone;
    std::atomic<int32_t> m_interval;
    std::atomic<time_t> m_lastReportTime;
    std::atomic<uint64_t> m_objectsProcessed;
    std::atomic<bool> m_multiThread;
    std::mutex m_mutex;
};

#endif
