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
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

class CHbNetwork;
class FsRestoreObjectsFactory;

struct SentMessage {
    uint64_t type = 0;
    std::vector<unsigned char> record;  // the received record's bytes (empty for none)
    std::string text;                   // a string the record points at (item name, path, subclient)
};

// Takes every message waiting at the controller's end of a session's channel.
std::vector<SentMessage> DrainSentMessages(CHbNetwork& far);

class IntakeSession : public FclRestore {
public:
    IntakeSession();
    ~IntakeSession() override;

    // Gives the session a factory (not owned) and statistics announcing files items.
    void useFactory(FsRestoreObjectsFactory* f);
    void useStatistics(uint64_t files, int intervalSeconds = 300);
    void useInitData(uint64_t appType, uint64_t files = 0);
    // Results go to a raw file at path (option bit 0x20 must be set in the factory).
    void useRawResults(const std::string& path);
    void closeRawResults();

    // Deletes the objects an unfinished item still holds (before the factory they use goes).
    void dropOpenItem();

    // Routes one buffer as the pipeline loop does.
    void route(uint32_t type, const std::vector<unsigned char>& buffer);
    void route(uint32_t type, const std::string& payload);

    // The current item's name buffer (1024 bytes).
    char* currentItemName() { return m_itemName.data(); }

    // Messages that reached the controller's end so far (taken off the channel).
    std::vector<SentMessage> sent();

    RKFileHeader hdr;
    FSRPreHeader pre;

    using FclRestore::_archive;
    using FclRestore::_ro;
    using FclRestore::bDelayOpenObject;
    using FclRestore::bIgnoreOptHeaders;
    using FclRestore::closeOpenItemAtEnd;
    using FclRestore::m_curStoredBytes;
    using FclRestore::m_curWrittenBytes;
    using FclRestore::m_delayedOpen;
    using FclRestore::m_errorReportDeadline;
    using FclRestore::m_failOnSeekFailure;
    using FclRestore::m_fatal;
    using FclRestore::m_hlRestoreObject;
    using FclRestore::m_holeThreshold;
    using FclRestore::m_internal;
    using FclRestore::m_lastBufferSize;
    using FclRestore::m_pendingErrorReports;
    using FclRestore::m_readFailure;
    using FclRestore::m_removePartialFile;
    using FclRestore::m_stats;
    using FclRestore::m_stubSupportByDest;
    using FclRestore::m_setParams;
    using FclRestore::m_exchange;
    using FclRestore::m_storeResults;
    using FclRestore::m_totalAnnounced;
    using FclRestore::previousName;
    using FclRestore::realLinkPathsMap;
    // Writer threads for small files, as the pipeline loop starts and stops them (route then
    // records and waits for them where the loop does).
    using FclRestore::startSmallFileWriters;
    using FclRestore::stopSmallFileWriters;
    using FclRestore::m_useHsmCtx;

private:
    std::shared_ptr<CHbNetwork> m_near;
    std::shared_ptr<CHbNetwork> m_far;
    FSRInitData* m_ownInit = nullptr;
    std::vector<char> m_itemName;
};

// Payload builders.
std::vector<unsigned char> PreHeaderPayload(uint32_t flags, uint32_t version, const std::string& name);
std::vector<unsigned char> HeaderPayload(const RKFileHeader& hostOrder);
std::vector<unsigned char> BufferOf(const std::vector<unsigned char>& payload, uint32_t storedBytes = 0);
std::vector<unsigned char> BufferOf(const std::string& payload, uint32_t storedBytes = 0);
