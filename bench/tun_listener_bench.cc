// bench-deps: core_lib core_testing core_component_mmdb_test_writer nlohmann_json::nlohmann_json
//
// The core in TUN mode under load, as root, in network namespaces the
// benchmark makes (never the machine's own). A runs the core (mode direct,
// fake-IP DNS, the system stack, auto-route, every port 53 hijacked); B runs
// iperf3's server.
// - DNS: dnsperf in A against a hijacked address (192.0.2.1:53, through the
//   adapter, the stack and the hijack) beside dnsperf against the core's own
//   DNS listener (127.0.0.1, the same handler chain and answers): queries
//   per second, medians of alternated runs, and the ratio (goal >= 0.7).
// - TCP: iperf3 from A to B through the adapter, the stack, the bridge, the
//   tunnel and DIRECT, beside the same through the stack alone with a
//   handler that relays each connection itself (the stack-only figure):
//   throughput and this process's CPU seconds per GB, and the ratio of the
//   two CPU figures (goal <= 1.5).
// This process runs on cores 0-1, the load generators on 2-3. The DNS
// figures also give this process's CPU per query (less moved by the
// machine's load than the rates).
//
//   build-release/tun_listener_bench [seconds per run, default 4] [dns: DNS only]
//   build-release/tun_listener_bench <seconds> hijack: one run through the
//     hijack only (for a profiler attached to the whole process)
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/dnsperf.h"
#include "core/common/net/relay.h"
#include "core/component/dialer/dialer.h"
#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/component/tun/flush.h"
#include "core/component/tun/monitor.h"
#include "core/component/tun/stack.h"
#include "core/component/tun/tun.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kFar[] = "10.201.0.1";
constexpr int kRuns = 3;

double CpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Pins the calling thread to cores first..first+1: children started from it
// (dnsperf) inherit that.
void PinTo(int first) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  CPU_SET(first + 1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Rate {
  double qps = 0;
  double cpu_us = 0;  // this process's CPU per query
};

// dnsperf, on cores 2-3, against server:port; our CPU over the run.
Rate Dnsperf(const char* server, uint16_t port, const std::string& queries, int seconds) {
  PinTo(2);
  const double c0 = CpuSeconds();
  const double qps = bench::DnsperfQpsAt(server, port, 100, queries, seconds);
  const double cpu = CpuSeconds() - c0;
  PinTo(0);
  return {qps, qps > 0 ? cpu * 1e6 / (qps * seconds) : 0};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Relays each connection to its destination itself: the stack alone.
class RelayHandler final : public tun::Handler {
 public:
  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, tun::Metadata md) override {
    const std::string to = md.Destination.String();
    auto remote = co_await dialer::DialContext(ctx, "tcp", to);
    if (!remote.ok()) co_return remote.error();
    co_await net::Relay(conn, *remote);
    co_return Error();
  }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, tun::Metadata) override {
    (void)conn->Close();  // no UDP in this benchmark
    co_return Error();
  }
  void NewError(ContextPtr, const Error&) override {}
};

struct Transfer {
  double gbit_per_s = 0;
  double cpu_s_per_gb = 0;
};

// iperf3 from A to B for `seconds`, with this process's CPU over the run.
Transfer Iperf(int seconds) {
  const double c0 = CpuSeconds();
  const auto r = test::RunCommand(
      fmt::format("timeout {} taskset -c 2,3 iperf3 -J -c {} -t {} 2>&1", seconds + 15, kFar, seconds));
  const double cpu = CpuSeconds() - c0;
  Json j = Json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    std::fprintf(stderr, "iperf3 failed: %s\n", r.out.substr(0, 300).c_str());
    return {};
  }
  const Json& sum = j["end"]["sum_received"];
  const double bytes = sum.value("bytes", 0.0);
  return {sum.value("bits_per_second", 0.0) / 1e9, bytes > 0 ? cpu / (bytes / 1e9) : 0};
}

std::string CoreConfig(uint16_t dns_port) {
  return fmt::format(R"(mode: direct
log-level: warning
mixed-port: 0
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [127.0.0.1]
  nameserver: [127.0.0.1]
tun:
  enable: true
  stack: system
  auto-route: true
  auto-detect-interface: true
  dns-hijack: [any:53]
)",
                     dns_port);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!test::HaveProgram("iperf3") || !test::HaveProgram("dnsperf")) {
    std::fprintf(stderr, "needs iperf3 and dnsperf\n");
    return 1;
  }
  std::string why;
  auto topo = test::TwoNamespaces::MakeInFreshNamespaces(&why);
  if (!topo) {
    std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
    return 1;
  }
  PinTo(0);  // the core's threads inherit this
  test::TempDir dir;
  // A home folder with a country database, so nothing is downloaded.
  const std::string home = dir.Path() + "/home";
  constant::Path.SetHomeDir(home);
  std::filesystem::create_directories(home);
  const std::string written = mmdb::test::WriteMMDB(home + "/Country.mmdb", "GeoLite2-Country",
                                                    {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"}});
  if (!written.empty()) {
    std::fprintf(stderr, "the country database (libmaxmind-db-writer-perl): %s\n", written.c_str());
    return 1;
  }
  test::Peer iperf({"ip", "netns", "exec", topo->B(), "iperf3", "-s", "-B", kFar}, dir.Path());
  std::this_thread::sleep_for(500ms);

  // --- the whole core ---
  const uint16_t dns_port = 1053;  // in our own namespace
  if (!lib::StartProxy(CoreConfig(dns_port))) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }
  for (int i = 0; i < 100 && if_nametoindex("Morvanex") == 0; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);  // the apply settles
  std::string names;
  for (int i = 0; i < 1000; ++i) names += fmt::format("h{}.bench.test A\n", i);
  const std::string queries = dir.Write("queries.txt", names);
  std::vector<double> hijacked, listener, hijacked_cpu, listener_cpu;
  if (argc > 2 && std::string(argv[2]) == "hijack") {
    const Rate h = Dnsperf("192.0.2.1", 53, queries, seconds);
    std::printf("DNS: hijacked %.0f q/s, %.1f CPU us/query\n", h.qps, h.cpu_us);
    BlockOn(hub::executor::Shutdown());
    std::fflush(stdout);
    _exit(0);
  }
  for (int i = 0; i < kRuns; ++i) {
    const Rate l = Dnsperf("127.0.0.1", dns_port, queries, seconds);
    const Rate h = Dnsperf("192.0.2.1", 53, queries, seconds);
    listener.push_back(l.qps);
    listener_cpu.push_back(l.cpu_us);
    hijacked.push_back(h.qps);
    hijacked_cpu.push_back(h.cpu_us);
  }
  const double qh = Median(hijacked), ql = Median(listener);
  std::fprintf(stderr, "DNS done\n");
  std::printf("DNS: hijacked %.0f q/s, own listener %.0f q/s, ratio %.2f (goal >= 0.7)\n", qh, ql,
              ql > 0 ? qh / ql : 0);
  std::printf("DNS: our CPU per query: hijacked %.1f us, own listener %.1f us\n", Median(hijacked_cpu),
              Median(listener_cpu));
  if (argc > 2 && std::string(argv[2]) == "dns") {
    BlockOn(hub::executor::Shutdown());
    std::fflush(stdout);
    _exit(0);
  }
  std::vector<Transfer> full;
  for (int i = 0; i < kRuns; ++i) full.push_back(Iperf(seconds));
  BlockOn(hub::executor::Shutdown());

  // --- the stack alone ---
  tun::Options o;
  o.Name = "tun-alone";
  o.MTU = 9000;
  o.Inet4Address = {*IPPrefix::Parse("198.18.0.1/30")};
  o.AutoRoute = true;
  tun::NetworkUpdateMonitor network([](const Error&) {});
  tun::DefaultInterfaceMonitor monitor(network, true);
  (void)network.Start(NewConnectionExecutor());
  (void)monitor.Start();
  tun::FlushDefaultInterface(true, o.Name, [&](const IPAddr& a) { return monitor.DefaultInterfaceFor(a); });
  auto dev = tun::Open(o, NewConnectionExecutor());
  if (!dev.ok()) {
    std::fprintf(stderr, "open: %s\n", dev.error().Message().c_str());
    return 1;
  }
  tun::StackOptions so;
  so.Tun = dev->get();
  so.Name = o.Name;
  so.MTU = o.MTU;
  so.Inet4Address = o.Inet4Address;
  so.Handler = std::make_shared<RelayHandler>();
  auto stack = tun::NewStack("system", std::move(so));
  if (!stack.ok() || (*stack)->Start()) {
    std::fprintf(stderr, "the stack did not start\n");
    return 1;
  }
  std::vector<Transfer> alone;
  for (int i = 0; i < kRuns; ++i) alone.push_back(Iperf(seconds));
  (void)BlockOn((*stack)->Close());
  (void)(*dev)->Close();
  (void)monitor.Close();
  (void)BlockOn(network.Close());

  auto med = [](const std::vector<Transfer>& v, double Transfer::*f) {
    std::vector<double> x;
    for (const Transfer& t : v) x.push_back(t.*f);
    return Median(x);
  };
  const double full_cpu = med(full, &Transfer::cpu_s_per_gb), alone_cpu = med(alone, &Transfer::cpu_s_per_gb);
  std::printf("TCP through the core: %.2f Gbit/s, %.3f CPU s/GB\n", med(full, &Transfer::gbit_per_s), full_cpu);
  std::printf("TCP through the stack alone: %.2f Gbit/s, %.3f CPU s/GB\n", med(alone, &Transfer::gbit_per_s),
              alone_cpu);
  std::printf("CPU per GB ratio %.2f (goal <= 1.5)\n", alone_cpu > 0 ? full_cpu / alone_cpu : 0);
  std::fflush(stdout);
  _exit(0);  // what Shutdown leaves running must not race static destructors
}
