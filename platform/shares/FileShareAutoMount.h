// Automatic mounting of network shares for a restore job.
//
// A job may ask that its source shares (in-place restore) or its destination share be mounted for
// it. A share is named "//server/share/rest" or "\\server\share\rest"; its scan form, the form in
// which the backup named its items, is "/server/share/rest". The manager mounts the share
// "//server/share" as a CIFS file system at
//     <mount folder>/<job id>/<server>/<share>
// and maps scan-form paths to paths below that mount point and back.
//
// Settings, section FileSystemAgent:
//   sAutoMountFolder     the mount folder ("/tmp/HBAutoMount" when absent): made 0700 when missing;
//                        refused when it is a symbolic link, not owned by this process's user, or
//                        open to group or others
//   sAutoMountProgram    the mount program, run as
//                        PROGRAM -t cifs [-o OPTIONS] //server/share MOUNTPOINT
//   sAutoUnmountProgram  the unmount program, run as PROGRAM MOUNTPOINT
//   nAutoMountTimeout    seconds one run of either program may take (default 120; then it is killed)
// Both programs must be absolute paths of regular executable files owned by root or by this
// process's user and writable by nobody else. Without them nothing is mounted (the job fails with
// a reason naming the setting). They run from an argument vector (no shell) with a fixed minimal
// environment, their output discarded.
//
// Mount options come from the job as "key[=value],...". Only the options a CIFS mount of a
// restore needs are taken, each with a check of its value: vers=, sec=, file_mode= and dir_mode=
// (permission bits only), iocharset=, cache=, port=, rsize=, wsize=, actimeo= and the flags nounix,
// noserverino, serverino, nobrl, nocase, hard, soft, seal, ro, rw. Anything else (bind, move,
// remount, suid, dev, exec, uid=, helper directives "x-...", "credentials", ...) refuses the
// options with the refused key named. nosuid, nodev and noexec are always added. The credentials
// (username/user, password/pass, domain/dom/workgroup; "user=name%password" is split into name
// and password) never go into the argument vector: they are written to a 0600 credentials file in
// the job's mount folder, named to the mount program with "credentials=FILE" and removed when the
// program ends. Options are never logged; RedactedOptions gives the loggable form.
//
// Shares are counted: mounting a share that is mounted already adds a user, unmounting removes
// one, and the last one unmounts it. The manager never unmounts by itself (a job may ask to leave
// its shares mounted); a mount point is removed only when it is an empty folder.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CTqError.h"

struct FsrFd;

class FileShareAutoMount {
public:
    // The volume type of every mount and unmount of a restore: a network share.
    static constexpr int AUTO_MOUNT_VOL_TYPE = 0;

    // The folder below which a job's shares are mounted (setting sAutoMountFolder).
    static std::string getMountFolder();
    // The scan form of a share path: "//server/share/x" or "\\server\share\x" -> "/server/share/x".
    // An error when the text is not a share path or has a ".." component.
    static CTqError convertMountToScanFormat(const std::string& sharePath, std::string& scanPath);
};

// A share named by a scan-form path, split and checked: server and share name are what reach the
// mount program, so they may not begin with '-', hold a ',' (the mount helper passes the share
// name inside its option string) or a control character; no component may be "." or "..".
struct FileShareName {
    std::string server;
    std::string share;
    std::string rest;  // "" or "/..." below the share

    std::string unc() const { return "//" + server + "/" + share; }
    static CTqError parse(const std::string& scanPath, FileShareName& out);
};

// The job's mount options, split and checked (see the file comment).
struct FileShareMountOptions {
    std::vector<std::string> plain;                          // options for the argument vector
    std::vector<std::pair<std::string, std::string>> creds;  // credentials file lines (key, value)

    static CTqError parse(const std::string& options, FileShareMountOptions& out);
    // Overwrites the credential values before they are dropped.
    void wipe();
};

class FileShareAutoMountManager {
public:
    FileShareAutoMountManager(unsigned long fleetNumber, unsigned long appNumber, long long jobId,
                              const std::string& mountFolder, const std::string& options = std::string());
    ~FileShareAutoMountManager();
    FileShareAutoMountManager(const FileShareAutoMountManager&) = delete;
    FileShareAutoMountManager& operator=(const FileShareAutoMountManager&) = delete;

    // Mounts the share of a scan-form path (or counts one more user of it).
    CTqError mountPath(int volType, const std::string& scanPath);
    // One user less of the share of a scan-form path; the last one unmounts it.
    CTqError unmountPath(int volType, const std::string& scanPath);
    // "//server/share" and its mount point, for a path whose share is mounted.
    CTqError getMountedShareFromPath(std::string& share, std::string& location, const std::string& scanPath) const;
    // The local path of a scan-form path on a mounted share.
    CTqError translatePath(std::string& local, const std::string& scanPath) const;
    // The scan-form path of a local path below a mount point of this manager.
    CTqError unTranslatePath(std::string& scanPath, const std::string& local) const;

    void SetAutoMountOptions(const std::string& options);
    bool HasAutoMountOptions() const;
    // What a log may show of a mount-option string: the values of secret keys, and whatever follows
    // a '%' in a value, replaced by "***".
    static std::string RedactedOptions(const std::string& options);

    // A mount that is still running is given up (its program killed) when this answers true.
    void setStopCheck(std::function<bool()> stop) { m_stop = std::move(stop); }

    const std::string& getMountFolder() const { return m_mountFolder; }

private:
    struct Mounted {
        std::string location;
        int users = 0;
    };
    // The share's mount point, made (0700, owned by us) below a checked mount folder.
    CTqError makeMountPoint(const FileShareName& name, std::string& location);
    void removeMountPoint(const FileShareName& name);
    // Runs a program to its end; its exit status in *status (-1: killed or did not start).
    CTqError runProgram(const std::string& settingKey, const std::vector<std::string>& args, bool stoppable,
                        int* status);
    // The credentials file, new in the job's folder (path as the mount program reads it; made: its
    // fstat), and its removal only while that name still holds it.
    CTqError writeCredentials(const FileShareMountOptions& options, std::string& path, struct stat& made);
    void removeCredentials(const std::string& path, const struct stat& made);
    // The mount folder and the job's folder below it, both ours and closed to others (nothing made).
    CTqError openJobFolder(FsrFd& root, FsrFd& job) const;
    std::string jobFolder() const;
    void wipeOptions();

    unsigned long m_fleetNumber;
    unsigned long m_appNumber;
    long long m_jobId;
    std::string m_mountFolder;
    std::string m_options;
    std::function<bool()> m_stop;
    mutable std::mutex m_lock;                 // the table is read by result recording on other threads
    std::map<std::string, Mounted> m_mounted;  // by "//server/share"
};
