/*
 * Tests the automatic and the hand choice with members whose health is scripted and a clock that
 * moves only when told to. Make creates members m0, m1 and so on with a first state, Apply changes
 * that state later, and Group builds a group named auto over them. Because a computed choice is
 * kept for a window, a test that changes delays must advance the clock before it can expect a new
 * automatic choice. A hand choice takes effect without that. The last test makes real loopback
 * connections to check the failure count.
 */
#include "core/adapter/outboundgroup/url_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/testing/fake_clock.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testsupport::FakeProvider;
using Scripted = test::ScriptedHealthProxy;

constexpr uint16_t kNo = constant::Proxy::kNoDelay;

// One member's state: alive (for the URL and main) with a delay, or dead.
struct H {
  bool alive;
  uint16_t delay;
};
// Carries the no-delay value as well, so a dead first member is beaten by any living member that
// has a measured delay.
constexpr H Dead{false, kNo};

struct URLTestGroupTest : ::testing::Test {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("p");
  std::vector<std::shared_ptr<Scripted>> members;
  // Passed to the group as base.clock, which makes the edge of the window testable to the
  // millisecond.
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();

  // Appends to members, while Apply counts from index 0. A test that calls this twice has to clear
  // members in between, or the second call would set the health of the older ones.
  void Make(const std::vector<H>& health) {
    std::vector<constant::ProxyPtr> list;
    for (size_t i = 0; i < health.size(); ++i) {
      members.push_back(std::make_shared<Scripted>("m" + std::to_string(i)));
      list.push_back(members.back());
    }
    provider->Set(list);
    // The provider holds the same objects as members, so health set after provider->Set still
    // reaches the group.
    Apply(health);
  }
  // health must not be longer than members, since entry i goes to members[i].
  void Apply(const std::vector<H>& health) {
    for (size_t i = 0; i < health.size(); ++i) members[i]->Health(health[i].alive, health[i].delay);
  }
  std::shared_ptr<URLTest> Group(uint16_t tolerance = 0, bool disableUDP = false) {
    URLTestOption o;
    o.base.Name = "auto";
    o.base.providers = {provider};
    o.base.clock = clock;
    o.DisableUDP = disableUDP;
    o.URL = "http://probe.test/";
    o.ExpectedStatus = "204";
    return NewURLTest(std::move(o), {urlTestWithTolerance(tolerance)});
  }
};

TEST_F(URLTestGroupTest, ToleranceDecidesAtTheNextComputation) {
  struct Case {
    std::string name;
    uint16_t tolerance;
    std::vector<H> before, after;
    std::string first, then;
  };
  // Each case gives the tolerance, the health before and after, and the member expected at each
  // stage. In the second case the best delay falls to 149, so the limit is 199 and m1 at 200 is
  // replaced by m2. In the case where the member in use dies, m2 at 300 beats m0 at 500, and the
  // tolerance does not matter because m1 is no longer alive.
  const Case cases[] = {
      // 200 is not greater than 150 + 50: kept.
      {"within tolerance", 50, {{true, 1000}, {true, 200}, Dead}, {{true, 1000}, {true, 200}, {true, 150}}, "m1", "m1"},
      {"beyond tolerance", 50, {{true, 1000}, {true, 200}, Dead}, {{true, 1000}, {true, 200}, {true, 149}}, "m1", "m2"},
      {"no tolerance", 0, {{true, 1000}, {true, 200}, Dead}, {{true, 1000}, {true, 200}, {true, 199}}, "m1", "m2"},
      // The first member counts as absent: a faster one takes over even
      // within the tolerance.
      {"first member in use", 50, {{true, 100}, Dead, Dead}, {{true, 100}, {true, 90}, Dead}, "m0", "m1"},
      // 65535 + 10 wraps to 9 in 16 bits, and 65535 > 9: the first member.
      {"sum wraps", 10, {Dead, {true, 100}}, {Dead, {true, kNo}}, "m1", "m0"},
      {"member in use dies", 100, {{true, 500}, {true, 100}, {true, 300}}, {{true, 500}, Dead, {true, 300}}, "m1", "m2"},
      {"nothing alive", 0, {{true, 300}, {true, 100}}, {Dead, Dead}, "m1", "m0"},
      // Before any check all are alive without delays: the first member.
      {"no delays yet", 0, {{true, kNo}, {true, kNo}}, {{true, kNo}, {true, 5}}, "m0", "m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New members, a new provider and a new group for each case keep the health and the member in
    // use of one case out of the next.
    members.clear();
    provider = std::make_shared<FakeProvider>("p");
    Make(c.before);
    auto g = Group(c.tolerance);
    EXPECT_EQ(g->Now(), c.first);
    Apply(c.after);
    // Exactly one window is enough: a result counts as fresh only while its age is below
    // kFastWait.
    clock->Advance(URLTest::kFastWait);
    EXPECT_EQ(g->Now(), c.then);
  }
}

TEST_F(URLTestGroupTest, OneComputationServesTenSecondsFromItsStart) {
  Make({{true, 300}, {true, 200}, {true, 100}});
  auto g = Group();
  EXPECT_EQ(g->fast(true)->Name(), "m2");
  // Within the window nothing is computed, whatever the delays say.
  members[2]->Health(false);
  members[0]->Health(true, 10);
  // One millisecond short of the window, so m2 is still served although it is dead and m0 now has
  // a delay of 10.
  clock->Advance(9999ms);
  EXPECT_EQ(g->Now(), "m2");
  EXPECT_EQ(g->Unwrap(constant::Metadata{}, false)->Name(), "m2");
  clock->Advance(1ms);
  EXPECT_EQ(g->Now(), "m0");
  // A member in use that left the list is replaced, however fast it was.
  members[1]->Health(true, 50);
  // m0 was in use with a delay of 10 but is gone from this list. m1 at 50 is the first member now,
  // and m2 is still dead.
  provider->Set({members[1], members[2]});
  clock->Advance(10s);
  EXPECT_EQ(g->Now(), "m1");
}

TEST_F(URLTestGroupTest, HandChoiceWinsWhileItsMainStateIsAlive) {
  Make({{true, 100}, {true, 200}, {true, 300}});
  auto g = Group();
  EXPECT_EQ(g->Now(), "m0");
  // m2 is the slowest of the three, so its use below can come only from the hand choice.
  ASSERT_FALSE(g->Set("m2"));
  EXPECT_EQ(g->Now(), "m2");
  // Dead for the URL but alive by its main state: still the choice.
  members[2]->forUrl.store(false);
  EXPECT_EQ(g->Now(), "m2");
  // Dead: the automatic choice (still inside its window) carries traffic.
  members[2]->main.store(false);
  // The clock has not moved since the first Now, so that computation's m0 is served again.
  EXPECT_EQ(g->Now(), "m0");
  members[2]->main.store(true);
  // The name was kept while m2 was dead, so the choice returns without another Set.
  EXPECT_EQ(g->Now(), "m2");

  for (const char* bad : {"M2", "x", ""}) {
    Error err = g->Set(bad);
    EXPECT_TRUE(err.Is(ErrProxyNotExist)) << bad;
    EXPECT_EQ(g->Now(), "m2") << bad;
  }
  // ForceSet takes a name no member has yet; it counts once one does.
  g->ForceSet("late");
  // No member is called late, so the hand choice is passed over and the computed m0 is used.
  EXPECT_EQ(g->Now(), "m0");
  auto late = std::make_shared<Scripted>("late");
  provider->Set({members[0], members[1], late});
  // The hand choice is looked up before the window is checked, so the new member counts without
  // advancing the clock.
  EXPECT_EQ(g->Now(), "late");
}

TEST_F(URLTestGroupTest, QueriesFollowTheMemberInUse) {
  members.push_back(std::make_shared<Scripted>("tcp", AdapterType::Vmess, false));
  members.push_back(std::make_shared<Scripted>("udp", AdapterType::Vmess, true));
  provider->Set({members[0], members[1]});
  auto g = Group();
  EXPECT_EQ(g->Type(), AdapterType::URLTest);
  EXPECT_FALSE(g->SupportUDP());
  ASSERT_FALSE(g->Set("udp"));
  EXPECT_TRUE(g->SupportUDP());
  auto off = Group(0, true);
  // The chosen member supports UDP, which leaves the group's flag as the reason for the false
  // below.
  ASSERT_FALSE(off->Set("udp"));
  EXPECT_FALSE(off->SupportUDP());

  // Compared as parsed values, so key order and spacing in the text do not matter.
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"all": ["tcp", "udp"], "expected": "204", "now": "udp",
                                         "testUrl": "http://probe.test/", "type": "URLTest"})"));
}

TEST_F(URLTestGroupTest, DialsAreCountedAndListensAreNot) {
  test::AcceptServer echo(test::Echo);
  auto direct = testsupport::Direct("d");
  auto broken = std::make_shared<Scripted>("broken");  // dials fail: no support
  provider->Set({direct, broken});
  auto g = Group();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IPAddr::Parse("127.0.0.1");
  m->DstPort = echo.Port();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = BlockOn(g->DialContext(ctx, m, {}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"d", "auto"}));
  (void)(*c)->Close();

  // A copy, because the TCP metadata in m is used again for the failing dial further down.
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::UDP;
  Result<constant::PacketConnPtr> pc = BlockOn(g->ListenPacketContext(ctx, udp, {}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"d", "auto"}));
  (void)(*pc)->Close();

  // Forces traffic onto the member whose dials fail, whatever the automatic choice would be.
  ASSERT_FALSE(g->Set("broken"));
  Result<constant::ConnPtr> f = BlockOn(g->DialContext(ctx, m, {}));
  EXPECT_FALSE(f.ok());
  // Polls, so a count recorded shortly after the dial returns is accepted too.
  EXPECT_TRUE(test::WaitUntil([&] { return g->failedTimes() == 1; }));
  Result<constant::PacketConnPtr> fp = BlockOn(g->ListenPacketContext(ctx, udp, {}));
  EXPECT_FALSE(fp.ok());
  cancel();
  // Still 1: the failed listen above added nothing.
  EXPECT_EQ(g->failedTimes(), 1);
}

}  // namespace
}  // namespace core::adapter::outboundgroup
