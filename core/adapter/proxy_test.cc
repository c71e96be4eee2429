#include "core/adapter/proxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/testing/http_probe.h"
#include "core/testing/loopback.h"

namespace core::adapter {
namespace {

using namespace std::chrono_literals;
using ST = constant::DelayHistoryStoreType;

// Answers after 20 ms, so that a measured delay has a floor.
struct HttpServer : test::HttpProbeServer {
  HttpServer() { SetDelay(std::chrono::milliseconds(20)); }
};

constant::DelayResult RunTest(Proxy& p, const std::string& url, std::string ranges = "", ST store = ST::Original) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  constant::DelayResult r = BlockOn(p.URLTest(ctx, url, *utils::NewIntRanges<uint16_t>(ranges), store));
  cancel();
  return r;
}

TEST(Proxy, NewProxyState) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->Alive());
  EXPECT_EQ(p->LastDelay(), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->AliveForTestUrl("http://any/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://any/"), 65535);
  EXPECT_EQ(p->Name(), "DIRECT");
  EXPECT_EQ(p->Type(), constant::AdapterType::Direct);
}

TEST(Proxy, URLTestThroughDirectRecordsTheDelay) {
  HttpServer http;
  auto p = NewProxy(outbound::NewDirect());
  constant::DelayResult d = RunTest(*p, http.URL());
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_GE(d.delay, 20);  // the server waits 20 ms before it answers
  EXPECT_EQ(p->LastDelay(), d.delay);
  EXPECT_TRUE(p->Alive());
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, d.delay);

  // A failure: the server is gone. Delay 0 returned and recorded, the proxy
  // is dead.
  const std::string gone = http.URL();
  http.Stop();
  constant::DelayResult f = RunTest(*p, gone);
  EXPECT_TRUE(f.err);
  EXPECT_EQ(f.delay, 0);
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(p->LastDelay(), 65535);
  ASSERT_EQ(p->DelayHistory().size(), 2u);
  EXPECT_EQ(p->DelayHistory()[1].Delay, 0);
}

TEST(Proxy, StatusRanges) {
  HttpServer http;
  http.SetDelay(0ms);
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_FALSE(RunTest(*p, http.URL(), "200-299").err);
  EXPECT_FALSE(RunTest(*p, http.URL(), "").err);
  http.SetStatus(301);
  http.SetDelay(20ms);
  constant::DelayResult r = RunTest(*p, http.URL(), "200-299");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "response status is inconsistent with the expected status");
  EXPECT_GE(r.delay, 20);  // an answer came: its delay is returned with the error...
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);  // ...but recorded as a failure
  EXPECT_EQ(http.Requests(), 3);  // the redirect was not followed
  EXPECT_FALSE(RunTest(*p, http.URL(), "204/300-302").err);
}

TEST(Proxy, UnifiedDelayTimesTheSecondExchange) {
  HttpServer http;
  auto p = NewProxy(outbound::NewDirect());
  UnifiedDelay = true;
  constant::DelayResult d = RunTest(*p, http.URL());
  EXPECT_EQ(http.Requests(), 2);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_GE(d.delay, 20);

  // A server that closes after its first answer fails the second request;
  // the delay then counts from the first request's start.
  http.SetCloseAfterFirst(true);
  constant::DelayResult f = RunTest(*p, http.URL());
  UnifiedDelay = false;
  EXPECT_TRUE(f.err);
  EXPECT_GE(f.delay, 20);
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
}

TEST(Proxy, BadURLs) {
  auto p = NewProxy(outbound::NewDirect());
  constant::DelayResult r = RunTest(*p, "ftp://127.0.0.1/x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "ftp://127.0.0.1/x scheme not Support");
  EXPECT_EQ(r.delay, 0);
  EXPECT_FALSE(p->Alive());  // recorded as a failure
  auto m = urlToMetadata("ftp://127.0.0.1:2121/x");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->DstPort, 2121);
  m = urlToMetadata("https://[2001:db8::1]/");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Host, "2001:db8::1");
  EXPECT_EQ((*m)->DstPort, 443);
  EXPECT_FALSE(urlToMetadata("http://h:99999/").ok());
}

// Every test fails at once (the base adapter dials nothing), so the store
// decisions can be watched.
std::shared_ptr<Proxy> Failing() {
  outbound::BaseOption o;
  o.Name = "f";
  return NewProxy(std::make_shared<outbound::Base>(o));
}

TEST(Proxy, HistoryKeepsTheNewestTen) {
  auto p = Failing();
  for (int i = 0; i < 11; i++) (void)RunTest(*p, "http://127.0.0.1:9/");
  EXPECT_EQ(p->DelayHistory().size(), 10u);
}

TEST(Proxy, StoreDecisions) {
  auto p = Failing();
  (void)RunTest(*p, "http://main.test/", "", ST::Auto);  // no main URL yet: main history
  EXPECT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_TRUE(p->ExtraDelayHistory().empty());
  (void)RunTest(*p, "http://other.test/", "", ST::Auto);
  EXPECT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->ExtraDelayHistory().size(), 1u);
  EXPECT_FALSE(p->AliveForTestUrl("http://other.test/"));
  EXPECT_EQ(p->DelayHistoryForTestUrl("http://other.test/").size(), 1u);
  for (int i = 0; i < 40; i++) (void)RunTest(*p, "http://u" + std::to_string(i) + ".test/", "", ST::Auto);
  EXPECT_EQ(p->ExtraDelayHistory().size(), 32u);  // the rest was dropped
  (void)RunTest(*p, "http://u0.test/", "", ST::Auto);  // has a state: still stored
  EXPECT_EQ(p->DelayHistoryForTestUrl("http://u0.test/").size(), 2u);
  EXPECT_EQ(p->DelayHistoryForTestUrl("http://u39.test/").size(), 1u);  // no state: the main history
  (void)RunTest(*p, "http://main.test/", "", ST::Auto);
  EXPECT_EQ(p->DelayHistory().size(), 2u);
  (void)RunTest(*p, "http://u35.test/", "", ST::Extra);  // 1 always stores
  EXPECT_EQ(p->ExtraDelayHistory().size(), 33u);
}

TEST(Proxy, MarshalJSON) {
  auto p = NewProxy(outbound::NewReject());
  (void)RunTest(*p, "http://127.0.0.1:9/", "", ST::Extra);
  const auto j = nlohmann::json::parse(*p->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "extra", "history", "id", "name", "tfo", "type", "udp", "xudp"}));
  EXPECT_EQ(j["name"], "REJECT");
  EXPECT_EQ(j["type"], "Reject");
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["extra"]["http://127.0.0.1:9/"].size(), 1u);
  EXPECT_EQ(j["extra"]["http://127.0.0.1:9/"][0]["delay"], 0);
}

}  // namespace
}  // namespace core::adapter
