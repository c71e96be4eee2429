// bench-deps: core_dns core_testing
// Fake-IP answers per second through our UDP DNS listener, beside dnsmasq
// answering the same names from a hosts file; dnsperf drives both the same
// way (1000 names, `window` queries in flight, a fixed time per run). Each
// server answers on one thread. Medians of three runs per server, the two
// alternated; also the CPU time each server spent per answer (ours: this
// process, which runs nothing else meanwhile; dnsmasq: /proc/<pid>/stat),
// steadier than the rate on a shared machine. Needs dnsmasq and dnsperf on
// PATH (skipped otherwise).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/testing/peer.h"
#include "bench/dnsperf.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr int kNames = 1000;
constexpr int kRunSeconds = 4;
constexpr int kRuns = 3;

// CPU seconds (user + system) of a process.
double ProcCpu(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string FindPid(uint16_t port) {
  std::string out;
  FILE* p = popen(fmt::format("pgrep -f -- '--port={}'", port).c_str(), "r");
  if (p == nullptr) return out;
  char buf[64];
  if (fgets(buf, sizeof buf, p) != nullptr) out = buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FakeIPServerVsDnsmasq(benchmark::State& state) {
  if (!test::HaveProgram("dnsmasq") || !test::HaveProgram("dnsperf")) {
    state.SkipWithError("needs dnsmasq and dnsperf");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  test::TempDir dir;
  std::string names, hosts;
  for (int i = 0; i < kNames; ++i) {
    names += fmt::format("h{}.bench.test A\n", i);
    hosts += fmt::format("198.18.{}.{} h{}.bench.test\n", 4 + i / 250, i % 250 + 1, i);
  }
  const std::string queries = dir.Write("queries.txt", names);
  const std::string hosts_file = dir.Write("hosts", hosts);

  const uint16_t theirs_port = test::FreeUdpTcpPort();
  test::Peer dnsmasq({"dnsmasq", "-k", "--log-facility=/dev/null", "--conf-file=/dev/null", "--no-resolv",
                      "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                      fmt::format("--port={}", theirs_port), "--pid-file=", "--user=root", "--cache-size=1000",
                      "--addn-hosts=" + hosts_file},
                     dir.Path());

  fakeip::Pool::Options po;
  po.IPNet = *IPPrefix::Parse("198.18.0.1/16");
  dns::Config cfg;
  cfg.EnhancedMode = constant::DNSMode::FakeIP;
  cfg.Pool = *fakeip::Pool::New(po);
  auto r = *dns::NewResolver(cfg);
  const uint16_t ours_port = test::FreeUdpPort();
  BlockOn(dns::ReCreateServer(fmt::format("127.0.0.1:{}", ours_port), r, dns::NewEnhancer(cfg)));
  std::this_thread::sleep_for(500ms);  // dnsmasq settled

  const std::string pid = FindPid(theirs_port);
  for (auto _ : state) {
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    for (int i = 0; i < kRuns; ++i) {
      double c0 = SelfCpu();
      const double o = bench::DnsperfQps(ours_port, window, queries, kRunSeconds);
      ours.push_back(o);
      ours_cpu.push_back(o > 0 ? (SelfCpu() - c0) / (o * kRunSeconds) * 1e6 : 0);
      c0 = pid.empty() ? 0 : ProcCpu(pid);
      const double t = bench::DnsperfQps(theirs_port, window, queries, kRunSeconds);
      theirs.push_back(t);
      theirs_cpu.push_back(t > 0 && !pid.empty() ? (ProcCpu(pid) - c0) / (t * kRunSeconds) * 1e6 : 0);
    }
    const double o = Median(ours), t = Median(theirs);
    state.counters["qps_ours"] = o;
    state.counters["qps_dnsmasq"] = t;
    state.counters["ratio"] = t > 0 ? o / t : 0;
    state.counters["us_cpu_per_answer_ours"] = Median(ours_cpu);
    state.counters["us_cpu_per_answer_dnsmasq"] = Median(theirs_cpu);
  }
  BlockOn(dns::ReCreateServer("", nullptr, nullptr));
}
BENCHMARK(BM_FakeIPServerVsDnsmasq)->Arg(16)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace core

BENCHMARK_MAIN();
