// The generated text as the core's configuration parser reads it (a test
// program of its own: it links the whole core, the other desktop tests do
// not need to).
#include <gtest/gtest.h>

#include "desktop/constant/config.h"
#include "core/config/config.h"
#include "core/config/raw.h"
#include "tests/fixtures/geodata/geo_home.h"

namespace desktop::constant {
namespace {

namespace cfg = core::config;

core::Result<std::shared_ptr<cfg::Config>> Parse(const std::string& text) {
  auto raw = cfg::UnmarshalRawConfig(text);
  if (!raw.ok()) return raw.error();
  return cfg::ParseRawConfig(*raw);
}

const GeneratorSettings kLoopback{"http://127.0.0.1:18204/generate_204", "http://127.0.0.1:18205/ruleset"};
const std::vector<Reality> kServers = {
    {"us1.example.net", "", 443, "Wk3sWjG2hzVw4gQ1cPZ8nRk5mXyL0aTqBvDcEeFf9Uo", "www.example.com",
     "9d3c2a1b-5e4f-4a6b-8c7d-0e1f2a3b4c5d"},
    {"a\"b, dialer-proxy: x", "", 8443, "aB-_9zYxWvUtSrQpOnMlKjIhGfEdCbA0123456789xw", "cdn.example.org",
     "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
};

TEST(GeneratedConfig, CoreParsesBothModes) {
  if (!core::test::UseGeoHome()) return;  // recorded as a skip, or a failure under CI
  for (bool only_sys_proxy : {false, true}) {
    SCOPED_TRACE(only_sys_proxy);
    auto c = Parse(GetConfig(kServers, only_sys_proxy, kLoopback));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const cfg::Config& conf = **c;
    EXPECT_EQ(conf.General.Inbound.MixedPort, 15715);
    EXPECT_EQ(conf.DNS.Listen, "127.0.0.1:1053");
    // The two servers (the odd name is one proxy of that name), the group
    // and the five built-ins.
    EXPECT_EQ(conf.Proxies.size(), 8u);
    EXPECT_TRUE(conf.Proxies.contains("us1.example.net"));
    EXPECT_TRUE(conf.Proxies.contains("a\"b, dialer-proxy: x"));
    EXPECT_TRUE(conf.Proxies.contains("balance"));
    EXPECT_EQ(conf.RuleProviders.size(), 23u);
    EXPECT_EQ(conf.Rules.size(), 21u);
  }
}

TEST(GeneratedConfig, CoreParsesTheRegionChangeText) {
  auto c = Parse(FormatConfig({kServers[0]}, kLoopback));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->Proxies.contains("balance"));
  // No servers: the group has no members and the core refuses the text.
  EXPECT_FALSE(Parse(FormatConfig({}, kLoopback)).ok());
}

}  // namespace
}  // namespace desktop::constant
