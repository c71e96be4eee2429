/*
 * Tests the adapter in three steps: the rate parser alone, the building of adapters from YAML
 * entries, and real traffic against a loopback server. The table tests go through the same decoder
 * and NewHysteria, so a case is a line of YAML plus an expected message or a check on the
 * settings; they need no server, since building an adapter dials nothing. The end-to-end test runs
 * once per transport variant and follows a single connection from the first dial to the close
 * caused by dropping the adapter.
 */
#include "core/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/common/structure/structure.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/transport/quic/test_tls.h"
#include "tests/hysteria_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace quic = transport::quic;

// The expected values use binary units divided by 8 for bits: "64 Kbps" is 64 * 1024 / 8 = 8192
// and "1 Gbps" is 2^30 / 8 = 134217728, while "100 \t MBps" is already in bytes and gives 100 *
// 2^20.
TEST(HysteriaRate, StringToBps) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},
      {"100", 13107200},  // a plain number: Mbit/s with 2^20
      {"+100", 13107200},
      {"-100", 0},
      {"0", 0},
      {"100 Mbps", 13107200},
      {"100Mbps", 13107200},
      {"100 \t MBps", 104857600},
      {"1 Gbps", 134217728},
      {"1 Tbps", 137438953472},
      {"64 Kbps", 8192},
      {"8 bps", 1},
      {"7 Bps", 7},
      {"800 kbps", 0},  // lower-case unit
      {"1.5 Gbps", 0},
      {"100 Mbit/s", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"100 Mb", 0},
      {"Mbps", 0},
      {"99999999999999999999 Bps", 0},  // beyond 64 bits
      {"17592186044416 Tbps", 0},       // the product beyond 64 bits
      {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stringToBps(text), want);
  }
}

// Errors from parsing, decoding and NewHysteria come back the same way, so one table can mix "key
// 'up' missing" with failures of the later checks. A plain number such as up: 100 reaches the text
// field Up as "100".
Result<std::shared_ptr<Hysteria>> HysteriaFromYAML(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  if (!v.ok()) return v.error();
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  HysteriaOption o;
  if (Error e = structure::NewDecoder(option).Decode(v->AsMap(), &o)) return e;
  return NewHysteria(std::move(o));
}

// The server is quoted because an IPv6 address holds colons, which have a meaning in YAML. The
// extra text is inserted as it is and must be valid inside a flow mapping.
std::string Entry(const std::string& extra, const std::string& server = "1.2.3.4") {
  return "{name: h, server: '" + server + "', port: 443" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A PEM text as a double-quoted YAML scalar.
std::string Quoted(const std::string& pem) {
  // Line breaks are written as \n escapes because YAML folds a raw line break in a quoted scalar
  // into a space, which would spoil the PEM. Nothing else is escaped, so the text must hold no
  // quote or backslash.
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Messages are compared whole, so a change of wording or of the order of checks shows up here. The
// case with both a bad ca-str and a well-formed fingerprint proves that the CA is checked even
// when the fingerprint would be used.
TEST(HysteriaNew, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {Entry("down: 100"), "key 'up' missing"},
      {Entry("up: 100"), "key 'down' missing"},
      {Entry("up: 800 kbps, down: 100"), "invaild upload speed: 800 kbps"},
      {Entry("up: 1.5 Gbps, down: 100"), "invaild upload speed: 1.5 Gbps"},
      {Entry("up: 0, down: 100"), "invaild upload speed: 0"},
      {Entry("up: 100, down: 10 mbps"), "invaild download speed: 10 mbps"},
      // The rate texts must be valid even when the speeds override them.
      {Entry("up: '', up-speed: 100, down: 100"), "invaild upload speed: "},
      {Entry("up: 10, down: 100, ca-str: not a certificate"), "CA cert is not PEM"},
      {Entry("up: 10, down: 100, ca-str: not a certificate, fingerprint: '" + std::string(64, 'a') + "'"),
       "CA cert is not PEM"},
      {Entry("up: 10, down: 100, ca: /nonexistent/ca.pem"),
       "hysteria 1.2.3.4:443 load ca error: open /nonexistent/ca.pem: No such file or directory"},
      {Entry("up: 10, down: 100, fingerprint: abcd"), tls::ErrFingerprintLength.Message()},
      {Entry("up: 10, down: 100, auth: 'not base64!'"), "illegal base64 data in auth"},
  };
  for (const auto& [yaml, err] : cases) {
    SCOPED_TRACE(yaml);
    Result<std::shared_ptr<Hysteria>> h = HysteriaFromYAML(yaml);
    // An assertion, not an expectation: error() below makes sense only for a failed result. It
    // also ends the test, so later cases do not run.
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), err);
  }
}

// Each case builds an adapter and hands it to its own check. The first covers the defaults; the
// others change a few keys and look at what those keys affect.
TEST(HysteriaNew, Settings) {
  struct Case {
    std::string yaml;
    std::string server = "1.2.3.4";
    std::function<void(const Hysteria&)> check;
  };
  const std::string pem = quic::test_tls::Pki().leaf.cert_pem;
  // The pin is the SHA-256 of the certificate's DER bytes, not of the PEM text given in ca-str.
  const std::string pin = tls::test::Sha256Hex(quic::test_tls::Pki().leaf.der);
  // Well-formed but belonging to no certificate used here: building an adapter checks the form of
  // a pin, and a match is tested only in a handshake.
  const std::string other_pin = std::string(64, 'b');
  const Case cases[] = {
      {Entry("up: 100, down: 1 Gbps"), "1.2.3.4",
       [](const Hysteria& h) {
         const HysteriaSettings& s = h.Settings();
         EXPECT_EQ(h.Addr(), "1.2.3.4:443");
         EXPECT_EQ(h.Type(), constant::AdapterType::Hysteria);
         EXPECT_TRUE(h.SupportUDP());
         EXPECT_FALSE(h.SupportTFO());
         EXPECT_FALSE(h.SupportXUDP());
         EXPECT_FALSE(h.SupportUOT());
         EXPECT_EQ(s.sendBPS, 13107200u);
         EXPECT_EQ(s.recvBPS, 134217728u);
         EXPECT_EQ(s.protocol, "udp");
         EXPECT_EQ(s.hopInterval, 10s);
         EXPECT_EQ(s.obfuscator, nullptr);
         EXPECT_TRUE(s.auth.empty());
         EXPECT_EQ(s.tlsConfig->NextProtos, std::vector<std::string>{"hysteria"});
         EXPECT_EQ(s.tlsConfig->ServerName, "1.2.3.4");
         EXPECT_EQ(s.tlsConfig->MinVersion, tls::VersionTLS13);
         EXPECT_FALSE(s.tlsConfig->InsecureSkipVerify);
         // With neither a fingerprint nor a CA no pin check is installed; the ca-str case below
         // expects the opposite.
         EXPECT_FALSE(s.tlsConfig->VerifyPeerCertificate);
         EXPECT_EQ(s.quicConfig.InitialStreamReceiveWindow, 1572864u);
         EXPECT_EQ(s.quicConfig.MaxStreamReceiveWindow, 15728640u);
         // A tenth of 67108864, rounded down by the integer division.
         EXPECT_EQ(s.quicConfig.InitialConnectionReceiveWindow, 6710886u);
         EXPECT_EQ(s.quicConfig.MaxConnectionReceiveWindow, 67108864u);
         EXPECT_EQ(s.quicConfig.KeepAlivePeriod, 10s);
         EXPECT_TRUE(s.quicConfig.EnableDatagrams);
         EXPECT_FALSE(s.quicConfig.DisablePathMTUDiscovery);
       }},
      {Entry("up: 10, up-speed: 100, down: 100, down-speed: 3"), "",
       [](const Hysteria& h) {
         // The speeds count decimal megabits, 100 * 125000 and 3 * 125000, and replace the rates
         // from up and down, which would have given 1310720 and 13107200.
         EXPECT_EQ(h.Settings().sendBPS, 12500000u);
         EXPECT_EQ(h.Settings().recvBPS, 375000u);
       }},
      {Entry("up: 10, down: 10", "2001:db8::1"), "",
       [](const Hysteria& h) {
         // The dial address needs brackets around an IPv6 host to set off the port; the TLS server
         // name is the bare address.
         EXPECT_EQ(h.Addr(), "[2001:db8::1]:443");
         EXPECT_EQ(h.Settings().tlsConfig->ServerName, "2001:db8::1");
       }},
      {Entry("up: 10, down: 10, auth: 'YmluAHJ5', auth-str: text, sni: example.com, alpn: [h3, x]"), "",
       [](const Hysteria& h) {
         // The zero byte in the middle shows that the decoded auth is kept by length and not cut
         // as a C string would be. auth-str is also set and must lose.
         EXPECT_EQ(h.Settings().auth, (std::vector<uint8_t>{'b', 'i', 'n', 0, 'r', 'y'}));
         EXPECT_EQ(h.Settings().tlsConfig->ServerName, "example.com");
         EXPECT_EQ(h.Settings().tlsConfig->NextProtos, (std::vector<std::string>{"h3", "x"}));
       }},
      {Entry("up: 10, down: 10, auth-str: text, skip-cert-verify: true, fast-open: true"), "",
       [](const Hysteria& h) {
         EXPECT_EQ(h.Settings().auth, (std::vector<uint8_t>{'t', 'e', 'x', 't'}));
         EXPECT_TRUE(h.Settings().tlsConfig->InsecureSkipVerify);
         EXPECT_TRUE(h.SupportTFO());
       }},
      {Entry("up: 10, down: 10, recv-window-conn: 1000000, disable-mtu-discovery: true"), "",
       [](const Hysteria& h) {
         // recv-window-conn moves the two stream windows and leaves the connection's at their
         // defaults; the next case shows the reverse for recv-window.
         const quic::Config& q = h.Settings().quicConfig;
         EXPECT_EQ(q.InitialStreamReceiveWindow, 1000000u);
         EXPECT_EQ(q.MaxStreamReceiveWindow, 1000000u);
         EXPECT_EQ(q.InitialConnectionReceiveWindow, 6710886u);
         EXPECT_EQ(q.MaxConnectionReceiveWindow, 67108864u);
         EXPECT_TRUE(q.DisablePathMTUDiscovery);
       }},
      {Entry("up: 10, down: 10, recv-window: 2000000"), "",
       [](const Hysteria& h) {
         const quic::Config& q = h.Settings().quicConfig;
         EXPECT_EQ(q.InitialStreamReceiveWindow, 1572864u);
         EXPECT_EQ(q.MaxStreamReceiveWindow, 15728640u);
         EXPECT_EQ(q.InitialConnectionReceiveWindow, 2000000u);
         EXPECT_EQ(q.MaxConnectionReceiveWindow, 2000000u);
       }},
      {Entry("up: 10, down: 10, ca-str: " + Quoted(pem)), "",
       [pin](const Hysteria& h) {
         // The certificate becomes a pin, not a trusted root.
         EXPECT_EQ(h.Option().Fingerprint, pin);
         EXPECT_TRUE(h.Settings().tlsConfig->VerifyPeerCertificate);
       }},
      {Entry("up: 10, down: 10, fingerprint: '" + other_pin + "', ca-str: " + Quoted(pem)), "",
       [other_pin](const Hysteria& h) { EXPECT_EQ(h.Option().Fingerprint, other_pin); }},
      {Entry("up: 10, down: 10, protocol: udp, obfs-protocol: wechat-video, obfs: key"), "",
       [](const Hysteria& h) {
         // obfs-protocol must replace protocol in the settings and in the stored option alike, as
         // NewHysteria rewrites its copy before saving it.
         EXPECT_EQ(h.Settings().protocol, "wechat-video");
         EXPECT_EQ(h.Option().Protocol, "wechat-video");
         EXPECT_NE(h.Settings().obfuscator, nullptr);
       }},
      {Entry("up: 10, down: 10, hop-interval: 0"), "",
       [](const Hysteria& h) { EXPECT_EQ(h.Settings().hopInterval, 10s); }},
      {Entry("up: 10, down: 10, hop-interval: 30"), "",
       [](const Hysteria& h) { EXPECT_EQ(h.Settings().hopInterval, 30s); }},
      {Entry("up: 10, down: 10, hop-interval: -5"), "",
       [](const Hysteria& h) { EXPECT_EQ(h.Settings().hopInterval, 10s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<std::shared_ptr<Hysteria>> h = HysteriaFromYAML(c.yaml);
    // Stops before the double dereference below, which needs a result that holds an adapter.
    ASSERT_TRUE(h.ok()) << h.error().Message();
    c.check(**h);
  }
}

// The adapter against the test server: the server's certificate given as
// ca-str (a pin), TCP to a loopback echo and UDP to a UDP echo over one QUIC
// connection, which the adapter closes when it is dropped.
class HysteriaEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // The server must be running first, since its port goes into the entry. A failure is recorded
  // with EXPECT and returned as null, because ASSERT cannot be used in a function that returns a
  // value.
  std::shared_ptr<Hysteria> Adapter(const std::string& extra) {
    const std::string yaml = "{name: hy, server: 127.0.0.1, port: " + std::to_string(server->Ports()[0]) +
                             ", up: 50 Mbps, down: 80 Mbps, auth-str: secret, ca-str: " +
                             Quoted(quic::test_tls::Pki().leaf.cert_pem) + (extra.empty() ? "" : ", " + extra) +
                             "}";
    Result<std::shared_ptr<Hysteria>> h = HysteriaFromYAML(yaml);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? *h : nullptr;
  }

  std::unique_ptr<test::HysteriaServer> server;
};

// Builds the metadata for a TCP dial to a loopback port by IP, so no name has to be resolved.
MetadataPtr TcpTo(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IPAddr::ParseOrUnset("127.0.0.1");
  m->DstPort = port;
  return m;
}

TEST_P(HysteriaEndToEnd, TcpUdpAndClose) {
  // Both ends must use the same variant. Each branch sets the server's option and the matching
  // YAML key together; plain "udp" needs neither.
  test::HysteriaServer::Options o;
  o.tls = quic::test_tls::ServerTls({"hysteria"});
  std::string extra;
  if (GetParam() == "xplus") {
    // The same three bytes that the entry gives as obfs: key, since NewHysteria uses the text's
    // bytes unchanged.
    o.obfs = transport::hysteria::obfs::NewXPlusObfuscator({'k', 'e', 'y'});
    extra = "obfs: key";
  } else if (GetParam() == "wechat-video") {
    o.wechat = true;
    extra = "obfs-protocol: wechat-video";
  }
  server = std::make_unique<test::HysteriaServer>(std::move(o));
  test::AcceptServer echo(test::Echo);
  test::UdpEcho udp_echo("re:");
  std::shared_ptr<Hysteria> h = Adapter(extra);
  ASSERT_NE(h, nullptr);

  // Capturing by reference is sound here: BlockOn waits for the coroutine, and the lambda lives
  // until the end of this full expression.
  std::string got = BlockOn([&]() -> Task<std::string> {
    Result<constant::ConnPtr> c = co_await h->DialContext(Context::Background(), TcpTo(echo.Port()), {});
    if (!c.ok()) co_return "dial: " + c.error().Message();
    // The chain carries the name from the entry, which shows that the connection was wrapped by
    // this adapter.
    EXPECT_EQ((*c)->Chains(), constant::Chain{"hy"});
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);  // a hang reports a timeout
    std::string r = co_await test::RoundTrip(*c, "hello through hysteria");
    (void)(*c)->Close();  // done
    co_return r;
  }());
  EXPECT_EQ(got, "hello through hysteria");

  // The metadata has no destination, because the session serves all of them and each WriteTo names
  // its own.
  got = BlockOn([&]() -> Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    Result<constant::PacketConnPtr> pc = co_await h->ListenPacketContext(Context::Background(), m, {});
    if (!pc.ok()) co_return "listen: " + pc.error().Message();
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"hy"});
    const net::Addr to = net::Addr::Udp(AddrPort(*IPAddr::Parse("127.0.0.1"), udp_echo.Port()));
    const std::string msg = "datagram";
    IoResult w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
    if (w.err) co_return "write: " + w.err.Message();
    EXPECT_EQ(w.n, msg.size());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<uint8_t> buf(4);  // shorter than the reply: the rest is cut
    net::PacketResult r = co_await (*pc)->ReadFrom(buf);
    (void)(*pc)->Close();  // done
    if (r.err) co_return "read: " + r.err.Message();
    // The sender comes back through the session as "host:port" text, so equality also tests the
    // round trip through that text.
    EXPECT_EQ(r.addr, to);
    co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }());
  // The echo answers "re:datagram"; the 4-byte buffer keeps "re:d".
  EXPECT_EQ(got, "re:d");

  // One QUIC connection carried both, with the adapter's rates and auth.
  EXPECT_EQ(server->Connections(), 1);
  auto hellos = server->Hellos();
  // Must hold before hellos[0] is read. One hello for a TCP dial and a UDP session means that the
  // second dial reused the connection.
  ASSERT_EQ(hellos.size(), 1u);
  // A megabit of 2^20 bits is 2^17 bytes, so 50 Mbps is 50 << 17 = 6553600 and 80 Mbps is 80 << 17
  // = 10485760.
  EXPECT_EQ(hellos[0].Rate.SendBPS, 50u << 17);
  EXPECT_EQ(hellos[0].Rate.RecvBPS, 80u << 17);
  EXPECT_EQ(std::string(hellos[0].Auth.begin(), hellos[0].Auth.end()), "secret");

  // Dropping the adapter closes its connection with code 0.
  quic::ConnectionPtr conn = h->Client()->CurrentConnection();
  // The connection is fetched before the adapter goes, because it is reached through the adapter's
  // client. Holding the pointer keeps its close state readable afterwards.
  ASSERT_NE(conn, nullptr);
  h.reset();
  // The destructor only posts the close, so the connection may still be open when reset() returns.
  ASSERT_TRUE(test::WaitUntil([&] { return conn->Closed().closed; }));
  // The close must come from this side: if the server had ended the connection, the test would
  // prove nothing about the destructor.
  EXPECT_FALSE(conn->Closed().remote);
  EXPECT_EQ(conn->Closed().code, 0u);
  server->Stop();
}

// GoogleTest allows only letters, digits and underscores in these names, so the hyphen in
// "wechat-video" has to go.
INSTANTIATE_TEST_SUITE_P(Paths, HysteriaEndToEnd, ::testing::Values("udp", "xplus", "wechat-video"),
                         [](const auto& info) { return std::string(info.param == "wechat-video" ? "wechat" : info.param); });

// A wrong but well-formed pin passes the build and must fail at the dial, when the server's
// certificate is seen.
TEST(HysteriaDial, WrongPinFails) {
  test::HysteriaServer server({});
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = server.Ports()[0];
  o.Up = o.Down = "10";
  o.AuthString = "secret";
  o.Fingerprint = std::string(64, 'c');
  Result<std::shared_ptr<Hysteria>> h = NewHysteria(std::move(o));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // The destination port is of no account: the handshake fails before a stream to it could be
  // opened.
  Result<constant::ConnPtr> c = BlockOn((*h)->DialContext(Context::Background(), TcpTo(9), {}));
  ASSERT_FALSE(c.ok());
  // Searched for as a part, so the test still holds when the QUIC or client layers add text around
  // the message.
  EXPECT_NE(c.error().Message().find(tls::ErrFingerprintMismatch.Message()), std::string::npos)
      << c.error().Message();
  server.Stop();
}

}  // namespace
}  // namespace core::adapter::outbound
