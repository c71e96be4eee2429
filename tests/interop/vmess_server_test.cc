// Our VMess server port in front of a tunnel that routes to DIRECT, with
// Debian's v2ray as the client: a SOCKS inbound on loopback and a VMess
// outbound to our server, curl --socks5-hostname through it to nginx (10 MiB
// down and 10 MiB up), UDP through v2ray's SOCKS UDP to dnsmasq, for alterId
// 0 (AEAD header: a relay in front checks the auth ID on the wire) and 4
// (legacy header) with each security; a wrong id and a replayed first packet
// are closed. v2ray again with its multiplexer on. Then our own VMess
// adapter against the same server, TCP and UDP in the plain, packet-addr
// and XUDP forms.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/vmess.h"
#include "core/adapter/proxy.h"
#include "core/common/net/relay.h"
#include "core/common/utils/uuid.h"
#include "core/listener/sing_vmess/sing_vmess.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/transport/vmess/vmess.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "tests/interop/adapter_peers.h"
#include "tests/interop/v2ray_peer.h"

namespace core::listener::sing_vmess {
namespace {

using namespace std::chrono_literals;
namespace vm = transport::vmess;
namespace peers = adapter::outbound::peers;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";  // alterId 0
constexpr std::string_view kBob = "9d5b2b8e-3f1a-4c55-a7a2-0e4f1b6c7d80";    // alterId 4

// Records the metadata of what the server hands over, then hands it on.
template <class T>
class Recording final : public constant::QueueSender<T> {
 public:
  explicit Recording(std::shared_ptr<constant::QueueSender<T>> next) : next_(std::move(next)) {}
  Task<void> Send(T item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*item->Metadata());
    }
    co_await next_->Send(std::move(item));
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

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// nginx (a 10 MiB file to fetch, PUT into up/), the tunnel to DIRECT, our
// server for alice and bob, and a relay in front of it that keeps the first
// bytes of every connection.
class Env {
 public:
  Env() {
    big_.resize(10 << 20);
    std::mt19937 rng(11);
    for (auto& b : big_) b = static_cast<char>(rng());
    big_path_ = dir_.Write("www/big.bin", big_);
    dir_.Write("www/up/.keep", "");
    web_ = test::FreeTcpPort();
    const std::string d = dir_.Path();
    dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                 "/error.log;\nevents { worker_connections 256; }\n"
                                 "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                 "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                 ";\n server { listen 127.0.0.1:" + std::to_string(web_) + "; root " + d +
                                 "/www; location /up/ { dav_methods PUT; client_max_body_size 64m; } } }\n");
    nginx_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    EXPECT_TRUE(nginx_->WaitForTcpPort(web_, 10s)) << nginx_->Output();

    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    o.manager = &manager_;
    tunnel_ = std::make_unique<tunnel::Tunnel>(std::move(o));
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    tcp_ = std::make_shared<Recording<constant::ConnContextPtr>>(tunnel_->TCPIn());
    udp_ = std::make_shared<Recording<constant::PacketAdapterPtr>>(tunnel_->UDPIn());
    config::VmessServer vs{true, "127.0.0.1:0", {{"alice", std::string(kAlice), 0}, {"bob", std::string(kBob), 4}}};
    Result<std::unique_ptr<Listener>> l = BlockOn(New(vs, tcp_, udp_));
    EXPECT_TRUE(l.ok()) << l.error().Message();
    server_ = std::move(*l);
    const uint16_t backend = ServerPort();
    relay_ = std::make_unique<test::AcceptServer>([this, backend](net::ConnPtr c) -> Task<void> {
      std::vector<uint8_t> buf(65536);
      IoResult r = co_await c->Read(buf);
      if (r.n == 0) co_return;
      buf.resize(r.n);
      {
        std::lock_guard lock(mu_);
        first_.push_back(buf);
      }
      Result<net::ConnPtr> up = co_await test::DialLoopback(backend);
      if (!up.ok()) co_return;
      if ((co_await (*up)->Write(buf)).err) co_return;
      co_await net::Relay(c, *up);
    });
  }
  ~Env() {
    relay_.reset();
    (void)BlockOn(server_->Close());
    BlockOn(tunnel_->Close());
    BlockOn(manager_.Close());
  }

  uint16_t ServerPort() const { return server_->AddrList()[0].RawAddr().AddrPortValue().Port(); }
  uint16_t RelayPort() const { return relay_->Port(); }
  std::string Web() const { return "http://localhost:" + std::to_string(web_); }
  const std::string& Big() const { return big_; }
  const std::string& BigPath() const { return big_path_; }
  std::string Dir() const { return dir_.Path(); }
  std::vector<constant::Metadata> SeenTCP() { return tcp_->Seen(); }
  std::vector<constant::Metadata> SeenUDP() { return udp_->Seen(); }
  std::vector<std::vector<uint8_t>> FirstBytes() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  test::TempDir dir_;
  std::string big_, big_path_;
  uint16_t web_ = 0;
  std::unique_ptr<test::Peer> nginx_;
  tunnel::statistic::Manager manager_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<Recording<constant::ConnContextPtr>> tcp_;
  std::shared_ptr<Recording<constant::PacketAdapterPtr>> udp_;
  std::unique_ptr<Listener> server_;
  std::unique_ptr<test::AcceptServer> relay_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> first_;
};

// v2ray with a SOCKS inbound (UDP on) and a VMess outbound to port; with
// mux_concurrency above 0 the outbound multiplexes (Mux.Cool) that many
// sub-connections per connection.
struct V2RayClient {
  test::TempDir dir;
  uint16_t socks = test::FreeUdpTcpPort();
  std::unique_ptr<test::Peer> peer;
  V2RayClient(uint16_t port, std::string_view id, int alterId, const std::string& security, int mux_concurrency = 0) {
    const std::string mux = mux_concurrency > 0 ? R"(, "mux": {"enabled": true, "concurrency": )" +
                                                      std::to_string(mux_concurrency) + "}"
                                                : "";
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(, "protocol": "socks",
        "settings": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}],
      "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                               std::to_string(port) + R"(, "users": [{"id": ")" + std::string(id) +
                               R"(", "alterId": )" + std::to_string(alterId) + R"(, "security": ")" + security +
                               R"("}]}]})" + mux + "}]}";
    peer = test::StartV2Ray(dir, config, socks);
  }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(socks); }
};

test::CommandResult Curl(const std::string& args) { return test::RunCommand("curl -sS --max-time 60 " + args); }

// Whether bytes start with an auth ID that opens under id's key.
bool IsAEAD(const std::vector<uint8_t>& bytes, std::string_view id) {
  if (bytes.size() < 16) return false;
  vm::Key16 auth{};
  std::memcpy(auth.data(), bytes.data(), 16);
  return vm::OpenAuthID(vm::CmdKey(utils::UUIDMap(id)->Bytes()), auth).has_value();
}

// Sends bytes on a fresh connection to port: how the server answered, "EOF"
// when it closed without a byte.
std::string Replay(uint16_t port, const std::vector<uint8_t>& bytes) {
  return BlockOn([](uint16_t port, std::vector<uint8_t> bytes) -> Task<std::string> {
    Result<net::ConnPtr> c = co_await test::DialLoopback(port);
    if (!c.ok()) co_return "dial: " + c.error().Message();
    (void)co_await (*c)->Write(bytes);
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<uint8_t> b(64);
    IoResult r = co_await (*c)->Read(b);
    (void)(*c)->Close();
    if (r.n > 0) co_return "answered";
    co_return r.err.Is(ErrEOF) ? "EOF" : r.err.Message();
  }(port, bytes));
}

TEST(VmessServerInterop, V2RayClientThroughOurServer) {
  REQUIRE_PEER("v2ray");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  struct Case {
    std::string_view id;
    int alterId;
    std::string security;
    std::string user;
  };
  std::vector<Case> cases;
  for (std::string sec : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    cases.push_back({kAlice, 0, sec, "alice"});
    cases.push_back({kBob, 4, sec, "bob"});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + " alterId " + std::to_string(c.alterId));
    const size_t tcp_before = env.SeenTCP().size(), udp_before = env.SeenUDP().size();
    const size_t first_before = env.FirstBytes().size();
    V2RayClient v2ray(env.RelayPort(), c.id, c.alterId, c.security);

    // 10 MiB down.
    const std::string out = env.Dir() + "/down" + std::to_string(n) + ".bin";
    test::CommandResult down = Curl("--socks5-hostname " + v2ray.Proxy() + " -o " + out + " " + env.Web() + "/big.bin");
    EXPECT_EQ(down.exit_code, 0) << down.out << v2ray.peer->Output();
    EXPECT_TRUE(ReadFile(out) == env.Big()) << "the download differs";
    // 10 MiB up.
    const std::string name = "up" + std::to_string(n++) + ".bin";
    test::CommandResult up =
        Curl("--socks5-hostname " + v2ray.Proxy() + " -T " + env.BigPath() + " " + env.Web() + "/up/" + name);
    EXPECT_EQ(up.exit_code, 0) << up.out << v2ray.peer->Output();
    EXPECT_TRUE(ReadFile(env.Dir() + "/www/up/" + name) == env.Big()) << "the upload differs";

    // UDP through v2ray's SOCKS UDP.
    adapter::outbound::Socks5Option so;
    so.Name = "v2ray-socks";
    so.Server = "127.0.0.1";
    so.Port = v2ray.socks;
    so.UDP = true;
    const std::string answers = BlockOn(peers::AskDnsTwiceVia(*adapter::outbound::NewSocks5(so), dns.Addr(), 0x5151));
    const std::string answer = "10.1.2.3 from " + dns.Addr().String();
    EXPECT_EQ(answers, answer + "; " + answer) << v2ray.peer->Output();

    // What reached the tunnel carries the server's name and the user.
    const std::vector<constant::Metadata> tcp = env.SeenTCP(), udp = env.SeenUDP();
    ASSERT_GE(tcp.size(), tcp_before + 2);
    for (size_t i = tcp_before; i < tcp.size(); ++i) {
      EXPECT_EQ(tcp[i].InName, "DEFAULT-VMESS");
      EXPECT_EQ(tcp[i].InUser, c.user);
      EXPECT_EQ(tcp[i].Type, constant::Type::Vmess);
      EXPECT_EQ(tcp[i].Host, "localhost");
    }
    ASSERT_GE(udp.size(), udp_before + 2);
    for (size_t i = udp_before; i < udp.size(); ++i) EXPECT_EQ(udp[i].InUser, c.user);
    // alterId 0 spoke the AEAD header, alterId 4 the legacy one.
    const std::vector<std::vector<uint8_t>> first = env.FirstBytes();
    ASSERT_GT(first.size(), first_before);
    for (size_t i = first_before; i < first.size(); ++i) EXPECT_EQ(IsAEAD(first[i], c.id), c.alterId == 0);

    // The first packet of a connection, sent again, is refused.
    EXPECT_EQ(Replay(env.ServerPort(), first[first_before]), "EOF");
    EXPECT_EQ(env.SeenTCP().size(), tcp.size());
  }

  // A client with an id the server does not know gets nowhere.
  const size_t before = env.SeenTCP().size();
  V2RayClient stranger(env.ServerPort(), "00000000-1111-2222-3333-444444444444", 0, "aes-128-gcm");
  test::CommandResult r = Curl("--socks5-hostname " + stranger.Proxy() + " -o /dev/null " + env.Web() + "/big.bin");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(env.SeenTCP().size(), before);
}

// Opens n connections to the echo server on 127.0.0.1:port through a, one
// after the other, with a round trip on each while the earlier ones stay
// open; then closes them all: "ok" or the first failure.
Task<std::string> HoldEchoes(std::shared_ptr<constant::ProxyAdapter> a, uint16_t port, int n) {
  std::vector<constant::ConnPtr> conns;
  std::string result = "ok";
  for (int i = 0; i < n && result == "ok"; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->DstPort = port;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::ConnPtr> c = co_await a->DialContext(ctx, m, {});
    cancel();
    if (!c.ok()) {
      result = "dial: " + c.error().Message();
      break;
    }
    conns.push_back(*c);
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);
    const std::string msg = "hello " + std::to_string(i);
    const std::string back = co_await test::RoundTrip(*c, msg);
    if (back != msg) result = "echo " + std::to_string(i) + ": " + back;
  }
  for (const constant::ConnPtr& c : conns) (void)c->Close();
  co_return result;
}

// v2ray multiplexing (Mux.Cool, 8 sub-connections per connection) through
// our server: 20 parallel curl requests, then 20 echo connections held open
// at once, share a few connections; a long TCP echo and DNS over UDP to
// dnsmasq pass, and what reaches the tunnel is each
// sub-connection with its own destination, never the multiplexer's name.
TEST(VmessServerInterop, V2RayMuxThroughOurServer) {
  REQUIRE_PEER("v2ray");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  test::AcceptServer echo(test::Echo);
  std::string mid(256 << 10, '\0');
  std::mt19937 rng(7);
  for (auto& b : mid) b = static_cast<char>(rng());
  {
    std::ofstream f(env.Dir() + "/www/mid.bin", std::ios::binary);
    f << mid;
  }
  V2RayClient v2ray(env.RelayPort(), kAlice, 0, "aes-128-gcm", 8);

  constexpr int kRequests = 20;
  // Each request on a connection of its own: nothing is reused.
  std::string args = "-Z --parallel-max " + std::to_string(kRequests) + " -H 'Connection: close' --socks5-hostname " +
                     v2ray.Proxy();
  for (int i = 0; i < kRequests; ++i) {
    args += " -o " + env.Dir() + "/mid" + std::to_string(i) + ".bin " + env.Web() + "/mid.bin";
  }
  test::CommandResult r = Curl(args);
  EXPECT_EQ(r.exit_code, 0) << r.out << v2ray.peer->Output();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(ReadFile(env.Dir() + "/mid" + std::to_string(i) + ".bin") == mid) << "download " << i << " differs";
  }

  adapter::outbound::Socks5Option so;
  so.Name = "v2ray-socks";
  so.Server = "127.0.0.1";
  so.Port = v2ray.socks;
  so.UDP = true;
  std::shared_ptr<adapter::outbound::Socks5> socks = *adapter::outbound::NewSocks5(so);
  // 20 sub-connections open at once need three connections of 8; a
  // connection of the downloads may be among them.
  EXPECT_EQ(BlockOn(HoldEchoes(socks, echo.Port(), kRequests)), "ok");
  const size_t accepted = env.FirstBytes().size();
  EXPECT_GE(accepted, 3u);
  EXPECT_LE(accepted, 5u);
  EXPECT_EQ(BlockOn(peers::EchoVia(socks, echo.Port(), 4 << 20, 60s)), "ok");
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(BlockOn(peers::AskDnsTwiceVia(socks, dns.Addr(), 0x7171)), answer + "; " + answer)
      << v2ray.peer->Output();

  const std::vector<constant::Metadata> tcp = env.SeenTCP(), udp = env.SeenUDP();
  EXPECT_EQ(tcp.size(), 2 * kRequests + 1u);  // the downloads and the echoes
  for (const constant::Metadata& m : tcp) {
    EXPECT_NE(m.Host, vm::kMuxDestination);
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.Type, constant::Type::Vmess);
    EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
  }
  ASSERT_GE(udp.size(), 2u);
  for (const constant::Metadata& m : udp) {
    EXPECT_EQ(m.RemoteAddress(), dns.Addr().String());
    EXPECT_EQ(m.InUser, "alice");
  }
}

TEST(VmessServerInterop, OurAdapterThroughOurServer) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Env env;
  peers::Dnsmasq dns;
  test::AcceptServer echo(test::Echo);
  struct Case {
    std::string_view id;
    int alterId;
    std::string cipher;
    bool padding, authLen, packetAddr;
    bool xudp = false;
  } cases[] = {
      {kAlice, 0, "aes-128-gcm", false, false, false},  {kAlice, 0, "chacha20-poly1305", true, true, true},
      {kAlice, 0, "zero", false, false, false},         {kBob, 4, "aes-128-cfb", false, false, true},
      {kBob, 4, "aes-128-gcm", false, false, false},    {kBob, 0, "none", false, false, false},
      {kAlice, 0, "aes-128-gcm", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher + " alterId " + std::to_string(c.alterId) + (c.packetAddr ? " packet-addr" : "") +
                 (c.xudp ? " xudp" : ""));
    adapter::outbound::VmessOption o = adapter::outbound::VmessOption::WithPresets();
    o.Name = "ours";
    o.Server = "127.0.0.1";
    o.Port = env.ServerPort();
    o.UUID = std::string(c.id);
    o.AlterID = c.alterId;
    o.Cipher = c.cipher;
    o.UDP = true;
    o.GlobalPadding = c.padding;
    o.AuthenticatedLength = c.authLen;
    o.PacketAddr = c.packetAddr;
    o.XUDP = c.xudp;
    Result<std::shared_ptr<adapter::outbound::Vmess>> v = adapter::outbound::NewVmess(o);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(BlockOn(peers::EchoVia(*v, echo.Port(), 10 << 20, 60s)), "ok");
    const std::string answer = "10.1.2.3 from " + dns.Addr().String();
    EXPECT_EQ(BlockOn(peers::AskDnsTwiceVia(*v, dns.Addr(), 0x6161)), answer + "; " + answer);
    EXPECT_EQ(env.SeenUDP().back().InUser, c.id == kAlice ? "alice" : "bob");
  }
}

}  // namespace
}  // namespace core::listener::sing_vmess
