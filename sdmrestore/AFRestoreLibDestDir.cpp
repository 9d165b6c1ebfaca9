// The application-free engine: the job-specific folder under the base folder, recomputed on every
// open-archive request.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "FsrFd.h"
#include "FsrMessageIds.h"
#include "FsrMessages.h"
#include "objects/clRestorePathSafety.h"

#include "factory/FsRestoreObjectsFactory.h"
#include "sdmrestore/AFEngineHelpers.h"
#include "sdmrestore/AFRestoreLib.h"
#include "accounts/HbPwEnt.h"
#include "events/CLogWriterInterface.h"
#include "mounts/HbMountTable.h"

namespace {
// What the user can do about a job folder that cannot be used.
const char* const kJobFolderWayOut = "remove or rename it, or restore to another destination";
}  // namespace

void AFRestoreLib::SaveDestDirBasePath(char* path) {
    FSR_LOG(2, "Trace in.");
    if (!path || !*path) return;
    // A base set before the first open takes precedence, since the factory's destination is read
    // only while this string is empty.
    m_destDirBasePath = path;
}

// The event object's job id is what useRestoreJobFolder later names its folder after, so this has
// to run first. An id of 0 or less leaves the event's id as it was.
void AFRestoreLib::syncEventJobId() {
    const long long jobId = getJobID();
    if (jobId > 0) m_evEvent.setJobId(jobId);
}

// The folder is set before the base handler runs, so that this open already works with the new
// destination. The result needs no test, as it is true on every path.
bool AFRestoreLib::OnMsgOpenArchive(FSROpenArchive* msg) {
    SetJobIDSpecificDestDir(msg);
    return cIFRestore::OnMsgOpenArchive(msg);
}

// Style 1 takes three requests: the opened archive file's record, the list for its application,
// then the record of the first one listed. The other styles need only the first request. Any
// failure returns false with jobId untouched, and the caller then falls back to an UNKNOWN_JOBID_
// folder.
bool AFRestoreLib::lookUpJobId(FSROpenArchive* msg, long long& jobId) {
    if (!msg) {
        FSR_LOG(-1, "Open archive file input is invalid.");
        return false;
    }
    ArMgrClientAPI armgr;
    GetAfileInfoArgsFL_t args;
    args.afileNumber = msg->archiveFileId;
    args.storagePolicyNumber = msg->storagePolicyNumber;
    args.fleetId = msg->fleetNumber;
    GetAfileInfoRetFL_t info;
    if (armgr.getAfileInfo(args, info) != 0) {
        FSR_LOG(-1, "Failed to get afile info for afile [%lu]", static_cast<unsigned long>(msg->archiveFileId));
        return false;
    }
    if (m_destDirStyle == AFR_DEST_DIR_STYLE_APP_JOB) {
        ListArgs_t listArgs;
        listArgs.appWords[0] = info.appId;
        listArgs.fleetId = static_cast<uint32_t>(info.fleetId);
        listArgs.listWords[0] = info.listWord;
        ListRet_t listed;
        if (armgr.list(listArgs, listed) != 0) {
            FSR_LOG(-1, "Failed to get afile list for app id [%lu]", static_cast<unsigned long>(info.appId));
            return false;
        }
        if (listed.afiles.empty()) {
            FSR_LOG(-1, "Afile list for app id [%lu] returned empty", static_cast<unsigned long>(info.appId));
            return false;
        }
        // The list entry supplies only the three numbers that identify the archive file. Its
        // backup job id comes from a further record request.
        const AfileListEl_t& first = listed.afiles.front();
        GetAfileInfoArgsFL_t firstArgs;
        firstArgs.afileNumber = first.afileNumber;
        firstArgs.storagePolicyNumber = first.storagePolicyNumber;
        firstArgs.fleetId = first.fleetId;
        GetAfileInfoRetFL_t firstInfo;
        if (armgr.getAfileInfo(firstArgs, firstInfo) != 0) {
            FSR_LOG(-1, "Failed to get afile info for afile [%lu]", static_cast<unsigned long>(first.afileNumber));
            return false;
        }
        // The first listed archive file names the folder, whatever its job id (0 included).
        jobId = static_cast<long long>(firstInfo.backupJobId);
        return true;
    }
    // An unlisted style, such as 7, is logged and then treated as style 0.
    if (m_destDirStyle != AFR_DEST_DIR_STYLE_AFILE_JOB)
        FSR_LOG(-1, "Unknown restore dest dir type. Using current JID.");
    // Here a job id of 0 counts as unknown and leads to the fallback folder, whereas the
    // application branch above accepts 0 as a folder name.
    if (info.backupJobId == 0) {
        FSR_LOG(-1, "Unknown backup job id for this afile [%lu]", static_cast<unsigned long>(msg->archiveFileId));
        return false;
    }
    jobId = static_cast<long long>(info.backupJobId);
    return true;
}

bool AFRestoreLib::SetJobIDSpecificDestDir(FSROpenArchive* msg) {
    FSR_LOG(2, "Trace in.");
    syncEventJobId();
    // The base is read from the factory once and kept, because the end of this method overwrites
    // the factory's destination with the job folder. Reading it again at the next open would nest
    // the folders: /r, then /r/12, then /r/12/13.
    if (m_destDirBasePath.empty() && m_factory && m_factory->getDestDir()) m_destDirBasePath = m_factory->getDestDir();
    // Without any base the folder would be made at the root of the file system: the job's
    // destination stays as it is.
    if (m_destDirBasePath.empty()) {
        FSR_LOG(-1, "No destination folder to make the job folder under; the destination is kept");
        return true;
    }
    std::string dir = m_destDirBasePath;
    // Base /restore and job 812 give /restore/812, and a base that already ends in a slash gives
    // the same.
    if (dir.back() != '/') dir += '/';
    long long jobId = 0;
    if (lookUpJobId(msg, jobId)) {
        char num[32];
        std::snprintf(num, sizeof num, "%lld", jobId);
        dir += num;
    } else {
        FSR_LOG(-1, "Unable to remap backup job specific dest dir for this archive file.");
        char num[32];
        // The fallback name carries the current second, so failed look-ups in different seconds
        // lead to different folders, for example /restore/UNKNOWN_JOBID_1700000000/.
        std::snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(std::time(nullptr)));
        dir += "UNKNOWN_JOBID_";
        dir += num;
        if (dir.back() != '/') dir += '/';
    }
    FSR_LOG(0, "Setting destdir to job specific base subdirectory [%s]", dir.c_str());
    m_jobDestDir = dir;
    if (m_factory) m_factory->setDestDir(const_cast<char*>(dir.c_str()));
    return true;
}

// Unlike SetJobIDSpecificDestDir, this asks the archive manager nothing: the folder comes from the
// base and the restore job's own id, so it stays the same for every archive file of the job.
bool AFRestoreLib::useRestoreJobFolder() {
    if (m_destDirBasePath.empty() && m_factory && m_factory->getDestDir()) m_destDirBasePath = m_factory->getDestDir();
    std::string dir;
    // When no folder can be formed, both the factory's destination and m_jobDestDir keep their
    // former values.
    if (!AFRestoreJobFolder(m_destDirBasePath, m_evEvent.getJobId(), dir)) return true;
    FSR_LOG(0, "New Dest Dir %s", dir.c_str());
    m_jobDestDir = dir;
    if (m_factory) m_factory->setDestDir(const_cast<char*>(dir.c_str()));
    return true;
}

bool AFRestoreLib::makeJobFolderFresh(std::string& cause, const std::string& jobUser) {
    // Closing slashes are cut off below so that the last component is a real name and the
    // comparison with m_madeJobFolder holds for both spellings. A lone "/" is left whole.
    std::string dir = m_jobDestDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || m_destDirBasePath.empty()) return true;
    std::string leaf;
    // Beneath the job's destination, which is made when it is missing.
    FsrFd parent(FsrOpenParentDir(dir, leaf, true, 0700));
    if (parent.fd < 0) {
        cause = "the job folder " + dir + " cannot be reached: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // From the second open on, the path alone is not enough: device and inode must match those
    // recorded, so a folder put in its place under the same name is refused. A link is not
    // followed and fails the directory test.
    if (dir == m_madeJobFolder) {
        if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == m_madeJobFolderDev && st.st_ino == m_madeJobFolderIno)
            return true;
        cause = "the job folder " + dir + " is no longer the folder this job made or took; " + kJobFolderWayOut;
        return false;
    }
    // The folder is made first and judged only when EEXIST comes back, which leaves no gap between
    // looking for it and making it. Mode 0700 keeps other users out until it is given to the
    // database user.
    if (FsrRestorePathGuard::instance().makeFolderAt(parent.fd, leaf.c_str(), 0700, dir) == 0) {
        if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            cause = "the job folder " + dir + " cannot be looked at: " + std::strerror(errno);
            return false;
        }
        FSR_LOG(0, "Made the job folder [%s]", dir.c_str());
    } else if (errno != EEXIST) {
        cause = "the job folder " + dir + " cannot be made: " + std::strerror(errno);
        return false;
    } else if (!takeFoundJobFolder(parent.fd, leaf, dir, jobUser, st, cause)) {
        return false;
    }
    // The identity is recorded only once the folder was made or accepted, with st filled on either
    // way here. After a failure the old record stands, and the next open goes through the full
    // judgement again.
    m_madeJobFolder = dir;
    m_madeJobFolderDev = st.st_dev;
    m_madeJobFolderIno = st.st_ino;
    return true;
}

bool AFRestoreLib::takeFoundJobFolder(int parentFd, const std::string& leaf, const std::string& dir,
                                      const std::string& jobUser, struct stat& st, std::string& cause) {
    // A rerun or a restart of the same job finds its folder: it is used as it stands (owner and
    // mode kept; each piece in it follows the job's policy) when nobody but root, the agent's user
    // or the job's own user could have put it there or changed what it holds.
    FsrFd folder(::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) {
        // O_DIRECTORY and O_NOFOLLOW make the open fail with one of these two codes for a file or
        // a link. Other codes, such as a missing permission, are reported with the system's text.
        if (errno == ENOTDIR || errno == ELOOP)
            cause = "the job folder " + dir + " is there already and is not a folder (a link or a file); " +
                    kJobFolderWayOut;
        else
            cause = "the job folder " + dir + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    // The open descriptor is examined, not the path, so owner and mounts are judged on the same
    // folder even if the name is changed meanwhile.
    if (::fstat(folder.fd, &st) != 0) {
        cause = "the job folder " + dir + " cannot be looked at: " + std::strerror(errno);
        return false;
    }
    const HbPwEnt user(jobUser);
    // An empty or unknown user name matches no owner, and the id is read only after valid() has
    // confirmed the user.
    const bool jobUsers = !jobUser.empty() && user.valid() && st.st_uid == user.getUid();
    // With the agent running as root and a job user of id 501, a folder owned by 0 or 501 is taken
    // and one owned by 502 is refused.
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && !jobUsers) {
        cause = "the job folder " + dir + " is there already and belongs to user " + std::to_string(st.st_uid) +
                ", not to root, the agent's user or the job's user; " + kJobFolderWayOut;
        return false;
    }
    const int mounted = HbMountAtOrBelow(folder.fd);
    // A positive result means a mount was found, a negative one that the mounts could not be
    // determined. Both refuse the folder, since not knowing is no proof that nothing is mounted
    // there.
    if (mounted != 0) {
        cause = mounted > 0 ? "another file system is mounted at or below the job folder " + dir +
                                  "; unmount it, or restore to another destination"
                            : "the mounts below the job folder " + dir + " cannot be told: " + std::strerror(errno);
        return false;
    }
    // The mask removes the file type and leaves the permission bits: 040750 is logged as 0750.
    FSR_LOG(0, "Using the job folder [%s] that is there already (owner %u, mode 0%o kept)", dir.c_str(),
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return true;
}
bool AFRestoreLib::refuseOpen(const FSROpenArchive* msg, const std::string& cause) {
    // Without a message the text names archive file 0, so a null request can be refused as well.
    const std::string text =
        "Restore: archive file " + std::to_string(msg ? msg->archiveFileId : 0) + " cannot be restored: " + cause + ".";
    FSR_LOG(-1, "%s", text.c_str());
    // Text and cause are set before the failure message is sent, so both are in place when it goes
    // out. The false result lets a caller return this call directly.
    setFailureText(text.c_str());
    setPendingCause(FSR_ERR_CREATE);
    // The controller waits for an answer to every open: it is told at once.
    sendMsgToFIR(FSR_MSG_FAILURE);
    return false;
}
