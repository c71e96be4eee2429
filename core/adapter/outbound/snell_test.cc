#include "core/adapter/outbound/snell.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/common/net/tcp_conn.h"
#include "core/common/structure/structure.h"
#include "core/component/dialer/dialer.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "tests/snell_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace snell = transport::snell;

Result<std::shared_ptr<Snell>> SnellFromYAML(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  if (!v.ok()) return v.error();
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  SnellOption o;
  if (Error e = structure::NewDecoder(option).Decode(v->AsMap(), &o)) return e;
  return NewSnell(std::move(o));
}

std::string SnellEntry(const std::string& extra, const std::string& server = "1.2.3.4") {
  return "{name: s, server: '" + server + "', port: 443, psk: key" + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(SnellNew, Construction) {
  struct Case {
    std::string yaml;
    std::string err;  // "" builds
    int version = 0;
    std::string mode, host;
  };
  const std::string addr = "1.2.3.4:443";
  const Case cases[] = {
      {SnellEntry(""), "", 1, "", "www.bing.com"},
      {SnellEntry("version: 0"), "", 1, "", "www.bing.com"},
      {SnellEntry("version: 2"), "", 2, "", "www.bing.com"},
      {SnellEntry("version: 3, udp: true"), "", 3, "", "www.bing.com"},
      {SnellEntry("version: 2, udp: true"), "snell version 2 not support UDP", 0, "", ""},
      {SnellEntry("udp: true"), "snell version 1 not support UDP", 0, "", ""},
      {SnellEntry("version: 4"), "snell version error: 4", 0, "", ""},
      {SnellEntry("version: -1"), "snell version error: -1", 0, "", ""},
      {SnellEntry("obfs-opts: {mode: http}"), "", 1, "http", "www.bing.com"},
      {SnellEntry("obfs-opts: {mode: tls, host: cdn.example}"), "", 1, "tls", "cdn.example"},
      {SnellEntry("obfs-opts: {host: only.host}"), "", 1, "", "only.host"},
      {SnellEntry("obfs-opts: {mode: websocket}"), "snell " + addr + " obfs mode error: websocket", 0, "", ""},
      {SnellEntry("obfs-opts: {mode: websocket}", "::1"), "snell [::1]:443 obfs mode error: websocket", 0, "", ""},
      {SnellEntry("obfs-opts: {mode: [tls]}"),
       "snell " + addr + " initialize obfs error: 'mode' expected type 'string', got unconvertible type 'slice'", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Snell>> s = SnellFromYAML(c.yaml);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->Version(), c.version);
    EXPECT_EQ((*s)->Option().Version, c.version);
    EXPECT_EQ((*s)->ObfsOption().Mode, c.mode);
    EXPECT_EQ((*s)->ObfsOption().Host, c.host);
    EXPECT_EQ((*s)->StreamPool() != nullptr, c.version == 2);  // only version 2 pools
    EXPECT_EQ((*s)->Type(), constant::AdapterType::Snell);
    EXPECT_EQ((*s)->Addr(), addr);
    EXPECT_EQ((*s)->SupportUDP(), c.version == 3);
    EXPECT_FALSE((*s)->SupportXUDP());
    EXPECT_TRUE((*s)->SupportUOT());
    EXPECT_EQ((*s)->SupportWithDialer(), constant::NetWork::All);
  }
  Result<std::shared_ptr<Snell>> missing = SnellFromYAML("{name: s, server: a, port: 1}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "key 'psk' missing");
}

MetadataPtr SnellTcpTo(const std::string& host, const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = host;
  if (ip) m->DstIP = IPAddr::ParseOrUnset(ip);
  m->DstPort = port;
  return m;
}

std::shared_ptr<Snell> SnellTo(uint16_t port, int version, const std::string& psk = "pre-shared") {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = psk;
  o.Version = version;
  o.UDP = version == 3;
  Result<std::shared_ptr<Snell>> s = NewSnell(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// One round trip through a fresh connection; "dial: <error>" when the dial
// fails. The connection is closed after.
std::string SnellRoundTrip(const std::shared_ptr<Snell>& s, MetadataPtr m, const std::string& msg,
                           std::vector<dialer::Option> opts = {}) {
  return BlockOn([&]() -> Task<std::string> {
    Task<Result<constant::ConnPtr>> dialing = s->DialContext(Context::Background(), m, opts);
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    if (!c.ok()) co_return "dial: " + c.error().Message();
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);  // a hang reports a timeout
    std::string got = co_await test::RoundTrip(*c, msg);
    (void)(*c)->Close();  // back to the pool, for version 2
    co_return got;
  }());
}

// Every version carries a connection to the echo, with its own cipher and
// command; the server sees the destination's host text.
TEST(SnellAdapter, VersionsThroughTheServer) {
  test::AcceptServer echo(test::Echo);
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    test::snell::Stats stats;
    test::snell::Server server({"pre-shared", version}, stats);
    auto s = SnellTo(server.Port(), version);
    ASSERT_TRUE(s);
    EXPECT_EQ(SnellRoundTrip(s, SnellTcpTo("localhost", nullptr, echo.Port()), "hello snell"), "hello snell");
    std::lock_guard<std::mutex> lock(stats.mu);
    EXPECT_EQ(stats.hosts, std::vector<std::string>{"localhost"});
    EXPECT_EQ(stats.commands, std::vector<uint8_t>{static_cast<uint8_t>(version == 2 ? 5 : 1)});
  }
}

// A wrong key fails: the server cannot open the stream and closes it.
TEST(SnellAdapter, WrongKeyFails) {
  test::AcceptServer echo(test::Echo);
  test::snell::Stats stats;
  test::snell::Server server({"right", 1}, stats);
  auto s = SnellTo(server.Port(), 1, "wrong");
  ASSERT_TRUE(s);
  const std::string got = SnellRoundTrip(s, SnellTcpTo("", "127.0.0.1", echo.Port()), "x");
  EXPECT_NE(got, "x");
  EXPECT_EQ(stats.requests.load(), 0);
}

// Version 2 without dial options goes through the pool: a second request
// within 15 s rides the first one's connection. With dial options, or
// through a caller's dialer, it never touches the pool.
TEST(SnellAdapter, Version2PoolReuseAndBypass) {
  test::AcceptServer echo(test::Echo);
  test::snell::Stats stats;
  test::snell::Server server({"pre-shared", 2}, stats);
  auto s = SnellTo(server.Port(), 2);
  ASSERT_TRUE(s);
  auto m = SnellTcpTo("127.0.0.1", nullptr, echo.Port());
  EXPECT_EQ(SnellRoundTrip(s, m, "one"), "one");
  ASSERT_TRUE(test::WaitUntil([&] { return s->StreamPool()->Idle() == 1; }));
  EXPECT_EQ(SnellRoundTrip(s, m, "two"), "two");
  ASSERT_TRUE(test::WaitUntil([&] { return s->StreamPool()->Idle() == 1; }));
  EXPECT_EQ(stats.connections.load(), 1);
  EXPECT_EQ(stats.reused.load(), 1);
  EXPECT_TRUE(test::WaitUntil([&] { return stats.end_markers.load() == 2; })) << stats.end_markers.load();

  EXPECT_EQ(SnellRoundTrip(s, m, "three", {dialer::WithAddrReuse(true)}), "three");
  const std::string four = BlockOn([&]() -> Task<std::string> {
    constant::DialerPtr d = dialer::NewDialer({});
    Task<Result<constant::ConnPtr>> dialing = s->DialContextWithDialer(Context::Background(), d, m);
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    if (!c.ok()) co_return "dial: " + c.error().Message();
    std::string got = co_await test::RoundTrip(*c, "four");
    (void)(*c)->Close();  // closes it: it is not the pool's
    co_return got;
  }());
  EXPECT_EQ(four, "four");
  EXPECT_EQ(stats.connections.load(), 3);
  EXPECT_EQ(s->StreamPool()->Idle(), 1u);
  std::lock_guard<std::mutex> lock(stats.mu);
  EXPECT_EQ(stats.commands, (std::vector<uint8_t>{5, 5, 5, 5}));  // still the version 2 command
}

// Pooled streams acknowledge every read at once: between requests the
// client has nothing to send, and a relay in front of the server with Nagle
// on would hold each reply behind the delayed ACK. Other streams keep the
// kernel's default.
TEST(SnellAdapter, PooledStreamsAcknowledgeAtOnce) {
  test::AcceptServer echo(test::Echo);
  struct Case {
    int version;
    bool dial_options;
    bool quick_ack;
  };
  for (const Case& c : {Case{2, false, true}, Case{2, true, false}, Case{1, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.version << (c.dial_options ? " with dial options" : ""));
    test::snell::Stats stats;
    test::snell::Server server({"pre-shared", c.version}, stats);
    auto s = SnellTo(server.Port(), c.version);
    ASSERT_TRUE(s);
    std::vector<dialer::Option> opts;
    if (c.dial_options) opts.push_back(dialer::WithAddrReuse(true));
    const std::optional<bool> quick = BlockOn([&]() -> Task<std::optional<bool>> {
      Task<Result<constant::ConnPtr>> dialing =
          s->DialContext(Context::Background(), SnellTcpTo("127.0.0.1", nullptr, echo.Port()), opts);
      Result<constant::ConnPtr> conn = co_await std::move(dialing);
      if (!conn.ok()) co_return std::nullopt;
      std::optional<bool> found;
      for (net::ConnPtr l = *conn; l; l = l->Upstream()) {
        if (auto* tcp = dynamic_cast<net::TcpConn*>(l.get())) found = tcp->QuickAck();
      }
      (void)(*conn)->Close();  // back to the pool for version 2
      co_return found;
    }());
    ASSERT_TRUE(quick.has_value()) << "no TCP socket under the stream";
    EXPECT_EQ(*quick, c.quick_ack);
  }
}

// A destination without a name is named by its IP text, an IPv6 address
// without brackets.
TEST(SnellAdapter, HeaderHostIsTheIPText) {
  test::snell::Stats stats;
  test::snell::Server server({"pre-shared", 1}, stats);
  auto s = SnellTo(server.Port(), 1);
  ASSERT_TRUE(s);
  (void)SnellRoundTrip(s, SnellTcpTo("", "2001:db8::7", 8080), "x");
  (void)SnellRoundTrip(s, SnellTcpTo("", "127.0.0.9", 8080), "x");
  std::lock_guard<std::mutex> lock(stats.mu);
  EXPECT_EQ(stats.hosts, (std::vector<std::string>{"2001:db8::7", "127.0.0.9"}));
}

// The server's refusals reach the first read with their texts; a host too
// long for the header is refused before anything is sent.
TEST(SnellAdapter, RefusalsAndLongHost) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    test::snell::Stats stats;
    test::snell::Server server({"pre-shared", version}, stats);
    auto s = SnellTo(server.Port(), version);
    ASSERT_TRUE(s);
    EXPECT_EQ(SnellRoundTrip(s, SnellTcpTo("refused.test", nullptr, 80), "x"),
              "read: server reported code: 7, message: abc");
    EXPECT_EQ(SnellRoundTrip(s, SnellTcpTo("odd.test", nullptr, 80), "x"), "read: command not support");
    EXPECT_EQ(SnellRoundTrip(s, SnellTcpTo(std::string(256, 'a'), nullptr, 80), "x"),
              "dial: snell: host name must be 1 to 255 bytes");
    // Each request had a connection of its own: a refused stream is not
    // kept. The one whose header was refused before it was sent carried no
    // request and stays in the pool.
    EXPECT_TRUE(test::WaitUntil([&] { return stats.connections.load() == 3; })) << stats.connections.load();
    if (version == 2) {
      EXPECT_TRUE(test::WaitUntil([&] { return s->StreamPool()->Idle() == 1; }));
    }
  }
}

// Dial failures: wrapped on the TCP path, as they are on the UDP path and
// in the pool.
TEST(SnellAdapter, DialErrors) {
  uint16_t closed = 0;
  {
    test::AcceptServer gone([](net::ConnPtr) -> Task<void> { co_return; });
    closed = gone.Port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(closed);
  auto v1 = SnellTo(closed, 1);
  const std::string tcp = SnellRoundTrip(v1, SnellTcpTo("localhost", nullptr, 80), "x");
  EXPECT_EQ(tcp.rfind("dial: " + addr + " connect error: ", 0), 0u) << tcp;
  auto v2 = SnellTo(closed, 2);
  const std::string pooled = SnellRoundTrip(v2, SnellTcpTo("localhost", nullptr, 80), "x");
  EXPECT_EQ(pooled.rfind("dial: ", 0), 0u);
  EXPECT_EQ(pooled.find("connect error"), std::string::npos) << pooled;
  auto v3 = SnellTo(closed, 3);
  auto m = SnellTcpTo("", "127.0.0.1", 53);
  m->NetWork = constant::NetWork::UDP;
  Error udp = BlockOn([&]() -> Task<Error> {
    Task<Result<constant::PacketConnPtr>> listening = v3->ListenPacketContext(Context::Background(), m, {});
    Result<constant::PacketConnPtr> pc = co_await std::move(listening);
    co_return pc.ok() ? Error() : pc.error();
  }());
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp.Message().find("connect error"), std::string::npos) << udp.Message();
}

// Version 3 UDP: datagrams to a loopback echo and back, with the source
// address; versions below 3 refuse the UDP header.
TEST(SnellAdapter, Version3UDP) {
  test::UdpEcho echo("re:");
  test::snell::Stats stats;
  test::snell::Server server({"pre-shared", 3}, stats);
  auto s = SnellTo(server.Port(), 3);
  ASSERT_TRUE(s);
  auto m = SnellTcpTo("", "127.0.0.1", echo.Port());
  m->NetWork = constant::NetWork::UDP;
  const net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), echo.Port()));
  std::string got;
  std::string from;
  Error err = BlockOn([&]() -> Task<Error> {
    Task<Result<constant::PacketConnPtr>> listening = s->ListenPacketContext(Context::Background(), m, {});
    Result<constant::PacketConnPtr> pc = co_await std::move(listening);
    if (!pc.ok()) co_return pc.error();
    Error e;
    for (int i = 0; i < 5 && got.empty(); ++i) {  // UDP may drop on a loaded machine
      const std::string msg = "datagram";
      IoResult w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
      if (w.err) {
        e = w.err;
        break;
      }
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a timeout means try again
      std::vector<uint8_t> buf(1500);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) {
        e = r.err;
        break;
      }
      got.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      from = r.addr.String();
    }
    (void)(*pc)->Close();  // teardown
    co_return e;
  }());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, "re:datagram");
  EXPECT_EQ(from, to.String());
  {
    std::lock_guard<std::mutex> lock(stats.mu);
    EXPECT_EQ(stats.commands.at(0), 6);
  }

  // Version 1 has no UDP: the header is refused by the client itself.
  auto v1 = SnellTo(server.Port(), 1);
  Error refused = BlockOn([&]() -> Task<Error> {
    Task<Result<constant::PacketConnPtr>> listening = v1->ListenPacketContext(Context::Background(), m, {});
    Result<constant::PacketConnPtr> pc = co_await std::move(listening);
    co_return pc.ok() ? Error() : pc.error();
  }());
  EXPECT_TRUE(refused.Is(snell::ErrUnsupportUDPVersion)) << refused.Message();
}

}  // namespace
}  // namespace core::adapter::outbound
