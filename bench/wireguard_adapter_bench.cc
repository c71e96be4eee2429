// bench-deps: core_adapter core_testing yaml-cpp nlohmann_json::nlohmann_json
//
// The WireGuard adapter under load, as root, in network namespaces the
// benchmark makes (never the machine's own). wireguard-go in B (tunnel
// 10.9.0.2) serves two peers: the adapter in this process (userspace stack
// at 10.9.0.1) and a second wireguard-go in A (kernel stack, 10.9.0.3).
// iperf3 -s listens on 10.9.0.2 in B. The same iperf3 client in A runs
//   - through the adapter: to a local TCP port of this process, which relays
//     each connection through the adapter's DialContext to the server;
//   - wireguard-go to wireguard-go: to 10.9.0.2 over the second
//     wireguard-go's interface (the kernel's TCP at both ends);
// alternately, `runs` times each. Prints throughput, the ratio of the
// medians, and CPU seconds per GB: this process's for the adapter, the A-side
// wireguard-go's for the other path (the server-side wireguard-go and iperf3
// are common to both). Then the resident memory an adapter adds once up
// (handshake done, one connection opened and closed) and left idle.
// This process and the A-side wireguard-go on cores 0-1; iperf3 and the
// B-side wireguard-go on 2-3.
//
//   build-release/bench/wireguard_adapter_bench [seconds per run, default 5] [runs, default 3]
//                                               [parallel TCP streams, default 1]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/adapter/parser.h"
#include "core/common/net/acceptor.h"
#include "core/common/net/relay.h"
#include "core/common/structure/value.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/transport/wireguard/crypto.h"

namespace {

using namespace core;
using namespace std::chrono_literals;
namespace tw = transport::wireguard;
using Json = nlohmann::json;

std::string Base64(const tw::Key& k) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 2 < k.size(); i += 3) {
    const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(k[i + 1]) << 8 | k[i + 2];
    for (int j = 3; j >= 0; --j) s += t[(v >> (6 * j)) & 63];
  }
  const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(k[i + 1]) << 8;
  s += t[(v >> 18) & 63];
  s += t[(v >> 12) & 63];
  s += t[(v >> 6) & 63];
  s += '=';
  return s;
}

// utime + stime of a process, in seconds.
double CpuSeconds(const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (s.empty()) return 0;
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Bytes the server received over a TCP run; 0 on failure.
double RunIperf(const std::string& target, uint16_t port, int seconds, int streams, const std::string& bind = "") {
  std::string cmd = "timeout " + std::to_string(seconds + 20) + " taskset -c 2,3 iperf3 -J -c " + target + " -p " +
                    std::to_string(port) + " -t " + std::to_string(seconds) + " -P " + std::to_string(streams);
  if (!bind.empty()) cmd += " -B " + bind;
  auto r = test::RunCommand(cmd + " 2>&1");
  Json j = Json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end") || !j["end"].is_object() || !j["end"].contains("sum_received")) {
    std::fprintf(stderr, "iperf3 %s failed (exit %d): %s\n", target.c_str(), r.exit_code, r.out.substr(0, 300).c_str());
    return 0;
  }
  return j["end"]["sum_received"].value("bytes", 0.0);
}

bool WaitWg(const std::string& show) {
  for (int i = 0; i < 100; ++i) {
    if (test::RunCommand(show + " >/dev/null 2>&1").exit_code == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Run(const std::string& cmd) {
  const auto r = test::RunCommand(cmd + " 2>&1");
  if (r.exit_code != 0) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.out.c_str());
  return r.exit_code == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int streams = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
  std::string why;
  auto topo = test::TwoNamespaces::MakeInFreshNamespaces(&why);
  if (!topo) {
    std::fprintf(stderr, "namespaces: %s\n", why.c_str());
    return 1;
  }
  test::TempDir dir;
  const tw::Key server_key = tw::NewPrivateKey(), adapter_key = tw::NewPrivateKey(), kernel_key = tw::NewPrivateKey();
  const std::string server_if = "wgbs" + std::to_string(getpid() % 100000);
  const std::string kernel_if = "wgbk" + std::to_string(getpid() % 100000);

  // B: wireguard-go with both peers, and iperf3 -s behind it.
  test::Peer server_wg({"ip", "netns", "exec", topo->B(), "taskset", "-c", "2,3", "wireguard-go", "-f", server_if},
                       dir.Path());
  if (!WaitWg(topo->InB("wg show " + server_if))) {
    std::fprintf(stderr, "wireguard-go in B: %s\n", server_wg.Output().c_str());
    return 1;
  }
  const std::string server_key_file = dir.Write("server.key", Base64(server_key) + "\n");
  if (!Run(topo->InB("wg set " + server_if + " listen-port 51820 private-key " + server_key_file + " peer " +
                     Base64(tw::PublicKey(adapter_key)) + " allowed-ips 10.9.0.1/32 peer " +
                     Base64(tw::PublicKey(kernel_key)) + " allowed-ips 10.9.0.3/32")) ||
      !Run(topo->InB("ip addr add 10.9.0.2/24 dev " + server_if)) ||
      !Run(topo->InB("ip link set " + server_if + " mtu 1420 up"))) {
    return 1;
  }
  test::Peer iperf_server(
      {"ip", "netns", "exec", topo->B(), "taskset", "-c", "2,3", "iperf3", "-s", "-B", "10.9.0.2", "-p", "5201"},
      dir.Path());

  // A: the second wireguard-go, on this process's cores.
  test::Peer kernel_wg({"taskset", "-c", "0,1", "wireguard-go", "-f", kernel_if}, dir.Path());
  if (!WaitWg("wg show " + kernel_if)) {
    std::fprintf(stderr, "wireguard-go in A: %s\n", kernel_wg.Output().c_str());
    return 1;
  }
  const std::string kernel_key_file = dir.Write("kernel.key", Base64(kernel_key) + "\n");
  if (!Run("wg set " + kernel_if + " private-key " + kernel_key_file + " peer " + Base64(tw::PublicKey(server_key)) +
           " endpoint 10.200.0.2:51820 allowed-ips 10.9.0.0/24") ||
      !Run("ip addr add 10.9.0.3/24 dev " + kernel_if) || !Run("ip link set " + kernel_if + " mtu 1420 up")) {
    return 1;
  }
  // wireguard-go -f stays in the foreground: the peer's pid is its own.
  const std::string kernel_pid = std::to_string(kernel_wg.Pid());
  std::this_thread::sleep_for(500ms);

  // The adapter, from a proxy entry, and a local port that relays through it.
  const double rss_before = RssKiB();
  const std::string entry = "{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, udp: true, ip: 10.9.0.1, "
                            "private-key: " + Base64(adapter_key) +
                            ", public-key: " + Base64(tw::PublicKey(server_key)) + "}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  if (!v.ok()) return 1;
  Result<std::shared_ptr<adapter::Proxy>> proxy = adapter::ParseProxy(v->AsMap());
  if (!proxy.ok()) {
    std::fprintf(stderr, "adapter: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  auto to_server = std::make_shared<constant::Metadata>();
  to_server->DstIP = *IPAddr::Parse("10.9.0.2");
  to_server->DstPort = 5201;
  {
    // Up (handshake done), one connection opened and closed, then idle.
    auto c = BlockOn((*proxy)->DialContext(Context::Background(), to_server, {}));
    if (!c.ok()) {
      std::fprintf(stderr, "dial through the adapter: %s\n", c.error().Message().c_str());
      return 1;
    }
    (void)(*c)->Close();
  }
  std::this_thread::sleep_for(2s);
  const double rss_idle = RssKiB();

  std::shared_ptr<adapter::Proxy> wg = *proxy;
  auto relay = net::Acceptor::Listen(*AddrPort::Parse("127.0.0.1:0"), [wg, to_server](net::ConnPtr in) -> Task<void> {
    auto out = co_await wg->DialContext(Context::Background(), to_server, {});
    if (!out.ok()) {
      std::fprintf(stderr, "dial through the adapter: %s\n", out.error().Message().c_str());
      co_return;
    }
    co_await net::Relay(in, *out);
  });
  if (!relay.ok()) {
    std::fprintf(stderr, "listen: %s\n", relay.error().Message().c_str());
    return 1;
  }
  const uint16_t relay_port = (*relay)->Addr().Port();

  std::printf("%-34s %10s %10s  (%d stream%s)\n", "path (TCP, iperf3, MTU 1420 tunnel)", "Mbit/s", "CPU s/GB",
              streams, streams == 1 ? "" : "s");
  std::vector<double> adapter_rates, kernel_rates;
  for (int i = 0; i < runs; ++i) {
    {
      const double cpu0 = CpuSeconds();
      const double bytes = RunIperf("127.0.0.1", relay_port, seconds, streams);
      const double cpu = CpuSeconds() - cpu0;
      const double rate = bytes * 8 / seconds / 1e6;
      adapter_rates.push_back(rate);
      std::printf("%-34s %10.1f %10.2f\n", "through the adapter", rate, bytes > 0 ? cpu / (bytes / 1e9) : 0.0);
    }
    {
      const double cpu0 = CpuSeconds(kernel_pid);
      const double bytes = RunIperf("10.9.0.2", 5201, seconds, streams, "10.9.0.3");
      const double cpu = CpuSeconds(kernel_pid) - cpu0;
      const double rate = bytes * 8 / seconds / 1e6;
      kernel_rates.push_back(rate);
      std::printf("%-34s %10.1f %10.2f\n", "wireguard-go to wireguard-go", rate, bytes > 0 ? cpu / (bytes / 1e9) : 0.0);
    }
  }
  const double a = Median(adapter_rates), k = Median(kernel_rates);
  std::printf("medians: adapter %.1f, wireguard-go %.1f Mbit/s: %.2fx\n", a, k, k > 0 ? a / k : 0.0);
  std::printf("resident memory of an idle adapter (up, after one connection): %.0f KiB\n", rss_idle - rss_before);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average: %.1f %.1f %.1f\n", load[0], load[1], load[2]);

  BlockOn((*relay)->Close());
  return 0;
}
