/*
 * Checks a generated header for a name, records a refused file as failed and builds the job
 * folder's path. The functions keep no state, so a caller that wants one record per file must
 * track refusals itself, for instance with AFRefusedFiles.
 */
#include "sdmrestore/AFEngineHelpers.h"

#include <cstddef>

#include "ByteOrder.h"
#include "FsrMessageIds.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "events/CLogWriterInterface.h"
#include "session/clRestoreLib.h"
#include "util/CTqPath.h"

bool AFHeaderBufferHasName(const void* newDataBuffer) {
    if (!newDataBuffer) return false;
    const unsigned char* hdr = PipelineBufferPayload(newDataBuffer);
    // The size field is big-endian and must be converted before comparing. Both tests are needed:
    // a large enough size may still stand before an empty name.
    return load_be32(hdr + offsetof(RKFileHeader, h_namesize)) >= 2 && hdr[offsetof(RKFileHeader, h_filename)] != 0;
}

void AFRecordRefusedFile(FclRestore& session, uint32_t afileId, const std::string& name, const std::string& why) {
    // Gives "archive file 7 [sales]", or just "archive file 7" when no name is known.
    const std::string item = "archive file " + std::to_string(afileId) + (name.empty() ? "" : " [" + name + "]");
    FSR_LOG(-1, "Restore: %s is not restored: %s", item.c_str(), why.c_str());
    session.HandleRestoreFileUpdate(item.c_str(), static_cast<int>(FSR_ERR_BAD_PATH), why, nullptr, std::string());
}

bool AFRestoreJobFolder(const std::string& base, long long restoreJobId, std::string& folder) {
    FSR_LOG(0, "DestDirBasePath %s", base.c_str());
    // Without any base the folder would be made at the root of the file system.
    if (base.empty()) {
        // `folder` is left as it was on this path.
        FSR_LOG(-1, "No destination folder to make the job folder under; the destination is kept");
        return false;
    }
    folder = CTqPath::Append(base, std::to_string(restoreJobId));
    return true;
}
