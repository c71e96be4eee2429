// The TUN adapter against the real kernel, in network namespaces each test
// makes (needs root): the device, the routes of its table and its policy
// rules as `ip -j` reads them back, their removal (Close, the next open after
// a killed process), the monitors following a moved default route, and the
// traffic split: sockets bound to the default interface reach the peer
// namespace while everything else enters the adapter, and packets written
// to the adapter reach local sockets.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/component/dialer/dialer.h"
#include "core/component/tun/flush.h"
#include "core/component/tun/monitor.h"
#include "core/component/tun/tun.h"
#include "core/log/log.h"
#include "core/testing/log_lines.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each scenario is a pair of tests: the TunInterop one only calls RunChild, and its
// TunNamespaceChild twin does the work in a separate process. The variable named here marks that
// process; without it Child() is false and the twin skips, so a plain run of the whole binary does
// not touch the host's own routes and rules.
constexpr char kEnv[] = "QUORL_TUN_NAMESPACE_CHILD";

// The parent side: runs the named child test in fresh namespaces.
void RunChild(const std::string& test) {
  REQUIRE_PEER("ip", "iproute2");
  // The filter is built from text, so a twin must be named exactly RunBy plus its parent's name:
  // "RefusesWithClearErrors" selects TunNamespaceChild.RunByRefusesWithClearErrors.
  test::RunChildTests(test::kTwoNamespaceFlags, "TunNamespaceChild.RunBy" + test, kEnv);
}

// The child side: the topology, or exit kChildRefused.
std::unique_ptr<test::TwoNamespaces> Topology() {
  std::string why;
  auto t = test::TwoNamespaces::Make(&why);
  if (!t) {
    std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
    // Exits the process instead of returning null, so the tests may use the topology without
    // checking it.
    std::exit(test::kChildRefused);
  }
  return t;
}

// A failing command is recorded as a test failure and gives an empty array, as does empty output,
// so callers can loop over the result either way. Exceptions are off in the parse: malformed
// output gives a discarded value instead of a throw.
Json IpJson(const std::string& args) {
  test::CommandResult r = test::RunCommand("ip -j " + args);
  EXPECT_EQ(r.exit_code, 0) << "ip -j " << args;
  if (r.exit_code != 0 || r.out.empty()) return Json::array();
  return Json::parse(r.out, nullptr, false);
}

// Our rules of one family, one line each: "priority selectors -> action".
std::vector<std::string> OurRules(bool v6) {
  std::vector<std::string> out;
  for (const Json& r : IpJson(v6 ? "-6 rule" : "-4 rule")) {
    // The protocol is compared as a string of digits. Rules with any other protocol, such as the
    // kernel's own, are left out, so the tests can demand exact lists and an empty one after
    // removal.
    if (r.value("protocol", "") != std::to_string(kRuleProtocol)) continue;
    std::string line = std::to_string(r.value("priority", 0));
    if (r.contains("uid_start")) line += fmt::format(" uid {}-{}", r["uid_start"].get<int>(), r["uid_end"].get<int>());
    if (r.contains("oif")) line += " oif " + r["oif"].get<std::string>();
    if (r.contains("suppress_prefixlen")) line += fmt::format(" suppress {}", r["suppress_prefixlen"].get<int>());
    // A rule with an action prints that and any other its table, hence "9004 -> unreachable" but
    // "9003 -> 2022". A rule of priority 9001 with suppress_prefixlen 0 and table main becomes
    // "9001 suppress 0 -> main".
    line += " -> " + (r.contains("action") ? r["action"].get<std::string>() : r.value("table", ""));
    out.push_back(line);
  }
  return out;
}

// The routes of our table: "dst dev". An IPv6 table that never held a route
// does not exist at all.
std::vector<std::string> TableRoutes(bool v6) {
  std::vector<std::string> out;
  // stderr is merged into the output because the message searched for below is an error text.
  // Without this early probe, IpJson would count the failing command for a missing table as a test
  // failure.
  test::CommandResult r6 = test::RunCommand("ip -j -6 route show table 2022 2>&1");
  if (v6 && r6.out.find("FIB table does not exist") != std::string::npos) return out;
  for (const Json& r : IpJson(std::string(v6 ? "-6" : "-4") + " route show table 2022")) {
    out.push_back(r.value("dst", "") + " " + r.value("dev", ""));
  }
  return out;
}

// The parse result is dereferenced unchecked, so pass only literals that are valid prefixes.
IPPrefix Prefix(const char* text) { return *IPPrefix::Parse(text); }

// Records a failure and returns null, since a fatal gtest assertion cannot be used in a function
// that returns a value. Callers must therefore assert on the pointer before they use it.
std::unique_ptr<Tun> MustOpen(const Options& o) {
  auto r = Open(o, NewConnectionExecutor());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? std::move(*r) : nullptr;
}

bool Child() { return test::IsChild(kEnv); }
// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in and
// that must be the test body. The argument has to be a string literal: it is joined to the text
// before it.
#define CHILD_ONLY(parent) \
  if (!Child()) GTEST_SKIP() << "runs only inside the namespaces made by TunInterop." parent

TEST(TunInterop, OpensWithRoutesAndRules) { RunChild("OpensWithRoutesAndRules"); }
TEST(TunNamespaceChild, RunByOpensWithRoutesAndRules) {
  CHILD_ONLY("OpensWithRoutesAndRules");
  auto topo = Topology();
  // One set of options and the kernel state it must produce. Routes are written as TableRoutes
  // prints them and rules as OurRules does. Whole vectors are compared, so order counts and an
  // extra entry fails too.
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> routes4, routes6, rules4, rules6;
    std::vector<std::string> addresses;
  };
  // The variants are copies built on one another, so a change here reaches all of them. They share
  // the device name tun-a, which is why each case has to be closed before the next one opens.
  Options v4;
  v4.Name = "tun-a";
  v4.MTU = 1400;
  v4.Inet4Address = {Prefix("172.19.0.1/30")};
  v4.AutoRoute = true;
  Options both = v4;
  both.Inet6Address = {Prefix("fdfe:dcba:9876::1/126")};
  Options listed = both;
  listed.Inet4RouteAddress = {Prefix("10.50.0.0/16"), Prefix("10.201.0.0/24")};
  listed.Inet6RouteAddress = {Prefix("fd50::/16")};
  // Ranges include both ends. Uid 1500 is caught at 9000 and uses main; uid 2500 passes 9001 if
  // main has only a default route for it and enters table 2022 at 9003; uid 1200 matches no uid
  // rule and goes on to the system's own rules.
  listed.IncludeUID = {{1000, 1000}, {2000, 2999}};
  listed.ExcludeUID = {{1500, 1500}};
  Options strict = v4;
  strict.StrictRoute = true;
  Options plain = both;
  plain.AutoRoute = false;
  // Rules are tried in ascending priority. 9001 looks in main but rejects a result of prefix
  // length 0, so specific routes still win there while the default route falls through to table
  // 2022 at 9003. Strict route adds 9002 for traffic bound to va0 and 9004 to refuse what is left.
  // With no IPv6 address there is no IPv6 9003, so unbound IPv6 traffic that has only a default
  // route ends at 9004.
  const Case cases[] = {
      {"IPv4 only", v4, {"default tun-a"}, {}, {"9001 suppress 0 -> main", "9003 -> 2022"}, {},
       {"172.19.0.1/30"}},
      {"both families", both, {"default tun-a"}, {"default tun-a"},
       {"9001 suppress 0 -> main", "9003 -> 2022"}, {"9001 suppress 0 -> main", "9003 -> 2022"},
       {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
      {"route addresses and uid ranges", listed, {"10.50.0.0/16 tun-a", "10.201.0.0/24 tun-a"}, {"fd50::/16 tun-a"},
       {"9000 uid 1500-1500 -> main", "9001 suppress 0 -> main", "9003 uid 1000-1000 -> 2022",
        "9003 uid 2000-2999 -> 2022"},
       {"9000 uid 1500-1500 -> main", "9001 suppress 0 -> main", "9003 uid 1000-1000 -> 2022",
        "9003 uid 2000-2999 -> 2022"},
       {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
      {"strict route: other links keep main, the rest is unreachable, also IPv6", strict, {"default tun-a"}, {},
       {"9001 suppress 0 -> main", "9002 oif va0 -> main", "9003 -> 2022", "9004 -> unreachable"},
       {"9001 suppress 0 -> main", "9002 oif va0 -> main", "9004 -> unreachable"},
       {"172.19.0.1/30"}},
      {"without auto-route", plain, {}, {}, {}, {}, {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tun = MustOpen(c.options);
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->Name(), "tun-a");
    Json link = IpJson("addr show dev tun-a");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"], 1400);
    const auto flags = link[0]["flags"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
    std::vector<std::string> addresses;
    for (const Json& a : link[0]["addr_info"]) {
      // The kernel gives an interface link-local IPv6 addresses by itself, so only the configured
      // ones are compared.
      if (a["scope"] == "link") continue;
      addresses.push_back(fmt::format("{}/{}", a["local"].get<std::string>(), a["prefixlen"].get<int>()));
      EXPECT_FALSE(a.contains("tentative")) << "duplicate address detection must be off";
    }
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(TableRoutes(false), c.routes4);
    EXPECT_EQ(TableRoutes(true), c.routes6);
    EXPECT_EQ(OurRules(false), c.rules4);
    EXPECT_EQ(OurRules(true), c.rules6);

    // An Error is true when it holds a failure, so EXPECT_FALSE here and below means that the call
    // succeeded.
    EXPECT_FALSE(tun->Close());
    EXPECT_TRUE(IpJson("link show").dump().find("tun-a") == std::string::npos) << "the device outlived Close";
    EXPECT_EQ(TableRoutes(false), std::vector<std::string>{});
    EXPECT_EQ(TableRoutes(true), std::vector<std::string>{});
    // Rules refer to a table and not to the device, so unlike the routes they do not vanish with
    // it; Close has to delete them itself.
    EXPECT_EQ(OurRules(false), std::vector<std::string>{});
    EXPECT_EQ(OurRules(true), std::vector<std::string>{});
  }
}

// Drops CAP_NET_ADMIN from this thread's effective set (other threads keep it).
bool DropNetAdmin() {
  // Pid 0 means the calling thread, and version 3 of the interface splits the capability sets over
  // two 32-bit words, hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // The current sets are read first so that only one bit changes when they are written back.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_NET_ADMIN is 12, so this clears bit 12 of word 0. The permitted set is left as it was.
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(TunInterop, RefusesWithClearErrors) { RunChild("RefusesWithClearErrors"); }
TEST(TunNamespaceChild, RunByRefusesWithClearErrors) {
  CHILD_ONLY("RefusesWithClearErrors");
  auto topo = Topology();
  Options o;
  // 25 bytes, against the 15 that Linux leaves for an interface name after its terminating zero.
  o.Name = "a-name-too-long-for-linux";
  auto r = Open(o, NewConnectionExecutor());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tun device name \"a-name-too-long-for-linux\" is too long: at most 15 bytes");

  o.Name = "tun-fd";
  o.FileDescriptor = 7;
  r = Open(o, NewConnectionExecutor());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidArgument)) << r.error().Message();

  // Back to no descriptor, so that the next Open gets as far as creating a device.
  o.FileDescriptor = 0;
  std::string message;
  // The capability is dropped in a thread of its own and the loss ends with it; the test's thread
  // keeps its rights. The message needs no lock because it is read only after the join.
  std::thread t([&] {
    if (!DropNetAdmin()) {
      message = "capset refused";
      return;
    }
    auto r2 = Open(o, NewConnectionExecutor());
    message = r2.ok() ? "opened" : r2.error().Message();
  });
  t.join();
  EXPECT_EQ(message, "create tun device tun-fd: Operation not permitted: needs CAP_NET_ADMIN");
  EXPECT_TRUE(IpJson("link show").dump().find("tun-fd") == std::string::npos);
}

TEST(TunInterop, NextOpenRemovesWhatAKilledProcessLeft) { RunChild("NextOpenRemovesWhatAKilledProcessLeft"); }
TEST(TunNamespaceChild, RunByNextOpenRemovesWhatAKilledProcessLeft) {
  CHILD_ONLY("NextOpenRemovesWhatAKilledProcessLeft");
  auto topo = Topology();
  Options o;
  o.Name = "tun-k";
  o.Inet4Address = {Prefix("172.19.0.1/30")};
  o.Inet6Address = {Prefix("fdfe:dcba:9876::1/126")};
  o.AutoRoute = true;
  const std::vector<std::string> expected = {"9001 suppress 0 -> main", "9003 -> 2022"};

  // The child sends one byte once Open has returned. Killing it before that could leave no rules
  // behind and the test would prove nothing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only a local io_context here: the parent's threads are not in this copy.
    boost::asio::io_context io;
    auto r = Open(o, io.get_executor());
    char c = r.ok() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Keeps the adapter open until SIGKILL arrives. That signal lets no destructor and no Close
    // run, which is what leaves the rules in place.
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking for good.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first makes sure that its descriptors are closed before the rules are read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The device went with the process; its rules did not.
  EXPECT_EQ(OurRules(false), expected);
  EXPECT_EQ(OurRules(true), expected);

  auto tun = MustOpen(o);
  ASSERT_NE(tun, nullptr);
  // The comparison is exact, so it also fails if the new rules were added next to the old ones.
  EXPECT_EQ(OurRules(false), expected);
  EXPECT_EQ(OurRules(true), expected);
  // The exit cleanup takes them too, and a second run finds nothing to do.
  EXPECT_FALSE(CleanupRules());
  EXPECT_EQ(OurRules(false), std::vector<std::string>{});
  EXPECT_EQ(OurRules(true), std::vector<std::string>{});
  EXPECT_FALSE(CleanupRules());
  // Close must also succeed when the rules of the open adapter have already been taken away.
  EXPECT_FALSE(tun->Close());
}


TEST(TunInterop, MonitorFollowsTheDefaultRoute) { RunChild("MonitorFollowsTheDefaultRoute"); }
TEST(TunNamespaceChild, RunByMonitorFollowsTheDefaultRoute) {
  CHILD_ONLY("MonitorFollowsTheDefaultRoute");
  auto topo = Topology();
  std::string why;
  ASSERT_TRUE(topo->AddSecondLink(&why)) << why;

  // Guards errors and events, which the monitors' callbacks fill while the test's thread reads
  // them.
  std::mutex mu;
  std::vector<Error> errors;
  std::vector<int> events;
  NetworkUpdateMonitor network([&](const Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e);
  });
  DefaultInterfaceMonitor monitor(network, true);
  const std::string tun_name = "tun-m";
  // The flush comes before the event is recorded. Once wait_events sees the event, the dialer's
  // interface and the log lines are already in place; in the other order the checks after it would
  // race with the callback.
  monitor.RegisterCallback([&](int event) -> Error {
    FlushDefaultInterface(true, tun_name, [&](const IPAddr& a) { return monitor.DefaultInterfaceFor(a); });
    std::lock_guard lk(mu);
    events.push_back(event);
    return {};
  });
  // The interface monitor is built on the network monitor, so the latter is started first and, at
  // the end, closed last.
  ASSERT_FALSE(network.Start(NewConnectionExecutor()));
  ASSERT_FALSE(monitor.Start());
  EXPECT_EQ(monitor.DefaultInterfaceName(), "va0");

  // The adapter's own table never answers, though it holds a default route.
  Options o;
  o.Name = tun_name;
  o.Inet4Address = {Prefix("172.19.0.1/30")};
  o.AutoRoute = true;
  auto tun = MustOpen(o);
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(monitor.DefaultInterfaceFor(IPAddr::V4(0, 0, 0, 0)), "va0");
  EXPECT_EQ(monitor.DefaultInterfaceFor(IPAddr::V4(10, 202, 0, 9)), "va1");  // the best route, not the default

  // The flush compares with and logs the previous value, so the "va0 => va1" line expected below
  // depends on this starting point.
  dialer::DefaultInterface.Store("va0");
  test::LogLines logs;  // the warnings
  // Waits until at least n events have come, for about 5 s at most (500 rounds of 10 ms). The
  // inner block releases the mutex before the sleep, since the callback needs it to add an event.
  auto wait_events = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (events.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_EQ(test::RunCommand("ip route replace default via 10.202.0.2 dev va1").exit_code, 0);
  ASSERT_TRUE(wait_events(1)) << "no callback after the default route moved";
  EXPECT_EQ(dialer::DefaultInterface.Load(), "va1");
  EXPECT_EQ(monitor.DefaultInterfaceName(), "va1");
  std::vector<std::string> lines = logs.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TUN] default interface changed by monitor, va0 => va1"),
            lines.end());

  // Without an IPv4 default route the IPv6 probe answers.
  ASSERT_EQ(test::RunCommand("ip route del default").exit_code, 0);
  ASSERT_TRUE(wait_events(2)) << "no callback after the IPv4 default route went";
  EXPECT_EQ(dialer::DefaultInterface.Load(), "va0");
  lines = logs.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TUN] Auto detect interface by 0.0.0.0 get empty name."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TUN] default interface changed by monitor, va1 => va0"),
            lines.end());
  // A main-table default route into the adapter itself is skipped too.
  ASSERT_EQ(test::RunCommand("ip route add default dev " + tun_name).exit_code, 0);
  ASSERT_TRUE(wait_events(3)) << "no callback after the default route entered the adapter";
  EXPECT_EQ(dialer::DefaultInterface.Load(), "va0");
  lines = logs.Take();
  // The whole list is compared: the adapter's own name is rejected for IPv4, IPv6 gives va0 again,
  // and as that is no change no "changed" line may follow. This relies on the earlier Take calls
  // having emptied the collector.
  EXPECT_EQ(lines, (std::vector<std::string>{"[TUN] Auto detect interface by 0.0.0.0 get same name with tun"}));
  ASSERT_EQ(test::RunCommand("ip route del default dev " + tun_name).exit_code, 0);
  ASSERT_TRUE(wait_events(4));
  {
    std::lock_guard lk(mu);
    // One event for each of the four route changes, numbered in order. Opening the adapter, with a
    // default route in its own table, raised none.
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3, 4}));
    // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front().Message();
  }

  EXPECT_FALSE(monitor.Close());
  EXPECT_FALSE(BlockOn(network.Close()));
  // Closed: a further change calls nobody.
  ASSERT_EQ(test::RunCommand("ip route replace default via 10.202.0.2 dev va1").exit_code, 0);
  // There is no event to wait for when none is expected, so a fixed pause gives a stray callback
  // time to show up.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events.size(), 4u);
  }
  EXPECT_FALSE(tun->Close());
  // This is global to the process, so it is cleared for whatever runs after this test.
  dialer::DefaultInterface.Store("");
}

// A listening socket on 10.201.0.1 in B.
int ListenInB(const test::TwoNamespaces& topo, uint16_t* port) {
  int fd = -1;
  // A socket belongs to the namespace it was created in. Only the set-up has to run in B; the
  // descriptor is then polled and accepted on from the test's own side.
  topo.RunInB([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.201.0.1");
    // The address has port 0, so the kernel picks a free one and getsockname reads it back. On
    // failure the result is -1 and *port is left untouched.
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    *port = ntohs(a.sin_port);
  });
  return fd;
}

TEST(TunInterop, BoundSocketsBypassTheAdapter) { RunChild("BoundSocketsBypassTheAdapter"); }
TEST(TunNamespaceChild, RunByBoundSocketsBypassTheAdapter) {
  CHILD_ONLY("BoundSocketsBypassTheAdapter");
  auto topo = Topology();
  uint16_t port = 0;
  const int listener = ListenInB(*topo, &port);
  ASSERT_GE(listener, 0);

  Options o;
  o.Name = "tun-t";
  o.Inet4Address = {Prefix("172.19.0.1/30")};
  o.AutoRoute = true;
  auto tun = MustOpen(o);
  ASSERT_NE(tun, nullptr);

  const std::string target = fmt::format("10.201.0.1:{}", port);
  // The dialer binds its socket to this interface. The default route of table 2022 leads out of
  // tun-t, so it cannot serve a socket bound to va0, and the lookup goes on to the system's main
  // table.
  dialer::DefaultInterface.Store("va0");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto conn = BlockOn(dialer::DialContext(ctx, "tcp", target));
    cancel();
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the bound connection did not reach B";
    // Taking the connection off the queue matters beyond this check: left there, it would keep the
    // listener readable and break the later check that nothing else reached B.
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    (void)(*conn)->Close();  // done
  }
  dialer::DefaultInterface.Store("");

  // Any other socket's SYN enters the adapter.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("10.201.0.1");
  a.sin_port = htons(port);
  EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(errno, EINPROGRESS);
  bool syn = false;
  std::vector<uint8_t> buf(65536);
  // Looks at up to 20 packets, as the kernel sends others of its own. Polling before each read
  // keeps BlockOn from waiting without limit on an idle adapter.
  for (int i = 0; i < 20 && !syn; ++i) {
    pollfd p{tun->Fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    auto n = BlockOn(tun->ReadPacket(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // 40 bytes is the smallest IPv4 header plus the smallest TCP header, 20 each. The version is
    // the high half of the first byte: 0x45 gives 4.
    if (*n < 40 || (buf[0] >> 4) != 4) continue;  // IPv6 router solicitations and the like
    const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
    // ihl counts 32-bit words, so the usual 5 puts the TCP header at byte 20.
    const auto* tcp = reinterpret_cast<const tcphdr*>(buf.data() + ip->ihl * 4);
    // A SYN without ACK is the opening packet of a connection. The source address shows that the
    // kernel chose the adapter's address for it.
    syn = ip->protocol == IPPROTO_TCP && ip->daddr == a.sin_addr.s_addr && tcp->syn && !tcp->ack &&
          ntohs(tcp->dest) == port && ip->saddr == inet_addr("172.19.0.1");
  }
  EXPECT_TRUE(syn) << "no SYN towards B read from the adapter";
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the unbound connection reached B around the adapter";
  close(s);
  close(listener);

  // A packet written to the adapter arrives as if from the far address.
  const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("172.19.0.1");
  socklen_t len = sizeof(local);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ASSERT_EQ(getsockname(u, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string payload = "from the adapter";
  // 20 + 8 + 16 = 44 bytes, all zero at first; the fields not set below, such as the fragment
  // offset and the UDP checksum, rely on that.
  std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = inet_addr("10.201.0.1");
  ip->daddr = local.sin_addr.s_addr;
  uint32_t sum = 0;
  // Adds the header as big-endian 16-bit words, so every other field must be set by now and the
  // checksum still zero. Here the sum is 0x13c1b; folding the carry gives 0x3c1c, and its
  // complement 0xc3e3 is stored.
  for (size_t i = 0; i < sizeof(iphdr); i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip->check = htons(static_cast<uint16_t>(~sum));
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(4321);
  // Already in network byte order, as getsockname returned it, so it is copied without htons.
  udp->dest = local.sin_port;
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));  // checksum 0: none
  std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  EXPECT_FALSE(BlockOn(tun->WritePacket(packet)));
  pollfd pu{u, POLLIN, 0};
  ASSERT_EQ(poll(&pu, 1, 5000), 1) << "the written packet was not delivered";
  char got[64] = {};
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n = recvfrom(u, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // A failed receive returns -1, which is turned into an empty string and so fails the comparison
  // instead of building a string of huge length.
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), payload);
  EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.201.0.1"));
  close(u);
  EXPECT_FALSE(tun->Close());
}

TEST(TunInterop, StrictRouteBypassesNewDefaultInterfaces) { RunChild("StrictRouteBypassesNewDefaultInterfaces"); }
TEST(TunNamespaceChild, RunByStrictRouteBypassesNewDefaultInterfaces) {
  CHILD_ONLY("StrictRouteBypassesNewDefaultInterfaces");
  auto topo = Topology();
  uint16_t port = 0;
  const int listener = ListenInB(*topo, &port);
  ASSERT_GE(listener, 0);
  NetworkUpdateMonitor network([](const Error& e) { ADD_FAILURE() << e.Message(); });
  DefaultInterfaceMonitor monitor(network, false);
  ASSERT_FALSE(network.Start(NewConnectionExecutor()));
  ASSERT_FALSE(monitor.Start());

  Options o;
  o.Name = "tun-s";
  o.Inet4Address = {Prefix("172.19.0.1/30")};
  o.AutoRoute = true;
  o.StrictRoute = true;
  // Through this the adapter hears of later default interfaces. The monitor is declared before the
  // adapter and closed after it, so it is there for as long as the adapter may use it.
  o.InterfaceMonitor = &monitor;
  auto tun = MustOpen(o);
  ASSERT_NE(tun, nullptr);
  // A link that comes later and takes the default route.
  std::string why;
  ASSERT_TRUE(topo->AddSecondLink(&why)) << why;
  ASSERT_EQ(test::RunCommand("ip route replace default via 10.202.0.2 dev va1").exit_code, 0);
  const std::vector<std::string> expected = {"9001 suppress 0 -> main", "9002 oif va0 -> main",
                                             "9002 oif va1 -> main", "9003 -> 2022", "9004 -> unreachable"};
  // The rule for va1 is added when the monitor reports the change, some time after the ip command
  // returns, so the rules are read again until they match or the rounds run out.
  for (int i = 0; i < 500 && OurRules(false) != expected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(OurRules(false), expected);
  // The adapter has no IPv6 address, so there is no 9003 here. The rule for va1 is still needed,
  // or IPv6 bound to it would be refused at 9004.
  EXPECT_EQ(OurRules(true), (std::vector<std::string>{"9001 suppress 0 -> main", "9002 oif va0 -> main",
                                                      "9002 oif va1 -> main", "9004 -> unreachable"}));

  // A socket bound to the new interface reaches B; strict route lets it pass.
  dialer::DefaultInterface.Store("va1");
  {
    // The socket is bound to va1, so "9002 oif va1 -> main" finds the new default route for it.
    // Without that rule the lookup would end at 9004 and the dial would fail.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto conn = BlockOn(dialer::DialContext(ctx, "tcp", fmt::format("10.201.0.1:{}", port)));
    cancel();
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    (void)(*conn)->Close();  // done
  }
  dialer::DefaultInterface.Store("");

  EXPECT_FALSE(tun->Close());
  // The rule added for va1 after the open has to go as well, not only those that Open made.
  EXPECT_EQ(OurRules(false), std::vector<std::string>{});
  EXPECT_EQ(OurRules(true), std::vector<std::string>{});
  EXPECT_FALSE(monitor.Close());
  EXPECT_FALSE(BlockOn(network.Close()));
  close(listener);
}

}  // namespace
}  // namespace core::tun
