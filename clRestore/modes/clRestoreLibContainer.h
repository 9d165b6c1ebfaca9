// Container and extent bookkeeping of an extent-based restore.
//
// A large file (the container file) is backed up as a series of extent items. The table keeps one
// record per container: where it is restored, its times and size, how many extents it has, how
// many of them were recorded and whether any failed. Operations given an extent item's path find
// the container's record through ExtentNameConverter (trailing "/" trimmed).
#ifndef CLRESTORE_CLRESTORELIBCONTAINER_H
#define CLRESTORE_CLRESTORELIBCONTAINER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CTqError.h"

struct RKFileHeader;
class FXCriticalSection;

class CContainerConfig {
public:
    CContainerConfig();
    // Record of a container item built from its (host-order) header.
    CContainerConfig(const RKFileHeader& header, const std::string& mappedPath);
    CContainerConfig(const std::string& containerPath, const std::string& mappedPath, uint32_t ctime, uint32_t atime,
                     uint32_t mtime, uint64_t fileSize);

    const std::string& GetContainerPath() const { return m_containerPath; }
    void GetMappedPath(std::string& out) const { out = m_mappedPath; }
    uint32_t GetATime() const { return m_atime; }
    uint32_t GetMTime() const { return m_mtime; }
    uint64_t GetProcessedExtents() const { return m_processedExtents; }
    uint64_t GetFileSize() const { return m_fileSize; }
    bool AnyExtentRestoreFailed() const { return m_anyExtentFailed; }
    int GetResultCode() const { return m_resultCode; }

private:
    friend class CContainerConfigInfo;

    std::string m_containerPath;
    std::string m_mappedPath;
    [[maybe_unused]] uint32_t m_ctime;  // the item's change time, kept with its other times; nothing reads it
    uint32_t m_atime;
    uint32_t m_mtime;
    uint64_t m_extentSize;
    uint64_t m_extentCount;
    uint64_t m_processedExtents;
    uint64_t m_fileSize;
    int32_t m_resultCode;
    bool m_anyExtentFailed;
};

class CContainerConfigInfo {
public:
    CContainerConfigInfo();
    ~CContainerConfigInfo();
    CContainerConfigInfo(const CContainerConfigInfo&) = delete;
    CContainerConfigInfo& operator=(const CContainerConfigInfo&) = delete;

    CTqError Insert(const CContainerConfig& record);
    CTqError Query(const std::string& path, CContainerConfig& out);
    CTqError Delete(const std::string& path);
    CTqError UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t extentCount, uint64_t extentSize);
    CTqError ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& restore);
    CTqError AreAllExtentsRestoredForContainerFile(const std::string& path, bool& allRestored);
    CTqError GetMappedPathForHdrPath(const std::string& path, std::string& mapped);
    CTqError HandleRestoreContainerUpdate(const std::string& path, int code);
    CTqError HandleRestoreExtentUpdate(const std::string& extentPath, int code);
    CTqError GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size);
    CTqError GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& processed, bool& anyFailed);

    // The container name of an extent item's path: the converter's name with trailing "/"
    // trimmed; the path itself when it does not follow the extent naming rule.
    static std::string ContainerNameOfExtent(const std::string& extentPath);

private:
    CTqError missing(const std::string& key) const;

    std::map<std::string, CContainerConfig> m_records;
    std::unique_ptr<FXCriticalSection> m_lock;
};

#endif
