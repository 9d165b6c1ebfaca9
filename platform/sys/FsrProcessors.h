// How many processors this process may really run on: the affinity mask, cut down by a CPU quota
// of its control group where one is set. hardware_concurrency() counts the machine's processors,
// so a job pinned to two of them (taskset, a container's cpuset or quota) would start threads that
// only wait for each other.
#pragma once

#include <string>

// The processors of the affinity mask, at most the control group's quota (rounded up); at least 1.
unsigned FsrUsableProcessors();

// The parts, for tests: the smallest quota, in whole processors rounded up, along the control
// group of /proc/self/cgroup text `cgroups` and its ancestors under `root` (normally
// /sys/fs/cgroup): cpu.max ("QUOTA PERIOD" or "max PERIOD") on the unified hierarchy,
// cpu.cfs_quota_us and cpu.cfs_period_us under cpu/ or cpu,cpuacct/ on the older one. 0 when no
// quota is set or nothing can be read.
unsigned FsrCgroupCpuLimit(const std::string& root, const std::string& cgroups);

// The processors in this thread's affinity mask; 0 when it cannot be read.
unsigned FsrAffinityProcessors();
