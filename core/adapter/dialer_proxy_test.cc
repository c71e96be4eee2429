// dialer-proxy: the VLESS adapter reaches its server through another proxy of
// the tunnel's table, found by name.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/parser.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/uuid.h"
#include "core/testing/loopback.h"
#include "core/tunnel/tunnel.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::adapter {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

constexpr std::string_view kUser = "5b1c7c3e-2f0a-4a0e-9b5e-8d3c1f2e4a6b";

// DIRECT that counts the streams it opens.
class CountingDirect final : public outbound::Base {
 public:
  CountingDirect() : Base(outbound::BuiltinOption("hop", constant::AdapterType::Direct)) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m,
                                              std::vector<dialer::Option> opts) override {
    dials++;
    return direct_->DialContext(std::move(ctx), std::move(m), std::move(opts));
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

TEST(DialerProxy, VlessThroughANamedProxy) {
  vs::Stats stats;
  const auto keys = rs::NewX25519KeyPair();
  auto server =
      std::make_unique<rs::Server>(vs::RealityVisionOptions(keys.first, utils::UUIDMap(kUser)->Bytes(), stats));
  test::AcceptServer echo(test::Echo);

  auto hop = std::make_shared<CountingDirect>();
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
  EXPECT_EQ(hop->dials.load(), 1);

  tunnel::Default().UpdateProxies({}, {});
  c = BlockOn((*p)->Dial(m));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "proxyName[hop] not found");
  server.reset();
  EXPECT_EQ(stats.sessions.load(), 1);
}

}  // namespace
}  // namespace core::adapter
