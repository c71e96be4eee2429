/*
 * Tests the fixed-list provider: the refusal of an empty list, the constant name, version and
 * JSON, and the end of the health check's loop on release. The proxies are direct outbounds that
 * differ by name, and no test sends a probe.
 */
#include "core/adapter/provider/provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/testing/fake_clock.h"
#include "core/testing/wait.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;

constant::ProxyPtr NamedDirect(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return NewProxy(outbound::NewDirectWithOption(o));
}

TEST(CompatibleProvider, EmptyListFails) {
  Result<CompatibleProviderPtr> p = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, true, {}));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrNeedOneProxy));
  EXPECT_EQ(p.error().Message(), "provider need one proxy at least");
}

TEST(CompatibleProvider, FixedListAndVersionZero) {
  std::vector<constant::ProxyPtr> list{NamedDirect("a"), NamedDirect("b")};
  auto p = NewCompatibleProvider("g", list, NewHealthCheck(list, "", 0, true, {}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "g");
  EXPECT_EQ((*p)->Version(), 0u);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ((*p)->Type(), constant::provider::ProviderType::Proxy);
  // An Error converts to true when it holds a failure, so false means success here.
  EXPECT_FALSE(BlockOn((*p)->Initial()));
  EXPECT_FALSE(BlockOn((*p)->Update()));
  EXPECT_EQ((*p)->Version(), 0u);
  EXPECT_EQ((*p)->Proxies(), list);
  EXPECT_FALSE((*p)->healthCheck()->started());  // no interval: no loop

  (*p)->Touch();
  // No clock was passed, so the real one is used and a touch leaves a value above zero.
  EXPECT_GT((*p)->healthCheck()->lastTouch(), 0);

  auto j = nlohmann::json::parse(*(*p)->MarshalJSON());
  EXPECT_EQ(j["name"], "g");
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "Compatible");
  EXPECT_EQ(j["testUrl"], "");
  ASSERT_EQ(j["proxies"].size(), 2u);
  // The JSON list keeps the order of the provider's list, so index 1 is b.
  EXPECT_EQ(j["proxies"][1]["name"], "b");
}

TEST(CompatibleProvider, ReleasingTheProviderEndsItsLoop) {
  std::vector<constant::ProxyPtr> list{NamedDirect("a")};
  auto clock = std::make_shared<test::FakeClock>();
  // The fake clock is never advanced, so the 300-second tick never falls due and the URL is not
  // contacted.
  HealthCheckPtr hc = NewHealthCheck(list, "http://127.0.0.1:1/", 300, true, {}, {{}, clock});
  std::weak_ptr<HealthCheck> weak = hc;
  // Moving hc leaves the test with the weak pointer only. A strong copy kept here would stop the
  // wait at the end from succeeding.
  auto p = NewCompatibleProvider("g", list, std::move(hc));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(clock->BlockUntilSleepers(1));  // the loop waits for its first tick
  EXPECT_TRUE((*p)->healthCheck()->started());
  *p = nullptr;
  // The loop held the health check alone; it ends and lets it go.
  EXPECT_TRUE(test::WaitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace core::adapter::provider
