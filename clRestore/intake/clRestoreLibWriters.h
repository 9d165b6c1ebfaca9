// Writer threads that finish small regular files while the pipeline thread goes on reading.
//
// The pipeline thread keeps everything that depends on order: it decides, walks, creates the file
// and sets its owner (the item's open), and it records every result. A writer gets an open item
// whose header, data and end all arrived within a small bound and does only what touches that
// item's own descriptor: the data writes, then the close (mode, times, close). Items come back in
// stream order: the oldest is recorded first, and only once its writer is done.
//
// Memory stays flat: at most kMaxItems items and kMaxBytes bytes of data are held at once, and a
// submit waits (in bounded slices, re-checking the stop flag) for room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FsRestoreObject;

// One item handed to a writer.
struct FsrSmallFileJob {
    FsRestoreObject* ro = nullptr;  // owned: deleted by the pipeline thread after recording
    std::string path;               // the item's translated path
    std::vector<unsigned char> data;
    std::vector<uint32_t> pieces;    // the lengths of the item's data buffers, written one call each
    unsigned long long written = 0;  // the item's byte counts for the statistics
    unsigned long long stored = 0;
    uint64_t code = 0;  // in: the item's code at its end; out: after the writes and close
    uint32_t cause = 0;
    bool removePartialFile = false;  // the item's rule for a partial file
    bool diskFull = false;           // a write met a full disk: nothing more was written or closed
    bool done = false;               // guarded by the writers' mutex
};

class FsrSmallFileWriters {
public:
    static constexpr size_t kMaxItems = 64;
    static constexpr size_t kMaxBytes = 8u << 20;
    // Items larger than this stay with the pipeline thread.
    static constexpr uint64_t kMaxItemBytes = 1u << 20;
    // How many writers a job may have; the setting is clamped to this.
    static constexpr unsigned kMaxThreads = 4;

    explicit FsrSmallFileWriters(unsigned threads);
    // Stops and joins the writers; items still queued are finished first.
    ~FsrSmallFileWriters();
    FsrSmallFileWriters(const FsrSmallFileWriters&) = delete;
    FsrSmallFileWriters& operator=(const FsrSmallFileWriters&) = delete;

    // Queues job behind the items already held. Waits for room in bounded slices; when *stop is
    // set first it gives the job back (false) and the caller finishes it itself.
    bool submit(std::unique_ptr<FsrSmallFileJob>& job, const std::atomic<int>* stop);
    // The oldest item once its writer is done; null when none is held or it is not done yet.
    std::unique_ptr<FsrSmallFileJob> takeDone();
    // The oldest item, waiting for its writer in bounded slices; null when none is held.
    std::unique_ptr<FsrSmallFileJob> takeOldest();
    bool empty() const;
    size_t heldItems() const;
    // Whether an item held for a writer goes to path.
    bool holds(const std::string& path) const;
    // Test seam: writers take no new item while held (the pipeline side goes on).
    void holdWriters(bool hold);

    // A writer's work on one item; the pipeline thread runs it itself when a stop leaves no room.
    static void finish(FsrSmallFileJob& job);

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_work;                       // an item was queued, or the writers stop
    std::condition_variable m_done;                       // an item was finished, or room was made
    std::deque<std::unique_ptr<FsrSmallFileJob>> m_held;  // stream order, done or not
    std::deque<FsrSmallFileJob*> m_todo;                  // not started yet
    size_t m_heldBytes = 0;
    bool m_stop = false;
    bool m_holdWriters = false;
    std::vector<std::thread> m_threads;
};
