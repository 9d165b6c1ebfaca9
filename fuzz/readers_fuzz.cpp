// The readers of the files a job, the host program or the controller stand-in takes from outside,
// each fed the input as the file's whole content: the first byte picks the reader, the rest is the
// file.
//   0  the item index (the whole index read, then the lookups a seek makes: by offset, by path, by
//      rank of the offset table and in written order, for the offsets and paths it lists and a few
//      it does not)
//   1  the restart-info file of a job (the file number and name a restarted job skips to)
//   2  the store's table of archive files (afiles.tab)
//   3  the task file (every option read the engine makes of it, and the task's mapping entries as
//      a mapped restore loads them, then looked up)
//   4  the configuration table (its records, and the look-ups of clients, applications, instances
//      and backup sets)
//   5  the interleave plan
//   6  the results file read back by the host program (the store's form), 7 its raw form
// A crash, leak or sanitizer report is a finding, and so is a wrong answer: what the item index,
// the task file's whole-number options and the interleave plan accept must match a small model of
// their format (each index entry lies inside the entries, an option's number is its text's, a
// plan's ids are its words') and round-trip through their writers where there is one; and what a
// reader refuses it refuses with a reason. Every other answer is used, so that a wrong length or a
// dangling name shows.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <cctype>
#include <climits>
#include <sstream>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ByteOrder.h"
#include "FuzzScratch.h"
#include "HostResults.h"
#include "config/HBPlatformInfo.h"
#include "db/ConfigApps.h"
#include "db/ConfigDb2.h"
#include "db/ConfigTable.h"
#include "db/HBClient.h"
#include "factory/clRestoreRestart.h"
#include "factory/clRestoreUnixFactory.h"
#include "FsrRecords.h"
#include "armgr/ArMgrClientAPI.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"
#include "options/EvTask.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/ArchiveInterleave.h"

namespace {

constexpr long long kJobId = 4242;
constexpr unsigned long kFleet = 2;

struct Folders {
    std::string root, agent, jobs, table, store;
};

const Folders& folders() {
    static const Folders f = [] {
        Folders x;
        x.root = FuzzScratchRoot();
        x.agent = x.root + "/agent";
        x.jobs = x.root + "/jobs";
        x.table = x.root + "/config";
        x.store = x.root + "/store";
        for (const std::string& d : {x.agent, x.jobs, x.store}) ::mkdir(d.c_str(), 0700);
        std::ofstream(x.root + "/settings")
            << "[Platform]\nsClientName=client\n[FileSystemAgent]\ndAGENTDIR=" << x.agent
            << "\n[Job]\ndJobFilesDir=" << x.jobs << "\n[ConfigDb]\nsTableFile=" << x.table << "\n";
        HBPlatformInfo::setSettingsFile(x.root + "/settings");
        return x;
    }();
    return f;
}

// A wrong answer of a reader: the finding's text, then the run ends with the input kept.
[[noreturn]] void wrong(const char* reader, const std::string& what) {
    fprintf(stderr, "readers_fuzz: the %s reader answers wrongly: %s\n", reader, what.c_str());
    abort();
}
void refusedWithReason(const char* reader, const std::string& why) {
    if (why.empty()) wrong(reader, "it refuses without a reason");
}

// Keeps a value from being optimised away, so that each answer is read.
volatile size_t g_sink;
void use(const std::string& s) { g_sink = g_sink + s.size() + (s.empty() ? 0 : size_t(s[s.size() - 1])); }

// What the whole read of an item index accepts: its entries lie one after another from the header,
// none running into the offset table (the header's word at 24); and written again by the
// index writer, in the input's version, they read back the same.
void indexModel(const std::string& path, const uint8_t* data, size_t size, uint32_t id,
                const std::vector<ArchiveIndexEntry>& entries) {
    if (size < ARCHIVE_INDEX_HEADER_SIZE) wrong("item index", "a file shorter than its header is accepted");
    uint64_t end = ARCHIVE_INDEX_HEADER_SIZE;
    for (const ArchiveIndexEntry& e : entries) end += 12 + e.path.size();
    if (end > load_be64(data + 24))
        wrong("item index", "its entries end at " + std::to_string(end) + ", its offset table starts at " +
                                std::to_string(load_be64(data + 24)));
    // The last entry one byte longer runs into the offset table: refused.
    if (!entries.empty()) {
        std::string longer(reinterpret_cast<const char*>(data), size);
        const uint64_t table = load_be64(data + 24), len = entries.back().path.size();
        const uint64_t last = table >= ARCHIVE_INDEX_HEADER_SIZE + 12 + len ? table - 12 - len : 0;
        if (last && table <= size && load_be32(data + last + 8) == len) {
            store_be32(&longer[last + 8], static_cast<uint32_t>(entries.back().path.size() + 1));
            const std::string over = path + ".over";
            uint32_t id1 = 0;
            std::vector<ArchiveIndexEntry> read;
            std::string why;
            if (FuzzWriteFile(over, longer.data(), longer.size()) && ReadArchiveIndex(over, &id1, &read, &why))
                wrong("item index", "its last entry one byte longer, running into the offset table, is accepted");
        }
    }
    const std::string again = path + ".again";
    ArchiveIndexWriter writer;
    bool written = writer.create(again, id, true, load_be32(data + 8));
    for (const ArchiveIndexEntry& e : entries) written = written && writer.add(e.offset, e.path);
    if (!(written && writer.finish())) return;  // a version the writer does not write
    uint32_t id2 = 0;
    std::vector<ArchiveIndexEntry> read;
    std::string why;
    if (!ReadArchiveIndex(again, &id2, &read, &why))
        wrong("item index", "what it accepted, written again, is refused: " + why);
    bool same = id2 == id && read.size() == entries.size();
    for (size_t i = 0; same && i < read.size(); ++i)
        same = read[i].offset == entries[i].offset && read[i].path == entries[i].path;
    if (!same) wrong("item index", "what it accepted, written again, reads back otherwise");
}

void itemIndex(const std::string& path, const uint8_t* data, size_t size) {
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> entries;
    std::string error;
    if (ReadArchiveIndex(path, &id, &entries, &error))
        indexModel(path, data, size, id, entries);
    else
        refusedWithReason("item index", error);
    use(error);
    ArchiveIndexFile index;
    if (!index.open(path)) return refusedWithReason("item index", index.error());
    std::vector<uint64_t> offsets = {0, 1, ARCHIVE_FILE_HEADER_SIZE, UINT64_MAX};
    std::vector<std::string> paths = {"", "/", "/d/f"};
    uint64_t pos = 0;
    ArchiveIndexEntry entry;
    for (int n = 0; n < 64 && index.nextEntry(&pos, &entry); ++n) {
        offsets.push_back(entry.offset);
        paths.push_back(entry.path);
    }
    for (const ArchiveIndexEntry& e : entries) {
        offsets.push_back(e.offset);
        paths.push_back(e.path);
        if (offsets.size() > 128) break;
    }
    // A lookup answers with an entry the index holds (the whole read's, when it accepted the file).
    auto holds = [&](uint64_t off, const std::string& p) {
        if (!error.empty()) return true;  // refused whole: nothing to judge a lookup by
        for (const ArchiveIndexEntry& e : entries)
            if (e.offset == off && e.path == p) return true;
        return false;
    };
    for (uint64_t off : offsets) {
        std::string at;
        g_sink = g_sink + index.hasOffset(off);
        if (index.pathAt(off, &at) && !holds(off, at)) wrong("item index", "the path at an offset is no entry's");
        use(at);
    }
    for (const std::string& p : paths) {
        uint64_t off = 0;
        if (index.offsetOf(p, &off) && !holds(off, p)) wrong("item index", "the offset of a path is no entry's");
        g_sink = g_sink + off;
    }
    const uint64_t count = index.count();
    for (uint64_t rank : {uint64_t(0), count / 2, count ? count - 1 : 0, count, count + 1}) {
        uint64_t off = 0;
        std::string at;
        if (index.byOffsetRank(rank, &off, &at) && !holds(off, at))
            wrong("item index", "the entry of a rank is no entry's");
        use(at);
    }
    use(index.error());
}

// What the plan reader accepts: a chunk a line that is not empty, and each archive-file id a word
// of its line, the same number where the word is plain digits.
void planModel(const std::string& path, const std::string& text, const std::vector<InterleaveChunk>& plan) {
    std::istringstream in(text);
    size_t chunk = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (chunk >= plan.size()) wrong("interleave plan", "a line is missing from what it read");
        const InterleaveChunk& c = plan[chunk++];
        std::istringstream words(line);
        std::string tag, w;
        words >> tag >> w;
        std::vector<uint32_t> ids{c.streamId};
        ids.insert(ids.end(), c.endingHere.begin(), c.endingHere.end());
        for (size_t i = 0; words >> w; ++i) {
            if (i >= ids.size()) wrong("interleave plan", "a word of line " + std::to_string(chunk) + " is left out");
            const bool digits = !w.empty() && w.size() <= 19 && std::all_of(w.begin(), w.end(), [](char ch) {
                return isdigit(static_cast<unsigned char>(ch));
            });
            if (digits && std::stoull(w) != ids[i])
                wrong("interleave plan", "the id " + w + " is read as " + std::to_string(ids[i]));
        }
    }
    if (chunk != plan.size()) wrong("interleave plan", "it read more chunks than its lines");
    // Its first line with an id one past what 32 bits hold, in each place an id stands: refused.
    std::istringstream again(text);
    std::string first;
    while (std::getline(again, first) && first.empty()) {}
    std::istringstream words(first);
    std::vector<std::string> w;
    for (std::string one; words >> one;) w.push_back(one);
    for (size_t at = 2; at < w.size() && at < 4; ++at) {
        std::string probe;
        for (size_t i = 0; i < w.size(); ++i) probe += (i == at ? std::string("4294967296") : w[i]) + " ";
        probe += "\n";
        FuzzWriteFile(path, probe.data(), probe.size());
        std::vector<InterleaveChunk> read;
        std::string why;
        if (ReadInterleavePlan(path, &read, &why))
            wrong("interleave plan", "an archive-file id of 2^32 is read as " +
                                         std::to_string(at == 2 ? read[0].streamId : read[0].endingHere[0]));
    }
}

void restartInfo(const Folders& f, const uint8_t* data, size_t size) {
    const std::string dir = f.agent + "/RestoreRestart/" + std::to_string(kFleet) + "/" + std::to_string(kJobId);
    FuzzRemoveTree(f.agent + "/RestoreRestart");
    for (const std::string& d :
         {f.agent + "/RestoreRestart", f.agent + "/RestoreRestart/" + std::to_string(kFleet), dir})
        ::mkdir(d.c_str(), 0700);
    FuzzWriteFile(dir + "/RestartInfo", data, size);
    FsRestoreRestart restart;
    if (!restart.init(kFleet, kJobId, nullptr)) return use(restart.initFailure());
    g_sink = g_sink + restart.getRestartFileNum();
    if (const char* name = restart.getRestartFileName()) use(name);
}

void taskFile(const Folders& f, const uint8_t* data, size_t size) {
    FuzzWriteFile(FsrTaskFilePath(kJobId), data, size);
    std::vector<unsigned int> numbered;  // the options read as numbers
    {
        EvTask task(kJobId);
        // The ids the input names (each four bytes of it), and the schedule options of its bytes.
        for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
            unsigned int id = 0;
            memcpy(&id, data + i, 4);
            std::string text;
            std::vector<std::string> texts;
            int number = 0;
            bool flag = false;
            if (task.getOptionString(id, text) == 0) use(text);
            if (task.getOptionString(id, texts, nullptr) == 0) g_sink = g_sink + texts.size();
            const int rc = task.getOptionInt(id, number);
            if (rc == 0) g_sink = g_sink + size_t(number);
            if (task.getOptionString(id, text) == 0) {
                // The model: the whole text is one number (any base strtoll reads) within int.
                char* end = nullptr;
                errno = 0;
                const long long n = std::strtoll(text.c_str(), &end, 0);
                const bool fits = !text.empty() && errno == 0 && *end == 0 && n >= INT_MIN && n <= INT_MAX;
                if (fits != (rc == 0) || (fits && n != number))
                    wrong("task file",
                          "option text \"" + text + "\" read as " + (rc == 0 ? std::to_string(number) : "refused"));
            }
            if (task.getOptionBool(id, flag) == 0) g_sink = g_sink + flag;
            if (task.getScheduleOption(data[i], data[i + 1], text) == 0) use(text);
            if (rc == 0) numbered.push_back(id);
        }
    }
    // Each option read as a number, one past either end of int instead: refused.
    for (unsigned int id : numbered) {
        for (const char* past : {"2147483648", "-2147483649"}) {
            const std::string probe = "option " + std::to_string(id) + " " + past + "\n";
            FuzzWriteFile(FsrTaskFilePath(kJobId), probe.data(), probe.size());
            int number = 0;
            if (EvTask(kJobId).getOptionInt(id, number) == 0)
                wrong("task file", std::string("option text \"") + past + "\" read as " + std::to_string(number));
        }
    }
    if (!numbered.empty()) FuzzWriteFile(FsrTaskFilePath(kJobId), data, size);
    // The task's mapping entries as a mapped restore loads them, then looked up.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/");
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), 0x8, nullptr));
    factory->setMappingFile(f.root + "/no-map-file");
    factory->InitializeForMappedRestores(kJobId);
    for (const char* path : {"/", "/data", "/data/db/x", "/a/b/c"}) {
        std::string to, from = path;
        if (factory->getMappingPath(to, from)) use(to);
    }
}

void configTable(const Folders& f, const uint8_t* data, size_t size) {
    FuzzWriteFile(f.table, data, size);
    std::vector<ConfigRecord> records;
    ConfigTableRead(records);
    std::vector<unsigned long long> ids = {0, 1, 3, 30, 40, 500};
    for (const ConfigRecord& r : records) {
        unsigned long long id = 0;
        if (r.number("id", id) && ids.size() < 16) ids.push_back(id);
        use(r.name);
    }
    for (unsigned long long id : ids) {
        for (const char* kind : {"client", "application", "subclient", "instance", "backupset", "backupjob"}) {
            ConfigRecord r;
            int err = 0;
            if (ConfigTableFind(kind, id, r, err)) use(r.kind);
        }
        ApplicationId app;
        if (ApplicationId::find(kFleet, id, app) == 0) {
            unsigned long long client = 0;
            g_sink = g_sink + app.getClient(client);
            BackupSet set;
            if (app.getBackupSet(set)) {
                std::string name;
                if (set.getBackupSetName(name) == 0) use(name);
                bool silo = false;
                g_sink = g_sink + set.hasSingleInstanceSilo(silo);
            }
            if (auto instance = app.getInstance()) use(instance->getInstanceName());
        }
        std::string version;
        if (DB2Instance(id).getDB2Version(version) == 0) use(version);
        uint32_t catalog = 0;
        g_sink = g_sink + DB2DatabaseBackupSet(id).getCatalogPartitionNumber(catalog);
        std::string dir;
        if (GetSubclientDirAndFiles(kFleet, id, dir) == 0) use(dir);
    }
    HBClient client("client", HBClient::kByName, 0);
    unsigned long long id = 0;
    std::string text;
    bool flag = false;
    int os = 0;
    g_sink = g_sink + client.getClientId(id, nullptr) + client.getShortName(text) + client.getOSId(text) +
             client.getNetworkHostnameMangled(text) + client.isReferenceCopyClient(flag) +
             client.getOperatingSystemId(os) + client.isNASClient(flag) + client.isPersonalWorkstationEnabled(flag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Folders& f = folders();
    CLogWriterInterface::setLogDirectory(f.root);
    FuzzBoundedLog();
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    std::string error;
    switch (data[0] % 8) {
    case 0: {
        const std::string path = f.root + "/index";
        FuzzWriteFile(path, body, length);
        itemIndex(path, body, length);
        break;
    }
    case 1: restartInfo(f, body, length); break;
    case 2: {
        FuzzWriteFile(ArchiveFileTablePath(f.store), body, length);
        std::vector<ArchiveFileTableRow> rows;
        if (!ReadArchiveFileTable(ArchiveFileTablePath(f.store), &rows, &error))
            refusedWithReason("table of archive files", error);
        for (const ArchiveFileTableRow& r : rows) use(r.name);
        break;
    }
    case 3: taskFile(f, body, length); break;
    case 4: configTable(f, body, length); break;
    case 5: {
        FuzzWriteFile(InterleavePlanPath(f.store), body, length);
        std::vector<InterleaveChunk> plan;
        if (ReadInterleavePlan(InterleavePlanPath(f.store), &plan, &error))
            planModel(InterleavePlanPath(f.store), std::string(reinterpret_cast<const char*>(body), length), plan);
        else
            refusedWithReason("interleave plan", error);
        for (const InterleaveChunk& c : plan) g_sink = g_sink + c.endingHere.size() + size_t(c.chunkId);
        break;
    }
    default: {
        const std::string path = f.root + "/results";
        FuzzWriteFile(path, body, length);
        HostResults r;
        ReadHostResultsFile(path, data[0] % 8 == 7, &r);
        for (const std::string& line : r.failures) use(HostPrintable(line));
        for (const std::string& line : r.skips) use(HostPrintable(line));
        break;
    }
    }
    use(error);
    return 0;
}
