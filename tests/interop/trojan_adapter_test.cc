// The Trojan adapter against real servers on 127.0.0.1: trojan-gfw (TLS
// stream) and v2ray's Trojan inbound (WebSocket over TLS). Per stream kind a
// TCP round trip to an echo server and a UDP round trip to dnsmasq.
#include <gtest/gtest.h>

#include "core/adapter/outbound/trojan.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/adapter_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// Used by both server configs and by the client options. It is pasted into JSON without escaping,
// so it must not contain quotes or backslashes.
constexpr std::string_view kTrojanPassword = "adapter horse staple";

// Runs trojan-gfw with TLS on a free port. The peer is declared last, so it is destroyed before
// the directory that holds its config and certificates.
struct TrojanGfwServer {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  // The fallback port becomes remote_port, where trojan-gfw forwards connections that do not carry
  // a valid Trojan request.
  TrojanGfwServer(const tls::test::TestPKI& pki, uint16_t fallback) {
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    // Doubled braces are literal JSON braces to fmt; each single pair takes the next argument, so
    // the argument order has to follow the text.
    const std::string config = fmt::format(
        R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
            "remote_port": {}, "password": ["{}"], "log_level": 1,
            "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"], "session_ticket": false}}}})",
        port, fallback, kTrojanPassword, cert, key);
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"trojan", "-c", dir.Write("config.json", config)},
                                        dir.Path());
    // Returning only after this line keeps the first dial from racing the start-up. A constructor
    // cannot use ASSERT, so a failure is recorded and the test goes on.
    EXPECT_TRUE(peer->WaitForLogLine("started at", 10s)) << peer->Output();
  }
};

// Runs v2ray with a Trojan inbound inside WebSocket inside TLS. The path in wsSettings has to
// match the WSOpts.Path that the test sets.
struct V2RayTrojanWsServer {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  explicit V2RayTrojanWsServer(const tls::test::TestPKI& pki) {
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    const std::string config = fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
            "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
              "settings": {{"clients": [{{"password": "{}"}}]}},
              "streamSettings": {{"network": "ws", "security": "tls",
                "tlsSettings": {{"alpn": ["http/1.1"], "certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}},
                "wsSettings": {{"path": "/tj"}}}}}}],
            "outbounds": [{{"protocol": "freedom", "sendThrough": "127.0.0.1"}}]}})",
        port, kTrojanPassword, cert, key);
    peer = std::make_unique<test::Peer>(
        std::vector<std::string>{"v2ray", "-config", dir.Write("config.json", config)}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

// Options that fit both servers; the WebSocket test adds its own fields on top. Neither test
// installs the generated root, so the leaf pin is what makes the server acceptable.
TrojanOption TrojanOptions(uint16_t port, const tls::test::TestPKI& pki) {
  TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(kTrojanPassword);
  o.SNI = "localhost";
  o.UDP = true;
  o.Fingerprint = tls::test::Sha256Hex(pki.leaf.der, true);
  return o;
}

// Builds a new adapter from the options on each call, so a test can change a field and call again.
// Failures come back as text, with "new: " marking one from construction, so a single string
// comparison covers them all.
std::string EchoThroughTrojan(const TrojanOption& o, uint16_t echo_port) {
  Result<std::shared_ptr<Trojan>> t = NewTrojan(o);
  if (!t.ok()) return "new: " + t.error().Message();
  return BlockOn(peers::EchoVia(*t, echo_port, 4 << 20, 30s));
}

// Gives both answers in one string, joined by "; ", or the error text.
std::string DnsThroughTrojan(const TrojanOption& o, const peers::Dnsmasq& dns) {
  Result<std::shared_ptr<Trojan>> t = NewTrojan(o);
  if (!t.ok()) return "new: " + t.error().Message();
  return BlockOn(peers::AskDnsTwiceVia(*t, dns.Addr(), 0x7101));
}

TEST(TrojanAdapterInterop, TrojanGfwTls) {
  REQUIRE_PEER("trojan");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::AcceptServer echo(test::Echo);
  test::AcceptServer fallback(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  TrojanGfwServer server(pki, fallback.Port());
  peers::Dnsmasq dns;
  TrojanOption o = TrojanOptions(server.port, pki);
  EXPECT_EQ(EchoThroughTrojan(o, echo.Port()), "ok") << server.peer->Output();
  // The expected text includes the sender's address, so the reply must carry the name server's
  // address and not the proxy's.
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(DnsThroughTrojan(o, dns), answer + "; " + answer) << server.peer->Output();
  // No connection reached the fallback, so trojan-gfw took every one so far as a valid Trojan
  // request. Checked before the wrong pin is tried.
  EXPECT_EQ(fallback.Accepted(), 0);

  // The root's digest matches neither the leaf pinned before nor an accepted certificate, so the
  // dial has to fail in the TLS handshake.
  o.Fingerprint = tls::test::Sha256Hex(pki.root.der);
  const std::string wrong = EchoThroughTrojan(o, echo.Port());
  // rfind with position 0 can match only at the start, so this checks the prefix, which names the
  // server's address and port.
  EXPECT_EQ(wrong.rfind("dial: 127.0.0.1:" + std::to_string(server.port) + " connect error: ", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("certificate fingerprints do not match"), std::string::npos) << wrong;
}

TEST(TrojanAdapterInterop, V2RayWebsocketOverTls) {
  REQUIRE_PEER("v2ray");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::AcceptServer echo(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  V2RayTrojanWsServer server(pki);
  peers::Dnsmasq dns;
  TrojanOption o = TrojanOptions(server.port, pki);
  // Selects the WebSocket stream; password, SNI and pin stay as in the plain TLS test.
  o.Network = "ws";
  o.WSOpts.Path = "/tj";
  // An additional request header, to show that custom headers do not break the upgrade.
  o.WSOpts.Headers = {{"x-probe", "1"}};
  EXPECT_EQ(EchoThroughTrojan(o, echo.Port()), "ok") << server.peer->Output();
  const std::string answer = "10.1.2.3 from " + dns.Addr().String();
  EXPECT_EQ(DnsThroughTrojan(o, dns), answer + "; " + answer) << server.peer->Output();
  // (v2ray 4.34 has no WebSocket early data: "ed=" in the path is not tried here.)

  // The pin holds on the WebSocket stream too.
  o.Fingerprint = tls::test::Sha256Hex(pki.root.der);
  const std::string wrong = EchoThroughTrojan(o, echo.Port());
  // Only the pin error is looked for here, not the text in front of it.
  EXPECT_NE(wrong.find("certificate fingerprints do not match"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace core::adapter::outbound
