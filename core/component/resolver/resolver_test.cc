/*
 * Checks the order in which lookups try their sources, the choice of a single address, the
 * fallback for proxy-server hosts, and the results when slots are empty. The fixture fills the
 * process-wide slots before each of its tests and resets them afterwards, because they would
 * otherwise carry over into later tests. A fake resolver records the calls it gets, which shows
 * which lookups went past the table and the literal test. Tasks are run to their end with BlockOn.
 */
#include "core/component/resolver/resolver.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "core/testing/fakes.h"

namespace core::resolver {
namespace {

using test::FakeResolver;

IPList L(std::initializer_list<const char*> texts) {
  IPList out;
  for (const char* t : texts) out.push_back(IPAddr::ParseOrUnset(t));
  return out;
}
// Puts errors and lists into one string form, so a single table column can state either. An empty
// list gives an empty string.
std::string Text(const Result<IPList>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  std::string s;
  for (const auto& ip : *r) s += (s.empty() ? "" : ",") + ip.String();
  return s;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.example holds a plain IPv4, an IPv6 and a mapped address to show the family filters;
    // b.example has no IPv4 address; e.example is an alias whose target has no entry.
    auto hosts = NewHosts({
        {"a.example", *NewHostValueByIPs(L({"10.0.0.1", "fd00::1", "::ffff:10.9.9.9"}))},
        {"b.example", *NewHostValueByIPs(L({"fd00::1"}))},
        {"c.example", *NewHostValueByDomain("d.example")},
        {"d.example", *NewHostValueByIPs(L({"10.0.0.2"}))},
        {"e.example", *NewHostValueByDomain("f.example")},
    });
    DefaultHosts.Store(*hosts);
    // The flag starts as true, which would make every IPv6 lookup in these tests fail at once.
    DisableIPv6.Store(false);
  }
  // Puts back the values the slots have at process start, the state that the tests without this
  // fixture expect.
  void TearDown() override {
    DefaultHosts.Store(Hosts());
    DisableIPv6.Store(true);
    DefaultResolver.Store(nullptr);
    ProxyServerHostResolver.Store(nullptr);
  }
  static ContextPtr Bg() { return Context::Background(); }
};

TEST_F(ResolverTest, LookupOrder) {
  auto r = std::make_shared<FakeResolver>(L({"192.0.2.1", "2001:db8::1"}));
  using Fn = Task<Result<IPList>> (*)(ContextPtr, std::string, ResolverPtr);
  struct Case {
    Fn fn;
    const char* host;
    bool disable6;
    std::string want;
  } cases[] = {
      {&LookupIPv4WithResolver, "a.example", false, "10.0.0.1"},
      {&LookupIPv6WithResolver, "a.example", false, "fd00::1,::ffff:10.9.9.9"},
      {&LookupIPv6WithResolver, "a.example", true, "error: ipv6 disabled"},
      {&LookupIPWithResolver, "a.example", true, "10.0.0.1,fd00::1,::ffff:10.9.9.9"},
      {&LookupIPv4WithResolver, "b.example", false, "192.0.2.1"},  // no IPv4 entry: to the resolver
      {&LookupIPv4WithResolver, "c.example", false, "10.0.0.2"},
      {&LookupIPWithResolver, "c.example", false, "10.0.0.2"},
      {&LookupIPv4WithResolver, "e.example", false, "192.0.2.1"},  // dangling alias: resolver asked for e.example
      {&LookupIPv4WithResolver, "::ffff:10.1.2.3", false, "::ffff:10.1.2.3"},
      {&LookupIPv4WithResolver, "fd00::9", false, "error: ip version error"},
      {&LookupIPv6WithResolver, "10.1.2.3", false, "error: ip version error"},
      {&LookupIPv6WithResolver, "fd00::9", false, "fd00::9"},
      {&LookupIPWithResolver, "z.example", false, "192.0.2.1,2001:db8::1"},
      {&LookupIPWithResolver, "z.example", true, "192.0.2.1"},
      {&LookupIPWithResolver, "10.1.2.3", false, "192.0.2.1,2001:db8::1"},  // literals go to a usable resolver
  };
  for (const auto& c : cases) {
    // Set for each case, so no case inherits the flag from the one before.
    DisableIPv6.Store(c.disable6);
    EXPECT_EQ(Text(BlockOn(c.fn(Bg(), c.host, r))), c.want) << c.host << " disable6=" << c.disable6;
  }
  auto calls = r->Calls();
  // Lists just the cases that neither the table, a literal nor the IPv6 switch settled. "v4
  // z.example" shows that disabling IPv6 turns a lookup for any family into an IPv4 one.
  EXPECT_EQ(calls, (std::vector<std::string>{"v4 b.example", "v4 e.example", "ip z.example", "v4 z.example",
                                             "ip 10.1.2.3"}));
}

TEST_F(ResolverTest, LiteralsWithoutResolverAndIPv6Error) {
  EXPECT_EQ(Text(BlockOn(LookupIPWithResolver(Bg(), "fd00::5", nullptr))), "fd00::5");
  DisableIPv6.Store(true);
  // Without a resolver the lookup is handed to the IPv4 form, which refuses an IPv6 literal; hence
  // the version error and not "ipv6 disabled".
  EXPECT_EQ(Text(BlockOn(LookupIPWithResolver(Bg(), "fd00::5", nullptr))), "error: ip version error");
  // The table lists fd00::1 for a.example, yet the switch is tested first.
  EXPECT_TRUE(BlockOn(LookupIPv6(Bg(), "a.example")).error().Is(ErrIPv6Disabled));
  EXPECT_TRUE(BlockOn(ResolveIPv6ProxyServerHost(Bg(), "a.example")).error().Is(ErrIPv6Disabled));
}

TEST_F(ResolverTest, UnusableResolverIsNeverCalled) {
  auto r = std::make_shared<FakeResolver>(L({"192.0.2.1"}), Error(), false);
  // localhost is answered by the system resolver (getaddrinfo reads the
  // system's hosts file) without any name server.
  DefaultHosts.Store(Hosts());
  // The table is empty and localhost is no literal, so only the system resolver can answer.
  auto got = BlockOn(LookupIPv4WithResolver(Bg(), "localhost", r));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->front(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_TRUE(r->Calls().empty());
}

TEST_F(ResolverTest, ResolveOne) {
  auto r = std::make_shared<FakeResolver>(L({"fd00::2", "10.0.0.3", "fd00::3"}));
  // Repeated because the draw is random: if it took in all three addresses evenly, 20 hits in a
  // row on the IPv4 one would have a chance of 1 in 3^20.
  for (int i = 0; i < 20; ++i) {
    auto ip = BlockOn(ResolveIPWithResolver(Bg(), "z.example", r));
    ASSERT_TRUE(ip.ok());
    EXPECT_EQ(ip->String(), "10.0.0.3");
  }
  // Succeeds with no addresses, so the error must come from picking one and not from the resolver.
  auto empty = std::make_shared<FakeResolver>(IPList{});
  auto e = BlockOn(ResolveIPv4WithResolver(Bg(), "z%w.example", empty)).error();
  EXPECT_TRUE(e.Is(ErrIPNotFound));
  EXPECT_EQ(e.Message(), "couldn't find ip: z%!w.example");
  // With no IPv4 address in the answer, the IPv6 one is used.
  auto ok6 = BlockOn(ResolveIPWithResolver(Bg(), "z.example", std::make_shared<FakeResolver>(L({"fd00::7"}))));
  EXPECT_EQ(ok6->String(), "fd00::7");
}

TEST_F(ResolverTest, ProxyServerVariants) {
  const Error fail = Error::New("proxy resolver failed");
  auto proxy = std::make_shared<FakeResolver>(IPList{}, fail);
  auto def = std::make_shared<FakeResolver>(L({"192.0.2.7"}));
  DefaultResolver.Store(def);
  ProxyServerHostResolver.Store(proxy);
  EXPECT_EQ(BlockOn(ResolveIPv4ProxyServerHost(Bg(), "z.example"))->String(), "192.0.2.7");
  // A Lookup form does not retry, so the proxy resolver's own error comes back, although
  // DefaultResolver could have answered.
  EXPECT_EQ(BlockOn(LookupIPv4ProxyServerHost(Bg(), "z.example")).error(), fail);
  ProxyServerHostResolver.Store(nullptr);
  EXPECT_EQ(Text(BlockOn(LookupIPv4ProxyServerHost(Bg(), "z.example"))), "192.0.2.7");
  // One call came from the Resolve form and one from the Lookup form; the last lookup ran with the
  // slot empty and did not reach it.
  EXPECT_EQ(proxy->Calls().size(), 2u);
}

TEST(SortationAddr, SplitsKeepingOrder) {
  auto [v4, v6] = SortationAddr(L({"fd00::1", "10.0.0.1", "::ffff:10.0.0.2", "2001:db8::1"}));
  EXPECT_EQ(v4, L({"10.0.0.1", "::ffff:10.0.0.2"}));
  EXPECT_EQ(v6, L({"fd00::1", "2001:db8::1"}));
}

TEST(EmptySlots, NeutralResults) {
  // The null message is never used, as an empty server slot ends the call first.
  EXPECT_TRUE(BlockOn(ServeMsg(Context::Background(), nullptr)).error().Is(ErrIPNotFound));
  EXPECT_FALSE(FakeIPEnabled());
  EXPECT_FALSE(IsFakeIP(IPAddr::V4(198, 18, 0, 1)));
  EXPECT_FALSE(FindHostByIP(IPAddr::V4(198, 18, 0, 1)).second);
  // Has no result to compare; it must simply return while no mapper is installed.
  StoreFakePoolState();
}

TEST(LookupSystem, LocalhostAndCancelledContext) {
  auto got = BlockOn(LookupSystem(Context::Background(), "localhost", 4));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->front(), IPAddr::V4(127, 0, 0, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the lookup starts, so the context's error must win even for a name that the
  // lookup above could answer.
  cancel();
  EXPECT_TRUE(BlockOn(LookupSystem(ctx, "localhost", 0)).error().Is(ErrContextCanceled));
}

}  // namespace
}  // namespace core::resolver
