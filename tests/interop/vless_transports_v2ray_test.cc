// The VLESS adapter's stream transports against v2ray's VLESS inbound on
// 127.0.0.1: WebSocket, WebSocket over TLS, HTTP/2 over TLS (v2ray's "http"
// network) and TCP with the HTTP/1.1 header disguise. Each carries 10 MiB
// both ways to a local echo server, compared by SHA-256.
#include <gtest/gtest.h>


#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/adapter/outbound/vless.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/pki_files.h"
#include "tests/interop/adapter_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// Each case pairs v2ray's streamSettings with a function that sets the matching options on our
// side. A case gets its own v2ray process and adapter, while the echo server and the certificates
// are shared by all cases of the test. The V2Ray constructor fills in the certificate paths,
// writes the configuration and waits for the port, so the adapter can dial as soon as it returns.
// EchoThrough then blocks until the transfer is over and gives back a string, which the last test
// searches for the handshake error.
constexpr std::string_view kV2rayUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The order of the members matters: the port must exist before the configuration is built, and
// peer, declared last, is destroyed first, so v2ray goes before the folder with its files.
struct V2Ray {
  core::test::TempDir dir;
  uint16_t port = core::test::FreeTcpPort();
  std::unique_ptr<core::test::Peer> peer;

  // stream: v2ray's streamSettings; "@CERT@" and "@KEY@" stand for the PKI's files.
  V2Ray(std::string stream, const tls::test::TestPKI& pki) {
    // This has to come before the configuration is put together, as stream is pasted into it as
    // finished JSON.
    stream = core::test::WithPkiFiles(dir, pki, std::move(stream), "@CERT@", "@KEY@");
    // The port goes in as a bare JSON number and the id between quotes. The freedom outbound
    // connects straight to the destination, here the echo server.
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vless",
        "settings": {"clients": [{"id": ")" + std::string(kV2rayUser) + R"("}], "decryption": "none"},
        "streamSettings": )" + stream + R"(}],
      "outbounds": [{"protocol": "freedom", "sendThrough": "127.0.0.1"}]})";
    const std::string path = dir.Write("config.json", config);
    peer = std::make_unique<core::test::Peer>(std::vector<std::string>{"v2ray", "-config", path}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

// Dials the echo server through the adapter and moves `total` random bytes
// there and back at once: "ok" or what failed.
std::string EchoThrough(std::shared_ptr<Vless> v, uint16_t echo_port, size_t total) {
  return BlockOn(peers::EchoVia(std::move(v), echo_port, total, 60s, 50000));
}

// client runs after the common fields are set, so it need only fill in what its transport adds and
// could override the rest.
struct TransportCase {
  std::string name;
  std::string stream;  // v2ray's side
  std::function<void(VlessOption&)> client;
};

TEST(VlessTransportsInterop, V2RayTenMiBBothWays) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  // This is a fragment without outer braces: a case puts it behind its network settings and adds
  // the closing "}". The WebSocket cases use it because their upgrade is an HTTP/1.1 request.
  const std::string tls_h1 =
      R"("security": "tls", "tlsSettings": {"alpn": ["http/1.1"], "certificates": [{"certificateFile": "@CERT@", "keyFile": "@KEY@"}]})";
  // The same fragment with ALPN "h2", for the case that speaks HTTP/2 over TLS.
  const std::string tls_h2 =
      R"("security": "tls", "tlsSettings": {"alpn": ["h2"], "certificates": [{"certificateFile": "@CERT@", "keyFile": "@KEY@"}]})";
  // The pin is the hex SHA-256 of the leaf certificate's DER bytes, so it fits just the
  // certificate made for this run.
  const std::string pin = tls::test::Sha256Hex(pki.leaf.der, true);
  std::vector<TransportCase> cases = {
      {"ws", R"({"network": "ws", "wsSettings": {"path": "/ray"}})",
       [](VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
       }},
      {"ws with a Host header", R"({"network": "ws", "wsSettings": {"path": "/ray", "headers": {"Host": "cdn.example"}}})",
       [](VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
         // The lower-case name still matches v2ray's "Host", as HTTP header names ignore case.
         o.WSOpts.Headers = {{"host", "cdn.example"}};
       }},
      {"ws + TLS, pinned", R"({"network": "ws", "wsSettings": {"path": "/ray"}, )" + tls_h1 + "}",
       [pin](VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
         o.TLS = true;
         o.ServerName = "localhost";
         // This case leaves SkipCertVerify unset, so the pin is what lets the test certificate
         // through.
         o.Fingerprint = pin;
       }},
      {"ws + TLS, chrome", R"({"network": "ws", "wsSettings": {"path": "/ray"}, )" + tls_h1 + "}",
       [](VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
         o.TLS = true;
         o.SkipCertVerify = true;
         o.ClientFingerprint = "chrome";
       }},
      {"h2 + TLS", R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["h2.example"]}, )" + tls_h2 + "}",
       [](VlessOption& o) {
         // The two sides name their networks differently: "h2" here is "http" in v2ray's settings.
         o.Network = "h2";
         o.TLS = true;
         o.SkipCertVerify = true;
         o.HTTP2Opts.Host = {"h2.example"};
         o.HTTP2Opts.Path = "/h2";
       }},
      {"tcp with the HTTP disguise",
       R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/pic"]}}}})",
       [](VlessOption& o) {
         // Here "http" means TCP with the header disguise, not HTTP/2; v2ray calls it "tcp" with a
         // header of type "http".
         o.Network = "http";
         o.HTTPOpts.Path = {"/pic"};
         o.HTTPOpts.Headers = {{"Host", {"www.baidu.com"}}};
       }},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so v2ray is stopped before the next case starts its own.
    V2Ray server(c.stream, pki);
    VlessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = server.port;
    o.UUID = std::string(kV2rayUser);
    c.client(o);
    Result<std::shared_ptr<Vless>> v = NewVless(o);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // 10 << 20 is 10485760 bytes; the second round below moves 1 << 16, or 65536.
    std::string got = EchoThrough(*v, echo.Port(), 10 << 20);
    EXPECT_EQ(got, "ok") << server.peer->Output();
    // A second connection through the same adapter works as well.
    got = EchoThrough(*v, echo.Port(), 1 << 16);
    EXPECT_EQ(got, "ok") << server.peer->Output();
  }
}

// A path v2ray does not serve: the handshake's status line is the error.
TEST(VlessTransportsInterop, V2RayWrongWebSocketPath) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  // The settings hold no certificate placeholders, so this server speaks WebSocket without TLS
  // although a PKI is passed.
  V2Ray server(R"({"network": "ws", "wsSettings": {"path": "/ray"}})", pki);
  VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = server.port;
  o.UUID = std::string(kV2rayUser);
  o.Network = "ws";
  // v2ray serves "/ray", so the upgrade request for this path is answered with 404.
  o.WSOpts.Path = "/other";
  const std::string got = EchoThrough(*NewVless(o), echo.Port(), 1024);
  // Stops here on "ok", since there would be no error text to search.
  ASSERT_NE(got, "ok");
  // The message must name the server dialled as well as the status, so a failure from another
  // step, such as a timeout, does not pass for the expected one.
  EXPECT_NE(got.find("dial 127.0.0.1:" + std::to_string(server.port) + " error: 404"), std::string::npos) << got;
}

}  // namespace
}  // namespace core::adapter::outbound
