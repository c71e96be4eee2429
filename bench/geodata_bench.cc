// bench-deps: core_component_geodata core_testing
//
// GeoSite data: a file of 201 lists, one of 50,000 entries ("big": 45,000
// domain, 4,500 full, 450 keyword and 50 regular-expression patterns) and
// 200 of 500 domain entries each before it.
// - Load/<loader>: LoadGeoSiteMatcher("big") from the file (read, decode,
//   build the matcher). Counter peak_kib: the rise of the process's peak
//   resident size over one load, measured in a forked child per loader.
// - Match/<loader>/<kind>: ApplyDomain on names that hit a domain pattern
//   three labels down, hit nothing (all suffixes probed, the automaton and
//   the 50 expressions run) and hit a keyword.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/component/geodata/geodata.h"
#include "core/constant/path.h"
#include "core/testing/peer.h"

namespace {

using namespace core;

void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void field(std::string& out, int num, const std::string& bytes) {
  out.push_back(static_cast<char>(num << 3 | 2));
  varint(out, bytes.size());
  out += bytes;
}

std::string domainMsg(int type, const std::string& value) {
  std::string d;
  if (type != 0) {
    d.push_back(0x08);
    varint(d, static_cast<uint64_t>(type));
  }
  field(d, 2, value);
  return d;
}

std::string list(const std::string& code, const std::vector<std::string>& domains) {
  std::string e;
  field(e, 1, code);
  for (const auto& d : domains) field(e, 2, d);
  std::string out;
  field(out, 1, e);
  return out;
}

std::string bigName(int i) { return "host" + std::to_string(i) + ".site" + std::to_string(i % 977) + ".com"; }

long peakKiB(const char* loader);

struct Data {
  test::TempDir home;
  long peak[2] = {-1, -1};
  Data() {
    std::string file;
    for (int l = 0; l < 200; ++l) {
      std::vector<std::string> ds;
      for (int i = 0; i < 500; ++i) ds.push_back(domainMsg(2, "filler" + std::to_string(l * 500 + i) + ".net"));
      file += list("filler" + std::to_string(l), ds);
    }
    std::vector<std::string> ds;
    for (int i = 0; i < 45000; ++i) ds.push_back(domainMsg(2, bigName(i)));
    for (int i = 0; i < 4500; ++i) ds.push_back(domainMsg(3, "full" + std::to_string(i) + ".example.org"));
    for (int i = 0; i < 450; ++i) ds.push_back(domainMsg(0, "kw" + std::to_string(i * 7919) + "x"));
    for (int i = 0; i < 50; ++i) ds.push_back(domainMsg(1, "^re" + std::to_string(i) + "-[a-z]+\\.example\\.net$"));
    file += list("big", ds);
    std::ofstream(home.Path() + "/GeoSite.dat", std::ios::binary) << file;
    constant::Path.SetHomeDir(home.Path());
    constant::Path.GeoSite();
    // Before anything is loaded here, with the writer's memory given back,
    // so that no child starts with freed heap it can reuse.
    file = {};
    ds = {};
    malloc_trim(0);
    peak[0] = peakKiB("memconservative");
    peak[1] = peakKiB("standard");
  }
};

Data& data() {
  static Data d;
  return d;
}

const char* loaderName(int64_t i) { return i == 0 ? "memconservative" : "standard"; }

long vmKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The rise of the peak resident size over one load, in a fresh child.
long peakKiB(const char* loader) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long before = vmKiB("VmRSS:");
    geodata::SetLoader(loader);
    auto m = geodata::LoadGeoSiteMatcher("big");
    long rise = m.ok() ? vmKiB("VmHWM:") - before : -1;
    (void)!write(fds[1], &rise, sizeof rise);
    _exit(0);
  }
  close(fds[1]);
  long rise = -1;
  (void)!read(fds[0], &rise, sizeof rise);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return rise;
}

void Load(benchmark::State& state) {
  data();
  const char* loader = loaderName(state.range(0));
  state.SetLabel(loader);
  state.counters["peak_kib"] = static_cast<double>(data().peak[state.range(0)]);
  geodata::SetLoader(loader);
  int records = 0;
  for (auto _ : state) {
    auto m = geodata::LoadGeoSiteMatcher("big");
    if (!m.ok()) {
      state.SkipWithError(m.error().Message().c_str());
      return;
    }
    records = m->count;
    benchmark::DoNotOptimize(m->matcher);
  }
  state.counters["records"] = records;
}
BENCHMARK(Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void Match(benchmark::State& state) {
  data();
  const char* loader = loaderName(state.range(0));
  geodata::SetLoader(loader);
  auto m = geodata::LoadGeoSiteMatcher("big");
  if (!m.ok()) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    switch (state.range(1)) {
      case 0:
        names.push_back("a.b.c." + bigName(i * 37 % 45000));
        break;
      case 1:
        names.push_back("www.nothing" + std::to_string(i) + ".example.com");
        break;
      default:
        names.push_back("www.akw" + std::to_string((i % 450) * 7919) + "xz.org");
        break;
    }
  }
  const char* kinds[] = {"domain-hit", "miss", "keyword-hit"};
  state.SetLabel(std::string(loader) + "/" + kinds[state.range(1)]);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m->matcher->ApplyDomain(names[i]);
    i = (i + 1) % names.size();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(Match)->ArgsProduct({{0, 1}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
