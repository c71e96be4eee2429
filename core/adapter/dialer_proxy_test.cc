// dialer-proxy: the VLESS and Hysteria adapters reach their server through
// another proxy of the tunnel's table, found by name.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/parser.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/transport/quic/test_tls.h"
#include "core/tunnel/tunnel.h"
#include "tests/hysteria_server/server.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::adapter {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

// Given both to the server's user table and to the client's entry; the session is accepted only
// because the two match.
constexpr std::string_view kUser = "5b1c7c3e-2f0a-4a0e-9b5e-8d3c1f2e4a6b";

// DIRECT that counts the streams it opens.
class CountingDirect final : public outbound::Base {
 public:
  CountingDirect() : Base(outbound::BuiltinOption("hop", constant::AdapterType::Direct)) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m,
                                              std::vector<dialer::Option> opts) override {
    // Counted before the dial is tried, so a dial that fails counts too.
    dials++;
    return direct_->DialContext(std::move(ctx), std::move(m), std::move(opts));
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

// Dials twice with one adapter object: first with the hop in the table, then with the table
// emptied. The second dial fails by name, which shows that the hop is looked up on each dial and
// not once when the entry is parsed.
TEST(DialerProxy, VlessThroughANamedProxy) {
  vs::Stats stats;
  const auto keys = rs::NewX25519KeyPair();
  // Held by pointer so that the server can be destroyed before the last check. It gets the first
  // key of the pair; the client's entry carries the second, in unpadded URL-safe base64.
  auto server =
      std::make_unique<rs::Server>(vs::RealityVisionOptions(keys.first, utils::UUIDMap(kUser)->Bytes(), stats));
  test::AcceptServer echo(test::Echo);

  auto hop = std::make_shared<CountingDirect>();
  // The adapter looks for its hop in this default tunnel's table, so the entry must be there
  // before the first dial.
  tunnel::Default().UpdateProxies({{"hop", NewProxy(hop)}}, {});

  const std::string entry = "{name: via-hop, type: vless, server: 127.0.0.1, port: " +
                            std::to_string(server->Port()) + ", uuid: " + std::string(kUser) +
                            ", tls: true, flow: xtls-rprx-vision, servername: example.com, client-fingerprint: chrome,"
                            " dialer-proxy: hop, reality-opts: {public-key: " +
                            utils::EncodeBase64(keys.second, utils::kRawURLEncoding) + "}}";
  Result<std::shared_ptr<Proxy>> p = ParseProxy(cfg::FromYAML(YAML::Load(entry))->AsMap());
  ASSERT_TRUE(p.ok()) << p.error().Message();

  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = echo.Port();
  Result<constant::ConnPtr> c = BlockOn((*p)->Dial(m));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(BlockOn(test::RoundTrip(*c, "through the hop")), "through the hop");
  (void)(*c)->Close();
  // The hop carries a single stream, the one to the VLESS server; the echo target is reached from
  // that server and adds nothing to the count.
  EXPECT_EQ(hop->dials.load(), 1);

  tunnel::Default().UpdateProxies({}, {});
  c = BlockOn((*p)->Dial(m));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "proxyName[hop] not found");
  // The server goes first, then its count is read: one session, so the failed second dial never
  // reached it.
  server.reset();
  EXPECT_EQ(stats.sessions.load(), 1);
}

// DIRECT that records the destinations of the datagram sockets it opens.
class RecordingUdpDirect final : public outbound::Base {
 public:
  RecordingUdpDirect() : Base(outbound::BuiltinOption("udp-hop", constant::AdapterType::Direct)) {}
  bool SupportUDP() const override { return true; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override {
    {
      // Held only while the address is recorded, not during the open below. The address is stored
      // before the open, so a failed open is listed as well.
      std::lock_guard lk(mu);
      destinations.push_back(m->RemoteAddress());
    }
    return direct_->ListenPacketContext(std::move(ctx), std::move(m), std::move(opts));
  }
  std::vector<std::string> Destinations() {
    // Returns a copy made under the lock, so the test can compare it while another thread opens a
    // socket.
    std::lock_guard lk(mu);
    return destinations;
  }

 private:
  std::mutex mu;
  std::vector<std::string> destinations;
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

// A host-name server: the proxy dialer is given the address the name
// resolved to, so the QUIC socket opened through the hop reaches the server.
TEST(DialerProxy, HysteriaWithAHostNameServer) {
  test::HysteriaServer::Options o;
  o.tls = transport::quic::test_tls::ServerTls({"hysteria"});
  test::HysteriaServer server(std::move(o));
  test::AcceptServer echo(test::Echo);
  auto hop = std::make_shared<RecordingUdpDirect>();
  tunnel::Default().UpdateProxies({{"udp-hop", NewProxy(hop)}}, {});

  // "ip-version: ipv4" matters because localhost may also resolve to ::1, while the check below
  // expects 127.0.0.1. The fingerprint is the SHA-256 of the test server's leaf certificate.
  const std::string entry = "{name: hy, type: hysteria, server: localhost, port: " +
                            std::to_string(server.Ports()[0]) +
                            ", up: 10, down: 10, auth-str: secret, ip-version: ipv4, dialer-proxy: udp-hop,"
                            " fingerprint: " +
                            tls::test::Sha256Hex(transport::quic::test_tls::Pki().leaf.der) + "}";
  Result<std::shared_ptr<Proxy>> p = ParseProxy(cfg::FromYAML(YAML::Load(entry))->AsMap());
  ASSERT_TRUE(p.ok()) << p.error().Message();

  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = echo.Port();
  Result<constant::ConnPtr> c = BlockOn((*p)->Dial(m));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);  // a hang reports a timeout
  EXPECT_EQ(BlockOn(test::RoundTrip(*c, "through the hop")), "through the hop");
  (void)(*c)->Close();  // done
  EXPECT_EQ(hop->Destinations(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Ports()[0])});
  EXPECT_EQ(server.Connections(), 1);

  // Both tests use the same default tunnel, so the hop is taken out again and does not stay behind
  // for a later one.
  tunnel::Default().UpdateProxies({}, {});
  p->reset();  // closes the client
  server.Stop();
}

}  // namespace
}  // namespace core::adapter
