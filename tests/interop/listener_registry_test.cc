// The listener registry in front of a tunnel that routes to DIRECT: curl
// through the built-in HTTP, SOCKS and mixed listeners and through a named
// mixed listener reaches a loopback HTTP server, each connection under its
// listener's inbound name.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/component/resolver/system.h"
#include "core/listener/listener.h"
#include "core/listener/parse.h"
#include "core/testing/http_probe.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core::listener {
namespace {

// Records the inbound name of what the listeners hand over, then hands it on.
class NameRecorder final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  explicit NameRecorder(constant::TCPQueue next) : next_(std::move(next)) {}
  Task<void> Send(constant::ConnContextPtr item) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(item->Metadata()->InName);
    }
    Task<void> s = next_->Send(std::move(item));
    co_await std::move(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(names_, {});
  }

 private:
  constant::TCPQueue next_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

// curl's status code for url through the proxy arguments, bounded to 30 s.
std::string CurlStatus(const std::vector<std::string>& proxy, const std::string& url) {
  std::string cmd = "curl -sS --max-time 30 -o /dev/null -w '%{http_code}'";
  for (const std::string& a : proxy) cmd += " '" + a + "'";
  cmd += " '" + url + "'";
  return test::RunCommand(cmd).out;
}

TEST(ListenerRegistry, CurlThroughRegistryListeners) {
  REQUIRE_PEER("curl");
  const size_t tasks_before = ProcessTasks().Size();
  test::HttpProbeServer web(204);
  tunnel::statistic::Manager manager;
  tunnel::Tunnel::Options o;
  o.ownHandlers = true;
  o.manager = &manager;
  auto tun = std::make_unique<tunnel::Tunnel>(std::move(o));
  tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tun->SetMode(tunnel::TunnelMode::Direct);
  tun->OnRunning();
  auto rec = std::make_shared<NameRecorder>(tun->TCPIn());
  constant::TCPQueue tcpIn = rec;
  constant::UDPQueue udpIn = tun->UDPIn();

  SetAllowLan(false);
  SetBindAddress("*");
  const uint16_t hp = test::FreeTcpPort(), sp = test::FreeUdpTcpPort(), mp = test::FreeUdpTcpPort();
  const uint16_t np = test::FreeUdpTcpPort();
  BlockOn(ReCreateHTTP(hp, tcpIn));
  BlockOn(ReCreateSocks(sp, tcpIn, udpIn));
  BlockOn(ReCreateMixed(mp, tcpIn, udpIn));
  Result<cfg::Value> entry =
      cfg::FromYAML(YAML::Load("{type: mixed, name: named-in, listen: 127.0.0.1, port: " + std::to_string(np) + "}"));
  ASSERT_TRUE(entry.ok());
  Result<std::shared_ptr<constant::InboundListener>> named = ParseListener(entry->AsMap());
  ASSERT_TRUE(named.ok());
  BlockOn(PatchInboundListeners({{"named-in", *named}}, tcpIn, udpIn, nullptr, true));

  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  struct Case {
    std::vector<std::string> proxy;
    std::string in_name;
  } cases[] = {
      {{"-x", "http://" + at(hp)}, "DEFAULT-HTTP"},
      {{"-p", "-x", "http://" + at(hp)}, "DEFAULT-HTTP"},
      {{"--socks5", at(sp)}, "DEFAULT-SOCKS"},
      {{"--socks4a", at(sp)}, "DEFAULT-SOCKS"},
      {{"-x", "http://" + at(mp)}, "DEFAULT-MIXED"},
      {{"--socks5-hostname", at(mp)}, "DEFAULT-MIXED"},
      {{"-x", "http://" + at(np)}, "named-in"},
      {{"--socks5", at(np)}, "named-in"},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy.back());
    EXPECT_EQ(CurlStatus(c.proxy, web.URL("/hello")), "204");
    EXPECT_EQ(web.Requests("/hello"), ++requests);
    EXPECT_EQ(rec->Take(), std::vector<std::string>{c.in_name});
  }

  BlockOn(CloseListener());
  BlockOn(PatchInboundListeners({}, tcpIn, udpIn, nullptr, true));
  EXPECT_NE(CurlStatus({"-x", "http://" + at(mp)}, web.URL("/late")), "204");
  EXPECT_EQ(web.Requests("/late"), 0);

  BlockOn(tun->Close());
  BlockOn(manager.Close());
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }));
}

using namespace std::chrono_literals;

// Keeps what the listeners hand over; nothing here is routed.
template <class T>
class HoldQueue final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// Something accepts TCP on ip:port (either family).
bool Connects(const std::string& ip, uint16_t port) {
  Result<IPAddr> addr = IPAddr::Parse(ip);
  if (!addr.ok()) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A UDP socket on ip:port is taken by someone.
bool UdpTaken(const std::string& ip, uint16_t port) {
  Result<IPAddr> addr = IPAddr::Parse(ip);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool taken = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0;
  if (fd >= 0) ::close(fd);
  return taken;
}

// Host names as listen addresses, looked up through the system resolver
// (here a dnsmasq on loopback): the built-in ports with a bind-address and a
// named listener listen on every address of the name; a name without
// addresses is a start error that says so.
TEST(ListenerRegistry, HostNamesListenOnEveryAddress) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  const uint16_t dns_port = test::FreeUdpTcpPort();
  test::Peer dnsmasq({"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=127.0.0.1", fmt::format("--port={}", dns_port),
                      "--pid-file=", "--user=root", "--host-record=dual.test,127.0.0.1,::1", "--local=/#/"},
                     dir.Path());
  ASSERT_TRUE(dnsmasq.WaitForLogLine("started, version", 5s)) << dnsmasq.Output();
  resolver::SetSystemServersForTest({AddrPort(IPAddr::V4(127, 0, 0, 1), dns_port)});
  struct Restore {
    ~Restore() {
      resolver::SetSystemServersForTest({});
      SetAllowLan(false);
      SetBindAddress("*");
    }
  } restore;
  const size_t tasks_before = ProcessTasks().Size();
  constant::TCPQueue tcpIn = std::make_shared<HoldQueue<constant::ConnContextPtr>>();
  constant::UDPQueue udpIn = std::make_shared<HoldQueue<constant::PacketAdapterPtr>>();

  SetAllowLan(true);
  SetBindAddress("dual.test");
  const uint16_t mp = test::FreeUdpTcpPort();
  BlockOn(ReCreateMixed(mp, tcpIn, udpIn));
  const uint16_t np = test::FreeUdpTcpPort();
  Result<cfg::Value> entry =
      cfg::FromYAML(YAML::Load("{type: socks, name: n, listen: dual.test, port: " + std::to_string(np) + "}"));
  ASSERT_TRUE(entry.ok());
  Result<std::shared_ptr<constant::InboundListener>> named = ParseListener(entry->AsMap());
  ASSERT_TRUE(named.ok()) << named.error().Message();
  BlockOn(PatchInboundListeners({{"n", *named}}, tcpIn, udpIn, nullptr, true));
  for (const std::string& line : StartErrors()) {  // lines of other tests' listeners may be there
    EXPECT_EQ(line.find("dual.test"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("Start Mixed(http+socks) server error")) << line;
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    for (uint16_t port : {mp, np}) {
      EXPECT_TRUE(Connects(ip, port)) << port;
      EXPECT_TRUE(UdpTaken(ip, port)) << port;  // the SOCKS UDP relay too
    }
  }
  EXPECT_EQ((*named)->RawAddress(), "dual.test:" + std::to_string(np));

  // No address for the name: a start error naming it, nothing listens.
  SetBindAddress("nosuch.test");
  const uint16_t hp = test::FreeTcpPort();
  BlockOn(ReCreateHTTP(hp, tcpIn));
  const std::vector<std::string> failed = StartErrors();
  const std::string want = "Start HTTP server error: listen on nosuch.test:" + std::to_string(hp) +
                           ": cannot resolve nosuch.test: ";
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [&](const std::string& l) { return l.starts_with(want); }), 1)
      << ::testing::PrintToString(failed);
  EXPECT_FALSE(Connects("127.0.0.1", hp));

  BlockOn(CloseListener());
  BlockOn(PatchInboundListeners({}, tcpIn, udpIn, nullptr, true));
  BlockOn(ReCreateHTTP(0, tcpIn));
  for (const char* ip : {"127.0.0.1", "::1"}) EXPECT_FALSE(Connects(ip, mp)) << ip;
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }));
}

}  // namespace
}  // namespace core::listener
