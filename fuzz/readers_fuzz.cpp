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
// A crash, leak or sanitizer report is a finding; what a reader answers is not judged, but every
// answer is used, so that a wrong length or a dangling name shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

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

// Keeps a value from being optimised away, so that each answer is read.
volatile size_t g_sink;
void use(const std::string& s) { g_sink = g_sink + s.size() + (s.empty() ? 0 : size_t(s[s.size() - 1])); }

void itemIndex(const std::string& path) {
    uint32_t id = 0;
    std::vector<ArchiveIndexEntry> entries;
    std::string error;
    ReadArchiveIndex(path, &id, &entries, &error);
    use(error);
    ArchiveIndexFile index;
    if (!index.open(path)) return use(index.error());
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
    for (uint64_t off : offsets) {
        std::string at;
        g_sink = g_sink + index.hasOffset(off);
        if (index.pathAt(off, &at)) use(at);
    }
    for (const std::string& p : paths) {
        uint64_t off = 0;
        if (index.offsetOf(p, &off)) g_sink = g_sink + off;
    }
    const uint64_t count = index.count();
    for (uint64_t rank : {uint64_t(0), count / 2, count ? count - 1 : 0, count, count + 1}) {
        uint64_t off = 0;
        std::string at;
        if (index.byOffsetRank(rank, &off, &at)) use(at);
    }
    use(index.error());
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
            if (task.getOptionInt(id, number) == 0) g_sink = g_sink + size_t(number);
            if (task.getOptionBool(id, flag) == 0) g_sink = g_sink + flag;
            if (task.getScheduleOption(data[i], data[i + 1], text) == 0) use(text);
        }
    }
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
        itemIndex(path);
        break;
    }
    case 1: restartInfo(f, body, length); break;
    case 2: {
        FuzzWriteFile(ArchiveFileTablePath(f.store), body, length);
        std::vector<ArchiveFileTableRow> rows;
        ReadArchiveFileTable(ArchiveFileTablePath(f.store), &rows, &error);
        for (const ArchiveFileTableRow& r : rows) use(r.name);
        break;
    }
    case 3: taskFile(f, body, length); break;
    case 4: configTable(f, body, length); break;
    case 5: {
        FuzzWriteFile(InterleavePlanPath(f.store), body, length);
        std::vector<InterleaveChunk> plan;
        ReadInterleavePlan(InterleavePlanPath(f.store), &plan, &error);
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
