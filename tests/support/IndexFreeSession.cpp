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

IndexFreeSession::IndexFreeSession(FsRestoreObjectsFactory* factory)
    : FsrTestSessionSetup<cIFRestore>("index-free-test") {
    m_factory = factory;
}

// Unfinished items are abandoned while their factory still exists; the rest is released by the
// shared set-up.
IndexFreeSession::~IndexFreeSession() { Cleanup(); }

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
