// Controller messages outside the play's fixed order: a restore job of a small archive file (a
// folder with a short file), driven by the controller stand-in, into which the input's messages
// are sent as they stand, either once the source paths are out (before any archive file opens)
// or once the archive file's read is asked for (while its stream runs). Among them the stop, a
// second restore end, opens and closes of other archive files, seeks past the file, source and
// destination paths, a second set of parameters, chunk messages and types the session does not
// know. The input is a byte that picks where (bit 0: before the archive file opens), then messages,
// each a byte that picks its type, a byte of its length and that many bytes: a record's words and
// texts are taken from them (a text's pointer is never), so that every field the session reads
// comes from the input. The job is watched as in stream_fuzz (it must end, ask nothing of the
// process and change nothing beside its destination), and a destination item the job reports
// restored must be the archive's.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "FuzzReportCheck.h"
#include "FuzzScratch.h"
#include "FuzzStreamJob.h"
#include "net/FsrChannelRecords.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveWriter.h"
#include "session/clRestoreLib.h"

namespace {

// A record type: its size and where its texts' pointers sit (each filled from the input).
struct RecordKind {
    uint64_t type;
    size_t size;  // 0: no record; SIZE_MAX: the input's bytes as they stand
    std::vector<size_t> texts;
    // The texts name places the job writes to: kept below the destination (a fuzz run writes
    // nowhere else).
    bool places = false;
};

const std::vector<RecordKind>& kinds() {
    static const std::vector<RecordKind> k = {
        {FSR_MSG_STOP, 0, {}},
        {FSR_MSG_CLOSE_ARCHIVE, 0, {}},
        {FSR_MSG_RESTORE_END, 0, {}},
        {FSR_MSG_WAIT_ARCHIVE_CLOSED, 0, {}},
        {FSR_MSG_READ_ALL, 0, {}},
        {FSR_MSG_KEEPALIVE, 0, {}},
        {FSR_MSG_RESTART_INFO, 0, {}},
        {FSR_MSG_START_VM_REPLICATION, 0, {}},
        {FSR_MSG_RESTORE_VSRESTORE_END, sizeof(FSRVirtualServerRestoreEnd), {}},
        {FSR_MSG_OPEN_ARCHIVE, sizeof(FSROpenArchive), {}},
        {FSR_MSG_ARCHIVE_ID, sizeof(FSRArchiveId), {}},
        {FSR_MSG_INIT_DATA_VER2, sizeof(FSRInitDataVer2), {}},
        {FSR_MSG_OPEN_CHUNK, 0, {}},  // built below
        {FSR_MSG_DISTRIBUTED_TASKID, SIZE_MAX, {}},
        {0x18ffff01, SIZE_MAX, {}},  // a type the session does not know
        {FSR_MSG_SET_PARAMS, sizeof(FSRSetParams), {offsetof(FSRSetParams, destPath)}, true},
        {FSR_MSG_SRC_PATH, sizeof(FSRSrcPath), {offsetof(FSRSrcPath, path)}},
        {FSR_MSG_DEST_PATH, sizeof(FSRDestPath), {offsetof(FSRDestPath, path)}, true},
        {FSR_MSG_SNAP_SRC_PATH, sizeof(FSRSnapSrcPath), {offsetof(FSRSnapSrcPath, path)}, true},
        {FSR_GET_META_DATA_FOLDER, sizeof(FSRMetaDataFolder), {offsetof(FSRMetaDataFolder, folder)}, true},
        {FSR_MSG_PRE_OPEN_ARCHIVE, sizeof(FSRPreOpenArchive), {offsetof(FSRPreOpenArchive, reservedOptions)}},
        {FSR_MSG_ERROR_REPORT_7_0, sizeof(FSRErrorReport), {offsetof(FSRErrorReport, path)}},
        {FSR_MSG_RESTORE_VSRESTOREINFO2,
         sizeof(FSRVirtualServerRestoreInfo),
         {offsetof(FSRVirtualServerRestoreInfo, info)}},
        {FSR_MSG_INIT_DATA,
         sizeof(FSRInitData),
         {offsetof(FSRInitData, srcClientName), offsetof(FSRInitData, destClientName),
          offsetof(FSRInitData, subclientName), offsetof(FSRInitData, str13), offsetof(FSRInitData, str14),
          offsetof(FSRInitData, extraKey), offsetof(FSRInitData, extraValue), offsetof(FSRInitData, options)}},
        // Built by their own rules below.
        {FSR_MSG_SEEK_TO_OFFSET, 0, {}},
        {FSR_MSG_SEEK_TO_OFFSET_10, 0, {}},
        {FSR_MSG_SEEK_TO_OFFSET_10_V2, 0, {}},
        {FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, 0, {}},
    };
    return k;
}

// Texts from the input: what follows the record's words up to a NUL, one per pointer; a pointer
// with no bytes left stays null.
std::vector<std::string> textsOf(const uint8_t* p, size_t n, size_t from, size_t count) {
    std::vector<std::string> out;
    size_t at = from;
    for (size_t i = 0; i < count; ++i) {
        if (at >= n) break;
        const size_t len = strnlen(reinterpret_cast<const char*>(p + at), n - at);
        out.emplace_back(reinterpret_cast<const char*>(p + at), len);
        at += len + 1;
    }
    return out;
}

uint64_t word(const uint8_t* p, size_t n, size_t i) {
    uint64_t w = 0;
    if (8 * i < n) memcpy(&w, p + 8 * i, std::min<size_t>(8, n - 8 * i));
    return w;
}

template <class Array, class Fill>
void sendSeeks(ScriptedController& c, uint64_t type, const uint8_t* p, size_t n, Fill fill) {
    Array seeks;
    const size_t count = std::min<size_t>(n / 16 + 1, 8);
    std::vector<std::string> names = textsOf(p, n, n / 2, count);
    for (size_t i = 0; i < count; ++i) {
        seeks.entries.emplace_back();
        fill(seeks.entries.back(), word(p, n, 2 * i), word(p, n, 2 * i + 1),
             i < names.size() ? strdup(names[i].c_str()) : nullptr);
    }
    c.send(type, &seeks, sizeof seeks);
}

// A text that names a place, below the destination: a ".." goes no higher.
std::string below(const std::string& dest, std::string text) {
    for (size_t at = text.find(".."); at != std::string::npos; at = text.find("..", at)) text.replace(at, 2, "__");
    return dest + "/" + text;
}

void sendOne(ScriptedController& c, const std::string& dest, const RecordKind& kind, const uint8_t* p, size_t n) {
    switch (kind.type) {
    case FSR_MSG_SEEK_TO_OFFSET:
        return sendSeeks<FSRSeekArchiveArray>(c, kind.type, p, n,
                                              [](FSRSeekArchive& e, uint64_t a, uint64_t b, char* s) {
                                                  e.offset = a;
                                                  e.flags = b;
                                                  e.name = s;
                                              });
    case FSR_MSG_SEEK_TO_OFFSET_10:
        return sendSeeks<FSRSeekArchiveArray_10>(c, kind.type, p, n,
                                                 [](FSRSeekArchive_10& e, uint64_t a, uint64_t b, char* s) {
                                                     e.offset = a;
                                                     e.flags = b;
                                                     e.size = b >> 32;
                                                     e.path = s;
                                                 });
    case FSR_MSG_SEEK_TO_OFFSET_10_V2:
        return sendSeeks<FSRSeekArchiveArray_10_V2>(c, kind.type, p, n,
                                                    [](FSRSeekArchive_10_V2& e, uint64_t a, uint64_t b, char* s) {
                                                        e.base.offset = a;
                                                        e.base.flags = b;
                                                        e.base.linkName = s;
                                                        e.seekInfo[0] = b >> 16;
                                                    });
    case FSR_MSG_OPEN_CHUNK: {
        // The record whole (its missing words zero), then what the input has beyond it as the data
        // that follows it, whatever length its word 10 announces.
        std::vector<uint8_t> bytes(std::max(n, sizeof(FSROpenChunk)), 0);
        if (n) memcpy(bytes.data(), p, n);
        c.send(kind.type, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return;
    }
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK: {
        FSRArchFileIdArray ids;
        for (size_t i = 0; i + 4 <= n && i < 64; i += 4) {
            int32_t id = 0;
            memcpy(&id, p + i, 4);
            ids.ids.push_back(id);
        }
        c.send(kind.type, &ids, sizeof ids);
        return;
    }
    default: break;
    }
    if (kind.size == 0) {
        c.send(kind.type);
        return;
    }
    if (kind.size == SIZE_MAX) {
        std::vector<uint8_t> bytes(p, p + n);
        c.send(kind.type, n ? bytes.data() : nullptr, static_cast<uint32_t>(n));
        return;
    }
    std::vector<uint8_t> record(kind.size, 0);
    memcpy(record.data(), p, std::min(n, kind.size));
    std::vector<std::string> texts = textsOf(p, n, kind.size, kind.texts.size());
    if (kind.places) {
        texts.resize(kind.texts.size());
        for (std::string& t : texts) t = below(dest, t);
    }
    for (size_t i = 0; i < kind.texts.size(); ++i) {
        const char* text = i < texts.size() ? texts[i].c_str() : nullptr;
        memcpy(record.data() + kind.texts[i], &text, sizeof text);
    }
    c.send(kind.type, record.data(), static_cast<uint32_t>(record.size()));
}

// The archive file every job restores: a folder with a short file, made once.
void packArchive(const FuzzJobFolders& s) {
    static bool packed = [&] {
        const std::string tree = FuzzScratchRoot() + "/tree";
        ::mkdir(tree.c_str(), 0755);
        ::mkdir((tree + "/d").c_str(), 0755);
        std::ofstream(tree + "/d/f") << "ab";
        ArchiveWriterOptions options;
        options.store = s.store;
        options.archiveFileId = 1;
        options.withAcls = false;
        ArchiveWriter writer(options);
        return writer.begin() && writer.addTree(tree + "/d") && writer.finish();
    }();
    if (!packed) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const FuzzJobFolders& s = FuzzJobScratch();
    packArchive(s);
    FuzzFreshRun(s, size);
    ControllerScript script = FuzzJobScript(s, data, size);
    ControllerArchive arch;
    arch.archiveFileId = 1;
    arch.readAll = true;
    script.archives = {arch};
    const int stage = (data[0] & 1) ? -1 : 0;
    script.inject = [&](ScriptedController& c, int at) {
        if (at != stage) return;
        for (size_t i = 1; i + 2 <= size;) {
            const RecordKind& kind = kinds()[data[i] % kinds().size()];
            const size_t n = std::min<size_t>(data[i + 1], size - i - 2);
            sendOne(c, s.dest, kind, data + i + 2, n);
            i += 2 + n;
        }
    };
    // What the messages may change by right (a second set of parameters turns folder times,
    // owners or attributes off) is not held: each item's type, mode and content are.
    auto expected = FuzzExpectedItems(ArchiveFilePath(s.store, 1), ARCHIVE_FILE_HEADER_SIZE);
    for (auto& kv : expected) {
        kv.second.uid = kv.second.gid = UINT64_MAX;
        kv.second.mtime = kv.second.atime = UINT64_MAX;
    }
    std::unique_ptr<FclRestore> session(new FclRestore());
    FuzzRunWatchedJob("controller_fuzz", s, script, session.get(), [&] { session.reset(); });
    FuzzOverwriteRule rule;
    rule.mayEndEarly = true;
    FuzzCheckReportedItems("controller_fuzz", s, script, expected, std::string(), nullptr, rule);
    return 0;
}
