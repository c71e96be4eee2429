#include "core/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/adapter/outboundgroup/group_test_support.h"
#include "core/adapter/outboundgroup/load_balance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/url_test.h"
#include "core/adapter/provider/provider.h"

namespace core::adapter::outboundgroup {
namespace {

using testsupport::Direct;
using testsupport::FakeProvider;
using testsupport::Names;

cfg::Map Entry(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  EXPECT_TRUE(v.ok());
  return v->AsMap();
}

struct ParserTest : ::testing::Test {
  tunnel::ProxyTable proxies{{"a", Direct("a")}, {"b", Direct("b")}, {"c", Direct("c")}};
  std::shared_ptr<FakeProvider> shared = std::make_shared<FakeProvider>("shared");
  tunnel::ProxyProviders providers{{"shared", shared}};

  Result<constant::ProxyAdapterPtr> Parse(const std::string& yaml) {
    return ParseProxyGroup(Entry(yaml), proxies, providers);
  }
  provider::CompatibleProvider& Own(const std::string& name) {
    return static_cast<provider::CompatibleProvider&>(*providers.at(name));
  }
};

TEST_F(ParserTest, Errors) {
  providers["g0"] = *provider::NewCompatibleProvider("g0", {Direct("x")}, provider::NewHealthCheck({}, "", 0, true, {}));
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"{type: select, proxies: [a]}", "format error"},
      {"{name: g, type: '', proxies: [a]}", "format error"},
      {"{name: g, type: select, proxies: {x: 1}}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [a], expected-status: 'x'}", "g: intRanges error"},
      {"{name: g, type: select, proxies: [a, zz]}", "g: 'zz' not found"},
      {"{name: shared, type: select, proxies: [a]}", "shared: duplicate provider name"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [g0]}", "g: proxy group g0 can't contains in `use`"},
      {"{name: g, type: select, proxies: [a], exclude-filter: '('}", "g: invalid excludeFilter regex: "},
      {"{name: g, type: select, use: [shared], filter: 'a`('}", "g: invalid filter regex: "},
      {"{name: gw, type: whatever, proxies: [a]}", "unsupported type: whatever"},
      {"{name: g2, type: Relay, proxies: [a]}", "unsupported type: Relay"},
      {"{name: g3, type: load-balance, proxies: [a], strategy: ''}", "unsupported strategy: "},
  };
  for (const Case& c : cases) {
    Result<constant::ProxyAdapterPtr> r = Parse(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.yaml << " -> " << r.error().Message();
  }
  // Failures before the own provider is made register nothing; an unknown
  // kind fails after it, so its provider stays.
  EXPECT_EQ(providers.count("g"), 0u);
  EXPECT_EQ(providers.count("gw"), 1u);
  // A filter without `use` is cleared, so it is never compiled.
  EXPECT_TRUE(Parse("{name: g, type: select, proxies: [a], filter: '('}").ok());
}

TEST_F(ParserTest, OwnProviderDefaults) {
  // load-balance with own members and neither url nor interval: the default
  // test URL, 300 s, lazy; consistent hashing when strategy is no text.
  Result<constant::ProxyAdapterPtr> lb = Parse("{name: lb, type: load-balance, proxies: [b, a], strategy: 5}");
  ASSERT_TRUE(lb.ok()) << lb.error().Message();
  const provider::HealthCheckPtr& hc = Own("lb").healthCheck();
  EXPECT_EQ(hc->url(), kDefaultTestURL);
  EXPECT_EQ(hc->interval(), 300u);
  EXPECT_TRUE(hc->lazy());
  EXPECT_EQ(Names(Own("lb").Proxies()), (std::vector<std::string>{"b", "a"}));
  auto j = nlohmann::json::parse(*(*lb)->MarshalJSON());
  EXPECT_EQ(j["testUrl"], kDefaultTestURL);
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_EQ(j["all"], nlohmann::json::array({"b", "a"}));

  // select with url and interval written: its own check gets neither.
  Result<constant::ProxyAdapterPtr> sel =
      Parse("{name: sel, type: select, proxies: [a, c], url: 'http://x/', interval: 60, expected-status: '  '}");
  ASSERT_TRUE(sel.ok()) << sel.error().Message();
  EXPECT_EQ(Own("sel").healthCheck()->url(), "");
  EXPECT_EQ(Own("sel").healthCheck()->interval(), 0u);
  EXPECT_EQ(static_cast<Selector&>(**sel).Now(), "a");

  // A round-robin group keyed by name, the strategy read as written.
  Result<constant::ProxyAdapterPtr> rr =
      Parse("{name: rr, type: load-balance, proxies: [a, b], strategy: round-robin}");
  ASSERT_TRUE(rr.ok());
  constant::Metadata m;
  EXPECT_EQ((*rr)->Unwrap(m, true)->Name(), "a");
  EXPECT_EQ((*rr)->Unwrap(m, true)->Name(), "b");
}

TEST_F(ParserTest, UseRegistersTheWrittenURL) {
  // Only `use` and no url: nothing registered, the group has its members.
  shared->Set({Direct("HK 1"), Direct("JP 1")});
  ASSERT_TRUE(Parse("{name: s1, type: select, use: [shared]}").ok());
  EXPECT_TRUE(shared->registrations.empty());

  // With a url: registered with its statuses, filter and interval, also for
  // select; the filter applies to the members.
  Result<constant::ProxyAdapterPtr> s2 =
      Parse("{name: s2, type: select, use: [shared], url: 'http://t/', interval: 30, filter: 'HK', "
            "expected-status: '204'}");
  ASSERT_TRUE(s2.ok());
  ASSERT_EQ(shared->registrations.size(), 1u);
  EXPECT_EQ(shared->registrations[0].url, "http://t/");
  EXPECT_EQ(shared->registrations[0].filter, "HK");
  EXPECT_EQ(shared->registrations[0].interval, 30u);
  EXPECT_EQ(shared->registrations[0].expectedStatus, *utils::NewIntRanges<uint16_t>("204"));
  EXPECT_EQ(static_cast<Selector&>(**s2).Now(), "HK 1");
  EXPECT_EQ(Names(static_cast<Selector&>(**s2).GetProxies(false)), (std::vector<std::string>{"HK 1"}));

  // Own members and use, fallback, no interval: the written url goes out
  // with 300 s.
  Result<constant::ProxyAdapterPtr> fb =
      Parse("{name: fb, type: fallback, proxies: [a], use: [shared], url: 'http://f/'}");
  ASSERT_TRUE(fb.ok()) << fb.error().Message();
  ASSERT_EQ(shared->registrations.size(), 2u);
  EXPECT_EQ(shared->registrations[1].url, "http://f/");
  EXPECT_EQ(shared->registrations[1].interval, 300u);
  EXPECT_EQ(providers.count("fb"), 1u);
}

TEST_F(ParserTest, URLTestFallbackAndRelayKinds) {
  // tolerance counts only as an integer, cut to 16 bits.
  struct Case {
    std::string tolerance;
    uint16_t want;
  };
  const Case cases[] = {{"", 0}, {", tolerance: 50", 50}, {", tolerance: '50'", 0}, {", tolerance: 70000", 4464},
                        {", tolerance: 50.0", 0}, {", tolerance: true", 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "ut" + std::to_string(n++);
    Result<constant::ProxyAdapterPtr> ut = Parse("{name: " + name + ", type: url-test, proxies: [a, b]" + c.tolerance + "}");
    ASSERT_TRUE(ut.ok()) << c.tolerance << ": " << ut.error().Message();
    auto* g = dynamic_cast<URLTest*>(ut->get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->tolerance(), c.want) << c.tolerance;
  }
  // Own members and no url: the default test URL, which the group judges by.
  Result<constant::ProxyAdapterPtr> ut = Parse("{name: ut, type: url-test, proxies: [a, b], disable-udp: true}");
  ASSERT_TRUE(ut.ok());
  auto j = nlohmann::json::parse(*(*ut)->MarshalJSON());
  EXPECT_EQ(j["testUrl"], kDefaultTestURL);
  EXPECT_EQ(j["expected"], "*");
  EXPECT_EQ(j["type"], "URLTest");
  EXPECT_FALSE((*ut)->SupportUDP());
  EXPECT_NE(dynamic_cast<SelectAble*>(ut->get()), nullptr);

  Result<constant::ProxyAdapterPtr> fb =
      Parse("{name: fb, type: fallback, proxies: [c, a], url: 'http://f/', expected-status: '200/204'}");
  ASSERT_TRUE(fb.ok());
  j = nlohmann::json::parse(*(*fb)->MarshalJSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"all": ["c", "a"], "expected": "200/204", "now": "c",
                                         "testUrl": "http://f/", "type": "Fallback"})"));
  EXPECT_NE(dynamic_cast<SelectAble*>(fb->get()), nullptr);

  // A relay ignores the filter keys, even ones that do not compile.
  Result<constant::ProxyAdapterPtr> rl =
      Parse("{name: rl, type: relay, proxies: [b, a], exclude-filter: '(', exclude-type: Direct, url: 'http://r/'}");
  ASSERT_TRUE(rl.ok()) << rl.error().Message();
  EXPECT_EQ((*rl)->Type(), constant::AdapterType::Relay);
  EXPECT_EQ(Own("rl").healthCheck()->url(), "");
  EXPECT_EQ(nlohmann::json::parse(*(*rl)->MarshalJSON()),
            nlohmann::json::parse(R"({"all": ["b", "a"], "type": "Relay"})"));
  EXPECT_EQ(dynamic_cast<SelectAble*>(rl->get()), nullptr);
}

}  // namespace
}  // namespace core::adapter::outboundgroup
