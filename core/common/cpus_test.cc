/*
 * Runs UsableProcessors against made-up machines and once against the real one. Fake turns an
 * affinity count and a map from path to contents into a CpuLimitSource, so a case describes the
 * mask, the mounts and the cgroup quotas without touching the host. The table case by case expects
 * the smaller of the mask and the quota, and at least one processor. The last test uses the
 * default source and so depends on the machine it runs on.
 */
#include "core/common/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace core {
namespace {

// A machine described by its affinity count and a few files.
CpuLimitSource Fake(std::optional<size_t> affinity, std::map<std::string, std::string> files) {
  // The members are filled by position, the affinity reader first and the file reader second, so
  // the order here must follow the struct. The map is moved into the second closure, which keeps
  // the files alive for as long as the source is.
  return CpuLimitSource{
      [affinity] { return affinity; },
      [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        // A path the case does not list reads as a missing file, so an empty map is a machine
        // without any cgroup files.
        if (it == files.end()) return std::nullopt;
        return it->second;
      },
  };
}

// The second line mounts cgroup2 at /sys/fs/cgroup with "/" as its root, so a process in
// /app.slice/quorl.service finds its quota under /sys/fs/cgroup/app.slice/quorl.service. The ext4
// line is there to be passed over.
const std::string kMountInfo =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(UsableProcessors, AffinityAndQuota) {
  struct Case {
    std::string name;
    std::optional<size_t> affinity;
    std::map<std::string, std::string> files;
    // Zero is a marker and not an expected count: the loop below then asks only for at least one.
    size_t want;
  };
  const std::map<std::string, std::string> in_slice = {
      {"/proc/self/mountinfo", kMountInfo},
      {"/proc/self/cgroup", "0::/app.slice/quorl.service\n"},
  };
  // Lays the extra files over a copy of in_slice, so cases do not affect each other; a path
  // present in both takes the extra contents.
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> m = in_slice;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // A cpu.max line is a quota and a period, and their ratio is the number of processors: 150000
  // over 100000 is 1.5 and is expected as 2, 1000 over 100000 is 0.01 and is expected as 1. With 4
  // on the process's own cgroup and 3 on its parent, a mask of 8 comes down to 3.
  const std::vector<Case> cases = {
      {"mask only, no cgroup files", 2, {}, 2},
      {"mask, no quota anywhere", 6,
       with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "max 100000\n"},
             {"/sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}}),
       6},
      {"quota of the process's cgroup caps the mask", 8,
       with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "200000 100000\n"}}), 2},
      {"a fractional quota rounds up", 8, with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "150000 100000\n"}}),
       2},
      {"an ancestor's smaller quota wins", 8,
       with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "400000 100000\n"},
             {"/sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}}),
       3},
      {"the root's quota counts too", 8, with({{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}), 1},
      {"a quota above the mask leaves the mask", 2,
       with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "800000 100000\n"}}), 2},
      {"a tiny quota still gives one", 8, with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "1000 100000\n"}}),
       1},
      {"a malformed cpu.max is ignored", 4,
       with({{"/sys/fs/cgroup/app.slice/quorl.service/cpu.max", "lots 100000\n"},
             {"/sys/fs/cgroup/app.slice/cpu.max", "100000 0\n"}}),
       4},
      {"inside a cgroup namespace the mounted root is the process's cgroup", 8,
       {{"/proc/self/mountinfo", "30 22 0:26 /app.slice/quorl.service /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       3},
      {"a hybrid host: the cgroup2 mount elsewhere, v1 lines ignored", 8,
       {{"/proc/self/mountinfo", "40 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
                                 "41 30 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/proc/self/cgroup", "4:cpu:/x\n0::/x\n"},
        {"/sys/fs/cgroup/unified/x/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup2 mount", 3, {{"/proc/self/cgroup", "0::/x\n"}, {"/sys/fs/cgroup/x/cpu.max", "100000 100000\n"}}, 3},
      {"an empty mask counts as unreadable: never zero", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t got = UsableProcessors(Fake(c.affinity, c.files));
    if (c.want == 0) {
      EXPECT_GE(got, 1u);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(UsableProcessors, TheSystemAnswersAtLeastOne) {
  const size_t n = UsableProcessors();
  EXPECT_GE(n, 1u);
  // A quota can only lower the count, so the mask is the upper bound whatever quota the test
  // machine has.
  EXPECT_LE(n, *SystemCpuLimits().affinity());
}

}  // namespace
}  // namespace core
