#include "shares/FileShareAutoMount.h"

#include <cerrno>
#include <cstring>

#include "config/HBPlatformInfo.h"
#include "util/FXErrorUtil.h"

namespace {
#define SH_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

bool isSep(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string FileShareAutoMount::getMountFolder() {
    HBPlatformInfo info;
    std::string dir;
    if (info.getString("FileSystemAgent", "sAutoMountFolder", dir) == 0 || dir.empty()) dir = "/tmp/HBAutoMount";
    return dir;
}

CTqError FileShareAutoMount::convertMountToScanFormat(const std::string& sharePath, std::string& scanPath) {
    if (sharePath.size() < 3 || !isSep(sharePath[0]) || !isSep(sharePath[1]) || isSep(sharePath[2]))
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "[%s] is not a share path", sharePath.c_str());
    std::string out = "/";
    for (size_t i = 2; i < sharePath.size(); ++i) out += isSep(sharePath[i]) ? '/' : sharePath[i];
    // A component ".." would move the mounted location out of the job's mount folder.
    std::string padded = out + "/";
    if (padded.find("/../") != std::string::npos)
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "share path [%s] has a '..' component", sharePath.c_str());
    scanPath = out;
    return CTqError::Success();
}

FileShareAutoMountManager::FileShareAutoMountManager(unsigned long fleetNumber, unsigned long appNumber,
                                                     long long jobId, const std::string& mountFolder)
    : m_fleetNumber(fleetNumber), m_appNumber(appNumber), m_jobId(jobId), m_mountFolder(mountFolder) {}

FileShareAutoMountManager::~FileShareAutoMountManager() { wipeOptions(); }

CTqError FileShareAutoMountManager::MountShares(const FSRSrcPath*, int, const char*, HBRstJobClient*) {
    return FXErrorUtil::ErrorWin32(SH_HERE, 0x32,
                                   "automatic share mounts are not available on this client (fleet %lu, app %lu)",
                                   m_fleetNumber, m_appNumber);
}

CTqError FileShareAutoMountManager::UnmountShares() { return CTqError::Success(); }

CTqError FileShareAutoMountManager::translatePath(std::string& mounted, const std::string& scanPath) const {
    if (scanPath.empty() || scanPath[0] != '/')
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "[%s] is not a scan-form path", scanPath.c_str());
    std::string folder = m_mountFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    mounted = folder + "/" + std::to_string(m_jobId) + scanPath;
    return CTqError::Success();
}

void FileShareAutoMountManager::SetAutoMountOptions(const std::string& options) {
    wipeOptions();
    m_options = options;
}

std::string FileShareAutoMountManager::RedactedOptions(const std::string& options) {
    return options.empty() ? std::string() : "<" + std::to_string(options.size()) + " characters, not shown>";
}

void FileShareAutoMountManager::wipeOptions() {
    if (!m_options.empty()) {
        volatile char* p = &m_options[0];
        for (size_t i = 0; i < m_options.size(); ++i) p[i] = '\0';
    }
    m_options.clear();
}
