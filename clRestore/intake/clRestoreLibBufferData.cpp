// Data, holes and the end of an item.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "objects/clRestorePathSafety.h"
#include "ByteOrder.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "intake/clRestoreGen.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbUtf8Calls.h"

extern fileRange_t fileRange;

namespace {
constexpr int kDiskFull = 0x17000046;
constexpr uint32_t kZeroBlockSize = 65536;

// One block of zeros for the whole process, never written to.
const unsigned char* zeroBlock() {
    static const unsigned char* block = new unsigned char[kZeroBlockSize]();
    return block;
}
}  // namespace

void FclRestore::OnBufferPlData(void* buf, int size) {
    if (m_internal && m_internal->IsDistributedTimestampRestore()) return;
    if (m_delayedOpen && m_delayedOptHdrLen != 0) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping data.");
        return;
    }
    if (m_exchange) return;
    if (bDelayOpenObject) _ro = m_hlRestoreObject;
    if (size < 0) size = 0;

    m_curWrittenBytes += static_cast<unsigned long long>(size);
    m_curStoredBytes += PipelineBufferStoredBytes(buf);
    if (m_stats) {
        m_stats->setCurrFileSize(m_curWrittenBytes);
        m_stats->setCurrFileCompSize(m_curStoredBytes);
    }
    if (!_ro) return;
    _ro->writeData(PipelineBufferPayload(buf), size);
    if (m_factory && m_factory->getErrCode() == static_cast<unsigned long>(kDiskFull)) processDiskFullError();
    if (m_stats && m_factory && (m_factory->getOptions() & 0x20) && m_stats->timeToUpdateByTime())
        updateRestoreProgress(0);
}

void FclRestore::OnBufferPlHole(void* buf) {
    int len = bufferPayloadLength(buf);
    if (len < 4) {
        FSR_LOG(-1, "Hole buffer of %d payload bytes is too short; ignored", len);
        return;
    }
    uint64_t n = load_be32(PipelineBufferPayload(buf));
    m_curWrittenBytes += n;
    if (!_ro) return;

    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    const bool asHole = (options & 0x2000000) || (m_holeThreshold >= 0 && n >= static_cast<uint64_t>(m_holeThreshold));
    if (asHole) {
        int64_t remaining = static_cast<int64_t>(n);
        if (fileRange.current <= fileRange.start) {
            int64_t s = std::max<int64_t>(fileRange.start - fileRange.current, 0);
            fileRange.current += std::min(remaining, s);
            remaining = std::max<int64_t>(remaining - s, 0);
        }
        if (remaining != 0 && fileRange.end > 0 && fileRange.end - fileRange.current < remaining)
            remaining = std::max<int64_t>(fileRange.end - fileRange.current, 0);
        if (remaining != 0) {
            _ro->makeHole(static_cast<int>(remaining));
            if (m_factory && m_factory->getErrCode() == static_cast<unsigned long>(kDiskFull)) processDiskFullError();
            fileRange.current += remaining;
        }
        return;
    }
    uint64_t left = n;
    while (left > 0) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kZeroBlockSize));
        _ro->writeData(const_cast<unsigned char*>(zeroBlock()), static_cast<int>(piece));
        left -= piece;
        const unsigned long code = m_factory ? m_factory->getErrCode() : 0;
        if (code != 0) {
            if (code == static_cast<unsigned long>(kDiskFull)) processDiskFullError();
            break;
        }
    }
}

void FclRestore::OnBufferPlFsEof(void*, RKFileHeader* hdr) {
    const bool delayOpenOnEntry = bDelayOpenObject;
    const bool exchangeOnEntry = m_exchange;
    m_exchange = false;

    if (bDelayOpenObject && m_hlRestoreObject && m_hlRestoreObject != _ro) {
        std::string path = m_hlRestoreObject->getTranslatedPathname();
        memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
        strncpy(hdr->h_filename, path.c_str(), sizeof(hdr->h_filename) - 1);
        m_hlRestoreObject->closeObject();
        delete m_hlRestoreObject;
        bool& baseFile = HlinkBaseFileRef();
        if (baseFile) {
            baseFile = false;
            FSR_LOG(4, "Unlinking %s", path.c_str());
            FsrRestorePathGuard::instance().dropKeptDirs();
            unlink_utf(path.c_str());
        }
    } else if (m_hlRestoreObject && m_hlRestoreObject == _ro) {
        // The data went to the carrier's object through _ro; it is closed and deleted below.
    }
    bDelayOpenObject = false;
    m_hlRestoreObject = nullptr;
    bIgnoreOptHeaders = false;

    if (m_stats) {
        m_stats->setCurrFileSize(m_curWrittenBytes);
        m_stats->setCurrFileCompSize(m_curStoredBytes);
    }
    const int code = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;

    if (!_ro) {
        if (!delayOpenOnEntry && !exchangeOnEntry) HandleRestoreFileUpdate(hdr->h_filename, code, nullptr, std::string());
    } else if (m_delayedOpen && m_delayedOptHdrLen != 0) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping close.");
        HandleRestoreFileUpdate(_ro->getTranslatedPathname().c_str(), code, _ro, std::string());
    } else {
        _ro->closeObject();
        if (const char* dependant = _ro->getDependantPath()) {
            std::string copy = dependant;
            if (sendSrcPathToFIR(&copy[0]))
                FSR_LOG(0, "Sending Path,%s, to FIR", copy.c_str());
            else
                FSR_LOG(0, "Failed Sending Path,%s, to FIR", copy.c_str());
        }
        std::string name = _ro->getTranslatedPathname();
        if (name.empty() && strcmp(hdr->h_filename, "/") == 0) name = "/";
        const int closeCode = m_factory ? static_cast<int>(m_factory->getErrCode()) : 0;
        if (!delayOpenOnEntry && !exchangeOnEntry) HandleRestoreFileUpdate(name.c_str(), closeCode, _ro, std::string());
    }

    if (m_internal) m_internal->ResetSkiffObjects();
    delete _ro;
    _ro = nullptr;
    g_bStubWithNoData = false;
}

void FclRestore::OnBufferPlFsBadEof(void*, RKFileHeader*) {}
