// The processors a job may run on: the affinity mask and a control group's CPU quota.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "FsrTempTree.h"
#include "sys/FsrProcessors.h"

namespace {

// One file of a case: rel is its path below the temporary root, content the exact text it gets.
struct File {
    const char* rel;
    const char* content;
};

// A quota is divided by its period and rounded up: 150000/100000 gives 2, and 20000/100000 gives
// 1. Along a path the smallest quota counts, so a at 1 and a/b at max give 1.
TEST(Processors, CgroupQuotaInWholeProcessorsRoundedUpSmallestAlongTheGroupsAncestors) {
    struct Case {
        const char* name;
        std::vector<File> files;  // under the hierarchy root
        const char* cgroups;      // /proc/self/cgroup
        // 0 stands for no limit found, whether the quota is absent, unlimited or unreadable.
        unsigned expected;
    } cases[] = {
        {"unified two", {{"job/cpu.max", "200000 100000\n"}}, "0::/job\n", 2},
        {"unified rounded up", {{"job/cpu.max", "150000 100000\n"}}, "0::/job\n", 2},
        {"unified below one", {{"job/cpu.max", "20000 100000\n"}}, "0::/job\n", 1},
        {"unified none", {{"job/cpu.max", "max 100000\n"}}, "0::/job\n", 0},
        {"parent's quota holds", {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}}, "0::/a/b\n", 1},
        {"smaller child", {{"a/cpu.max", "800000 100000\n"}, {"a/b/cpu.max", "300000 100000\n"}}, "0::/a/b\n", 3},
        {"namespace root", {{"cpu.max", "400000 100000\n"}}, "0::/\n", 4},
        {"unreadable", {{"job/cpu.max", "lots\n"}}, "0::/job\n", 0},
        {"zero period", {{"job/cpu.max", "100000 0\n"}}, "0::/job\n", 0},
        {"climbing out is not followed", {{"cpu.max", "100000 100000\n"}}, "0::/../x\n", 0},
        {"older hierarchy",
         {{"cpu/job/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "3:cpuset:/\n2:cpu:/job\n0::/\n",
         3},
        {"older hierarchy, joint mount",
         {{"cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         "2:cpuacct,cpu:/job\n",
         1},
        {"older hierarchy, no quota",
         {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "2:cpu:/job\n",
         0},
        {"quota of another controller's line ignored",
         {{"cpuacct/job/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         "2:cpuacct:/job\n",
         0},
        {"nothing there", {}, "0::/job\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so no quota file of an earlier one can be found.
        FsrTempTree t;
        for (const auto& f : c.files) {
            std::string rel = f.rel;
            size_t slash = rel.rfind('/');
            // The folder must exist before the file is written: a/b/cpu.max needs a/b, while a
            // bare cpu.max has no slash and lies in the root.
            if (slash != std::string::npos) {
                ASSERT_TRUE(t.mkdirs(rel.substr(0, slash)));
            }
            ASSERT_TRUE(t.writeFile(rel, f.content));
        }
        EXPECT_EQ(c.expected, FsrCgroupCpuLimit(t.root(), c.cgroups));
    }
}

TEST(Processors, AThreadPinnedToOneProcessorCountsOne) {
    unsigned all = FsrAffinityProcessors();
    ASSERT_GE(all, 1u);
    // A control group's quota can only lower the count, so this is no equality.
    EXPECT_LE(FsrUsableProcessors(), all);
    // Pinned on a thread of its own: the mask is the thread's, and the test's other threads keep theirs.
    unsigned pinned = 0, usable = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // The processor the thread runs on is one its mask allows; if it can't be told, processor
        // 0 is tried.
        CPU_SET(static_cast<int>(sched_getcpu() < 0 ? 0 : sched_getcpu()), &one);
        // Pid 0 means the calling thread. A failure leaves both counts at 0, and the checks after
        // the join report it.
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        pinned = FsrAffinityProcessors();
        usable = FsrUsableProcessors();
    }).join();
    EXPECT_EQ(1u, pinned);
    // A quota rounds up to at least 1, so it can't pull this below the mask's count.
    EXPECT_EQ(1u, usable);
}

}  // namespace
