// Automatic mounting of network shares for a restore job.
//
// A job may ask that its source shares (in-place restore) or its destination share be mounted
// for it. This client has no share mounter: MountShares answers an error that says so, which the
// session turns into a failed job with a clear reason. Nothing is ever mounted or unmounted here.
//
// Mount options may carry credentials: they are kept only in the manager, wiped when replaced or
// when the manager is destroyed, and never written to a log (RedactedOptions gives a loggable
// stand-in).
#pragma once

#include <string>

#include "CTqError.h"
#include "FsrRecords.h"

class HBRstJobClient;

class FileShareAutoMount {
public:
    // The folder below which a job's shares would be mounted (setting sAutoMountFolder of section
    // FileSystemAgent; "/tmp/HBAutoMount" when absent).
    static std::string getMountFolder();
    // The scan form of a share path: "//server/share/x" or "\\server\share\x" -> "/server/share/x".
    // An error when the text is not a share path.
    static CTqError convertMountToScanFormat(const std::string& sharePath, std::string& scanPath);
};

class FileShareAutoMountManager {
public:
    FileShareAutoMountManager(unsigned long fleetNumber, unsigned long appNumber, long long jobId,
                              const std::string& mountFolder);
    ~FileShareAutoMountManager();
    FileShareAutoMountManager(const FileShareAutoMountManager&) = delete;
    FileShareAutoMountManager& operator=(const FileShareAutoMountManager&) = delete;

    // Mounts the shares of the source paths and/or of destDir (either may be absent).
    CTqError MountShares(const FSRSrcPath* paths, int count, const char* destDir, HBRstJobClient* jobClient);
    CTqError UnmountShares();
    // The mounted location of a scan-form path: <mount folder>/<job id><scan path>.
    CTqError translatePath(std::string& mounted, const std::string& scanPath) const;

    void SetAutoMountOptions(const std::string& options);
    bool HasAutoMountOptions() const { return !m_options.empty(); }
    // What a log may show of a mount-option string.
    static std::string RedactedOptions(const std::string& options);

    const std::string& getMountFolder() const { return m_mountFolder; }

private:
    void wipeOptions();

    unsigned long m_fleetNumber;
    unsigned long m_appNumber;
    long long m_jobId;
    std::string m_mountFolder;
    std::string m_options;
};
