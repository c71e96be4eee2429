// The Shadowsocks stream client through the HTTP and TLS disguises and the
// WebSocket plugin (with and without TLS) against ss-server running
// obfs-server and ss-v2ray-plugin: 10 MiB both ways through ss-server to a
// local echo; the WebSocket plugin with mux off against both ss-v2ray-plugin
// and a plain WebSocket server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/common/socks5_addr.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/pki_files.h"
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

Wrap V2ray(bool tls, bool mux = true) {
  return [tls, mux](net::ConnPtr raw, uint16_t) -> Task<Result<net::ConnPtr>> {
    v2ray_plugin::Option o;
    o.Host = "localhost";
    o.Path = "/plugin";
    o.TLS = tls;
    o.Mux = mux;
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
  const std::string opts = test::WithPkiFiles(dir, pki, c.opts, "{cert}", "{key}");
  ASSERT_FALSE(tls::AddCertificate(pki.root.cert_pem));
  struct ResetCerts {
    ~ResetCerts() { tls::ResetCertificate(); }
  } reset_certs;

  const uint16_t port = test::FreeTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", kMethod, "-t",
                     "30", "--plugin", c.program, "--plugin-opts", opts},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
  // The plugin listens on the port before ss-server listens behind it: a
  // connection made in between is refused by the plugin's upstream dial.
  ASSERT_TRUE(server.WaitForLogLine("tcp server listening at", 10s)) << server.Output();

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

// Records the bytes that pass between the Shadowsocks layer and the
// WebSocket connection, both ways (the first bytes and the totals).
class Capture final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<uint8_t> p) override {
    IoResult r = co_await up_->Read(p);
    Note(received, received_total, p.first(r.n));
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    IoResult r = co_await up_->Write(p);
    Note(sent, sent_total, p.first(r.n));
    co_return r;
  }
  std::vector<uint8_t> sent, received;
  size_t sent_total = 0, received_total = 0;

 private:
  static void Note(std::vector<uint8_t>& head, size_t& total, std::span<const uint8_t> b) {
    total += b.size();
    const size_t keep = std::min(b.size(), size_t{64} - std::min(head.size(), size_t{64}));
    head.insert(head.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(keep));
  }
};

// The WebSocket transport with mux off sends the Shadowsocks stream as it
// is, with no Mux.Cool framing. Debian's ss-v2ray-plugin server reads every
// WebSocket stream as Mux.Cool (its own client with mux=0 fails against it
// the same way), so it takes our first two bytes for a metadata length and
// answers nothing; a plain WebSocket server (v2ray: WebSocket inbound
// forwarding to ss-server) carries the same client's 10 MiB both ways.
TEST(V2rayPluginMuxOff, RawStreamOverWebSocket) {
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  REQUIRE_PEER("ss-v2ray-plugin", "shadowsocks-v2ray-plugin");
  REQUIRE_PEER("v2ray");
  test::AcceptServer echo(test::Echo);
  Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(kMethod, {}, kPassword);
  ASSERT_TRUE(cipher.ok()) << cipher.error().Message();
  const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));

  // Dials port, puts the WebSocket transport (mux off) and the capture on,
  // sends the target and runs `exchange` over the Shadowsocks stream.
  auto run = [&](uint16_t port, std::function<Task<Error>(net::ConnPtr)> exchange,
                 std::shared_ptr<Capture>* captured) -> Error {
    return BlockOn([&]() -> Task<Error> {
      auto raw = co_await test::DialLoopback(port);
      if (!raw.ok()) co_return raw.error();
      (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + 60s);  // the exchange reports a timeout
      Task<Result<net::ConnPtr>> wrapping = V2ray(false, false)(*raw, port);
      Result<net::ConnPtr> ws = co_await std::move(wrapping);
      if (!ws.ok()) {
        (void)(*raw)->Close();  // the wrapper leaves it to us
        co_return ws.error();
      }
      *captured = std::make_shared<Capture>(*ws);
      net::ConnPtr conn = (*cipher)->StreamConn(*captured);
      IoResult w = co_await conn->Write(target.Bytes());
      Error e = w.err;
      if (!e) e = co_await exchange(conn);
      (void)conn->Close();  // teardown
      co_return e;
    }());
  };

  {
    SCOPED_TRACE("ss-v2ray-plugin server");
    test::TempDir dir;
    const uint16_t port = test::FreeTcpPort();
    test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", kMethod,
                       "-t", "30", "--plugin", "ss-v2ray-plugin", "--plugin-opts", "server;host=localhost;path=/plugin"},
                      dir.Path());
    ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
    ASSERT_TRUE(server.WaitForLogLine("tcp server listening at", 10s)) << server.Output();  // behind the plugin
    std::shared_ptr<Capture> cap;
    Error err = run(
        port,
        [](net::ConnPtr c) -> Task<Error> {
          // Enough for any metadata length the first two bytes may claim:
          // the server gives up on it and closes, or the read times out.
          std::vector<uint8_t> data(70000, 'x');
          IoResult w = co_await c->Write(data);
          if (w.err) co_return w.err;
          (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
          std::vector<uint8_t> buf(4096);
          IoResult r = co_await c->Read(buf);
          co_return r.err;
        },
        &cap);
    ASSERT_TRUE(cap);
    EXPECT_TRUE(err) << "the plugin server answered a stream without Mux.Cool framing";
    ASSERT_GE(cap->sent.size(), 2u);
    EXPECT_EQ(cap->received_total, 0u);
    // What went out is the Shadowsocks stream itself: its first two bytes
    // are salt, which the server took for a Mux.Cool metadata length.
    const unsigned metalen = unsigned{cap->sent[0]} << 8 | cap->sent[1];
    EXPECT_TRUE(server.WaitForLogLine("invalid metalen " + std::to_string(metalen), 10s)) << server.Output();
  }
  {
    SCOPED_TRACE("plain WebSocket server");
    test::TempDir dir;
    const uint16_t ss_port = test::FreeTcpPort();
    test::Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", kPassword, "-m", kMethod, "-t",
                   "30"},
                  dir.Path());
    ASSERT_TRUE(ss.WaitForTcpPort(ss_port, 10s)) << ss.Output();
    const uint16_t port = test::FreeTcpPort();
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "dokodemo-door",
        "settings": {"address": "127.0.0.1", "port": )" + std::to_string(ss_port) + R"(, "network": "tcp"},
        "streamSettings": {"network": "ws", "wsSettings": {"path": "/plugin"}}}],
      "outbounds": [{"protocol": "freedom"}]})";
    test::Peer v2ray({"v2ray", "-config", dir.Write("config.json", config)}, dir.Path());
    ASSERT_TRUE(v2ray.WaitForTcpPort(port, 10s)) << v2ray.Output();
    std::shared_ptr<Capture> cap;
    Error err = run(
        port, [](net::ConnPtr c) { return test::EchoBothWays(c, kTransfer); }, &cap);
    EXPECT_FALSE(err) << err.Message() << "\n" << v2ray.Output() << ss.Output();
    ASSERT_TRUE(cap);
    EXPECT_GT(cap->sent_total, kTransfer);
    EXPECT_GT(cap->received_total, kTransfer);
    // No Mux.Cool opening frame in front of the stream.
    ASSERT_GE(cap->sent.size(), 5u);
    EXPECT_FALSE(cap->sent[0] == 0 && cap->sent[1] == 12 && cap->sent[4] == 1);
  }
}

}  // namespace
}  // namespace core::transport
