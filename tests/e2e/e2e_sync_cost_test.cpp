// What a job pays in syncs for the promise that a power cut leaves each name its older item or the
// whole new one: a sync only where a cut could lose something. An empty file has nothing to lose
// and takes its name without one; large and sparse files (written by the pipeline thread, not the
// small-file writers) wait for a batch's sync as small files do, instead of paying one each. The
// sync calls (fsync, fdatasync, syncfs) on the destination are counted by the preloaded injector,
// untraced; every restored tree is compared with its source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

class SyncCost : public E2eRestore {
protected:
    // The families of calls the job made below dest, with their counts, as the injector recorded
    // them; fault: the injector's settings of a fault to inject (by default it only counts).
    std::map<std::string, size_t> callsOfJob(const std::vector<std::string>& args, const std::string& dest,
                                             const char* descriptors, ToolRun* run,
                                             const std::vector<std::string>& fault = {"FSR_FAULT_NTH=0"}) {
        const std::string record = at("record" + std::to_string(jobId + 1));
        jobAreas.push_back(record);
        std::vector<std::string> env = E2eWithInjector({"FSR_FAULT_UNDER=" + dest, "FSR_FAULT_RECORD=" + record});
        if (!threadsFile.empty()) env.push_back("FSR_FAULT_THREADS=" + threadsFile);
        env.insert(env.end(), fault.begin(), fault.end());
        if (descriptors) env.insert(env.end(), {"/usr/bin/prlimit", descriptors, "--"});
        env.push_back(E2eToolPath("fsr-restore"));
        const std::vector<std::string> job = restoreArgs(args);
        env.insert(env.end(), job.begin(), job.end());
        *run = E2eRunProgram("/usr/bin/env", env, 600);
        expectBystandersUnchanged();
        std::map<std::string, size_t> calls;
        std::istringstream in(E2eReadFile(record));
        std::string family;
        for (size_t n = 0; in >> family >> n;) calls[family] += n;
        return calls;
    }
    // Where set, the injector writes there how many threads called each family below dest.
    std::string threadsFile;
    // The looks below the destination that the trees "long" and "short" (deep chains, packed) cost
    // in one job each into a new folder named after prefix, each restored tree compared with its
    // source: [0] the short one's, [1] the long one's.
    std::array<size_t, 2> looksOfChains(const std::string& prefix, int& n) {
        std::array<size_t, 2> looks = {};
        for (const char* tree : {"short", "long"}) {
            const std::string out = at(prefix + std::to_string(n++));
            EXPECT_EQ(0, ::mkdir(out.c_str(), 0755));
            ToolRun r;
            std::map<std::string, size_t> calls =
                callsOfJob({"--dest", out, "--source", at(tree) + ":2"}, out, nullptr, &r);
            EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
            looks[tree[0] == 'l'] = calls["look"];
            ToolRun c = compare(at(tree), out + "/" + tree, {"--skip", "blocks,atime"});
            EXPECT_EQ(0, c.status) << c.out << c.err;
        }
        return looks;
    }
    // The job's sync calls below dest (fsync counts fdatasync too).
    size_t syncsOfJob(const std::vector<std::string>& args, const std::string& dest, const char* descriptors,
                      ToolRun* run) {
        std::map<std::string, size_t> calls = callsOfJob(args, dest, descriptors, run);
        return calls["fsync"] + calls["syncfs"];
    }
};

TEST_F(SyncCost, EmptyFilesPayNoSyncAndLargeOrSparseFilesShareABatchSync) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    makeTree("empty", "empty", {"--files", "600"});
    // Larger than a writer's item: the pipeline thread writes each.
    makeTree("large", "large", {"--files", "8", "--size", std::to_string(2u << 20)});
    // 1 MiB of data, then a hole to the end: the length is set after the data.
    makeTree("sparse", "sparse", {"--files", "8", "--size", std::to_string(2u << 20)});
    pack({at("empty"), at("large"), at("sparse")});
    struct Row {
        const char* what;
        const char* tree;
        bool overOlder;
        unsigned writers;
        size_t mostSyncs;  // the end's flush of the destination, and for batches fewer than one a file
    } rows[] = {
        {"empty files", "empty", false, 3, 1},
        {"empty files over older ones", "empty", true, 3, 1},
        {"empty files, no writer threads", "empty", false, 0, 1},
        {"large files", "large", false, 3, 7},
        {"large files over older ones", "large", true, 3, 7},
        {"large files, no writer threads", "large", false, 0, 7},
        {"sparse files", "sparse", false, 3, 7},
        {"sparse files over older ones, no writer threads", "sparse", true, 0, 7},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        useWriters(row.writers);
        const std::string out = at("out" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        if (row.overOlder) {
            ASSERT_EQ(0, E2eRunProgram("/bin/cp", {"-a", at(row.tree), out + "/" + row.tree}).status);
            ASSERT_EQ(0, E2eRunProgram("/usr/bin/find",
                                       {out + "/" + row.tree, "-exec", "touch", "-h", "-d", "@1000", "{}", "+"})
                             .status);
        }
        // Few descriptors: the small-file writers' batches are small (every empty file held for
        // one would show as many syncs).
        ToolRun r;
        const size_t syncs =
            syncsOfJob({"--dest", out, "--source", at(row.tree) + ":2", "--sparse"}, out, "--nofile=256", &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_GE(syncs, 1u) << "the job's end did not flush the destination";
        EXPECT_LE(syncs, row.mostSyncs) << "files paid syncs of their own";
        ToolRun c = compare(at(row.tree), out + "/" + row.tree, {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// The items the writers hold when the archive file ends are made durable by one batch's sync, even
// where the writers were still writing some of them as the end came: the job pays that sync and the
// end's flush of the destination, not a sync for the items written by then and another for the
// rest. A deep chain of folders (each file's name waits in a folder of its own) and a flat folder of
// small files; no progress report in between (its count waits for the held items too).
TEST_F(SyncCost, TheItemsHeldAtTheArchiveFilesEndShareOneBatchSync) {
    makeTree("deep", "deep", {"--files", "60"});
    makeTree("small", "small", {"--files", "300", "--size", "2048"});
    pack({at("deep"), at("small")});
    reportProgressEvery(3600);
    int n = 0;
    for (const char* tree : {"deep", "small"}) {
        SCOPED_TRACE(tree);
        useWriters(3);
        const std::string out = at("batch" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        ToolRun r;
        const auto started = std::chrono::steady_clock::now();
        std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at(tree) + ":2"}, out, nullptr, &r);
        // A batch whose oldest item has waited a second is synced then, whatever its size: a job
        // that a slow build stretches past a second may pay one such sync a second besides.
        const auto seconds = static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(0u, calls["fsync"]) << "files paid syncs of their own";
        EXPECT_GE(calls["syncfs"], 2u) << "the held items took no batch's sync, or the end did not flush";
        EXPECT_LE(calls["syncfs"], 2u + seconds)
            << "the held items took more than one batch's sync (the job ran " << seconds << " s)";
        ToolRun c = compare(at(tree), out + "/" + tree, {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// A one-file job's file is synced by itself as it takes its name (its data and one journal commit),
// not by a syncfs that would also write back everything else waiting on the file system, other
// programs' data too: the job pays the file's own sync and the end's flush of the destination, with
// and without the small-file writers, and with the agent's folder set (the folder record's writes
// for the file's folder made durable by the record's own sync beside the file's, outside the
// destination). When that sync fails, the file takes no name and is not reported restored.
TEST_F(SyncCost, AOneFileJobSyncsItsFileByItselfBeforeItsName) {
    makeTree("small", "one", {"--files", "1"});
    pack({at("one")});
    std::string file;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("one")))
        if (e.is_regular_file()) file = e.path().string().substr(at("").size());
    ASSERT_FALSE(file.empty());
    const struct Row {
        unsigned writers;
        bool record;  // the agent's folder set: the job keeps its folder record
    } rows[] = {{3, false}, {0, false}, {3, true}, {0, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(writersTrace(row.writers)) + (row.record ? ", folder record" : ""));
        if (row.record) useAgentFolder();
        useWriters(row.writers);
        const std::string out = at("alone" + std::to_string(n)), cut = at("cut" + std::to_string(n));
        const std::string report = at("report" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(cut.c_str(), 0755));
        ToolRun r;
        std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at("one") + ":2"}, out, nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(1u, calls["fsync"]) << "the file's data was not synced by itself";
        EXPECT_EQ(1u, calls["syncfs"]) << "a whole file system was synced for one file, or the end did not flush";
        // Without writers the job starts the engine's process and pipeline threads and the host's
        // play, which watches the job too (stop signals, progress): a thread costs the job far more
        // than its one file's own work.
        if (row.writers == 0) {
            EXPECT_LE(calls["thread-start"], 3u) << "the job started threads beside the engine's two and the play";
        }
        ToolRun c = compare(at("one"), out + "/one", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;

        jobAreas.push_back(report);
        callsOfJob({"--dest", cut, "--source", at("one") + ":2"}, cut, nullptr, &r,
                   {"FSR_FAULT_CALL=fsync", "FSR_FAULT_NTH=1", "FSR_FAULT_ERRNO=5", "FSR_FAULT_REPORT=" + report});
        ASSERT_NE(std::string::npos, E2eReadFile(report).find("injected 1")) << "the file's own sync never came";
        EXPECT_NE(0, r.status) << "a job whose one file failed ended as a success\n" << E2E_EXPLAIN(r);
        struct stat st;
        EXPECT_NE(0, ::lstat((cut + "/" + file).c_str(), &st)) << "the file took its name without its data synced";
        EXPECT_EQ(0u, expectRestoredFilesIntact(cut, at(""))) << "a file whose sync failed is reported restored";
    }
}

// The job's results folder is walked from "/" once through trusted folders, its missing folders
// made as the walk reaches them, and held: the results file and the restart marker are each one
// open in it, with no walk of their own and no make of each folder by name first. What the job looks
// at below the results root: each of the three folders of its results (fleet, 0, job id) as the
// walk opens it, the results file and the marker as each is made, and the host's read of the file
// (a second walk to the marker would look at the three folders again, and a make by name first at
// the last one). With and without the agent's folder set.
TEST_F(SyncCost, TheResultsFolderIsWalkedOnceAndHeld) {
    makeTree("small", "one", {"--files", "1"});
    pack({at("one")});
    int n = 0;
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "folder record kept" : "no folder record");
        if (record) useAgentFolder();
        const std::string out = at("held-results" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        // The folder restoreArgs gives the next job's results.
        const std::string root = (resultsIn.empty() ? dir : resultsIn) + "/results-" + std::to_string(jobId + 1);
        ToolRun r;
        std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at("one") + ":2"}, root + "/HB_JobResults", nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ASSERT_EQ(root, results);
        std::vector<std::string> made;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/HB_JobResults"))
            if (e.is_regular_file()) made.push_back(e.path().filename().string());
        std::sort(made.begin(), made.end());
        EXPECT_EQ((std::vector<std::string>{"RestoreResults.txt", "SkipPreventOverwriteOnRestart"}), made);
        EXPECT_LE(calls["look"], 8u) << "the results folder was walked or looked at again for a file made there";
        EXPECT_GE(calls["look"], 3u) << "the injector counted no looks: was it loaded?";
        ToolRun c = compare(at("one"), out + "/one", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// The settings a step of the job's start and end reads together (the session's own parts as it is
// made, the agent's folder, a job-control line, the archive file's hold, the writers' count) share
// one look at the settings file, not one for each object and each value. What a one-file job pays in
// looks at its settings file, the host's and its three items' included, with and without the
// agent's folder set; it was 40 with a look for each.
TEST_F(SyncCost, TheStepsOfTheJobsStartAndEndLookAtTheSettingsOnceEach) {
    constexpr size_t kLooks = 30;
    makeTree("small", "one", {"--files", "1"});
    pack({at("one")});
    int n = 0;
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "folder record kept" : "no folder record");
        if (record) useAgentFolder();
        const std::string out = at("settings-looks" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        // The settings file the host writes into the next job's results folder.
        const std::string settings =
            (resultsIn.empty() ? dir : resultsIn) + "/results-" + std::to_string(jobId + 1) + "/settings";
        ToolRun r;
        std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at("one") + ":2"}, settings, nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        ASSERT_EQ(settings, results + "/settings");
        ASSERT_GT(calls["look"], 3u) << "the injector counted no looks at the settings: was it loaded?";
        EXPECT_LE(calls["look"], kLooks) << "a step of the job looked at the settings file for each value it read";
        ToolRun c = compare(at("one"), out + "/one", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

// The job-control lines of a job (its registration, its start, its end) go to its job file in the
// job-files folder the host made: the folder that is there is not made again for each line (a
// make that finds it there), and the lines are all in the file.
TEST_F(SyncCost, AJobControlLineMakesNoFolderThatIsThere) {
    makeTree("small", "one", {"--files", "1"});
    pack({at("one")});
    const std::string out = at("job-lines");
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
    // The job-files folder the host gives the next job.
    const std::string jobs = (resultsIn.empty() ? dir : resultsIn) + "/results-" + std::to_string(jobId + 1) + "/jobs";
    ToolRun r;
    std::map<std::string, size_t> calls = callsOfJob({"--dest", out, "--source", at("one") + ":2"}, jobs, nullptr, &r);
    ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
    ASSERT_EQ(jobs, results + "/jobs");
    ASSERT_GT(calls["open-creat"] + calls["open-plain"], 0u)
        << "the injector counted no opens of job files: was it loaded?";
    EXPECT_EQ(0u, calls["mkdir"]) << "a job-control line made the job-files folder that was there";
    const std::string lines = E2eReadFile(jobs + "/" + std::to_string(jobId) + ".job");
    EXPECT_NE(std::string::npos, lines.find("FINISHED")) << lines;
}

// What the pipeline thread pays per folder it makes: the new folder, confirmed at its name by its
// make, is opened once right after (and checked to be the folder made), and that one descriptor
// takes its owner and its mode, its entry and ACL in the folder record, and is the folder its items
// go into: one open a folder, not one for its owner and mode, one for its items and one for its
// record. With the agent's folder set (the folder record kept, as deployed), its entry and what it
// is left as go to the record in one write: three writes a folder (its entry as made, its entry as
// restored, and its settling once the job enters the next folder), not four. A deep chain of
// folders, with and without the small-file writers.
TEST_F(SyncCost, ANewFolderIsHeldOnceForItsOwnerAndItsMode) {
    constexpr size_t kLevels = 60;
    makeTree("deep", "deep", {"--files", std::to_string(kLevels)});
    pack({at("deep")});
    struct Row {
        unsigned writers;
        bool record;
    } rows[] = {{3, false}, {0, false}, {3, true}, {0, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(writersTrace(row.writers)) + (row.record ? ", folder record kept" : ""));
        useWriters(row.writers);
        if (row.record && !m_agentFolder) useAgentFolder();
        const std::string out = at("held" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        ToolRun r;
        std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at("deep") + ":2"}, out, nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        const size_t folders = calls["mkdir"];
        ASSERT_GE(folders, kLevels) << "the folders were not made by the job";
        EXPECT_LE(calls["open-plain"], folders + 2)
            << "a new folder was opened again after its make (for its owner and mode, its items or its record)";
        EXPECT_EQ(calls["chown"], folders);
        EXPECT_EQ(calls["chmod"], folders);
        ToolRun c = compare(at("deep"), out + "/deep", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
        if (!row.record) continue;
        // The same job again, its writes to the record counted.
        const std::string again = at("held" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(again.c_str(), 0755));
        calls = callsOfJob({"--dest", again, "--source", at("deep") + ":2"}, at("agent"), nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_GE(calls["write"], 2 * folders) << "the folders were not on the record";
        EXPECT_LE(calls["write"], 3 * folders + 8) << "a new folder's entry and what it is left as took two writes";
    }
}

// What the pipeline thread looks at per folder it makes, where the job holds no answer yet: the new
// folder is held from its make on (opened once at its staged name), so that its time, identity,
// owner and mode go through that one descriptor; the folder it is made in is known by the identity
// its kept handle holds; a folder held as a folder is no link to look for before its mode is set;
// and one made where no ACL is inherited, and given none by its item, goes to the folder record
// without a read of its ACL (without the agent's folder there is no record, and neither its ACL nor
// where it stands is looked at). Left a level (a folder and its three files): the existence check
// at the folder's name, the look at its descriptor that tells the folder made, the look that
// confirms it at its name once named, its look at its close, and one at each file's descriptor.
// Two deep chains, with and without the small-file writers and the folder record.
TEST_F(SyncCost, ANewFolderIsLookedAtOnlyWhereTheJobHoldsNoAnswer) {
    constexpr size_t kShort = 20, kLong = 60;
    constexpr size_t kLooksPerLevel = 8;
    makeTree("deep", "short", {"--files", std::to_string(kShort), "--size", "2048"});
    makeTree("deep", "long", {"--files", std::to_string(kLong), "--size", "2048"});
    pack({at("short"), at("long")});
    struct Row {
        unsigned writers;
        bool record;
    } rows[] = {{3, false}, {0, false}, {3, true}, {0, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(writersTrace(row.writers)) + (row.record ? ", folder record kept" : ""));
        useWriters(row.writers);
        if (row.record && !m_agentFolder) useAgentFolder();
        const std::array<size_t, 2> looks = looksOfChains("looked", n);
        if (HasFailure()) return;
        ASSERT_GT(looks[1], looks[0]) << "the injector counted no looks: was it loaded?";
        // A batch synced by its time bound in a slow run looks at each file system it is on once.
        EXPECT_LE(looks[1] - looks[0], kLooksPerLevel * (kLong - kShort) + 8)
            << "a new folder was looked at for what the job knew (" << looks[0] << " looks for " << kShort
            << " levels, " << looks[1] << " for " << kLong << ")";
    }
}

// What the job's end pays in looks at what it restored: the batch's sync is told the file systems
// of its held files by what the job learnt as it made them (not by a look at each file after the
// sync), and a folder kept since it was made gets its times through that descriptor without a look
// at it first. Two deep chains of folders, three files in each, with the agent's folder set as
// deployed: each further level (a folder and its three files) costs a bounded number of looks below
// the destination, with and without the small-file writers. Every look of the job's steps per item
// is counted (its walk, its checks at the name, its owner and mode, the folder record's marks);
// the bound leaves room for none beyond them.
TEST_F(SyncCost, TheEndLooksAgainAtNoHeldFileAndNoKeptFolder) {
    constexpr size_t kShort = 20, kLong = 60;
    // What a level (a folder and its three files) costs in looks as the job makes and checks them;
    // the end adds none (it added one a held file and one a kept folder).
    constexpr size_t kLooksPerLevel = 16;
    makeTree("deep", "short", {"--files", std::to_string(kShort), "--size", "2048"});
    makeTree("deep", "long", {"--files", std::to_string(kLong), "--size", "2048"});
    pack({at("short"), at("long")});
    useAgentFolder();
    int n = 0;
    for (const unsigned writers : {3u, 0u}) {
        SCOPED_TRACE(writersTrace(writers));
        useWriters(writers);
        const std::array<size_t, 2> looks = looksOfChains("looks", n);
        if (HasFailure()) return;
        ASSERT_GT(looks[1], looks[0]) << "the injector counted no looks: was it loaded?";
        // A batch synced by its time bound in a slow run looks at each file system it is on once:
        // a few such looks, not one a level.
        EXPECT_LE(looks[1] - looks[0], kLooksPerLevel * (kLong - kShort) + 8)
            << "the end looked again at held files or kept folders (" << looks[0] << " looks for " << kShort
            << " levels, " << looks[1] << " for " << kLong << ")";
    }
}

// At a barrier (here the archive file's end) the pipeline thread records every held item before it
// goes on: the files of the batch that take free names take them on that thread, in their turn,
// rather than each handed to a writer and waited for (a wake-up on either side, and the writers
// contending for the folder record's marks). A deep chain of new folders, three small files in
// each, with the writers, as deployed (the agent's folder set) and without the folder record: every
// name below the destination is given by one thread, and the tree is whole.
TEST_F(SyncCost, HeldFilesTakeFreeNamesOnOneThreadAtABarrier) {
    constexpr size_t kLevels = 40;
    makeTree("deep", "deep", {"--files", std::to_string(kLevels), "--size", "2048"});
    pack({at("deep")});
    useWriters(3);
    int n = 0;
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "folder record kept" : "no folder record");
        if (record) useAgentFolder();
        const std::string out = at("names" + std::to_string(n++));
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        threadsFile = at("threads" + std::to_string(n));
        jobAreas.push_back(threadsFile);
        ToolRun r;
        const std::map<std::string, size_t> calls =
            callsOfJob({"--dest", out, "--source", at("deep") + ":2"}, out, nullptr, &r);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        std::map<std::string, size_t> threads;
        std::istringstream in(E2eReadFile(threadsFile));
        std::string family;
        for (size_t k = 0; in >> family >> k;) threads[family] = k;
        threadsFile.clear();
        ASSERT_GE(calls.count("link") ? calls.at("link") : 0, 3 * kLevels)
            << "the files did not take their names by a link";
        EXPECT_EQ(1u, threads["link"]) << "the held files' names were given on " << threads["link"] << " threads";
        // The files were written on several threads all the same (the writers, and this thread
        // where it took one nobody had started).
        EXPECT_GE(threads["write"], 2u) << "the writers wrote no file";
        ToolRun c = compare(at("deep"), out + "/deep", {"--skip", "blocks,atime"});
        EXPECT_EQ(0, c.status) << c.out << c.err;
    }
}

}  // namespace
