// The restore-object factory of one job: turns each archive item header into the restore object
// that writes it, and holds the job-wide inputs the objects consult (source paths, destination,
// option bits, job options) and the error code of the item being restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct RKFileHeader;
struct FSRSrcPath;
class FsRestoreObject;

// Thrown by value by factory code that cannot produce a restore object for an item. The file-header
// handler stores the code as the item's error and goes on with the next item.
class ClExceptError {
public:
    explicit ClExceptError(int code) : m_errCode(code), m_errSubcode(0) {}
    // With the cause the item's result names beside its code (FSR_CAUSE_*).
    ClExceptError(int code, uint32_t cause) : m_errCode(code), m_errSubcode(0), m_cause(cause) {}
    int getErrCode() const { return m_errCode; }
    int getErrSubcode() const { return m_errSubcode; }
    uint32_t getCause() const { return m_cause; }
    // Where the refused item would have gone, where that is known (empty otherwise).
    const std::string& destination() const { return m_destination; }

protected:
    std::string m_destination;

private:
    int32_t m_errCode;
    int32_t m_errSubcode;
    uint32_t m_cause = 0;
};

// The item's destination is a name the engine makes for its own work: the item is skipped, and its
// line names it where it would have gone (destination()), as every other line names its item.
class ClExceptEngineName : public ClExceptError {
public:
    ClExceptEngineName(int code, std::string destination) : ClExceptError(code) {
        m_destination = std::move(destination);
    }
};

// A path longer than its Windows-to-Unix conversion takes: the item fails for a name too long (never
// in the words of an unsafe one), and a source path fails the job with its length named.
class ClExceptPathTooLong : public ClExceptError {
public:
    explicit ClExceptPathTooLong(size_t bytes);
    size_t bytes() const { return m_bytes; }

private:
    size_t m_bytes;
};

// The name lies under no source path of the job: not an item the job asks for. Where it comes
// along with names that are (another name of a hard-linked file), it is left out without a word.
class ClExceptUncoveredName : public ClExceptError {
public:
    explicit ClExceptUncoveredName(int code) : ClExceptError(code) {}
};

// Item-header flags the factory tests (h_flags).
constexpr uint32_t FSF_HFLAG_CONTAINER_FILE = 0x2000;
constexpr uint32_t FSF_HFLAG_EXTENT = 0x4000;

class FsRestoreObjectsFactory {
public:
    // Takes ownership of the source-path array and every path string in it; copies destDir.
    FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, char* destDir, unsigned long options);
    FsRestoreObjectsFactory(const FsRestoreObjectsFactory&) = delete;
    FsRestoreObjectsFactory& operator=(const FsRestoreObjectsFactory&) = delete;

    // Virtual operations, in this order.
    virtual ~FsRestoreObjectsFactory();
    virtual FsRestoreObject* createRestoreObject(RKFileHeader* hdr, unsigned long version) = 0;
    virtual void InitializeJobOptions(long long jobId);
    virtual int isReboot() const = 0;
    virtual bool initializeThread() { return true; }
    virtual void terminateThread() {}
    virtual bool IsTessalyPathOverWritten(RKFileHeader*) { return false; }
    virtual bool IsDummyBrowseFolder(RKFileHeader*) { return false; }
    virtual int computeOutOfPlacePathName(char*, char*, RKFileHeader*, unsigned short, bool) { return 0; }
    virtual bool isFilePathUnderDC(const char*) { return false; }
    virtual bool isFilePathUnderCorvaneLogFileFolder(const char*) { return false; }
    virtual bool IsFileFromBaseOrGuiFolder(const char*) { return false; }
    virtual bool CheckIfSystemPathIsOverWritten(const char*) { return false; }
    virtual bool isTessalyOverwriteCheckDisabled() { return false; }
    virtual int enableUnconditionalOverwriteForFile(bool) { return 0; }
    virtual int computeMappedFileName(const char*, char*) { return 0; }
    virtual bool isFileMappingEnabled() { return false; }
    virtual int fixPossibleFileNameClash(std::string&, std::wstring&) { return 0; }
    // toPath: the destination of fromPath; empty when the item has no destination. Without a
    // header, fileType (0x4000 directory, 0x8000 file) stands for the header's type bits.
    virtual void translatePathname(std::string& toPath, const std::string& fromPath, RKFileHeader* fileHdr,
                                   unsigned short fileType) {
        (void)toPath;
        (void)fromPath;
        (void)fileHdr;
        (void)fileType;
    }
    virtual bool InsertInToMap() { return false; }
    virtual bool InsertInToMap(const std::string&, const std::string&) { return false; }
    // 0 on success, non-zero when the job requires a mapping file that cannot be used.
    virtual int InitializeForMappedRestores(long long jobId) {
        (void)jobId;
        return 1;
    }
    virtual int InitializeForMappedRestores(long long jobId, const std::map<unsigned long, std::string>& destDirs) {
        (void)jobId;
        (void)destDirs;
        return 1;
    }
    virtual void convertWindowsPathToUnixPath(const char* winPath, std::string& unixPath) {
        (void)winPath;
        (void)unixPath;
    }
    // true with the mapped destination when a mapping entry covers fromPath.
    virtual bool getMappingPath(std::string& toPath, std::string& fromPath) {
        (void)toPath;
        (void)fromPath;
        return false;
    }
    virtual void InitializeStubOverwriteOption(long long jobId);
    virtual void InitializeRestoreOnlyIfExistsOption(long long jobId);
    virtual void InitializeDoNotOverwriteOption(long long jobId);
    virtual void InitializeSkipAppleForksOption(long long jobId);
    virtual void InitializeRestoreDataNotStubOption(long long jobId);

    // Current item's error code: 0 none, else a message identifier or a reserved skip value.
    // A writer thread finishing an item of its own keeps that item's code in its own slot
    // (ItemErrSlot), so the pipeline's current item is not touched.
    void setErrCode(unsigned long code) {
        if (ItemErrSlot* slot = threadSlot()) {
            slot->code = code;
            slot->cause = 0;
            return;
        }
        m_errCode = code;
        m_errCause = 0;
    }
    unsigned long getErrCode() const {
        if (const ItemErrSlot* slot = threadSlot()) return static_cast<unsigned long>(slot->code);
        return m_errCode;
    }
    // Why the current code was set, where known (an FSR_CAUSE_ id; cleared by setErrCode).
    void setErrCause(uint32_t cause) {
        if (ItemErrSlot* slot = threadSlot())
            slot->cause = cause;
        else
            m_errCause = cause;
    }
    uint32_t getErrCause() const {
        if (const ItemErrSlot* slot = threadSlot()) return slot->cause;
        return m_errCause;
    }
    // What a cause cannot say in its catalogue text (which link, whose), for the line of the item
    // at path: noted where the item fails, taken when its line is written, on any thread.
    void noteCauseDetail(const std::string& path, const std::string& text);
    std::string takeCauseDetail(const std::string& path);
    // What the job found beside the item at path and left as it is (FsrNameKeptLeftover), for its
    // line whatever its result: noted on any thread, taken when the line is written.
    void noteKeptLeftover(const std::string& path, const std::string& text);
    std::string takeKeptLeftover(const std::string& path);
    struct ItemErrSlot {
        uint64_t code = 0;
        uint32_t cause = 0;
    };
    // Routes this thread's codes to slot for the life of the object, then back to the slot it
    // found: an item finished inside another's step (the descriptor relief places held items in
    // the middle of an item's create) leaves that item's codes going to that item.
    class ScopedItemErrSlot {
    public:
        explicit ScopedItemErrSlot(ItemErrSlot* slot) : m_found(threadSlot()) { threadSlot() = slot; }
        ~ScopedItemErrSlot() { threadSlot() = m_found; }
        ScopedItemErrSlot(const ScopedItemErrSlot&) = delete;
        ScopedItemErrSlot& operator=(const ScopedItemErrSlot&) = delete;

    private:
        ItemErrSlot* const m_found;
    };
    void setVersion(unsigned long version) { m_version = version; }
    unsigned long getVersion() const { return m_version; }

    unsigned long getOptions() const { return m_options; }
    char* getDestDir() { return m_destDir; }
    const char* getDestDir() const { return m_destDir; }
    // Null or empty leaves the destination; one leading backslash is dropped, two are kept.
    int setDestDir(char* dir);
    FSRSrcPath* getSrcPaths() { return m_srcPaths; }
    int getNumSrcPaths() const { return m_numSrcPaths; }

    bool getOverwriteStubsOnlyOption() const { return m_overwriteStubsOnly; }
    bool getRestoreOnlyIfExistsOption() const { return m_restoreOnlyIfExists; }
    bool getDoNotOverwriteOption() const { return m_doNotOverwrite; }
    bool getSkipAppleForkOption() const { return m_skipAppleForks; }
    bool getRestoreDataNotStubOption() const { return m_restoreDataNotStub; }
    bool getValidateOnlyOption() const { return m_validateOnly; }

    // Container files and extent items are never validated.
    static bool IsValidationSkippedForFile(RKFileHeader* hdr);

protected:
    void InitializeValidateOnlyOption(long long jobId);
    static ItemErrSlot*& threadSlot() {
        static thread_local ItemErrSlot* slot = nullptr;
        return slot;
    }

    uint64_t m_errCode;
    uint32_t m_errCause = 0;
    uint64_t m_version;
    FSRSrcPath* m_srcPaths;
    int32_t m_numSrcPaths;
    char* m_destDir;
    uint64_t m_options;
    bool m_overwriteStubsOnly;
    bool m_restoreOnlyIfExists;
    bool m_doNotOverwrite;
    bool m_skipAppleForks;
    bool m_restoreDataNotStub;
    bool m_validateOnly;
    std::mutex m_causeDetailsLock;
    std::map<std::string, std::string> m_causeDetails;
    std::map<std::string, std::string> m_keptLeftovers;  // under m_causeDetailsLock
};
