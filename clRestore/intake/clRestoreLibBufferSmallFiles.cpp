// The pipeline thread's side of the small-file writers: which items go to a writer, the barriers,
// and recording the written items in stream order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#include <typeinfo>

#include "CTqError.h"
#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "config/HBPlatformInfo.h"
#include "fileio/HbKeptFile.h"
#include "events/CLogWriterInterface.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreFactoryGlobals.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibBufferData.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "intake/clRestoreLibSmallFileWriters.h"
#include "modes/clRestoreLibCompanion.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsrDescriptorBudget.h"
#include "objects/FsrFolderJournal.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixFile.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "session/clRestoreLibParams.h"
#include "sys/FsrProcessors.h"

namespace {
// The item's object when it is a plain regular file, the only kind a writer finishes.
FsRestoreFile* plainFile(FsRestoreObject* ro) {
    return ro && typeid(*ro) == typeid(FsRestoreFile) ? static_cast<FsRestoreFile*>(ro) : nullptr;
}

// One descriptor of each file system a batch's held files are on, told apart by the device each
// was found on when it was made: a descriptor's file never moves to another file system, so the
// files are not looked at again one by one. Gives each file's index into *fds (SIZE_MAX: it holds
// no descriptor). ownCopies: the descriptors are copies the caller closes (a sync on another
// thread), so that the items' own stay theirs.
std::vector<size_t> groupByFileSystem(const std::vector<FsrSmallFileJob*>& batch, std::vector<int>* fds,
                                      bool ownCopies) {
    std::vector<dev_t> devices;
    std::vector<size_t> fsOf(batch.size(), SIZE_MAX);
    for (size_t i = 0; i < batch.size(); ++i) {
        dev_t dev = 0;
        const int fd = FsRestoreUnixObject::heldDescriptor(batch[i]->ro, &dev);
        if (fd < 0) continue;
        const size_t at = std::find(devices.begin(), devices.end(), dev) - devices.begin();
        if (at == devices.size()) {
            const int kept = ownCopies ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
            if (kept < 0) continue;
            devices.push_back(dev);
            fds->push_back(kept);
        }
        fsOf[i] = at;
    }
    return fsOf;
}

// Makes the data of held items durable together, there and then (one sync of each file system);
// each is marked durable where its file system's sync succeeded. A batch of one file is left to
// the file's own sync as it takes its name (FsrPlaceStaged), and what the folder record holds by
// now is made durable by the record's own sync beside it: a syncfs would write back everything
// else waiting on the file system, other programs' data too, where one file's data and the
// record's are all it owes. The file's data is written out first, so that the record's sync
// commits the file's blocks with its own and the file's sync after it has little left to do.
void makeDurableTogether(const std::vector<FsrSmallFileJob*>& batch) {
    if (batch.size() == 1) {
        FsrFolderJournal* record = FsrRestorePathGuard::instance().folderRecord();
        if (!record || !record->written().pending) return;
        const int fd = FsRestoreUnixObject::heldDescriptor(batch[0]->ro);
        if (fd >= 0) (void)FsrWriteDataOut(fd);
        record->makeDurable();
        return;
    }
    std::vector<int> fds;
    const std::vector<size_t> fsOf = groupByFileSystem(batch, &fds, false);
    std::vector<bool> durable;
    FsrMakeDataDurableTogether(fds, durable);
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->durable = fsOf[i] < durable.size() && durable[fsOf[i]];
}

// Once this many recent items found their name taken (a restore over existing files), items are
// looked for before they are made again.
constexpr unsigned kNamesInTheWayToLook = 4;

// Unless the settings say otherwise ("0" turns them off): three where the processors allow (more
// only wait for each other on the folder being filled), one less than the processors otherwise.
// The processors are those the job may run on (its affinity mask and CPU quota), not the machine's.
unsigned defaultWriters() {
    const unsigned cores = FsrUsableProcessors();
    if (cores <= 1) return 0;
    return std::min(3u, cores - 1);
}
}  // namespace

void FclRestore::WriterSteps::startSmallFileWriters() {
    // The processors are counted only when the settings do not give the number: counting reads
    // the process's control-group limits. One look at the settings file.
    HbLookBatch settingsLooks;
    HBPlatformInfo info;
    unsigned long threads = 0;
    if (!info.getNumber("Fieldkit", "nRestoreWriterThreads", &threads)) threads = defaultWriters();
    if (threads > FsrSmallFileWriters::kMaxThreads) threads = FsrSmallFileWriters::kMaxThreads;
    s.m_smallFiles.diskFull = false;
    // The first items are looked for: a restore over an older tree learns so at once, rather than
    // after a whole batch made for names that are taken, each then made again in its turn.
    s.m_smallFiles.namesInTheWay = kNamesInTheWayToLook;
    // No writer threads while the job acts as another user (the id switches are the process's).
    // Without threads the queue still holds the items' names and lines: the pipeline thread
    // writes each at its end, and their data is made durable a batch at a time all the same.
    if (g_impersonated) threads = 0;
    s.m_smallFiles.writers.reset(new FsrSmallFileWriters(static_cast<unsigned>(threads)));
    // This thread holds the items: an open anywhere on it that finds no descriptor has them give
    // theirs back and tries again (FsrOpenOrRelieve).
    FclRestore& session = s;
    s.m_smallFiles.relief = [&session] { return WriterSteps{session}.relieveDescriptors(); };
    FsrSetDescriptorRelief(&s.m_smallFiles.relief);
    FSR_LOG(2, "%lu writer threads for small files, at most %zu items held", threads,
            s.m_smallFiles.writers->maxItems());
}

void FclRestore::WriterSteps::stopSmallFileWriters() {
    if (!s.m_smallFiles.writers) return;
    if (s.m_smallFiles.deferred) undeferItem();
    writersBarrier();
    // Every item was recorded, its batch's sync waited for with it.
    s.m_smallFiles.syncing.clear();
    (void)s.m_smallFiles.sync.wait();
    FsrSetDescriptorRelief(nullptr);
    s.m_smallFiles.writers.reset();
}

bool FclRestore::WriterSteps::beforeBufferWithWriters(unsigned long type) {
    if (type == PL_FS_HDR) {
        // An item whose end never came is failed by the header as it always was.
        if (s.m_smallFiles.deferred) undeferItem();
        // (A progress report at the header waits for all of them: hdrReportItem.)
        recordWrittenItems();
    } else if (type == PL_HOLE && !s.m_smallFiles.deferred) {
        // A hole of the item the pipeline thread writes itself is as its data (a full disk met
        // there records the held items first: processDiskFullError).
    } else if (type != PL_DATA && type != PL_FS_EOF) {
        // Anything else depends on order: pre-headers (hard links), optional headers, holes of an
        // item collected for a writer, bad ends, the end of the archive file.
        if (s.m_smallFiles.deferred) undeferItem();
        writersBarrier();
    }
    // The data and end of the item being collected go to its job; those of an item the pipeline
    // thread writes itself touch nothing a held item does (its header made sure), and its end
    // records its result in its turn (OnBufferPlFsEof).
    // A written item met a full disk: the job ends there, and nothing after it is handled.
    return !s.m_smallFiles.diskFull;
}

FclRestore::WriterSteps::RecordingRun::RecordingRun(FclRestore& session, bool whileIdle)
    : s(session), idle(whileIdle), outer(!session.m_smallFiles.progressAfterRun) {
    s.m_smallFiles.progressAfterRun = true;
}

FclRestore::WriterSteps::RecordingRun::~RecordingRun() {
    if (!outer) return;
    s.m_smallFiles.progressAfterRun = false;
    if (!recorded || !s.m_stats || !s.m_factory || !(s.m_factory->getOptions() & FSR_OPT_RESULT_LINES)) return;
    // While the stream stalls the items recorded are all the progress there is: told at once.
    if (idle || s.m_stats->timeToUpdateByTime()) s.updateRestoreProgress(0);
}

void FclRestore::WriterSteps::writersBarrier() {
    if (!s.m_smallFiles.writers) return;
    RecordingRun run(s, false);
    // Every held item is written before the first is recorded: the data of all of them is then
    // made durable by one batch's sync, not by one for those written by now and one more for
    // those a writer was still writing.
    s.m_smallFiles.writers->waitAllDone();
    struct AtBarrier {
        bool& at;
        const bool was;
        explicit AtBarrier(bool& flag) : at(flag), was(flag) { at = true; }
        ~AtBarrier() { at = was; }
    } atBarrier(s.m_smallFiles.atBarrier);
    while (std::unique_ptr<FsrSmallFileJob> job = s.m_smallFiles.writers->takeOldest()) {
        recordWrittenItem(std::move(job));
        run.recorded = true;
    }
}

void FclRestore::WriterSteps::queuePlacements(const std::vector<FsrSmallFileJob*>& batch) {
    // At a barrier this thread records every held item before it goes on: where each only takes a
    // free name (one link), it gives them in their turn, which costs less than handing each to a
    // writer and waiting for it, and the writers do not contend for the folder record's marks.
    // Placements that exchange with an older item and remove it go to the writers, as mid-stream.
    if (s.m_smallFiles.atBarrier && std::none_of(batch.begin(), batch.end(), [](FsrSmallFileJob* job) {
            return FsRestoreUnixObject::placementReplaces(job->ro);
        }))
        return;
    (void)s.m_smallFiles.writers->queuePlacements(batch);
}

void FclRestore::WriterSteps::recordWrittenItems(bool whileIdle) {
    if (!s.m_smallFiles.writers) return;
    RecordingRun run(s, whileIdle);
    if (!s.m_smallFiles.syncing.empty() && s.m_smallFiles.sync.ended()) finishBatchSync(nullptr);
    startBatchSync();
    while (const FsrSmallFileJob* oldest = s.m_smallFiles.writers->oldestDone()) {
        // An item whose placement waits for its batch's sync stays until that sync is due
        // (startBatchSync); while the stream gives nothing, the held items' data is made durable
        // together now.
        if (!whileIdle && !oldest->durable && FsRestoreUnixObject::placementHeld(oldest->ro)) break;
        recordWrittenItem(s.m_smallFiles.writers->takeDone());
        run.recorded = true;
    }
}

bool FclRestore::WriterSteps::batchSyncDue(size_t* leastItems) const {
    // A sync costs a journal commit and a flush of the disk's cache whatever the batch's size: a
    // batch is synced beside the writing once half the items the writers may hold are written and
    // wait (at least a quarter of them), once enough of their data waits (large files do not wait
    // behind a count), or once its oldest item has waited this long (a slow stream's items do not
    // wait long for their names). Where the writers hold all they may (by count or bytes), room is
    // made for the next item by a batch made durable there and then (makeRoomForWriters).
    constexpr std::chrono::milliseconds kBatchWait(1000);
    const FsrSmallFileWriters& writers = *s.m_smallFiles.writers;
    *leastItems = 1;
    if (s.m_smallFiles.bytesSinceSync >= FsrSmallFileWriters::kSyncBytes) return true;
    const FsrSmallFileJob* oldest = writers.oldestDone();
    if (oldest && !oldest->durable && !oldest->syncing && FsRestoreUnixObject::placementHeld(oldest->ro) &&
        std::chrono::steady_clock::now() - oldest->doneAt >= kBatchWait)
        return true;
    // A small batch is not worth a sync of its own beside the writing (few descriptors keep the
    // bound low): its items wait until room is needed and are made durable together then. The
    // least batch leaves room for the syncs every job pays besides (each archive file's end, the
    // results), so that a job stays well under one sync per 16 files.
    constexpr size_t kMinBatchBeside = 32;
    *leastItems = std::max(kMinBatchBeside, writers.maxItems() / 4);
    return writers.heldItems() >= writers.maxItems() / 2 || writers.heldDescriptors() >= writers.maxDescriptors() / 2;
}

void FclRestore::WriterSteps::makeHeldBatchDurable(FsrSmallFileJob& taken) {
    std::vector<FsrSmallFileJob*> batch{&taken};
    addWaitingBatch(batch);
    s.m_smallFiles.bytesSinceSync = 0;
    makeDurableTogether(batch);
    for (FsrSmallFileJob* job : batch) s.m_smallFiles.writers->noteSyncState(*job);
    // The writers give the rest of the batch their names while this thread records the first
    // (taken, no longer held by the writers); an item whose batch could not be made durable
    // waits for its turn, when it tries alone.
    std::vector<FsrSmallFileJob*> toPlace;
    toPlace.reserve(batch.size());
    for (size_t i = 1; i < batch.size(); ++i)
        if (batch[i]->durable) toPlace.push_back(batch[i]);
    queuePlacements(toPlace);
}

void FclRestore::WriterSteps::addWaitingBatch(std::vector<FsrSmallFileJob*>& batch) {
    if (s.m_smallFiles.writers->waitingForSync() == 0) return;
    s.m_smallFiles.writers->forEachDone([&batch](FsrSmallFileJob& job) {
        if (!job.durable && !job.syncing && FsRestoreUnixObject::placementHeld(job.ro)) batch.push_back(&job);
    });
}

void FclRestore::WriterSteps::startBatchSync() {
    size_t leastItems = 0;
    if (!s.m_smallFiles.writers || !s.m_smallFiles.syncing.empty() || !batchSyncDue(&leastItems)) return;
    // Fewer items may join than the batch needs: it is too small without a look at each held item
    // (a batch due by count but too small would otherwise cost a look at all of them per item).
    if (s.m_smallFiles.writers->waitingForSync() < leastItems) return;
    std::vector<FsrSmallFileJob*> batch;
    addWaitingBatch(batch);
    if (batch.empty() || batch.size() < leastItems) return;
    s.m_smallFiles.bytesSinceSync = 0;
    // The sync's own descriptors: the items' stay theirs.
    std::vector<int> fds;
    const std::vector<size_t> fsOf = groupByFileSystem(batch, &fds, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (fsOf[i] == SIZE_MAX) continue;
        FsrSmallFileJob* job = batch[i];
        job->syncFs = fsOf[i];
        job->syncing = true;
        s.m_smallFiles.writers->noteSyncState(*job);
        s.m_smallFiles.syncing.push_back(job);
    }
    if (!fds.empty()) s.m_smallFiles.sync.start(std::move(fds));
}

std::vector<FsrSmallFileJob*> FclRestore::WriterSteps::waitForBatchSync() {
    std::vector<FsrSmallFileJob*> made;
    if (s.m_smallFiles.syncing.empty()) return made;
    const std::vector<bool> durable = s.m_smallFiles.sync.wait();
    made.reserve(s.m_smallFiles.syncing.size());
    for (FsrSmallFileJob* job : s.m_smallFiles.syncing) {
        job->syncing = false;
        job->durable = job->syncFs < durable.size() && durable[job->syncFs];
        if (s.m_smallFiles.writers) s.m_smallFiles.writers->noteSyncState(*job);
        if (job->durable) made.push_back(job);
    }
    s.m_smallFiles.syncing.clear();
    return made;
}

void FclRestore::WriterSteps::finishBatchSync(const FsrSmallFileJob* taken) {
    if (s.m_smallFiles.syncing.empty()) return;
    std::vector<FsrSmallFileJob*> toPlace = waitForBatchSync();
    toPlace.erase(std::remove(toPlace.begin(), toPlace.end(), taken), toPlace.end());
    queuePlacements(toPlace);
}

bool FclRestore::WriterSteps::relieveDescriptors() {
    FsrSmallFileWriters* writers = s.m_smallFiles.writers.get();
    if (!writers || writers->empty()) return false;
    // The batch synced beside the writing is waited for, and placed here with the others.
    (void)waitForBatchSync();
    std::vector<FsrSmallFileJob*> held, waiting;
    writers->forEachDone([&](FsrSmallFileJob& job) {
        if (!FsRestoreUnixObject::placementHeld(job.ro)) return;
        held.push_back(&job);
        if (!job.durable) waiting.push_back(&job);
    });
    if (held.empty()) return false;
    makeDurableTogether(waiting);
    for (FsrSmallFileJob* job : waiting) writers->noteSyncState(*job);
    // An item whose batch could not be made durable makes its own durable as it takes its name.
    for (FsrSmallFileJob* job : held) FsrSmallFileWriters::place(*job);
    FSR_LOG(0, "No descriptor was to be had: %zu held items took their names to give theirs back", held.size());
    return true;
}

void FclRestore::WriterSteps::placeHeldItem(FsrSmallFileJob& job) {
    // An item whose batch could not be made durable tries once more alone (FsrPlaceStaged).
    if (!job.durable) makeHeldBatchDurable(job);
    FsrSmallFileWriters::place(job);
}

void FclRestore::WriterSteps::recordWrittenItem(std::unique_ptr<FsrSmallFileJob> job) {
    // Recorded in the middle of the pipeline's current item, which keeps its own code, byte counts
    // and results switch.
    const unsigned long code = s.m_factory ? s.m_factory->getErrCode() : 0;
    const uint32_t cause = s.m_factory ? s.m_factory->getErrCause() : 0;
    const unsigned long long written = s.m_item.m_curWrittenBytes;
    const unsigned long long stored = s.m_item.m_curStoredBytes;
    const uint64_t statSize = s.m_stats ? s.m_stats->getCurrFileSize() : 0;
    const uint64_t statComp = s.m_stats ? s.m_stats->getCurrFileCompSize() : 0;
    const bool skipLine = s.m_item.m_noResultLine;
    // No item of a batch being synced is given up before the sync has ended.
    if (job->syncing) finishBatchSync(job.get());
    s.m_item.m_noResultLine = job->noResultLine;
    if (s.m_stats) {
        s.m_stats->setCurrFileSizes(job->written, job->stored);
    }
    // Its writer found no descriptor for its file: it is made here, in its turn, where the held
    // items give theirs back (relieveDescriptors) should none be had still.
    if (job->noDescriptor && !s.m_smallFiles.diskFull) {
        job->noDescriptor = false;
        FsrSmallFileWriters::finish(*job);
    }
    // Its data durable with its batch's, the item takes its name before its results line.
    if (FsRestoreUnixObject::placementHeld(job->ro)) placeHeldItem(*job);
    if (s.m_factory) {
        s.m_factory->setErrCode(static_cast<unsigned long>(job->code));
        s.m_factory->setErrCause(job->cause);
    }

    if (job->file && (job->somethingThere || !job->namesCounted))
        countNameInTheWay(job->somethingThere || job->file->foundExisting());
    // A name was in the way of the create: the item is opened the usual way here, in its turn,
    // and written as the writer would have.
    if (job->somethingThere && !s.m_smallFiles.diskFull) {
        FsrSmallFileWriters::finish(*job, true);
        // The open as usual decides the item anew: its code and its cause (a skip's why) go on.
        if (s.m_factory) {
            s.m_factory->setErrCode(static_cast<unsigned long>(job->code));
            s.m_factory->setErrCause(job->cause);
        }
    }

    // Behind an item that met the full disk, an item written whole (or closed by the pipeline
    // thread) is in place already, and recorded as it stands. An item the full disk reached
    // before any of it was written (dropped at its submission) is not whole, whatever its flags.
    const bool whole = (job->finished || job->closedHere) && !job->somethingThere && !job->openFailed &&
                       !job->diskFull && !job->noDescriptor;
    if (s.m_smallFiles.diskFull && !whole) {
        // The job ended at an earlier item's full disk before this one was written: nothing of it
        // stays, what was at its name keeps its content, and it gets no result. A name its create
        // or its placement found taken holds a file that is not the item's: it is left alone.
        const bool made = !job->somethingThere &&
                          !(job->file && (job->file->createDeferred() || (job->openFailed && !job->ownerFailed)));
        if (!FsRestoreUnixObject::giveUpUnfinished(job->ro) && made && job->removePartialFile)
            FsRestoreUnixObject::removeUnfinishedMadeAtName(job->ro);
    } else if (job->openFailed) {
        // As at an open that failed: nothing of the item stays, and it is recorded under its
        // destination name.
        if (job->ownerFailed && job->file) job->file->abandonDeferredCreate();
        FSR_LOG(1, "openObject() failed for '%s'", job->path.c_str());
        s.HandleRestoreFileUpdate(job->path.c_str(), static_cast<int>(job->code), nullptr, std::string());
    } else if (job->diskFull) {
        endAtWrittenFullDisk(*job);
    } else {
        // The close's HSM finishing is the pipeline's: the HSM context is the session's.
        if (job->file && !job->file->finishPendingHsm() && s.m_factory) job->code = s.m_factory->getErrCode();
        s.HandleRestoreFileUpdate(job->path.c_str(), static_cast<int>(job->code), job->ro, std::string());
        if (job->closedHere && s.m_internal && (job->code == 0 || job->code == FSR_ERR_NOT_NEWER)) {
            CTqError e = s.m_internal->MarkSkiffDriveFileRestoreComplete(job->code != 0);
            if (e.IsError()) FSR_LOG(-1, "%s", e.AsString().c_str());
        }
    }
    delete job->ro;
    job->ro = nullptr;

    if (s.m_factory) {
        s.m_factory->setErrCode(code);
        s.m_factory->setErrCause(cause);
    }
    if (s.m_stats) {
        s.m_stats->setCurrFileSizes(statSize, statComp);
    }
    s.m_item.m_curWrittenBytes = written;
    s.m_item.m_curStoredBytes = stored;
    s.m_item.m_noResultLine = skipLine;
    if (s.m_smallFiles.writers) s.m_smallFiles.writers->recycle(*job);
}

void FclRestore::WriterSteps::countNameInTheWay(bool taken) {
    if (taken)
        s.m_smallFiles.namesInTheWay = std::min(s.m_smallFiles.namesInTheWay + 1, 2 * kNamesInTheWayToLook);
    else if (s.m_smallFiles.namesInTheWay > 0)
        --s.m_smallFiles.namesInTheWay;
}

void FclRestore::WriterSteps::endAtWrittenFullDisk(FsrSmallFileJob& job) {
    // As at a data buffer that met the full disk: the item is the current one for the full-disk
    // handling, which records it, removes its partial file and ends the job.
    s.m_smallFiles.diskFull = true;
    FsRestoreObject* current = s._ro;
    const bool removeCurrent = s.m_item.m_removePartialFile;
    s._ro = job.ro;
    job.ro = nullptr;
    s.m_item.m_removePartialFile = job.removePartialFile;
    s.processDiskFullError();
    if (s._ro) s._ro->closeObject();
    s.deleteItemObject(s._ro);
    // The item the pipeline had begun since would not have been started either: it goes without
    // a result, and without what its open made (what was at its name keeps its content).
    if (current && FsRestoreUnixObject::giveUpUnfinished(current)) {
        s.deleteItemObject(current);
    } else if (current) {
        FsRestoreFile* file = plainFile(current);
        const bool made = !(file && file->createDeferred());
        if (made) current->closeObject();
        if (made && removeCurrent) FsRestoreUnixObject::removeUnfinishedMadeAtName(current);
        s.deleteItemObject(current);
    }
    s.m_smallFiles.deferred.reset();
    s.forgetItemState();
    s.m_item.m_removePartialFile = removeCurrent;
}

bool FclRestore::WriterSteps::mayGoToWriter(RKFileHeader* hdr) {
    if (!s.m_smallFiles.writers || s.m_smallFiles.diskFull || s.m_smallFiles.deferred) return false;
    return hdr->h_size <= FsrSmallFileWriters::kMaxItemBytes && plainItemOutOfOrder();
}

bool FclRestore::WriterSteps::holdPlacementOfOwnItem() {
    if (!s.m_smallFiles.writers || s.m_smallFiles.diskFull || s.m_smallFiles.deferred) return false;
    if (!plainItemOutOfOrder() || itemEndsOnThisThread() || s.m_item.m_noResultLine) return false;
    // Only a file whose close touches nothing but its own descriptor and folder (no stub, fork,
    // extent, container, hard-link record or ufsdump image: those are placed at their close).
    FsRestoreFile* file = plainFile(s._ro);
    if (!file->finishesOnItsOwn() || file->getTranslatedPathname().empty()) return false;
    FsRestoreUnixObject::holdPlacementOf(s._ro);
    return true;
}

bool FclRestore::WriterSteps::plainItemOutOfOrder() {
    if (!plainFile(s._ro)) return false;
    if (fileRange.start != 0 || fileRange.end != -1) return false;
    if (s.m_item.bDelayOpenObject || s.m_item.m_hlRestoreObject || s.m_item.m_exchange || s.m_item.m_delayedOpen ||
        s.m_item.bIgnoreOptHeaders || !s.m_item.previousName.empty() || !s.m_item.m_pendingLinkNames.empty() ||
        s.m_item.bStubWithNoData)
        return false;
    if (!isUnixFileSystemAppType(s.getAppType())) return false;
    if (s.m_factory && s.m_factory->getValidateOnlyOption()) return false;
    if (s.m_internal && (s.m_internal->IsDistributedTimestampRestore() || s.m_internal->IsSkiffSyncRestore() ||
                         s.m_internal->m_isSkiffDownload || s.m_internal->IsContentIndexingRestore() ||
                         s.m_internal->m_agentlessRestoreToVMReady))
        return false;
    return true;
}

void FclRestore::WriterSteps::offerCreateToWriters(RKFileHeader* hdr) {
    s.m_smallFiles.offeredFile = mayGoToWriter(hdr) ? plainFile(s._ro) : nullptr;
    if (s.m_smallFiles.offeredFile)
        s.m_smallFiles.offeredFile->wantDeferredCreate(true, s.m_smallFiles.namesInTheWay < kNamesInTheWayToLook);
}

void FclRestore::WriterSteps::deferItemIfSmall() {
    // Only an item offered before its open (nothing the open does changes what decided that).
    FsRestoreFile* file = s.m_smallFiles.offeredFile;
    s.m_smallFiles.offeredFile = nullptr;
    if (!file || file != s._ro) return;
    if (file->finishesOnItsOwn() && !file->getDependantPath()) {
        const std::string& path = file->getTranslatedPathname();
        if (!path.empty()) {
            s.m_smallFiles.deferred = s.m_smallFiles.writers->newJob();
            s.m_smallFiles.deferred->path.assign(path);
            return;
        }
    }
    if (file->createDeferred()) createDeferredFileHere();
}

void FclRestore::WriterSteps::createDeferredFileHere() {
    FsRestoreFile* file = plainFile(s._ro);
    if (!file || !file->createDeferred()) return;
    FsRestoreFile::DeferredCreate made = file->completeDeferredCreate(true);
    if (made == FsRestoreFile::kSomethingThere || made == FsRestoreFile::kNoDescriptor)
        made = file->openDeferredAsUsual() ? FsRestoreFile::kCreated : FsRestoreFile::kCreateFailed;
    if (made == FsRestoreFile::kCreated) return;
    if (made == FsRestoreFile::kOwnerFailed) file->abandonDeferredCreate();
    ItemFailures{s}.failItemOpen();
}

bool FclRestore::WriterSteps::collectDeferredData(void* buf, int size) {
    if (!s.m_smallFiles.deferred) return false;
    FsrSmallFileJob& job = *s.m_smallFiles.deferred;
    if (job.data.size() + static_cast<size_t>(size) > FsrSmallFileWriters::kMaxItemBytes) {
        undeferItem();
        return false;
    }
    const unsigned char* payload = PipelineBufferPayload(buf);
    job.data.insert(job.data.end(), payload, payload + size);
    job.pieces.push_back(static_cast<uint32_t>(size));
    return true;
}

void FclRestore::WriterSteps::undeferItem() {
    std::unique_ptr<FsrSmallFileJob> job = std::move(s.m_smallFiles.deferred);
    if (!job) return;
    writersBarrier();
    createDeferredFileHere();
    size_t offset = 0;
    for (uint32_t length : job->pieces) {
        if (!s._ro) break;
        s._ro->writeData(job->data.data() + offset, static_cast<int>(length));
        offset += length;
        if (s.m_factory && s.m_factory->getErrCode() == static_cast<unsigned long>(FCL_ERR_DISK_FULL))
            s.processDiskFullError();
    }
    if (s.m_smallFiles.writers) s.m_smallFiles.writers->recycle(*job);
}

void FclRestore::WriterSteps::makeRoomForWriters(size_t bytes, unsigned descriptors) {
    while (!s.m_smallFiles.writers->hasRoomFor(bytes, descriptors)) {
        std::unique_ptr<FsrSmallFileJob> oldest = s.m_smallFiles.writers->takeOldest();
        if (!oldest) break;
        recordWrittenItem(std::move(oldest));
    }
}

bool FclRestore::WriterSteps::itemEndsOnThisThread() {
    return !s._ro || s.m_item.bDelayOpenObject || s.m_item.m_hlRestoreObject || s.m_item.m_exchange ||
           DataSteps{s}.waitsForRealPath() || !s.m_item.m_pendingLinkNames.empty() || s._ro->getDependantPath();
}

bool FclRestore::WriterSteps::mayRecordEndLater() {
    if (!s.m_smallFiles.writers || s.m_smallFiles.writers->empty() || s.m_smallFiles.deferred || itemEndsOnThisThread())
        return false;
    return !(s.m_internal && (s.m_internal->IsDistributedTimestampRestore() || s.m_internal->IsSkiffSyncRestore() ||
                              s.m_internal->m_isSkiffDownload || s.m_internal->IsContentIndexingRestore() ||
                              s.m_internal->m_agentlessRestoreToVMReady));
}

void FclRestore::WriterSteps::countHeld(FsrSmallFileJob& job, size_t bytes) {
    job.descriptors = FsRestoreUnixObject::shareHeldFolder(job.ro, s.m_smallFiles.lastFolder);
    s.m_smallFiles.bytesSinceSync += bytes;
}

void FclRestore::WriterSteps::recordEndLater(const std::string& name, int code) {
    std::unique_ptr<FsrSmallFileJob> job = s.m_smallFiles.writers->newJob();
    takeItemEnd(*job, static_cast<uint64_t>(code));
    job->path.assign(name);
    job->closedHere = true;
    job->noResultLine = s.m_item.m_noResultLine;
    // Its placement may wait for its batch (holdPlacementOfOwnItem): its time bound starts now.
    job->doneAt = std::chrono::steady_clock::now();
    // Its placement waits for a batch's sync (holdPlacementOfOwnItem), as a writer's item's does.
    if (FsRestoreUnixObject::placementHeld(job->ro)) countHeld(*job, job->written);
    s._ro = nullptr;
    makeRoomForWriters(0, job->descriptors);
    if (s.m_smallFiles.diskFull || !s.m_smallFiles.writers->holdDone(job)) recordWrittenItem(std::move(job));
}

void FclRestore::WriterSteps::takeItemEnd(FsrSmallFileJob& job, uint64_t code) {
    job.ro = s._ro;
    job.written = s.m_item.m_curWrittenBytes;
    job.stored = s.m_item.m_curStoredBytes;
    job.code = code;
    job.cause = s.m_factory ? s.m_factory->getErrCause() : 0;
}

bool FclRestore::WriterSteps::submitDeferredItem() {
    if (!s.m_smallFiles.deferred) return false;
    const bool skipLine = s.m_item.m_noResultLine;
    if (itemEndsOnThisThread() || skipLine) {
        undeferItem();
        return false;
    }
    std::unique_ptr<FsrSmallFileJob> job = std::move(s.m_smallFiles.deferred);
    takeItemEnd(*job, s.m_factory ? s.m_factory->getErrCode() : 0);
    job->file = plainFile(s._ro);
    if (job->file) {
        job->file->leaveHsmStepToSession();
        job->file->keepHoleSwitches();
    }
    job->removePartialFile = s.m_item.m_removePartialFile;
    // Looked for at its open: the answer counts now, for the items that follow at once.
    if (job->file && !job->file->presumedAbsent()) {
        countNameInTheWay(job->file->foundExisting());
        job->namesCounted = true;
    }
    // Its placement waits for its batch (recordWrittenItem).
    FsRestoreUnixObject::holdPlacementOf(job->ro);
    countHeld(*job, job->data.size());
    // The item is the job's now: a full disk met while making room must not take it for the
    // pipeline's current item.
    s._ro = nullptr;
    makeRoomForWriters(job->data.size(), job->descriptors);
    if (s.m_smallFiles.diskFull) {
        recordWrittenItem(std::move(job));  // dropped: the job ended at an earlier item
    } else if (!s.m_smallFiles.writers->submit(job)) {
        FsrSmallFileWriters::finish(*job);  // no room after all: finished here, in its turn
        recordWrittenItem(std::move(job));
    }
    // What the end of an item resets.
    s.m_item.bIgnoreOptHeaders = false;
    s.m_item.m_curWrittenBytes = 0;
    s.m_item.m_curStoredBytes = 0;
    if (s.m_internal) s.m_internal->ResetSkiffObjects();
    s._ro = nullptr;
    s.m_item.bStubWithNoData = false;
    return true;
}
