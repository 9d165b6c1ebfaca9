// The companion's container-table operations and the extent bookkeeping of a recorded item.
#include <string>

#include "FsrMessageIds.h"
#include "RKFileHeader.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "intake/clRestoreGen.h"
#include "intake/clRestoreLibResults.h"
#include "objects/FsrObjectJob.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibContainer.h"
#include "events/CLogWriterInterface.h"
#include "meta/ExtentNameConverter.h"
#include "util/FXErrorUtil.h"
#include "util/FXString.h"

// Connects a restore session to the table of container records. The FclRestoreUNIX methods wrap
// the table's operations and turn its CTqError answers into bools or pushed errors, while
// FclRestore forwards to that companion when it has one. The table is made here on first use, so a
// question about an unrecorded path meets an empty table and not a null pointer. Results of
// restored items enter through HandleRestoreFileUpdateForExtentBasedRestore, which reads the
// counts, records the result and, at the last extent or on a failure, settles the totals for the
// container.
CContainerConfigInfo& FclRestoreUNIX::containerTable() {
    if (!m_containerConfigs) m_containerConfigs = new CContainerConfigInfo();
    return *m_containerConfigs;
}

// A null header stores nothing and still answers success, so the result alone does not prove that
// a record exists.
CTqError FclRestoreUNIX::AddContainerItem(RKFileHeader* hdr, const std::string& mappedPath) {
    if (!hdr) return CTqError::Success();
    return containerTable().Insert(CContainerConfig(*hdr, mappedPath));
}

CTqError FclRestoreUNIX::AddContainerItem(const CContainerConfig& record) { return containerTable().Insert(record); }

CTqError FclRestoreUNIX::UpdateContainerItemWithIdxMeta(const std::string& path, unsigned long long count,
                                                        unsigned long long size) {
    FSR_LOG(2, "Updating IdxMeta Extent#=%llu ExtentSize=%llu for item=%s", count, size, path.c_str());
    CTqError err = containerTable().UpdateContainerItemWithIdxMeta(path, count, size);
    // Only negative codes count as failure. A positive code from the table is dropped and the
    // caller gets plain success.
    if (err.GetCode() < 0) return err.Push(FX_CODE_LOCATION);
    return CTqError::Success();
}

// The table's error is ignored on purpose of the default: the answer stays true unless the table
// itself writes false, so a failed look-up leads to a restore of the extent and not to a silent
// gap.
bool FclRestoreUNIX::ShouldRestoreCurrFileExtent(const std::string& path) {
    bool restore = true;
    containerTable().ShouldRestoreCurrFileExtent(path, restore);
    return restore;
}

bool FclRestoreUNIX::GetMappedPathForHdrPath(const std::string& path, std::string& mapped) {
    CTqError err = containerTable().GetMappedPathForHdrPath(path, mapped);
    // An empty mapped path is a failure even when the table reports none, so a true result
    // guarantees a usable, non-empty string.
    if (err.GetCode() < 0 || mapped.empty()) {
        FSR_LOG(-1, "Error=%s fetching mapped path for file=%s", err.AsString().c_str(), path.c_str());
        return false;
    }
    return true;
}

bool FclRestoreUNIX::AreAllExtentsRestoredForContainerFile(const std::string& path) {
    bool all = false;
    CTqError err = containerTable().AreAllExtentsRestoredForContainerFile(path, all);
    if (err.GetCode() < 0) {
        FSR_LOG(-1, "Error=%s validating extents for file=%s", err.AsString().c_str(), path.c_str());
        return false;
    }
    return all;
}

bool FclRestoreUNIX::HandleRestoreExtentUpdate(const std::string& path, int code) {
    CTqError err = containerTable().HandleRestoreExtentUpdate(path, code);
    if (err.GetCode() < 0) {
        FSR_LOG(-1, "Error=%s handling extent=%s restore update", err.AsString().c_str(), path.c_str());
        return false;
    }
    return true;
}

bool FclRestoreUNIX::HandleRestoreContainerUpdate(const std::string& path, int code) {
    CTqError err = containerTable().HandleRestoreContainerUpdate(path, code);
    // Error number 2 is ENOENT and counts as handled: a container without an entry has nothing to
    // update, so it is neither logged nor reported as a failure.
    if (err.GetCode() < 0 && !FXErrorUtil::IsErrNo(err, 2)) {
        FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString().c_str(), path.c_str());
        return false;
    }
    return true;
}

bool FclRestoreUNIX::GetContainerFileSizeForExtentPath(const std::string& path, unsigned long long& size) {
    // The local is needed because uint64_t and unsigned long long can be distinct types, and then
    // a reference to one cannot bind to the other. The copy is made before the error check, so
    // size is overwritten on failure too.
    uint64_t s = 0;
    CTqError err = containerTable().GetContainerFileSizeForExtentPath(path, s);
    size = s;
    if (err.GetCode() < 0) {
        FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString().c_str(), path.c_str());
        return false;
    }
    return true;
}

// processedBefore receives the table's anyFailed value: it tells whether an extent of this
// container has failed, not whether one was processed.
bool FclRestoreUNIX::GetProcessedExtentsForExtentPath(const std::string& path, unsigned long long& count,
                                                      bool& processedBefore) {
    uint64_t n = 0;
    CTqError err = containerTable().GetProcessedExtentsForExtentPath(path, n, processedBefore);
    count = n;
    if (err.GetCode() < 0) {
        FSR_LOG(-1, "Error=%s handling container=%s restore update", err.AsString().c_str(), path.c_str());
        return false;
    }
    return true;
}

CTqError FclRestoreUNIX::RemoveContainerFileEntry(const std::string& path) {
    CTqError err = containerTable().Delete(path);
    if (err.GetCode() < 0) return err.Push(FX_CODE_LOCATION);
    return CTqError::Success();
}

// Does nothing unless the factory is an FsrObjectJob; the cast also gives null for a null factory.
void FclRestore::recordContainerLinesDue() {
    auto* job = dynamic_cast<FsrObjectJob*>(m_factory);
    if (!job) return;
    // One item is recorded per unit of count, so an entry with count 3 gives three records with
    // the same path, code and cause.
    for (const FsrContainerLines& due : job->takeContainerLinesDue())
        for (unsigned i = 0; i < due.count; ++i)
            FsrRecordItemWithCause(*this, due.path.c_str(), due.code, due.cause, nullptr);
}

void FclRestore::settleContainersApart(bool jobWhole, int code, uint32_t cause) {
    auto* job = dynamic_cast<FsrObjectJob*>(m_factory);
    if (!job) return;
    // Settling comes before recording, so that lines which become due through it are taken in the
    // same call.
    FsrSettleContainersApart(*job, jobWhole, code, cause);
    recordContainerLinesDue();
}

// The return value is true in every case; the decision is in restore. Without a companion it is
// false, the opposite of the companion's own default.
bool FclRestore::ShouldRestoreCurrFileExtent(const std::string& path, bool& restore) {
    restore = m_internal ? m_internal->ShouldRestoreCurrFileExtent(path) : false;
    return true;
}

bool FclRestore::GetMappedPathForHdrPath(const std::string& path, std::string& mapped) {
    return m_internal && m_internal->GetMappedPathForHdrPath(path, mapped);
}

void FclRestore::UpdateTotalProcExtents(unsigned long long n) {
    if (m_internal) m_internal->UpdateTotalProcExtents(n);
}

void FclRestore::HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& code, const std::string&,
                                                              FsRestoreObject*, const std::string&, RKFileHeader* hdr,
                                                              bool& skip) {
    // The flag starts true, so the returns for a missing companion, a null header or an item that
    // is neither container nor extent leave it set. It is cleared for a failed container, for a
    // last extent that succeeded and for the first failed extent of a container.
    skip = true;
    if (!m_internal || !hdr) return;
    const std::string real = m_internal->getEBLongRealPath();
    if (hdr->h_flags & RKF_CONTAINER_FILE) {
        if (code != 0) {
            if (!m_internal->HandleRestoreContainerUpdate(real, code))
                FSR_LOG(-1, "ExtentRestore: Failed to handle extent restore update for container file=%s",
                        real.c_str());
            skip = false;
        }
        return;
    }
    if (!(hdr->h_flags & RKF_EXTENT)) return;
    unsigned long long processed = 0;
    bool processedBefore = false;
    // Count and failure flag are read before the update below, so they describe the container as
    // it was before this extent's result. Swapping the two calls would let a first failure look
    // like a repeated one.
    if (!m_internal->GetProcessedExtentsForExtentPath(real, processed, processedBefore)) return;
    if (!m_internal->HandleRestoreExtentUpdate(real, code)) {
        FSR_LOG(-1, "ExtentRestore: Failed to handle Extent item restore update, item=%s", real.c_str());
        skip = false;
    }
    // A successful extent that is not the last one needs no totals yet; they are settled once, at
    // the end of the container.
    if (code == 0 && !m_internal->IsContainerFileLastExtent()) return;
    unsigned long long size = 0;
    if (!m_internal->GetContainerFileSizeForExtentPath(real, size))
        FSR_LOG(-1, "ExtentRestore: Failed to fetch container fileSize for extent=%s", real.c_str());
    if (code == 0) {
        std::string name;
        uint64_t number = 0;
        // A path outside the extent naming rule stands for itself. Trailing slashes go because the
        // table's keys are names without them.
        if (!ExtentNameConverter::GetFileNameAndExtentNumber(real, name, number)) name = real;
        FXString::TrimRight(name, "/");
        if (m_stats) m_stats->setCurrFileSize(size);
        m_internal->UpdateTotalProcExtents(processed);
        if (!m_internal->AreAllExtentsRestoredForContainerFile(name)) {
            FSR_LOG(-1, "ExtentRestore: Error: All the extents were not restored for container file=(%s)",
                    path ? path : "");
            // code is the caller's variable: a last extent that itself succeeded still turns into
            // a failure when others of its container are absent.
            code = FSR_ERR_RESTORE_FAILED;
        }
    } else {
        // An earlier failure has already added the extents processed until then, so this one adds
        // just itself. With 3 processed at the first failure, that failure adds 3 and the next one
        // adds 1.
        if (processedBefore) {
            m_internal->UpdateTotalProcExtents(1);
            skip = true;
            return;
        }
        m_internal->UpdateTotalProcExtents(processed);
    }
    skip = false;
}
