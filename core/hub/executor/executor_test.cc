/*
 * Runs whole applies against the process-wide core and reads the results back from its global
 * holders. One test goes through DNS on, DNS off, a proxies-only update and a shutdown in turn,
 * and each stage starts from the state the previous one left. Parse turns YAML text into a
 * configuration and Selected reads a group's current choice.
 */
#include "core/hub/executor/executor.h"

#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/proxy.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/dns/server.h"
#include "core/testing/peer.h"
#include "core/tunnel/tunnel.h"

namespace core::hub::executor {
namespace {

// Null when the configuration cannot be parsed, which is why callers assert on the result before
// using it.
std::shared_ptr<config::Config> Parse(const std::string& text) {
  auto raw = config::UnmarshalRawConfig(text);
  EXPECT_TRUE(raw.ok()) << raw.error().Message();
  auto cfg = config::ParseRawConfig(*raw);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

// The group must exist and be a selector: at() throws for an unknown name, and the casts are not
// checked.
std::string Selected(const std::string& group) {
  auto p = std::dynamic_pointer_cast<adapter::Proxy>(tunnel::Default().Proxies()->at(group));
  return std::dynamic_pointer_cast<adapter::outboundgroup::Selector>(p->Adapter())->Now();
}

// A stored selection comes back after the providers have loaded (one for a
// group that is gone is ignored), a certificate that does not parse stops
// nothing, and turning DNS off closes its server and empties the resolver
// but keeps the proxy-server resolver.
TEST(ApplyConfig, SelectionCertificateAndDNSOff) {
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  // Stored before the first apply, because the apply reads the selections while it runs.
  profile::cachefile::Cache()->SetSelected("sel", "b");
  profile::cachefile::Cache()->SetSelected("gone", "a");
  const uint16_t dns_port = test::FreeUdpPort();
  const std::string head =
      "proxies:\n"
      "- {name: a, type: vless, server: 127.0.0.1, port: 1, uuid: 5f0e3a52-8f5e-4d7b-9b1e-2c4a6d8e0f12}\n"
      "- {name: b, type: vless, server: 127.0.0.1, port: 1, uuid: 5f0e3a52-8f5e-4d7b-9b1e-2c4a6d8e0f12}\n"
      "proxy-groups: [{name: sel, type: select, proxies: [a, b]}]\n"
      "tls: {custom-certifactes: ['not a certificate']}\n"
      "log-level: warning\n";
  auto on = Parse(head + "dns: {enable: true, listen: '127.0.0.1:" + std::to_string(dns_port) +
                  "', nameserver: ['127.0.0.1:9'], proxy-server-nameserver: ['127.0.0.1:9']}\n");
  ASSERT_TRUE(on);
  BlockOn(ApplyConfig(on, true));
  EXPECT_EQ(Selected("sel"), "b");
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
  // The level is the last thing an apply sets, so this also shows that the sequence ran to its end
  // despite the bad certificate.
  EXPECT_EQ(log::CurrentLevel(), log::LogLevel::Warning);
  EXPECT_EQ(dns::CurrentServerAddr(), "127.0.0.1:" + std::to_string(dns_port));
  EXPECT_NE(resolver::DefaultResolver.Load(), nullptr);
  // Kept to compare after DNS is turned off: the same object must still be stored, not merely some
  // resolver.
  const resolver::ResolverPtr proxy_server = resolver::ProxyServerHostResolver.Load();
  EXPECT_NE(proxy_server, nullptr);

  auto off = Parse(head + "dns: {enable: false}\n");
  ASSERT_TRUE(off);
  BlockOn(ApplyConfig(off, true));
  EXPECT_EQ(dns::CurrentServerAddr(), "");
  EXPECT_EQ(resolver::DefaultResolver.Load(), nullptr);
  EXPECT_EQ(resolver::DefaultHostMapper.Load(), nullptr);
  EXPECT_EQ(resolver::ProxyServerHostResolver.Load(), proxy_server);
  EXPECT_EQ(Selected("sel"), "b");

  // UpdateConfig: the new proxies' selection is not restored (only an apply
  // restores), everything else stays.
  auto update = Parse("proxies: [{name: c, type: vless, server: 127.0.0.1, port: 1, uuid: 5f0e3a52-8f5e-4d7b-9b1e-2c4a6d8e0f12}]\n"
                      "proxy-groups: [{name: sel, type: select, proxies: [c, DIRECT]}]\n");
  ASSERT_TRUE(update);
  BlockOn(UpdateConfig(update));
  EXPECT_EQ(Selected("sel"), "c");
  // The proxy table is replaced as a whole, not merged, so proxies missing from the update are
  // gone.
  EXPECT_FALSE(tunnel::Default().Proxies()->contains("b"));
  EXPECT_EQ(log::CurrentLevel(), log::LogLevel::Warning);
  BlockOn(Shutdown());
}

}  // namespace
}  // namespace core::hub::executor
