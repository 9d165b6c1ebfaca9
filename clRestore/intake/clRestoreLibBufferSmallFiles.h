// The pipeline thread's side of the small-file writers (bodies: clRestoreLibBufferSmallFiles.cpp):
// which items go to a writer, the barriers, and recording the written items in stream order;
// called by the pipeline loop, the item handlers and the stop on a full disk. The writers
// themselves: intake/clRestoreLibSmallFileWriters.h.
#ifndef CLRESTORE_CLRESTORELIBBUFFERSMALLFILES_H
#define CLRESTORE_CLRESTORELIBBUFFERSMALLFILES_H

#include <cstddef>
#include <memory>
#include <string>

#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

struct FsrSmallFileJob;

struct FclRestore::WriterSteps {
    FclRestore& s;

    // Starts the writers for the pipeline thread (none while the job acts as another user: the id
    // switches are the process's) and stops them, recording every item they hold. An engine whose
    // items interleave parks the collected item (m_smallFiles.deferred) with its item's state
    // between buffers, so that everything here sees only the item of the buffer in hand.
    void startSmallFileWriters();
    void stopSmallFileWriters();
    // Before a buffer is handled: records finished items, and waits for all of them wherever
    // order matters (anything but the data and end of the item being collected).
    // False once a written item met a full disk: the buffer is not handled.
    bool beforeBufferWithWriters(unsigned long type);
    // Waits for every held item and records each, in stream order.
    void writersBarrier();
    // Before the item's open: a new small regular file may be made by a writer, so the open
    // leaves the create to later.
    void offerCreateToWriters(RKFileHeader* hdr);
    // After the item's open: whether it is collected for a writer; otherwise a create the open
    // left is made here.
    void deferItemIfSmall();
    // Data of the collected item: true when kept for the writer.
    bool collectDeferredData(void* buf, int size);
    // The end of the collected item: true when it went to a writer.
    bool submitDeferredItem();
    // Whether the end of the item the pipeline thread finished itself may be recorded after the
    // items still held (in its turn) instead of waiting for them.
    bool mayRecordEndLater();
    // The item in hand ends with the pipeline thread's own state (no object, a delayed open, a hard
    // link, an exchange item, a real path still to come, link names waiting, a dependant path), so
    // it is not handed to a writer and its result is not held behind theirs.
    bool itemEndsOnThisThread();
    // Holds the closed current item's result (name, code) to be recorded in its turn.
    void recordEndLater(const std::string& name, int code);
    // Hands the current item's object, byte counts, code and cause to job, as its result.
    void takeItemEnd(FsrSmallFileJob& job, uint64_t code);

    // A run of held items recorded (writersBarrier, recordWrittenItems): their records send no
    // progress report each, as the first would count only itself; the run's end reports when a
    // report is due (at once while the stream stalls: whileIdle), counting every item of it.
    struct RecordingRun {
        RecordingRun(FclRestore& session, bool whileIdle);
        ~RecordingRun();
        RecordingRun(const RecordingRun&) = delete;
        RecordingRun& operator=(const RecordingRun&) = delete;
        FclRestore& s;
        const bool idle;
        const bool outer;  // a run inside another reports at the outer one's end
        bool recorded = false;
    };
    // Records the items the writers have finished, in stream order; the items whose placement
    // waits for their batch stay until its sync (startBatchSync) made them durable.
    // (whileIdle: the stream gives nothing for now; the batch is made durable now.)
    void recordWrittenItems(bool whileIdle = false);
    // Whether the waiting items' sync is due: by count, bytes or the oldest one's wait; leastItems:
    // how many must wait for it.
    bool batchSyncDue(size_t* leastItems) const;
    // Puts the item whose placement was held in place, its batch's data made durable first.
    void placeHeldItem(FsrSmallFileJob& job);
    // An item's name was found taken (or free): while names are taken, the items after it are
    // looked for at their open (namesInTheWay).
    void countNameInTheWay(bool taken);
    void makeHeldBatchDurable(FsrSmallFileJob& taken);
    // Hands the held items of a batch made durable to the writers to take their names, ahead of
    // the items still to be written; at a barrier, items that only take a free name are placed by
    // this thread in their turn instead.
    void queuePlacements(const std::vector<FsrSmallFileJob*>& batch);
    // A held item keeps its file and folder open until its batch's sync (the folder shared with
    // the last held item of the same folder) and its bytes count toward that batch: both counted.
    void countHeld(FsrSmallFileJob& job, size_t bytes);
    // Adds to batch the held items that are done and wait for a sync (none covers them yet).
    void addWaitingBatch(std::vector<FsrSmallFileJob*>& batch);
    // Once a batch is due (batchSyncDue), the data of the items that wait for their names is made
    // durable on a thread of its own (FsrBatchSync) while the writers go on.
    void startBatchSync();
    // Waits for that batch's sync and hands its items to the writers to take their names (all
    // but taken, which the caller places itself).
    void finishBatchSync(const FsrSmallFileJob* taken);
    // Waits for the batch synced beside the writing: its items, no longer syncing, are durable
    // where their file system's sync succeeded. The items made durable, in stream order.
    std::vector<FsrSmallFileJob*> waitForBatchSync();
    void recordWrittenItem(std::unique_ptr<FsrSmallFileJob> job);
    // A written item met a full disk: the job ends at it, as it would at the pipeline's own item.
    void endAtWrittenFullDisk(FsrSmallFileJob& job);
    // Whether the current item (a plain regular file within the size bound, in a job and state
    // where nothing depends on its order) may be finished by a writer.
    bool mayGoToWriter(RKFileHeader* hdr);
    // Whether the current item is a plain regular file in a job and state where nothing depends on
    // its order (its placement, or its writing, may wait for the items ahead of it).
    bool plainItemOutOfOrder();
    // At the end of an item the pipeline thread writes itself (a large or sparse file; in an engine
    // whose items interleave, every file it writes): when it is such a plain file, its placement
    // waits for a batch's sync as a writer's item does (its result then waits its turn:
    // recordEndLater) instead of paying a sync of its own. Whether it was asked to.
    bool holdPlacementOfOwnItem();
    // Makes the file whose create the open left, on the pipeline thread; an item that fails
    // there is failed as at its open.
    void createDeferredFileHere();
    // The collected item goes back to the pipeline thread: its data so far is written here.
    void undeferItem();
    // No descriptor could be had: every held item whose placement waits has its data made durable
    // together and takes its name (its file and folder closed), here, without its line, which it
    // gets in its turn. True when some were given back.
    bool relieveDescriptors();
    // Records the oldest held items until an item of bytes that keeps that many descriptors fits
    // beside the others.
    void makeRoomForWriters(size_t bytes, unsigned descriptors = 0);
};

#endif
