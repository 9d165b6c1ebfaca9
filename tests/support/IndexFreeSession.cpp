/*
 * Drives an index-free restore engine on the calling test's thread, in one of two ways. The whole
 * pipeline reader can run over an archive, or the records of an in-memory stream can be handed to
 * the engine one by one. In the stepwise way, a test that wants the small-file queue starts the
 * writers before dispatching and stops them afterwards. Those steps hold m_archFileInfoLock while
 * they touch the engine's state.
 */
#include "IndexFreeSession.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "FsrMessages.h"
#include "HbSync.h"
#include "PipelineDrain.h"
#include "StreamBuilder.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibBufferSmallFiles.h"
#include "net/CHbNetwork.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/FsRestoreArchive.h"
#include "results/StoreResults.h"

RKFileHeader IndexFreeItemHeader(const std::string& name, uint64_t mode, uint64_t size, uint32_t flags) {
    RKFileHeader h = StreamBuilder::fileHeader("/src/" + name, mode, size);
    h.h_uid = geteuid();
    h.h_gid = getegid();
    h.h_flags = flags;
    return h;
}

// The factory is stored but not owned. It must outlive the session, because the destructor still
// runs Cleanup.
template <class Engine>
IndexFreeSessionOf<Engine>::IndexFreeSessionOf(FsRestoreObjectsFactory* factory)
    : FsrTestSessionSetup<Engine>("index-free-test") {
    this->m_factory = factory;
}

// Unfinished items are abandoned while their factory still exists; the rest is released by the
// shared set-up.
template <class Engine>
IndexFreeSessionOf<Engine>::~IndexFreeSessionOf() {
    this->Cleanup();
}

// The open, read-all and close requests are all sent before reading starts, since readPipeline
// then occupies this thread. The answer is false also when one of them cannot be sent. True does
// not reflect readPipeline's own result, which is dropped here.
template <class Engine>
bool IndexFreeSessionOf<Engine>::readStream(const std::string& store, uint32_t id) {
    FsRestoreArchive archive;
    archive.setStoreDirectory(store);
    archive.setSliceMs(5);
    OpenArgs_t args;
    args.archiveFileId = id;
    OpenRet_t ret;
    if (archive.open(&args, &ret) != 0) return false;
    FSROpenArchive open;
    open.archiveFileId = id;
    if (!SendToHead(ret.restoreHead, FSR_MSG_OPEN_ARCHIVE, &open, 8) ||
        !SendToHead(ret.restoreHead, FSR_MSG_READ_ALL) || !SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE))
        return false;
    // The thread reads as one that already runs: a stop a test marks came while the stream
    // streams (one taken before a launch would end the thread at once).
    this->m_pipelineStop.store(0);
    *this->m_pipelineAlive = 1;
    this->_archive = &archive;
    this->readPipeline();
    // The archive is a local object, so the engine's pointer to it must be cleared before it goes
    // out of scope.
    this->_archive = nullptr;
    return true;
}

// Sets the same stop and alive flags as readStream, but hands back readPipeline's result so that a
// test can check how the failure is reported.
template <class Engine>
HBDWORD IndexFreeSessionOf<Engine>::readWithoutArchive() {
    FsRestoreArchive archive;
    this->m_pipelineStop.store(0);
    *this->m_pipelineAlive = 1;
    this->_archive = &archive;
    HBDWORD rc = this->readPipeline();
    this->_archive = nullptr;
    return rc;
}

template <class Engine>
void IndexFreeSessionOf<Engine>::startSmallFileWriters() {
    std::lock_guard<std::recursive_mutex> g(this->m_archFileInfoLock);
    FclRestore::WriterSteps{*this}.startSmallFileWriters();
}

template <class Engine>
void IndexFreeSessionOf<Engine>::stopSmallFileWriters() {
    std::lock_guard<std::recursive_mutex> g(this->m_archFileInfoLock);
    FclRestore::WriterSteps{*this}.stopSmallFileWriters();
    // Done after the writers have stopped and still under the same lock.
    this->refreshLowestChunkId();
}

// Walks the stream from behind the archive file header. Each record starts with a big-endian type
// and, four bytes on, its payload length, so a payload of 100 bytes moves the position by overhead
// + 100. The lengths are taken as given, so the stream must hold complete records; a rest shorter
// than one overhead ends the loop.
template <class Engine>
void IndexFreeSessionOf<Engine>::dispatchRecords(const std::vector<unsigned char>& stream) {
    constexpr size_t prefix = ArchiveRecordPrefixSize(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    constexpr size_t overhead = ArchiveRecordOverhead(ARCHIVE_FORMAT_VERSION_UNCHECKED);
    long fileHeaders = 1;
    for (size_t at = ARCHIVE_FILE_HEADER_SIZE; at + overhead <= stream.size();) {
        const uint32_t type = load_be32(&stream[at]);
        const uint32_t len = load_be32(&stream[at + 4]);
        // The handlers read the buffer header in front of the payload, as the reader gives it.
        std::vector<unsigned char> buffer(stream.begin() + static_cast<std::ptrdiff_t>(at + prefix),
                                          stream.begin() + static_cast<std::ptrdiff_t>(at + overhead + len));
        {
            // Taken anew for each record, so other threads can get the lock between two records.
            std::lock_guard<std::recursive_mutex> g(this->m_archFileInfoLock);
            // This counts the payload alone; the buffer is longer by overhead - prefix bytes.
            this->m_lastBufferSize = static_cast<int>(len);
            // Without writers each record is dispatched directly. With them,
            // beforeBufferWithWriters sees the type first, and when it answers false the dispatch
            // is skipped, though the lowest chunk id is still refreshed.
            if (!this->m_smallFiles.writers || FclRestore::WriterSteps{*this}.beforeBufferWithWriters(type))
                this->dispatchBuffer(buffer.data(), len, type, fileHeaders);
            this->refreshLowestChunkId();
        }
        at += overhead + len;
    }
}

template <class Engine>
bool IndexFreeSessionOf<Engine>::pipelineAlive() {
    return static_cast<int>(*this->m_pipelineAlive) != 0;
}

// Uses find so that asking for an unknown key answers null and adds no entry, which would change
// states().
template <class Engine>
const IFRestoreInfo* IndexFreeSessionOf<Engine>::state(uint64_t key) const {
    auto it = this->m_archFileInfoMap.find(key);
    return it == this->m_archFileInfoMap.end() ? nullptr : it->second;
}

// The member bodies exist only in this source file, so a further engine type needs its own line
// here or its users will not link.
template class IndexFreeSessionOf<cIFRestore>;
template class IndexFreeSessionOf<AFRestoreLib>;
template class IndexFreeSessionOf<PostgreSQLAFRestoreLib>;
