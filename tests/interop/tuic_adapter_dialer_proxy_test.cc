// A TUIC proxy entry with dialer-proxy: its QUIC connection's UDP socket is
// a UDP association of a SOCKS5 proxy entry through dante, to our TUIC
// server on 127.0.0.1. The relayed socket's transport is not kept by the
// pool.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/tuic.h"
#include "core/adapter/proxy.h"
#include "core/common/structure/structure.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/tunnel/tunnel.h"
#include "tests/tuic_server/echo_server.h"

namespace core::adapter::outbound {
namespace tuic_dialer_proxy_test {

using namespace std::chrono_literals;

// Sends one TCP round trip through a TUIC client whose QUIC packets travel inside a SOCKS5 UDP
// association. The order matters: dante has to be listening, and the SOCKS5 proxy registered with
// the default tunnel, before the TUIC client dials. The TUIC options are decoded from YAML, as a
// proxy entry would be, and the echoed text then shows that the whole chain works.
TEST(TuicDialerProxy, ThroughDanteUdpAssociate) {
  REQUIRE_PEER("danted", "dante-server");
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  // Doubled braces are fmt's escape for single ones. The second socks rule lets UDP replies back
  // in to loopback; without it queries could leave but no answer would return.
  const std::string conf = dir.Write(
      "danted.conf",
      fmt::format("logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
                  "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                  "client pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}}\n"
                  "socks pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect udpassociate\n}}\n"
                  "socks pass {{\n  from: 0.0.0.0/0 to: 127.0.0.0/8\n  command: udpreply\n}}\n",
                  port));
  test::Peer dante({"danted", "-f", conf}, dir.Path());
  ASSERT_TRUE(dante.WaitForTcpPort(port, 10s)) << dante.Output();

  Socks5Option so;
  so.Name = "socks";
  so.Server = "127.0.0.1";
  so.Port = port;
  so.UDP = true;
  Result<std::shared_ptr<Socks5>> socks = NewSocks5(so);
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  // The name here has to match the dialer-proxy value in the YAML below, which refers to this
  // proxy by name only.
  tunnel::Default().UpdateProxies({{"socks", adapter::NewProxy(*socks)}}, {});

  test::TuicEchoServer server;
  const std::string yaml = "{name: t, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                           ", token: tk, dialer-proxy: socks, ca-str: \"" +
                           [] {
                             std::string out;
                             for (char c : transport::quic::test_tls::Pki().leaf.cert_pem) {
                               // Inside a double-quoted YAML string a real line break is folded,
                               // which would damage the PEM text. Each one is written as a
                               // backslash and an n, which the YAML parser turns back into a
                               // newline.
                               out += c == '\n' ? std::string("\\n") : std::string(1, c);
                             }
                             return out;
                           }() +
                           "\"}";
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  ASSERT_TRUE(v.ok());
  static const structure::DecoderOption option{"proxy", true, &structure::DefaultKeyReplacer};
  TuicOption o;
  ASSERT_FALSE(structure::NewDecoder(option).Decode(v->AsMap(), &o));
  Result<std::shared_ptr<Tuic>> t = NewTuic(std::move(o));
  ASSERT_TRUE(t.ok()) << t.error().Message();

  std::string got = BlockOn([&]() -> Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Host = "echo.example";
    m->DstPort = 7;
    Result<constant::ConnPtr> c = co_await (*t)->DialContext(Context::Background(), m, {});
    // The error text takes the place of the echo, so the comparison below fails and names the
    // cause.
    if (!c.ok()) co_return "dial: " + c.error().Message();
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    std::string r = co_await test::RoundTrip(*c, "through dante");
    (void)(*c)->Close();
    co_return r;
  }());
  EXPECT_EQ(got, "through dante");
  EXPECT_EQ((*t)->Client()->CachedTransports(), 0u);  // a relayed socket is not kept
  // The default tunnel outlives this test, so the proxy registered above is removed again.
  tunnel::Default().UpdateProxies({}, {});
}

}  // namespace tuic_dialer_proxy_test
}  // namespace core::adapter::outbound
