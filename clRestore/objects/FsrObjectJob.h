// What a restore object asks of the job that made it: the job's options and facts, the item's
// result code, its destination names, the parents the job made for it, the containers and links
// the job settled, the destination probes and the owners of the folders it made.
//
// The factory implements it (factory/clRestoreUnixFactory.h); objects see the job only through this
// header, never the factory's, so a test can give an object a job of its own.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FsrFd.h"
#include "fileio/HbPathWalk.h"

#include "FsrRecords.h"

struct FsrJobFacts;
class FsrJob;
struct RKFileHeader;

// A container of an extent-based restore as the job settled it: the file it made or replaced at the
// container's name (its device and inode), or the code and cause it kept or failed the container
// with. Extents follow their container.
//
// A container is written apart from its name: its file waits under a temporary name in its folder
// (locked through `held`) while its extents are written into it, and takes its name, with the
// archived times, only once its last extent is in (its count unknown: at the job's end). Until
// then what was at the name stays there, and the results of the container and of its extents
// wait with it: they are recorded once it is settled, as restored only when it took its name.
struct FsrContainerOutcome {
    bool made = false;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long code = 0;
    uint32_t cause = 0;

    bool apart = false;
    std::shared_ptr<const HbDirHandle> dir;  // the folder of its name
    std::string stagedName;                  // its temporary name there
    std::string leaf;                        // its name there
    std::shared_ptr<const FsrFd> held;       // keeps the temporary name locked
    bool replace = false;                    // it may replace what is at its name
    uint64_t extents = 0;                    // its extent count; 0 when unknown
    uint64_t extentsIn = 0;                  // extents written whole into it
    bool timesKnown = false;
    struct timespec times[2] = {};  // archived access and modification times
    unsigned linesWaiting = 0;      // results that wait for it
};

// Results that waited for a container, due now: count lines for path, all with code and cause.
struct FsrContainerLines {
    std::string path;
    unsigned count = 0;
    int code = 0;
    uint32_t cause = 0;
};

class FsrObjectJob;

// A container kept apart from its name takes it, with its archived times (false, errno set, and
// the container given up, when it cannot), or is given up: what was at its name stays there.
bool FsrPlaceContainerApart(FsrContainerOutcome& c);
void FsrDiscardContainerApart(FsrContainerOutcome& c);
// The job's end settles every container still apart: with jobWhole, one whose extent count was
// never known takes its name (all the job's extents are in); every other one is given up and its
// waiting results are due with code and cause.
void FsrSettleContainersApart(FsrObjectJob& job, bool jobWhole, int code, uint32_t cause);

// Byte range of the item being restored (mapped restores): set by the job's mapping for every item,
// advanced by the object as it writes.
extern thread_local fileRange_t fileRange;

class FsrObjectJob {
public:
    FsrObjectJob() = default;
    FsrObjectJob(const FsrObjectJob&) = delete;
    FsrObjectJob& operator=(const FsrObjectJob&) = delete;
    virtual ~FsrObjectJob() = default;

    // ---- The item's result: 0 none, else a message identifier or a reserved skip value, and why. ----
    virtual void setErrCode(unsigned long code) = 0;
    virtual unsigned long getErrCode() const = 0;
    virtual void setErrCause(uint32_t cause) = 0;
    virtual uint32_t getErrCause() const = 0;
    // What the item's cause cannot say itself (which link, whose), for the item's line.
    virtual void noteCauseDetail(const std::string& path, const std::string& text) = 0;
    // What the job found beside the item and left as it is, for the item's line whatever its result
    // (FsrNameKeptLeftover notes it).
    virtual void noteKeptLeftover(const std::string& path, const std::string& text) = 0;
    // What was noted so for the item at path, taken for a line written elsewhere ("" when nothing).
    virtual std::string takeKeptLeftover(const std::string& path) = 0;

    // ---- The job's options, facts and what acts on it. ----
    virtual unsigned long getOptions() const = 0;
    virtual bool getOverwriteStubsOnlyOption() const = 0;
    virtual bool getRestoreOnlyIfExistsOption() const = 0;
    virtual bool getDoNotOverwriteOption() const = 0;
    virtual bool getSkipAppleForkOption() const = 0;
    virtual bool getRestoreDataNotStubOption() const = 0;
    virtual const FsrJobFacts& jobFacts() const = 0;
    virtual FsrJob& job() const = 0;
    virtual FSRSrcPath* getSrcPaths() = 0;
    virtual int getNumSrcPaths() const = 0;
    virtual bool getOpenSpecialFileFlag() const = 0;
    virtual bool ShouldCreateRawDeviceOnRestore() const = 0;
    virtual unsigned int getMappedItemFlag() const = 0;
    virtual bool GetGUIFlagForTsolLLabelCheck() const = 0;

    // ---- Source operating systems. ----
    virtual bool isWindowsCrossRestore(int osType) = 0;
    // An item of a Windows or Novell source.
    virtual bool isForeignCrossRestore(int osType) = 0;
    static bool isUfsDumpFile(unsigned int itemFlags) { return (itemFlags & 0x1) != 0; }

    // ---- Destination names of the item. ----
    // Both strings get the destination; false when the item has none. An item that cannot be named
    // safely or mapped throws ClExceptError.
    virtual bool preapreFileName(const char* name, std::string& destPath, std::string& destPathA,
                                 RKFileHeader* hdr) = 0;
    virtual std::string getFilename() const = 0;
    virtual std::string getFilenameA() const = 0;

    // ---- Folder fix-ups: the parents an out-of-place restore made get the source's owner and mode. ----
    virtual bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx) = 0;
    virtual bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx,
                                  const char* csToPathPhys) = 0;
    virtual bool noDirectChildLeft(bool dirTarget) = 0;
    virtual void resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode, uid_t uid,
                                          gid_t gid) = 0;
    // Ownership of the folders the job makes is kept (a restore as another user with the setting on).
    virtual bool preservesOwnership() const = 0;
    // The folders the job made while ownership is kept, each taken out when its own item arrives;
    // null when it is not kept.
    virtual std::map<std::string, bool>* foldersMadeForOwner() = 0;

    // ---- What the job settled: links it restored, containers of extents. ----
    virtual void rememberRestoredSymlink(const std::string& path) = 0;
    virtual void noteContainerOutcome(const std::string& path, const FsrContainerOutcome& outcome) = 0;
    virtual bool containerOutcome(const std::string& path, FsrContainerOutcome& out) const = 0;
    // The containers the job keeps apart from their names (their names as noted).
    virtual std::vector<std::string> containersApart() const { return {}; }
    // Results that waited for a container and are due now: queued, and taken by the session.
    virtual void containerLinesDue(const FsrContainerLines&) {}
    virtual std::vector<FsrContainerLines> takeContainerLinesDue() { return {}; }

    // ---- Data handed to a handler (database items). ----
    virtual bool isSpecialHandlingRequired() = 0;
    // 0: the handler took the buffer; negative: failure; positive: the object writes the buffer and
    // length the handler left.
    virtual long long writeToDataHandler(const int& fd, void** buffer, long long& length) = 0;
    virtual bool finalizeFile(bool success) = 0;

    // ---- Destination probes, owners and sync restores. ----
    virtual bool CheckIfDestinationPathIsInLustre(const std::string& path) = 0;
    virtual bool CheckIfDestinationPathIsNFS(const std::string& path) = 0;
    virtual bool ShouldResetOwnershipForLaptop() = 0;
    virtual bool ShouldPreserveModifiedFilesForSync() = 0;
    virtual unsigned long GetLastSyncBackupTime() = 0;
    virtual void GetCurrentUserAndGroup(UserGroupID* out) = 0;
};
