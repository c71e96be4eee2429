// The Shadowsocks stream client through the HTTP and TLS disguises and the
// WebSocket plugin (with and without TLS) against ss-server running
// obfs-server and ss-v2ray-plugin: 10 MiB both ways through ss-server to a
// local echo.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/socks5_addr.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace core::transport {
namespace {

using namespace std::chrono_literals;

constexpr char kMethod[] = "aes-256-gcm";
constexpr char kPassword[] = "plugin-secret";
constexpr size_t kTransfer = 10 << 20;

// Puts the disguise on a connection to the plugin's port.
using Wrap = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr raw, uint16_t port)>;

struct PluginCase {
  std::string name;
  std::string program;  // the plugin, run by ss-server
  std::string package;
  std::string opts;  // the server plugin's options; {cert} and {key} are replaced
  Wrap wrap;
};

Task<Result<net::ConnPtr>> Ready(net::ConnPtr c) { co_return c; }

Wrap V2ray(bool tls) {
  return [tls](net::ConnPtr raw, uint16_t) -> Task<Result<net::ConnPtr>> {
    v2ray_plugin::Option o;
    o.Host = "localhost";
    o.Path = "/plugin";
    o.TLS = tls;
    return v2ray_plugin::NewV2rayObfs(Context::Background(), raw, o);
  };
}

std::vector<PluginCase> Cases() {
  return {
      {"obfs_http", "obfs-server", "simple-obfs", "obfs=http",
       [](net::ConnPtr raw, uint16_t port) {
         return Ready(std::make_shared<simple_obfs::HTTPObfs>(raw, "cdn.example.com", std::to_string(port)));
       }},
      {"obfs_tls", "obfs-server", "simple-obfs", "obfs=tls",
       [](net::ConnPtr raw, uint16_t) { return Ready(std::make_shared<simple_obfs::TLSObfs>(raw, "cdn.example.com")); }},
      {"v2ray_websocket", "ss-v2ray-plugin", "shadowsocks-v2ray-plugin", "server;host=localhost;path=/plugin",
       V2ray(false)},
      {"v2ray_websocket_tls", "ss-v2ray-plugin", "shadowsocks-v2ray-plugin",
       "server;tls;host=localhost;path=/plugin;cert={cert};key={key}", V2ray(true)},
  };
}

void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

class SsPlugins : public ::testing::TestWithParam<PluginCase> {};

TEST_P(SsPlugins, TenMiBBothWays) {
  const PluginCase& c = GetParam();
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  REQUIRE_PEER(c.program.c_str(), c.package.c_str());
  test::TempDir dir;
  test::AcceptServer echo(test::Echo);

  // A throw-away CA for the TLS case: the server presents its chain, our
  // client trusts the root as a custom certificate.
  tls::test::TestPKI pki = tls::test::MakePKI();
  std::string opts = c.opts;
  for (auto [from, to] : {std::pair<std::string, std::string>{"{cert}", dir.Write("chain.pem", pki.ChainPEM())},
                          {"{key}", dir.Write("key.pem", pki.leaf.key_pem)}}) {
    const size_t at = opts.find(from);
    if (at != std::string::npos) opts.replace(at, from.size(), to);
  }
  ASSERT_FALSE(tls::AddCertificate(pki.root.cert_pem));
  struct ResetCerts {
    ~ResetCerts() { tls::ResetCertificate(); }
  } reset_certs;

  const uint16_t port = test::FreeTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", kMethod, "-t",
                     "30", "--plugin", c.program, "--plugin-opts", opts},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();

  Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(kMethod, {}, kPassword);
  ASSERT_TRUE(cipher.ok()) << cipher.error().Message();
  Error err = BlockOn([&]() -> Task<Error> {
    auto raw = co_await test::DialLoopback(port);
    if (!raw.ok()) co_return raw.error();
    // Every wait of the exchange is bounded: a stalled peer fails the test.
    (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + 60s);  // the transfer reports a timeout
    Task<Result<net::ConnPtr>> wrapping = c.wrap(*raw, port);
    Result<net::ConnPtr> wrapped = co_await std::move(wrapping);
    if (!wrapped.ok()) {
      (void)(*raw)->Close();  // the wrapper leaves it to us
      co_return wrapped.error();
    }
    net::ConnPtr conn = (*cipher)->StreamConn(*wrapped);
    const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
    IoResult w = co_await conn->Write(target.Bytes());
    if (w.err) co_return w.err;
    Error e = co_await test::EchoBothWays(conn, kTransfer);
    (void)conn->Close();  // teardown
    co_return e;
  }());
  EXPECT_FALSE(err) << err.Message() << "\n" << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Plugins, SsPlugins, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PluginCase>& info) { return info.param.name; });

}  // namespace
}  // namespace core::transport
