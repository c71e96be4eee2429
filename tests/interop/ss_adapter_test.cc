// The Shadowsocks adapter against shadowsocks-libev: ss-server (plain, with
// obfs-server and with ss-v2ray-plugin) relaying to a local echo and, for
// native UDP, to dnsmasq; TCP Fast Open; a reply datagram from another
// source. "none" and UDP over TCP have no Debian peer: a small server side of
// our own hands the magic destinations to the UDP-over-TCP server half.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/shadowsocks.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/relay.h"
#include "core/common/net/udp_conn.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/pki_files.h"
#include "core/transport/uot/uot.h"
#include "tests/interop/ss2022_server_half.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;
namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;

constexpr char kPassword[] = "adapter-secret";
constexpr size_t kTransfer = 10 << 20;

// A dnsmasq answering example.test with 10.1.2.3.
struct Dnsmasq {
  Dnsmasq() : port(test::FreeUdpTcpPort()) {
    peer = std::make_unique<test::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                 "--port=" + std::to_string(port), "--pid-file=", "--user=root",
                                 "--address=/example.test/10.1.2.3"},
        dir.Path());
    ok = peer->WaitForLogLine("started, version", 5s);
  }
  test::TempDir dir;
  uint16_t port;
  std::unique_ptr<test::Peer> peer;
  bool ok = false;
};

std::vector<uint8_t> DnsQuery(uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string label : {"example", "test"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Whether a datagram is the answer to DnsQuery(id): the same id, one answer,
// whose address (the last four bytes) is 10.1.2.3.
bool IsAnswer(std::span<const uint8_t> a, uint16_t id) {
  return a.size() > 16 && a[0] == (id >> 8) && a[1] == (id & 0xff) && a[7] == 1 &&
         std::equal(a.end() - 4, a.end(), std::array<uint8_t, 4>{10, 1, 2, 3}.begin());
}

MetadataPtr TcpTo(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = port;
  return m;
}

MetadataPtr UdpTo(const std::string& host, const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Host = host;
  if (ip) m->DstIP = IPAddr::ParseOrUnset(ip);
  m->DstPort = port;
  return m;
}

std::shared_ptr<ShadowSocks> MustNew(ShadowSocksOption o) {
  Result<std::shared_ptr<ShadowSocks>> s = NewShadowSocks(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

ShadowSocksOption Option(const std::string& cipher, uint16_t port) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = kPassword;
  o.Cipher = cipher;
  o.UDP = true;
  return o;
}

// kTransfer bytes both ways through the adapter to the echo.
Error TransferThrough(const std::shared_ptr<ShadowSocks>& s, uint16_t echo_port, bool* early = nullptr) {
  return BlockOn([&]() -> Task<Error> {
    Task<Result<constant::ConnPtr>> dialing = s->DialContext(Context::Background(), TcpTo(echo_port), {});
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    if (!c.ok()) co_return c.error();
    if (early) *early = net::NeedHandshake(*c);
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 60s);  // the transfer reports a timeout
    Error e = co_await test::EchoBothWays(*c, kTransfer);
    (void)(*c)->Close();  // teardown
    co_return e;
  }());
}

// One DNS exchange through the adapter's packet connection; a few tries,
// since UDP may drop on a loaded machine.
Error DnsThrough(const std::shared_ptr<ShadowSocks>& s, MetadataPtr m) {
  return BlockOn([&]() -> Task<Error> {
    Task<Result<constant::PacketConnPtr>> listening = s->ListenPacketContext(Context::Background(), m, {});
    Result<constant::PacketConnPtr> pc = co_await std::move(listening);
    if (!pc.ok()) co_return pc.error();
    const std::optional<AddrPort> to = m->UDPAddr();
    if (!to) co_return Error::New("metadata has no address");
    Error err = Error::New("no answer");
    for (uint16_t id = 1; id <= 5; ++id) {
      const std::vector<uint8_t> q = DnsQuery(id);
      IoResult w = co_await (*pc)->WriteTo(q, net::Addr::Udp(*to));
      if (w.err) {
        err = w.err;
        break;
      }
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a timeout means try again
      std::vector<uint8_t> buf(1500);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) {
        err = r.err;
        break;
      }
      if (!IsAnswer(std::span(buf).first(r.n), id)) {
        err = Error::New("not the answer");
        break;
      }
      if (r.addr.RawAddr().AddrPortValue() != *to) {
        err = Error::New("answer from " + r.addr.String());
        break;
      }
      err = Error();
      break;
    }
    (void)(*pc)->Close();  // teardown
    co_return err;
  }());
}

class SsAdapterMethods : public ::testing::TestWithParam<std::string> {};

// One AEAD and one stream method: 10 MiB both ways, and native UDP to
// dnsmasq through ss-server's relay.
TEST_P(SsAdapterMethods, TcpAndNativeUdp) {
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  test::AcceptServer echo(test::Echo);
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok) << dns.peer->Output();
  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", GetParam(),
                     "-u", "-t", "30"},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 5s)) << server.Output();
  auto s = MustNew(Option(GetParam(), port));
  ASSERT_TRUE(s);
  Error tcp = TransferThrough(s, echo.Port());
  EXPECT_FALSE(tcp) << tcp.Message() << "\n" << server.Output();
  Error udp = DnsThrough(s, UdpTo("", "127.0.0.1", dns.port));
  EXPECT_FALSE(udp) << udp.Message() << "\n" << server.Output();
}

// The 2022 methods (no packaged server speaks them): the tests' server half
// echoes the stream and forwards datagrams to dnsmasq; through the adapter,
// 10 MiB both ways and a DNS exchange with dnsmasq.
TEST(SsAdapter, Methods2022ThroughServerHalf) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok) << dns.peer->Output();
  for (const auto& [cipher, key] : std::vector<std::pair<std::string, std::string>>{
           {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
           {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
           {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}) {
    SCOPED_TRACE(cipher);
    namespace s22 = ss::shadowaead_2022;
    s22::CipherPtr server_cipher = *s22::Cipher::New(cipher, key);
    test::AcceptServer tcp([&](net::ConnPtr c) -> Task<void> {
      return test::ss2022::ServeStream(std::move(c), server_cipher, "127.0.0.1:9");
    });
    // One port number for both, as a server has it.
    test::ss2022::PacketServer udp(server_cipher, true, tcp.Port());
    ASSERT_EQ(udp.Port(), tcp.Port());
    ShadowSocksOption o = Option(cipher, tcp.Port());
    o.Password = key;
    auto s = MustNew(o);
    ASSERT_TRUE(s);
    Error err = TransferThrough(s, 9);
    EXPECT_FALSE(err) << err.Message();
    err = DnsThrough(s, UdpTo("", "127.0.0.1", dns.port));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(udp.Refused(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SsAdapterMethods, ::testing::Values("aes-128-gcm", "aes-256-cfb"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

struct PluginCase {
  std::string name;
  std::string program, package;
  std::string server_opts;  // {cert} and {key} are replaced
  std::map<std::string, cfg::Value> client_opts;
  std::string plugin;
};

void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

class SsAdapterPlugins : public ::testing::TestWithParam<PluginCase> {};

// Each plugin carries the TCP transfer; UDP stays plain on the same port.
TEST_P(SsAdapterPlugins, TcpThroughPluginUdpPlain) {
  const PluginCase& c = GetParam();
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  REQUIRE_PEER(c.program.c_str(), c.package.c_str());
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  test::AcceptServer echo(test::Echo);
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok) << dns.peer->Output();

  tls::test::TestPKI pki = tls::test::MakePKI();
  const std::string opts = test::WithPkiFiles(dir, pki, c.server_opts, "{cert}", "{key}");
  ASSERT_FALSE(tls::AddCertificate(pki.root.cert_pem));
  struct ResetCerts {
    ~ResetCerts() { tls::ResetCertificate(); }
  } reset_certs;

  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", "aes-256-gcm",
                     "-u", "-t", "30", "--plugin", c.program, "--plugin-opts", opts},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
  // The plugin listens on the port before ss-server listens behind it: a
  // connection made in between is refused by the plugin's upstream dial.
  ASSERT_TRUE(server.WaitForLogLine("tcp server listening at", 10s)) << server.Output();

  ShadowSocksOption o = Option("aes-256-gcm", port);
  o.Plugin = c.plugin;
  o.PluginOpts = c.client_opts;
  auto s = MustNew(o);
  ASSERT_TRUE(s);
  Error tcp = TransferThrough(s, echo.Port());
  EXPECT_FALSE(tcp) << tcp.Message() << "\n" << server.Output();
  Error udp = DnsThrough(s, UdpTo("", "127.0.0.1", dns.port));
  EXPECT_FALSE(udp) << udp.Message() << "\n" << server.Output();
}

std::vector<PluginCase> PluginCases() {
  return {
      {"obfs_http", "obfs-server", "simple-obfs", "obfs=http", {{"mode", "http"}}, "obfs"},
      {"obfs_tls", "obfs-server", "simple-obfs", "obfs=tls", {{"mode", "tls"}, {"host", "cdn.example.com"}}, "obfs"},
      {"v2ray_websocket",
       "ss-v2ray-plugin",
       "shadowsocks-v2ray-plugin",
       "server;host=localhost;path=/plugin",
       {{"mode", "websocket"}, {"host", "localhost"}, {"path", "/plugin"}},
       "v2ray-plugin"},
      {"v2ray_websocket_tls",
       "ss-v2ray-plugin",
       "shadowsocks-v2ray-plugin",
       "server;tls;host=localhost;path=/plugin;cert={cert};key={key}",
       {{"mode", "websocket"}, {"host", "localhost"}, {"path", "/plugin"}, {"tls", true}},
       "v2ray-plugin"},
  };
}

INSTANTIATE_TEST_SUITE_P(Plugins, SsAdapterPlugins, ::testing::ValuesIn(PluginCases()),
                         [](const ::testing::TestParamInfo<PluginCase>& info) { return info.param.name; });

// With tfo the dialed connection waits for its first write, so the request
// header leaves with the first payload; ss-server with Fast Open relays it.
TEST(SsAdapter, FastOpenSendsHeaderWithFirstPayload) {
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  test::TempDir dir;
  test::AcceptServer echo(test::Echo);
  const uint16_t port = test::FreeTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m",
                     "chacha20-ietf-poly1305", "-t", "30", "--fast-open"},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 5s)) << server.Output();
  ShadowSocksOption o = Option("chacha20-ietf-poly1305", port);
  o.Basic.TFO = true;
  auto s = MustNew(o);
  ASSERT_TRUE(s);
  bool early = false;
  Error tcp = TransferThrough(s, echo.Port(), &early);
  EXPECT_FALSE(tcp) << tcp.Message() << "\n" << server.Output();
  EXPECT_TRUE(early) << "the connection should wait for its first write";
}

// A datagram that reaches the adapter's UDP socket from anyone but the
// server is dropped, even when it is a well-formed reply.
TEST(SsAdapter, ReplyFromAnotherSourceIsDropped) {
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::TempDir dir;
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok) << dns.peer->Output();
  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", "aes-128-gcm",
                     "-u", "-t", "30"},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 5s)) << server.Output();
  auto s = MustNew(Option("aes-128-gcm", port));
  ASSERT_TRUE(s);
  Result<ss::CipherPtr> cipher = ss::PickCipher("aes-128-gcm", {}, kPassword);
  ASSERT_TRUE(cipher.ok());

  std::string err = BlockOn([&]() -> Task<std::string> {
    MetadataPtr m = UdpTo("", "127.0.0.1", dns.port);
    Task<Result<constant::PacketConnPtr>> listening = s->ListenPacketContext(Context::Background(), m, {});
    Result<constant::PacketConnPtr> pc = co_await std::move(listening);
    if (!pc.ok()) co_return pc.error().Message();
    const uint16_t local_port = (*pc)->LocalAddr().RawAddr().Port();
    // A forger on another port sends a sealed, well-formed "reply".
    const Executor ex = co_await asio::this_coro::executor;
    auto forger = (*cipher)->PacketConn(net::UdpConn::New(udp::socket(ex, udp::endpoint(udp::v4(), 0))));
    const socks5::Addr from = socks5::ParseAddr("127.0.0.1:" + std::to_string(dns.port));
    std::vector<uint8_t> forged(from.Bytes().begin(), from.Bytes().end());
    const std::string text = "forged";
    forged.insert(forged.end(), text.begin(), text.end());
    IoResult fw = co_await forger->WriteTo(forged, net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), local_port)));
    (void)forger->Close();  // sent
    if (fw.err) co_return "forger: " + fw.err.Message();
    std::string result = "no answer";
    for (uint16_t id = 1; id <= 5; ++id) {
      IoResult w = co_await (*pc)->WriteTo(DnsQuery(id), net::Addr::Udp(*m->UDPAddr()));
      if (w.err) {
        result = w.err.Message();
        break;
      }
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a timeout means try again
      std::vector<uint8_t> buf(1500);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) {
        result = r.err.Message();
        break;
      }
      result = IsAnswer(std::span(buf).first(r.n), id) ? "" : "got: " + std::string(buf.begin(), buf.begin() + r.n);
      break;
    }
    (void)(*pc)->Close();  // teardown
    co_return result;
  }());
  EXPECT_EQ(err, "") << server.Output();
}

// The small server side: the method's stream, the destination, then a
// UDP-over-TCP session for the magic names (each datagram sent to its
// destination from a UDP socket of its own, the reply written back) or a
// TCP relay to the destination.
// What the server side saw, in order; written by its connection tasks.
struct Seen {
  void Add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu);
    return items;
  }
  std::mutex mu;
  std::vector<std::string> items;
};

Task<void> ServeSs(ss::CipherPtr cipher, std::shared_ptr<Seen> seen, net::ConnPtr raw) {
  net::ConnPtr c = cipher->StreamConn(raw);
  std::array<uint8_t, 300> head{};
  size_t have = 0;
  socks5::Addr dest;
  for (;;) {
    socks5::AddrPrefix p = socks5::ParseAddrPrefix(std::span(head).first(have));
    if (p.err) co_return;
    if (p.need == 0) {
      dest = p.addr;
      break;
    }
    Error e = co_await net::ReadFull(*c, std::span(head).subspan(have, p.need));
    if (e) co_return;
    have += p.need;
  }
  seen->Add(dest.String());
  const int version = transport::uot::VersionOfMagicAddress(dest.Host());
  if (version == 0) {
    Task<Result<net::ConnPtr>> dialing = test::DialLoopback(dest.Port());
    Result<net::ConnPtr> out = co_await std::move(dialing);
    if (!out.ok()) co_return;
    co_await net::Relay(c, *out);
    co_return;
  }
  auto session = transport::uot::Conn::NewServer(c, version);
  const Executor ex = co_await asio::this_coro::executor;
  auto sock = net::UdpConn::New(udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  std::vector<uint8_t> buf(2048);
  for (;;) {
    net::PacketResult r = co_await session->ReadFrom(buf);
    if (r.err) break;
    seen->Add("datagram to " + r.addr.String());
    IoResult w = co_await sock->WriteTo(std::span(buf).first(r.n), r.addr);
    if (w.err) break;
    (void)sock->SetReadDeadline(std::chrono::steady_clock::now() + 5s);  // a lost answer ends the session
    net::PacketResult reply = co_await sock->ReadFrom(buf);
    if (reply.err) break;
    w = co_await session->WriteTo(std::span(buf).first(reply.n), reply.addr);
    if (w.err) break;
  }
  (void)sock->Close();     // teardown
  (void)session->Close();  // teardown
}

// "none" and UDP over TCP, both versions, through our own server side:
// TCP to the echo, and DNS to dnsmasq by name (resolved on our side) and
// by address.
TEST(SsAdapter, NoneAndUdpOverTcp) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok) << dns.peer->Output();
  test::AcceptServer echo(test::Echo);
  for (const char* method : {"none", "aes-128-gcm"}) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(std::string(method) + " version " + std::to_string(version));
      Result<ss::CipherPtr> cipher = ss::PickCipher(std::string(method) == "none" ? "dummy" : method, {}, kPassword);
      ASSERT_TRUE(cipher.ok());
      auto seen = std::make_shared<Seen>();
      test::AcceptServer server([c = *cipher, seen](net::ConnPtr raw) { return ServeSs(c, seen, raw); });
      ShadowSocksOption o = Option(method, server.Port());
      o.UDPOverTCP = true;
      o.UDPOverTCPVersion = version;
      auto s = MustNew(o);
      ASSERT_TRUE(s);
      Error tcp = BlockOn([&]() -> Task<Error> {
        Task<Result<constant::ConnPtr>> dialing = s->DialContext(Context::Background(), TcpTo(echo.Port()), {});
        Result<constant::ConnPtr> c = co_await std::move(dialing);
        if (!c.ok()) co_return c.error();
        (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);  // the exchange reports a timeout
        Error e = co_await test::EchoBothWays(*c, 1 << 20);
        (void)(*c)->Close();  // teardown
        co_return e;
      }());
      EXPECT_FALSE(tcp) << tcp.Message();
      Error by_ip = DnsThrough(s, UdpTo("", "127.0.0.1", dns.port));
      EXPECT_FALSE(by_ip) << by_ip.Message();
      // A name is resolved here, before the session, and stored.
      MetadataPtr named = UdpTo("localhost", nullptr, dns.port);
      Error by_name = DnsThrough(s, named);
      EXPECT_FALSE(by_name) << by_name.Message();
      EXPECT_TRUE(named->DstIP.IsValid());
      const std::string magic(transport::uot::MagicAddressFor(version));
      const std::string to_dns = "datagram to 127.0.0.1:" + std::to_string(dns.port);
      EXPECT_EQ(seen->Items(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.Port()), magic + ":0", to_dns,
                                                 magic + ":0", to_dns}));
    }
  }
}

}  // namespace
}  // namespace core::adapter::outbound
