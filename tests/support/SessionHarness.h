// A restore session driven through the controller channel, with settings, logs, job files and an
// archive store in a fresh temporary directory. Buffer handlers that belong to the item intake are
// replaced by recorders, so these tests see the controller-request side alone.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FsrMessages.h"
#include "FsrRecords.h"
#include "FsrScratch.h"
#include "FsrTestWait.h"
#include "PipelineBuffer.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "job/FsrJobFiles.h"
#include "job/RestoreArbiter.h"
#include "net/CHbNetwork.h"
#include "pipeline/FsRestoreArchive.h"
#include "results/StoreResults.h"
#include "threads/FsrClock.h"

namespace harness {

const long long kJobId = 4242;

// How long a test waits for something the session must do before calling it hung.
constexpr std::chrono::seconds kHangBound = kFsrHangBound;

inline std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline uint32_t be32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be32toh(v);
}
inline uint64_t be64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return be64toh(v);
}

// A session whose item-intake handlers record what reached them; the probe reply widens the seek
// window as the intake does (one batch per reply whose lowest flag bit is set), after an optional
// gate that a test holds closed.
class Session : public FclRestore {
public:
    std::mutex lock;
    std::vector<uint32_t> buffers;
    std::vector<std::pair<std::string, int>> recorded;  // path, code
    std::atomic<int> probeReplies{0};
    std::vector<uint64_t> probeTokens;
    std::atomic<int> finalProgress{0};
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool gateOpen = true;

    void note(uint32_t t) {
        std::lock_guard<std::mutex> g(lock);
        buffers.push_back(t);
    }
    void OnBufferPlFsHdr(void*, RKFileHeader*, FSRPreHeader*) override { note(PL_FS_HDR); }
    void OnBufferPlData(void*, int) override { note(PL_DATA); }
    void OnBufferPlFsEof(void*, RKFileHeader*) override { note(PL_FS_EOF); }
    void OnBufferPlFsReadErr(void*) override { note(PL_FS_READ_ERR); }
    void OnBufferPlFSProbeReply(void* buf, int size) override {
        {
            std::unique_lock<std::mutex> g(gateLock);
            gateCv.wait_for(g, kHangBound, [this] { return gateOpen; });
        }
        if (size >= 16) {
            const unsigned char* p = static_cast<const unsigned char*>(buf) + 96;
            // The window first: a test that sees the token sees the window it widened.
            if (be64(p + 8) & 1) m_internal->m_seeksAllowed += m_internal->m_seekMarkerBatch.load();
            std::lock_guard<std::mutex> g(lock);
            probeTokens.push_back(be64(p));
        }
        probeReplies++;
    }
    void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject*, const std::string&) override {
        std::lock_guard<std::mutex> g(lock);
        recorded.emplace_back(path ? path : "", code);
        if (m_storeResults) m_storeResults->setRestoreStatusOnObject(path ? path : "", code == 0 ? 5 : 3, false);
        if (m_rawResultsFile) std::fprintf(m_rawResultsFile, "%s %d\n", path ? path : "", code == 0 ? 5 : 3);
    }
    void updateRestoreProgress(int final) override {
        if (final) finalProgress++;
    }
    void closeGate() {
        std::lock_guard<std::mutex> g(gateLock);
        gateOpen = false;
    }
    void openGate() {
        std::lock_guard<std::mutex> g(gateLock);
        gateOpen = true;
        gateCv.notify_all();
    }
    std::vector<std::pair<std::string, int>> items() {
        std::lock_guard<std::mutex> g(lock);
        return recorded;
    }
    std::vector<uint64_t> tokens() {
        std::lock_guard<std::mutex> g(lock);
        return probeTokens;
    }
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> g(lock);
        return buffers;
    }
    FsRestoreArchive* archive() { return _archive; }
    // Seams of the handlers' state that a whole job would reach only slowly.
    void setArchiveOpen(int v) { m_archiveOpen = v; }
    void setRestartFileNumber(long long n) { m_seek.restartFileNumber = n; }
    void setCurrentMsgLength(size_t n) { m_currentMsgLength = n; }
    void setFailOnSeekFailure(int v) { m_seek.failOnSeekFailure = v; }
    void setProxyDestination(bool v) { m_proxyClientDest = v; }
    const std::map<unsigned long long, std::string>& destDirs() const { return m_destDirsByIndex; }
    FILE* rawResultsFile() const { return m_rawResultsFile; }
    int rawMode() const { return m_rawMode; }
    int receiveStopFlag() const { return m_receiveStop.load(); }
    int processStopFlag() const { return m_processStop.load(); }
};

// The job's folders live in the test's scratch folder, kept when the test failed.
class Fixture : public FsrScratchTest {
protected:
    std::string dir;
    std::unique_ptr<FsrScopedClockScale> scale;
    std::shared_ptr<CHbNetwork> sessionEnd, controller;

    void SetUp() override {
        dir = scratch.root();
        for (const char* sub : {"/jr", "/jobs", "/log", "/store", "/dest"}) ::mkdir((dir + sub).c_str(), 0700);
        writeSettings("");
        CLogWriterInterface::setLogDirectory(dir + "/log");
        FsRestoreArchive::SetDefaultStoreDirectory(dir + "/store");
        scale.reset(new FsrScopedClockScale(clockScale()));
        auto pair = CHbNetwork::CreatePair("controller");
        sessionEnd = pair.first;
        controller = pair.second;
        sessionEnd->SetTimeUnitMs(5);
        controller->SetTimeUnitMs(5);
        FclRestore::suddenExitFlag.store(false);
        RestoreArbiter::setDefaultPolicy(nullptr);
        writeTask("option 0x1 1\n");
    }
    // Real time per nominal time while the test runs.
    virtual double clockScale() const { return 0.01; }
    void TearDown() override {
        RestoreArbiter::setDefaultPolicy(nullptr);
        HBPlatformInfo::setSettingsFile("");
        CLogWriterInterface::setLogDirectory("");
    }
    void writeSettings(const std::string& extra) {
        std::ofstream(dir + "/settings") << "[Platform]\nsClientName=client1\n[FleetClient]\ndJOBRESULTSDIR=" << dir
                                         << "/jr\n[Job]\ndJobFilesDir=" << dir << "/jobs\n"
                                         << extra;
        HBPlatformInfo::setSettingsFile(dir + "/settings");
    }
    void writeTask(const std::string& text) { std::ofstream(FsrTaskFilePath(kJobId)) << text; }

    void send(uint64_t type, const void* rec = nullptr, uint32_t len = 0) {
        hbsDatabuf b(const_cast<void*>(rec), len);
        bool to = false;
        ASSERT_EQ(0, controller->SendXDRMessage(type, rec ? &b : nullptr, 0, -1, &to));
    }
    void sendInit(uint64_t appType = 29, const char* options = nullptr, const char* dest = "client1") {
        FSRInitData d;
        d.appType = appType;
        d.jobId = kJobId;
        d.fleetNumber = 2;
        d.numFilesToRestore = 3;
        char src[] = "client1";
        d.srcClientName = src;
        d.destClientName = const_cast<char*>(dest);
        char sub[] = "default";
        d.subclientName = sub;
        d.options = const_cast<char*>(options);
        send(FSR_MSG_INIT_DATA, &d, sizeof(d));
    }
    // Starts a session for one job (init data answered).
    void start(Session& s, uint64_t appType = 29, const char* options = nullptr, const char* dest = "client1") {
        sendInit(appType, options, dest);
        ASSERT_TRUE(s.initialize(sessionEnd.get(), const_cast<char*>("client1"), nullptr));
        replies(20);
    }
    void sendParams(uint64_t options, uint64_t numSrcPaths, const char* dest) {
        FSRSetParams p;
        p.options = options;
        p.numSrcPaths = numSrcPaths;
        p.destPath = const_cast<char*>(dest);
        send(FSR_MSG_SET_PARAMS, &p, sizeof(p));
    }
    void sendSrcPath(uint64_t index, const char* path, uint64_t strip = 0) {
        FSRSrcPath sp(index, strip, const_cast<char*>(path));
        send(FSR_MSG_SRC_PATH, &sp, sizeof(sp));
    }
    // The replies that reach the controller while none is more than `units` time units apart
    // (nominal time: at the test clock's scale, a fraction of a millisecond). Only for replies
    // already sent when it is called; replies a session thread sends are waited for with
    // awaitReplies.
    std::vector<uint64_t> replies(int units = 0) {
        std::vector<uint64_t> out;
        for (;;) {
            char block[256] = {};
            hbsDatabuf_v2 buf(block, sizeof(block));
            uint64_t t = 0;
            bool to = false;
            if (controller->ReceiveXDRMessage(nullptr, &t, &buf, 0, units, &to) != 0) break;
            out.push_back(t);
            controller->FreeReceivedMessage(t, &buf);
        }
        return out;
    }
    // The replies received until every one of `wanted` is among them (or the hang bound passed),
    // and those that came with them.
    std::vector<uint64_t> awaitReplies(const std::vector<uint64_t>& wanted) {
        std::vector<uint64_t> out;
        auto complete = [&] {
            for (uint64_t w : wanted)
                if (!contains(out, w)) return false;
            return true;
        };
        // Each receive waits for the next reply; a watchdog wakes the last one at the hang bound.
        std::mutex doneLock;
        std::condition_variable doneCv;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> g(doneLock);
            if (!doneCv.wait_for(g, kHangBound, [&] { return done; })) controller->WakeReceiver();
        });
        while (!complete()) {
            char block[256] = {};
            hbsDatabuf_v2 buf(block, sizeof(block));
            uint64_t t = 0;
            bool to = false;
            if (controller->ReceiveXDRMessage(nullptr, &t, &buf, 0, -1, &to) != 0) break;
            out.push_back(t);
            controller->FreeReceivedMessage(t, &buf);
        }
        {
            std::lock_guard<std::mutex> g(doneLock);
            done = true;
        }
        doneCv.notify_all();
        watchdog.join();
        for (uint64_t t : replies(0)) out.push_back(t);
        return out;
    }
    // Waits until the job's log satisfies holds, checking it after every change of the log folder;
    // false when it still does not after the hang bound.
    bool awaitLog(const std::function<bool(const std::string& log)>& holds) {
        FsrFolderWatch logs({dir + "/log"});
        return logs.until([&] { return holds(log()); });
    }
    bool awaitLog(const std::string& line) {
        return awaitLog([&](const std::string& text) { return has(text, line); });
    }
    // Polls cond until it holds; false only when it still does not after the hang bound. For the
    // engine's state that no event reports (counters, flags, what the restore head counted);
    // replies and log lines are waited for with awaitReplies and awaitLog.
    template <class F>
    bool eventually(F cond) {
        const auto end = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    std::string log() { return readFile(dir + "/log/hbcl.log"); }
    std::string jobFile() { return readFile(FsrJobFilePath(kJobId)); }
    std::string resultsDir() { return dir + "/jr/HB_JobResults/2/0/" + std::to_string(kJobId); }
    static bool contains(const std::vector<uint64_t>& v, uint64_t t) {
        return std::find(v.begin(), v.end(), t) != v.end();
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

}  // namespace harness
