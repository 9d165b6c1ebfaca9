// The folders a job restores, kept on disk while it runs. A folder's archived times are set at the
// restore end, after everything below it was written; a job killed before that leaves its folders
// with the time of its own last write into them, and a rerun under the default rule would take them
// for the user's newer work. With this record a later job knows which folders an earlier run that
// never reached its end restored, and until when that run itself changed each of them.
//
// One file per job: "<agent folder>/RestoreRestart/Folders/folders.<pid>.<salt>", 0600, reached
// through trusted folders only and locked (flock) while its job lives. It holds a 16-byte header
// ("FSRFOLD1" and 8 zero bytes), then one 32-byte record per folder, big-endian: device (u64),
// inode (u64), the time in nanoseconds since 1970 up to which the job's own changes explain the
// folder's modification and change times (i64), flags (u32: 1 the job made the folder, 2 the job was writing
// in it, and has not left it for another folder since, 4 the job found the folder and wrote in it
// before restoring it as an item), 4 zero bytes. A regular file written in
// place has a record too (flags 3 while it is written, 0 once whole). A folder of flag 4 has two
// more records of its device and inode that hold no state but a time: flags 8, the folder's
// modification time as the job found it; flags 16, its change time as found.
//
// A folder the job restored as an item, or found and wrote in, has two more records of its device
// and inode that hold what the job left it as: flags 128, its owner and group (u32 each, in place
// of the time); flags 256, its permission bits (the top 16 bits) and a digest of its access and
// default ACL (the low 48 bits, 0: not known). The job changes nothing of these while items are
// written in the folder, so a rerun that finds them otherwise knows that somebody else changed
// the folder after the job, even where that job's last write in it has no time on record.
//
// The first record after the header (flags 512) names where the job ran: the boot (the kernel's
// boot id, 16 bytes in place of device and inode) and the mount of the record's folder (in place of
// the time). A kill leaves the file as the job wrote it; a restart (or its disk mounted again)
// leaves only what a sync made durable, and the job syncs a folder's first record, not each mark
// after it (see beforeNameIn). A rerun that finds another boot or mount there takes every folder
// of that file as being written in when the run ended (owner, mode and ACL still tell somebody
// else's change); a file without it (an older engine's, which synced every mark) is read as written.
//
// The header's last 8 bytes hold the time the file was begun (i64 nanoseconds since 1970; 0 in a
// file of an older run: its own modification time stands in).
//
// The trees the job restores into (the destination, or a source path in place) are recorded too:
// a record of flags 32 holds a tree's device and inode, and in place of a time the length of its
// path in bytes; right before it come the records of that path, flags 64, 24 bytes of it each in
// place of device, inode and time (NUL-padded). A tree is recorded before the first folder below it.
//
// The file gets its name only once it is locked and holds its header. A job whose folders got
// their times (restore end, stop, failure) empties and removes its file; one that could not set
// some folder's times at all keeps the file with those folders alone, for the next job. A file whose lock can be
// taken belongs to a run that ended otherwise: the next job takes its records over, holds its
// lock, and at its own end keeps only the records of folders it neither met nor restored. Such a
// file is removed instead, as no later job could use it, when it is older than the bound the job
// opens with, or when every tree it records is gone: the folder above the tree stands on the file
// system the record names and the tree's name holds nothing or another folder. A tree whose folder
// above is missing or on another file system (a removable disk not mounted now), or whose name holds
// something else, is kept: the age bound decides. A locked file is never touched.
//
// The header reaches the disk with the record's first sync: a file a cut left before that holds no
// whole header, no folder either, and the next job removes it. A new record, and a mark of a folder
// being written in, is written at once and made durable before any name is given in that folder: for
// the files of a batch by the batch's one sync of their data (FsrMakeDataDurableTogether: the
// record's file system synced with the batch's, or the record's own sync beside it), so that they
// cost no sync of the record's own; for any other name by the record's own sync where the folder's
// mark is new (beforeNameIn), or, in a folder the job made in another of its made folders, by the
// mark of the nearest made folder above it (a rerun takes a folder with no record of its own in a
// folder of that run's for that run's too). A folder the job makes has a time before any archived one until a name is
// given in it (HbMakeFolderNoted), so that a cut before its record is durable leaves it for a rerun
// to restore, not to take for newer work. A file written in place is recorded durably before its
// first byte changes. A file a cut left short is read as far as
// its records are whole; one with no whole header is removed, and said so. A record damaged in the
// middle (flags or padding no job writes) serves as far as the records before the damage, and is
// said so.
//
// A write or sync of the file that fails is said in the log at once and kept for the job's summary
// (writeFailure); every later change then writes the whole file again from what the job holds, so
// that the folders it should have held are recorded as soon as it can be written again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct HbDirHandle;

class FsrFolderJournal {
public:
    struct Record {
        uint64_t dev = 0;
        uint64_t ino = 0;
        int64_t stampNs = 0;
        uint32_t flags = 0;
    };
    enum : uint32_t {
        kMade = 1,
        kBusy = 2,
        kFoundWrittenIn = 4,
        kFoundMtime = 8,
        kFoundCtime = 16,
        kTree = 32,
        kTreePath = 64,
        kLeftOwner = 128,
        kLeftModeAcl = 256,
        kRunOn = 512
    };
    static constexpr size_t kHeaderBytes = 16;
    static constexpr size_t kRecordBytes = 32;
    static constexpr size_t kPathBytesPerRecord = 24;
    // The bits of an ACL digest a record holds.
    static constexpr uint64_t kAclBits = (uint64_t(1) << 48) - 1;
    // How long a killed run's record may serve a rerun when the settings give no bound.
    static constexpr int64_t kDefaultKeepNs = int64_t(30) * 24 * 3600 * 1000000000;
    // A tree a file records (see the top of this file).
    struct Tree {
        uint64_t dev = 0;
        uint64_t ino = 0;
        std::string path;
    };
    // What an earlier run that never reached its end did with a folder whose time only its own
    // writes moved.
    // Found: it found the folder and wrote in it, but never restored it as an item; the times it
    // found it with are what the folder is to be judged by.
    // Changed: a folder of that run somebody changed since; its times are that run's (a folder it
    // made may still carry the early time it was made with), so they tell nothing of the change.
    enum class Earlier { None, Made, Taken, Found, Changed };
    struct FoundTimes {
        struct timespec mtime = {};
        struct timespec ctime = {};
    };
    // The folder an item holds while it writes in it (see enter).
    struct Entered {
        bool held = false;
        uint64_t dev = 0;
        uint64_t ino = 0;
    };

    FsrFolderJournal() = default;
    ~FsrFolderJournal();
    FsrFolderJournal(const FsrFolderJournal&) = delete;
    FsrFolderJournal& operator=(const FsrFolderJournal&) = delete;

    // Opens this job's file below agentDir and takes over the files of earlier runs that ended
    // without their restore end; of those, a file begun more than keepNs ago (keepNs > 0), or
    // whose trees are all gone, is removed. False (nothing kept, *why says why) when the folder
    // cannot be made or trusted.
    bool open(const std::string& agentDir, std::string* why, int64_t keepNs = kDefaultKeepNs);
    bool isOpen() const;
    // A tree the job restores into (st: the object path leads to now), recorded once; false when
    // the job has no file to record it in.
    bool noteTree(const std::string& path, const struct stat& st);
    // The job's folders got their times: its file is emptied and removed, and the files it took
    // over keep only the records it never met. Folders (device, inode) in unfinished could not be
    // settled (their times are the job's own): the file stays with their records alone (and its
    // trees'), each as changed by the job up to now, so that the next job takes them for this
    // run's own.
    void complete(const std::vector<std::pair<dev_t, ino_t>>& unfinished = {});
    // The job ends without its folders' times (a failure before the restore end): its file stays
    // for the next job.
    void close();

    // What the file holds by now that is not durable yet (pending), taken before a batch's sync
    // starts: the sync of its file system (dev) makes it durable too (madeDurable).
    struct Written {
        bool pending = false;
        dev_t dev = 0;
        uint64_t upTo = 0;
    };
    Written written();
    // The batch's sync ended: covered (its file system's sync succeeded) makes what written saw
    // durable; otherwise the file's own sync does, now.
    void madeDurable(const Written& w, bool covered);
    // Everything written so far made durable now (a file's own sync before it takes its name alone).
    void makeDurable();
    // Before an item's name is given in the folder it entered (or a folder the job makes is named
    // in it): the folder is on the record, durably (its batch's sync made it so; else its own sync
    // does, now), and marked as being written in where it was settled since (written, for a rerun
    // after a kill: a rerun after a restart takes every folder of the record as being written in,
    // see kRunOn). A folder the job made in one of its own made folders needs no sync of its own
    // where the nearest such folder above it is durably recorded: a cut that loses its record
    // leaves it in a folder the rerun judges Made, and the rerun takes it for that run's too
    // (earlierRun). A chain of new folders costs one sync, not one a level.
    void beforeNameIn(const Entered& entered);

    // A folder the job restores (st: as the job holds it, fd: a descriptor of it, or -1), made by
    // the job or found; what the job leaves it as is recorded with it. above: the folder it stands
    // in, where known (see enter). noAcl: the job knows the folder has no ACL (one it made where
    // none is inherited, and gave none): recorded so without reading it.
    void noteFolder(const struct stat& st, bool made, int fd = -1, const struct stat* above = nullptr,
                    bool noAcl = false);
    // Whether the record already holds where the folder st stands (noteFolder and the notes below
    // keep the first answer they are given): a caller need not look for it again.
    bool knowsAbove(const struct stat& st) const;
    // A folder the job made before its item came (or whose item may never come): recorded as
    // being written in until the job next enters another folder, so that a later run takes what
    // a kill leaves for this job's own.
    void noteMadeEarly(const struct stat& st, const struct stat* above = nullptr);
    // A folder the job found and is about to write in before its item came (st: as found, fd: a
    // descriptor of it, or -1): its times, owner, mode and ACL as found are recorded with it, and it
    // is recorded as being written in as above.
    void noteFoundEarly(const struct stat& st, int fd = -1, const struct stat* above = nullptr);
    // An item begins to write in the folder open at dirFd (or held by dir, whose holders share the
    // look at its identity): from now until leave, the folder's modification time is the job's own.
    // Cheap where the folder is not one of the job's.
    void enter(int dirFd, Entered& entered, const HbDirHandle* dir = nullptr);
    void leave(Entered& entered);
    // The folder st (as found by this job) as an earlier run that never ended left it: Made or
    // Taken (or Found) where only that run's own changes moved its modification and change times,
    // else None.
    // For a regular file: Made where that run was writing it in place (see noteFileInPlace), else None.
    // For Found, *found (when given) has the times the earlier run found the folder with.
    // A folder whose owner, group, mode or ACL (read through fd, when given) are not what that run
    // left it as was changed by somebody else since: None, whether or not it was being written in.
    // After a restart (see kRunOn), a folder with no record of its own in a folder this job judged
    // Made (above: the folder it stands in) is that run's too: Made (see beforeNameIn).
    Earlier earlierRun(const struct stat& st, FoundTimes* found = nullptr, int fd = -1,
                       const struct stat* above = nullptr);
    // Whether an earlier run that never ended recorded the object st.
    bool recorded(const struct stat& st) const;
    // Whether this job took over the record of an earlier run that never ended.
    bool hasEarlierRuns() const;
    // Whether an earlier run that never ended made the folder st (one it left at a staged name
    // before naming it is its own, wherever it stands).
    bool madeByEarlierRun(const struct stat& st) const;
    // The folder st of an earlier run's record is gone (this job removed it): its records have
    // served, and go with the job's end.
    void gone(const struct stat& st);
    // A digest of the access and default ACL of the object open at fd (never 0), or 0 when they
    // cannot be read; noAclDigest: that of an object with neither.
    static uint64_t aclDigest(int fd);
    static uint64_t noAclDigest();
    // A regular file the job writes in place, as it cannot be written apart and put at its name:
    // recorded as being written before its first byte changes, until fileWritten (whole, with its
    // archived times), so that a later run takes a file a kill cut for its own, not for newer work.
    void noteFileInPlace(const struct stat& st);
    void fileWritten(const struct stat& st);

    // Why the job's file could not be written (or made durable) at some point, empty when it could.
    std::string writeFailure() const;

    // The records of a file's bytes (*begunNs: the header's time); false when they are not such a
    // file. Records after one damaged (flags or padding no job writes) are left out, and *damagedAt
    // (when given) is that record's index, else -1.
    static bool parse(const std::string& bytes, std::vector<Record>& out, int64_t* begunNs = nullptr,
                      long* damagedAt = nullptr);
    static std::string encode(const std::vector<Record>& records, int64_t begunNs = 0);
    // The trees among records; a tree whose path records are not all there is left out, and
    // *torn (when given) says so.
    static std::vector<Tree> treesOf(const std::vector<Record>& records, bool* torn = nullptr);
    // The records that hold the tree (its path's, then its own).
    static std::vector<Record> treeRecords(const Tree& tree);
    static int64_t nowNs();

private:
    // aclDigest of the object open at fd, or (none) of one without ACLs, read from nothing.
    static uint64_t digestAcls(int fd, bool none);
    using Key = std::pair<uint64_t, uint64_t>;
    struct Slot {
        size_t index = 0;
        size_t leftAt = 0;        // the first of its two records of what the job left it as; 0: none
        unsigned busy = 0;        // items writing in the folder now
        bool busyOnDisk = false;  // its record says so
        uint64_t busySince = 0;   // the write (m_written) that marked it so
        uint64_t firstWrite = 0;  // the write (m_written) of its first record
        bool hasAbove = false;    // above: the folder it stands in
        std::pair<uint64_t, uint64_t> above;
        Record record;
    };
    struct Taken {
        int fd = -1;
        std::string name;
        int64_t begunNs = 0;
        std::vector<Record> trees;    // its tree records, written back as they were
        std::vector<Record> records;  // its folders' and files'
        std::vector<bool> met;
    };
    struct Earliest {
        int64_t stampNs = 0;
        uint32_t flags = 0;
        bool restored = false;   // a record of it restored as an item (not only written in)
        bool restarted = false;  // a record of it from a run cut by a restart (see kRunOn)
        int64_t foundMtimeNs = -1, foundCtimeNs = -1;
        std::vector<uint64_t> leftOwner, leftModeAcl;  // what each run left it as
        std::vector<std::pair<size_t, size_t>> at;     // file, record
    };

    // This job's file, locked and with its header before it gets its name. -1 (*why) on failure.
    int createLocked(const char* name, std::string* why);
    // Removes the record at name only while it is the file open on fd (HbUnlinkIfSame).
    int unlinkHeld(const char* name, int fd) const;
    void takeOverEarlierRuns(int64_t keepNs);
    // Why a killed run's file can serve no later job (see the top of this file), or null.
    static const char* uselessBecause(const std::vector<Record>& records, int64_t begunNs, int64_t keepNs);
    void markMet(const Key& key);
    void noteEarly(const struct stat& st, bool made, int fd, const struct stat* above);
    // Keeps where the folder of slot stands, the first time it is known; m_lock held.
    static void noteAbove(Slot& slot, const struct stat* above);
    // Whether a name given in the made folder of slot is covered by a made folder above it (see
    // beforeNameIn); m_lock held.
    bool coveredAbove(const Slot& slot) const;
    // Records what the job leaves the object st as (acl: its aclDigest), then the slot's own record:
    // in one write where they stand side by side, so that the record never stands without them;
    // m_lock held.
    void writeLeftThenSlot(Slot& slot, const struct stat& st, uint64_t acl);
    // The two records of what the job leaves the object st as (acl: its aclDigest), for slot.
    static std::pair<Record, Record> leftRecords(const Slot& slot, const struct stat& st, uint64_t acl);
    // Whether st (fd as for earlierRun) is as one of the runs of e left it, or no run recorded that.
    static bool asLeft(const Earliest& e, const struct stat& st, int fd);
    // The slot of an object's record, made at the end of the file when it has none; m_lock held.
    Slot& slotFor(const struct stat& st);
    // Written at once, made durable by the next sync that gives names (see the top of this file).
    void writeSlot(Slot& slot);
    // The slot's record as written, with its mark.
    static Record slotRecord(const Slot& slot);
    // What a write of the slot's record changes of the slot.
    void slotWritten(Slot& slot);
    // Writes records from index at on (kept in m_mirror too); after a failure, the whole file.
    void writeRecords(size_t at, const std::vector<Record>& records);
    void failedWrite(const char* what);
    // fdatasync of a record file; a file system that cannot sync is said once and passes.
    bool syncRecordFile(int fd, const char* name);
    // After a failed sync (errno): whether it failed only as the file system cannot sync at all.
    bool cannotSyncPasses(const char* name);
    // The file's own sync, for what was written up to upTo (m_lock not held).
    void syncUpTo(uint64_t upTo);
    // Whether a tree a killed run recorded is gone (see the top of this file).
    static bool treeGone(const Tree& t);
    // The folder is no longer being written in: its record takes the time of this moment.
    void settle(Slot& slot);
    // The folders left by every item while nothing else was written in are settled; m_lock held.
    void settleIdle();
    void closeAll(bool completed, const std::vector<std::pair<dev_t, ino_t>>& unfinished = {});
    // Rewrites this job's file to hold only the trees and the records of keep, each main record
    // stamped now; false when nothing of keep is in it or it could not be written. m_lock held.
    bool keepOnly(const std::vector<std::pair<dev_t, ino_t>>& keep);

    std::mutex m_syncLock;  // held through the file's own sync, taken before m_lock
    mutable std::mutex m_lock;
    int m_dirFd = -1;
    int m_fd = -1;
    dev_t m_dev = 0;         // the file system the file is on
    uint64_t m_written = 0;  // writes to the file so far
    uint64_t m_durable = 0;  // ... of which a sync made durable
    std::string m_name;
    int64_t m_begunNs = 0;
    std::vector<Tree> m_trees;  // recorded in this job's file
    std::map<Key, Slot> m_slots;
    size_t m_records = 0;     // records in this job's file
    std::vector<Key> m_idle;  // left by every item, still marked as being written in (settleIdle)
    size_t m_active = 0;      // folders items are writing in now
    // m_slots holds a slot: enter asks without the lock.
    std::atomic<bool> m_anySlot{false};
    std::vector<Taken> m_taken;
    std::map<Key, Earliest> m_earlier;
    std::set<Key> m_judgedMade;  // folders this job judged made by an earlier run cut by a restart
    bool m_cannotSyncSaid = false;
    std::vector<Record> m_mirror;  // this job's file's records as they are to be on disk
    bool m_rewrite = false;        // a write failed: the next one writes the whole file
    std::string m_writeFailure;
};
