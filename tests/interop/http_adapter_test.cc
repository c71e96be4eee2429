// The HTTP proxy adapter against tinyproxy on 127.0.0.1 with Basic auth,
// plain and behind stunnel4 for the tls option (matching and wrong pin).
#include <gtest/gtest.h>

#include "core/adapter/outbound/http.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/adapter_peers.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

struct Tinyproxy {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;
  Tinyproxy() {
    const std::string conf =
        dir.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                                "Allow 127.0.0.1\nLogLevel Info\nBasicAuth quorl s3cret.pw\n",
                                                port));
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

HttpOption TinyOptions(uint16_t port, std::string user, std::string pass) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  return o;
}

// 1 MiB both ways through the adapter to the echo server: "ok" or the error.
std::string EchoVia(const HttpOption& o, uint16_t echo_port) {
  Result<std::shared_ptr<Http>> h = NewHttp(o);
  if (!h.ok()) return "new: " + h.error().Message();
  return BlockOn(peers::EchoVia(*h, echo_port, 1 << 20, 20s));
}

TEST(HttpAdapterInterop, TinyproxyWithBasicAuth) {
  REQUIRE_PEER("tinyproxy");
  test::AcceptServer echo(test::Echo);
  Tinyproxy proxy;
  EXPECT_EQ(EchoVia(TinyOptions(proxy.port, "quorl", "s3cret.pw"), echo.Port()), "ok") << proxy.peer->Output();
  EXPECT_EQ(EchoVia(TinyOptions(proxy.port, "", ""), echo.Port()), "dial: HTTP need auth");
  EXPECT_EQ(EchoVia(TinyOptions(proxy.port, "quorl", "wrong"), echo.Port()),
            "dial: can not connect remote err code: 401");
  // A user without a password sends no login.
  EXPECT_EQ(EchoVia(TinyOptions(proxy.port, "quorl", ""), echo.Port()), "dial: HTTP need auth");
}

TEST(HttpAdapterInterop, TlsThroughStunnel) {
  REQUIRE_PEER("tinyproxy");
  REQUIRE_PEER("stunnel4");
  test::AcceptServer echo(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  Tinyproxy proxy;
  peers::Stunnel tunnel(proxy.port, pki);
  HttpOption o = TinyOptions(tunnel.port, "quorl", "s3cret.pw");
  o.TLS = true;
  o.Fingerprint = tls::test::Sha256Hex(pki.leaf.der, true);
  EXPECT_EQ(EchoVia(o, echo.Port()), "ok") << tunnel.peer->Output() << proxy.peer->Output();

  o.Fingerprint = tls::test::Sha256Hex(pki.root.der);  // in no chain the server presents
  const std::string wrong = EchoVia(o, echo.Port());
  EXPECT_EQ(wrong.rfind("dial: 127.0.0.1:" + std::to_string(tunnel.port) + " connect error: ", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("certificate fingerprints do not match"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace core::adapter::outbound
