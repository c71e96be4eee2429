// The VLESS client against v2ray's VLESS inbound (decryption none, no flow)
// on 127.0.0.1: plain TCP, standard TLS and the browser-imitating TLS client
// in front of it, 10 MiB echoed through a local echo server.
#include <gtest/gtest.h>


#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/tls.h"

namespace core::transport::vless {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with one VLESS inbound on a free port; with a PKI, over TLS.
struct V2Ray {
  core::test::TempDir dir;
  uint16_t port = core::test::FreeTcpPort();
  std::unique_ptr<core::test::Peer> peer;

  explicit V2Ray(const tls::test::TestPKI* pki) {
    std::string stream = R"({"network": "tcp"})";
    if (pki) {
      const std::string cert = dir.Write("chain.pem", pki->ChainPEM());
      const std::string key = dir.Write("key.pem", pki->leaf.key_pem);
      stream = R"({"network": "tcp", "security": "tls", "tlsSettings": {"alpn": ["http/1.1"], "certificates": [{"certificateFile": ")" +
               cert + R"(", "keyFile": ")" + key + R"("}]}})";
    }
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vless",
        "settings": {"clients": [{"id": ")" + std::string(kUser) + R"("}], "decryption": "none"},
        "streamSettings": )" + stream + R"(}],
      "outbounds": [{"protocol": "freedom", "sendThrough": "127.0.0.1"}]})";
    const std::string path = dir.Write("config.json", config);
    peer = std::make_unique<core::test::Peer>(std::vector<std::string>{"v2ray", "-config", path}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

// Sends `total` random bytes through VLESS to the echo server and reads them
// back; compares digests.
Task<Error> EchoThrough(uint16_t v2ray_port, uint16_t echo_port, std::optional<vmess::TLSConfig> tls_cfg,
                        size_t total, std::string_view user = kUser) {
  Result<net::ConnPtr> raw = co_await core::test::DialLoopback(v2ray_port);
  if (!raw.ok()) co_return raw.error();
  net::ConnPtr stream = *raw;
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 60s);
  if (tls_cfg) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Task<Result<net::ConnPtr>> handshake = vmess::StreamTLSConn(ctx, stream, *tls_cfg);
    Result<net::ConnPtr> t = co_await std::move(handshake);
    cancel();
    if (!t.ok()) {
      (void)stream->Close();
      co_return t.error();
    }
    stream = *t;
  }
  Result<std::shared_ptr<Client>> client = Client::NewClient(user, nullptr);
  if (!client.ok()) co_return client.error();
  DstAddr dst;
  dst.AddrType = AtypIPv4;
  dst.Addr = {127, 0, 0, 1};
  dst.Port = echo_port;
  Result<net::ConnPtr> conn = (*client)->StreamConn(stream, dst);
  if (!conn.ok()) co_return conn.error();
  net::ConnPtr c = *conn;

  Error err = co_await core::test::EchoBothWays(c, total);
  (void)c->Close();
  co_return err;
}

TEST(VLESSInterop, V2RayPlainTCP) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  V2Ray server(nullptr);
  Error err = BlockOn(EchoThrough(server.port, echo.Port(), std::nullopt, 10 << 20));
  EXPECT_TRUE(err.IsNil()) << err.Message() << "\n" << server.peer->Output();
  // The server does check the user id: another one gets nothing back.
  err = BlockOn(EchoThrough(server.port, echo.Port(), std::nullopt, 1024, "someone else"));
  EXPECT_FALSE(err.IsNil());
}

// Over TLS: the standard client with a certificate pin, with skip-verify,
// and the browser-imitating client (chrome) with skip-verify.
TEST(VLESSInterop, V2RayOverTLS) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  V2Ray server(&pki);
  struct Case {
    std::string name;
    vmess::TLSConfig cfg;
  };
  std::vector<Case> cases(3);
  cases[0].name = "standard, pinned";
  cases[0].cfg.Host = "localhost";
  cases[0].cfg.Fingerprint = tls::test::Sha256Hex(pki.leaf.der, true);
  cases[1].name = "standard, skip verify";
  cases[1].cfg.Host = "localhost";
  cases[1].cfg.SkipCertVerify = true;
  cases[2].name = "chrome";
  cases[2].cfg.Host = "localhost";
  cases[2].cfg.SkipCertVerify = true;
  cases[2].cfg.ClientFingerprint = "chrome";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = BlockOn(EchoThrough(server.port, echo.Port(), c.cfg, 10 << 20));
    EXPECT_TRUE(err.IsNil()) << err.Message() << "\n" << server.peer->Output();
  }
}

}  // namespace
}  // namespace core::transport::vless
