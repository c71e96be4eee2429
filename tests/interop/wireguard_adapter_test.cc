// The WireGuard adapter built from a proxy entry against wireguard-go in a
// network namespace the test makes (needs root): a TCP echo by IP and by
// name (resolved, then dialed inside the tunnel) carries 1 MiB both ways at
// once, also after the adapter itself was dropped; a UDP socket for a
// named destination reaches a UDP echo; two peers (two wireguard-go) share
// one device and one socket, each reached by its allowed IPs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/wireguard.h"
#include "core/adapter/parser.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/client.h"
#include "core/log/log.h"
#include "core/testing/fakes.h"
#include "core/testing/require.h"
#include "core/tunnel/tunnel.h"
#include "tests/interop/wireguard_go_peer.h"

namespace core::adapter {
namespace {

using namespace std::chrono_literals;
namespace tw = transport::wireguard;

constexpr const char* kChildEnv = "CORE_WIREGUARD_ADAPTER_NETNS_CHILD";

// Each case in a child of its own: one namespace pair per process.
void RunInNamespaces(const std::string& child_test) {
  REQUIRE_PEER("wireguard-go");
  REQUIRE_PEER("wg", "wireguard-tools");
  REQUIRE_PEER("ip", "iproute2");
  REQUIRE_PEER("python3");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_ROOT("wireguard-go needs a TUN device inside a network namespace of the test's own");
  test::RunChildTests(test::kTwoNamespaceFlags, "WireGuardAdapterNamespaceChild." + child_test, kChildEnv);
}

TEST(WireGuardAdapterInterop, ThroughWireGuardGo) { RunInNamespaces("RunByThroughWireGuardGo"); }
TEST(WireGuardAdapterInterop, RemoteDns) { RunInNamespaces("RunByRemoteDns"); }
TEST(WireGuardAdapterInterop, DialerProxy) { RunInNamespaces("RunByDialerProxy"); }
TEST(WireGuardAdapterInterop, IPv6) { RunInNamespaces("RunByIPv6"); }
TEST(WireGuardAdapterInterop, TwoPeers) { RunInNamespaces("RunByTwoPeers"); }

// Writes data and reads it back at the same time; the bytes read, or the
// failure.
Task<std::string> Echo(constant::ConnPtr conn, std::string data) {
  Error werr;
  bool wrote = false;
  const Executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [&]() -> Task<void> {
    werr = (co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))).err;
    wrote = true;
  }, [](std::exception_ptr) {});
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < data.size()) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    auto r = co_await conn->Read(buf);
    if (r.err) co_return "read: " + r.err.Message();
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  while (!wrote) co_await asio::post(ex, asio::use_awaitable);
  (void)conn->Close();
  if (werr) co_return "write: " + werr.Message();
  co_return got;
}

Task<std::string> UdpEcho(constant::PacketConnPtr pc, std::string text) {
  const net::Addr to = net::Addr::Udp(*AddrPort::Parse("10.9.0.2:7777"));
  std::vector<uint8_t> buf(4096);
  for (int attempt = 0; attempt < 10; ++attempt) {  // the first datagram may wait for the handshake
    auto w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to);
    if (w.err) co_return "write: " + w.err.Message();
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto r = co_await pc->ReadFrom(buf);
    if (!r.err) {
      (void)pc->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n) + " from " + r.addr.String();
    }
  }
  (void)pc->Close();
  co_return "no echo";
}

constant::MetadataPtr To(const std::string& host, const std::string& ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  if (!ip.empty()) m->DstIP = *IPAddr::Parse(ip);
  m->DstPort = port;
  return m;
}

TEST(WireGuardAdapterNamespaceChild, RunByThroughWireGuardGo) {
  if (!test::IsChild(kChildEnv)) GTEST_SKIP() << "runs only inside the namespaces made by WireGuardAdapterInterop";
  tw::WgGoPeer peer;
  if (!peer.Start()) return;
  // The whole run at debug level into a file: the keys must not show.
  const std::string logPath = peer.dir.Path() + "/run.log";
  ASSERT_FALSE(log::SetOutputFile(logPath));
  log::SetLevel(log::LogLevel::Debug);
  resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>(
      test::StaticResolver::Names{{"echo.test", {*IPAddr::Parse("10.9.0.2")}}}));

  const std::string entry = "{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, udp: true, ip: 10.9.0.1, "
                            "private-key: " + tw::Base64(peer.our_private) +
                            ", public-key: " + tw::Base64(tw::PublicKey(peer.peer_private)) + "}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  ASSERT_TRUE(v.ok());
  Result<std::shared_ptr<Proxy>> proxy = ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  // Many times lwIP's send buffer and window, so flow control takes part.
  std::string data(1 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));

  for (const auto& [host, ip] : {std::pair<std::string, std::string>{"", "10.9.0.2"}, {"echo.test", ""}}) {
    SCOPED_TRACE(host.empty() ? "by IP" : "by name");
    auto c = BlockOn((*proxy)->DialContext(Context::Background(), To(host, ip, 7000), {}));
    ASSERT_TRUE(c.ok()) << c.error().Message() << peer.wggo->Output();
    EXPECT_EQ((*c)->Chains(), constant::Chain{"wg"});
    const std::string back = BlockOn(NewConnectionExecutor(), Echo(*c, data));
    EXPECT_EQ(back.size(), data.size()) << back.substr(0, 200);
    EXPECT_TRUE(back == data);
  }

  auto pc = BlockOn((*proxy)->ListenPacketContext(Context::Background(), To("echo.test", "", 7777), {}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(BlockOn(NewConnectionExecutor(), UdpEcho(*pc, "datagram")), "datagram from 10.9.0.2:7777");

  // A connection keeps the tunnel up after the adapter is gone.
  auto c = BlockOn((*proxy)->DialContext(Context::Background(), To("", "10.9.0.2", 7000), {}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  proxy = Error::New("dropped");
  const std::string back = BlockOn(NewConnectionExecutor(), Echo(*c, data));
  EXPECT_TRUE(back == data) << back.substr(0, 200);
  c = Error::New("closed");
  log::SetOutput(stdout);
  log::SetLevel(log::LogLevel::Info);
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string run = text.str();
  EXPECT_NE(run.find("[WG](wg) "), std::string::npos) << "no device log lines captured";
  for (const std::string& secret : {tw::Base64(peer.our_private), tw::Hex(peer.our_private)}) {
    EXPECT_EQ(run.find(secret), std::string::npos) << "a private key appears in the log";
  }
  resolver::DefaultResolver.Store(nullptr);
}

// Names resolved through the tunnel: dnsmasq listens only on wireguard-go's
// tunnel address, and the default resolver gives a wrong address for the
// name, so only a query that travelled inside the tunnel reaches the echo.
TEST(WireGuardAdapterNamespaceChild, RunByRemoteDns) {
  if (!test::IsChild(kChildEnv)) GTEST_SKIP() << "runs only inside the namespaces made by WireGuardAdapterInterop";
  tw::WgGoPeer peer;
  if (!peer.Start()) return;
  test::Peer dnsmasq({"ip", "netns", "exec", peer.topo->B(), "dnsmasq", "-k", "--log-facility=-",
                      "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                      "--listen-address=10.9.0.2", "--pid-file=", "--user=root",
                      "--host-record=echo.test,10.9.0.2", "--local=/#/"},
                     peer.dir.Path());
  ASSERT_TRUE(dnsmasq.WaitForLogLine("started, version", 10s)) << dnsmasq.Output();
  resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>(
      test::StaticResolver::Names{{"echo.test", {*IPAddr::Parse("10.9.0.99")}}}));
  // The configuration parser installs the full parser; plain addresses
  // are all this entry uses.
  const dns::NameServerListParserFunc before = dns::NameServerListParser.exchange(
      +[](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
        std::vector<dns::NameServer> out;
        for (const std::string& s : servers) out.push_back(dns::NameServer{.Net = "udp", .Addr = s + ":53"});
        return out;
      });

  const std::string entry = "{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, udp: true, ip: 10.9.0.1, "
                            "remote-dns-resolve: true, dns: [10.9.0.2], private-key: " +
                            tw::Base64(peer.our_private) +
                            ", public-key: " + tw::Base64(tw::PublicKey(peer.peer_private)) + "}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  ASSERT_TRUE(v.ok());
  Result<std::shared_ptr<Proxy>> proxy = ParseProxy(v->AsMap());
  dns::NameServerListParser.store(before);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  // Host and a (wrong) IP: the host wins, resolved inside the tunnel.
  auto c = BlockOn((*proxy)->DialContext(Context::Background(), To("echo.test", "10.9.0.99", 7000), {}));
  ASSERT_TRUE(c.ok()) << c.error().Message() << dnsmasq.Output();
  const std::string back = BlockOn(NewConnectionExecutor(), Echo(*c, "through the tunnel's own resolver"));
  EXPECT_EQ(back, "through the tunnel's own resolver");

  auto m = To("echo.test", "10.9.0.99", 7777);
  auto pc = BlockOn((*proxy)->ListenPacketContext(Context::Background(), m, {}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(m->DstIP.String(), "10.9.0.2");
  EXPECT_EQ(BlockOn(NewConnectionExecutor(), UdpEcho(*pc, "datagram")), "datagram from 10.9.0.2:7777");
  resolver::DefaultResolver.Store(nullptr);
}

// DIRECT with UDP that counts the UDP sockets it opens.
class CountingDirect final : public outbound::Base {
 public:
  CountingDirect() : Base(Options()) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m,
                                              std::vector<dialer::Option> opts) override {
    return direct_->DialContext(std::move(ctx), std::move(m), std::move(opts));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override {
    listens++;
    return direct_->ListenPacketContext(std::move(ctx), std::move(m), std::move(opts));
  }
  std::atomic<int> listens{0};

 private:
  static outbound::BaseOption Options() {
    outbound::BaseOption o = outbound::BuiltinOption("hop", constant::AdapterType::Direct);
    o.UDP = true;
    return o;
  }
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

// dialer-proxy: the device's own UDP path goes through another proxy of the
// tunnel's table, found by name.
TEST(WireGuardAdapterNamespaceChild, RunByDialerProxy) {
  if (!test::IsChild(kChildEnv)) GTEST_SKIP() << "runs only inside the namespaces made by WireGuardAdapterInterop";
  tw::WgGoPeer peer;
  if (!peer.Start()) return;
  auto hop = std::make_shared<CountingDirect>();
  tunnel::Default().UpdateProxies({{"hop", NewProxy(hop)}}, {});
  const std::string entry = "{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, ip: 10.9.0.1, "
                            "dialer-proxy: hop, private-key: " + tw::Base64(peer.our_private) +
                            ", public-key: " + tw::Base64(tw::PublicKey(peer.peer_private)) + "}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  ASSERT_TRUE(v.ok());
  Result<std::shared_ptr<Proxy>> proxy = ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  auto c = BlockOn((*proxy)->DialContext(Context::Background(), To("", "10.9.0.2", 7000), {}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(BlockOn(NewConnectionExecutor(), Echo(*c, "by way of hop")), "by way of hop");
  EXPECT_GE(hop->listens.load(), 1);
  tunnel::Default().UpdateProxies({}, {});
}

// Both families inside the tunnel: the local address of the destination's
// family is used, for TCP and UDP.
TEST(WireGuardAdapterNamespaceChild, RunByIPv6) {
  if (!test::IsChild(kChildEnv)) GTEST_SKIP() << "runs only inside the namespaces made by WireGuardAdapterInterop";
  tw::WgGoPeer peer;
  if (!peer.Start()) return;
  const std::string ourPublic = tw::Base64(tw::PublicKey(peer.our_private));
  ASSERT_EQ(test::RunCommand(peer.topo->InB("ip -6 addr add fd00:9::2/64 dev " + peer.ifname + " nodad")).exit_code, 0);
  ASSERT_EQ(test::RunCommand(peer.topo->InB("wg set " + peer.ifname + " peer " + ourPublic +
                                            " allowed-ips 10.9.0.1/32,fd00:9::1/128"))
                .exit_code,
            0);
  test::Peer echo6(tw::TcpEchoCommand(peer.topo->B(), "fd00:9::2"), peer.dir.Path());
  ASSERT_TRUE(echo6.WaitForLogLine("listening", 30s)) << echo6.Output();
  const std::string entry = "{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, udp: true, ip: 10.9.0.1, "
                            "ipv6: 'fd00:9::1', private-key: " + tw::Base64(peer.our_private) +
                            ", public-key: " + tw::Base64(tw::PublicKey(peer.peer_private)) + "}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  ASSERT_TRUE(v.ok());
  Result<std::shared_ptr<Proxy>> proxy = ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  for (const std::string ip : {"10.9.0.2", "fd00:9::2"}) {
    SCOPED_TRACE(ip);
    Result<constant::ConnPtr> c = BlockOn((*proxy)->DialContext(Context::Background(), To("", ip, 7000), {}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->LocalAddr().String().rfind(ip == "10.9.0.2" ? "10.9.0.1:" : "[fd00:9::1]:", 0), 0u)
        << (*c)->LocalAddr().String();
    EXPECT_EQ(BlockOn(NewConnectionExecutor(), Echo(*c, "family " + ip)), "family " + ip);
  }
  auto pc = BlockOn((*proxy)->ListenPacketContext(Context::Background(), To("", "10.9.0.2", 7777), {}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(BlockOn(NewConnectionExecutor(), UdpEcho(*pc, "datagram")), "datagram from 10.9.0.2:7777");
}

// Two peers on one device and one socket: wireguard-go in B as before
// (tunnel 10.9.0.2) and a second wireguard-go in A (tunnel 10.10.0.2, on
// 10.200.0.1:51821), each with a TCP echo on its tunnel address. Neither
// namespace forwards, so a connection reaches an echo only when the device
// sealed it for the peer whose allowed IPs hold the destination.
TEST(WireGuardAdapterNamespaceChild, RunByTwoPeers) {
  if (!test::IsChild(kChildEnv)) GTEST_SKIP() << "runs only inside the namespaces made by WireGuardAdapterInterop";
  tw::WgGoPeer peer;
  if (!peer.Start()) return;
  const tw::Key second_private = tw::NewPrivateKey();
  const std::string second_if = "wgr" + std::to_string(getpid() % 1000000);
  const std::string key_file = peer.dir.Write("second.key", tw::Base64(second_private) + "\n");
  test::Peer second({"wireguard-go", "-f", second_if}, peer.dir.Path());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = test::RunCommand("wg show " + second_if + " >/dev/null 2>&1").exit_code == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << second.Output();
  for (const std::string& cmd :
       {"wg set " + second_if + " listen-port 51821 private-key " + key_file + " peer " +
            tw::Base64(tw::PublicKey(peer.our_private)) + " allowed-ips 10.9.0.1/32",
        "ip addr add 10.10.0.2/24 dev " + second_if, "ip link set " + second_if + " up",
        "ip route add 10.9.0.1/32 dev " + second_if}) {
    ASSERT_EQ(test::RunCommand(cmd).exit_code, 0) << cmd;
  }
  test::Peer echo2(tw::TcpEchoCommand("", "10.10.0.2"), peer.dir.Path());
  ASSERT_TRUE(echo2.WaitForLogLine("listening", 30s)) << echo2.Output();

  const std::string entry =
      "{name: wg, type: wireguard, udp: true, private-key: " + tw::Base64(peer.our_private) +
      ", peers: [{server: 10.200.0.2, port: 51820, ip: 10.9.0.1, public-key: " +
      tw::Base64(tw::PublicKey(peer.peer_private)) + ", allowed-ips: ['10.9.0.2/32']}, " +
      "{server: 10.200.0.1, port: 51821, ip: 10.9.0.1, public-key: " + tw::Base64(tw::PublicKey(second_private)) +
      ", allowed-ips: ['10.10.0.0/24']}]}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(entry));
  ASSERT_TRUE(v.ok());
  Result<std::shared_ptr<Proxy>> proxy = ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  std::string data(256 << 10, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  // Both at once, then each again: the device keeps both sessions.
  for (int round = 0; round < 2; ++round) {
    std::vector<constant::ConnPtr> conns;
    for (const std::string ip : {"10.9.0.2", "10.10.0.2"}) {
      auto c = BlockOn((*proxy)->DialContext(Context::Background(), To("", ip, 7000), {}));
      ASSERT_TRUE(c.ok()) << ip << ": " << c.error().Message() << peer.wggo->Output() << second.Output();
      conns.push_back(*c);
    }
    for (auto& c : conns) {
      SCOPED_TRACE(c->RemoteAddr().String());
      const std::string back = BlockOn(NewConnectionExecutor(), Echo(c, data));
      EXPECT_EQ(back.size(), data.size()) << back.substr(0, 200);
      EXPECT_TRUE(back == data);
    }
  }
  // Each wireguard-go saw its own handshake.
  for (const std::string& cmd : {peer.topo->InB("wg show " + peer.ifname + " latest-handshakes"),
                                 "wg show " + second_if + " latest-handshakes"}) {
    const test::CommandResult r = test::RunCommand(cmd);
    ASSERT_EQ(r.exit_code, 0) << cmd;
    const auto tab = r.out.find('\t');
    ASSERT_NE(tab, std::string::npos) << r.out;
    EXPECT_NE(std::atoll(r.out.c_str() + tab + 1), 0) << cmd << ": " << r.out;
  }
}

}  // namespace
}  // namespace core::adapter
