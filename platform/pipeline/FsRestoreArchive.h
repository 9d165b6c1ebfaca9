// Archive and pipeline access: the session's archive object.
//
// open() opens archive file args->archiveFileId of the archive store and returns the restore-head
// connection in OpenRet_t::restoreHead. The session sends its restore-head requests over that
// connection (a CHbNetwork end); the restore head (pipeline/RestoreHead.h) answers them in the
// buffer stream that readBuffer delivers. One connection serves every archive file the object
// opens; it lives as long as the object.
//
// The archive store directory, first match wins:
//   1. args->reserved of the open, when not empty;
//   2. setStoreDirectory() on this object (the host program passes its setting);
//   3. FsRestoreArchive::SetDefaultStoreDirectory() (process-wide);
//   4. the setting sArchiveStoreDir of section Datamover (HBPlatformInfo's settings file).
// Archive file N is <store>/afile_<N>.fsra with its index <store>/afile_<N>.fsri.
//
// A stalling data mover, for tests that stop or kill a job in the middle: with the setting
// nHoldAfterItems=N of section Datamover the stream stalls inside the item after the job's Nth
// (items counted over every archive file and chunk the object opens), logs that it holds (level -1,
// "The restore head holds the stream ..."), and gives nothing more until a stop.
//
// A stop ends the archive file's stream for good: requests that come for it after the stop (the
// seeks and snapshot-source paths still on their way) are taken off the connection and dropped,
// never served, whether the stream is read on or the pipeline is closed: a stop ends the stream in
// the same short time however many requests were still on their way.
//
// Back-pressure: while reading the stream the restore head takes requests off its connection only
// as long as fewer than kMaxPendingSeeks seeks wait to be streamed (a waiting FSR_MSG_STOP is
// taken at once with everything before it), and a send to it waits while kMaxWaitingRequests
// requests are not taken yet (CHbNetwork::SetSendLimit). So the seeks held between the session
// and the stream stay bounded however many items a job has.
//
// readBuffer hands out one buffer at a time: the 96-byte pipeline buffer header and its payload
// (ReadBufRet_t::buffer), valid until freeBuffer or the next readBuffer. When nothing is ready it
// waits at most one slice (sliceMs, 100 ms by default) for a request and returns success with a
// null buffer, so the caller can look at its stop flag. Damage in an archive file and places it
// cannot be read at arrive as PL_FS_READ_ERR buffers that name the archive file and the offset (see
// RestoreHead.h); readBuffer fails only when no archive file is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "net/CHbNetwork.h"
#include "pipeline/ArchiveFormat.h"

class HBJobCtrlClient;
class PerfCounter;
class RestoreHead;

// Result of FsRestoreArchive::open: five words.
struct OpenRet_t {
    uint64_t word0 = 0;
    CHbNetwork* restoreHead = nullptr;  // word 1: the restore-head connection
    uint64_t copyId = 0;                // word 2
    uint64_t word3 = 0;
    uint64_t appType = 0;  // word 4: the archive file's application type
};

struct ReadBufArgs_t {
    uint32_t reserved = 0;
};

struct ReadBufRet_t {
    uint32_t type = 0;       // buffer type (PL_ code)
    uint32_t size = 0;       // payload length
    void* buffer = nullptr;  // 96-byte buffer header + payload; null: nothing this time
    int32_t error = 0;       // errno-style reason of a failed read
};

struct FreeBufArgs_t {
    uint32_t reserved = 0;
};

// Open results besides 0.
constexpr int FSR_ARCHIVE_NOT_FOUND = 2;  // archive file or index missing
constexpr int FSR_ARCHIVE_DAMAGED = 22;   // header, id or index not valid
constexpr int FSR_ARCHIVE_NO_STORE = 20;  // no store directory configured

class FsRestoreArchive {
public:
    FsRestoreArchive(HBJobCtrlClient* jobControl = nullptr, void* proxyRestore = nullptr,
                     const char* clientName = nullptr);
    ~FsRestoreArchive();
    FsRestoreArchive(const FsRestoreArchive&) = delete;
    FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

    static void SetDefaultStoreDirectory(const std::string& dir);
    void setStoreDirectory(const std::string& dir);

    void setSequenceNumber(uint64_t n) { m_sequence = n; }
    void setPerfCounterInfo(PerfCounter* counters, const std::vector<_rstrPerfCounterInfo>* rows);

    // 0 opened; FSR_ARCHIVE_* otherwise (the reason in lastError()).
    int open(OpenArgs_t* args, OpenRet_t* ret);
    // Tests: called as an open begins, before the archive file is looked at (a stop that comes
    // while the session opens an archive file is put there).
    void setOpenHook(std::function<void()> hook) { m_openHook = std::move(hook); }
    // Non-zero: success (ret filled; a null buffer means nothing this time); 0: failed read.
    int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    void freeBuffer(FreeBufArgs_t* args);
    // Ends the current archive file's restore head and answers the requests still waiting (after a
    // stop: drops them).
    void closePipeline();
    void setOptions(uint64_t options);
    uint64_t getOptions() const { return m_options.load(); }
    // 0 accepted.
    int PreOpenArchiveFile(FSRPreOpenArchive* request);
    // True: the restore head is reached over the connection; false: hand requests to
    // handleRestoreHeadMessage (test seam setForeignKind).
    bool isHBArchive() const { return !m_foreign.load(); }
    // A restore-head request handed over directly; true when accepted.
    bool handleRestoreHeadMessage(uint64_t type, hbsDatabuf* payload);
    bool isPipeLineRunning() const;
    void SendRestorePerfCounters(bool final);
    uint64_t GetResourceConsumerId() const { return m_resourceConsumerId; }

    // Settings and seams.
    void setResourceConsumerId(uint64_t id) { m_resourceConsumerId = id; }
    void setSliceMs(int ms) { m_sliceMs.store(ms > 0 ? ms : 1); }
    void setForeignKind(bool foreign) { m_foreign.store(foreign); }
    std::string lastError() const;
    // What the restore head received, for tests and the host program.
    uint64_t headRequests(uint64_t type) const;
    // The most seeks that ever waited in the restore head at once.
    size_t mostPendingSeeks() const;
    // Requests that came for a stream after its stop and were dropped unserved (all archive files).
    uint64_t droppedAfterStop() const;

    static constexpr size_t kMaxPendingSeeks = 4096;
    static constexpr size_t kMaxWaitingRequests = 16;
    std::vector<std::string> readErrors() const;
    // The bytes of the archive files' records delivered so far, over all the job's archive files
    // (a host's measure of how much of the job is read).
    uint64_t bytesDelivered() const { return m_bytesDelivered.load(); }
    int64_t perfCounterSends() const { return m_perfSends.load(); }

private:
    // Takes the requests waiting on the connection without waiting; bounded: only while the
    // restore head has room for more seeks (see above).
    void pumpLocked(bool bounded = false);
    void handleLocked(uint64_t type, const void* record, uint32_t length);
    // Ends the current archive file's restore head, keeping its read errors and item count.
    void endHeadLocked();

    mutable std::mutex m_lock;
    std::shared_ptr<CHbNetwork> m_sessionEnd;  // handed to the session
    std::shared_ptr<CHbNetwork> m_headEnd;     // read by the restore head
    std::unique_ptr<RestoreHead> m_head;
    ArchiveRecord m_record;
    std::string m_store;
    std::string m_lastError;
    std::vector<std::string> m_readErrors;                  // of archive files already closed
    std::vector<std::pair<uint64_t, uint64_t>> m_requests;  // type, count (all archive files)
    std::atomic<uint64_t> m_options{0};
    std::atomic<uint64_t> m_bytesDelivered{0};
    std::atomic<int> m_sliceMs{100};
    std::atomic<bool> m_foreign{false};
    std::atomic<int64_t> m_perfSends{0};
    size_t m_mostPendingSeeks = 0;
    // The stalling data mover of the tests ([Datamover] nHoldAfterItems): items ended in the
    // archive files already closed, whether a stop was taken, and whether the hold was logged.
    uint64_t m_itemsEndedBefore = 0;
    bool m_stopTaken = false;
    // The current archive file's stream took a stop: later requests for it are dropped (counted
    // over the job, and for the current archive file).
    bool m_headStopped = false;
    uint64_t m_droppedAfterStop = 0;
    uint64_t m_headDropped = 0;
    bool m_holdAnnounced = false;
    bool m_fullAnnounced = false;
    // Messages waiting when the head last found no stop among them (0: not known). Only the head
    // takes messages off its end, so while that count holds and nothing was taken the answer holds.
    size_t m_waitingWithoutStop = 0;
    std::function<void()> m_openHook;
    uint64_t m_sequence = 0;
    uint64_t m_resourceConsumerId = 0;
    std::string m_clientName;
};
