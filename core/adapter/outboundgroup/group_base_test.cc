/*
 * Checks the group's member lists, its failure window and its delay test through the public
 * methods. Filter cases build a group over providers with known names and compare the resulting
 * order. The window tests drive a fake clock and poll for results, because counting and checks run
 * in spawned tasks. The delay test sends real requests to a loopback server.
 */
#include "core/adapter/outboundgroup/group_base.h"

#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/adapter/provider/provider.h"
#include "core/testing/fake_clock.h"
#include "core/testing/http_probe.h"
#include "core/testing/wait.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testsupport::Direct;
using testsupport::FakeProvider;
using testsupport::Names;
using testsupport::Typed;
using Strings = std::vector<std::string>;

// Builds a provider of the kind filterSlot passes through unfiltered. The result is dereferenced
// unchecked, so the arguments must be ones the constructor accepts.
constant::provider::ProxyProviderPtr Compatible(const std::string& name, std::vector<constant::ProxyPtr> list) {
  return *provider::NewCompatibleProvider(name, list, provider::NewHealthCheck(list, "", 0, true, {}));
}

// Set moves the provider off version 0; without it a group with filters would take the slot's
// empty starting list.
std::shared_ptr<FakeProvider> Loaded(const std::string& name, const Strings& members) {
  auto p = std::make_shared<FakeProvider>(name);
  std::vector<constant::ProxyPtr> list;
  for (const auto& m : members) list.push_back(Direct(m));
  p->Set(list);
  return p;
}

// The patterns must compile, as the filters are moved out even after the expectation fails. A null
// clock gives the group real time.
std::unique_ptr<GroupBase> Group(ProviderList providers, const std::string& filter = "",
                                 const std::string& excludeFilter = "", const std::string& excludeType = "",
                                 TimeSourcePtr clock = nullptr) {
  Result<Filters> f = CompileFilters(filter, excludeFilter, excludeType);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  GroupBaseOption o;
  o.Name = "g";
  o.filters = std::move(*f);
  o.providers = std::move(providers);
  o.clock = std::move(clock);
  return std::make_unique<GroupBase>(std::move(o));
}

// Filters choose and order, exclusions then remove. HK then JP gives HK 1, HK 2, JP 1, JP 2, and
// excluding 2 leaves HK 1, JP 1.
TEST(GroupBaseFilters, OrderAndExclusions) {
  struct Case {
    const char* what;
    std::string filter, excludeFilter, excludeType;
    Strings want;
  };
  const Strings members{"JP 1", "HK 1", "US 1", "HK 2", "JP 2"};
  const Case cases[] = {
      {"no filter keeps the provider's order", "", "", "", members},
      {"HK then JP, each once", "HK`JP", "", "", {"HK 1", "HK 2", "JP 1", "JP 2"}},
      {"a trailing backquote adds a pattern matching all", "HK`", "", "", {"HK 1", "HK 2", "JP 1", "US 1", "JP 2"}},
      {"case-sensitive unless the pattern says so", "(?i)hk", "", "", {"HK 1", "HK 2"}},
      {"exclude filter", "", "1$", "", {"HK 2", "JP 2"}},
      {"filter then exclude filter", "HK`JP", "2", "", {"HK 1", "JP 1"}},
  };
  for (const Case& c : cases) {
    // A new provider and group for each case, so no cached list carries over.
    auto g = Group({Loaded("p", members)}, c.filter, c.excludeFilter, c.excludeType);
    EXPECT_EQ(Names(g->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBaseFilters, TwoProvidersTwoPatternsOrderAcrossProviders) {
  // Matches of JP from both providers, then of HK, then the compatible
  // provider's members that match neither (it is never filtered).
  auto a = Loaded("a", {"HK a", "JP a", "US a"});
  auto b = Loaded("b", {"JP b", "HK b"});
  auto own = Compatible("own", {Direct("DE own"), Direct("HK own")});
  // The slots join as DE own, HK own, JP a, HK a, JP b, HK b. The JP pass takes two, the HK pass
  // three, and DE own is left for the end; US a was dropped in its slot.
  auto g = Group({own, a, b}, "JP`HK");
  EXPECT_EQ(Names(g->GetProxies(false)), (Strings{"JP a", "JP b", "HK own", "HK a", "HK b", "DE own"}));

  // One provider, or one pattern: each slot keeps its own order.
  auto one = Group({own, a}, "HK");
  // DE own stays in front here, because a single pattern skips the reordering across providers.
  EXPECT_EQ(Names(one->GetProxies(false)), (Strings{"DE own", "HK own", "HK a"}));
}

TEST(GroupBaseFilters, ExcludeTypeAndCompatibleMembers) {
  auto own = Compatible("own", {Typed("vm", AdapterType::Vmess), Typed("ss", AdapterType::Shadowsocks),
                                Direct("d"), Typed("tr", AdapterType::Trojan)});
  // The compatible provider's members ignore filter, not the exclusions.
  auto g = Group({own}, "nothing-matches", "^tr$", "vmess|SHADOWSOCKS");
  // All four pass the filter stage; the types then remove vm and ss, and the exclude filter
  // removes tr.
  EXPECT_EQ(Names(g->GetProxies(false)), (Strings{"d"}));
  auto ss = Group({own}, "", "", "ss|");  // no type's text is "ss" or ""
  EXPECT_EQ(Names(ss->GetProxies(false)).size(), 4u);
}

// Each pattern between backquotes is compiled on its own, so one bad part fails the whole filter.
// rfind from position 0 tests that the message starts with the prefix.
TEST(GroupBaseFilters, BadPatterns) {
  Result<Filters> bad = CompileFilters("HK`(JP", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid filter regex: ", 0), 0u) << bad.error().Message();
  bad = CompileFilters("(", "[", "");
  ASSERT_FALSE(bad.ok());  // the exclude filter is compiled first
  EXPECT_EQ(bad.error().Message().rfind("invalid excludeFilter regex: ", 0), 0u) << bad.error().Message();
}

// Follows one provider from unloaded to loaded to replaced, counting its calls to show when the
// group asks for the list again.
TEST(GroupBaseMembers, VersionCacheAndLateProviders) {
  auto late = std::make_shared<FakeProvider>("late");  // version 0: not loaded
  auto g = Group({late}, "HK");
  Strings got = Names(g->GetProxies(false));
  // Nothing left: the tunnel's COMPATIBLE.
  ASSERT_EQ(got, (Strings{"COMPATIBLE"}));
  EXPECT_EQ(g->GetProxies(false)[0]->Type(), AdapterType::Compatible);

  late->Set({Direct("HK 1"), Direct("JP 1")});
  EXPECT_EQ(Names(g->GetProxies(false)), (Strings{"HK 1"}));
  // Unchanged providers: the cached list, no new look at the provider's list.
  const int calls = late->proxiesCalls.load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Names(g->GetProxies(true)), (Strings{"HK 1"}));
  EXPECT_EQ(late->proxiesCalls.load(), calls);
  // Only the five calls with touch set count; the earlier ones passed false. A cached list still
  // touches the provider.
  EXPECT_EQ(late->touches.load(), 5);
  // A new list comes with a new version, so both the snapshot and the slot are rebuilt.
  late->Set({Direct("HK 2")});
  EXPECT_EQ(Names(g->GetProxies(false)), (Strings{"HK 2"}));

  // Without filters as well.
  auto plain = Group({late});
  // This group has its own snapshot, so its first call reads the provider and the next one must
  // not.
  EXPECT_EQ(Names(plain->GetProxies(false)), (Strings{"HK 2"}));
  const int plain_calls = late->proxiesCalls.load();
  (void)plain->GetProxies(false);
  EXPECT_EQ(late->proxiesCalls.load(), plain_calls);
}

// clock and p are declared before g because g's initialiser uses them. The error text lacks
// "connection refused", so these failures take the counted path.
struct FailureWindow : ::testing::Test {
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<FakeProvider> p = Loaded("p", {"a"});
  std::unique_ptr<GroupBase> g = Group({p}, "", "", "", clock);
  const Error failure = Error::New("i/o timeout");

  // One failure, counted once its task has run.
  void Fail(int want_count) {
    // The count changes in a spawned task, hence the wait; it also keeps one failure from
    // overtaking the next. want_count must differ from the count before the call, or the wait
    // could end too early.
    g->onDialFailed(AdapterType::Vmess, failure);
    ASSERT_TRUE(test::WaitUntil([&] { return g->failedTimes() == want_count; })) << g->failedTimes();
  }
};

// The failures fall at 0, 1, 2, 3 and 4 s, so the fifth is still within the window.
TEST_F(FailureWindow, FiveFailuresWithinFiveSecondsStartACheck) {
  for (int i = 1; i <= 4; ++i) {
    Fail(i);
    clock->Advance(1s);
  }
  EXPECT_EQ(p->healthChecks.load(), 0);
  // Not sent through Fail: the check clears the count, so a wait for 5 could miss it.
  g->onDialFailed(AdapterType::Vmess, failure);
  ASSERT_TRUE(test::WaitUntil([&] { return p->healthChecks.load() == 1; }));
  // The check ends the window.
  ASSERT_TRUE(test::WaitUntil([&] { return g->failedTimes() == 0 && !g->failedTesting(); }));
}

// The window opens at 0 s, so the failure at 6 s clears a count of 2. The following one starts a
// window at 6 s, and four failures in it are too few for a check.
TEST_F(FailureWindow, ALateFailureOpensANewWindow) {
  Fail(1);
  Fail(2);
  clock->Advance(6s);
  Fail(0);  // more than 5 s after the first: the count starts over
  Fail(1);  // "first failed" again
  for (int i = 2; i <= 4; ++i) Fail(i);
  EXPECT_EQ(p->healthChecks.load(), 0);

  // A first write that succeeded ends the window too.
  g->onDialSuccess();
  // Needs no wait, as success clears the count within the call.
  EXPECT_EQ(g->failedTimes(), 0);
}

// The refused error starts a check without any count. The built-in types are then given both error
// texts, to show that neither path takes them.
TEST_F(FailureWindow, RefusedConnectionChecksAtOnceAndBuiltinsAreIgnored) {
  g->onDialFailed(AdapterType::Vmess, Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  ASSERT_TRUE(test::WaitUntil([&] { return p->healthChecks.load() == 1; }));
  EXPECT_EQ(g->failedTimes(), 0);  // not counted

  for (AdapterType t : {AdapterType::Direct, AdapterType::Reject, AdapterType::Compatible, AdapterType::Pass}) {
    g->onDialFailed(t, Error::New("connection refused"));
    g->onDialFailed(t, failure);
  }
  Fail(1);  // the next counted failure is the window's first
  // Still the one check from the refused dial.
  EXPECT_EQ(p->healthChecks.load(), 1);
}

// The first run expects a delay for both members, the second dials a port that refuses. The error
// there is the group's own, not the refusal each member met.
TEST(GroupBaseURLTest, DelaysByNameOrAllTimeout) {
  test::HttpProbeServer http;
  auto p = Loaded("p", {"a", "b"});
  auto g = Group({p});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // BlockOn runs the coroutine to its end from the test's plain thread.
  auto [delays, err] = BlockOn(g->URLTest(ctx, http.URL("/"), {}));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(delays.size(), 2u);
  EXPECT_EQ(delays.count("a"), 1u);

  const std::string refused = "http://127.0.0.1:" + std::to_string(test::RefusedPort()) + "/";
  auto [none, err2] = BlockOn(g->URLTest(ctx, refused, {}));
  cancel();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err2.Is(ErrAllProxiesTimeout));
  EXPECT_EQ(err2.Message(), "get delay: all proxies timeout");
}

}  // namespace
}  // namespace core::adapter::outboundgroup
