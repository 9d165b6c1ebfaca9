// Writer threads that make and finish small regular files while the pipeline thread goes on
// reading.
//
// The pipeline thread keeps everything that depends on order: it decides, walks to the parent
// directory (making missing ones), checks that nothing is at the name and plans owner and mode
// (the item's open), and it records every result. A writer gets such an item, whose header, data
// and end all arrived within a small bound, and does only what touches that item's own
// descriptor and its parent directory's: the exclusive create, owner and mode, the data writes,
// then the close (ACL, mode, times). Items come back in stream order: the oldest is recorded
// first, and only once its writer is done.
//
// Memory stays flat: at most maxItems() items and kMaxBytes bytes of data are held at once; the
// pipeline thread records the oldest to make room.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "objects/clRestoreUnixObject.h"

class FsRestoreFile;
class FsRestoreObject;

// One item handed to a writer.
struct FsrSmallFileJob {
    FsRestoreObject* ro = nullptr;  // owned: deleted by the pipeline thread after recording
    FsRestoreFile* file = nullptr;  // ro as a regular file, whose create may have been left to the writer
    std::string path;               // the item's translated path
    std::vector<unsigned char> data;
    std::vector<uint32_t> pieces;    // the lengths of the item's data buffers, written one call each
    size_t heldBytes = 0;            // its data's length, as counted while it is held
    unsigned long long written = 0;  // the item's byte counts for the statistics
    unsigned long long stored = 0;
    uint64_t code = 0;  // in: the item's code at its end; out: after the writes and close
    uint32_t cause = 0;
    bool removePartialFile = false;  // the item's rule for a partial file
    bool diskFull = false;           // a write met a full disk: nothing more was written or closed
    bool somethingThere = false;     // the create found a name in the way: nothing was done
    bool openFailed = false;         // the create (or the owner and mode after it) failed
    bool ownerFailed = false;        // ... after the file was made: it is still there, open
    bool noDescriptor = false;       // the writer's create found no descriptor: done again in its turn
    bool closedHere = false;         // finished by the pipeline thread: only its result waits its turn
    bool finished = false;           // finish() ran on it (set last): else nothing of it was made or written
    bool durable = false;            // its placement waits (FsRestoreUnixObject::placeHeld) with its data durable
    bool syncing = false;            // its batch's data is being made durable beside the writing (FsrBatchSync)
    size_t syncFs = 0;               // ... and which of that batch's file systems it is on
    bool namesCounted = false;       // its look's answer counted at its submission (namesInTheWay)
    bool mayJoinBatch = false;       // held with its placement asked to wait for a batch's sync
    bool countedWaiting = false;     // counted in waitingForSync
    bool placing = false;            // queued again, its batch durable, to take its name (place)
    bool dataGone = false;           // data let go once written: its staged file gives it back if need be
    unsigned descriptors = 0;        // the descriptors it keeps while held (its file, its folder's)
    std::chrono::steady_clock::time_point doneAt;  // when finish() ended, for the batch's time bound
    bool noResultLine = false;                     // the item's results switch: it gets no line of its own
    std::atomic<bool> done{false};                 // set by the writer once it is through
};

class FsrSmallFileWriters {
public:
    // Also the largest batch whose data is made durable together: a sync costs a journal commit
    // and a flush of the disk's cache, so a batch is made as large as memory and descriptors allow
    // (maxItems: each held item keeps two descriptors, and the bound follows the process's limit
    // all the way down, FsrHeldItemsBound).
    static constexpr size_t kMaxItems = 1024;
    static constexpr size_t kMaxBytes = 8u << 20;
    // A batch is made durable beside the writing once this much data waits for its names, however
    // few the items (a large file's placement waits for a batch as a small one's does).
    static constexpr uint64_t kSyncBytes = 4u << 20;
    // Items larger than this stay with the pipeline thread.
    static constexpr uint64_t kMaxItemBytes = 1u << 20;
    // How many writers a job may have; the setting is clamped to this.
    static constexpr unsigned kMaxThreads = 4;

    // The writers start once a batch of items waits: the pipeline thread finishes a job of a few
    // items itself, as starting and ending threads would cost more than the items. With no
    // threads, submit finishes each item at once on the submitting thread and holds it done.
    explicit FsrSmallFileWriters(unsigned threads);
    // Stops and joins the writers; items still queued are finished first.
    ~FsrSmallFileWriters();
    FsrSmallFileWriters(const FsrSmallFileWriters&) = delete;
    FsrSmallFileWriters& operator=(const FsrSmallFileWriters&) = delete;

    // Whether an item of bytes that keeps that many descriptors fits beside those held; the
    // caller makes room by taking the oldest.
    bool hasRoomFor(size_t bytes, unsigned descriptors = 0) const;
    // Queues job behind the items already held; without room it is given back (false).
    bool submit(std::unique_ptr<FsrSmallFileJob>& job);
    // Holds a job the caller finished itself, to be taken in its turn; without room it is given
    // back (false).
    bool holdDone(std::unique_ptr<FsrSmallFileJob>& job);
    // The oldest item once its writer is done; null when none is held or it is not done yet.
    std::unique_ptr<FsrSmallFileJob> takeDone();
    // The oldest item; null when none is held. Until it is done, the caller finishes items no
    // writer has started yet (the oldest first), and waits in bounded slices only while every
    // item left is with a writer or the writers are held.
    std::unique_ptr<FsrSmallFileJob> takeOldest();
    // Waits, as takeOldest does for the oldest, until every held item is done; all stay held.
    void waitAllDone();
    // The held items are the submitting thread's own: empty, holds, submit and the two takes are
    // called by that one thread only; heldItems may be asked from anywhere.
    bool empty() const { return m_held.empty(); }
    size_t maxItems() const { return m_maxItems; }
    size_t maxDescriptors() const { return m_maxDescriptors; }
    size_t heldDescriptors() const { return m_heldDescriptors; }  // submitter's own
    unsigned threads() const { return m_wanted; }
    size_t heldItems() const { return m_heldCount.load(); }
    // How many held items may join the next batch's sync: those whose placement was asked to wait
    // for one and whose data is neither durable nor being made durable (done or not: every item a
    // batch takes is one of them). Kept as items are held, taken and synced (noteSyncState), so
    // that a batch too small is known without a look at every held item. Submitter's own.
    size_t waitingForSync() const { return m_waitingForSync; }
    // The held item's durable or syncing changed: counted in or out of waitingForSync.
    void noteSyncState(FsrSmallFileJob& job);
    // The oldest held item when it is done (null otherwise), still held; and every done item held.
    FsrSmallFileJob* oldestDone() const;
    void forEachDone(const std::function<void(FsrSmallFileJob&)>& visit);
    // Whether an item held goes to path, to one of its parent directories or beneath it (path given
    // with a trailing "/" is its folder's name; a held folder's results line holds up only its own
    // name and those above it).
    bool holds(const std::string& path) const;
    // Test seam: writers take no new item while held (the pipeline side goes on).
    void holdWriters(bool hold);

    // A writer's work on one item; the pipeline thread runs it itself when a stop leaves no room,
    // and with asUsual for an item whose create found a name in the way (the usual open then).
    static void finish(FsrSmallFileJob& job, bool asUsual = false);
    // Gives a held item whose placement waited (FsRestoreUnixObject::placeHeld) its name: with
    // durable set, its batch's data is on disk already; else it makes its own durable first.
    static void place(FsrSmallFileJob& job);
    // Hands held, done items whose batch was made durable back to the writers to take their
    // names (place), ahead of the items still to be written, in stream order: the submitter
    // records them next, and their placements (an exchange with an older file and its removal)
    // cost as much as their writing did. False, nothing queued, while the writers are held: the
    // caller places them in their turn.
    bool queuePlacements(const std::vector<FsrSmallFileJob*>& jobs);

    // A new job for the submitting thread, given the name and data buffers of one recorded before
    // where one was kept: a job of a small file then makes no allocation for them, each of which
    // a writer would otherwise free on another thread.
    std::unique_ptr<FsrSmallFileJob> newJob();
    // Keeps the buffers of a job the submitting thread is through with, emptied, for newJob.
    void recycle(FsrSmallFileJob& job);

private:
    void run();
    // The work a queued item waits for: its writing, or its placement.
    static void work(FsrSmallFileJob& job);

    // Writers are woken once this many items wait (or when the submitting thread takes one of
    // fewer itself): most items pass without a system call.
    static constexpr size_t kWakeBatch = 8;
    // Until job (held) is done, finishes items no writer has started yet, else waits (takeOldest).
    void waitDone(FsrSmallFileJob& job);
    // Starts the writers unless they run; m_mutex is held.
    void startWritersLocked();
    // Appends job to the held items (room was checked).
    void hold(std::unique_ptr<FsrSmallFileJob>& job);
    // Counts a held item's name and the folders above it in (by +1) or out (by -1) of the hashes
    // holds looks at first.
    void countHeldName(const std::string& path, int by);

    std::mutex m_mutex;              // guards m_todo and the flags below it
    std::condition_variable m_work;  // items are queued, or the writers stop
    std::condition_variable m_done;  // an item was finished
    const size_t m_maxDescriptors;   // what held items may keep open (FsrHeldDescriptorsBound)
    const size_t m_maxItems;
    std::deque<std::unique_ptr<FsrSmallFileJob>> m_held;  // stream order, done or not; submitter's own
    size_t m_heldBytes = 0;                               // submitter's own
    size_t m_heldDescriptors = 0;                         // submitter's own
    size_t m_waitingForSync = 0;                          // submitter's own
    // Hashes of the held items' names and of the folders above each, counted (submitter's own):
    // holds asks about every item, and compares names only where a hash says one may match.
    std::unordered_map<uint64_t, uint32_t> m_heldNameHashes;
    std::unordered_map<uint64_t, uint32_t> m_heldFolderHashes;
    std::atomic<size_t> m_heldCount{0};
    std::deque<FsrSmallFileJob*> m_todo;  // not started yet
    unsigned m_idleWriters = 0;
    bool m_stop = false;
    bool m_holdWriters = false;
    std::atomic<FsrSmallFileJob*> m_awaited{nullptr};  // the item the submitter sleeps for
    unsigned m_wanted = 0;                             // writers to start
    bool m_noMoreThreads = false;                      // a writer's start failed: no more are tried

    // Buffers of recorded jobs, the submitter's own. Only buffers of small items are kept, and no
    // more than kSpareBytes in all: memory stays flat.
    static constexpr size_t kSpareItemBytes = 64u << 10;
    static constexpr size_t kSpareBytes = 1u << 20;
    struct Buffers {
        std::string path;
        std::vector<unsigned char> data;
        std::vector<uint32_t> pieces;
    };
    std::vector<Buffers> m_spare;
    size_t m_spareBytes = 0;
    std::vector<std::thread> m_threads;  // guarded by m_mutex until the destructor
};

// Makes a batch's data durable on a thread of its own (one syncfs of each file system) while the
// writers go on with the next: the sync's wait is not the whole job's.
class FsrBatchSync {
public:
    FsrBatchSync() = default;
    ~FsrBatchSync();  // waits for a sync under way
    FsrBatchSync(const FsrBatchSync&) = delete;
    FsrBatchSync& operator=(const FsrBatchSync&) = delete;

    // Starts syncing the file system of each descriptor (one descriptor a file system, its own:
    // closed when the sync ends). One sync at a time: the caller waits for the last first.
    void start(std::vector<int> fds);
    bool underWay() const { return m_underWay; }
    // Whether the sync under way has ended (wait then returns at once).
    bool ended() const { return m_ended.load(); }
    // Waits for the sync under way; whether each file system's data is durable, in start's order.
    std::vector<bool> wait();

private:
    std::thread m_thread;
    bool m_underWay = false;
    std::atomic<bool> m_ended{false};
    std::vector<int> m_fds;
    std::vector<bool> m_durable;
};

// What the pipeline thread keeps of its hand-off to the writers (the session's m_smallFiles; its
// steps: FclRestore::WriterSteps, intake/clRestoreLibBufferSmallFiles.h). The writers stay off
// while the job acts as another user, and the pipeline thread stops them before it ends.
struct FsrSmallFileHandOff {
    // The writers while they run (null: off).
    std::unique_ptr<FsrSmallFileWriters> writers;
    // The current item, collected for a writer (null: none). An engine whose items interleave
    // parks it with the rest of its item between buffers.
    std::unique_ptr<FsrSmallFileJob> deferred;
    // Recent items whose name was taken already: while few, new items are taken for new without
    // a look (see wantDeferredCreate).
    unsigned namesInTheWay = 0;
    // The current item's regular file offered to the writers before its open (null: none).
    FsRestoreFile* offeredFile = nullptr;
    // A written item met a full disk: the job ends there.
    bool diskFull = false;
    // Held items are being recorded in a run: a progress report waits for the run's end, so that
    // it counts every item of the run (RecordingRun).
    bool progressAfterRun = false;
    // The folder of the last item held (FsRestoreUnixObject::shareHeldFolder).
    FsRestoreUnixObject::HeldFolder lastFolder;
    // The pipeline thread's relief while the writers run (FsrSetDescriptorRelief): the held items'
    // descriptors given back (WriterSteps::relieveDescriptors).
    std::function<bool()> relief;
    // The held items whose batch is being made durable beside the writing, in stream order.
    std::vector<FsrSmallFileJob*> syncing;
    // Data written for held items since the last batch's sync began (FsrSmallFileWriters::kSyncBytes).
    uint64_t bytesSinceSync = 0;
    FsrBatchSync sync;
    // A barrier records every held item now, in stream order (WriterSteps::writersBarrier).
    bool atBarrier = false;
};
