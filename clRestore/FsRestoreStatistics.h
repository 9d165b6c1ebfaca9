// Job statistics: the announced number of items, the progress interval and the current item's
// sizes. The counting of results is added with the per-item result recording.
#ifndef CLRESTORE_FSRESTORESTATISTICS_H
#define CLRESTORE_FSRESTORESTATISTICS_H

#include <atomic>
#include <cstdint>

class FsRestoreStatistics {
public:
    explicit FsRestoreStatistics(uint64_t numFilesToRestore) : m_numFilesToRestore(numFilesToRestore) {}

    void SetTimeIntervalToUpdate(long seconds) { m_intervalSec.store(seconds); }
    long getTimeIntervalToUpdate() const { return m_intervalSec.load(); }
    uint64_t getNumFilesToRestore() const { return m_numFilesToRestore.load(); }
    void setNumFilesToRestore(uint64_t n) { m_numFilesToRestore.store(n); }
    uint64_t getNumFilesFailed() const { return m_numFilesFailed.load(); }
    void setCurrFileSize(uint64_t n) { m_currFileSize.store(n); }
    void setCurrFileCompSize(uint64_t n) { m_currFileCompSize.store(n); }
    uint64_t getCurrFileSize() const { return m_currFileSize.load(); }
    uint64_t getCurrFileCompSize() const { return m_currFileCompSize.load(); }
    // Bytes restored so far and the number of the item being restored (the restart information
    // records them); counted by the per-item result recording.
    uint64_t getNumBytes() const { return m_numBytes.load(); }
    uint64_t getCurrFileNum() const { return m_currFileNum.load(); }

private:
    std::atomic<uint64_t> m_numFilesToRestore;
    std::atomic<long> m_intervalSec{300};
    std::atomic<uint64_t> m_numFilesFailed{0};
    std::atomic<uint64_t> m_currFileSize{0};
    std::atomic<uint64_t> m_currFileCompSize{0};
    std::atomic<uint64_t> m_numBytes{0};
    std::atomic<uint64_t> m_currFileNum{0};
};

#endif
