// The REALITY client's decoy request against nginx: a client that the REALITY
// server does not authenticate ends up talking TLS with nginx, and one
// browser-like HTTP/2 GET must arrive there; a certificate that fails
// ordinary verification must send nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/reality/reality.h"
#include "core/component/tls/uclient/test_peer.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/reality_server/server.h"

namespace core::tls::reality {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace ut = core::tls::uclient::testing;

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The trust store's directory, removed at exit. The certificates themselves
// are never freed: OpenSSL may be cleaned up before static destructors run.
core::test::TempDir& PkiDir() {
  static core::test::TempDir dir;
  return dir;
}

// One CA for the whole suite, installed as the system trust store through
// SSL_CERT_FILE before anything verifies a certificate.
struct Pki {
  core::test::TempDir& dir = PkiDir();
  ut::KeyCert ca, ec_leaf, ed_leaf;
  Pki() {
    ut::MakeCert(ca, "p256", "Decoy Test Root", nullptr, "");
    ut::MakeCert(ec_leaf, "p256", "reality.test", &ca, "reality.test");
    ut::MakeCert(ed_leaf, "ed25519", "reality.test", &ca, "reality.test");
    setenv("SSL_CERT_FILE", dir.Write("ca.pem", Pem(ca.cert)).c_str(), 1);
    setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  }
};
Pki& SharedPki() {
  static Pki* pki = new Pki;
  return *pki;
}

// nginx with a TLS (h2) listener for reality.test and a cleartext h2 one,
// logging each request's line, user agent and padding cookie.
class Nginx {
 public:
  Nginx() {
    Pki& pki = SharedPki();
    dir_.Write("cert.pem", Pem(pki.ec_leaf.cert));
    dir_.Write("key.pem", Pem(pki.ec_leaf.key));
    const std::string& d = dir_.Path();
    dir_.Write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format decoy '$request|$http_user_agent|$cookie_padding';
  access_log {0}/access.log decoy;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_protocols TLSv1.3;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    location / {{ return 200 'web site'; }}
  }}
  server {{
    listen 127.0.0.1:{2} http2;
    location / {{ return 200 'web site'; }}
  }}
}}
)",
                                         d, tls_port_, plain_port_));
    peer_ = std::make_unique<core::test::Peer>(
        std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, d);
  }
  bool Ready() { return peer_->WaitForTcpPort(tls_port_, 5s) && peer_->WaitForTcpPort(plain_port_, 5s); }
  uint16_t TlsPort() const { return tls_port_; }
  uint16_t PlainPort() const { return plain_port_; }

  std::vector<std::string> AccessLines() const {
    std::ifstream f(dir_.Path() + "/access.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // Polls the access log until it has at least one line or timeout passes.
  std::vector<std::string> WaitForRequest(std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (AccessLines().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return AccessLines();
  }

 private:
  core::test::TempDir dir_;
  uint16_t tls_port_ = core::test::FreeTcpPort();
  uint16_t plain_port_ = core::test::FreeTcpPort();
  std::unique_ptr<core::test::Peer> peer_;
};

Error Handshake(uint16_t port, const std::string& server_name, const rs::Key32& public_key) {
  return BlockOn([](uint16_t port, std::string name, rs::Key32 key) -> Task<Error> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    net::ConnPtr tcp = net::TcpConn::New(std::move(s));
    auto config = std::make_shared<tls::Config>();
    config->ServerName = name;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = co_await GetRealityConn(ctx, tcp, "chrome", config, RealityConfig{key, {}});
    cancel();
    if (r.ok()) {
      (void)(*r)->Close();  // teardown
      co_return Error{};
    }
    co_return r.error();
  }(port, server_name, public_key));
}

// One decoy line: "GET / HTTP/2.0", the preset's browser text, 30-61 zeros.
void ExpectDecoyLine(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
  ASSERT_EQ(f.size(), 3u) << line;
  EXPECT_EQ(f[0], "GET / HTTP/2.0");
  EXPECT_EQ(f[1], "Chrome");
  EXPECT_GE(f[2].size(), 30u);
  EXPECT_LE(f[2].size(), 61u);
  EXPECT_EQ(f[2].find_first_not_of('0'), std::string::npos) << f[2];
}

struct DecoyCase {
  const char* name;
  bool terminate;         // the server authenticates but shows a CA-signed Ed25519 certificate
  bool wrong_server_key;  // the client has another server key: forwarded raw to nginx
};

class RealityDecoy : public ::testing::TestWithParam<DecoyCase> {};

// Authentication fails after a handshake with a valid ordinary certificate:
// "REALITY authentication failed", and exactly one GET reaches the web site.
TEST_P(RealityDecoy, OneBrowserLikeGetReachesTheWebServer) {
  REQUIRE_PEER("nginx");
  SharedPki();
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready());
  auto keys = rs::NewX25519KeyPair();
  rs::ServerOptions opts;
  opts.private_key = keys.first;
  opts.fallback_port = nginx.TlsPort();
  if (GetParam().terminate) {
    opts.terminate_chain_pem = Pem(SharedPki().ed_leaf.cert);
    opts.terminate_key_pem = Pem(SharedPki().ed_leaf.key);
    opts.plain_port = nginx.PlainPort();
  }
  rs::Server server(opts);
  rs::Key32 client_key = GetParam().wrong_server_key ? rs::NewX25519KeyPair().second : keys.second;

  Error err = Handshake(server.Port(), "reality.test", client_key);
  EXPECT_TRUE(err.Is(ErrRealityAuthFailed)) << err.Message();
  EXPECT_EQ(err.Message(), "REALITY authentication failed");
  EXPECT_EQ(server.Authenticated(), GetParam().terminate ? 1 : 0);

  std::vector<std::string> lines = nginx.WaitForRequest(10s);
  ASSERT_EQ(lines.size(), 1u);
  ExpectDecoyLine(lines[0]);
  std::this_thread::sleep_for(1s);  // nothing more follows
  EXPECT_EQ(nginx.AccessLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealityDecoy,
                         ::testing::Values(DecoyCase{"ForwardedToNginx", false, true},
                                           DecoyCase{"Ed25519WithWrongHmac", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The web site's certificate is not valid for the name: the handshake fails
// with the certificate error and no request is made.
TEST(RealityDecoyRefused, InvalidCertificateSendsNoRequest) {
  REQUIRE_PEER("nginx");
  SharedPki();
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready());
  rs::ServerOptions opts;
  opts.private_key = rs::NewX25519KeyPair().first;
  opts.fallback_port = nginx.TlsPort();
  rs::Server server(opts);

  Error err = Handshake(server.Port(), "other.test", rs::NewX25519KeyPair().second);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrRealityAuthFailed));
  EXPECT_NE(err.Message().find("failed to verify certificate"), std::string::npos) << err.Message();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(nginx.AccessLines().empty());
}

}  // namespace
}  // namespace core::tls::reality
