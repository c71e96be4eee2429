// The TUIC listener in front of a tunnel that routes to DIRECT, with our own
// TUIC client (versions 5 and 4): TCP to an echo, UDP in both relay modes to
// dnsmasq, and through the server bridge's reserved names UDP over TCP
// (versions 1 and 2) to dnsmasq and the smux, yamux and h2mux multiplexers
// to the echo and dnsmasq.
#include <gtest/gtest.h>

#include <mutex>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/common/hostport.h"
#include "core/listener/tuic/test_client.h"
#include "core/listener/tuic/tuic.h"
#include "core/testing/loopback.h"
#include "core/testing/require.h"
#include "core/transport/mux/client.h"
#include "core/transport/uot/uot.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "tests/interop/adapter_peers.h"

namespace core::listener::tuic {
namespace {

using namespace std::chrono_literals;
namespace peers = adapter::outbound::peers;
namespace tt = transport::tuic;

// Records the metadata of what the listener hands over, then hands it on.
template <class T>
class Recording final : public constant::QueueSender<T> {
 public:
  explicit Recording(std::shared_ptr<constant::QueueSender<T>> next) : next_(std::move(next)) {}
  Task<void> Send(T item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*item->Metadata());
    }
    Task<void> s = next_->Send(std::move(item));
    co_await std::move(s);
  }
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<constant::QueueSender<T>> next_;
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// The tunnel to DIRECT and our listener for the test user and token "tk".
class Env {
 public:
  Env() {
    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    o.manager = &manager_;
    tunnel_ = std::make_unique<tunnel::Tunnel>(std::move(o));
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    tcp_ = std::make_shared<Recording<constant::ConnContextPtr>>(tunnel_->TCPIn());
    udp_ = std::make_shared<Recording<constant::PacketAdapterPtr>>(tunnel_->UDPIn());
    config::TuicServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = {{test::kUser, test::kPassword}};
    c.Token = {"tk"};
    c.Certificate = transport::quic::test_tls::Pki().ChainPEM();
    c.PrivateKey = transport::quic::test_tls::Pki().leaf.key_pem;
    c.CongestionController = "bbr";
    c.MaxIdleTime = 15000;
    c.AuthenticationTimeout = 1000;
    Result<std::unique_ptr<Listener>> l = BlockOn(New(c, tcp_, udp_));
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (l.ok()) server_ = std::move(*l);
  }
  ~Env() {
    if (server_) {
      EXPECT_FALSE(BlockOn(server_->Close()));
    }
    BlockOn(tunnel_->Close());
    BlockOn(manager_.Close());
  }

  net::Addr Server() const { return server_->AddrList()[0]; }
  std::vector<constant::Metadata> SeenTCP() { return tcp_->Seen(); }
  std::vector<constant::Metadata> SeenUDP() { return udp_->Seen(); }

 private:
  tunnel::statistic::Manager manager_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<Recording<constant::ConnContextPtr>> tcp_;
  std::shared_ptr<Recording<constant::PacketAdapterPtr>> udp_;
  std::unique_ptr<Listener> server_;
};

// 4 MiB through a relay to the echo: "ok" or what failed.
Task<std::string> EchoThrough(test::Client* client, uint16_t port) {
  Task<Result<net::ConnPtr>> dialing = client->Dial("127.0.0.1", port);
  Result<net::ConnPtr> c = co_await std::move(dialing);
  if (!c.ok()) co_return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 60s);
  Task<Error> echo = core::test::EchoBothWays(*c, 4 << 20);
  Error err = co_await std::move(echo);
  (void)(*c)->Close();
  co_return err ? "echo: " + err.Message() : "ok";
}

// Two questions to dnsmasq over pc, answers joined by "; ".
Task<std::string> AskTwice(net::PacketConnPtr pc, net::Addr dns) {
  Task<std::string> one = peers::AskDns(pc, dns, 1, "one.adapter.test");
  std::string a = co_await std::move(one);
  Task<std::string> two = peers::AskDns(pc, dns, 2, "two.adapter.test");
  std::string b = co_await std::move(two);
  co_return a + "; " + b;
}

Task<std::string> DnsThrough(test::Client* client, net::Addr dns) {
  Task<Result<net::PacketConnPtr>> listening = client->Listen();
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return "listen: " + pc.error().Message();
  Task<std::string> ask = AskTwice(*pc, dns);
  std::string got = co_await std::move(ask);
  (void)(*pc)->Close();
  co_return got;
}

std::string Answers(const net::Addr& dns) {
  return "10.1.2.3 from " + dns.String() + "; 10.1.2.3 from " + dns.String();
}

// Both versions, both relay modes: TCP to the echo, UDP to dnsmasq, with
// the version 5 user (none for version 4) on what reached the tunnel.
TEST(TuicServerPort, TcpToAnEchoAndUdpToDnsmasq) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  core::test::AcceptServer echo(core::test::Echo);
  struct Case {
    const char* name;
    test::ClientSettings client;
    std::string in_user;
  } cases[] = {
      {"v5 native", {.mode = tt::UdpRelayMode::NATIVE}, test::kUser},
      {"v5 quic", {.mode = tt::UdpRelayMode::QUIC}, test::kUser},
      {"v4 native", {.version = 4, .token = "tk", .mode = tt::UdpRelayMode::NATIVE}, ""},
      {"v4 quic", {.version = 4, .token = "tk", .mode = tt::UdpRelayMode::QUIC}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tcpBefore = env.SeenTCP().size(), udpBefore = env.SeenUDP().size();
    test::Client client(env.Server(), c.client);
    EXPECT_EQ(client.Run(EchoThrough(&client, echo.Port())), "ok");
    EXPECT_EQ(client.Run(DnsThrough(&client, dns.Addr())), Answers(dns.Addr()));
    std::vector<constant::Metadata> tcp = env.SeenTCP(), udp = env.SeenUDP();
    ASSERT_EQ(tcp.size(), tcpBefore + 1);
    ASSERT_EQ(udp.size(), udpBefore + 2);
    for (const constant::Metadata* m : {&tcp.back(), &udp[udpBefore], &udp.back()}) {
      EXPECT_EQ(m->Type, constant::Type::Tuic);
      EXPECT_EQ(m->InName, "DEFAULT-TUIC");
      EXPECT_EQ(m->InUser, c.in_user);
    }
    EXPECT_EQ(tcp.back().DstPort, echo.Port());
    EXPECT_EQ(udp.back().DstPort, dns.port);
  }
}

// UDP over TCP, both versions, over a version 5 relay to the reserved name:
// the bridge serves it, the datagrams reach dnsmasq with the user on them,
// and no connection reaches the tunnel under the reserved name.
TEST(TuicServerPort, UdpOverTcpThroughTheBridge) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  test::Client client(env.Server());
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const size_t udpBefore = env.SeenUDP().size();
    const net::Addr server = dns.Addr();
    std::string got = client.Run([](test::Client* client, int version, net::Addr dns) -> Task<std::string> {
      Task<Result<net::ConnPtr>> dialing =
          client->Dial(std::string(transport::uot::MagicAddressFor(version)), 443);
      Result<net::ConnPtr> c = co_await std::move(dialing);
      if (!c.ok()) co_return "dial: " + c.error().Message();
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);
      net::PacketConnPtr pc = transport::uot::Conn::NewClient(*c, version, {false, dns});
      Task<std::string> ask = AskTwice(pc, dns);
      std::string answers = co_await std::move(ask);
      (void)pc->Close();
      co_return answers;
    }(&client, version, server));
    EXPECT_EQ(got, Answers(server));
    std::vector<constant::Metadata> udp = env.SeenUDP();
    ASSERT_EQ(udp.size(), udpBefore + 2);
    EXPECT_EQ(udp.back().Type, constant::Type::Tuic);
    EXPECT_EQ(udp.back().InUser, test::kUser);
    EXPECT_EQ(udp.back().DstPort, dns.port);
  }
  for (const constant::Metadata& m : env.SeenTCP()) {
    EXPECT_EQ(m.Host.find("udp-over-tcp"), std::string::npos) << m.Host;
  }
}

// Opens the multiplexer's underlying connections as relays of one client.
class TuicDialer final : public net::Dialer {
 public:
  explicit TuicDialer(test::Client* client) : client_(client) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
    if (!hp.ok()) co_return hp.error();
    Result<uint16_t> port = ParsePort(hp->second);
    if (!port.ok()) co_return port.error();
    Task<Result<net::ConnPtr>> dialing = client_->Dial(hp->first, *port);
    Result<net::ConnPtr> c = co_await std::move(dialing);
    co_return c;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return Error::New("no packet connections here");
  }

 private:
  test::Client* client_;
};

Task<std::string> MuxRound(transport::mux::Client* mux, uint16_t echoPort, net::Addr dns) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  const AddrPort to(IPAddr::V4(127, 0, 0, 1), echoPort);
  Task<Result<net::ConnPtr>> dialing = mux->DialContext(ctx, "tcp", transport::socks5::AddrFromAddrPort(to));
  Result<net::ConnPtr> c = co_await std::move(dialing);
  if (!c.ok()) co_return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 60s);
  Task<Error> echo = core::test::EchoBothWays(*c, 1 << 20);
  Error err = co_await std::move(echo);
  (void)(*c)->Close();
  if (err) co_return "echo: " + err.Message();
  Task<Result<net::PacketConnPtr>> listening =
      mux->ListenPacket(ctx, transport::socks5::AddrFromAddrPort(dns.AddrPortValue()));
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  cancel();
  if (!pc.ok()) co_return "listen: " + pc.error().Message();
  Task<std::string> ask = AskTwice(*pc, dns);
  std::string answers = co_await std::move(ask);
  (void)(*pc)->Close();
  co_return answers;
}

// smux, yamux and h2mux sessions over version 5 relays to the multiplexer's
// reserved name: the bridge serves them, their streams reach the echo and
// dnsmasq through the tunnel, and the reserved name never does.
TEST(TuicServerPort, StreamMultiplexerThroughTheBridge) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  core::test::AcceptServer echo(core::test::Echo);
  test::Client client(env.Server());
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    transport::mux::ClientOptions o;
    o.Dialer = std::make_shared<TuicDialer>(&client);
    o.Protocol = protocol;
    Result<std::shared_ptr<transport::mux::Client>> mux = transport::mux::Client::New(o);
    ASSERT_TRUE(mux.ok()) << mux.error().Message();
    EXPECT_EQ(client.Run(MuxRound(mux->get(), echo.Port(), dns.Addr())), Answers(dns.Addr()));
    client.Run((*mux)->Reset());
  }
  bool echoed = false;
  for (const constant::Metadata& m : env.SeenTCP()) {
    EXPECT_EQ(m.Host.find("sp.mux"), std::string::npos) << m.Host;
    if (m.DstPort == echo.Port()) {
      echoed = true;
      EXPECT_EQ(m.InUser, test::kUser);
    }
  }
  EXPECT_TRUE(echoed);
}

}  // namespace
}  // namespace core::listener::tuic
