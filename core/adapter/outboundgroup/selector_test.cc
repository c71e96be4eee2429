/*
 * Tests the selector against a fake provider whose member list can be replaced while a group is
 * using it. Group builds a selector named sel over that provider, and the tests then change the
 * choice or the list and read the result through Now. The last test dials a loopback echo server
 * to check that traffic and the JSON view follow the same choice.
 */
#include "core/adapter/outboundgroup/selector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/testing/loopback.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testsupport::Direct;
using testsupport::FakeProvider;
using testsupport::Typed;

struct SelectorTest : ::testing::Test {
  // Shared with the groups built from it, so a later provider->Set reaches groups that already
  // exist.
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("p");

  std::shared_ptr<Selector> Group(const std::string& filter = "", bool disableUDP = false) {
    SelectorOption o;
    o.base.Name = "sel";
    o.base.filters = *CompileFilters(filter, "", "");
    o.base.providers = {provider};
    o.DisableUDP = disableUDP;
    return NewSelector(std::move(o));
  }
};

TEST_F(SelectorTest, StartsOnCompatibleOrTheFirstMember) {
  provider->Set({Direct("a"), Direct("b")});
  // No member has the initial choice's name yet, so the lookup ends at the first member.
  auto g = Group();
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(g->Type(), AdapterType::Selector);

  // COMPATIBLE is second here and must still win over a, because a name match beats the list
  // order.
  provider->Set({Direct("a"), NewProxy(outbound::NewCompatible()), Direct("b")});
  EXPECT_EQ(Group()->Now(), "COMPATIBLE");

  // Filters that leave nothing: the tunnel's COMPATIBLE, which the initial
  // choice names.
  auto empty = Group("nothing");
  EXPECT_EQ(empty->Now(), "COMPATIBLE");
  EXPECT_EQ(empty->selectedProxy(false)->Type(), AdapterType::Compatible);
}

TEST_F(SelectorTest, SetChecksTheNameAndKeepsTheOldChoice) {
  provider->Set({Direct("a"), Direct("b")});
  auto g = Group();
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(g->Set("b"));
  EXPECT_EQ(g->Now(), "b");
  // Names match exactly, so B does not select b. After each refusal b must still be in use.
  for (const char* bad : {"B", "c", ""}) {
    Error err = g->Set(bad);
    EXPECT_TRUE(err.Is(ErrProxyNotExist)) << bad;
    EXPECT_EQ(err.Message(), "proxy not exist");
    EXPECT_EQ(g->Now(), "b");
  }
}

TEST_F(SelectorTest, ForceSetWaitsForTheMemberToAppear) {
  provider->Set({Direct("a"), Direct("b")});
  auto g = Group();
  g->ForceSet("late");
  EXPECT_EQ(g->Now(), "a");  // no such member yet: the first one
  provider->Set({Direct("a"), Direct("b"), Direct("late")});
  EXPECT_EQ(g->Now(), "late");
  // late has left the list, so the group falls back to the first member, which is now b.
  provider->Set({Direct("b")});
  EXPECT_EQ(g->Now(), "b");
}

TEST_F(SelectorTest, UDPFollowsTheChoice) {
  provider->Set({Typed("tcp-only", AdapterType::Vmess, false), Typed("udp", AdapterType::Vmess, true)});
  auto g = Group();
  EXPECT_FALSE(g->SupportUDP());
  ASSERT_FALSE(g->Set("udp"));
  EXPECT_TRUE(g->SupportUDP());
  auto off = Group("", true);
  // The chosen member supports UDP, so the false below can come only from the group's own flag.
  ASSERT_FALSE(off->Set("udp"));
  EXPECT_FALSE(off->SupportUDP());
}

TEST_F(SelectorTest, DialsThroughTheChoiceAndJSON) {
  test::AcceptServer echo(test::Echo);
  provider->Set({Direct("a"), Direct("b")});
  auto g = Group();
  ASSERT_FALSE(g->Set("b"));
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IPAddr::Parse("127.0.0.1");
  m->DstPort = echo.Port();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = BlockOn(g->DialContext(ctx, m, {}));
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The member comes first in the chain and the group after it.
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"b", "sel"}));
  (void)(*c)->Close();  // done
  EXPECT_EQ(g->Unwrap(*m, false)->Name(), "b");

  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j["all"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(j["now"], "b");
  EXPECT_EQ(j["type"], "Selector");
}

}  // namespace
}  // namespace core::adapter::outboundgroup
