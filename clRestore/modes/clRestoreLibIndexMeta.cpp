// Companion services for the buffer handlers: index-metadata collation and the destination of a
// source path that has no file header of its own.
#include <string>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreUnixFactory.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "events/CLogWriterInterface.h"
#include "meta/IndexMetaDataHelper.h"
#include "objects/clRestorePathSafety.h"

int FclRestoreUNIX::CollateIdxMetadataIfRequired(void* buf, int len, ParseBufferParams& params,
                                                 IdxMetadata::IdxMetaData& msg) {
    if (!m_idxMetaDataHelper) m_idxMetaDataHelper = new IndexMetaDataHelper();
    uint32_t claimed = PipelineBufferPayloadLength(buf);
    // The header's length word is the sender's claim: never read past what was received.
    if (len < 0 || claimed > static_cast<uint32_t>(len)) {
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        m_idxMetaDataHelper->reset();
        return -1;
    }
    params.buffer = PipelineBufferPayload(buf);
    params.length = claimed;
    if (m_idxMetaDataHelper->parseBuffer(params, msg) != 0) {
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        return -1;
    }
    if (m_idxMetaDataHelper->isMultiBuffer()) {
        FSR_LOG(3, "Awaiting more data in indexMetadata...");
        return 1;
    }
    return 0;
}

void FclRestoreUNIX::ResetIdxMetadata() {
    if (m_idxMetaDataHelper) m_idxMetaDataHelper->reset();
}

namespace {
// The path operations answer result codes: a factory refusal becomes the code, never an exception.
template <class Step>
int refusalAsCode(const std::string& path, Step step) {
    try {
        return step();
    } catch (const ClExceptError& e) {
        FSR_LOG(2, "Translation of %s refused, code 0x%x", path.c_str(), static_cast<unsigned>(e.getErrCode()));
        return e.getErrCode();
    }
}
}  // namespace

int FclRestoreUNIX::TranslatePath(FsRestoreObjectsFactory* factory, const std::string& path, bool isDir,
                                  std::string& out) {
    // The name comes from the stream: a ".." component is refused before any translation.
    if (FsrNameIsUnsafe(path)) return FSR_ERR_BAD_PATH;
    // Whether the job asked for the name is the factory's one decision, in place as out of place:
    // a mapping line's destination, else the source path that covers it.
    if (auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory)) {
        const int rc = refusalAsCode(path, [&]() -> int {
            std::string unixPath;
            factory->convertWindowsPathToUnixPath(path.c_str(), unixPath);
            if (unixPath.empty()) unixPath = path;
            const FsRestoreUnixObjectsFactory::AskedFor asked = unixFactory->askedFor(unixPath, nullptr, isDir);
            if (!asked.mapped) return -1;
            out = asked.mappedDest;
            return 0;
        });
        return rc == -1 ? ComputeRestorePath(factory, path, isDir, out) : rc;
    }
    int rc = ComputeMappedPath(factory, path, out);
    if (rc == -1) return ComputeRestorePath(factory, path, isDir, out);
    return rc;
}

int FclRestoreUNIX::ComputeMappedPath(FsRestoreObjectsFactory* factory, const std::string& path, std::string& out) {
    if (!factory) return FSR_ERR_NO_DESTINATION;
    if (!factory->isFileMappingEnabled()) return -1;
    return refusalAsCode(path, [&]() -> int {
        std::string unixPath;
        factory->convertWindowsPathToUnixPath(path.c_str(), unixPath);
        if (unixPath.empty()) unixPath = path;
        std::string mapped;
        if (!factory->getMappingPath(mapped, unixPath)) return FSR_ERR_MAPPING;
        if (mapped.empty()) return FSR_ERR_TRANSLATE;
        out = mapped;
        return 0;
    });
}

int FclRestoreUNIX::ComputeRestorePath(FsRestoreObjectsFactory* factory, const std::string& path, bool isDir,
                                       std::string& out) {
    if (!factory) return FSR_ERR_NO_DESTINATION;
    const unsigned long options = factory->getOptions();
    const bool silo = m_restore && m_restore->GetSiloJobFlag();
    if (!(options & FSR_OPT_SYNTHETIC_FULL) && ((options & FSR_OPT_DEST_GIVEN) || silo)) {
        return refusalAsCode(path, [&]() -> int {
            std::string unixPath;
            factory->convertWindowsPathToUnixPath(path.c_str(), unixPath);
            if (unixPath.empty()) unixPath = path;
            std::string translated;
            factory->translatePathname(translated, unixPath, nullptr, isDir ? 0x4000 : 0x8000);
            if (translated.empty()) {
                FSR_LOG(5, "translatePathname(%s) failed", unixPath.c_str());
                return FSR_ERR_NO_DESTINATION;
            }
            out = translated;
            return 0;
        });
    }
    out = path;
    return 0;
}
