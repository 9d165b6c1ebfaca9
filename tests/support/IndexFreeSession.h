// The index-free engine set up for tests: a real or recording object factory (not owned), job
// statistics, a raw results file, a controller channel whose far end the test reads, and a
// pipeline reader run on the test's thread over an archive file of a store. The same set-up serves
// the engines derived from it (IndexFreeSessionOf<Engine>, instantiated in IndexFreeSession.cpp
// for cIFRestore, AFRestoreLib and PostgreSQLAFRestoreLib).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSession.h"
#include "FsrTestSessionSetup.h"
#include "events/EvEvent.h"
#include "sdmrestore/AFRestoreLib.h"
#include "sdmrestore/PostgreSQLAFRestoreLib.h"
#include "sdmrestore/cIFRestorelib.h"

class CHbNetwork;
class FsRestoreArchive;
class FsRestoreObjectsFactory;

// A host-order header of "/src/<name>" owned by the running user (so it restores without root).
RKFileHeader IndexFreeItemHeader(const std::string& name, uint64_t mode, uint64_t size = 0, uint32_t flags = 0);

template <class Engine>
class IndexFreeSessionOf : public FsrTestSessionSetup<Engine> {
public:
    explicit IndexFreeSessionOf(FsRestoreObjectsFactory* factory);
    ~IndexFreeSessionOf() override;

    // Init data of a job (a file-system job unless appType says otherwise).
    void useInitData(uint64_t files, uint64_t sequenceNumber = 3, uint64_t appType = 29) {
        FsrTestSessionSetup<Engine>::useInitData(appType, files, sequenceNumber);
    }

    // Runs readPipeline over archive file id of the store, read whole (read-all, then close).
    // False when the archive file cannot be opened.
    bool readStream(const std::string& store, uint32_t id);
    // Runs readPipeline with an archive object that has no archive file open: every read fails.
    HBDWORD readWithoutArchive();
    // The pipeline loop in steps, for a test that looks in between: its small-file queue started
    // and stopped as the loop does, and the records of a stream handed on one at a time as the loop
    // hands them (under the engine's lock, the lowest chunk id kept after each).
    void startSmallFileWriters();
    void stopSmallFileWriters();
    void dispatchRecords(const std::vector<unsigned char>& stream);  // an archive file as StreamBuilder makes it

    void setChunk(long long id) { this->m_currentChunkId.store(id); }
    // An event object of the session's own (raised events go to the log), as start-up makes one.
    void useEvents() {
        if (!this->m_event) this->m_event = new EvEvent();
    }
    void markStopReceived() { this->m_stopReceived.store(1); }
    // An archive object (not owned) standing for an open archive file, or none.
    void useArchive(FsRestoreArchive* archive) {
        this->_archive = archive;
        this->m_archiveOpen = archive ? 1 : 0;
    }
    size_t states() const { return this->m_archFileInfoMap.size(); }
    const IFRestoreInfo* state(uint64_t key) const;
    bool pipelineAlive();

    using Engine::m_stats;
};

using IndexFreeSession = IndexFreeSessionOf<cIFRestore>;
using AppFreeSession = IndexFreeSessionOf<AFRestoreLib>;
using PostgresSession = IndexFreeSessionOf<PostgreSQLAFRestoreLib>;
