// The system resolver against a real name server (dnsmasq with fixed
// answers): A and AAAA answers over UDP, a large answer over TCP, and the
// sockets bound to the dialer's default interface. The binding case runs in a
// network namespace of its own with a veth interface (needs root).
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resolver/system.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::resolver {
namespace {

using namespace std::chrono_literals;

constexpr int kBigAnswer = 40;  // A records: more than a 512-byte UDP answer holds

std::unique_ptr<test::Peer> StartDnsmasq(const test::TempDir& dir, const std::string& ip, uint16_t port) {
  std::vector<std::string> argv = {
      "dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
      "--bind-interfaces", "--listen-address=" + ip, fmt::format("--port={}", port), "--pid-file=",
      "--user=root", "--host-record=alpha.test,10.11.12.13,fd00::13", "--host-record=beta.test,10.11.12.14",
      // Every other name and type: NXDOMAIN or an empty answer, never REFUSED
      // (whatever search domains the machine's resolv.conf adds).
      "--local=/#/"};
  for (int i = 1; i <= kBigAnswer; ++i) argv.push_back(fmt::format("--host-record=big.test,10.0.1.{}", i));
  auto peer = std::make_unique<test::Peer>(argv, dir.Path());
  peer->WaitForLogLine("started, version", 5s);  // its sockets are open by then
  return peer;
}

std::string Text(const Result<IPList>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::vector<std::string> texts;
  for (const auto& ip : *r) texts.push_back(ip.String());
  std::sort(texts.begin(), texts.end());  // the order is the server's
  return fmt::format("{}", fmt::join(texts, ","));
}

// The dialer's socket step, followed by a look at what it left on the socket.
struct Seen {
  std::string network;
  int bound_ifindex;
};
std::mutex g_mu;
std::vector<Seen> g_seen;

Task<SocketHook> RecordingSource(ContextPtr ctx) {
  SocketHook inner = co_await dialer::resolverDialContext(ctx);
  co_return [inner](const std::string& network, const std::string& address, int fd) -> Error {
    Error e = inner ? inner(network, address, fd) : Error();
    int index = -1;
    socklen_t len = sizeof(index);
    getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
    std::lock_guard lk(g_mu);
    g_seen.push_back({network, index});
    return e;
  };
}

std::vector<Seen> TakeSeen() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_seen, {});
}

// Installs the recording hook and a server list; restores both afterwards.
class Installed {
 public:
  explicit Installed(AddrPort server) : previous_(SystemSocketHook()) {
    SetSystemSocketHook(&RecordingSource);
    SetSystemServersForTest({std::move(server)});
    TakeSeen();
  }
  ~Installed() {
    SetSystemSocketHook(previous_);
    SetSystemServersForTest({});
    dialer::DefaultInterface.Store("");
  }

 private:
  SocketHookSource previous_;
};

// Asks until dnsmasq answers (it may still be opening its sockets).
Result<IPList> LookupWhenReady(const std::string& host, int family) {
  Result<IPList> r = Error::New("not tried");
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    r = BlockOn(LookupSystem(ctx, host, family));
    cancel();
    if (r.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

TEST(SystemResolverInterop, AnswersOverUDPAndTCP) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  // The dialer makes the system resolver bind its sockets from process start.
  EXPECT_EQ(SystemSocketHook(), &dialer::resolverDialContext);
  test::TempDir dir;
  const uint16_t port = test::FreeUdpTcpPort();
  auto dnsmasq = StartDnsmasq(dir, "127.0.0.1", port);
  Installed installed(AddrPort(IPAddr::V4(127, 0, 0, 1), port));
  // A default interface does not bind sockets to a loopback name server.
  dialer::DefaultInterface.Store("lo");
  ASSERT_EQ(Text(LookupWhenReady("alpha.test", 4)), "10.11.12.13") << dnsmasq->Output();

  struct Case {
    const char* host;
    int family;
    std::string want;
  } cases[] = {
      {"alpha.test", 6, "fd00::13"},
      {"alpha.test", 0, "10.11.12.13,fd00::13"},
      {"beta.test", 6, "error: couldn't find ip"},  // the name exists, without AAAA
      {"nosuch.test", 0, "error: couldn't find ip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(BlockOn(LookupSystem(Context::Background(), c.host, c.family))), c.want) << c.host;
  }
  // Through the front end, with no resolver of its own.
  DisableIPv6.Store(false);
  EXPECT_EQ(Text(BlockOn(LookupIPWithResolver(Context::Background(), "alpha.test", nullptr))),
            "10.11.12.13,fd00::13");
  DisableIPv6.Store(true);
  for (const Seen& s : TakeSeen()) EXPECT_EQ(s.bound_ifindex, 0) << s.network;

  // A truncated UDP answer is asked again over TCP.
  auto big = BlockOn(LookupSystem(Context::Background(), "big.test", 4));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->size(), size_t{kBigAnswer});
  std::vector<std::string> networks;
  for (const Seen& s : TakeSeen()) networks.push_back(s.network);
  EXPECT_NE(std::find(networks.begin(), networks.end(), "tcp4"), networks.end()) << fmt::format("{}", fmt::join(networks, " "));
}

constexpr const char* kChildEnv = "CORE_SYSTEM_RESOLVER_NETNS_CHILD";

TEST(SystemResolverInterop, SocketsBoundToTheDefaultInterface) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("ip", "iproute2");
  test::RunChildTests(CLONE_NEWNET, "SystemResolverNamespaceChild.*", kChildEnv);
}

// The child entry point: SystemResolverInterop.SocketsBoundToTheDefaultInterface
// runs it inside the namespace it makes; run on its own it skips, also under CI.
TEST(SystemResolverNamespaceChild, RunBySocketsBoundToTheDefaultInterface) {
  if (!test::IsChild(kChildEnv)) {
    GTEST_SKIP() << "runs only inside the namespace made by SystemResolverInterop.SocketsBoundToTheDefaultInterface";
  }
  // A veth pair: v0 holds the name server's address and is the default
  // interface; the table of interfaces keeps it (multicast, running).
  for (const char* cmd : {"ip link set lo up", "ip link add v0 type veth peer name v1",
                          "ip addr add 10.53.0.1/24 dev v0", "ip link set v0 up", "ip link set v1 up"}) {
    if (std::system(cmd) != 0) std::exit(test::kChildRefused);
  }
  test::TempDir dir;
  auto dnsmasq = StartDnsmasq(dir, "10.53.0.1", 53);
  Installed installed(AddrPort(IPAddr::V4(10, 53, 0, 1), 53));
  iface::FlushCache();
  dialer::DefaultInterface.Store("v0");
  const int v0 = static_cast<int>(if_nametoindex("v0"));
  ASSERT_GT(v0, 0);

  ASSERT_EQ(Text(LookupWhenReady("alpha.test", 4)), "10.11.12.13") << dnsmasq->Output();
  auto big = BlockOn(LookupSystem(Context::Background(), "big.test", 4));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->size(), size_t{kBigAnswer});
  auto seen = TakeSeen();
  ASSERT_FALSE(seen.empty());
  bool tcp = false;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.bound_ifindex, v0) << s.network;
    tcp = tcp || s.network == "tcp4";
  }
  EXPECT_TRUE(tcp) << "the large answer should have come over TCP";

  // An interface that does not exist leaves the sockets unbound: the lookup
  // still works.
  dialer::DefaultInterface.Store("nosuch0");
  EXPECT_EQ(Text(BlockOn(LookupSystem(Context::Background(), "beta.test", 4))), "10.11.12.14");
  for (const Seen& s : TakeSeen()) EXPECT_EQ(s.bound_ifindex, 0) << s.network;
}

}  // namespace
}  // namespace core::resolver
