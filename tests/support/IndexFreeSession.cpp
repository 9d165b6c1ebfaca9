#include "IndexFreeSession.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "FsrMessages.h"
#include "HbSync.h"
#include "PipelineDrain.h"
#include "StreamBuilder.h"
#include "intake/clRestoreGen.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"
#include "results/StoreResults.h"

RKFileHeader IndexFreeItemHeader(const std::string& name, uint64_t mode, uint64_t size, uint32_t flags) {
    RKFileHeader h = StreamBuilder::fileHeader("/src/" + name, mode, size);
    h.h_uid = geteuid();
    h.h_gid = getegid();
    h.h_flags = flags;
    return h;
}

IndexFreeSession::IndexFreeSession(FsRestoreObjectsFactory* factory) {
    auto ends = CHbNetwork::CreatePair("index-free-test");
    m_near = ends.first;
    m_far = ends.second;
    m_far->SetTimeUnitMs(1);
    m_network = m_near.get();
    m_factory = factory;
    m_itemName.assign(FSR_RESTORE_ITEM_NAME_SIZE, '\0');
    m_currentItem = new FSRRestoreItem();
    m_currentItem->name = m_itemName.data();
}

IndexFreeSession::~IndexFreeSession() {
    // Unfinished items are abandoned while their factory still exists.
    Cleanup();
    closeRawResults();
    m_factory = nullptr;
    delete m_stats;
    m_stats = nullptr;
    delete m_storeResults;
    m_storeResults = nullptr;
    delete m_currentItem;
    m_currentItem = nullptr;
    m_initData = nullptr;
    m_network = nullptr;
}

void IndexFreeSession::useStatistics(uint64_t files) {
    delete m_stats;
    m_stats = new FsRestoreStatistics(files);
    m_stats->SetTimeIntervalToUpdate(300);
}

void IndexFreeSession::useInitData(uint64_t files, uint64_t sequenceNumber) {
    m_init.reset(new FSRInitData());
    m_init->appType = 29;
    m_init->jobId = 4711;
    m_init->sequenceNumber = sequenceNumber;
    m_init->numFilesToRestore = files;
    m_initData = m_init.get();
}

void IndexFreeSession::useRawResults(const std::string& path) {
    if (!m_storeResults) m_storeResults = new StoreResults(2, 4711, false, "/nonexistent-index-free-store");
    m_rawResultsFile = fopen(path.c_str(), "w");
    m_rawMode = 1;
}

void IndexFreeSession::closeRawResults() {
    if (m_rawResultsFile) fclose(m_rawResultsFile);
    m_rawResultsFile = nullptr;
}

bool IndexFreeSession::readStream(const std::string& store, uint32_t id) {
    FsRestoreArchive archive;
    archive.setStoreDirectory(store);
    archive.setSliceMs(5);
    OpenArgs_t args;
    args.archiveFileId = id;
    OpenRet_t ret;
    if (archive.open(&args, &ret) != 0) return false;
    FSROpenArchive open;
    open.archiveFileId = id;
    if (!SendToHead(ret.restoreHead, FSR_MSG_OPEN_ARCHIVE, &open, 8) || !SendToHead(ret.restoreHead, FSR_MSG_READ_ALL) ||
        !SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE))
        return false;
    enableReadPipelineThread();
    *m_pipelineAlive = 1;
    _archive = &archive;
    readPipeline();
    _archive = nullptr;
    return true;
}

HBDWORD IndexFreeSession::readWithoutArchive() {
    FsRestoreArchive archive;
    enableReadPipelineThread();
    *m_pipelineAlive = 1;
    _archive = &archive;
    HBDWORD rc = readPipeline();
    _archive = nullptr;
    return rc;
}

bool IndexFreeSession::pipelineAlive() { return static_cast<int>(*m_pipelineAlive) != 0; }

const IFRestoreInfo* IndexFreeSession::state(uint64_t key) const {
    auto it = m_archFileInfoMap.find(key);
    return it == m_archFileInfoMap.end() ? nullptr : it->second;
}

std::vector<SentMessage> IndexFreeSession::sent() { return DrainSentMessages(*m_far); }
