// The index-free engine: a restore session for pipelines that carry several archive files at once.
//
// Buffers of different archive files alternate in one stream, without an item index. The session's
// buffer handlers keep the state of exactly one item (file header, pre-header, restore object and
// the factory's error code), so this engine keeps that state once per archive file, keyed by the
// archive-file id at offset 44 of every buffer header, and swaps it in around each unchanged
// session handler. Between two buffers the session holds no restore object and the factory's
// error code and cause are 0.
//
// Threads: the pipeline thread runs every buffer handler; the process thread ends archive files
// at chunk ends and reports progress at restore end. One lock of the engine guards the state map:
// the pipeline thread holds it around each buffer it dispatches, the process thread around chunk
// ends. Progress reports read the lowest chunk id through an atomic kept up to date under that
// lock, so a report made while the result lock is held never waits for the pipeline thread. The
// session's small-file queue (items collected for the writers, items held for their batch's sync)
// is used under that lock only: the process thread records the held items before it fails the
// open ones.
// Design notes: docs/engines.md.
#ifndef SDMRESTORE_CIFRESTORELIB_H
#define SDMRESTORE_CIFRESTORELIB_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

class FsRestoreObject;

// The state of one archive file: its current item.
struct IFRestoreInfo {
    RKFileHeader fileHeader;         // header of the current item, host order
    FSRPreHeader preHeader;          // pre-header that came before it (zeroed when none came)
    FsRestoreObject* restoreObject;  // owned; none between items
    uint64_t archFileId;             // of the current item; 0 after its end of file
    int64_t chunkId;                 // session's chunk id when the item's pre-header or header came
    uint64_t errCode;                // the item's error code, parked while other files are served
    uint32_t errCause;               // and its cause, where known
    bool isOpen;                     // a header was handled and its end of file has not come
    // Abandoning the item may remove its destination: a regular file outside a validate-only job
    // (what the session itself removes of an item that never ends).
    bool removePartial;
    // The rest of what the session keeps of the item (FclRestore::m_item), parked whole; its
    // carrier's object and saved optional header are owned here while parked. Not parked, and why:
    // realLinkPathsMap (keyed by group name; each archive file finds its own group through its
    // previousName), the companion's skip-next-status flag (set and used within one handler call),
    // the writers' job-wide fields, and the job's statistics, results and progress records.
    FsrItemState item;
    // The item collected for a writer (the session's m_smallFiles.deferred: its create left for
    // later, its data kept so far), parked with the rest of the item while other archive files'
    // buffers are served; none otherwise. Nothing of it is on disk but the folders its open made.
    std::unique_ptr<FsrSmallFileJob> collected;

    IFRestoreInfo();
    // Only forgets the id: CleanRestoreObject runs first wherever a state is destroyed.
    ~IFRestoreInfo();
    IFRestoreInfo(const IFRestoreInfo&) = delete;
    IFRestoreInfo& operator=(const IFRestoreInfo&) = delete;

    // Abandons the current item and deletes its object: what was at its name stays as it was (a
    // staged copy is dropped; only a file the item's open made at its name is removed; an item
    // collected for a writer made none).
    void CleanRestoreObject();
    // Ready for the archive file's next item (chunkId is kept).
    void resetItem();
};

class cIFRestore : public FclRestore {
public:
    cIFRestore();
    ~cIFRestore() override;

    // The session's forms of the names below stay reachable.
    using FclRestore::OnBufferPlFsEof;
    using FclRestore::OnBufferPlFsHdr;
    using FclRestore::OnBufferPlFsPreHdr;

    void OnBufferPlFsOptHdr(void* buf, int size) override;
    void OnBufferPlFsOptHdr2(void* buf, int size) override;
    void OnBufferPlFsOptHdr3(void* buf, int size) override;
    void OnBufferPlFsOptHdr4(void* buf, int size) override;
    void OnBufferPlFsIndexHdr(void* buf, int size) override;
    void OnBufferPlData(void* buf, int size) override;
    bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* msg) override;
    HBDWORD readPipeline() override;
    // Items still unfinished when the restore ends fail before the job's summary.
    bool OnMsgRestoreEnd() override;
    // The stream of an archive file ends where it could not be read (or, when it cannot be
    // opened, brings nothing): the items still open go on there, so each fails at once, named with
    // the place, and what later archive files bring of it changes nothing.
    void OnBufferPlFsReadErr(void* buf) override;
    bool OnMsgOpenArchive(FSROpenArchive* msg) override;
    // A chunk id beyond the next one: the chunks in between never came, so the open items fail
    // as above.
    bool OnMsgOpenChunk(FSROpenChunk* msg) override;
    void updateRestoreProgress(int final) override;
    void OnBufferPlHole(void* buf) override;

    virtual void OnBufferPlFsPreHdr(void* buf);
    virtual void OnBufferPlFsHdr(void* buf);
    virtual void OnBufferPlFsOptHdrHls(void* buf, int size);
    virtual void OnBufferPlFsEof(void* buf);
    virtual void OnBufferPlDb2LogFileHdr(void* buf, size_t size);
    virtual void OnBufferPlFsOpenAf(void* buf);

    // Abandons and removes every archive file's state.
    void Cleanup();
    // Whether the stream was cut (a read error, an archive file that could not be opened, a stop or
    // a failed job): items after the cut never came, and no count of them is known here.
    bool streamWasCut() const { return m_streamCut.load(); }
    // Hands the archive's resource-consumer id to the restore job client; always true.
    bool SetRcIdOnce();
    // The state of the buffer's archive file (its error code loaded into the factory), or none.
    IFRestoreInfo* getRestoreObjectFromData(void* buf);

protected:
    // The key of a buffer: the archive-file id of its buffer header, widened without sign.
    static uint64_t bufferKey(const void* buf);
    // The state of the key, created when missing (none when memory ran out, after reporting it).
    IFRestoreInfo* stateFor(uint64_t key, bool& created);
    void reportStateAllocFailure();
    void abandonStaleItem(IFRestoreInfo* info, uint64_t key);
    // A stopped or failed job's stream was cut: no unfinished item may be completed by buffers
    // that still come for it, so each is abandoned now.
    void abandonOpenItems();
    // The state's item never ends (a stale header, its archive file's chunk end, a read error, a
    // stop, the restore end): what was at its name stays as it was (only a file its open made
    // there goes), and the item and every name that waited on it are recorded failed with code
    // (its cause and note after the result's text). why is logged with the key.
    void failStateItem(IFRestoreInfo* info, uint64_t key, const char* why, int code,
                       const std::string& note = std::string(), uint32_t cause = 0);
    // failStateItem for every state with an open item; whether there was one.
    bool failOpenItems(const char* why, int code, const std::string& note = std::string(), uint32_t cause = 0);
    // The archive file ends: its item fails as above, and members of its open hard-link group
    // that never came are recorded as the group's close records them.
    void endState(IFRestoreInfo* info, uint64_t key, const char* why);
    // After a cut: how many of the items the controller announced never came, where that is known.
    void logItemsNeverReached();
    // Records one name of an unfinished item as failed.
    void recordUnfinished(const std::string& name, FsRestoreObject* ro, int code, const std::string& note,
                          uint32_t cause);
    // The swap: the state's item into the session before a session handler, and back after it
    // (the session holds no item between buffers).
    void swapIn(IFRestoreInfo* info);
    void swapOut(IFRestoreInfo* info);
    // Handlers that serve the buffer's archive file's current item, swapped in around them, and
    // may drop its object (data, holes, optional headers, extents, parameters); a buffer of an
    // archive file without a state is not handled.
    template <class Handler>
    void serveItem(void* buf, Handler handler);
    // One buffer of the pipeline, by its type.
    void dispatchBuffer(void* buf, size_t size, unsigned long type, long& fileHeaders);
    // Before a buffer of an archive file whose item is collected for a writer, other than that
    // item's data and end: the item is made and its data so far written here, so that the buffer
    // is handled in order on this thread, as the session does with its collected item. A header,
    // pre-header or read error fails the item instead (failStateItem), with nothing made.
    void writeCollectedItemHere(void* buf, unsigned long type);
    void announceArchiveFile(void* buf, size_t size);
    // Recomputes the lowest chunk id of the states (under the engine lock).
    void refreshLowestChunkId();
    bool debugWaitRequested();

    std::map<uint64_t, IFRestoreInfo*> m_archFileInfoMap;
    bool m_rcIdPending;
    std::recursive_mutex m_archFileInfoLock;
    // Lowest chunkId of the states and of the items held for their batch (their names and lines
    // still to come); INT64_MAX when there are none.
    std::atomic<long long> m_lowestStateChunkId;
    // The lowest chunkId of an item that ended while items were held, until none is.
    long long m_heldFromChunkId = LLONG_MAX;
    // The stream was cut (a read error, an archive file that could not be opened, a stop): items
    // after the cut never came.
    std::atomic<bool> m_streamCut{false};
    // The chunk id of the last chunk opened (0: none yet); the process thread's.
    long long m_lastOpenedChunkId = 0;
};

template <class Handler>
void cIFRestore::serveItem(void* buf, Handler handler) {
    IFRestoreInfo* info = getRestoreObjectFromData(buf);
    if (!info) {
        _ro = nullptr;
        return;
    }
    swapIn(info);
    handler();
    // A handler that gave up on the item deleted its object: the state must not keep it.
    if (!_ro) info->restoreObject = nullptr;
    swapOut(info);
}

// Bounded formatted print: 0, or STRSAFE_E_INSUFFICIENT_BUFFER when the text was cut (still
// terminated), or STRSAFE_E_INVALID_PARAMETER for a size of 0 or above 0x7fffffff (nothing written).
int32_t StringCbPrintfA(char* dest, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

#endif
