// The TUIC adapter: the settings NewTuic derives from a proxy entry (as a
// table), and entries of both versions against our TUIC server on loopback:
// TCP, native UDP, UDP over a stream (versions 1 and 2), 0-RTT on a second
// connection, and the server name left out with disable-sni.
#include "core/adapter/outbound/tuic.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <mutex>

#include "core/common/structure/structure.h"
#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/transport/quic/test_tls.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/uot/uot.h"
#include "tests/tuic_server/echo_server.h"

namespace core::adapter::outbound {
namespace tuic_adapter_test {

using namespace std::chrono_literals;
namespace quic = transport::quic;
namespace tuic = transport::tuic;

// Decodes the entry by the "proxy" tags that Describe declares and passes the option to NewTuic.
// An error from any of the steps is returned, so a test sees decode and build failures the same
// way.
Result<std::shared_ptr<Tuic>> TuicFromYAML(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  if (!v.ok()) return v.error();
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  TuicOption o;
  if (Error e = structure::NewDecoder(option).Decode(v->AsMap(), &o)) return e;
  return NewTuic(std::move(o));
}

std::string Entry(const std::string& extra) {
  return "{name: t, server: example.com, port: 443" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A PEM text as a double-quoted YAML scalar.
std::string Quoted(const std::string& pem) {
  std::string out = "\"";
  // Newlines become the two characters \n, which YAML reads as line breaks inside double quotes,
  // so a PEM fits into a one-line entry. Quotes and backslashes are not escaped; PEM text holds
  // neither.
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Each row pairs an entry with a check on the adapter built from it; no server is contacted, so
// only what NewTuic derives is tested. A failed ASSERT inside a check leaves just that lambda, and
// the loop goes on with the next row.
TEST(TuicNew, Settings) {
  struct Case {
    std::string yaml;
    std::function<void(const Tuic&)> check;
  };
  const std::string pem = quic::test_tls::Pki().leaf.cert_pem;
  const std::string pin = tls::test::Sha256Hex(quic::test_tls::Pki().leaf.der);
  const Case cases[] = {
      {Entry("token: tk, uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       [](const Tuic& t) {
         // Token and uuid are both given: the token decides, and no version 5 options exist.
         ASSERT_NE(t.ClientOptionV4(), nullptr);
         EXPECT_EQ(t.ClientOptionV5(), nullptr);
         const auto& o = *t.ClientOptionV4();
         EXPECT_EQ(o.Token, tuic::v4::GenTKN("tk"));
         // The default of 100 gives 90 streams to open but 100 + 10 = 110 to accept.
         EXPECT_EQ(o.MaxOpenStreams, 90);
         EXPECT_EQ(t.QuicConfig().MaxIncomingStreams, 110u);
         EXPECT_EQ(t.QuicConfig().MaxIncomingUniStreams, 110u);
         // 1252 bytes of payload plus 27 bytes of version 4 overhead.
         EXPECT_EQ(t.QuicConfig().MaxDatagramFrameSize, 1279u);
         EXPECT_EQ(o.MaxUdpRelayPacketSize, 1252);
         EXPECT_EQ(o.RequestTimeout, 8000ms);
         EXPECT_EQ(o.UdpRelayMode, tuic::UdpRelayMode::NATIVE);
         EXPECT_EQ(o.CWND, 32);
         EXPECT_EQ(t.QuicConfig().KeepAlivePeriod, 10s);
         EXPECT_EQ(t.QuicConfig().InitialStreamReceiveWindow, 1572864u);
         EXPECT_EQ(t.QuicConfig().MaxConnectionReceiveWindow, 67108864u);
         EXPECT_TRUE(t.QuicConfig().EnableDatagrams);
         EXPECT_EQ(t.QuicConfig().SessionCache, nullptr);
         EXPECT_EQ(t.TlsConfig()->NextProtos, std::vector<std::string>{"h3"});
         EXPECT_EQ(t.TlsConfig()->ServerName, "example.com");
         EXPECT_EQ(t.TlsConfig()->MinVersion, tls::VersionTLS13);
         EXPECT_FALSE(t.TlsConfig()->OmitServerName);
         EXPECT_EQ(t.Type(), constant::AdapterType::Tuic);
         EXPECT_TRUE(t.SupportUDP());
         EXPECT_FALSE(t.SupportTFO());
         EXPECT_EQ(t.Addr(), "example.com:443");
       }},
      {Entry(""),
       [](const Tuic& t) {
         // With neither token nor uuid the adapter uses version 5, and the missing uuid is no
         // error. The overhead is 29 bytes here, so the frame size is 1252 + 29 = 1281.
         ASSERT_NE(t.ClientOptionV5(), nullptr);
         EXPECT_EQ(t.ClientOptionV5()->Uuid, (std::array<uint8_t, 16>{}));
         EXPECT_EQ(t.QuicConfig().MaxDatagramFrameSize, 1281u);
         EXPECT_EQ(t.ClientOptionV5()->MaxUdpRelayPacketSize, 1252);
       }},
      {Entry("uuid: not-a-uuid, password: pw, max-open-streams: 50"),
       [](const Tuic& t) {
         EXPECT_EQ(t.ClientOptionV5()->Uuid, (std::array<uint8_t, 16>{}));
         EXPECT_EQ(t.ClientOptionV5()->Password, "pw");
         // Only 100 is lowered, so 50 is kept; the incoming limit still gets its tenth, 50 + 5 =
         // 55.
         EXPECT_EQ(t.ClientOptionV5()->MaxOpenStreams, 50);
         EXPECT_EQ(t.QuicConfig().MaxIncomingStreams, 55u);
       }},
      {Entry("max-open-streams: -3"), [](const Tuic& t) { EXPECT_EQ(t.ClientOptionV5()->MaxOpenStreams, 1); }},
      {Entry("token: tk, max-udp-relay-packet-size: 1500"),
       [](const Tuic& t) {
         // 1500 + 27 = 1527 is cut to 1400, and the payload limit follows with 1400 - 27 = 1373.
         EXPECT_EQ(t.QuicConfig().MaxDatagramFrameSize, 1400u);
         EXPECT_EQ(t.ClientOptionV4()->MaxUdpRelayPacketSize, 1373);
       }},
      {Entry("token: tk, max-datagram-frame-size: 1500"),
       [](const Tuic& t) { EXPECT_EQ(t.QuicConfig().MaxDatagramFrameSize, 1400u); }},
      {Entry("max-datagram-frame-size: 1200, max-udp-relay-packet-size: 9000"),
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionV5()->MaxUdpRelayPacketSize, 1171); }},
      {Entry("udp-relay-mode: QUIC"),
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionV5()->UdpRelayMode, tuic::UdpRelayMode::NATIVE); }},
      {Entry("udp-relay-mode: native"),
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionV5()->UdpRelayMode, tuic::UdpRelayMode::NATIVE); }},
      {Entry("udp-relay-mode: quic"),
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionV5()->UdpRelayMode, tuic::UdpRelayMode::QUIC); }},
      {Entry("token: tk, heartbeat-interval: -5, request-timeout: -5"),
       [](const Tuic& t) {
         // The same input under two rules: a negative heartbeat falls back to the default, a
         // negative timeout is kept.
         EXPECT_EQ(t.QuicConfig().KeepAlivePeriod, 10s);
         EXPECT_EQ(t.ClientOptionV4()->RequestTimeout, -5ms);
       }},
      {Entry("ca-str: " + Quoted(pem)),
       [pin](const Tuic& t) {
         // The CA text has become a pin, and the check for it sits on the config that the adapter
         // shares with its pool.
         EXPECT_EQ(t.Option().Fingerprint, pin);
         EXPECT_TRUE(t.TlsConfig()->VerifyPeerCertificate);
       }},
      {Entry("alpn: []"), [](const Tuic& t) { EXPECT_TRUE(t.TlsConfig()->NextProtos.empty()); }},
      {Entry("alpn: [a, b]"),
       [](const Tuic& t) { EXPECT_EQ(t.TlsConfig()->NextProtos, (std::vector<std::string>{"a", "b"})); }},
      {Entry("udp-over-stream-version: 0"), [](const Tuic& t) { EXPECT_EQ(t.Option().UDPOverStreamVersion, 1); }},
      {Entry("udp-over-stream-version: 2"), [](const Tuic& t) { EXPECT_EQ(t.Option().UDPOverStreamVersion, 2); }},
      {Entry("disable-sni: true, sni: other.example"),
       [](const Tuic& t) {
         // Leaving the name out of the handshake does not drop it from the config: ServerName
         // still takes the sni.
         EXPECT_TRUE(t.TlsConfig()->OmitServerName);
         EXPECT_EQ(t.TlsConfig()->ServerName, "other.example");
         EXPECT_FALSE(t.TlsConfig()->InsecureSkipVerify);  // still checked
       }},
      {Entry("ip: '2001:db8::1', fast-open: true, reduce-rtt: true, recv-window-conn: 1000, recv-window: 2000"),
       [](const Tuic& t) {
         // The ip changes the dialed address, in brackets for IPv6, but not the name for the
         // certificate check. A given window fills both the initial and the maximum size, so one
         // of each pair is looked at.
         EXPECT_EQ(t.Addr(), "[2001:db8::1]:443");
         EXPECT_EQ(t.TlsConfig()->ServerName, "example.com");
         EXPECT_TRUE(t.SupportTFO());
         EXPECT_NE(t.QuicConfig().SessionCache, nullptr);
         EXPECT_EQ(t.QuicConfig().MaxStreamReceiveWindow, 1000u);
         EXPECT_EQ(t.QuicConfig().InitialConnectionReceiveWindow, 2000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Tuic>> t = TuicFromYAML(c.yaml);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    c.check(**t);
  }
}

TEST(TuicNew, Failures) {
  // The first row leaves udp-over-stream off, and its version is refused all the same.
  const std::pair<std::string, std::string> cases[] = {
      {Entry("udp-over-stream-version: 3"), "tuic example.com:443 unknown udp over stream protocol version: 3"},
      {Entry("ca: /nonexistent/ca.pem"), "tuic example.com:443 load ca error: open /nonexistent/ca.pem"},
      {Entry("ca-str: 'not pem'"), "CA cert is not PEM"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    Result<std::shared_ptr<Tuic>> t = TuicFromYAML(yaml);
    ASSERT_FALSE(t.ok());
    // With position 0, rfind can match only at the start, so the rest of the message, such as a
    // system error text, is free to differ.
    EXPECT_EQ(t.error().Message().rfind(want, 0), 0u) << t.error().Message();
  }
}

const char* kUuid = test::TuicEchoServer::kUuid;

// DstIP stays unset, so the target is known by its host name alone.
MetadataPtr TcpTo(const std::string& host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = host;
  m->DstPort = port;
  return m;
}

// Returns the reply, or a text naming the step that failed, which then shows up in the caller's
// EXPECT_EQ. Both parameters are values, so the coroutine frame keeps the conn and the bytes alive
// while it is suspended.
Task<std::string> UdpRoundTrip(constant::PacketConnPtr pc, std::string msg) {
  const net::Addr to = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:5353"));
  IoResult w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
  if (w.err) co_return "write: " + w.err.Message();
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  std::vector<uint8_t> buf(2048);
  net::PacketResult r = co_await pc->ReadFrom(buf);
  if (r.err) co_return "read: " + r.err.Message();
  // The reply has to come from the address written to, so the address is tested on its way back as
  // well as the payload.
  if (r.addr.String() != "127.0.0.1:5353") co_return "from " + r.addr.String();
  co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
}

// Each version: TCP, native UDP, UDP over a stream of both versions, and
// 0-RTT on the connection after the first.
TEST(TuicEndToEnd, BothVersions) {
  test::TuicEchoServer server;
  const std::string pem = Quoted(quic::test_tls::Pki().leaf.cert_pem);
  for (const std::string auth : {std::string("token: tk"), std::string("uuid: ") + kUuid + ", password: pw"}) {
    SCOPED_TRACE(auth);
    // Left without its closing brace: each use below appends its own keys and closes the map.
    const std::string base = "{name: t, server: 127.0.0.1, port: " + std::to_string(server.Port()) + ", " + auth +
                             ", ca-str: " + pem;
    Result<std::shared_ptr<Tuic>> t = TuicFromYAML(base + ", reduce-rtt: true}");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::shared_ptr<Tuic> a = *t;

    // A lambda's captures live in the closure and not in the coroutine frame. That works here
    // because BlockOn finishes within the same expression, while the closure still exists.
    std::string got = BlockOn([&]() -> Task<std::string> {
      Result<constant::ConnPtr> c = co_await a->DialContext(Context::Background(), TcpTo("echo.example", 7), {});
      if (!c.ok()) co_return "dial: " + c.error().Message();
      EXPECT_EQ((*c)->Chains(), constant::Chain{"t"});
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
      std::string r = co_await test::RoundTrip(*c, "hello through tuic");
      (void)(*c)->Close();
      co_return r;
    }());
    EXPECT_EQ(got, "hello through tuic");

    got = BlockOn([&]() -> Task<std::string> {
      // No destination is set, unlike in the stream rounds below, where the request is built from
      // the metadata; here it is given with WriteTo.
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      Result<constant::PacketConnPtr> pc = co_await a->ListenPacketContext(Context::Background(), m, {});
      if (!pc.ok()) co_return "listen: " + pc.error().Message();
      EXPECT_EQ((*pc)->Chains(), constant::Chain{"t"});
      std::string r = co_await UdpRoundTrip(*pc, "native datagram");
      (void)(*pc)->Close();
      co_return r;
    }());
    EXPECT_EQ(got, "native datagram");
    EXPECT_GE(server.udp_packets, 1);

    for (int version : {1, 2}) {
      SCOPED_TRACE(version);
      Result<std::shared_ptr<Tuic>> u =
          TuicFromYAML(base + ", udp-over-stream: true, udp-over-stream-version: " + std::to_string(version) + "}");
      ASSERT_TRUE(u.ok()) << u.error().Message();
      // The native round has already raised the counter, so the check below compares against its
      // value at this point.
      const int before = server.udp_packets;
      got = BlockOn([&]() -> Task<std::string> {
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::UDP;
        // The stream request is built from this destination, so it matches the address that
        // UdpRoundTrip writes to and expects the reply from.
        m->DstIP = *IPAddr::Parse("127.0.0.1");
        m->DstPort = 5353;
        Result<constant::PacketConnPtr> pc = co_await (*u)->ListenPacketContext(Context::Background(), m, {});
        if (!pc.ok()) co_return "listen: " + pc.error().Message();
        std::string r = co_await UdpRoundTrip(*pc, "over a stream");
        (void)(*pc)->Close();
        co_return r;
      }());
      EXPECT_EQ(got, "over a stream");
      EXPECT_EQ(server.udp_packets, before);  // nothing went as native UDP
      std::lock_guard lk(server.mu);
      // Port 0 comes from the metadata copy made for the stream dial: the connect request names
      // the magic host and not the real destination.
      EXPECT_EQ(server.tcp_targets.back(),
                std::string(transport::uot::MagicAddressFor(version)) + ":0");
    }

    // With reduce-rtt the adapter's second connection (a new client once the
    // first is full) dials early with the ticket of the first.
    auto conns = BlockOn([&]() -> Task<std::vector<constant::ConnPtr>> {
      std::vector<constant::ConnPtr> held;
      // 95 streams held open are more than the 90 that one client takes by default, so the pool
      // has to add a second client.
      for (int i = 0; i < 95; i++) {
        Result<constant::ConnPtr> c = co_await a->DialContext(Context::Background(), TcpTo("fill.example", 9), {});
        // EXPECT and a break take the place of ASSERT, whose plain return is not allowed in a
        // coroutine.
        EXPECT_TRUE(c.ok()) << c.error().Message();
        if (!c.ok()) break;
        held.push_back(*c);
      }
      co_return held;
    }());
    EXPECT_EQ(conns.size(), 95u);
    EXPECT_GE(a->Client()->Clients(false).size(), 2u);
    for (auto& c : conns) (void)c->Close();
  }
}

// disable-sni: no name goes out, and the certificate is still checked
// against the name unless skip-cert-verify is set.
TEST(TuicEndToEnd, DisableSniSendsNoNameAndStillVerifies) {
  const std::string& root = quic::test_tls::Pki().root.cert_pem;
  // The entries below carry no pin and so use the global TLS settings; the test root has to be
  // there for the localhost case to pass.
  ASSERT_FALSE(tls::AddCertificate(root));
  Executor ex = Runtime::Default().Worker(0);
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  quic::Config q;
  q.EnableDatagrams = true;
  auto l = quic::Listen(net::UdpConn::New(std::move(s)), quic::test_tls::ServerTls({"h3"}), q);
  ASSERT_TRUE(l.ok());
  quic::ListenerPtr listener = *l;
  const std::string port = std::to_string(listener->Addr().AddrPortValue().Port());
  struct Case {
    std::string extra;
    bool ok;
  };
  // A name the certificate covers, one it does not, and that second name again with verification
  // off. The root is the same in all three, so the name alone decides the second case.
  for (const Case& c : {Case{"sni: localhost", true}, Case{"sni: other.example", false},
                        Case{"sni: other.example, skip-cert-verify: true", true}}) {
    SCOPED_TRACE(c.extra);
    Result<std::shared_ptr<Tuic>> t = TuicFromYAML("{name: t, server: 127.0.0.1, port: " + port + ", uuid: " +
                                                   kUuid + ", disable-sni: true, " + c.extra + "}");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Result<constant::ConnPtr> conn = BlockOn((*t)->DialContext(Context::Background(), TcpTo("x.example", 1), {}));
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().Message());
    if (!c.ok) {
      // Looks for the word certificate, so that a timeout or a socket error does not pass for the
      // expected failure.
      EXPECT_NE(conn.error().Message().find("certificate"), std::string::npos) << conn.error().Message();
      // No connection is expected in this case, and going on to Accept could wait for the full 20
      // s.
      continue;
    }
    if (!conn.ok()) continue;
    auto accepted = BlockOn([&]() -> Task<Result<quic::ConnectionPtr>> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = co_await listener->Accept(ctx);
      cancel();
      co_return r;
    }());
    ASSERT_TRUE(accepted.ok());
    // This is the server's view: the name it received is empty, although the client's config has
    // ServerName set.
    EXPECT_EQ((*accepted)->State().ServerName, "");
    (*accepted)->CloseWithError(0, "");
    (void)(*conn)->Close();
  }
  (void)listener->Close();
  // Takes back the root added at the start, so that later tests in the same process do not run
  // with it.
  tls::ResetCertificate();
}

// reduce-rtt: the adapter keeps the first connection's ticket, and a later
// connection of the same adapter (a new client once the first is full)
// sends its first flight as 0-RTT data, which the server takes.
TEST(TuicEndToEnd, ReduceRttResumesWithZeroRtt) {
  Executor ex = Runtime::Default().Worker(0);
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  quic::Config q;
  q.EnableDatagrams = true;
  // ListenEarly, where the test above uses Listen, because this server has to take early data from
  // a resumed connection.
  auto l = quic::ListenEarly(net::UdpConn::New(std::move(s)), quic::test_tls::ServerTls({"h3"}), q);
  ASSERT_TRUE(l.ok());
  quic::ListenerPtr listener = *l;
  // The low stream limit makes later dials need new clients. Each round below waits for a new
  // connection, so a dial that shared an open one would leave Accept waiting until its timeout.
  Result<std::shared_ptr<Tuic>> t = TuicFromYAML(
      "{name: t, server: 127.0.0.1, port: " + std::to_string(listener->Addr().AddrPortValue().Port()) +
      ", uuid: " + kUuid + ", reduce-rtt: true, max-open-streams: 2, ca-str: " +
      Quoted(quic::test_tls::Pki().leaf.cert_pem) + "}");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::vector<constant::ConnPtr> held;  // each keeps its client full
  std::vector<quic::ConnectionPtr> accepted;
  bool zeroRtt = false;
  // The ticket reaches the client shortly after the first handshake: a few
  // connections at most until one uses it.
  for (int i = 0; i < 10 && !zeroRtt; i++) {
    Result<constant::ConnPtr> c = BlockOn((*t)->DialContext(Context::Background(), TcpTo("x.example", 1), {}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    held.push_back(*c);
    auto conn = BlockOn([&]() -> Task<Result<quic::ConnectionPtr>> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = co_await listener->Accept(ctx);
      if (r.ok()) {
        auto st = co_await (*r)->AcceptStream(ctx);  // the Connect: the handshake is done by then
        EXPECT_TRUE(st.ok());
      }
      cancel();
      co_return r;
    }());
    ASSERT_TRUE(conn.ok());
    accepted.push_back(*conn);
    // Read only after AcceptStream has returned, when it is settled whether early data was used; a
    // true value also ends the loop.
    zeroRtt = (*conn)->State().Used0RTT;
  }
  EXPECT_TRUE(zeroRtt);
  EXPECT_FALSE(accepted.front()->State().Used0RTT);  // nothing to resume at first
  // A resumed connection needs an earlier one to take its ticket from, so at least two clients
  // must exist by now.
  EXPECT_GE((*t)->Client()->Clients(false).size(), 2u);
  for (auto& c : held) (void)c->Close();
  for (auto& c : accepted) c->CloseWithError(0, "");
  (void)listener->Close();
}

}  // namespace tuic_adapter_test
}  // namespace core::adapter::outbound
