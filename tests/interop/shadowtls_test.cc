// The Shadowsocks adapter with the ShadowTLS plugin, versions 1 to 3,
// against the ShadowTLS test server (tests/shadowtls_server), which relays
// the handshake to nginx (TLS 1.3, or TLS 1.2 only for the versions that
// need it) and hands the data to ss-server in front of a loopback echo.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/adapter/outbound/shadowsocks.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/component/tls/uclient/client_hello.h"
#include "core/testing/loopback.h"
#include "core/testing/nginx.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/adapter_peers.h"
#include "tests/shadowtls_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace uclient = tls::uclient;

constexpr char kMethod[] = "aes-256-gcm";
constexpr char kSsPassword[] = "ss-secret";
constexpr char kPassword[] = "shadow-secret";
constexpr size_t kTransfer = 10 << 20;

// nginx (one TLS 1.3 and one TLS 1.2-only instance), ss-server and the echo
// behind it; the test PKI's root is trusted as a custom certificate.
class Env {
 public:
  Env() {
    const std::string chain = dir13_.Write("chain.pem", pki_.ChainPEM());
    const std::string key = dir13_.Write("key.pem", pki_.leaf.key_pem);
    nginx13_ = test::StartTlsNginx(dir13_, port13_, {chain, key, "TLSv1.3"});
    nginx12_ = test::StartTlsNginx(dir12_, port12_, {chain, key, "TLSv1.2"});
    ss_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", kSsPassword,
                                 "-m", kMethod, "-t", "30"},
        dir13_.Path());
    EXPECT_FALSE(tls::AddCertificate(pki_.root.cert_pem));
  }
  ~Env() { tls::ResetCertificate(); }
  bool Ready() {
    return nginx13_->WaitForTcpPort(port13_, 10s) && nginx12_->WaitForTcpPort(port12_, 10s) &&
           ss_->WaitForTcpPort(ss_port_, 10s);
  }
  uint16_t Port(bool tls13) const { return tls13 ? port13_ : port12_; }
  uint16_t SsPort() const { return ss_port_; }
  uint16_t EchoPort() const { return echo_.Port(); }
  const tls::test::TestPKI& Pki() const { return pki_; }

 private:
  tls::test::TestPKI pki_ = tls::test::MakePKI();
  test::TempDir dir13_, dir12_;
  uint16_t port13_ = test::FreeTcpPort(), port12_ = test::FreeTcpPort(), ss_port_ = test::FreeTcpPort();
  std::unique_ptr<test::Peer> nginx13_, nginx12_, ss_;
  test::AcceptServer echo_{test::Echo};
};

std::shared_ptr<ShadowSocks> Adapter(uint16_t port, std::map<std::string, cfg::Value> opts,
                                     std::string client_fingerprint = "") {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = kSsPassword;
  o.Cipher = kMethod;
  o.Plugin = "shadow-tls";
  o.PluginOpts = std::move(opts);
  o.ClientFingerprint = std::move(client_fingerprint);
  Result<std::shared_ptr<ShadowSocks>> s = NewShadowSocks(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

std::string Echo(const std::shared_ptr<ShadowSocks>& a, uint16_t echo_port, size_t total) {
  return BlockOn(peers::EchoVia(a, echo_port, total, 60s));
}

struct TransferCase {
  const char* name;
  int server_version;
  bool tls13;           // the handshake server
  const char* version;  // the plugin's `version`; nullptr: not given
  const char* client_fingerprint;
};

class ShadowTLSTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(ShadowTLSTransfer, TenMiBBothWays) {
  const TransferCase& c = GetParam();
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  Env env;
  ASSERT_TRUE(env.Ready());
  test::shadowtls::Stats stats;
  test::shadowtls::Server server({c.server_version, kPassword, env.Port(c.tls13), env.SsPort()}, stats);
  std::map<std::string, cfg::Value> opts = {{"password", kPassword}, {"host", "localhost"}};
  if (c.version) opts["version"] = c.version;
  auto a = Adapter(server.Port(), opts, c.client_fingerprint);
  ASSERT_TRUE(a);
  EXPECT_EQ(Echo(a, env.EchoPort(), kTransfer), "ok");
  EXPECT_EQ(stats.switched.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ShadowTLSTransfer,
    ::testing::Values(TransferCase{"V1", 1, false, "1", ""}, TransferCase{"V2Default", 2, false, nullptr, ""},
                      TransferCase{"V2Chrome", 2, false, "2", "chrome"}, TransferCase{"V2Tls13", 2, true, "2", ""},
                      TransferCase{"V3", 3, true, "3", ""},
                      TransferCase{"V3Firefox", 3, true, "3", "firefox"}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// What hello the client sent: the browser preset for a known name (the
// session ID still the generator's under version 3), the standard engine's
// for an unknown name.
TEST(ShadowTLS, ClientFingerprintChoosesTheHello) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  Env env;
  ASSERT_TRUE(env.Ready());
  struct Case {
    int version;
    const char* fingerprint;
    bool chrome;  // GREASE first and the ALPS extension
  } cases[] = {{3, "chrome", true}, {2, "chrome", true}, {2, "no-such-browser", false}, {2, "none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.fingerprint);
    test::shadowtls::Stats stats;
    test::shadowtls::Server server({c.version, kPassword, env.Port(c.version == 3), env.SsPort()}, stats);
    auto a = Adapter(server.Port(), {{"password", kPassword}, {"host", "localhost"}, {"version", c.version}},
                     c.fingerprint);
    ASSERT_TRUE(a);
    EXPECT_EQ(Echo(a, env.EchoPort(), 1 << 16), "ok");
    std::lock_guard lock(stats.mu);
    ASSERT_EQ(stats.hellos.size(), 1u);
    Result<uclient::ClientHelloMsg> hello = uclient::ParseClientHello(stats.hellos[0]);
    ASSERT_TRUE(hello.ok()) << hello.error().Message();
    EXPECT_EQ(uclient::IsGrease(hello->CipherSuites.at(0)), c.chrome);
    EXPECT_EQ(hello->Find(uclient::kExtALPS) != nullptr, c.chrome);
    EXPECT_EQ(stats.verified_hellos.load(), c.version == 3 ? 1 : 0);
  }
}

// A client with another password: the server relays it to nginx as an
// ordinary TLS client, and the client fails instead of sending data
// anywhere. Version 3 with the right password but a TLS 1.2 handshake
// server fails the same way: the server cannot answer it.
TEST(ShadowTLS, UnauthenticatedFailsLoudly) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  Env env;
  ASSERT_TRUE(env.Ready());
  struct Case {
    int version;
    const char* password;
    bool tls13;
    const char* want;  // what EchoVia answers
  } cases[] = {
      {3, "not-the-password", true, "dial: traffic hijacked or TLS1.3 is not supported"},
      {3, kPassword, false, "dial: traffic hijacked or TLS1.3 is not supported"},
      {2, "not-the-password", false, "echo: "},  // the handshake server's alert, or the end of the connection
      {2, "not-the-password", true, "echo: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.password << " tls13 " << c.tls13);
    test::shadowtls::Stats stats;
    test::shadowtls::Server server({c.version, kPassword, env.Port(c.tls13), env.SsPort()}, stats);
    auto a = Adapter(server.Port(), {{"password", c.password}, {"host", "localhost"}, {"version", c.version}});
    ASSERT_TRUE(a);
    const std::string got = Echo(a, env.EchoPort(), 1 << 16);
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
    EXPECT_EQ(stats.switched.load(), 0);
    EXPECT_EQ(stats.verified_hellos.load(), c.version == 3 && c.password == std::string(kPassword) ? 1 : 0);
  }
}

// A pinned certificate: the leaf's fingerprint passes (with or without a
// trusted root), another one fails the handshake.
TEST(ShadowTLS, CertificatePin) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  Env env;
  ASSERT_TRUE(env.Ready());
  const std::string leaf = tls::test::Sha256Hex(env.Pki().leaf.der, true);
  const std::string other = tls::test::Sha256Hex(std::vector<uint8_t>{1, 2, 3});
  struct Case {
    int version;
    const char* fingerprint;  // client fingerprint
    std::string pin;
    const char* want;
  } cases[] = {
      {3, "", leaf, "ok"},
      {2, "", leaf, "ok"},
      {3, "", other, "dial: certificate fingerprints do not match"},
      {2, "chrome", other, "dial: certificate fingerprints do not match"},
  };
  tls::ResetCertificate();  // the pin alone decides
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.pin);
    test::shadowtls::Stats stats;
    test::shadowtls::Server server({c.version, kPassword, env.Port(c.version == 3), env.SsPort()}, stats);
    auto a = Adapter(server.Port(),
                     {{"password", kPassword}, {"host", "localhost"}, {"version", c.version}, {"fingerprint", c.pin}},
                     c.fingerprint);
    ASSERT_TRUE(a);
    std::string got = Echo(a, env.EchoPort(), 1 << 16);
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
  }
}

}  // namespace
}  // namespace core::adapter::outbound
