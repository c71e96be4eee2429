#include "core/adapter/outboundgroup/fallback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/testing/fakes.h"
#include "core/testing/http_probe.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"

namespace core::adapter::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testsupport::FakeProvider;
using Scripted = test::ScriptedHealthProxy;

struct FallbackTest : ::testing::Test {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>("p");

  std::shared_ptr<Fallback> Group(const std::string& url = "http://probe.test/", const std::string& expected = "*",
                                  bool disableUDP = false) {
    FallbackOption o;
    o.base.Name = "fb";
    o.base.providers = {provider};
    o.DisableUDP = disableUDP;
    o.URL = url;
    o.ExpectedStatus = expected;
    return NewFallback(std::move(o));
  }
};

TEST_F(FallbackTest, WalkTakesTheFirstLiveMemberOrALiveChoice) {
  struct Case {
    std::string name;
    std::vector<bool> alive;  // A, B, C for the URL
    std::string choice;       // ForceSet before the walk; "" none
    std::string first, second;
  };
  const Case cases[] = {
      {"only B alive", {false, true, false}, "", "B", "B"},
      {"A back", {true, true, false}, "", "A", "A"},
      {"C chosen", {true, false, true}, "C", "C", "C"},
      // B chosen and dead: this call takes the next live member after it
      // and drops the choice; the next walks the whole list.
      {"B chosen and dead", {true, false, true}, "B", "C", "A"},
      {"B chosen, dead, nothing after", {true, false, false}, "B", "A", "A"},
      // A name no member has passes over every member and stays.
      {"unknown name", {true, true, true}, "Z", "A", "A"},
      {"unknown name, first dead", {false, true, true}, "Z", "A", "A"},
      {"nothing alive", {false, false, false}, "", "A", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Scripted>> m;
    for (const char* n : {"A", "B", "C"}) m.push_back(std::make_shared<Scripted>(n));
    for (size_t i = 0; i < 3; ++i) m[i]->forUrl.store(c.alive[i]);
    provider->Set({m[0], m[1], m[2]});
    auto g = Group();
    if (!c.choice.empty()) g->ForceSet(c.choice);
    EXPECT_EQ(g->Now(), c.first);
    EXPECT_EQ(g->findAliveProxy(true)->Name(), c.second);
  }
}

TEST_F(FallbackTest, ChoicesFollowLivenessForTheURLNotTheMainState) {
  auto a = std::make_shared<Scripted>("A"), b = std::make_shared<Scripted>("B");
  provider->Set({a, b});
  auto g = Group();
  ASSERT_FALSE(g->Set("B"));
  EXPECT_EQ(g->Now(), "B");
  b->main.store(false);  // only the URL's state counts
  EXPECT_EQ(g->Now(), "B");
  b->forUrl.store(false);
  EXPECT_EQ(g->Now(), "A");
  b->forUrl.store(true);
  EXPECT_EQ(g->Now(), "A");  // the choice was dropped

  // A name that appears later is used from then on.
  g->ForceSet("late");
  EXPECT_EQ(g->Now(), "A");
  auto late = std::make_shared<Scripted>("late");
  provider->Set({a, b, late});
  EXPECT_EQ(g->Now(), "late");

  for (const char* bad : {"a", "nope", ""}) {
    Error err = g->Set(bad);
    EXPECT_TRUE(err.Is(ErrProxyNotExist)) << bad;
    EXPECT_EQ(g->Now(), "late") << bad;
  }
}

// Members are real proxies tested against a loopback HTTP server.
TEST_F(FallbackTest, SetTestsADeadMemberAndSwitchesAtOnce) {
  test::HttpProbeServer http(204);
  const std::string url = http.URL("/check");
  auto a = testsupport::Direct("A"), b = testsupport::Direct("B");
  provider->Set({a, b});
  auto kill = [&](const std::shared_ptr<adapter::Proxy>& p) {
    // Dead for this URL: the server's 204 is not the 200 asked for.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    (void)BlockOn(p->URLTest(ctx, url, *utils::NewIntRanges<uint16_t>("200"), constant::DelayHistoryStoreType::Extra));
    cancel();
    ASSERT_FALSE(p->AliveForTestUrl(url));
    ASSERT_TRUE(p->Alive());
  };
  kill(b);
  auto g = Group(url, "204");
  EXPECT_EQ(g->Now(), "A");

  // An alive member is taken without a test.
  int before = http.Requests("/check");
  ASSERT_FALSE(BlockOn(g->SetAsync("A")));
  EXPECT_EQ(http.Requests("/check"), before);

  // The dead one is tested once; the test passes, so it carries traffic
  // from the next connection on.
  ASSERT_FALSE(BlockOn(g->SetAsync("B")));
  EXPECT_EQ(http.Requests("/check"), before + 1);
  EXPECT_TRUE(b->AliveForTestUrl(url));
  EXPECT_EQ(g->Now(), "B");

  // A test that fails leaves the member dead, so the walk drops the choice.
  http.SetStatus(503);
  kill(a);
  ASSERT_FALSE(BlockOn(g->SetAsync("A")));
  EXPECT_FALSE(a->AliveForTestUrl(url));
  EXPECT_EQ(g->Now(), "B");

  // An expected-status text that does not parse accepts any status.
  auto loose = Group(url, "not a range");
  ASSERT_FALSE(BlockOn(loose->SetAsync("A")));
  EXPECT_TRUE(a->AliveForTestUrl(url));
  EXPECT_EQ(loose->Now(), "A");

  // The plain Set does not wait: the test runs on and the member comes back.
  kill(a);
  ASSERT_FALSE(loose->Set("A"));
  EXPECT_TRUE(test::WaitUntil([&] { return a->AliveForTestUrl(url); }));
  EXPECT_EQ(loose->Now(), "A");

  Error err = BlockOn(g->SetAsync("C"));
  EXPECT_TRUE(err.Is(ErrProxyNotExist));
}

TEST_F(FallbackTest, QueriesFollowTheMemberInUse) {
  auto tcp = std::make_shared<Scripted>("tcp", AdapterType::Vmess, false);
  auto udp = std::make_shared<Scripted>("udp", AdapterType::Vmess, true);
  provider->Set({tcp, udp});
  auto g = Group("http://u/", "200-299");
  EXPECT_EQ(g->Type(), AdapterType::Fallback);
  EXPECT_FALSE(g->SupportUDP());
  tcp->forUrl.store(false);
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_FALSE(Group("http://u/", "*", true)->SupportUDP());
  EXPECT_EQ(nlohmann::json::parse(*g->MarshalJSON()),
            nlohmann::json::parse(R"({"all": ["tcp", "udp"], "expected": "200-299", "now": "udp",
                                      "testUrl": "http://u/", "type": "Fallback"})"));
}

TEST_F(FallbackTest, DialsTheLiveMemberAndCountsFailures) {
  test::AcceptServer echo(test::Echo);
  auto broken = std::make_shared<Scripted>("broken");  // dials fail: no support
  auto direct = testsupport::Direct("d");
  provider->Set({broken, direct});
  auto g = Group();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IPAddr::Parse("127.0.0.1");
  m->DstPort = echo.Port();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> f = BlockOn(g->DialContext(ctx, m, {}));
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(test::WaitUntil([&] { return g->failedTimes() == 1; }));
  broken->forUrl.store(false);
  Result<constant::ConnPtr> c = BlockOn(g->DialContext(ctx, m, {}));
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"d", "fb"}));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace core::adapter::outboundgroup
