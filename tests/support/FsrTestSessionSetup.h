// What the buffer-intake and index-free test sessions share: a controller channel whose far end
// the test reads, the current-item record, job statistics and a raw results file, all released
// again before the session itself goes. Base is the session class under test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "intake/clRestoreGen.h"
#include "net/CHbNetwork.h"
#include "results/StoreResults.h"

struct SentMessage {
    uint64_t type = 0;
    std::vector<unsigned char> record;  // the received record's bytes (empty for none)
    std::string text;                   // a string the record points at (item name, path, subclient)
};

// Takes every message waiting at the controller's end of a session's channel.
std::vector<SentMessage> DrainSentMessages(CHbNetwork& far);

template <class Base>
class FsrTestSessionSetup : public Base {
public:
    explicit FsrTestSessionSetup(const char* channelName) {
        auto ends = CHbNetwork::CreatePair(channelName);
        m_near = ends.first;
        m_far = ends.second;
        m_far->SetTimeUnitMs(1);
        this->m_network = m_near.get();
        m_itemName.assign(FSR_RESTORE_ITEM_NAME_SIZE, '\0');
        this->m_currentItem = new FSRRestoreItem();
        this->m_currentItem->name = m_itemName.data();
    }
    // The subclass has let go of what uses the factory (not owned) before this runs.
    ~FsrTestSessionSetup() override {
        closeRawResults();
        this->m_factory = nullptr;
        delete this->m_stats;
        this->m_stats = nullptr;
        delete this->m_storeResults;
        this->m_storeResults = nullptr;
        delete this->m_currentItem;
        this->m_currentItem = nullptr;
        this->m_initData = nullptr;
        this->m_network = nullptr;
    }

    // Job statistics announcing files items.
    void useStatistics(uint64_t files, int intervalSeconds = 300) {
        delete this->m_stats;
        this->m_stats = new FsRestoreStatistics(files);
        this->m_stats->SetTimeIntervalToUpdate(intervalSeconds);
    }
    // Init data of a job of this application type (owned here).
    void useInitData(uint64_t appType, uint64_t files = 0, uint64_t sequenceNumber = 3) {
        if (!m_init) m_init.reset(new FSRInitData());
        m_init->appType = appType;
        m_init->jobId = 4711;
        m_init->sequenceNumber = sequenceNumber;
        m_init->numFilesToRestore = files;
        this->m_initData = m_init.get();
    }
    // Result lines "<name> <status>" go to a raw file at path (option bit 0x20 in the factory).
    void useRawResults(const std::string& path) {
        if (!this->m_storeResults) this->m_storeResults = new StoreResults(2, 4711, false, "/nonexistent-test-store");
        this->m_rawResultsFile = fopen(path.c_str(), "w");
        this->m_rawMode = 1;
    }
    void closeRawResults() {
        if (this->m_rawResultsFile) fclose(this->m_rawResultsFile);
        this->m_rawResultsFile = nullptr;
    }

    // The current item's name buffer.
    char* currentItemName() { return m_itemName.data(); }
    // Messages that reached the controller's end so far (taken off the channel).
    std::vector<SentMessage> sent() { return DrainSentMessages(*m_far); }

private:
    std::shared_ptr<CHbNetwork> m_near;
    std::shared_ptr<CHbNetwork> m_far;
    std::unique_ptr<FSRInitData> m_init;
    std::vector<char> m_itemName;
};
