// What a job pays in syncs for the promise that a power cut leaves each name its older item or the
// whole new one: a sync only where a cut could lose something. An empty file has nothing to lose
// and takes its name without one; large and sparse files (written by the pipeline thread, not the
// small-file writers) wait for a batch's sync as small files do, instead of paying one each. The
// sync calls (fsync, fdatasync, syncfs) on the destination are counted by the preloaded injector,
// untraced; every restored tree is compared with its source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"

namespace {

class SyncCost : public E2eRestore {
protected:
    // The job's sync calls below dest, as the injector recorded them.
    size_t syncsOfJob(const std::vector<std::string>& args, const std::string& dest, const char* descriptors,
                      ToolRun* run) {
        const std::string record = at("record" + std::to_string(jobId + 1));
        jobAreas.push_back(record);
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env{
            "LD_PRELOAD=" + std::string(FSR_BINARY_DIR) + "/tests/libs/libfsr_fault_inject.so",
            // The injector comes before the sanitizer's runtime in the list of libraries.
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
            "FSR_FAULT_UNDER=" + dest, "FSR_FAULT_NTH=0", "FSR_FAULT_RECORD=" + record};
        if (descriptors) env.insert(env.end(), {"/usr/bin/prlimit", descriptors, "--"});
        env.push_back(E2eToolPath("fsr-restore"));
        const std::vector<std::string> job = restoreArgs(args);
        env.insert(env.end(), job.begin(), job.end());
        *run = E2eRunProgram("/usr/bin/env", env, 600);
        expectBystandersUnchanged();
        size_t syncs = 0;
        std::istringstream in(E2eReadFile(record));
        std::string family;
        for (size_t n = 0; in >> family >> n;)
            if (family == "fsync" || family == "syncfs") syncs += n;
        return syncs;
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

}  // namespace
