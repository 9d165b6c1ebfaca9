#include "FuzzStreamJob.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "FsrJobOptions.h"
#include "FuzzScratch.h"
#include "config/HBPlatformInfo.h"
#include "job/FsrJobFiles.h"
#include "net/CHbNetwork.h"
#include "PipelineBuffer.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/Crc32c.h"
#include "pipeline/FsRestoreArchive.h"
#include "session/clRestoreLib.h"
#include "session/clRestoreLibParams.h"
#include "sys/FsrProcessExit.h"
#include "threads/FsrClock.h"

namespace {

// A job that has not ended after this long (real time, the whole job: start-up, the play, the
// session's end and its release) is a hang. FSR_FUZZ_JOB_LIMIT_SEC sets another bound, so that a
// run can show the watchdog at work.
int jobLimitSec() {
    static const int limit = [] {
        const char* v = getenv("FSR_FUZZ_JOB_LIMIT_SEC");
        char* end = nullptr;
        const long n = v && *v ? strtol(v, &end, 10) : -1;
        return n >= 0 && n <= 3600 && *end == '\0' ? int(n) : 60;
    }();
    return limit;
}
std::atomic<int> g_exitRequests{0};

// A thread on real time that ends the run when an armed job outlives its bound. libFuzzer's own
// -timeout cannot see a stall here: it runs on SIGALRM, which the engine ignores for the whole
// process while it receives requests. The abort is a crash to libFuzzer, which then writes the
// input that caused it as an artifact and names it.
class Watchdog {
public:
    static Watchdog& instance() {
        static Watchdog* w = new Watchdog();  // never destroyed: the thread outlives every input
        return *w;
    }
    void arm(const char* target, const char* stage) {
        std::lock_guard<std::mutex> g(m_lock);
        m_target = target;
        m_stage = stage;
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(jobLimitSec());
        m_armed = true;
        m_changed.notify_all();
    }
    // What the job is doing now, for the report; the bound still counts from arm().
    void stage(const char* stage) {
        std::lock_guard<std::mutex> g(m_lock);
        m_stage = stage;
    }
    // A job that ended past its bound stalled too, even where the thread did not see it first.
    void disarm() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_armed && std::chrono::steady_clock::now() >= m_deadline) report();
        m_armed = false;
        m_changed.notify_all();
    }

private:
    Watchdog() {
        std::thread([this] { watch(); }).detach();
    }
    void watch() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            if (!m_armed) {
                m_changed.wait(g);
                continue;
            }
            const auto deadline = m_deadline;
            if (m_changed.wait_until(g, deadline) == std::cv_status::timeout && m_armed && m_deadline == deadline)
                report();
        }
    }
    // Called with the lock held; the abort makes libFuzzer keep the input and name it.
    void report() {
        fprintf(stderr, "%s: the job did not end within %d s (stalled in %s)\n", m_target.c_str(), jobLimitSec(),
                m_stage.c_str());
        abort();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_target, m_stage;
};

// The thread the sessions run on, one for the whole run as a host process keeps its threads: a
// thread started and ended for every job costs more under the address sanitizer (its stacks and
// shadow are mapped and unmapped) than a small job's restore.
class SessionHost {
public:
    static SessionHost& instance() {
        static SessionHost* h = new SessionHost();  // never destroyed: the thread outlives every input
        return *h;
    }
    // Hands the job to the thread; wait() returns once it has ended.
    void run(std::function<void()> job) {
        std::lock_guard<std::mutex> g(m_lock);
        m_job = std::move(job);
        m_ended = false;
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [this] { return m_ended; });
    }

private:
    SessionHost() {
        std::thread([this] { serve(); }).detach();
    }
    void serve() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_changed.wait(g, [this] { return bool(m_job); });
            std::function<void()> job = std::move(m_job);
            m_job = nullptr;
            g.unlock();
            job();
            g.lock();
            m_ended = true;
            m_changed.notify_all();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_ended = true;
};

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

// Whether a snapshot name is name or beneath it (exactly "/dest" or "/dest/...").
bool within(const std::string& name, const std::string& top) {
    return name.compare(0, top.size(), top) == 0 && (name.size() == top.size() || name[top.size()] == '/');
}
// What a job may change: its destination, and in the state folder its results and job files.
bool inDestination(const std::string& name) {
    return within(name, "/dest") || within(name, "/jr") || within(name, "/jobs") || within(name, "/log");
}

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

namespace {
std::string g_settings;   // the settings as made on first use
int g_writerChoice = -1;  // the writer setting written last: 1 for one writer, 0 for the default

// Writes the settings with one small-file writer or with the engine's own number, when that
// changes.
void chooseWriters(const FuzzJobFolders& s, bool one) {
    if (g_writerChoice == int(one)) return;
    g_writerChoice = int(one);
    std::ofstream(s.state + "/settings") << g_settings << (one ? "[Fieldkit]\nnRestoreWriterThreads=1\n" : "");
    HBPlatformInfo::setSettingsFile(s.state + "/settings");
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
        g_settings = "[Platform]\nsClientName=client\n[FleetClient]\ndJOBRESULTSDIR=" + x.state +
                     "/jr\n[Job]\ndJobFilesDir=" + x.state + "/jobs\n" + settingsExtra;
        chooseWriters(x, false);
        FsRestoreArchive::SetDefaultStoreDirectory(x.store);
        FsrSetProcessExitHook(onEngineExit);
        static FsrScopedClockScale fast(0.01);
        return x;
    }();
    return s;
}

void FuzzFreshRun(const FuzzJobFolders& s, size_t inputSize) {
    static const bool planted = [&] {
        ::mkdir(s.run.c_str(), 0755);
        plantSentinels(s.run);
        return true;
    }();
    (void)planted;
    FuzzRemoveTree(s.dest);
    ::mkdir(s.dest.c_str(), 0755);
    chooseWriters(s, inputSize < kFuzzSmallInput);
    for (const std::string& d : {s.state + "/jr", s.state + "/jobs"}) {
        FuzzRemoveTree(d);
        ::mkdir(d.c_str(), 0700);
    }
    FsrResetSkipPreventOverwriteOnce();
    FuzzBoundedLog();
}

bool FuzzWriteArchiveFile(const FuzzJobFolders& s, uint32_t id, const uint8_t* data, size_t size) {
    return FuzzWriteArchiveFileAs(s, id, data, size, FuzzArchiveForm());
}

namespace {

// One record of the current format: type, length, checksum, then the buffer header and payload.
void appendChecked(std::string& out, uint32_t type, const uint8_t* body, size_t bodyLen, uint32_t payloadLen) {
    unsigned char pre[12];
    store_be32(pre, type);
    store_be32(pre + 4, payloadLen);
    store_be32(pre + 8, Crc32cExtend(Crc32c(pre, 8), body, bodyLen));
    out.append(reinterpret_cast<const char*>(pre), sizeof pre);
    out.append(reinterpret_cast<const char*>(body), bodyLen);
}

}  // namespace

bool FuzzIsWholeArchiveFile(const uint8_t* data, size_t size) {
    return size >= sizeof ARCHIVE_FILE_MAGIC && memcmp(data, ARCHIVE_FILE_MAGIC, sizeof ARCHIVE_FILE_MAGIC) == 0;
}

bool FuzzWriteArchiveFileAs(const FuzzJobFolders& s, uint32_t id, const uint8_t* data, size_t size,
                            const FuzzArchiveForm& form) {
    if (FuzzIsWholeArchiveFile(data, size)) {
        if (!FuzzWriteFile(ArchiveFilePath(s.store, id), data, size)) return false;
        ArchiveIndexWriter index;
        return index.create(ArchiveIndexPath(s.store, id), id) && index.finish();
    }
    const uint32_t version = form.checked ? ARCHIVE_FORMAT_VERSION : ARCHIVE_FORMAT_VERSION_UNCHECKED;
    unsigned char hdr[ARCHIVE_FILE_HEADER_SIZE] = {};
    ArchiveWriteFileHeader(hdr, id, 0, version);
    std::string bytes(reinterpret_cast<const char*>(hdr), sizeof hdr);
    if (form.paddingBytes > 0) {
        // A padding record, so that what follows starts deep in the reader's window and runs past it.
        std::vector<uint8_t> pad(ARCHIVE_BUFFER_HEADER_SIZE + form.paddingBytes, 0);
        const auto len = static_cast<uint32_t>(form.paddingBytes);
        store_be32(pad.data() + PL_HDR_PAYLOAD_LENGTH_OFFSET, len);
        store_be32(pad.data() + PL_HDR_STORED_BYTES_OFFSET, len);
        store_be32(pad.data() + PL_HDR_ARCHIVE_FILE_ID_OFFSET, id);
        if (form.checked) {
            appendChecked(bytes, PL_SDM_PADDING, pad.data(), pad.size(), len);
        } else {
            unsigned char pre[8];
            store_be32(pre, PL_SDM_PADDING);
            store_be32(pre + 4, len);
            bytes.append(reinterpret_cast<const char*>(pre), sizeof pre);
            bytes.append(reinterpret_cast<const char*>(pad.data()), pad.size());
        }
    }
    if (!form.checked) {
        bytes.append(reinterpret_cast<const char*>(data), size);
    } else {
        // The input's records (type, length, buffer header, payload) each get their checksum, so
        // that the checked reader takes them past its checksum test; a cut last record stays cut.
        size_t at = 0;
        while (at + 8 + ARCHIVE_BUFFER_HEADER_SIZE <= size) {
            const uint32_t type = load_be32(data + at);
            const uint32_t len = load_be32(data + at + 4);
            const size_t body = ARCHIVE_BUFFER_HEADER_SIZE + len;
            if (len > size - at - 8 - ARCHIVE_BUFFER_HEADER_SIZE) break;
            appendChecked(bytes, type, data + at + 8, body, len);
            at += 8 + body;
        }
        bytes.append(reinterpret_cast<const char*>(data + at), size - at);
    }
    if (!FuzzWriteFile(ArchiveFilePath(s.store, id), bytes.data(), bytes.size())) return false;
    ArchiveIndexWriter index;
    return index.create(ArchiveIndexPath(s.store, id), id) && index.finish();
}

bool FuzzInputAsksSparse(const uint8_t* data, size_t size) { return size == 0 || (data[size - 1] & 1) == 0; }

ControllerScript FuzzJobScript(const FuzzJobFolders& s, const uint8_t* data, size_t size) {
    static uint64_t jobs = 0;
    ControllerScript script;
    script.jobId = 4711 + ++jobs;
    script.srcClient = script.destClient = "client";
    script.destPath = s.dest;
    script.optionBits = 0x20 | 0x80 | 0x8 | 0x10;  // items, ACLs, out of place, strip
    if (FuzzInputAsksSparse(data, size)) script.optionBits |= FSR_OPT_SPARSE;
    script.sourcePaths = {{"/", 0}};
    script.store = s.store;
    // The controller's waits run on the engine's sped-up clock; give them the job's bound in real
    // time and a little more, so that a stalled engine meets the watchdog, not a controller that
    // gives up and lets the job end as if nothing happened.
    script.replyTimeoutMs = int((jobLimitSec() + 5) * 1000 / FsrClock::scale());
    script.keepItemMessages = false;
    // The job's restore options must be readable, as the controller always gives them: without
    // its task file a job goes on with the steps after them (folder times among them) skipped.
    std::ofstream(FsrTaskFilePath(static_cast<long long>(script.jobId))).flush();
    return script;
}

void FuzzRunWatchedJob(const char* target, const FuzzJobFolders& s, const ControllerScript& script, FclRestore* session,
                       const std::function<void()>& release) {
    const std::map<std::string, std::string> before = FuzzSnapshot(s.run, inDestination);
    const std::map<std::string, std::string> outsideBefore = FuzzSnapshot(s.outside, inDestination);
    const std::map<std::string, std::string> stateBefore = FuzzSnapshot(s.state, inDestination);
    const int exitsBefore = g_exitRequests.load();

    Watchdog& watchdog = Watchdog::instance();
    watchdog.arm(target, "the job");
    // The session's end keeps the channel's own time unit: its receive waits for a message (and
    // ends as one comes), and the pause it takes after a quiet wait, which no message cuts short,
    // comes once per quiet unit.
    auto ends = CHbNetwork::CreatePair("controller");
    ScriptedController controller(ends.second, script);
    // The session runs on the host thread and the controller's play on this one: a job starts no
    // thread of the harness's own. The session ends on its own in a job that runs its course; its
    // end closes the connection, which ends a play still waiting for it.
    SessionHost& host = SessionHost::instance();
    host.run([&] {
        if (session->initialize(ends.first.get(), const_cast<char*>("client"), nullptr)) session->receiveRestoreMsgs();
        watchdog.stage("the session's end");
        session->finalize();
        watchdog.stage("the session's release");
        release();
        ends.first->Close();
    });
    controller.runHere();
    // A play cut short leaves the session waiting for requests: the closed connection ends it.
    if (controller.outcome() != "completed") ends.first->Close();
    host.wait();
    controller.stop();
    watchdog.disarm();

    if (g_exitRequests.load() != exitsBefore) {
        fprintf(stderr, "%s: the engine asked to end the process\n", target);
        abort();
    }
    expectUnchanged(target, "beside its destination", before, FuzzSnapshot(s.run, inDestination));
    expectUnchanged(target, "outside the run folder", outsideBefore, FuzzSnapshot(s.outside, inDestination));
    expectUnchanged(target, "in the store or the settings", stateBefore, FuzzSnapshot(s.state, inDestination));
}
