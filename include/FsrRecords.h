// Records of the controller connection, the restore head and the pipeline.
//
// Controller records travel in host order through the in-process message channel, which hands
// the session a filled record. Their integers are 64-bit words; their strings are NUL-terminated
// `char*` that may be null. These records do not own their strings: whoever fills a record frees
// what it allocated, except where a record says otherwise (the seek arrays own their names).
// Every constructor sets every integer and pointer to 0 (null) unless a default is given.
//
// One record also has a wire layout inside pipeline buffers: the read-error report
// (DecodeFSRErrorReport). The pre-header lives in PipelineBuffer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FsrJobOptions.h"  // the bits of FSRSetParams::options

struct RKFileHeader;
class hbsDatabuf_v2;  // payload object of the message channel

// Requests the session receives and releases without reading; their layout belongs to the
// message channel, so only their names are declared here.
struct FSRDestPath;
struct FSRArchiveId;
struct FSRSnapSrcPath;
struct FSRSnapSrcPathArray;
struct FSRVirtualServerRestoreEnd;
struct FSRVirtualServerRestoreInfo;
struct FSRNasSeekArchiveArray;

static_assert(sizeof(char*) == 8, "controller records assume 64-bit words for pointers");

// The job's first message (FSR_MSG_INIT_DATA), 22 words.
struct FSRInitData {
    uint64_t fleetNumber;        // 0
    uint64_t appNumber;          // 1
    uint64_t appType;            // 2
    uint64_t copyPrecedence;     // 3
    uint64_t word4;              // 4: copied, not read
    uint64_t word5;              // 5: not read
    uint64_t word6;              // 6: not read
    uint64_t sequenceNumber;     // 7: first field of every progress report
    uint64_t jobId;              // 8
    char* srcClientName;         // 9
    char* destClientName;        // 10
    char* subclientName;         // 11
    uint64_t numFilesToRestore;  // 12
    char* str13;                 // 13: duplicated, not read ("" when absent)
    char* str14;                 // 14: duplicated, not read ("" when absent)
    char* extraKey;              // 15
    char* extraValue;            // 16
    uint64_t reserved17;         // 17-20: not read
    uint64_t reserved18;
    uint64_t reserved19;
    uint64_t reserved20;
    char* options;  // 21: option keyword string

    FSRInitData();
};
static_assert(sizeof(FSRInitData) == 22 * 8, "FSRInitData is 22 words");
static_assert(offsetof(FSRInitData, options) == 21 * 8, "options is word 21");

// FSR_MSG_INIT_DATA_VER2, 8 words.
struct FSRInitDataVer2 {
    uint64_t srcClientId;   // 0
    uint64_t destClientId;  // 1
    uint64_t word2;         // 2: not read
    uint64_t word3;         // 3: kept, not read
    uint64_t backupType;    // 4
    uint64_t restoreType;   // 5
    uint64_t snapRestore;   // 6
    uint64_t word7;         // 7: not read

    FSRInitDataVer2();
};
static_assert(sizeof(FSRInitDataVer2) == 8 * 8, "FSRInitDataVer2 is 8 words");

// FSR_MSG_SET_PARAMS, 4 words.
struct FSRSetParams {
    char* destPath;        // 0
    uint64_t numSrcPaths;  // 1
    uint64_t options;      // 2: the job's option bit set
    uint64_t word3;        // 3: not read

    FSRSetParams();
};
static_assert(sizeof(FSRSetParams) == 4 * 8, "FSRSetParams is 4 words");

// FSR_MSG_SRC_PATH, 3 words; also sent back to report a dependant path.
struct FSRSrcPath {
    uint64_t index;       // 0
    uint64_t stripLevel;  // 1: leading components removed out of place
    char* path;           // 2

    FSRSrcPath();
    FSRSrcPath(uint64_t index, uint64_t stripLevel, char* path);
};
static_assert(sizeof(FSRSrcPath) == 3 * 8, "FSRSrcPath is 3 words");

// The current item sent to the controller (FSR_MSG_RESTORE_ITEM), 7 words, 56 bytes.
struct FSRRestoreItem {
    uint64_t isDir;      // 0: h_mode & 0x4000
    char* name;          // 1: points at a 1024-byte buffer its owner keeps
    uint64_t mtime;      // 2
    uint64_t size;       // 3
    uint64_t one;        // 4: 1 when filled
    uint64_t errorCode;  // 5: the factory's current error code
    uint64_t zero;       // 6: 0

    FSRRestoreItem();
};
static_assert(sizeof(FSRRestoreItem) == 56, "FSRRestoreItem is 56 bytes");

constexpr size_t FSR_RESTORE_ITEM_NAME_SIZE = 1024;

// Puts name into buf (FSR_RESTORE_ITEM_NAME_SIZE bytes): whole when shorter than 1024 characters,
// else its first 508 characters, "..." and its last 508 characters. A null name gives "".
void FillRestoreItemName(char* buf, const char* name);

// Fills item from a host-order header: the name (shortened as above) goes into nameBuf, which
// must hold FSR_RESTORE_ITEM_NAME_SIZE bytes and outlive the send.
void FillRestoreItem(FSRRestoreItem* item, const RKFileHeader& header, uint64_t errorCode, char* nameBuf);

// FSR_MSG_PROGRESS_REPORT_5_9: nine 64-bit words and a signed 32-bit report kind; 80 bytes.
struct FSRProgressReport_5_9 {
    uint64_t sequenceNumber;   // 0: or the resource-consumer id
    uint64_t jobId;            // 1
    char* subclientName;       // 2
    uint64_t filesToRestore;   // 3: first report only
    uint64_t filesSucceeded;   // 4
    uint64_t filesSkipped;     // 5
    uint64_t filesFailed;      // 6
    uint64_t compressedBytes;  // 7
    uint64_t bytes;            // 8
    int32_t finalReport;       // 9: report kind

    FSRProgressReport_5_9();
};
static_assert(sizeof(FSRProgressReport_5_9) == 80, "FSRProgressReport_5_9 is 80 bytes");
static_assert(offsetof(FSRProgressReport_5_9, finalReport) == 72, "finalReport");

// FSR_MSG_PROGRESS_REPORT_11_14: the 5_9 fields and five further words.
struct FSRProgressReport_11_14 {
    FSRProgressReport_5_9 base;
    uint64_t extra[5];

    FSRProgressReport_11_14();
};
static_assert(sizeof(FSRProgressReport_11_14) == 120, "FSRProgressReport_11_14 is 120 bytes");

// FSR_GET_META_DATA_FOLDER request and FSR_MSG_METADATA_FOLDER reply, 3 words.
struct FSRMetaDataFolder {
    uint64_t id1;  // 0: copied into the reply
    uint64_t id2;  // 1: copied into the reply
    char* folder;  // 2

    FSRMetaDataFolder();
};
static_assert(sizeof(FSRMetaDataFolder) == 3 * 8, "FSRMetaDataFolder is 3 words");

// One seek entry, 5 words. The name comes from the C allocator; its owner frees it with free().
struct FSRSeekArchive {
    uint64_t offset;   // 0
    uint64_t offset2;  // 1
    uint64_t version;  // 2
    char* name;        // 3: may be null
    uint64_t flags;    // 4

    FSRSeekArchive();
};
static_assert(sizeof(FSRSeekArchive) == 5 * 8, "FSRSeekArchive is 5 words");

// Seek flags the session sets and tests.
constexpr uint64_t SEEK_ARCHIVE_PRE_HDR_HOLD = 0x100;
constexpr uint64_t SEEK_ARCHIVE_SYNC_ENTRY = 0x200;
constexpr uint64_t SEEK_ARCHIVE_EXTENT_800 = 0x800;
constexpr uint64_t SEEK_ARCHIVE_EXTENT_1000 = 0x1000;

// Version-10 seek entry: ten words; texts are pointers from the C allocator.
struct FSRSeekArchive_10 {
    uint64_t offset;
    uint64_t offset2;
    uint64_t version;
    char* linkName;
    uint64_t flags;
    char* path;
    uint64_t extraId;
    uint64_t size;
    uint64_t reserved8;
    uint64_t reserved9;

    FSRSeekArchive_10();
};
static_assert(sizeof(FSRSeekArchive_10) == 10 * 8, "FSRSeekArchive_10 is 10 words");

// Version-10 V2 entry: the ten words and three words of extra seek information.
struct FSRSeekArchive_10_V2 {
    FSRSeekArchive_10 base;
    uint64_t seekInfo[3];  // seekInfo[0] goes to the seek-decision object

    FSRSeekArchive_10_V2();
};
static_assert(sizeof(FSRSeekArchive_10_V2) == 13 * 8, "FSRSeekArchive_10_V2 is 13 words");

// A list of seek entries that owns the names (and paths) of its entries: the destructor frees
// them with free(). Moving hands the ownership over; copying is not allowed, so a name is never
// freed twice. The count is entries.size() and cannot disagree with the entries held.
template <class Entry>
struct FSRSeekArrayOf {
    std::vector<Entry> entries;

    FSRSeekArrayOf() = default;
    FSRSeekArrayOf(const FSRSeekArrayOf&) = delete;
    FSRSeekArrayOf& operator=(const FSRSeekArrayOf&) = delete;
    FSRSeekArrayOf(FSRSeekArrayOf&& o) noexcept : entries(std::move(o.entries)) { o.entries.clear(); }
    FSRSeekArrayOf& operator=(FSRSeekArrayOf&& o) noexcept {
        if (this != &o) {
            release();
            entries = std::move(o.entries);
            o.entries.clear();
        }
        return *this;
    }
    ~FSRSeekArrayOf() { release(); }

    uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
    void release();  // frees every owned text and empties the list
};

using FSRSeekArchiveArray = FSRSeekArrayOf<FSRSeekArchive>;
using FSRSeekArchiveArray_10 = FSRSeekArrayOf<FSRSeekArchive_10>;
using FSRSeekArchiveArray_10_V2 = FSRSeekArrayOf<FSRSeekArchive_10_V2>;
extern template struct FSRSeekArrayOf<FSRSeekArchive>;
extern template struct FSRSeekArrayOf<FSRSeekArchive_10>;
extern template struct FSRSeekArrayOf<FSRSeekArchive_10_V2>;

// FSR_MSG_ARCHFILES_ENDING_IN_CHUNK: archive-file ids; the count is ids.size().
struct FSRArchFileIdArray {
    std::vector<int32_t> ids;
    uint32_t count() const { return static_cast<uint32_t>(ids.size()); }
};

// Five words; inside FSRErrorReport the fifth carries the archive-file id.
struct FSRArchiveFileId {
    uint64_t word0;
    uint64_t word1;
    uint64_t word2;
    uint64_t word3;
    uint64_t archiveFileId;

    FSRArchiveFileId();
};
static_assert(sizeof(FSRArchiveFileId) == 40, "FSRArchiveFileId is 5 words");

// Read-error report: 80 bytes, sent as FSR_MSG_ERROR_REPORT; the controller's
// FSR_MSG_ERROR_REPORT_7_0 reply carries the failed item's path in `path`.
struct FSRErrorReport {
    uint64_t nodeLo;            // 0x00
    uint64_t itemId2;           // 0x08
    FSRArchiveFileId archFile;  // 0x10
    uint64_t offset;            // 0x38
    char* path;                 // 0x40
    uint64_t nodeHi;            // 0x48

    FSRErrorReport();
};
static_assert(sizeof(FSRErrorReport) == 80, "FSRErrorReport is 80 bytes");
static_assert(offsetof(FSRErrorReport, nodeLo) == 0x00, "nodeLo");
static_assert(offsetof(FSRErrorReport, itemId2) == 0x08, "itemId2");
static_assert(offsetof(FSRErrorReport, archFile) == 0x10, "archFile");
static_assert(offsetof(FSRErrorReport, archFile) + offsetof(FSRArchiveFileId, word2) == 0x20, "archFile.word2");
static_assert(offsetof(FSRErrorReport, archFile) + offsetof(FSRArchiveFileId, word3) == 0x28, "archFile.word3");
static_assert(offsetof(FSRErrorReport, archFile) + offsetof(FSRArchiveFileId, archiveFileId) == 0x30,
              "archFile.archiveFileId");
static_assert(offsetof(FSRErrorReport, offset) == 0x38, "offset");
static_assert(offsetof(FSRErrorReport, path) == 0x40, "path");
static_assert(offsetof(FSRErrorReport, nodeHi) == 0x48, "nodeHi");

constexpr size_t FSR_ERROR_REPORT_WIRE_SIZE = 80;

// Decodes a read-error payload (80 bytes, network order): the low 32 bits of the words at 0x00,
// 0x08, 0x20, 0x28, 0x30 and 0x48 and the whole word at 0x38; 0x10 and 0x18 stay 0, path null.
// Returns false (out zeroed) when len is below 80.
bool DecodeFSRErrorReport(const void* payload, size_t len, FSRErrorReport* out);

// Seek marker to the restore head (FSR_MSG_PROBE_RST_HEAD), 6 words.
struct FSRProbeRstHead {
    uint64_t forwardedCount;  // 0: total of forwarded seek requests
    uint64_t one;             // 1: 1 in a marker
    uint64_t reserved[4];     // 2-5: 0

    FSRProbeRstHead();
    explicit FSRProbeRstHead(uint64_t forwarded);
};
static_assert(sizeof(FSRProbeRstHead) == 6 * 8, "FSRProbeRstHead is 6 words");

// FSR_MSG_OPEN_ARCHIVE: received and forwarded; only the named words are read.
struct FSROpenArchive {
    uint64_t word0;
    uint64_t archiveKey;  // 1: read by the application-free engines
    uint64_t word2;
    uint64_t word3;
    uint64_t copyId;  // 4: written by the open before forwarding
    uint64_t word5;
    uint64_t word6;
    uint64_t word7;
    uint64_t fleetNumber;          // 8: low 32 bits go to OpenArgs_t
    uint64_t storagePolicyNumber;  // 9
    uint64_t archiveFileId;        // 10

    FSROpenArchive();
};
static_assert(offsetof(FSROpenArchive, archiveFileId) == 10 * 8, "archiveFileId is word 10");

// FSR_MSG_PRE_OPEN_ARCHIVE: four words handed to the archive object.
struct FSRPreOpenArchive {
    uint64_t word0;         // low 32 bits: the archive file type (signed)
    char* reservedOptions;  // may be null
    uint64_t word2;
    uint64_t word3;

    FSRPreOpenArchive();
    int32_t archiveFileType() const { return static_cast<int32_t>(static_cast<uint32_t>(word0)); }
};
static_assert(sizeof(FSRPreOpenArchive) == 4 * 8, "FSRPreOpenArchive is 4 words");

// FSR_MSG_OPEN_CHUNK: twelve words, received and forwarded.
struct FSROpenChunk {
    uint64_t words[12];  // words[4]: chunk id; words[10]: length of the data after the record

    FSROpenChunk();
    uint64_t chunkId() const { return words[4]; }
    uint32_t followingDataLength() const { return static_cast<uint32_t>(words[10]); }
};
static_assert(sizeof(FSROpenChunk) == 12 * 8, "FSROpenChunk is 12 words");

// One element of the session's request queue. The payload belongs to whoever pops the element.
struct FclRestoreMsg {
    uint64_t type;
    hbsDatabuf_v2* payload;  // null for requests the session makes itself

    FclRestoreMsg() : type(0), payload(nullptr) {}
    explicit FclRestoreMsg(uint64_t t) : type(t), payload(nullptr) {}
};

// Arguments of the archive open.
struct OpenArgs_t {
    uint64_t archiveFileId;        // open request word 10
    uint64_t storagePolicyNumber;  // open request word 9
    uint64_t appNumber;            // init data word 1
    uint32_t fleetId;              // low 32 bits of open request word 8; default 2
    uint64_t copyPrecedence;       // init data word 3
    uint64_t jobId;                // init data word 8
    std::string reserved;          // left empty
    uint64_t reserved2;            // left 0

    OpenArgs_t();
};

// One member of a hard-link group.
// NOLINTBEGIN(bugprone-reserved-identifier): the record names below are given, spelt as the interfaces spell them
struct _HLElementByIndex {
    std::string name;
    int32_t completed;
    uint64_t archMtime;
    bool overwrite;      // overwrite decision
    bool takeFirstName;  // later members take the first member's name
    // First member only: the job put the group's content at its name, so later names may link to
    // it (a name the policy kept holds a file of someone else's).
    bool contentInPlace;
    // First member of a stub's group: the file the job put at the stub's name (device and inode),
    // the only file its copies are made from.
    uint64_t placedDev;
    uint64_t placedIno;
    // First member of a stub's group: the stub as archived (mode, length, stub state), so that a
    // stub found at its name can be told for the archived one whole.
    uint32_t archMode;
    uint64_t archSize;
    bool archStub;

    _HLElementByIndex()
        : completed(0), archMtime(0), overwrite(false), takeFirstName(false), contentInPlace(false), placedDev(0),
          placedIno(0), archMode(0), archSize(0), archStub(false) {}
    _HLElementByIndex(std::string n, int32_t done, uint64_t mtime, bool ow, bool first)
        : name(std::move(n)), completed(done), archMtime(mtime), overwrite(ow), takeFirstName(first),
          contentInPlace(false), placedDev(0), placedIno(0), archMode(0), archSize(0), archStub(false) {}
};

// Byte range of a partial restore; end <= 0 means up to the end of the file.
struct fileRange_t {
    int64_t start;
    int64_t end;
    int64_t current;

    fileRange_t() : start(0), end(-1), current(0) {}
    fileRange_t(int64_t s, int64_t e) : start(s), end(e), current(0) {}
};

struct UserGroupID {
    uint32_t uid;
    uint32_t gid;

    UserGroupID() : uid(0), gid(0) {}
    UserGroupID(uint32_t u, uint32_t g) : uid(u), gid(g) {}
    uint32_t getUID() const { return uid; }
    uint32_t getGID() const { return gid; }
};

// One index-metadata entry: its 32-bit id and its value as text.
struct IndexMetaDataStruct {
    uint32_t id;
    std::string value;

    IndexMetaDataStruct() : id(0) {}
    IndexMetaDataStruct(uint32_t i, std::string v) : id(i), value(std::move(v)) {}
};

// Index-header parsing: where the payload is and how long, and what was parsed from it.
struct ParseBufferParams {
    const unsigned char* buffer;  // the index-header payload (not owned)
    uint32_t length;              // its length in bytes, from the buffer header
    std::vector<IndexMetaDataStruct> entries;
    std::vector<std::string> values;

    ParseBufferParams() : buffer(nullptr), length(0) {}
};

struct SrcDestMap {
    std::string source;
    std::string destination;

    SrcDestMap() = default;
    SrcDestMap(std::string s, std::string d) : source(std::move(s)), destination(std::move(d)) {}
};

struct CpMMSMountpathInfo {
    int32_t mountPathId;
    std::string mountPath;

    CpMMSMountpathInfo() : mountPathId(0) {}
    CpMMSMountpathInfo(int32_t id, std::string path) : mountPathId(id), mountPath(std::move(path)) {}
};

// One row of the restore performance-counter table.
struct _rstrPerfCounterInfo {
    std::string name;
    uint32_t baseType;  // passed on as the counter base type
    bool flag;
    int32_t counterId;

    _rstrPerfCounterInfo() : baseType(0), flag(false), counterId(0) {}
    _rstrPerfCounterInfo(std::string n, uint32_t base, bool f, int32_t id)
        : name(std::move(n)), baseType(base), flag(f), counterId(id) {}
};

// Argument of the platform's subclient content query.
struct subclientFiles {
    static constexpr size_t kStrings = 11;
    static constexpr size_t kStringSize = 1025;

    uint64_t id1;
    uint64_t id2;
    char strings[kStrings][kStringSize];  // NUL-terminated

    subclientFiles();
};

struct _GetIndexSubclientInfo {
    uint64_t subclientId;
    uint32_t flags;
    uint64_t value;

    _GetIndexSubclientInfo() : subclientId(0), flags(0), value(0) {}
};

struct _IndexMetaDataInfo {
    uint64_t id;
    std::string value;

    _IndexMetaDataInfo() : id(0) {}
};

// One archive file of an index browse reply.
struct _IndexArchFileInfo {
    std::string name;
    std::string path;
    uint64_t archiveFileId;
    uint64_t size;
    std::vector<_IndexMetaDataInfo> metaData;

    _IndexArchFileInfo() : archiveFileId(0), size(0) {}
};
// NOLINTEND(bugprone-reserved-identifier)

// One element of an index browse request.
struct browseablePath_t {
    std::string path;
    uint64_t flags;
    std::string pattern;

    browseablePath_t() : flags(0) {}
    browseablePath_t(std::string p, uint64_t f, std::string pat)
        : path(std::move(p)), flags(f), pattern(std::move(pat)) {}
};
