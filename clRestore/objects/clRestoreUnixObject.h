// The Unix base restore object: everything that all Unix item kinds share.
//
// It holds the item's values taken from its (host-order) RKFileHeader, the destination paths, the
// cached lstat of the destination, the skip and hard-link states, the HSM stub state, the macOS fork
// bookkeeping, the long-path switch, the ACL helper, the Lustre stripe state and the extent members.
// It is never created by itself: the factory creates one of its subclasses (regular file, directory,
// symbolic link, special file ...), each of which first runs this constructor.
//
// The item's own final component is never followed: items are created and opened with O_NOFOLLOW
// beneath a parent directory descriptor obtained through the path-safety layer
// (clRestorePathSafety.h), and metadata is changed through the descriptor or with no-follow calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "objects/FsrSetIdBits.h"
#include "FsrFd.h"
#include "RKFileHeader.h"
#include "fileio/HbPathWalk.h"
#include "objects/FsrFolderJournal.h"
#include "objects/FsRestoreObject.h"

struct RKFileHeader;
class FsrObjectJob;
class FsrJob;
struct FsrJobFacts;
class EvEvent;
class HbLongPathHandler;
struct HbLeafOpenInfo;
struct HbLeafExpect;
class RKHSMLowLevel;
class RKHSMLowLevelCtx;
namespace HbACL {
class Helper;
}

#ifndef FSR_HBHANDLE_DEFINED
#define FSR_HBHANDLE_DEFINED
typedef int HBHANDLE;  // a file descriptor; -1 = none
#endif

// How the ownership and mode step after open runs.
enum IMPERSONATION_FLAG {
    IMPERSONATION_NONE = 0,        // normal
    IMPERSONATION_READ_CHECK = 1,  // read check of an existing item as the impersonated user
    IMPERSONATION_AS_ORIG = 2      // changes made with the ids the process started with
};

// Keys of the collected macOS stream pieces (AppleDouble entry ids).
enum HFS_DATA_TYPE { HFS_DATA_RESOURCE_FORK = 2, HFS_DATA_FINDERINFO = 9 };

class FsRestoreUnixObject : public FsRestoreObject {
public:
    FsRestoreUnixObject(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreUnixObject() override;

    // ---- FsRestoreObject ----
    int openObject() override;
    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int writeHoleZeros(const void* zeros, int length) override;
    int writeOptHeader(void* buffer, int length) override;
    int closeObject() override;
    const std::string& getTranslatedPathname() override { return _filename; }
    void setArchFileAppType(unsigned long type) override { _appType = type; }
    void setDocRestore(bool docRestore) override { _docRestore = docRestore; }
    bool isFileProcessed() override { return _dontRestore == 0; }
    bool madeUnfinishedAtName() const override;
    std::string GetRestoredItemType() override { return _isStub ? " STUB" : " DATA"; }
    void resetFilePath(const std::string& srcName, RKFileHeader* header, int creationVersion) override;
    void SetLongPathRestore() override;
    void ResetLongPathRestore() override { _longPathHandler = nullptr; }

    // ---- added virtual operations, in slot order ----
    virtual int postOpenObject(IMPERSONATION_FLAG flag);
    virtual bool seekToExtentOffset();
    virtual int SetFileExtentUtime(const std::string& path, struct utimbuf* times);
    virtual int ChownFile(const std::string& path, const std::string& owner, const std::string& group);
    virtual int Unlink(const std::string& path);
    virtual int isArchiveOlder();
    virtual int IsFileLocked();
    virtual int _writeData(HBHANDLE& handle, const char* name, void* data, int length);
    virtual int _postOpenObject(HBHANDLE handle, const char* path, IMPERSONATION_FLAG flag);
    virtual bool CreateDirsIteratively(const std::string& path);
    virtual int ChmodFile(const std::string& path, int mode);
    virtual int lChmodFile(const std::string& path, int mode);
    virtual int StatFile(const std::string& path);
    virtual int lChownFile(const std::string& path, unsigned uid, unsigned gid);
    virtual int ChownFile(const std::string& path, unsigned uid, unsigned gid);
    virtual bool OpenRestoreFile(const std::string& path, int& descriptor);
    virtual int FChmodFile(int descriptor, int mode);
    virtual int FChownFile(int descriptor, unsigned uid, unsigned gid);
    virtual int Utime(const std::string& path, struct utimbuf* times);

    // ---- non-virtual members ----
    static void createHoles(int on) { _createHoles = on; }
    static void setMinHoleSize(int size) { _minHoleSize = size; }
    void setStubWithNoData(bool noData);
    bool IsStubWithNoData() const { return _stubWithNoData; }
    bool IsItemExtent() const { return (_itemFlags & 0x4000) != 0; }
    // A container item: its file waits apart from its name for its extents (FsrContainerOutcome).
    bool holdsForExtents() const { return (_itemFlags & 0x2000) != 0 && !IsItemExtent() && _factory != nullptr; }
    void setExtentFileOffset(const uint64_t& offset) { _extentFileOffset = offset; }
    void setTranslatedPathForExtentRestore(const std::string& path) { _extentPath = path; }
    void setNumExtents(const uint64_t& n) { _numExtents = n; }
    void setExtentId(uint64_t id) { _extentId = id; }
    void setExtentSize(uint64_t size) { _extentSize = size; }
    std::string realName() const { return shownName(); }
    bool ConvertPathToStagingPath(const std::string& in, std::string& out) const;
    bool ConvertPathFromStagingPath(const std::string& in, std::string& out) const;

    // The overwrite decision (also switches long-path mode). False: _dontRestore set, code held.
    bool ShouldRestoreFile();
    // Sync-restore conflict rules.
    int ShouldRestoreSyncItem(bool isDirectory);
    int CanCreateHbConflictFile();
    // The job's source machine name, taken from the init data at the first call of the process.
    const std::string& conflictMachineName();
    bool isSyncObjectOlder();

    // The conflict name of a path for the given source machine; empty when the path is longer
    // than 200 characters. The extension is taken from the last path component only.
    static std::string MakeConflictName(const std::string& path, const std::string& machine);
    // Whether the last name of path is one MakeConflictName gives for this machine: a user's own
    // name that merely holds the word (a folder "hbconflict-notes", "a.hbconflict.txt") is not.
    static bool IsConflictName(const std::string& path, const std::string& machine);
    // The same for the item's name, with the job's source machine.
    bool hasConflictName();

    // Hard links: the first member of a group is recorded in the inode table only once its content
    // exists (the close of a successful item calls commitHardLinkRecord); a failed item drops it.
    int commitHardLinkRecord();
    void dropHardLinkRecord();

    // Read-only views used by the session, the factory and tests.
    bool dontRestore() const { return _dontRestore != 0; }
    bool isHardLink() const { return _hardLink != 0; }
    HBHANDLE handle() const { return _handle; }
    bool inLongPathMode() const { return _longPathHandler != nullptr; }
    // Deferred create: the session asks before the open that a new regular file be made later,
    // possibly on a writer thread. The open then decides, walks and plans owner and mode as
    // always but stops short of the create (only when the existence check found nothing).
    // With presumeAbsent the existence check is left to the create as well: the item is taken
    // for new unless the job's rules could treat a missing file other than a new one; a name
    // found in the way then sends the item through the whole open again (openDeferredAsUsual).
    void wantDeferredCreate(bool on, bool presumeAbsent = false) {
        _deferCreateWanted = on;
        _presumeAbsentWanted = on && presumeAbsent;
    }
    // Whether a look found something at the item's name.
    bool foundExisting() const { return _statReturn == 0; }
    // Whether the open took the item for new without that look (presumeAbsent).
    bool presumedAbsent() const { return _presumedAbsent; }
    bool createDeferred() const { return _createDeferred; }
    // The close leaves its HSM finishing to finishPendingHsm (another thread closes the item).
    void leaveHsmStepToSession() { _hsmStepLater = true; }
    // Keeps the class-wide hole switches as they stand in the item's turn: later items change them
    // while another thread still writes this one.
    void keepHoleSwitches() {
        _holeSwitchesKept = true;
        _itemCreateHoles = _createHoles;
        _itemMinHoleSize = _minHoleSize;
    }

    // An open item (or one whose create was deferred) whose create, data and close touch nothing
    // but its own descriptor and parent directory (no forks, stubs, transparent HSM access,
    // Lustre, extent or long path): another thread may finish it. (The HSM finishing of a
    // regular file's close stays with the session: see leaveHsmStepToSession.)
    bool finishesOnItsOwn() const {
        return (_handle != -1 || _createDeferred) && !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID &&
               !_isStub && !_transparentAccess && isFromHFS == 0 && _rsrchandle == -1 && !_isLustre &&
               !_longPathHandler && !IsItemExtent() && !holdsForExtents() && !_stubWithNoData && !_hardLinkFirst &&
               (_itemFlags & 0x1) == 0 && !(_hdrFlags & RKXF_ORACLE_HANDLER);
    }

    // Staged writing: a restored regular file is written apart from its name and put in place at
    // its close only when it is whole with its metadata; what was at the name keeps its content
    // until then (clRestorePathSafety.h, FsrOpenStaged).
    //
    // Gives up the item's staged file if it is not in place yet (the descriptor is closed, a
    // temporary name removed), and its staged companion: true when the item was staged, so
    // nothing of it is at its name and what was there before is untouched.
    bool discardStaged();
    // The same for the item's own file alone.
    bool discardStagedFile();
    // As discardStaged for any restore object (false for kinds that are never staged).
    static bool discardStagedOf(FsRestoreObject* ro);
    // An item given up before all its data came (a read error, a stop, a full disk behind it):
    // its staged file goes as discardStagedOf does (true); otherwise its close sets nothing that
    // could make it look whole (no archived times, held-back mode or ACLs), so that no rerun takes
    // what its name holds for the restored file.
    static bool giveUpUnfinished(FsRestoreObject* ro);
    // After such an item's close: removes from its name what its open made there where nothing
    // stood (madeUnfinishedAtName: a file written in place, a device node or FIFO), so that the
    // name is as before the job. Anything else at the name is not this job's to remove (what the
    // overwrite rules kept, a file kept in place, a name a cut link never reached) and stays.
    // True when it removed something.
    static bool removeUnfinishedMadeAtName(FsRestoreObject* ro);
    // The file ro made or wrote at its name (device, inode and kind) into st, kept from its open
    // after it is closed; false when it knows none.
    static bool fileMadeAtName(FsRestoreObject* ro, struct stat* st);
    bool identityAtName(struct stat* st) const override;
    // Whether ro's file was staged and never put at its name (its close gave it up).
    static bool leftUnplaced(FsRestoreObject* ro);
    // Whether received bytes (holes included) fall short of the size the item's header names, for
    // an item whose stream carries its whole data: a regular file or an extent being written, not a
    // stub, a container (its extents bring its data), a Mac file with forks, a hard link's later
    // name or an item of an ACL-only job.
    static bool dataCameShort(FsRestoreObject* ro, uint64_t received);
    // Whether the header's size is the length of the whole file at the item's name: a regular
    // file whose stream carries its data as it lies (not a stub, an extent, a Mac file with forks
    // or a file of another system's backup format).
    bool sizeIsDataLength() const;
    // The modification time the item is given: its archived one, or, for an item whose metadata
    // could not all be set, one second before it, so that a rerun under the default rule takes
    // the item for older than the archived one and finishes it.
    time_t mtimeToSet() const;
    // An ACL-only job and a hard-link group: ro is the group's carrier, opened under its first
    // name, whose file may have several names (markAclOnlyCarrier, before the open). At the
    // group's end, with the group's other names at the destination: 1 when every name of the
    // file there is one of them (the file's link count is their number, each leads to it), and
    // the carrier's close then gives the file its ACLs, owner, mode and times once; -1 when not:
    // the carrier is skipped (its close sets nothing) with the cause of a file with other names;
    // 0, nothing changed, for a file with one name (repaired as any file) or no such carrier.
    static void markAclOnlyCarrier(FsRestoreObject* ro);
    static int aclOnlyGroupWhole(FsRestoreObject* ro, const std::vector<std::string>& otherNames);
    // A descriptor (the caller's to close) of the file ro's open made at its name, where nothing
    // of that name was before; -1 for an item written over what was there, a staged file, or an
    // object that holds no such file. Only that file is the item's own to remove when it is given
    // up unfinished.
    static int dupFileMadeAtName(FsRestoreObject* ro);
    // The close found the item's name taken where it was not to be replaced (placeExclusive):
    // nothing was put in place and no code was set.
    bool nameTakenAtPlacement() const { return _nameTakenAtPlacement; }
    // A name found taken at placement is left as it is (an item whose writer took it for new).
    void placeExclusive(bool on) { _placeExclusive = on; }

    // Placement in batches: a staged file's data is durable before it takes its name, and a job of
    // many small files makes the data of a batch durable together instead of one file at a time.
    // An item asked to (holdPlacementOf, before its close) closes as usual but stops short of
    // taking its name: its staged file stays open and apart (placementHeld), its folder held, until
    // the session makes the batch durable (one syncfs of each file system the batch's
    // heldDescriptors are on) and places it (placeHeld), in stream order, before its results line. Only an
    // item with nothing else to follow its placement (no companion, extents, stub, ufsdump image
    // or hard-link record) holds it; the others are placed at their close, paying their own sync.
    static void holdPlacementOf(FsRestoreObject* ro, bool hold = true);
    static bool placementHeld(FsRestoreObject* ro);
    // Whether its placement was asked to wait (holdPlacementOf): placementHeld only then.
    static bool placementAsked(FsRestoreObject* ro);
    // The held item's staged file (-1: none), and with dev the file system it is on.
    static int heldDescriptor(FsRestoreObject* ro, dev_t* dev = nullptr);
    // The descriptors an item about to be held keeps (its file, and its folder's unless others
    // hold that too). An item in the folder of an earlier held one (last: that folder's handle,
    // the same file system and inode) takes that handle in place of its own: the same folder
    // either way, and one descriptor fewer held; last becomes the item's folder.
    struct HeldFolder {
        std::weak_ptr<const HbDirHandle> dir;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static unsigned shareHeldFolder(FsRestoreObject* ro, HeldFolder& last);
    // Puts the held item in place (dataDurable: its batch made its data durable, else it is made
    // here); false when it failed (code set, the staged file given up) or its name was found taken
    // (nameTakenAtPlacement). True for an item that holds nothing. Given dataBack, a name found
    // taken has the staged file's data read into it before the file is given up (an item whose
    // buffers went once written is opened again from it; a read that fails leaves it short).
    static bool placeHeld(FsRestoreObject* ro, bool dataDurable, std::vector<unsigned char>* dataBack = nullptr);
    // Whether a held item that was given bytes to write still needs them until its placement: only
    // a placement that must find its name free opens the item again from its data, and an unnamed
    // staged file that holds exactly those bytes gives them back (placeHeld's dataBack).
    static bool heldPlacementNeedsData(FsRestoreObject* ro, uint64_t bytes);
    // Whether the held item's placement replaces something at its name (an exchange with the older
    // item and its removal), not only a link at a free name.
    static bool placementReplaces(FsRestoreObject* ro);

    // ACL pass-through decision of an impersonated restore (the session asks before open): true =
    // restore the item; false sets FSR_ERR_ACL_PASSTHROUGH.
    bool ShouldRestoreFileBasedOnACL(void* payload, int length);

    // Class-wide switches.
    static int _createHoles;
    static int _minHoleSize;
    static int _firstTime;
    static bool _preventStickyBeforeWrite;

protected:
    // ---- data, holes, ACLs, macOS forks and close (clRestoreUnixObjectData/Acl/Mac/Close.cpp) ----
    // Maps a write errno (or a negated short count) to the item's error code. Both fail the
    // item's data: a file whose data failed never takes its name (every data failure comes here).
    void handleError(long err);
    // The same for a piece refused before any write (no errno): FSR_ERR_WRITE.
    void refuseData();
    // A data piece of an item whose data goes through the factory's data handler: 0 when the
    // handler took it, -1 on failure (code set), 1 when data and length, as the handler left
    // them, are to be written.
    int handToDataHandler(void*& data, int& length);
    // Whether this item may reset the owner and mode of directories the restore created above a
    // top-level destination: not in a sync, PostgreSQL-log, cache-database or NDMP restore.
    bool mayResetCreatedParents() const;
    // Loads the optional header's ACL blob into a new helper; false = no ACL work for this item.
    bool configureACLHelper(void* payload, int length);
    // Applies the before-data (false) or after-data (true) part; false = failure, code set.
    // Removes ACL entries the item got from its parent that the archive does not hold.
    bool dropInheritedAcls();
    bool ProcessACL(bool bPostData);
    // The item's archived ACLs give it no ACL entries (none loaded, or none beyond its mode).
    bool archiveGivesNoAcl() const;
    void CheckLustreACL(bool ok);
    bool checkACLPassthrough();
    // Moves a ufsdump image to the first free ".ufsdump" name; 1 = moved (to *movedTo when given).
    int ufsRestore(std::string* movedTo = nullptr);
    // Opens the existing device node of a raw-device restore; false with errno and code set.
    bool openRawDevice(HBHANDLE& handle, const char* name);
    // Moves the file position over length bytes that must read as zeros afterwards.
    bool skipZeroRun(HBHANDLE handle, const char* name, uint64_t length, const char* data);
    int sparseWrite(HBHANDLE handle, const char* name, const char* data, int length);
    struct SparseSteps;  // clRestoreUnixObjectData.cpp
    int plainWrite(HBHANDLE handle, const char* name, const char* data, int length);
    // Tells the job that n bytes of the item's data reached the file (zeros for a hole do not count;
    // a staged file's count waits for its placement).
    void noteDataWritten(int64_t n);
    void setDefaultLustreStripe();
    // The resource-fork and attribute-block parts of one data piece; false = failure, code set.
    bool writeResourceFork(const char* data, int64_t& offset, int64_t& remain);
    void collectAttrBlock(const char* data, int64_t& offset, int64_t& remain);
    // Close-time macOS steps: Finder information (false = failure, code set) and companion file.
    bool writeFinderInfo();
    bool writeAppleDouble();
    // A macOS item with a resource fork is one item of two names: its data file and the
    // AppleDouble companion beside it. The pair is judged once, at the overwrite decision, and
    // put in place whole or not at all.
    //
    // Whether this item writes a companion.
    bool writesCompanion() const;
    // Whether the job's rules keep what is at the companion's name (st): a job that overwrites
    // nothing, or the default rule where it is not older than the archived item.
    bool companionKept(const struct stat& st) const;
    // At the decision: what the rules keep at the companion's name keeps the whole item (true,
    // the item skipped with its code and cause).
    bool companionKeepsItem();
    // Opens the AppleDouble companion beside _filename as every item is opened (beneath the
    // destination, never following, never writing into anything but a file of its own), staged
    // apart from its name; false with errno set.
    bool openAppleDoubleCompanion();
    // Writes the staged companion, sets its times and confirms its data under a temporary name;
    // false (code set, the companion given up) on failure.
    bool finishCompanion();
    // Puts the finished companion at its name, where it can still be taken back: 1 (or nothing
    // to place), 0 on failure (code set, the companion given up), -1 where a name that came to
    // be taken since the decision is kept by the rules (the item's skip code and cause set).
    int placeCompanion();
    // The item took its name too: what the companion replaced goes.
    void commitCompanion();
    // Gives up a companion not committed: one already at its name is taken back (what it
    // replaced returns), a staged one is removed.
    void discardCompanion();
    // The steps of closeObject for an item that is restored.
    int closeItem();
    // What every close does after the item's own steps (result: theirs): the folder let go, the
    // item's hard-link record kept or dropped, refused attributes on its line.
    int endItem(int result);
    // The close of an item whose data failed or was cut: nothing set, a staged file dropped.
    int closeFailedItem();
    // An ACL-only job's item: the name holds an item of the item's own kind (a regular file with
    // one link), as the look before the open found it.
    bool aclOnlyTargetFits() const;
    bool _aclOnlyCarrier = false;  // markAclOnlyCarrier
    // Its owner and mode wait for the group's end (a file with several names).
    bool _aclOnlyOwnerPending = false;
    IMPERSONATION_FLAG _aclOnlyOwnerFlag = IMPERSONATION_NONE;
    // An ACL that could not be set: the mode's group bits narrowed to what its owning-group entry
    // gives (they stood for its mask), so that nobody gets more access than the archive gave.
    void narrowGroupToAcl();
    // Extents follow their container: written only into the file this job made or replaced for
    // it; skipped with the container's code and cause when the job kept or failed it (false, the
    // item not restored).
    bool extentFollowsContainer();
    // The extent's open of that file (made where the extent makes the container); false on failure
    // (errno set).
    bool openExtentTarget(const std::string& path, int& descriptor);
    // The first extent of a container no item of the job settled: its file, made apart from the
    // container's name, where nothing is; false on failure (errno set).
    bool makeContainerApart(int pfd, const std::string& path, const std::string& leaf, int& descriptor);
    // A container item's close: its whole file is left under a temporary name, for its extents;
    // false (the item failed, its file gone) when it cannot be.
    bool holdContainerApart();
    struct CloseSteps;  // clRestoreUnixObjectClose.cpp
    struct OpenSteps;   // clRestoreUnixObjectOpen.cpp: ShouldRestoreFile and openObject
    struct OwnerSteps;  // clRestoreUnixObjectOwner.cpp: _postOpenObject
    // OpenRestoreFile's work; a kept file is truncated only when truncate is set, and info (when
    // given) tells whether the file was made by this open or what it was before.
    bool openRestoreTarget(const std::string& path, int& descriptor, bool truncate, HbLeafOpenInfo* info);

    static int _ufsRestoreEventIssued;

    // Sets the item's error code in the factory (when there is one).
    void setErr(unsigned long code);
    // Fails a device item whose image would go through the link at link: err ENOLINK when the
    // rule for links refused it (the cause names it), else someone else could have moved it there.
    void refuseDeviceLink(const std::string& link, int err);
    // Fails the item by the errno of the call that failed: code, or the full-disk code where no
    // room is left, with the errno's cause (FsrFailureOfErrno).
    void failWithErrno(int err, unsigned long code);
    // An item a stubs-only job leaves: nothing is at its name, or what is there is no stub
    // (notStub: the stub test said so).
    void skipForStubsOnly(bool exists, bool notStub);
    // The change of owner failed with err: the item fails its close step.
    void failOwnerStep(int err);
    // After a failed base openObject (errno as it left it): a full disk or a create failure,
    // unless the base already gave the item its own specific code.
    void setBaseOpenFailure();
    // Starts the HSM recall watch over a stub item's parent folder (or the migrated tree holding
    // it) unless it is watched already; false = the watch could not be started (code set).
    bool watchStubParent(const std::string& parent);
    // After a failed base postOpenObject: logged, and a create failure unless the item already
    // failed for want of read permission.
    void setPostOpenFailure();
    // Back to the restore user after acting with the original ids; on failure the item gets the
    // impersonation error (logged at logLevel) and false is returned.
    bool resumeRestoreUser(int logLevel);
    // The owner and group an item gets: the archived ones, or those the sync, Skiff or
    // workstation rules of the job give.
    void resolveOwnerIds(unsigned long options, uint64_t& uid, uint64_t& gid);
    void resolveLaptopOwner(unsigned long options, uint64_t& uid, uint64_t& gid);
    unsigned long getErr() const;
    // Refreshes the cached lstat of _filename.
    void resetStatCache() {
        _statReturn = 2;
        _statErrno = 2;
        _lookedFreeIn.reset();
    }
    // Whether the cached look (StatFile) found the item's name free in the folder the item holds
    // now (_itemDir): that answer stands for a look right before a make there.
    bool lookedFreeInItemDir() const {
        return _statReturn == -1 && _statErrno == ENOENT && _itemDir && _lookedFreeIn.lock() == _itemDir;
    }
    // The directory that holds path's final component (given in leaf), walked under the job's
    // policy (missing directories made when createMissing is set). For the item's own name the
    // walk is done once (or the job's kept directory taken) and its descriptor held until the
    // item ends, so that the existence check, parents, create, owner, mode and times all act in
    // the one directory; any other path is walked afresh into walked, which closes it. -1 with
    // errno when the walk fails.
    int itemParentDir(const std::string& path, bool createMissing, std::string& leaf, FsrFd& walked);
    void releaseItemParentDir();
    // The item's folder is one the job restores: until the item ends, its time moves with the
    // job's own writes (see FsrFolderJournal).
    void enterItemFolder();
    // The item no longer writes in its folder for now (the folder record may settle it), though it
    // keeps the folder's handle: a held placement, which enters it again to take its name.
    void leaveItemFolder();
    // futimens of fd with the item's access and modification times.
    int setTimesThrough(int fd) const;
    // Before the close: a second descriptor of the item's file for the HSM finishing that follows
    // it (a stub's data and times, or the stub state of a file made whole in place), so that those
    // changes too go through the item itself and never by its name.
    void keepDescriptorForHsm();
    // A stub item's stub data and times written through fd (the item's own file, before it takes
    // its name when it was staged); false when that failed (logged, code set).
    bool writeStubStateThrough(int fd);
    // Runs op(parentFd, leaf) on path's final component (see itemParentDir).
    template <typename Op>
    int atLeaf(const std::string& path, Op op);
    // The one body of ChmodFile and lChmodFile (each may be overridden alone): the mode of path's
    // final component, never following it.
    int changeModeNoFollow(const std::string& path, int mode);
    // Runs op(heldFd) on path's final component held for a change (HbHoldLeaf): at the item's own
    // name only the object this item made there, the file it wrote or what its check found there;
    // ownerOrMode tells the kept folders to look again. Answers op's result, errno kept.
    template <typename Op>
    int onHeldLeaf(const std::string& path, bool ownerOrMode, Op op);
    // The same on what expect allows.
    template <typename Op>
    int onLeafHeldAs(const std::string& path, const HbLeafExpect& expect, bool ownerOrMode, Op op);
    // What the item's check found at path (its own name only); null when it found nothing there.
    const struct stat* checkedAt(const std::string& path) const;
    // What a change at the item's own name may act on (see onHeldLeaf).
    HbLeafExpect expectedAtName();
    // The item's own name held for a change (HbHoldLeaf on what expectedAtName allows), or -1 with
    // errno where it cannot be held so (an extent, a long path): the owner and mode steps by name
    // then act on that one object, held once for both.
    int holdOwnName();
    // What an open that may write into or replace what is at path may act on (seen filled from
    // expectedAtName), or null where no check was made there.
    const HbLeafExpect* seenAt(const std::string& path, HbLeafExpect& seen);
    // Notes the object just made at the item's name (leaf in pfd), or one the item checked and
    // keeps there (st), as the one later changes act on.
    void noteMadeAtName(int pfd, const std::string& leaf);
    // After the open of a file at the item's name: whether it made the file, and which.
    void noteOpenedAtName(int descriptor, const HbLeafOpenInfo& opened);
    void noteKeptAtName(const struct stat& st);
    // Removes what a job killed or failed while replacing the object at the item's name left
    // beside it (FsrSettleLeftover), whether or not this job restores it; what another user put
    // at that name stays, and the item's line names it (its path kept in _keptAtStagedName).
    void settleStagedNodeAtName();
    // The item's folder is one this job made and keeps (settleStagedNodeAtName has nothing to do).
    bool inFolderMadeAndKept();
    std::string _keptAtStagedName;
    // The one placement of a link, FIFO, device or socket: make(dirFd, tmp) makes it beside its
    // name in the item's folder, finish() gives it owner, mode, ACLs, attributes and times there
    // (every step on the item's own name acts on the staged node meanwhile), then it takes its
    // name in one step (FsrPlaceNode): at a free name when checked is null, else in the place of
    // what checked describes. 1 placed (a folder's part kept: keptAs), 0 failed with the code set,
    // what was at the name as it was and the node gone.
    int placeNodeWhole(const std::function<int(int dirFd, const char* tmp)>& make, const std::function<bool()>& finish,
                       const struct stat* checked, std::string* keptAs = nullptr);
    // Names on the item's line what stays under a staged name beside it (what): noted here, put
    // on the line at the item's end (nameLeftBesideOnLine).
    void noteLeftBeside(const std::string& leaf, const std::string& what);
    // The path of leaf in the item's folder.
    std::string pathBeside(const std::string& leaf) const;
    void nameLeftBesideOnLine(bool restoredWhole);
    // Gives the symbolic link at the item's name its times, never what it leads to; 0 or -1 with errno.
    int setLinkTimes();
    std::string _leftBeside;
    // While a node is finished apart from its name: its temporary name and identity.
    std::string _nodeStagedLeaf;
    dev_t _nodeStagedDev = 0;
    ino_t _nodeStagedIno = 0;
    bool _madeHereKnown = false;
    // While the owner and mode are set by name: the item's own name held once (holdOwnName), which
    // the changes at that name act on instead of holding it again. -1 otherwise.
    int _ownNameHeld = -1;
    // The item's own object, held since the item made it and found it at its name (a folder it
    // made), or null: the owner and mode act on it rather than on a new hold of the name.
    std::shared_ptr<const HbDirHandle> _madeHeld;
    dev_t _madeHereDev = 0;
    ino_t _madeHereIno = 0;
    bool isDirectoryItem() const { return S_ISDIR(_mode); }

    FsrObjectJob* _factory;
    // The job of the item's factory: its facts and what acts on it ("no job" without a factory).
    const FsrJobFacts& jobFacts() const;
    FsrJob& job() const;
    // What the job keeps of the owners of the folders it makes (FsrObjectJob).
    bool preservesOwnership() const;
    std::map<std::string, bool>* foldersMadeForOwner() const;
    EvEvent* _event;  // made on the first event the item raises (few items raise one)
    EvEvent* event();
    std::string _filename;
    // The name the logs show, kept only where it differs from _filename (shownName): a held item
    // then keeps one copy of its path, not two.
    std::string _realName;
    const std::string& shownName() const { return _realName.empty() ? _filename : _realName; }
    // After _filename and _realName were set: an equal _realName is given up (shownName).
    void dropSameRealName();
    std::string _rsrcName;
    int32_t _statReturn;
    int32_t _statErrno;
    struct stat _stat;
    HBHANDLE _handle;
    uint64_t _inode;
    uint32_t _nlink;
    uint32_t _dev;
    uint32_t _rdev;
    uint32_t _mode;
    uint64_t _mtime;
    uint64_t _ctime;
    uint64_t _atime;
    uint32_t _osType;
    uint32_t _itemFlags;
    uint64_t _filesize;
    uint64_t _uid;
    uint64_t _gid;
    // The owner and group the archive gave the item (_uid and _gid are those it gets).
    FsrArchivedOwner _archivedOwner;
    // The item's mode for the owner uid and group gid it gets (FsrModeForOwner).
    uint32_t modeForOwner(uint32_t mode, uint64_t uid, uint64_t gid) const {
        return FsrModeForOwner(mode, _archivedOwner, uid, gid);
    }
    // The mode the item ends with, decided at the post-open step with the owner it gets (after a
    // failed owner change, with the owner it has): every later mode of the item comes from it.
    uint32_t _modeDecided = 0;
    bool _modeDecidedSet = false;
    // Part of the decided mode waits for the end of the data; the close sets it then.
    bool _modeHeldBack = false;
    // The decided mode less what waits for the end of the data: the set-id and sticky bits the
    // settings hold back, IBRIX's private mode, and the set-id bits of a file the job writes as
    // another user (the kernel takes them off at a write by anyone but root).
    uint32_t modeBeforeData(uint32_t decided) const;
    // The decided mode once the item kept another owner than the planned one (owner known, or not:
    // then no set-id bit stays).
    void ownerKept(const struct stat* now, uint64_t uid, uint64_t gid);
    // The mode the close sets, and whether part of it waited for the close (for an item that had no
    // post-open step, decided now with the owner it was to get).
    uint32_t modeAtClose() const;
    bool modeWaitsForClose() const;
    uint64_t _hdrFlags;
    int32_t _dontRestore;
    int32_t _hardLink;
    int32_t _lastWasHole;
    bool _writingHoleZeros = false;  // within writeHoleZeros
    int32_t _openSpecialFile;
    // The destination refused some of the item's extended attributes: the item is restored
    // otherwise, and its result says so at close.
    bool _attrsRefused = false;
    // Why, where the line says more than that they were refused (an FSR_CAUSE_ id; 0: nothing more).
    uint32_t _attrsCause = 0;
    // Some of the item's metadata (owner, mode, ACLs, attributes) could not be set for a cause a
    // later run may not meet again (an I/O error): the item is left for a rerun to finish
    // (leaveForRerun).
    bool _metadataUnfinished = false;
    uint64_t _appType;
    bool _docRestore;
    bool _dontRestoreStubWithGUID;
    bool _hsmEnabled;
    bool _isStub;
    bool _transparentAccess;
    std::vector<char> _stubData;
    RKHSMLowLevel* _hsmLowLevel;
    int _stubOnDisk = -1;  // the stubs-only test of what is at the name: 1 a stub, 0 not, -1 not made
    RKHSMLowLevelCtx* _hsmCtx;
    uint32_t isFromHFS;
    uint64_t hfsDataSize;
    uint64_t hfsRsrcSize;
    uint64_t hfsAttrSize;
    bool _skipAppleFork;
    int32_t _rsrchandle;
    std::map<HFS_DATA_TYPE, std::stringstream*> _hfsStreams;
    // The staged companion (see openAppleDoubleCompanion): its folder, name there, temporary name.
    std::shared_ptr<const HbDirHandle> _rsrcDir;
    std::string _rsrcLeaf;
    std::string _rsrcStagedName;
    bool _rsrcStaged = false;
    bool _rsrcReplaces = false;   // something was at its name that it may replace
    bool _rsrcOverOther = false;  // ... and it was not a regular file with one name
    FsrFd _rsrcLock;              // keeps the finished companion's lock until it is committed
    bool _rsrcPlaced = false;     // at its name, not committed yet
    bool _rsrcSwapped = false;    // ... exchanged with what was there, now under the temporary name
    // ... what was there (device and inode), the one object to remove; made by the companion's
    // placement only, as few items have a companion.
    std::unique_ptr<struct stat> _rsrcOld;
    bool _pairOverwrite = false;  // the decision's overwrite answer, for a name taken since
    HbLongPathHandler* _longPathHandler;
    bool _ibrixEnabled;
    bool _stubWithNoData;
    std::shared_ptr<HbACL::Helper> _aclHelper;
    bool _isLustre;
    bool _setLustreStripe;
    bool _lustreStripeDone;
    std::string _extentPath;
    uint64_t _extentFileOffset;
    uint64_t _numExtents;
    uint64_t _extentId;
    uint64_t _extentSize;
    bool _hardLinkFirst;                             // first member of a hard-link group: to be recorded once written
    bool _hardLinkRecorded;                          // that record was made
    std::shared_ptr<const HbDirHandle> _itemDir;     // see itemParentDir
    std::weak_ptr<const HbDirHandle> _lookedFreeIn;  // see lookedFreeInItemDir
    FsrFolderJournal::Entered _folderEntered;        // see enterItemFolder
    std::string _itemDirPath;                        // the name _itemDir was walked for
    std::string _itemLeaf;
    // Owner, group and mode planned for a descriptor that does not exist yet (deferred create),
    // with what decides whether a failed owner change is tolerated.
    struct OwnerPlan {
        uint64_t uid = 0;
        uint64_t gid = 0;
        uint32_t mode = 0;
        bool readAllowed = false;
        bool onNfs = false;
        FsrArchivedOwner archived;  // decides the set-id bits where the owner is not the planned one
    };
    // Sets the plan's owner and mode through handle (calls skipped when already right); 0 when a
    // change failed and is not tolerated (code set).
    int setOwnerAndMode(int handle, const char* path, const OwnerPlan& plan);
    // Whether a failed chown may be ignored under plan (logged here).
    bool chownFailureTolerated(int err, bool byDescriptor, const OwnerPlan& plan);
    bool _deferCreateWanted = false;
    bool _presumeAbsentWanted = false;
    bool _presumedAbsent = false;
    bool _createDeferred = false;
    bool _ownerPlanned = false;
    mode_t _deferredCreateMode = 0;
    OwnerPlan _ownerPlan;
    bool _hsmStepLater = false;      // see leaveHsmStepToSession
    bool _holeSwitchesKept = false;  // see keepHoleSwitches
    int _itemCreateHoles = 0;
    int _itemMinHoleSize = 0;
    int createsHoles() const { return _holeSwitchesKept ? _itemCreateHoles : _createHoles; }
    int minHoleSize() const { return _holeSwitchesKept ? _itemMinHoleSize : _minHoleSize; }
    bool _hsmStepPending = false;  // the close passed its HSM finishing on
    int _hsmFd = -1;               // see keepDescriptorForHsm; closed by the HSM finishing
    bool _keptInPlace = false;     // the open kept the file at the name and writes it in place
    // A staged stub got its stub state before its placement (writeStubStateThrough).
    bool _stubStateWritten = false;
    // The overwrite rules let the item replace what is at its name.
    bool _policyMayReplace = false;
    // The item's own times by name are left to the caller of the close (a folder whose times the
    // restore end sets); the close marks _timesLeft when it came to them.
    bool _timesToCaller = false;
    bool _timesLeft = false;
    // The folder item's own create made the folder, in _itemDir (nothing was at its name), while
    // the process's count of default ACL changes was _folderMadeAclCount.
    bool _folderMade = false;
    uint64_t _folderMadeAclCount = 0;

    // Staged writing (see discardStaged).
    bool _stageWanted = false;      // the open stages the file (decided by the regular file's open)
    bool _staged = false;           // _handle is a staged file not in place yet
    bool _wasStaged = false;        // the item's file was staged
    bool _placed = false;           // ... and put in place
    bool _stagedReplaces = false;   // something was at the name when the file was staged
    bool _stagedOverOther = false;  // ... and it was not a regular file with one name
    bool _placeExclusive = false;
    bool _nameTakenAtPlacement = false;
    bool _holdPlacement = false;    // the close may leave the placement to placeHeld
    bool _placementHeld = false;    // ... and did: the staged file waits, open, for its batch
    uint64_t _stagedDataBytes = 0;  // data written into the staged file, told to the job once placed
    bool _dataFailed = false;       // a write of the item's data failed: the file is never put in place
    // An extent's container: the file this job made or replaced at its name, or none yet (the
    // first extent of a container no item of the job settled makes it where nothing is).
    bool _extentMakesContainer = false;
    // ... kept apart from its name: the folder and temporary name the extent writes it under.
    bool _containerApart = false;
    std::shared_ptr<const HbDirHandle> _containerDir;
    std::string _containerStagedName;
    // A container item whose file was left apart at its close (its result waits for its extents).
    bool _heldApart = false;
    dev_t _containerDev = 0;
    ino_t _containerIno = 0;
    // The open made the item's file or node at its name (nothing was there).
    bool _madeAtName = false;
    std::string _stagedName;  // the staged file's temporary name; empty for an unnamed one
    // The device and inode of _handle's file, once an owner step looked (see setOwnerAndMode).
    bool _handleKnown = false;
    dev_t _handleDev = 0;
    ino_t _handleIno = 0;
    // Stages the file for _filename in pfd (its parent directory, leaf its name); false with errno.
    bool openStaged(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info);
    // Whether the restore user's file at the name (in the folder pfd) is one it may write but not
    // replace; such a file is not written (refuseInPlaceWrite: false, errno EPERM).
    bool userMayNotReplace(int pfd);
    bool refuseInPlaceWrite();
    // The file for _filename, staged in pfd; a restore user's own file that cannot be staged
    // there (the folder is not the user's to write) is written in place (openOwnInPlace).
    bool openStagedOrOwn(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info);
    bool userOwnsFileThere() const;
    bool openOwnInPlace(int pfd, const std::string& leaf, int& descriptor, HbLeafOpenInfo* info);
    // The end of such a file: whole (its archived times set) it leaves the folder record and loses
    // its mark; cut, it keeps both and gets a time before any archived one, so no rerun takes it for
    // whole.
    void ownInPlaceEnded(bool whole);
    // The regular file at the item's name (the one looked at) carries the mark of a file an earlier
    // run was writing in place: that run's cut work, whatever time it has.
    bool markedWrittenInPlace();
    // An item this job made at its name (a node, not a file written apart) that it could not
    // finish (its owner, mode or times refused) stands as made: it gets a modification time before
    // any archived one, so that a rerun under the default rule takes it for older and finishes it
    // rather than keeping it as newer work. Nothing but the object this item made is changed.
    void leaveMadeForRerun();
    // A step that gives the item its ACLs or extended attributes failed with err; flag names the
    // immutable or append-only flag of the item when that refused it (else null). A refusal a rerun
    // meets again (a destination that keeps no such attribute, or refuses it to this user) leaves
    // the item as it stands; any other cause leaves it for a rerun. The rule for every kind of item.
    void metadataStepFailed(int err, const char* flag);
    // The flag of the item (leaf in dirFd, or dirFd itself for an empty leaf) that refuses every
    // change of its attributes, root's too, until it is taken off: "immutable", "append-only" or null.
    static const char* refusingFlag(int dirFd, const char* leaf);
    // The same of what is at the item's name now, for a refusal (EPERM, EACCES) met there.
    const char* refusingFlagAtName(int err);
    // A refusal that passes once the flag is taken off: the item's line says which flag.
    void noteRefusingFlag(const char* flag);
    // The item stands without some of its metadata: its times make it older than its archived copy
    // (mtimeToSet), so that a rerun under the default rule finishes it. The one mark of files,
    // folders, links and nodes left so; a folder's times are set at the restore end.
    void leaveForRerun() { _metadataUnfinished = true; }
    bool _ownInPlace = false;
    std::unique_ptr<struct stat> _ownInPlaceStat;  // made for a file written in place only
    FsrFd _ownInPlaceMarked;                       // the file written in place, held to take its mark off when whole
    // Puts the staged file in place, closed (its data confirmed) before it replaces anything;
    // false when that failed (logged, code and cause set, the file given up).
    // dataDurable: the file's batch made its data durable already. dataBack: as placeHeld's.
    bool placeStaged(bool dataDurable = false, std::vector<unsigned char>* dataBack = nullptr);
    // The placement's tail: the job's byte count, the folder given back.
    void heldPlaced();
    // The staged file's data, read back through its descriptor (short where a read failed).
    void readStagedBack(std::vector<unsigned char>& data) const;
    // Closes the staged file under its temporary name; false (write error set, the file given up)
    // when the close reports data that did not reach it.
    bool confirmStagedData();
    // The same for an unnamed staged file just linked at a free name (leaf in pfd), which is taken
    // away again on failure.
    bool confirmLinkedAt(int pfd, const std::string& leaf);
    void stagedPlaced();
    // The staged file could not be put in place (errno err): true for a name found taken where it
    // is not to be replaced, else false with the code set; the file is given up either way.
    // folderReached: the walk to the item's folder succeeded, so err is the placing call's own.
    bool stagedPlacementFailed(int err, bool folderReached = true);
};

// Process-wide: -1 not yet probed, 1 the macOS debug marker was present, 0 absent.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the given name, kept as the interfaces spell it
extern int _DebugAppleDouble;
// Process-wide: running offset of the resource-fork attribute of the current item.
extern uint64_t lastOffset;
