// The sync-restore path mapper: whether a job is a sync restore, which archived paths it restores
// where, which owner the restored items get, and whether files changed since the last sync backup
// are kept (the restore then writes conflict copies beside them and holds the sync lock).
//
// Everything comes from the sync job table, a text file named by the setting [Sync] sJobTable.
// No setting, or no such file: no job is a sync restore. The file must be a regular file (not a
// symbolic link) owned by root or by this process's user and writable by neither group nor others,
// since it decides where restored data go.
//
// Job table format: one record per line; blank lines and lines starting with '#' are ignored.
// Fields are separated by blanks; a path is written in double quotes ("" is the empty path; a path
// cannot hold a double quote or a control character).
//
//   job   <job id> "<sync folder>" <last sync backup, seconds since 1970> <preserve 0|1> <uid> <gid>
//   map   <job id> "<source>" "<destination>"
//   owner <job id> "<destination>" <uid> <gid>
//
// - job: the job is a sync restore. Its sync folder is the one folder the job may write beneath:
//   every destination and owner path of the job must be that folder or lie beneath it. preserve 1
//   keeps files changed since the last sync backup (they are restored as conflict copies). uid and
//   gid own whatever the job restores unless an owner record says otherwise.
// - map: items at or below the archived source path go to the destination ("" restores nothing
//   below the source). Items no map record covers are not restored.
// - owner: items that came through a map record whose destination is this path, or lies below it,
//   get this owner (the longest match wins).
//
// Paths are absolute, without empty, "." or ".." components (a trailing '/' is dropped); ids are
// decimal, uid and gid below 4294967295. A record of the job that breaks a rule refuses the whole
// job (InitSyncRestore answers -1 and getLastError() names the line); a line that cannot be read as
// a record of any job is logged and skipped; records of other jobs are not looked at further.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FsrRecords.h"

class CSyncRestorePathMapper {
public:
    explicit CSyncRestorePathMapper(unsigned long jobId);
    ~CSyncRestorePathMapper();
    CSyncRestorePathMapper(const CSyncRestorePathMapper&) = delete;
    CSyncRestorePathMapper& operator=(const CSyncRestorePathMapper&) = delete;

    // Reads the job table: 0 the job is a sync restore, 1 it is not, -1 the table cannot be
    // trusted or the job's records break a rule.
    int InitSyncRestore();
    bool ShouldPreserveModifiedFiles() const { return m_preserveModifiedFiles; }
    // Seconds since 1970.
    unsigned long GetLastSyncBackupTime() const { return m_lastSyncBackupTime; }

    // The job's (source, destination) pairs, in table order. InitMappedFileRestore answers 0 once
    // the job is known to be a sync restore, -1 otherwise.
    int InitMappedFileRestore();
    const std::vector<SrcDestMap>& GetMappedPaths() const { return m_mappedPaths; }

    // The source path as the mapper knows it: the table holds archived Unix paths, so it is the
    // controller's path without a trailing '/'.
    std::string InitSrcPath(const std::string& path) const;

    // The owner of items that came through the map record with this destination (an owner record
    // of it or of its nearest ancestor, else the job's owner). False when the job is no sync restore.
    bool GetUserAndGroupIDForPath(const std::string& path, UserGroupID& out) const;

    // The folder the job writes beneath.
    const std::string& GetSyncFolder() const { return m_syncFolder; }
    unsigned long GetJobId() const { return m_jobId; }
    const std::string& getLastError() const { return m_lastError; }

private:
    unsigned long m_jobId;
    bool m_isSyncJob = false;
    bool m_preserveModifiedFiles = false;
    unsigned long m_lastSyncBackupTime = 0;
    std::string m_syncFolder;
    UserGroupID m_jobOwner;
    std::map<std::string, UserGroupID> m_ownerByPath;
    std::vector<SrcDestMap> m_mappedPaths;
    std::string m_lastError;

    int readTable(const std::string& text, const std::string& file);
    bool beneathFolder(const std::string& path) const;
};
