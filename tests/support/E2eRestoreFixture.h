// Fixture of the end-to-end suites: a scratch folder, trees made with fsr-gentree, archive files
// written with fsr-pack, restores run through fsr-restore and results checked with fsr-compare.
// Every tool runs as a child process; where they cannot start (the cross build) the test skips.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "E2eTools.h"
#include "FsrPrivateMounts.h"
#include "FsrScratch.h"

class E2eRestore : public ::testing::Test {
public:
    // The job counts of small-file writers a fault test runs with: none, and several.
    static constexpr unsigned kWriterCounts[] = {0, 3};

protected:
    FsrTempTree scratch{"/tmp"};  // kept and named when the test fails
    std::string dir;              // scratch folder, two components deep ("/tmp/fsrtest.XXXXXX")
    std::string results;
    std::string resultsIn;  // the folder that holds each job's results folder; empty: the scratch folder
    long long jobId = 0;
    std::vector<std::string> mounts;

    void SetUp() override {
        std::string why;
        if (!E2eToolsRunnable(&why)) GTEST_SKIP() << why;
        dir = scratch.root();
        prepareScratch();
    }
    // What every test finds in its scratch folder: an empty store, the agent's settings and a
    // neighbour tree that every restore must leave as it was.
    void prepareScratch() {
        ASSERT_EQ(0, ::mkdir((dir + "/store").c_str(), 0700));
        writeSettings();
        ASSERT_TRUE(E2ePlantNeighbour(dir + "/neighbour"));
    }
    void TearDown() override {
        // A restore that the test ran but did not check yet (it ended with the test).
        if (bystanders.taken() && !IsSkipped()) expectBystandersUnchanged();
        // Before the tree goes (or is kept): nothing of it stays mounted.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    std::string at(const std::string& rel) const { return dir + "/" + rel; }

    // Device nodes, FIFOs and sockets are made only when the agent's settings say so.
    static constexpr const char* kSettings = "[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\nnRestoreSockets=1\n";
    // The fixture's settings with that many small-file writers.
    void useWriters(unsigned writers) {
        m_writers = static_cast<int>(writers);
        writeSettings();
    }
    static const char* writersTrace(unsigned writers) { return writers ? "with writers" : "without writers"; }
    // The archive files' streams hold once that many items have ended, inside the next item, until
    // the job is stopped (a data mover that stalls): a test stops or kills the job there knowing
    // that it has not ended yet. 0: no hold.
    void holdStreamAfter(unsigned items) {
        m_holdAfter = items;
        writeSettings();
    }
    // Progress reported every that many seconds (0: at every item, where the items the writers
    // hold are recorded first); -1: the engine's own interval.
    void reportProgressEvery(int seconds) {
        m_progressEvery = seconds;
        writeSettings();
    }
    // Waits until the last job's stream holds (its log says so): the moment a test may stop or
    // kill it. False when the job ended first or never got there.
    bool awaitHold(pid_t job) const {
        return E2eAwaitText(results + "/hbcl.log", "The restore head holds the stream", job);
    }
    // The agent's folder in the settings (at "agent"), where a job keeps what outlives it; the
    // folder is the jobs' own area.
    void useAgentFolder() { useAgentFolderAt(at("agent")); }
    // The agent's folder at an absolute path (on the destination's file system, say).
    void useAgentFolderAt(const std::string& path) {
        m_agentFolder = true;
        m_agentDir = path;
        jobAreas.push_back(path);
        writeSettings();
    }
    void writeSettings() {
        std::ofstream out(dir + "/settings", std::ios::trunc);
        out << kSettings;
        if (m_agentFolder) out << "dAGENTDIR=" << (m_agentDir.empty() ? dir + "/agent" : m_agentDir) << "\n";
        if (m_writers >= 0) out << "[Fieldkit]\nnRestoreWriterThreads=" << m_writers << "\n";
        if (m_holdAfter) out << "[Datamover]\nnHoldAfterItems=" << m_holdAfter << "\n";
        if (m_progressEvery >= 0) out << "[GlobalParam]\nUpdateRecoverySec=" << m_progressEvery << "\n";
    }
    int m_writers = -1;  // -1: the engine's own count
    bool m_agentFolder = false;
    std::string m_agentDir;
    unsigned m_holdAfter = 0;
    int m_progressEvery = -1;

    // fsr-gentree KIND at rel, with extra arguments.
    void makeTree(const std::string& kind, const std::string& rel, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{kind, at(rel)};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun r = E2eRun("fsr-gentree", args);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }

    // fsr-pack of the trees (absolute paths) into archive file `id` of the store.
    void pack(const std::vector<std::string>& trees, unsigned id = 1) {
        std::vector<std::string> args{"--store", at("store"), "--archive-id", std::to_string(id)};
        args.insert(args.end(), trees.begin(), trees.end());
        ToolRun r = E2eRun("fsr-pack", args);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }

    // The host's longest wait for one answer of the engine: one only a hang reaches (an answer such
    // as the end of an archive file comes only after all its items, however loaded the machine),
    // and below the bound the test waits for the host itself, so a hang still ends with the
    // host's own account of it.
    static constexpr int kHostAnswerBoundSec = 280;
    // Whether the host's summary says that it gave up waiting for an answer of the engine.
    static bool hostGaveUp(const std::string& out) { return out.find("  controller: no answer") != std::string::npos; }

    // One restore job through fsr-restore; every job gets its own results folder and job id. The
    // destination folder is made first, as an administrator would have it.
    std::vector<std::string> restoreArgs(const std::vector<std::string>& args, bool makeDest = true) {
        for (size_t i = 0; makeDest && i + 1 < args.size(); ++i) {
            std::error_code ec;
            if (args[i] == "--dest") std::filesystem::create_directories(args[i + 1], ec);
        }
        ++jobId;
        results = (resultsIn.empty() ? dir : resultsIn) + "/results-" + std::to_string(jobId);
        std::vector<std::string> all{"--store",       at("store"),   "--results",
                                     results,         "--job-id",    std::to_string(jobId),
                                     "--no-progress", "--timeout",   std::to_string(kHostAnswerBoundSec),
                                     "--settings",    at("settings")};
        all.insert(all.end(), args.begin(), args.end());
        watchBystanders(all);
        return all;
    }

    // Every restore's bystanders (E2eBystanders): the snapshot is taken when its arguments are
    // made, and compared when the job has ended (restore() does it; a test that runs the job
    // itself calls expectBystandersUnchanged, else the end of the test does). Paths the job's
    // settings or tables send it to write (agent folders, metadata, records) are its own too: a
    // test names them in jobAreas, absolute.
    E2eBystanders bystanders;
    std::vector<std::string> jobAreas;
    void watchBystanders(const std::vector<std::string>& all) {
        std::vector<std::string> own = jobAreas, dests, inPlace;
        own.insert(own.end(), {results, results + ".out", results + ".out.err"});
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            const std::string& a = all[i];
            std::string v = all[i + 1];
            while (v.size() > 1 && v.back() == '/') v.pop_back();
            if (a == "--dest") {
                dests.push_back(v);
            } else if (a == "--log" || a == "--sync-lock-dir" || a == "--mount-folder" || a == "--sync-table") {
                own.push_back(v);
            } else if (a == "--map") {
                // Each line maps a quoted source to a quoted destination, where the job writes.
                std::istringstream lines(E2eReadFile(v));
                for (std::string line; std::getline(lines, line);) {
                    std::vector<size_t> quotes;
                    for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1))
                        quotes.push_back(q);
                    if (quotes.size() >= 4) own.push_back(line.substr(quotes[2] + 1, quotes[3] - quotes[2] - 1));
                }
            } else if (a == "--source" || a == "--item") {
                // An in-place restore writes at the archived paths: "<path>[:<strip level>]".
                const size_t colon = v.rfind(':');
                if (colon != std::string::npos && colon + 1 < v.size() &&
                    v.find_first_not_of("0123456789", colon + 1) == std::string::npos)
                    v.erase(colon);
                inPlace.push_back(v);
            }
        }
        own.insert(own.end(), dests.begin(), dests.end());
        if (dests.empty()) own.insert(own.end(), inPlace.begin(), inPlace.end());
        if (bystanders.taken()) {
            bystanders.addOwn(own);
            return;
        }
        bystanders.take(dir, own, {at("neighbour")});
        for (const std::string& d : dests) bystanders.watchFolderItself(d);
    }
    // Nothing around the restores run since the snapshot changed (harnessFiles: what the test's
    // own running of the job wrote, such as a started program's output files).
    void expectBystandersUnchanged(const std::vector<std::string>& harnessFiles = {}) {
        bystanders.addOwn(harnessFiles);
        for (const std::string& c : bystanders.changes()) ADD_FAILURE() << "a restore changed a bystander: " << c;
    }
    ToolRun restore(const std::vector<std::string>& args, bool makeDest = true) {
        ToolRun r = E2eRun("fsr-restore", restoreArgs(args, makeDest), 600);
        expectBystandersUnchanged();
        return r;
    }

    // The times of symbolic links are not compared: the engine gives each link its own, but a
    // link's access time moves whenever it is read (a later job reads a link it finds at an item's
    // name), and the tests' trees are not made with access times that reading leaves alone.
    ToolRun compare(const std::string& source, const std::string& restored,
                    const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--skip", "linktime"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(source);
        args.push_back(restored);
        return E2eRun("fsr-compare", args);
    }

    // The engine's log of the last job (for failure messages).
    std::string lastLog() const { return E2eReadFile(results + "/hbcl.log"); }
    std::map<std::string, int> lastResults() const { return E2eResults(results, jobId); }

    // Every regular file the last job reports as restored below restoredRoot has its source's
    // size and bytes (nothing half-written counts as restored). Answers how many were checked.
    size_t expectRestoredFilesIntact(const std::string& restoredRoot, const std::string& sourceRoot) {
        size_t checked = 0;
        for (const auto& kv : lastResults()) {
            if (!E2eRestoredStatus(kv.second)) continue;
            const std::string& p = kv.first;
            if (p.compare(0, restoredRoot.size(), restoredRoot) != 0) continue;
            const std::string src = sourceRoot + p.substr(restoredRoot.size());
            struct stat s, d;
            if (lstat(src.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
            EXPECT_EQ(0, lstat(p.c_str(), &d)) << p << " reported restored but is not there";
            EXPECT_EQ(s.st_size, d.st_size) << p;
            EXPECT_TRUE(E2eReadFile(src) == E2eReadFile(p)) << p << " differs from its source";
            ++checked;
        }
        return checked;
    }

    // Runs body in a forked child inside a private mount namespace, with a tmpfs laid over the
    // scratch folder (prepared afresh there), so that what the test mounts, and whatever a fault
    // would change there, goes with the child. A test whose job could change the folders above
    // its scratch folder (an in-place restore) lays the tmpfs over such a folder (area, "/tmp")
    // instead: the scratch folder is made again below it. A failed check in the child fails the
    // test; where no such namespace can be made (not root) the test skips.
    void inPrivateMounts(const std::function<void()>& body, const std::string& area = std::string()) {
        std::string why;
        const int rc = FsrRunInPrivateMounts(
            area.empty() ? dir : area,
            [&] {
                std::error_code ec;
                std::filesystem::create_directories(dir, ec);
                ::chmod(dir.c_str(), 0700);
                prepareScratch();
                if (!HasFatalFailure()) body();
                return HasFailure() ? 1 : 0;
            },
            &why);
        if (rc == kFsrNoPrivateMounts) GTEST_SKIP() << why;
        EXPECT_EQ(0, rc) << "a check in the private mount namespace failed (above)";
    }

    // A tmpfs of the size at rel (root only); false when it cannot be mounted.
    bool mountTmpfs(const std::string& rel, const std::string& size) {
        const std::string p = at(rel);
        if (::mkdir(p.c_str(), 0755) != 0) return false;
        if (mount("tmpfs", p.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        mounts.push_back(p);
        return true;
    }
};

// A suite whose tests run once without small-file writers and once with several, each run its own
// test (and ctest entry): `class FooWriters : public E2eWithWriters<Foo> {};`, TEST_P(FooWriters, ...)
// and E2E_WITH_AND_WITHOUT_WRITERS(FooWriters). The settings use the run's writers from the start.
template <class Suite>
class E2eWithWriters : public Suite, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned writers() const { return this->GetParam(); }
    void SetUp() override {
        Suite::SetUp();
        if (!this->IsSkipped() && !this->HasFatalFailure()) this->useWriters(writers());
    }
};
inline std::string E2eWritersName(const ::testing::TestParamInfo<unsigned>& info) {
    return info.param ? std::to_string(info.param) + "Writers" : "NoWriters";
}
#define E2E_WITH_AND_WITHOUT_WRITERS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Each, Suite, ::testing::ValuesIn(E2eRestore::kWriterCounts), E2eWritersName)

// Why a restore failed, for assertion messages.
#define E2E_EXPLAIN(run) (run).out << (run).err << "\n--- engine log ---\n" << lastLog()
