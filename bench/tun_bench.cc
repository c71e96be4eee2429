// bench-deps: core_component_tun core_testing
//
// The TUN adapter's set-up and the default-interface monitor, as root, in
// network namespaces the benchmark makes (never the machine's own):
// - BM_OpenWithRules: from Open to the rules in place (both families, MTU,
//   addresses, link up, table 2022, policy rules), against
//   BM_IpCommandsSameSetup: the same adapter, addresses, routes and rules made
//   by `ip -batch` (one run per family); the ratio is printed at the end.
// - BM_DefaultRouteToCallback: from a default-route change (sent over
//   rtnetlink) to the monitor's callback; expected well under 100 ms.
#include <benchmark/benchmark.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "core/component/tun/monitor.h"
#include "core/component/tun/netlink_linux.h"
#include "core/component/tun/tun.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;

// Null when the set-up in main failed. Each benchmark tests it first and skips with g_setup_error,
// so a machine without the needed rights reports an error and no figures.
std::unique_ptr<test::TwoNamespaces> g_topo;
std::string g_setup_error;
// Mean milliseconds under "open" and "ip", written only when a benchmark reaches its end. A
// skipped or filtered-out one leaves no entry, and main then prints no ratio.
std::map<std::string, double> g_mean_ms;

// The name, MTU and addresses are repeated as text in BM_IpCommandsSameSetup. Change both
// together, or the ratio compares two different set-ups.
tun::Options BenchOptions() {
  tun::Options o;
  o.Name = "tun-bench";
  o.MTU = 9000;
  o.Inet4Address = {*IPPrefix::Parse("172.19.0.1/30")};
  o.Inet6Address = {*IPPrefix::Parse("fdfe:dcba:9876::1/126")};
  // Makes Open install the routes and policy rules as well, which is the part the `ip` batch
  // copies with table 2022 and preferences 9001 and 9003.
  o.AutoRoute = true;
  return o;
}

void BM_OpenWithRules(benchmark::State& state) {
  if (!g_topo) return state.SkipWithError(g_setup_error.c_str());
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto tun = tun::Open(BenchOptions(), NewConnectionExecutor());
    // The clock is read before the result is checked, so only Open is timed. Close runs after the
    // measurement but within the iteration, because the next Open needs the name tun-bench free
    // again.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!tun.ok()) return state.SkipWithError(tun.error().Message().c_str());
    state.SetIterationTime(s);
    total += s;
    (void)(*tun)->Close();  // not measured
  }
  // The total is in seconds: 0.6 s over 50 iterations gives 0.6 * 1000 / 50 = 12 ms.
  g_mean_ms["open"] = total * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenWithRules)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IpCommandsSameSetup(benchmark::State& state) {
  if (!g_topo) return state.SkipWithError(g_setup_error.c_str());
  test::TempDir dir;
  // A batch line takes no options: the IPv6 rules need a run of their own.
  const std::string batch = dir.Write("setup",
                                      "tuntap add mode tun dev tun-bench\n"
                                      "link set dev tun-bench mtu 9000\n"
                                      "addr add 172.19.0.1/30 dev tun-bench\n"
                                      "addr add fdfe:dcba:9876::1/126 dev tun-bench nodad\n"
                                      "link set dev tun-bench up\n"
                                      "route add default dev tun-bench table 2022\n"
                                      "route add ::/0 dev tun-bench table 2022\n"
                                      "rule add pref 9001 table main suppress_prefixlength 0\n"
                                      "rule add pref 9003 table 2022\n");
  const std::string batch6 = dir.Write("setup6",
                                       "rule add pref 9001 table main suppress_prefixlength 0\n"
                                       "rule add pref 9003 table 2022\n");
  // Deleting the link also removes its addresses and its routes in table 2022. The policy rules
  // don't belong to the link, so they are deleted by preference, once per family, or the next
  // iteration would find them still there.
  const std::string teardown = dir.Write("teardown",
                                         "link del tun-bench\n"
                                         "rule del pref 9001\n"
                                         "rule del pref 9003\n");
  const std::string teardown6 = dir.Write("teardown6", "rule del pref 9001\nrule del pref 9003\n");
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The time includes starting the shell and two `ip` processes, not just the kernel's work.
    // With `&&` a failure in the first batch reaches exit_code, while the teardown uses `;` so
    // that the IPv6 rules go even if the first part fails.
    const int rc = test::RunCommand("ip -batch " + batch + " && ip -6 -batch " + batch6).exit_code;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) return state.SkipWithError("ip -batch failed");
    state.SetIterationTime(s);
    total += s;
    (void)test::RunCommand("ip -batch " + teardown + "; ip -6 -batch " + teardown6);  // not measured
  }
  g_mean_ms["ip"] = total * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IpCommandsSameSetup)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Points the IPv4 default route of the main table at a gateway and device. The message carries no
// destination and the zeroed header leaves the prefix length at 0, which is what makes it the
// default route. CREATE with REPLACE covers both cases: a route that exists is swapped in one
// request, a missing one is added.
Error ReplaceDefault(tun::detail::Rtnl& nl, const char* gateway, const char* dev) {
  nlmsghdr* nlh = nl.Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  tun::detail::PutAddr(nlh, RTA_GATEWAY, *IPAddr::Parse(gateway));
  mnl_attr_put_u32(nlh, RTA_OIF, if_nametoindex(dev));
  // Sends the message that Begin started, so every attribute must be in place before this call.
  return nl.Request("replace default route");
}

void BM_DefaultRouteToCallback(benchmark::State& state) {
  if (!g_topo) return state.SkipWithError(g_setup_error.c_str());
  // The callback captures these three by reference. They are declared before the monitors, so they
  // are destroyed after them.
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  tun::NetworkUpdateMonitor network([](const Error&) {});
  tun::DefaultInterfaceMonitor monitor(network, false);
  monitor.RegisterCallback([&](int) -> Error {
    std::lock_guard lk(mu);
    ++events;
    cv.notify_all();
    return {};
  });
  // The monitor is built on the network monitor, which is therefore started first. An Error
  // converts to true when it holds a failure.
  if (network.Start(NewConnectionExecutor()) || monitor.Start()) return state.SkipWithError("monitor did not start");
  tun::detail::Rtnl nl;
  if (nl.Open()) return state.SkipWithError("rtnetlink");
  bool second = false;
  for (auto _ : state) {
    // Alternates between va1 and va0, beginning with va1, so each request after the first really
    // changes the interface. Repeating the same route would give the monitor nothing to report.
    second = !second;
    int seen;
    {
      std::lock_guard lk(mu);
      // Taken before the route change: a callback that runs before the wait below begins has
      // already raised events above seen, and the predicate returns at once instead of missing it.
      seen = events;
    }
    const auto start = Clock::now();
    if (Error e = second ? ReplaceDefault(nl, "10.202.0.2", "va1") : ReplaceDefault(nl, "10.200.0.2", "va0")) {
      return state.SkipWithError(e.Message().c_str());
    }
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(2), [&] { return events > seen; })) {
      return state.SkipWithError("no callback within 2 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  (void)monitor.Close();  // nothing to report
  (void)BlockOn(network.Close());
}
BENCHMARK(BM_DefaultRouteToCallback)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Fresh namespaces before any thread exists; never the machine's own.
  g_topo = test::TwoNamespaces::MakeInFreshNamespaces(&g_setup_error);
  // A half-built topology is dropped, so all the benchmarks skip, including those that don't use
  // the second link.
  if (g_topo && !g_topo->AddSecondLink(&g_setup_error)) g_topo.reset();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_mean_ms.count("open") && g_mean_ms.count("ip")) {
    std::printf("open with rules: %.3f ms, ip -batch: %.3f ms, ratio %.2f\n", g_mean_ms["open"], g_mean_ms["ip"],
                g_mean_ms["open"] / g_mean_ms["ip"]);
  }
  // _Exit runs no destructors, so the namespaces are released here, and the buffered output is
  // flushed by hand for the same reason.
  g_topo.reset();
  std::fflush(stdout);
  std::_Exit(0);  // runtime threads may still run: no static destructors
}
