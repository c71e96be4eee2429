// How many processors this process may use: the CPUs of its affinity mask,
// capped by the cgroup v2 CPU quota of its cgroup and of every ancestor.
// The machine's core count alone overstates it in a container or under
// taskset, and every extra worker thread is one more to schedule.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace core {

// Where the limits are read from; tests give fakes.
struct CpuLimitSource {
  // The number of CPUs in the affinity mask; nullopt when it cannot be read.
  std::function<std::optional<size_t>()> affinity;
  // A file's whole text; nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};

// sched_getaffinity and the files under /proc and the cgroup2 mount.
const CpuLimitSource& SystemCpuLimits();

// The CPU quota of one cpu.max text ("max 100000" or "<quota> <period>") in
// whole processors, rounded up; nullopt when there is none or it is malformed.
std::optional<size_t> QuotaProcessors(const std::string& cpu_max);

// The affinity mask's CPUs (the hardware count when the mask cannot be read),
// capped by the smallest quota from the process's cgroup up to the cgroup2
// mount (/proc/self/mountinfo, /proc/self/cgroup); at least 1.
size_t UsableProcessors(const CpuLimitSource& source = SystemCpuLimits());

}  // namespace core
