// HSM stub handling as the restore session calls it.
//
// Two modes: 1 with the stub driver, 2 without it ("driverless"). This machine has no stub driver
// and no FSDM, so the driverless mode is the one that runs: stubs are plain files whose stub state
// lives in extended attributes, and a mount whose file system refuses extended attributes cannot
// hold restored stubs.
//
// The driver and FSDM presence are probed from the machine: the driver is loaded when
// "/proc/fsr_hsm/driver" exists, FSDM is installed when [HSM] sFSDMHome names an existing
// directory. Tests may force either answer (setProbeOverride).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RKHSMServiceHelper {
public:
    static void setUseCache(bool on);
    static bool getUseCache();
    static bool IsFSFDriverLoaded();

    // Test seam: -1 probe the machine, 0 absent, 1 present.
    static void setProbeOverride(int driverLoaded, int fsdmInstalled);
    static int fsdmOverride();
};

// 0 when FSDM is not installed, else non-zero.
int IsFSDMInstalled();

// Stub object of one path.
class RKHSMLowLevel {
public:
    explicit RKHSMLowLevel(const std::string& path) : m_path(path) {}
    virtual ~RKHSMLowLevel() = default;
    int getLastErrno() const { return m_lastErrno; }
    std::string getLastError() const { return m_lastError; }
    const std::string& getPath() const { return m_path; }

    // Operations the regular-file restore object uses on a managed file system. Without the stub
    // driver no directory is managed for transparent access (the queries answer 0), and a stub's
    // state is kept in the file's extended attribute "user.fsr.hsm.stub".
    // Directory and file queries: 1 or more when managed.
    virtual int isDirManaged(const char* dir);
    virtual int isFileManaged(const char* path);
    // 0 when transparent write access was obtained; otherwise the last error number says why
    // (4 not managed, 6 not a stub).
    virtual int openTransparent(const char* path, int flags, int mode);
    // Negative on failure.
    virtual int closeTransparent();
    // Finishing of a transparently written file: 0 success.
    virtual int finishTransparentWrite(const char* path, bool success, std::vector<uint64_t>& values);
    // The changes of a restored item's stub state go through the item's own open descriptor, as
    // every other change of an item does: its name may lead elsewhere by now.
    // Writes a stub's data into the file open at fd (negative on failure).
    virtual int writeStub(int fd, const std::vector<char>& stubData);
    // Sets the access and modification times of the file open at fd (the change time cannot be
    // set); negative on failure.
    virtual int setAMCTime(int fd, uint64_t atime, uint64_t mtime, uint64_t ctime);
    // A file made whole from the archive is no longer a stub: drops the stub state of the file
    // open at fd (0 also when it had none); negative on failure.
    virtual int clearStub(int fd);

    // Stub test of the file at the path: 1 when it is a stub (it carries the stub attribute), 0
    // when it is not or does not exist, -1 when it cannot be looked at.
    virtual int isStub(const char* path);
    // Recall watches on directories, kept in the file "watches" of the HSM state folder (setting
    // [HSM] dStateDir, default "/tmp/fsr-hsm"), one watched directory a line. The query answers 1
    // when the directory is watched, 0 otherwise; the start answers 0, or -1 when the directory
    // cannot be watched (not an existing directory, the state folder cannot be written).
    virtual int isWatched(const char* dir);
    virtual int startWatch(const char* dir);
    // Whether the last startWatch failed at the state folder (not at the directory watched).
    bool stateFolderFailed() const { return m_stateFolderFailed; }

protected:
    std::string m_path;
    int m_lastErrno = 0;
    std::string m_lastError;
    bool m_stateFolderFailed = false;

private:
    friend class RKHSMLowLevelCtx;
    // The context hands an object it no longer holds for its path out again for another path.
    void reuseFor(const char* path) {
        m_path.assign(path);
        m_lastErrno = 0;
        m_lastError.clear();
    }
};

class RKHSMLowLevelDriverless : public RKHSMLowLevel {
public:
    using RKHSMLowLevel::RKHSMLowLevel;
    // The mount points under (and containing) the object's path whose file systems do not take
    // user extended attributes, separated by ", ". Empty when all of them do. hostTable: the text
    // of /proc/self/mounts already read by the caller; null reads it now.
    std::string getNonXATTRmountPoints(const std::string* hostTable = nullptr);
    // Whether an in-place stub can be restored into the directory: its file system takes user
    // extended attributes.
    static bool isDMRFSforInPlaceRestore(const std::string& dir);
};

class RKHSMLowLevelCtx {
public:
    // useDriver: 1 with the stub driver, 2 driverless.
    explicit RKHSMLowLevelCtx(int useDriver);
    ~RKHSMLowLevelCtx();
    RKHSMLowLevelCtx(const RKHSMLowLevelCtx&) = delete;
    RKHSMLowLevelCtx& operator=(const RKHSMLowLevelCtx&) = delete;

    int getuseDriver() const { return m_useDriver; }
    // The context's stub object for a path (made on first use; owned by the context). Null for an
    // empty path. Objects asked for with keep (the job's destination) live as long as the context;
    // the others (one per restored item) are dropped oldest first once kMaxObjects are held, so
    // memory does not grow with the number of items: such an object is valid for at least
    // kMaxObjects further look-ups, far longer than the item that asked for it is open.
    RKHSMLowLevel* getByFileName(const char* path, bool keep = false);
    size_t objectCount();

    static constexpr size_t kMaxObjects = 256;

private:
    // An object not kept, chained from its hash's bucket.
    struct Slot {
        std::unique_ptr<RKHSMLowLevel> object;
        size_t hash = 0;
        int next = -1;  // next slot of the same bucket
    };
    static constexpr size_t kBuckets = 2 * kMaxObjects;  // a power of two
    RKHSMLowLevel* makeObject(const char* path) const;
    void unlinkSlot(int slot);

    int m_useDriver;
    std::mutex m_lock;
    std::vector<std::unique_ptr<RKHSMLowLevel>> m_kept;
    // Objects not kept, a ring taken in turn: m_next is the oldest, the next one handed out again
    // for a new path. Paths are found through the buckets, without string copies or allocations.
    std::vector<Slot> m_ring;
    std::vector<int> m_buckets;  // first slot of each bucket, -1 when none
    size_t m_next = 0;
};

// The directory trees whose stubs an earlier restore already had watched, per client: the file
// "trees-<client>" of the HSM state folder, one tree a line.
class RKHSMMigratedDirTrees {
public:
    // load: read the recorded trees now (else the set starts empty).
    RKHSMMigratedDirTrees(bool load, const std::string& clientName);
    // Whether dir lies at or below a recorded tree; when it does, watchDir becomes that tree.
    bool wasDirMigrated(const std::string& dir, std::string& watchDir) const;
    // Records a tree; false when it cannot be written.
    bool addTree(const std::string& dir);

    // The HSM state folder (setting [HSM] dStateDir, default "/tmp/fsr-hsm"). It is a configured
    // folder: its files are used only through folders nobody but root or the agent's user can
    // change, never through a symbolic link, and only when they are regular files of ours.
    static std::string stateDirectory();

private:
    std::string m_file;  // its name in the state folder
    std::vector<std::string> m_trees;
};
