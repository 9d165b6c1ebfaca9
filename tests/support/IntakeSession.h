// A restore session set up for buffer-handler tests: a recorder factory, statistics, a controller
// channel whose far end the test reads, a raw results file, and a router that hands buffers to the
// handlers the way the pipeline loop does (payload length noted, pre-header zeroed before a
// pre-header and after an end of item).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FsrRecords.h"
#include "FsrTestSessionSetup.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

class FsRestoreObjectsFactory;

class IntakeSession : public FsrTestSessionSetup<FclRestore> {
public:
    IntakeSession();
    ~IntakeSession() override;

    // Gives the session a factory (not owned).
    void useFactory(FsRestoreObjectsFactory* f);

    // Deletes the objects an unfinished item still holds (before the factory they use goes).
    void dropOpenItem();

    // Routes one buffer as the pipeline loop does.
    void route(uint32_t type, const std::vector<unsigned char>& buffer);
    void route(uint32_t type, const std::string& payload);

    RKFileHeader hdr;
    FSRPreHeader pre;

    using FclRestore::_archive;
    using FclRestore::_ro;
    using FclRestore::closeHardLinkGroup;
    using FclRestore::closeOpenItemAtEnd;
    using FclRestore::m_errorReports;
    using FclRestore::m_fatal;
    using FclRestore::m_holeThreshold;
    using FclRestore::m_internal;
    using FclRestore::m_item;
    using FclRestore::m_lastBufferSize;
    using FclRestore::m_processThread;
    using FclRestore::m_readFailure;
    using FclRestore::m_rstJobClient;
    using FclRestore::m_seek;
    using FclRestore::m_setParams;
    using FclRestore::m_stats;
    using FclRestore::m_storeResults;
    using FclRestore::m_stubSupportByDest;
    using FclRestore::m_totalAnnounced;
    using FclRestore::realLinkPathsMap;
    // Writer threads for small files, as the pipeline loop starts and stops them (route then
    // records and waits for them where the loop does).
    using FclRestore::m_smallFiles;
    using FclRestore::m_useHsmCtx;
    void startSmallFileWriters();
    void stopSmallFileWriters();
    // What the pipeline loop does when no buffer came for a while (the stream stalls).
    void streamStalls();
};

// Payload builders.
std::vector<unsigned char> PreHeaderPayload(uint32_t flags, uint32_t version, const std::string& name);
std::vector<unsigned char> HeaderPayload(const RKFileHeader& hostOrder);
std::vector<unsigned char> BufferOf(const std::vector<unsigned char>& payload, uint32_t storedBytes = 0);
std::vector<unsigned char> BufferOf(const std::string& payload, uint32_t storedBytes = 0);
