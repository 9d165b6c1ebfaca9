/*
 * Keeps a lock-guarded table of container files that are restored in extents, keyed by container
 * path, and tallies how their extents fare. A record is inserted first, then given its extent
 * count and size from index metadata; after that, finished extents raise its processed count and
 * failures mark it. The answers on whether to go on with a container, and whether it is complete,
 * are read from those same fields. Methods that take an extent path first reduce it to the
 * container's key, while the others look up the path exactly as given.
 */
#include "modes/clRestoreLibContainer.h"

#include <cstring>

#include "FXLock.h"
#include "RKFileHeader.h"
#include "events/CLogWriterInterface.h"
#include "meta/ExtentNameConverter.h"
#include "util/FXErrorUtil.h"
#include "util/FXString.h"

CContainerConfig::CContainerConfig()
    : m_ctime(0), m_atime(0), m_mtime(0), m_extentSize(0), m_extentCount(0), m_processedExtents(0), m_fileSize(0),
      m_resultCode(0), m_anyExtentFailed(false) {}

// The name is measured with a bound because a header name that fills its whole array has no
// terminating zero.
CContainerConfig::CContainerConfig(const RKFileHeader& header, const std::string& mappedPath)
    : CContainerConfig(std::string(header.h_filename, strnlen(header.h_filename, sizeof(header.h_filename))),
                       mappedPath, static_cast<uint32_t>(header.h_ctime), header.h_atime,
                       static_cast<uint32_t>(header.h_mtime), header.h_size) {}

CContainerConfig::CContainerConfig(const std::string& containerPath, const std::string& mappedPath, uint32_t ctime,
                                   uint32_t atime, uint32_t mtime, uint64_t fileSize)
    : m_containerPath(containerPath), m_mappedPath(mappedPath), m_ctime(ctime), m_atime(atime), m_mtime(mtime),
      m_extentSize(0), m_extentCount(0), m_processedExtents(0), m_fileSize(fileSize), m_resultCode(0),
      m_anyExtentFailed(false) {}

CContainerConfigInfo::CContainerConfigInfo() : m_lock(new FXCriticalSection()) {}

CContainerConfigInfo::~CContainerConfigInfo() = default;

// Gives the table key for an extent path. A path the converter does not accept as an extent name
// is used as it stands, so a container's own path also finds its record.
std::string CContainerConfigInfo::ContainerNameOfExtent(const std::string& extentPath) {
    std::string name;
    uint64_t number = 0;
    if (!ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, name, number)) name = extentPath;
    // Trailing slashes would make a different key; Insert does no such trimming on the path it
    // stores under.
    FXString::TrimRight(name, "/");
    return name;
}

// Builds the not-found error (2 is ENOENT). It takes no lock, as its callers already hold it.
CTqError CContainerConfigInfo::missing(const std::string& key) const {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 2, "An entry does not exists for container file=%s", key.c_str());
}

CTqError CContainerConfigInfo::Insert(const CContainerConfig& record) {
    auto_lock hold(m_lock.get());
    // A second insert for the same path replaces the whole record, including its processed count
    // and failure marks.
    m_records[record.m_containerPath] = record;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::Query(const std::string& path, CContainerConfig& out) {
    auto_lock hold(m_lock.get());
    auto it = m_records.find(path);
    if (it == m_records.end()) return missing(path);
    // The caller gets a copy, so later updates to the table do not show in it. On a missing path
    // it is left untouched.
    out = it->second;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::Delete(const std::string& path) {
    auto_lock hold(m_lock.get());
    if (m_records.erase(path) == 0) return missing(path);
    return CTqError::Success();
}

CTqError CContainerConfigInfo::UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t extentCount,
                                                              uint64_t extentSize) {
    std::string key = ContainerNameOfExtent(extentPath);
    auto_lock hold(m_lock.get());
    auto it = m_records.find(key);
    if (it == m_records.end()) return missing(key);
    // Sets the total that the processed count is later compared with; extents already counted stay
    // counted.
    it->second.m_extentCount = extentCount;
    it->second.m_extentSize = extentSize;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& restore) {
    restore = true;
    std::string key = ContainerNameOfExtent(extentPath);
    auto_lock hold(m_lock.get());
    auto it = m_records.find(key);
    // An unknown container answers false with success, not with the not-found error. One failed
    // extent or a container error stops the remaining extents too.
    if (it == m_records.end() || it->second.m_anyExtentFailed || it->second.m_resultCode != 0) restore = false;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::AreAllExtentsRestoredForContainerFile(const std::string& path, bool& allRestored) {
    allRestored = false;
    auto_lock hold(m_lock.get());
    auto it = m_records.find(path);
    if (it == m_records.end()) return missing(path);
    const CContainerConfig& r = it->second;
    // Failed extents are counted as processed, so the count alone proves nothing. With 3 extents
    // ending in codes 0, 5, 0 the counts match at 3, yet the failure mark and code 5 make this
    // false.
    allRestored = !r.m_anyExtentFailed && r.m_resultCode == 0 && r.m_processedExtents == r.m_extentCount;
    if (!allRestored) {
        FSR_LOG(-1, "ExtentRestore: Total(%llu) processed(%llu) AnyExtentFailure(%s) rc(%d)",
                static_cast<unsigned long long>(r.m_extentCount), static_cast<unsigned long long>(r.m_processedExtents),
                r.m_anyExtentFailed ? "YES" : "NO", r.m_resultCode);
    }
    return CTqError::Success();
}

CTqError CContainerConfigInfo::GetMappedPathForHdrPath(const std::string& path, std::string& mapped) {
    auto_lock hold(m_lock.get());
    auto it = m_records.find(path);
    if (it == m_records.end()) return missing(path);
    mapped = it->second.m_mappedPath;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::HandleRestoreContainerUpdate(const std::string& path, int code) {
    auto_lock hold(m_lock.get());
    auto it = m_records.find(path);
    if (it == m_records.end()) return missing(path);
    // A zero code never clears an earlier error; a later nonzero code replaces it.
    if (code != 0) it->second.m_resultCode = code;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::HandleRestoreExtentUpdate(const std::string& extentPath, int code) {
    std::string key = ContainerNameOfExtent(extentPath);
    auto_lock hold(m_lock.get());
    auto it = m_records.find(key);
    if (it == m_records.end()) return missing(key);
    // Counts calls, not distinct extents, so an extent must be reported once only or the total is
    // overshot and the equality test fails.
    ++it->second.m_processedExtents;
    if (code != 0) {
        it->second.m_resultCode = code;
        it->second.m_anyExtentFailed = true;
    }
    return CTqError::Success();
}

CTqError CContainerConfigInfo::GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size) {
    // Cleared first so that a missing record leaves 0 and not the caller's old value.
    size = 0;
    std::string key = ContainerNameOfExtent(extentPath);
    auto_lock hold(m_lock.get());
    auto it = m_records.find(key);
    if (it == m_records.end()) return missing(key);
    size = it->second.m_fileSize;
    return CTqError::Success();
}

CTqError CContainerConfigInfo::GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed,
                                                                bool& anyFailed) {
    processed = 0;
    anyFailed = false;
    std::string key = ContainerNameOfExtent(extentPath);
    auto_lock hold(m_lock.get());
    auto it = m_records.find(key);
    if (it == m_records.end()) return missing(key);
    // Both values are read under one lock, so they describe the same moment; the count includes
    // failed extents.
    processed = it->second.m_processedExtents;
    anyFailed = it->second.m_anyExtentFailed;
    return CTqError::Success();
}
