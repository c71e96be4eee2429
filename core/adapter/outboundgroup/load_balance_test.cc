/*
 * Checks the load-balance group's keys, its jump hash, its three strategies and its dialing. The
 * fixture builds direct members behind a fake provider and changes their liveness with real URL
 * tests against a probe server or a refused port, while a fake clock drives the sticky sessions
 * and the failure window. Tests call Make before SetAlive, since SetAlive indexes the members that
 * Make created, and then read picks through Unwrap by member name.
 */
#include "core/adapter/outboundgroup/load_balance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/common/utils/hash.h"
#include "core/testing/fake_clock.h"
#include "core/testing/http_probe.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testsupport::Direct;
using testsupport::FakeProvider;
using testsupport::Names;
using testsupport::Typed;

constant::Metadata Host(const std::string& host, const std::string& dst = "", const std::string& src = "") {
  constant::Metadata m;
  m.Host = host;
  if (!dst.empty()) m.DstIP = *IPAddr::Parse(dst);
  if (!src.empty()) m.SrcIP = *IPAddr::Parse(src);
  return m;
}

TEST(LoadBalanceKey, RegistrableDomainOrAddress) {
  struct Case {
    constant::Metadata m;
    std::string want;
  };
  const Case cases[] = {
      {Host("www.example.com"), "example.com"},
      {Host("a.b.example.co.uk"), "example.co.uk"},
      {Host("WWW.Example.COM"), "example.com"},
      {Host("1.2.3.4"), "1.2.3.4"},  // an IP-literal host is its own key
      {Host("2001:db8::1"), "2001:db8::1"},
      {Host("co.uk", "10.0.0.1"), "10.0.0.1"},  // a public suffix has no registrable domain
      {Host("com"), ""},
      {Host("", "192.0.2.7"), "192.0.2.7"},
      {Host(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getKey(&c.m), c.want) << c.m.Host;
  EXPECT_EQ(getKey(nullptr), "");
  constant::Metadata m = Host("x.example.org", "", "192.168.1.2");
  EXPECT_EQ(getKeyWithSrcAndDst(&m), "192.168.1.2example.org");
  EXPECT_EQ(getKeyWithSrcAndDst(nullptr), "");
}

TEST(LoadBalanceKey, JumpHashValues) {
  // Reference values of the algorithm, computed independently.
  struct Case {
    uint64_t key;
    int32_t buckets, want;
  };
  // The last case has zero buckets: the loop is never entered and the result is 0.
  const Case cases[] = {{0, 1, 0}, {1, 8, 6}, {0xdeadbeef, 64, 16}, {~uint64_t{0}, 10, 9}, {123456789, 1000, 294},
                        {42, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(jumpHash(c.key, c.buckets), c.want) << c.key << " " << c.buckets;
}

// Members whose alive state the test sets through real URL tests.
struct LoadBalanceTest : ::testing::Test {
  test::HttpProbeServer http;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::RefusedPort()) + "/";
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("p");
  std::vector<std::shared_ptr<adapter::Proxy>> members;
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();

  // Appends to members, so a test that calls it again clears the vector first to keep index and
  // name in step. The provider's list holds the same objects, so a later SetAlive reaches groups
  // already built.
  void Make(int n) {
    std::vector<constant::ProxyPtr> list;
    for (int i = 0; i < n; ++i) {
      members.push_back(Direct("m" + std::to_string(i)));
      list.push_back(members.back());
    }
    provider->Set(list);
  }
  // Liveness comes from an actual request, to the probe server or to the refused port, bounded by
  // ten seconds. A failed ASSERT here only leaves this helper; the test itself goes on, marked as
  // failed.
  void SetAlive(int i, bool alive) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    (void)BlockOn(members[static_cast<size_t>(i)]->URLTest(ctx, alive ? http.URL("/") : refused, {},
                                                           constant::DelayHistoryStoreType::Original));
    cancel();
    ASSERT_EQ(members[static_cast<size_t>(i)]->Alive(), alive);
  }
  // Takes the fixture's provider as it is at the call, so replacing provider affects only groups
  // made afterwards. Each group has its own strategy state.
  std::shared_ptr<LoadBalance> Group(const std::string& strategy, bool disableUDP = false) {
    LoadBalanceOption o;
    o.base.Name = "lb";
    o.base.providers = {provider};
    o.DisableUDP = disableUDP;
    o.base.clock = clock;  // the failure window never moves on its own
    Result<std::shared_ptr<LoadBalance>> lb = NewLoadBalance(std::move(o), strategy, clock);
    EXPECT_TRUE(lb.ok());
    return *lb;
  }
  std::string Pick(LoadBalance& g, const constant::Metadata& m, bool touch = true) { return g.Unwrap(m, touch)->Name(); }
};

TEST_F(LoadBalanceTest, ConsistentHashingMovesOnlyTheDeadMembersSites) {
  Make(8);
  auto g = Group("consistent-hashing");
  std::map<std::string, std::string> before;
  for (int i = 0; i < 200; ++i) {
    const std::string site = "site" + std::to_string(i) + ".example.com";
    before[site] = Pick(*g, Host("www." + site));
    // Another sub-domain of the same site: the same member.
    EXPECT_EQ(Pick(*g, Host("api.cdn." + site)), before[site]);
  }
  // Every member carries some site, so killing one moves real traffic.
  const std::string victim = before["site0.example.com"];
  // Members are named "m" plus their index, so dropping the first character gives the index
  // SetAlive needs.
  const int victim_index = std::stoi(victim.substr(1));
  SetAlive(victim_index, false);
  int moved = 0;
  for (const auto& [site, was] : before) {
    const std::string now = Pick(*g, Host("www." + site));
    if (was == victim) {
      EXPECT_NE(now, victim) << site;
      ++moved;
    } else {
      EXPECT_EQ(now, was) << site;  // other sites stay where they were
    }
  }
  EXPECT_GT(moved, 0);
  // Alive again: the first choice comes back.
  SetAlive(victim_index, true);
  for (const auto& [site, was] : before) EXPECT_EQ(Pick(*g, Host("www." + site)), was) << site;
}

TEST_F(LoadBalanceTest, OneMemberAlwaysAndAllDeadGiveTheFirst) {
  Make(1);
  SetAlive(0, false);
  // With one member the index comes out as 0 whatever the strategy, and that member is returned
  // although it is dead.
  for (const char* s : {"consistent-hashing", "round-robin", "sticky-sessions"}) {
    auto g = Group(s);
    EXPECT_EQ(Pick(*g, Host("example.com")), "m0") << s;
  }
  // New members and a new provider, so the one-member list and its dead state don't carry over.
  // Sticky sessions with several dead members have a test of their own.
  members.clear();
  provider = std::make_shared<FakeProvider>("p");
  Make(3);
  for (int i = 0; i < 3; ++i) SetAlive(i, false);
  EXPECT_EQ(Pick(*Group("consistent-hashing"), Host("example.com")), "m0");
  EXPECT_EQ(Pick(*Group("round-robin"), Host("example.com")), "m0");
}

TEST_F(LoadBalanceTest, RoundRobinTakesLiveMembersInTurn) {
  Make(3);
  auto g = Group("round-robin");
  const constant::Metadata m = Host("example.com");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Pick(*g, m));
  // The cursor runs 0, 1, 2 and wraps to 0, so after four picks it stands at 1. That is why the
  // untouched look-ups that follow answer m1 each time.
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m0"}));
  // Look-ups without touch never advance it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick(*g, m, false), "m1");

  auto fresh = Group("round-robin");
  SetAlive(1, false);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(Pick(*fresh, m));
  // The fresh group's cursor starts at 0: m0 moves it to 1, dead m1 is skipped for m2, and (1 + 1
  // + 1) % 3 brings it back to 0.
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m2", "m0", "m2"}));
}

TEST_F(LoadBalanceTest, StickySessionsKeepTheMemberForTenMinutes) {
  Make(64);
  auto g = Group("sticky-sessions");
  const constant::Metadata m = Host("www.example.com", "", "10.1.1.1");
  const uint64_t key = utils::MapHash(getKeyWithSrcAndDst(&m));
  auto nanos = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count());
  };
  // The first pick is seeded by the time; later picks within 600 s reuse it.
  const std::string first = "m" + std::to_string(jumpHash(key + nanos(), 64));
  EXPECT_EQ(Pick(*g, m), first);
  for (int i = 0; i < 5; ++i) {
    clock->Advance(100s);
    // www and api share the registrable domain and the source, hence the key. Five steps of 100 s
    // reach 500 s, and these reads don't renew the entry.
    EXPECT_EQ(Pick(*g, Host("api.example.com", "", "10.1.1.1")), first);
  }
  // 600 s after the store the entry has expired: a new time-seeded pick.
  clock->Advance(101s);
  // The clock is now 601 s past the store. It stands still until the next Advance, so this index
  // is computed from the same reading the pick will use.
  const std::string second = "m" + std::to_string(jumpHash(key + nanos(), 64));
  EXPECT_EQ(Pick(*g, m), second);
  clock->Advance(1s);
  EXPECT_EQ(Pick(*g, m), second);  // and it was stored
}

TEST_F(LoadBalanceTest, StickySessionsAllDeadStoreTheFirstMember) {
  Make(8);
  auto g = Group("sticky-sessions");
  for (int i = 0; i < 8; ++i) SetAlive(i, false);
  std::vector<constant::Metadata> sources;
  // Six sources give six keys; had nothing been stored, fresh draws over eight live members would
  // very likely not all land on m0.
  for (int i = 0; i < 6; ++i) sources.push_back(Host("example.com", "", "10.0.0." + std::to_string(i + 1)));
  for (const auto& m : sources) EXPECT_EQ(Pick(*g, m), "m0");
  // Alive again: every key still has index 0 stored.
  for (int i = 0; i < 8; ++i) SetAlive(i, true);
  for (const auto& m : sources) EXPECT_EQ(Pick(*g, m), "m0");
}

TEST_F(LoadBalanceTest, UDPJSONAndStrategyErrors) {
  provider->Set({Typed("a", AdapterType::Vmess), Typed("b", AdapterType::Vmess)});
  auto g = Group("round-robin");
  EXPECT_TRUE(g->SupportUDP());  // whatever the members say
  EXPECT_FALSE(Group("round-robin", true)->SupportUDP());
  EXPECT_EQ(g->Type(), AdapterType::LoadBalance);
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j["all"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(j["type"], "LoadBalance");

  LoadBalanceOption o;
  o.base.providers = {provider};
  Result<std::shared_ptr<LoadBalance>> bad = NewLoadBalance(o, "random");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedStrategy));
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: random");
  bad = NewLoadBalance(o, "50%w");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: 50%w");
}

TEST_F(LoadBalanceTest, DialsThroughThePickAndCountsItsFailures) {
  test::AcceptServer echo(test::Echo);
  Make(2);
  auto g = Group("consistent-hashing");
  // With no host the key is the destination IP, so the Unwrap below picks the same member as the
  // dial.
  auto m = std::make_shared<constant::Metadata>(Host("", "127.0.0.1"));
  m->DstPort = echo.Port();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = BlockOn(g->DialContext(ctx, m, {}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{g->Unwrap(*m, false)->Name(), "lb"}));
  (void)(*c)->Close();  // done

  // Members that cannot dial: each failure feeds the window; the fifth
  // starts the group's check.
  provider->Set({Typed("x", AdapterType::Vmess)});
  for (int i = 0; i < 5; ++i) {
    Result<constant::ConnPtr> f = BlockOn(g->DialContext(ctx, m, {}));
    EXPECT_FALSE(f.ok());
    // The count may be raised after the dial has returned, hence the wait; the second condition
    // covers a fifth failure that has already started the check. The fake clock keeps all five in
    // one window.
    ASSERT_TRUE(test::WaitUntil([&] { return g->failedTimes() == i + 1 || provider->healthChecks.load() > 0; }));
  }
  cancel();
  // Five failures start one check, not one each.
  EXPECT_TRUE(test::WaitUntil([&] { return provider->healthChecks.load() == 1; }));
}

}  // namespace
}  // namespace core::adapter::outboundgroup
