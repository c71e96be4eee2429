/*
 * Works out a processor count by starting from the affinity mask and lowering it to the tightest
 * cgroup quota. UsableProcessors drives this: CgroupQuota combines the mount point with the
 * process's own path, walks up the directories and has QuotaProcessors parse each cpu.max. Files
 * are read through the given CpuLimitSource, and one that cannot be read means no cap from that
 * place rather than an error.
 */
#include "core/common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace core {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits must fill the whole field: "100x", an empty field and a number beyond 64 bits all give
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each line of text without its newline.
template <class F>
void ForEachLine(const std::string& text, F f) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr then yields the rest as the last line.
    f(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// The cgroup2 mount: (mount point, the hierarchy's path mounted there).
std::optional<std::pair<std::string, std::string>> Cgroup2Mount(const CpuLimitSource& src) {
  std::optional<std::string> info = src.read_file("/proc/self/mountinfo");
  if (!info) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  ForEachLine(*info, [&](std::string_view line) {
    if (found) return;
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    // The file system type follows the dash. In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2
    // rw", index 3 before it is the root "/" and index 4 the mount point.
    const std::vector<std::string_view> after = Fields(line.substr(dash + 3));
    const std::vector<std::string_view> before = Fields(line.substr(0, dash));
    if (after.empty() || after[0] != "cgroup2" || before.size() < 5) return;
    found.emplace(std::string(before[4]), std::string(before[3]));
  });
  return found;
}

// The process's path in the cgroup2 hierarchy (the "0::" line).
std::optional<std::string> Cgroup2Path(const CpuLimitSource& src) {
  std::optional<std::string> text = src.read_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<std::string> path;
  ForEachLine(*text, [&](std::string_view line) {
    if (!path && line.starts_with("0::")) path = std::string(line.substr(3));
  });
  return path;
}

// The smallest quota from the process's cgroup up to the mount's root.
std::optional<size_t> CgroupQuota(const CpuLimitSource& src) {
  auto mount = Cgroup2Mount(src);
  auto path = Cgroup2Path(src);
  if (!mount || !path) return std::nullopt;
  const auto& [point, root] = *mount;
  // Inside a cgroup namespace the path is relative to the mounted root
  // already; otherwise the mounted root is a prefix to strip.
  std::string rel = *path;
  // With root "/pod" and path "/pod/app" this leaves "/app", which is then looked up below the
  // mount point.
  if (root != "/" && rel.starts_with(root)) rel = rel.substr(root.size());
  std::optional<size_t> best;
  // For "/a/b" this reads cpu.max in /a/b, in /a and then at the mount point itself; a level whose
  // file is missing or sets no quota is passed over.
  for (int depth = 0; depth < 64; ++depth) {  // bounded: a path has few levels
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    const std::string dir = rel.empty() || rel == "/" ? point : point + (rel.front() == '/' ? "" : "/") + rel;
    if (auto text = src.read_file(dir + "/cpu.max")) {
      if (auto q = QuotaProcessors(*text)) best = best ? std::min(*best, *q) : *q;
    }
    if (rel.empty() || rel == "/") break;
    const size_t slash = rel.rfind('/');
    rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  }
  return best;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const CpuLimitSource& SystemCpuLimits() {
  static const CpuLimitSource source{
      []() -> std::optional<size_t> {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Fails when the kernel's CPU mask is larger than cpu_set_t; UsableProcessors then falls
        // back to the hardware count.
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
        return static_cast<size_t>(CPU_COUNT(&set));
      },
      ReadWholeFile,
  };
  return source;
}

std::optional<size_t> QuotaProcessors(const std::string& cpu_max) {
  const std::vector<std::string_view> f = Fields(cpu_max.substr(0, cpu_max.find('\n')));
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = ParseU64(f[0]);
  auto period = ParseU64(f[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2, and a quota of 0 still
  // counts as 1.
  return std::max<size_t>(1, static_cast<size_t>((*quota + *period - 1) / *period));
}

size_t UsableProcessors(const CpuLimitSource& source) {
  std::optional<size_t> n = source.affinity ? source.affinity() : std::nullopt;
  if (!n || *n == 0) n = std::thread::hardware_concurrency();
  if (source.read_file) {
    if (auto quota = CgroupQuota(source)) n = std::min(*n, *quota);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max<size_t>(1, *n);
}

}  // namespace core
