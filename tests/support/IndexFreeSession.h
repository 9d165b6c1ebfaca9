// The index-free engine set up for tests: a real or recording object factory (not owned), job
// statistics, a raw results file, a controller channel whose far end the test reads, and a
// pipeline reader run on the test's thread over an archive file of a store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FsrTestSessionSetup.h"
#include "IntakeSession.h"
#include "sdmrestore/cIFRestorelib.h"

class CHbNetwork;
class FsRestoreArchive;
class FsRestoreObjectsFactory;

// A host-order header of "/src/<name>" owned by the running user (so it restores without root).
RKFileHeader IndexFreeItemHeader(const std::string& name, uint64_t mode, uint64_t size = 0, uint32_t flags = 0);

class IndexFreeSession : public FsrTestSessionSetup<cIFRestore> {
public:
    explicit IndexFreeSession(FsRestoreObjectsFactory* factory);
    ~IndexFreeSession() override;

    // Init data of a file-system job.
    void useInitData(uint64_t files, uint64_t sequenceNumber = 3) {
        FsrTestSessionSetup<cIFRestore>::useInitData(29, files, sequenceNumber);
    }

    // Runs readPipeline over archive file id of the store, read whole (read-all, then close).
    // False when the archive file cannot be opened.
    bool readStream(const std::string& store, uint32_t id);
    // Runs readPipeline with an archive object that has no archive file open: every read fails.
    HBDWORD readWithoutArchive();

    void setChunk(long long id) { m_currentChunkId.store(id); }
    void markStopReceived() { m_stopReceived.store(1); }
    // An archive object (not owned) standing for an open archive file, or none.
    void useArchive(FsRestoreArchive* archive) {
        _archive = archive;
        m_archiveOpen = archive ? 1 : 0;
    }
    size_t states() const { return m_archFileInfoMap.size(); }
    const IFRestoreInfo* state(uint64_t key) const;
    bool pipelineAlive();

    using cIFRestore::m_stats;
};
