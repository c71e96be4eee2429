#include "core/adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/testing/fake_clock.h"
#include "core/testing/http_probe.h"
#include "core/testing/wait.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<adapter::Proxy> Member(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return NewProxy(outbound::NewDirectWithOption(o));
}

std::vector<constant::ProxyPtr> Members(std::initializer_list<const char*> names) {
  std::vector<constant::ProxyPtr> out;
  for (const char* n : names) out.push_back(Member(n));
  return out;
}

utils::IntRanges<uint16_t> Ranges(const char* text) { return *utils::NewIntRanges<uint16_t>(text); }

struct HealthCheckTest : ::testing::Test {
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  test::HttpProbeServer http;
  HealthCheckPtr hc;

  void Make(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned interval, bool lazy) {
    hc = NewHealthCheck(std::move(proxies), std::move(url), interval, lazy, {}, {{}, clock});
  }
  void Check() { BlockOn(hc->check()); }
  // Advances the fake clock by d and waits until the loop sleeps again, so
  // whatever the tick started has finished.
  void Tick(std::chrono::seconds d) {
    ASSERT_TRUE(clock->BlockUntilSleepers(1));
    clock->Advance(d);
    ASSERT_TRUE(clock->BlockUntilSleepers(1));
  }
  void TearDown() override {
    if (hc) BlockOn(hc->Close());
  }
};

TEST_F(HealthCheckTest, LazyCheckSendsNoProbeWhileIdle) {
  Make(Members({"a", "b"}), http.URL("/main"), 10, true);
  hc->startProcess();
  // Never touched: every tick is skipped.
  for (int i = 0; i < 3; ++i) Tick(10s);
  EXPECT_EQ(http.Requests(), 0);
  EXPECT_TRUE(hc->started());

  // Touched 5 s before the next tick: that tick checks both proxies.
  Tick(5s);
  hc->touch();
  Tick(5s);
  EXPECT_EQ(http.Requests("/main"), 2);
  // The tick one interval or more after the touch is skipped again.
  Tick(10s);
  EXPECT_EQ(http.Requests("/main"), 2);
}

TEST_F(HealthCheckTest, EagerCheckProbesEveryTickButNotAtStart) {
  Make(Members({"a"}), http.URL("/"), 30, false);
  hc->startProcess();
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  EXPECT_EQ(http.Requests(), 0);  // the first check is one interval away
  Tick(30s);
  Tick(30s);
  EXPECT_EQ(http.Requests(), 2);

  // A second loop is refused while one runs.
  BlockOn(hc->process());
  EXPECT_TRUE(hc->started());
  BlockOn(hc->Close());
  EXPECT_FALSE(hc->started());
}

TEST_F(HealthCheckTest, ChecksShareOneRunWithinASecond) {
  Make(Members({"a", "b", "c"}), http.URL("/"), 0, false);
  Check();
  EXPECT_EQ(http.Requests(), 3);
  clock->Advance(500ms);
  Check();  // within a second of the last start: returns at once
  EXPECT_EQ(http.Requests(), 3);
  clock->Advance(500ms);
  Check();
  EXPECT_EQ(http.Requests(), 6);

  // Two calls at once share one run.
  clock->Advance(1s);
  using namespace asio::experimental::awaitable_operators;
  auto both = [this]() -> Task<void> { co_await (hc->check() && hc->check()); };
  BlockOn(both());
  EXPECT_EQ(http.Requests(), 9);
}

TEST_F(HealthCheckTest, ExtraURLsTestFilteredProxiesIntoTheirOwnHistory) {
  auto alpha = Member("alpha"), beta = Member("beta"), gamma = Member("gamma");
  Make({alpha, beta, gamma}, http.URL("/main"), 0, false);
  // Two expressions with spaces around them and an empty piece at the end;
  // the server's 204 is outside the expected 500.
  hc->registerHealthCheckTask(http.URL("/extra"), Ranges("500"), " ^alpha$ ` beta ` ", 0);
  hc->registerHealthCheckTask(http.URL("/all"), {}, "", 0);
  Check();
  EXPECT_EQ(http.Requests("/main"), 3);
  EXPECT_EQ(http.Requests("/extra"), 2);  // alpha and beta only
  EXPECT_EQ(http.Requests("/all"), 3);    // no filter: every proxy

  // The extra URL's failure went to its own record, not the main one.
  EXPECT_TRUE(alpha->Alive());
  EXPECT_EQ(alpha->DelayHistory().size(), 1u);
  EXPECT_FALSE(alpha->AliveForTestUrl(http.URL("/extra")));
  EXPECT_EQ(alpha->DelayHistoryForTestUrl(http.URL("/extra")).size(), 1u);
  EXPECT_TRUE(gamma->AliveForTestUrl(http.URL("/extra")));  // never tested there: its main state
  EXPECT_TRUE(alpha->AliveForTestUrl(http.URL("/all")));
}

TEST_F(HealthCheckTest, RegistrationRules) {
  Make(Members({"a"}), http.URL("/main"), 0, false);
  // The main URL itself and blank URLs are ignored.
  hc->registerHealthCheckTask(http.URL("/main"), {}, "", 60);
  hc->registerHealthCheckTask("   ", {}, "", 60);
  EXPECT_TRUE(hc->extra().empty());
  EXPECT_EQ(hc->interval(), 0u);

  // The first registration gives the interval (and starts the loop); a known
  // URL again adds filters, keeps its statuses and starts nothing.
  hc->registerHealthCheckTask(" " + http.URL("/x") + " ", Ranges("204"), "A", 60);
  EXPECT_EQ(hc->interval(), 60u);
  ASSERT_TRUE(test::WaitUntil([&] { return hc->started(); }));
  hc->registerHealthCheckTask(http.URL("/x"), Ranges("500"), "B`C", 90);
  EXPECT_EQ(hc->interval(), 60u);
  auto extra = hc->extra();
  ASSERT_EQ(extra.size(), 1u);
  const extraOption& x = extra.begin()->second;
  EXPECT_EQ(extra.begin()->first, http.URL("/x"));
  EXPECT_EQ(x.expectedStatus, Ranges("204"));
  EXPECT_EQ(x.filters, (std::set<std::string>{"A", "B", "C"}));

  // Seventeen different URLs: the first sixteen are kept.
  for (int i = 0; i < 17; ++i) hc->registerHealthCheckTask(http.URL("/n" + std::to_string(i)), {}, "", 0);
  extra = hc->extra();
  EXPECT_EQ(extra.size(), kMaxExtraURLs);
  EXPECT_EQ(extra.count(http.URL("/n14")), 1u);
  EXPECT_EQ(extra.count(http.URL("/n15")), 0u);  // /x took the first place
}

TEST_F(HealthCheckTest, EmptyMainURLSkipsItButTestsExtraURLs) {
  hc = NewHealthCheck(Members({"a", "b"}), "", 120, false, Ranges("200"), {{}, clock});
  EXPECT_EQ(hc->interval(), 0u);  // no URL: no period
  EXPECT_FALSE(hc->Auto());
  hc->registerHealthCheckTask(http.URL("/extra"), {}, "^a$", 30);
  ASSERT_TRUE(test::WaitUntil([&] { return hc->started(); }));
  Tick(30s);
  EXPECT_EQ(http.Requests("/extra"), 1);
  EXPECT_EQ(http.Requests(), 1);
}

TEST_F(HealthCheckTest, FailedTestsDoNotFailTheCheck) {
  const uint16_t refused = test::RefusedPort();
  auto a = Member("a");
  Make({a}, "http://127.0.0.1:" + std::to_string(refused) + "/", 0, false);
  Check();
  EXPECT_FALSE(a->Alive());
  EXPECT_EQ(a->LastDelay(), constant::Proxy::kNoDelay);
}

}  // namespace
}  // namespace core::adapter::provider
