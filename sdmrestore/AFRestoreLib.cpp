// The application-free engine: construction, the buffer handlers and header synthesis.
#include "sdmrestore/AFRestoreLib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "FsrAppTypes.h"
#include "events/CLogWriterInterface.h"
#include "pipeline/RKFileHeaderOrder.h"

namespace {
// PL_FS_OPEN_AFILE payload: fleet id, storage-policy number, archive-file id (big-endian u32).
constexpr size_t kOpenAfilePayload = 12;
}  // namespace

AFRestoreLib::AFRestoreLib()
    : m_uid(0), m_gid(0), m_afAppType(0), m_destDirStyle(AFR_DEST_DIR_STYLE_APP_JOB), m_unknownFileCount(0) {
    Init();
}

// The style is assigned after the delegated constructor has run, because that one calls Init,
// which sets style 1 and would overwrite an earlier value.
AFRestoreLib::AFRestoreLib(AFR_RESTORE_DEST_DIR_STYLE style) : AFRestoreLib() { m_destDirStyle = style; }

AFRestoreLib::~AFRestoreLib() {
    FSR_LOG(2, "Trace in.");
    // The pipeline thread reads this engine's members: it ends before they go.
    stopAndJoinThreads();
}

// Nothing is locked here, while the maps and the cache belong to the pipeline threads, so it may
// run only when none of them is active. Afterwards an archive file has to be announced again
// before getArchFileInfoObject can ask about it.
void AFRestoreLib::Init() {
    m_jobDestDir.clear();
    m_userName.clear();
    m_uid.store(0);
    m_gid.store(0);
    openedArchFileList.clear();
    m_archFileIdMap.clear();
    m_destDirStyle = AFR_DEST_DIR_STYLE_APP_JOB;
    m_destDirBasePath.clear();
    m_unknownFileCount = 0;
}

bool AFRestoreLib::RequireProcessing(unsigned int appType) {
    FSR_LOG(2, "Trace in. appType[%lu]", static_cast<unsigned long>(m_afAppType));
    return isDatabaseAppType(appType);
}

void AFRestoreLib::OnBufferPlFsOpenAf(void* buf) {
    FSR_LOG(3, "Trace in. appType[%lu]", static_cast<unsigned long>(m_afAppType));
    if (!buf || !RequireProcessing(static_cast<unsigned int>(getAppType()))) return;
    // The pipeline loop hands this buffer on only with its whole payload.
    if (bufferPayloadLength(buf) < static_cast<int>(kOpenAfilePayload)) {
        FSR_LOG(-1, "PL_FS_OPEN_AFILE payload too short; ignored");
        return;
    }
    // Three big-endian words follow one another at offsets 0, 4 and 8. A payload holding 0, 3 and
    // 42 is stored as entry 42 with the pair (2, 3), because a fleet id of 0 is replaced by 2.
    const unsigned char* p = PipelineBufferPayload(buf);
    uint32_t fleet = load_be32(p);
    if (fleet == 0) fleet = 2;
    const uint32_t storagePolicy = load_be32(p + 4);
    const uint32_t afile = load_be32(p + 8);
    // The first announcement of an archive file stands: a repeat with other numbers does not
    // change the stored pair.
    if (m_archFileIdMap.count(afile)) {
        FSR_LOG(2, "Archive File ID [%d] already exists in map", static_cast<int>(afile));
        return;
    }
    m_archFileIdMap[afile] = std::make_pair(fleet, storagePolicy);
    FSR_LOG(2, "Inserted archive file id [%u]: fleet id [%u], storage policy [%u]", afile, fleet, storagePolicy);
}

bool AFRestoreLib::GetAnnouncedArchiveFile(uint32_t afileId, uint32_t& fleetId, uint32_t& storagePolicy) const {
    auto it = m_archFileIdMap.find(afileId);
    if (it == m_archFileIdMap.end()) return false;
    fleetId = it->second.first;
    storagePolicy = it->second.second;
    return true;
}

void AFRestoreLib::OnBufferPlData(void* buf, int size) {
    // A header is made up only while the archive file has no restore object yet, so later data of
    // the same piece goes straight to the base handler. Application types outside
    // RequireProcessing skip this step because their data bring their own headers.
    if (RequireProcessing(static_cast<unsigned int>(getAppType())) && !getRestoreObjectFromData(buf)) {
        FSR_LOG(2, "No restore object associated with PL_DATA. Generate file header");
        GetRKFileHeaderInp inp;
        inp.phase = AFR_PHASE_DATA_FILE;
        inp.pipelineBuffer = buf;
        char* newDataBuffer = nullptr;
        if (GenerateFileHdr(newDataBuffer, inp) == 0 && newDataBuffer) {
            FSR_LOG(2, "Calling callOnBufferPlFsHdr");
            // This call is virtual, so a database engine's override can act on the header before
            // the data that triggered it are handled below.
            callOnBufferPlFsHdr(newDataBuffer, AFR_PHASE_DATA_FILE);
        }
        std::free(newDataBuffer);
    }
    cIFRestore::OnBufferPlData(buf, size);
}

void AFRestoreLib::OnBufferPlFsHdr(void* buf) {
    FSR_LOG(2, "Trace in.");
    cIFRestore::OnBufferPlFsHdr(buf);
}

void AFRestoreLib::OnBufferPlFsEof(void* buf) {
    FSR_LOG(3, "Trace in. appType[%lu]", static_cast<unsigned long>(m_afAppType));
    // Other application types pass their end-of-file buffer on unchanged. For database types the
    // base handler receives a made-up header buffer in its place.
    if (!RequireProcessing(static_cast<unsigned int>(getAppType()))) {
        cIFRestore::OnBufferPlFsEof(buf);
        return;
    }
    GetRKFileHeaderInp inp;
    inp.phase = AFR_PHASE_DATA_FILE;
    inp.pipelineBuffer = buf;
    char* newDataBuffer = nullptr;
    if (GenerateFileHdr(newDataBuffer, inp) != 0 || !newDataBuffer) {
        FSR_LOG(-1, "newDataBuffer is empty");
        return;
    }
    FSR_LOG(2, "cIFRestore::OnBufferPlFsEof");
    // The made-up buffer carries the end-of-file buffer's archive-file id, so the right state ends.
    const int saved = m_lastBufferSize;
    // The base handler reads this size as that of the buffer it is given. The made-up payload is
    // 1256 - 96 = 1160 bytes, and the real size is put back afterwards because the pipeline loop's
    // own buffer is still the current one.
    m_lastBufferSize = static_cast<int>(sizeof(RKFileHeader));
    cIFRestore::OnBufferPlFsEof(newDataBuffer);
    m_lastBufferSize = saved;
    std::free(newDataBuffer);
}

void AFRestoreLib::OnBufferPlDb2LogFileHdr(void*, size_t size) {
    FSR_LOG(4, "Trace in. len = %ld", static_cast<long>(size));
    FSR_LOG(4, "Trace out.");
}

// The answer is sought in the cache first, then the fleet id and storage policy come from the pair
// that OnBufferPlFsOpenAf stored, and only then is the archive manager asked. An archive file that
// was never announced therefore fails without a request.
int AFRestoreLib::getArchFileInfoObject(void* buf, GetAfileInfoRetFL_t& info) {
    FSR_LOG(2, "Trace in.");
    if (!buf) {
        FSR_LOG(-1, "archive file input is invalid.");
        return -1;
    }
    const uint32_t afile = PipelineBufferArchiveFileId(buf);
    FSR_LOG(2, "Arch file id %d", static_cast<int>(afile));
    for (const GetAfileInfoRetFL_t& cached : openedArchFileList) {
        if (cached.afileNumber == afile) {
            info = cached;
            return 0;
        }
    }
    auto it = m_archFileIdMap.find(afile);
    if (it == m_archFileIdMap.end()) {
        FSR_LOG(-1, "Unable to find Fleet ID and Storage policy number for arch file number %d",
                static_cast<int>(afile));
        return -1;
    }
    GetAfileInfoArgsFL_t args;
    args.afileNumber = afile;
    args.storagePolicyNumber = it->second.second;
    args.fleetId = it->second.first;
    FSR_LOG(2,
            "GetAFileInfoArgs.afileNumber=%lu, GetAFileInfoArgs.fleetId=%lu, GetAFileInfoArgs.storagePolicyNumber=%lu",
            static_cast<unsigned long>(args.afileNumber), static_cast<unsigned long>(args.fleetId),
            static_cast<unsigned long>(args.storagePolicyNumber));
    ArMgrClientAPI armgr;
    GetAfileInfoRetFL_t answer;
    if (armgr.getAfileInfo(args, answer) != 0) {
        FSR_LOG(-1, "Failed to get afile info for afile [%lu]", static_cast<unsigned long>(afile));
        return -1;
    }
    FSR_LOG(2, "ArchFileName %s", answer.afileName.c_str());
    // Only a successful answer is cached. After a failure the next call for the same archive file
    // asks again.
    openedArchFileList.push_back(answer);
    info = answer;
    return 0;
}

void AFRestoreLib::GetRKFileHeader(const GetRKFileHeaderInp&, RKFileHeader&) { FSR_LOG(2, "Trace in."); }

bool AFRestoreLib::FillCommonHeader(RKFileHeader& hdr, const std::string& name) {
    // A name the header cannot hold fails its item: a cut name would land the data elsewhere.
    if (name.size() >= sizeof(hdr.h_filename) || name.find('\0') != std::string::npos) {
        FSR_LOG(-1, "File name of %zu bytes does not fit the file header; the item fails", name.size());
        return false;
    }
    // The whole field is cleared first, so the name is followed by zeros whatever the field held
    // before.
    std::memset(hdr.h_filename, 0, sizeof(hdr.h_filename));
    std::memcpy(hdr.h_filename, name.data(), name.size());
    // The size counts the closing zero byte: "data1" gives 6. This is why a name exactly as long
    // as the field was turned down above.
    hdr.h_namesize = static_cast<uint32_t>(name.size() + 1);
    hdr.h_mode = AF_HEADER_MODE;
    // The signed 32-bit id is widened with its sign, so -1 becomes 64 one-bits and not 4294967295.
    hdr.h_uid = static_cast<uint64_t>(static_cast<int64_t>(m_uid.load()));
    hdr.h_gid = static_cast<uint64_t>(static_cast<int64_t>(m_gid.load()));
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    hdr.h_mtime = now;
    hdr.h_ctime = now;
    hdr.h_dev = AF_HEADER_DEV_WORD;
    return true;
}

int AFRestoreLib::GenerateFileHdr(char*& out, const GetRKFileHeaderInp& inp) {
    FSR_LOG(2, "Trace in.");
    out = nullptr;
    if (!inp.pipelineBuffer) {
        FSR_LOG(-1, "archive file input is invalid.");
        return -1;
    }
    RKFileHeader hdr;
    hdr.clearAll();
    // The virtual call fills the cleared header. An engine that leaves it untouched gives an empty
    // name, which is handled below.
    GetRKFileHeader(inp, hdr);
    // The length is measured within the field only, because an override may have filled it to the
    // last byte without a closing zero.
    const size_t nameLen = strnlen(hdr.h_filename, sizeof(hdr.h_filename));
    FSR_LOG(2, "Generated header: name size [%u] name [%.*s]", hdr.h_namesize, static_cast<int>(nameLen),
            hdr.h_filename);
    // A name filling the whole field has no end: it does not fit and is not cut.
    if (nameLen >= sizeof(hdr.h_filename) || hdr.h_namesize > sizeof(hdr.h_filename)) {
        FSR_LOG(-1, "File name does not fit the file header; no header is made");
        return -1;
    }
    // A header without a name is still passed on, as an empty string of size 1, which keeps the
    // rule that the size counts the closing zero.
    if (hdr.h_namesize == 0) {
        hdr.h_filename[0] = '\0';
        hdr.h_namesize = 1;
    }
    RKFileHeader wire;
    wire.clearAll();
    // The conversion writes to a second header, so hdr stays in host order and only the copy in
    // network order goes into the buffer.
    ConvertRKFileHeaderByteOrder(&hdr, &wire);
    char* block = static_cast<char*>(std::malloc(AF_NEW_DATA_BUFFER_SIZE));
    if (!block) {
        FSR_LOG(-1, "Out of memory for a file header buffer of %zu bytes", AF_NEW_DATA_BUFFER_SIZE);
        return -1;
    }
    std::memset(block, 0, AF_NEW_DATA_BUFFER_SIZE);
    // Taking over the triggering buffer's 96 bytes keeps its archive-file id, by which the session
    // connects the made-up header with the right archive file. Only the payload length is then
    // replaced, by 1160.
    std::memcpy(block, inp.pipelineBuffer, PL_BUFFER_HEADER_SIZE);
    // The copied header claims the triggering buffer's payload; this payload is the made-up header.
    store_be32(block + PL_HDR_PAYLOAD_LENGTH_OFFSET, static_cast<uint32_t>(sizeof(RKFileHeader)));
    std::memcpy(block + PL_BUFFER_HEADER_SIZE, &wire, sizeof(wire));
    out = block;
    return 0;
}

void AFRestoreLib::feedSynthesizedHeader(void* newDataBuffer) {
    // The session checks a buffer's claimed payload against what the loop received; for the
    // made-up buffer that is the header it carries.
    const int saved = m_lastBufferSize;
    m_lastBufferSize = static_cast<int>(sizeof(RKFileHeader));
    cIFRestore::OnBufferPlFsHdr(newDataBuffer);
    // The size is restored because the data or end-of-file handler that asked for this header goes
    // on with the real buffer.
    m_lastBufferSize = saved;
}

void AFRestoreLib::callOnBufferPlFsHdr(void* newDataBuffer, const AFR_RESTORE_PHASE& phase) {
    FSR_LOG(3, "Trace in. phase [%d]", static_cast<int>(phase));
    feedSynthesizedHeader(newDataBuffer);
}

void AFRestoreLib::CopyVector(std::vector<std::string>& to, const std::vector<std::string>& from) { to = from; }
