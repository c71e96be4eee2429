// The VMess adapter against v2ray's VMess inbound on 127.0.0.1: every
// security with alterId 0 (AEAD header) and 4 (legacy header), global
// padding, and the transports tcp, tcp + TLS, ws, ws + TLS, h2 + TLS and the
// HTTP disguise, each carrying 10 MiB both ways to a local echo server; UDP
// to a local dnsmasq. A relay in front of v2ray checks that the header on the
// wire starts with an AEAD auth ID (v2ray would take a legacy header too).
#include <gtest/gtest.h>

#include <mutex>

#include "core/adapter/outbound/vmess.h"
#include "core/common/net/relay.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "tests/interop/pki_files.h"
#include "tests/interop/adapter_peers.h"
#include "tests/interop/v2ray_peer.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace vm = transport::vmess;

// The same UUID goes into v2ray's client list, into the adapter's options and into the key that
// opens the auth ID in the last test, so the three can't differ.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One v2ray process with its own directory and port. Members are destroyed in reverse order, so
// peer goes before dir, which holds the files its config points to.
struct V2Ray {
  core::test::TempDir dir;
  uint16_t port = core::test::FreeTcpPort();
  std::unique_ptr<core::test::Peer> peer;

  // stream: v2ray's streamSettings; "@CERT@" and "@KEY@" stand for the PKI's files.
  V2Ray(int alterId, std::string stream, const tls::test::TestPKI& pki) {
    stream = core::test::WithPkiFiles(dir, pki, std::move(stream), "@CERT@", "@KEY@");
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vmess",
        "settings": {"clients": [{"id": ")" + std::string(kUser) + R"(", "alterId": )" + std::to_string(alterId) + R"(}]},
        "streamSettings": )" + stream + R"(}],
      "outbounds": [{"protocol": "freedom", "sendThrough": "127.0.0.1"}]})";
    peer = core::test::StartV2Ray(dir, config, port);
  }
};

// Dials the echo server through the adapter and moves `total` random bytes
// there and back at once: "ok" or what failed.
std::string EchoThrough(std::shared_ptr<Vmess> v, uint16_t echo_port, size_t total) {
  return BlockOn(peers::EchoVia(std::move(v), echo_port, total, 60s, 50000));
}

// Starts from the presets, so a field not set here keeps its preset value. alterId has to equal
// the one the V2Ray at that port was started with.
VmessOption Options(uint16_t port, std::string cipher, int alterId = 0) {
  VmessOption o = VmessOption::WithPresets();
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::string(kUser);
  o.Cipher = std::move(cipher);
  o.AlterID = alterId;
  return o;
}

TEST(VmessV2RayInterop, SecuritiesTenMiBBothWays) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  struct Case {
    int alterId;
    std::string cipher;
    bool padding;
  };
  // The cipher is the client's choice and appears nowhere in v2ray's config, so one server can
  // take all of them. Padding is on just for the two AEAD ciphers named outright, with alterId 0.
  const std::vector<Case> cases = {
      {0, "aes-128-gcm", false}, {0, "chacha20-poly1305", false}, {0, "none", false},
      {0, "zero", false},        {0, "auto", false},              {0, "aes-128-gcm", true},
      {0, "chacha20-poly1305", true}, {0, "aes-128-cfb", false},
      {4, "aes-128-gcm", false}, {4, "chacha20-poly1305", false}, {4, "none", false},
      {4, "zero", false},        {4, "auto", false},              {4, "aes-128-cfb", false},
  };
  // Two servers carry all fourteen cases, since alterId is the one setting v2ray must know
  // beforehand.
  std::unique_ptr<V2Ray> servers[2];
  servers[0] = std::make_unique<V2Ray>(0, R"({"network": "tcp"})", pki);
  servers[1] = std::make_unique<V2Ray>(4, R"({"network": "tcp"})", pki);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cipher << " alterId " << c.alterId << (c.padding ? " padding" : ""));
    V2Ray& server = *servers[c.alterId == 0 ? 0 : 1];
    VmessOption o = Options(server.port, c.cipher, c.alterId);
    o.GlobalPadding = c.padding;
    Result<std::shared_ptr<Vmess>> v = NewVmess(o);
    // A failed build ends the whole test, while a failed echo below is recorded and the next
    // cipher still runs.
    ASSERT_TRUE(v.ok()) << v.error().Message();
    std::string got = EchoThrough(*v, echo.Port(), 10 << 20);
    EXPECT_EQ(got, "ok") << server.peer->Output();
  }
}

// Both halves describe one transport and must agree: a path of "/ray" in stream needs the same
// path set by client.
struct TransportCase {
  std::string name;
  std::string stream;  // v2ray's side
  std::function<void(VmessOption&)> client;
};

TEST(VmessV2RayInterop, TransportsTenMiBBothWays) {
  REQUIRE_PEER("v2ray");
  core::test::AcceptServer echo(core::test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  // A fragment without outer braces: each case puts it after a comma inside its own stream object.
  // The ALPN must fit the transport, http/1.1 for tcp and ws, h2 for the case below that uses
  // HTTP/2.
  const std::string tls_h1 =
      R"("security": "tls", "tlsSettings": {"alpn": ["http/1.1"], "certificates": [{"certificateFile": "@CERT@", "keyFile": "@KEY@"}]})";
  const std::string tls_h2 =
      R"("security": "tls", "tlsSettings": {"alpn": ["h2"], "certificates": [{"certificateFile": "@CERT@", "keyFile": "@KEY@"}]})";
  const std::string pin = tls::test::Sha256Hex(pki.leaf.der, true);
  const std::vector<TransportCase> cases = {
      {"tcp + TLS, a pin that matches nothing has no effect", R"({"network": "tcp", )" + tls_h1 + "}",
       [](VmessOption& o) {
         // The same false pin makes the last check of this test fail. Here, with SkipCertVerify
         // set, the echo has to succeed.
         o.TLS = true;
         o.SkipCertVerify = true;
         o.Fingerprint = std::string(64, 'a');
       }},
      {"tcp + TLS, chrome", R"({"network": "tcp", )" + tls_h1 + "}",
       [](VmessOption& o) {
         o.TLS = true;
         o.SkipCertVerify = true;
         o.ClientFingerprint = "chrome";
       }},
      {"ws", R"({"network": "ws", "wsSettings": {"path": "/ray"}})",
       [](VmessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
       }},
      {"ws + TLS, pinned", R"({"network": "ws", "wsSettings": {"path": "/ray"}, )" + tls_h1 + "}",
       [pin](VmessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
         o.TLS = true;
         o.ServerName = "localhost";
         o.Fingerprint = pin;
       }},
      {"h2 (TLS without tls)",
       R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["h2.example"]}, )" + tls_h2 + "}",
       [](VmessOption& o) {
         // TLS is left unset although v2ray's inbound demands it, so this case passes only if the
         // adapter turns TLS on for h2 by itself.
         o.Network = "h2";
         o.SkipCertVerify = true;
         o.HTTP2Opts.Host = {"h2.example"};
         o.HTTP2Opts.Path = "/h2";
       }},
      {"tcp with the HTTP disguise",
       R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/pic"]}}}})",
       [](VmessOption& o) {
         // The names cross over: the client's "http" is v2ray's "tcp" with an http header, while
         // v2ray's "http" network is the client's "h2".
         o.Network = "http";
         o.HTTPOpts.Path = {"/pic"};
         o.HTTPOpts.Headers = {{"Host", {"www.example.com"}}};
       }},
  };
  for (const TransportCase& c : cases) {
    for (int alterId : {0, 4}) {
      SCOPED_TRACE(c.name + " alterId " + std::to_string(alterId));
      V2Ray server(alterId, c.stream, pki);
      VmessOption o = Options(server.port, "aes-128-gcm", alterId);
      // Runs after Options and before NewVmess, so the transport's settings are in place when the
      // adapter is built.
      c.client(o);
      Result<std::shared_ptr<Vmess>> v = NewVmess(o);
      ASSERT_TRUE(v.ok()) << v.error().Message();
      // alterId 0 moves 10 << 20 = 10,485,760 bytes, alterId 4 a tenth of that.
      std::string got = EchoThrough(*v, echo.Port(), alterId == 0 ? 10 << 20 : 1 << 20);
      EXPECT_EQ(got, "ok") << server.peer->Output();
    }
  }
  // ws + TLS with a pin of another certificate fails the handshake.
  V2Ray server(0, R"({"network": "ws", "wsSettings": {"path": "/ray"}, )" + tls_h1 + "}", pki);
  VmessOption o = Options(server.port, "aes-128-gcm");
  o.Network = "ws";
  o.WSOpts.Path = "/ray";
  o.TLS = true;
  o.Fingerprint = std::string(64, 'a');
  EXPECT_NE(EchoThrough(*NewVmess(o), echo.Port(), 1024), "ok");
}

TEST(VmessV2RayInterop, UdpToDnsmasq) {
  REQUIRE_PEER("v2ray");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  const tls::test::TestPKI pki = tls::test::MakePKI();
  peers::Dnsmasq dns;
  for (std::string cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"}) {
    for (int alterId : {0, 4}) {
      SCOPED_TRACE(cipher + " alterId " + std::to_string(alterId));
      V2Ray server(alterId, R"({"network": "tcp"})", pki);
      VmessOption o = Options(server.port, cipher, alterId);
      o.UDP = true;
      std::shared_ptr<Vmess> v = *NewVmess(o);
      // Stops here if the adapter would use XUDP, so the answers below are known to have come
      // without it.
      ASSERT_FALSE(v->SupportXUDP());
      const std::string got = BlockOn(peers::AskDnsTwiceVia(v, dns.Addr(), 0x5151));
      const std::string answer = "10.1.2.3 from " + dns.Addr().String();
      // Both replies must match in full, sender included, so a right answer reported from a wrong
      // address fails too.
      EXPECT_EQ(got, answer + "; " + answer) << server.peer->Output();
    }
  }
}

// v2ray takes legacy headers as well: what the adapter sends for alterId 0
// must start with an auth ID that opens under the user's key to now.
TEST(VmessV2RayInterop, HeaderOnTheWireIsAEAD) {
  REQUIRE_PEER("v2ray");
  const tls::test::TestPKI pki = tls::test::MakePKI();
  core::test::AcceptServer echo(core::test::Echo);
  V2Ray server(0, R"({"network": "tcp"})", pki);
  // The relay's coroutine writes the string and the test reads it, so the mutex guards both
  // accesses.
  auto first = std::make_shared<std::pair<std::mutex, std::string>>();
  const uint16_t backend = server.port;
  core::test::AcceptServer relay([first, backend](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(16);
    // A connection that ends before 16 bytes leaves the string as it was. If no other fills it,
    // the size check at the end fails.
    if (co_await net::ReadFull(*c, buf)) co_return;
    {
      std::lock_guard lock(first->first);
      first->second.assign(buf.begin(), buf.end());
    }
    Result<net::ConnPtr> up = co_await core::test::DialLoopback(backend);
    if (!up.ok()) co_return;
    // The 16 bytes were taken off the stream, so they must reach v2ray before the relaying starts,
    // or it would see a header without its beginning.
    if ((co_await (*up)->Write(buf)).err) co_return;
    co_await net::Relay(c, *up);
  });
  // The adapter dials the relay's port, not v2ray's. A full echo then also shows that the relay
  // passed the stream on unchanged.
  std::shared_ptr<Vmess> v = *NewVmess(Options(relay.Port(), "aes-128-gcm"));
  std::string got = EchoThrough(v, echo.Port(), 1 << 20);
  EXPECT_EQ(got, "ok") << server.peer->Output();
  std::string id;
  {
    std::lock_guard lock(first->first);
    id = first->second;
  }
  ASSERT_EQ(id.size(), 16u);
  vm::Key16 auth{};
  std::memcpy(auth.data(), id.data(), 16);
  // A legacy header also begins with 16 bytes, a hash, so the length proves nothing. Only an auth
  // ID opens under the key made from the UUID, and it yields the sender's time.
  std::optional<int64_t> t = vm::OpenAuthID(vm::CmdKey(utils::UUIDMap(kUser)->Bytes()), auth);
  ASSERT_TRUE(t.has_value());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The time the echo took counts as well: an ID stamped 1000 and checked at 1003 is off by 3 and
  // passes, at 1006 it fails.
  EXPECT_LE(std::abs(*t - now), 5);
}

}  // namespace
}  // namespace core::adapter::outbound
