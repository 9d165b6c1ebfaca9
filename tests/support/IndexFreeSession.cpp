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

template <class Engine>
IndexFreeSessionOf<Engine>::IndexFreeSessionOf(FsRestoreObjectsFactory* factory) {
    auto ends = CHbNetwork::CreatePair("index-free-test");
    m_near = ends.first;
    m_far = ends.second;
    m_far->SetTimeUnitMs(1);
    this->m_network = m_near.get();
    this->m_factory = factory;
    m_itemName.assign(FSR_RESTORE_ITEM_NAME_SIZE, '\0');
    this->m_currentItem = new FSRRestoreItem();
    this->m_currentItem->name = m_itemName.data();
}

template <class Engine>
IndexFreeSessionOf<Engine>::~IndexFreeSessionOf() {
    // Unfinished items are abandoned while their factory still exists.
    this->Cleanup();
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

template <class Engine>
void IndexFreeSessionOf<Engine>::useStatistics(uint64_t files) {
    delete this->m_stats;
    this->m_stats = new FsRestoreStatistics(files);
    this->m_stats->SetTimeIntervalToUpdate(300);
}

template <class Engine>
void IndexFreeSessionOf<Engine>::useInitData(uint64_t files, uint64_t sequenceNumber, uint64_t appType) {
    m_init.reset(new FSRInitData());
    m_init->appType = appType;
    m_init->jobId = 4711;
    m_init->sequenceNumber = sequenceNumber;
    m_init->numFilesToRestore = files;
    this->m_initData = m_init.get();
}

template <class Engine>
void IndexFreeSessionOf<Engine>::useRawResults(const std::string& path) {
    if (!this->m_storeResults) this->m_storeResults = new StoreResults(2, 4711, false, "/nonexistent-index-free-store");
    this->m_rawResultsFile = fopen(path.c_str(), "w");
    this->m_rawMode = 1;
}

template <class Engine>
void IndexFreeSessionOf<Engine>::closeRawResults() {
    if (this->m_rawResultsFile) fclose(this->m_rawResultsFile);
    this->m_rawResultsFile = nullptr;
}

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
    if (!SendToHead(ret.restoreHead, FSR_MSG_OPEN_ARCHIVE, &open, 8) || !SendToHead(ret.restoreHead, FSR_MSG_READ_ALL) ||
        !SendToHead(ret.restoreHead, FSR_MSG_CLOSE_ARCHIVE))
        return false;
    this->enableReadPipelineThread();
    *this->m_pipelineAlive = 1;
    this->_archive = &archive;
    this->readPipeline();
    this->_archive = nullptr;
    return true;
}

template <class Engine>
HBDWORD IndexFreeSessionOf<Engine>::readWithoutArchive() {
    FsRestoreArchive archive;
    this->enableReadPipelineThread();
    *this->m_pipelineAlive = 1;
    this->_archive = &archive;
    HBDWORD rc = this->readPipeline();
    this->_archive = nullptr;
    return rc;
}

template <class Engine>
bool IndexFreeSessionOf<Engine>::pipelineAlive() { return static_cast<int>(*this->m_pipelineAlive) != 0; }

template <class Engine>
const IFRestoreInfo* IndexFreeSessionOf<Engine>::state(uint64_t key) const {
    auto it = this->m_archFileInfoMap.find(key);
    return it == this->m_archFileInfoMap.end() ? nullptr : it->second;
}

template <class Engine>
std::vector<SentMessage> IndexFreeSessionOf<Engine>::sent() { return DrainSentMessages(*m_far); }

template class IndexFreeSessionOf<cIFRestore>;
template class IndexFreeSessionOf<AFRestoreLib>;
template class IndexFreeSessionOf<PostgreSQLAFRestoreLib>;
