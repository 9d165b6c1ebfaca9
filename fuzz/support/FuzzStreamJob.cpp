#include "FuzzStreamJob.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "ByteOrder.h"
#include "FuzzScratch.h"
#include "config/HBPlatformInfo.h"
#include "net/CHbNetwork.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/FsRestoreArchive.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibParams.h"
#include "sys/FsrProcessExit.h"
#include "threads/FsrClock.h"

namespace {

// A job that has not ended after this long is a hang.
constexpr int kJobLimitSec = 60;
std::atomic<int> g_exitRequests{0};

void onEngineExit(int) { g_exitRequests++; }

// Sentinels in folder: a file and a folder with an owner of their own and an extended attribute,
// and a link to the folder.
void plantSentinels(const std::string& folder) {
    ::mkdir((folder + "/beside").c_str(), 0755);
    std::ofstream(folder + "/sentinel") << "must stay\n";
    std::ofstream(folder + "/beside/sentinel") << "must stay\n";
    ::symlink("beside", (folder + "/link-beside").c_str());
    for (const char* p : {"/sentinel", "/beside", "/beside/sentinel"}) {
        const std::string path = folder + p;
        int rc = ::lchown(path.c_str(), 4321, 4321);
        rc |= ::lsetxattr(path.c_str(), "user.sentinel", "1", 1, 0);
        (void)rc;  // a folder that refuses them still has its other sentinels
    }
}

// Whether a snapshot name is the destination or beneath it (exactly "/dest" or "/dest/...").
bool inDestination(const std::string& name) { return name == "/dest" || name.compare(0, 6, "/dest/") == 0; }

void expectUnchanged(const char* target, const char* where, std::map<std::string, std::string> before,
                     std::map<std::string, std::string> after) {
    for (auto it = after.begin(); it != after.end();) it = inDestination(it->first) ? after.erase(it) : std::next(it);
    for (auto it = before.begin(); it != before.end();)
        it = inDestination(it->first) ? before.erase(it) : std::next(it);
    if (after == before) return;
    fprintf(stderr, "%s: the restore changed something %s:\n", target, where);
    for (const auto& kv : after)
        if (before.count(kv.first) == 0 || before[kv.first] != kv.second)
            fprintf(stderr, "  %s %s (was %s)\n", kv.first.c_str(), kv.second.c_str(),
                    before.count(kv.first) ? before[kv.first].c_str() : "not there");
    for (const auto& kv : before)
        if (after.count(kv.first) == 0) fprintf(stderr, "  %s removed\n", kv.first.c_str());
    abort();
}

}  // namespace

const FuzzJobFolders& FuzzJobScratch(const std::string& settingsExtra) {
    static FuzzJobFolders s = [&] {
        FuzzJobFolders x;
        x.root = FuzzScratchRoot();
        x.state = x.root + "/state";
        x.store = x.state + "/store";
        x.run = x.root + "/run";
        x.dest = x.run + "/dest";
        x.outside = x.root + "/outside";
        ::mkdir(x.outside.c_str(), 0755);
        plantSentinels(x.outside);
        for (const std::string& d : {x.state, x.store, x.state + "/jr", x.state + "/jobs", x.state + "/log"})
            ::mkdir(d.c_str(), 0700);
        std::ofstream(x.state + "/settings")
            << "[Platform]\nsClientName=client\n[FleetClient]\ndJOBRESULTSDIR=" << x.state
            << "/jr\n[Job]\ndJobFilesDir=" << x.state << "/jobs\n"
            << settingsExtra;
        HBPlatformInfo::setSettingsFile(x.state + "/settings");
        FsRestoreArchive::SetDefaultStoreDirectory(x.store);
        FsrSetProcessExitHook(onEngineExit);
        static FsrScopedClockScale fast(0.01);
        return x;
    }();
    return s;
}

void FuzzFreshRun(const FuzzJobFolders& s) {
    FuzzRemoveTree(s.run);
    ::mkdir(s.run.c_str(), 0755);
    ::mkdir(s.dest.c_str(), 0755);
    plantSentinels(s.run);
    for (const std::string& d : {s.state + "/jr", s.state + "/jobs"}) {
        FuzzRemoveTree(d);
        ::mkdir(d.c_str(), 0700);
    }
    FsrResetSkipPreventOverwriteOnce();
    FuzzBoundedLog();
}

bool FuzzWriteArchiveFile(const FuzzJobFolders& s, uint32_t id, const uint8_t* data, size_t size) {
    unsigned char hdr[ARCHIVE_FILE_HEADER_SIZE] = {};
    memcpy(hdr, ARCHIVE_FILE_MAGIC, 8);
    store_be32(hdr + 8, ARCHIVE_FORMAT_VERSION_UNCHECKED);
    store_be32(hdr + 12, id);
    std::string bytes(reinterpret_cast<const char*>(hdr), sizeof hdr);
    bytes.append(reinterpret_cast<const char*>(data), size);
    if (!FuzzWriteFile(ArchiveFilePath(s.store, id), bytes.data(), bytes.size())) return false;
    ArchiveIndexWriter index;
    return index.create(ArchiveIndexPath(s.store, id), id) && index.finish();
}

ControllerScript FuzzJobScript(const FuzzJobFolders& s) {
    static uint64_t jobs = 0;
    ControllerScript script;
    script.jobId = 4711 + ++jobs;
    script.srcClient = script.destClient = "client";
    script.destPath = s.dest;
    script.optionBits = 0x20 | 0x80 | 0x8 | 0x10 | 0x2000000;  // items, ACLs, out of place, strip, sparse
    script.sourcePaths = {{"/", 0}};
    script.store = s.store;
    script.replyTimeoutMs = kJobLimitSec * 1000;
    script.keepItemMessages = false;
    return script;
}

void FuzzRunWatchedJob(const char* target, const FuzzJobFolders& s, const ControllerScript& script, FclRestore* session,
                       const std::function<void()>& release) {
    const std::map<std::string, std::string> before = FuzzSnapshot(s.run);
    const std::map<std::string, std::string> outsideBefore = FuzzSnapshot(s.outside);
    const int exitsBefore = g_exitRequests.load();

    auto ends = CHbNetwork::CreatePair("controller");
    ends.first->SetTimeUnitMs(5);
    ScriptedController controller(ends.second, script);
    controller.start();
    std::atomic<bool> done{false};
    std::thread host([&] {
        if (session->initialize(ends.first.get(), const_cast<char*>("client"), nullptr)) session->receiveRestoreMsgs();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kJobLimitSec);
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "%s: the job did not end within %d s\n", target, kJobLimitSec);
            abort();
        }
        if (controller.done() && controller.outcome() != "completed") ends.first->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    host.join();
    session->finalize();
    release();
    ends.first->Close();
    controller.stop();

    if (g_exitRequests.load() != exitsBefore) {
        fprintf(stderr, "%s: the engine asked to end the process\n", target);
        abort();
    }
    expectUnchanged(target, "beside its destination", before, FuzzSnapshot(s.run));
    expectUnchanged(target, "outside the run folder", outsideBefore, FuzzSnapshot(s.outside));
}
