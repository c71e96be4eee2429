// The whole pipeline: built-ins, group ordering, the positional errors, and
// whole documents (the desktop application's generated text in both modes,
// and a larger configuration of groups that choose among groups).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/adapter/outbound/wireguard.h"
#include "core/adapter/outboundgroup/group_base.h"
#include "core/adapter/proxy.h"
#include "core/component/http/client.h"
#include "core/component/geodata/geodata.h"
#include "core/config/steps.h"
#include "test_paths.h"
#include "tests/fixtures/geodata/geo_home.h"

namespace core::config {
namespace {

// Checks the configuration pipeline from document text to finished Config, and two of its steps,
// the group sort and the account parser, on their own. Most tests hand YAML to MustParse, or to
// Parse where an error is expected, and then inspect the result; Members looks inside a group to
// compare the order of its choices. Parsing changes process-wide settings, so tests in one process
// share that state. The fixture tests read whole documents from CONFIG_FIXTURES, and those that
// need geodata return early when UseGeoHome fails.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CONFIG_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs decoding and building in one go. An error from either stage comes back in the same form, so
// a caller cannot tell from the type which stage refused the document.
Result<std::shared_ptr<Config>> Parse(std::string_view doc) {
  auto raw = UnmarshalRawConfig(doc);
  if (!raw.ok()) return raw.error();
  return ParseRawConfig(*raw);
}

// For documents that have to be accepted. A failure is recorded with its message, yet the helper
// still returns, with null, so callers assert on the pointer before using it.
std::shared_ptr<Config> MustParse(std::string_view doc) {
  auto c = Parse(doc);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

// The names of a group's current members.
std::vector<std::string> Members(const constant::ProxyPtr& p) {
  // The table holds adapter::Proxy wrappers, so the group has to be taken out of the wrapper
  // before the cast to GroupBase can succeed.
  auto proxy = std::dynamic_pointer_cast<adapter::Proxy>(p);
  auto group = proxy ? std::dynamic_pointer_cast<adapter::outboundgroup::GroupBase>(proxy->Adapter()) : nullptr;
  std::vector<std::string> names;
  // A null pointer or an adapter that is no group gives an empty list, which a test sees as a
  // mismatch and not as a crash.
  if (!group) return names;
  for (const auto& m : group->GetProxies(false)) names.push_back(m->Name());
  return names;
}

TEST(ParseRawConfig, EmptyDocumentHasTheBuiltIns) {
  auto c = MustParse("");
  ASSERT_TRUE(c);
  for (const char* name : {"DIRECT", "REJECT", "COMPATIBLE", "PASS", "GLOBAL"}) {
    EXPECT_TRUE(c->Proxies.contains(name)) << name;
  }
  // The exact count matters as well as the names: it shows that an empty document adds nothing
  // beyond the five.
  EXPECT_EQ(c->Proxies.size(), 5u);
  EXPECT_EQ(c->Proxies.at("PASS")->Type(), constant::AdapterType::Pass);
  EXPECT_EQ(c->Proxies.at("COMPATIBLE")->Type(), constant::AdapterType::Compatible);
  // GLOBAL chooses among DIRECT and REJECT (PASS is left out).
  EXPECT_EQ(Members(c->Proxies.at("GLOBAL")), (std::vector<std::string>{"DIRECT", "REJECT"}));
  ASSERT_TRUE(c->Providers.contains("default"));
  EXPECT_TRUE(c->Rules.empty());
  EXPECT_TRUE(c->Listeners.empty());
  EXPECT_TRUE(c->Users.empty());
  EXPECT_FALSE(c->DNS.Enable);
  // The document sets none of these, so the values checked here are the defaults that decoding
  // leaves in the record.
  EXPECT_EQ(c->General.Inbound.BindAddress, "*");
  EXPECT_EQ(c->General.Mode, tunnel::TunnelMode::Rule);
  // The sections stay the decoded record's.
  EXPECT_EQ(c->IPTables->InboundInterface, "lo");
  EXPECT_TRUE(c->Profile->StoreSelected);
}

// The body of a valid entry without its name and braces, so that Proxy can put a name in front. It
// has to pass the proxy parser, or the duplicate-name cases would stop at a different error.
constexpr const char* kVless =
    "type: vless, server: s.example, port: 443, uuid: 8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10, tls: true, "
    "servername: www.example.com, reality-opts: {public-key: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8}";

std::string Proxy(const std::string& name) { return "{name: " + name + ", " + kVless + "}"; }

// B stands last in the file although A and C both list it, so building in file order would fail at
// A. In the sort C is listed by nobody and takes slot 2, A follows in slot 1 and B in slot 0,
// giving the build order B, A, C.
TEST(ParseRawConfig, GroupsAreBuiltAfterTheGroupsTheyList) {
  auto c = MustParse("proxies: [" + Proxy("p1") + ", " + Proxy("GLOBAL") + R"(]
proxy-groups:
  - {name: A, type: select, proxies: [B, DIRECT]}
  - {name: C, type: select, proxies: [A, B]}
  - {name: B, type: load-balance, proxies: [p1]}
)");
  ASSERT_TRUE(c);
  for (const char* name : {"p1", "A", "B", "C"}) EXPECT_TRUE(c->Proxies.contains(name)) << name;
  // A proxy named GLOBAL is replaced by the built-in selector.
  EXPECT_EQ(c->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector);
  // Built-ins, proxies in file order, then groups in file order.
  EXPECT_EQ(Members(c->Proxies.at("GLOBAL")),
            (std::vector<std::string>{"DIRECT", "REJECT", "p1", "GLOBAL", "A", "C", "B"}));
}

TEST(ParseRawConfig, GroupsUseProxyProviders) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("quorl-parse-provider-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the provider comes to read it.
  std::ofstream(dir + "/sub.yaml") << "proxies: [{name: s1, type: direct}, {name: s2, type: direct}]\n";
  // The filter lets s2 through and holds s1 back, which is why a single name joins the group after
  // loading.
  auto c = MustParse("proxy-providers: {sub: {type: file, path: " + dir + "/sub.yaml, filter: '2'}}\n"
                     "proxy-groups: [{name: G, type: select, use: [sub], proxies: [DIRECT]}]\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Providers.contains("sub"));
  const auto& sub = c->Providers.at("sub");
  EXPECT_EQ(sub->VehicleType(), constant::provider::VehicleType::File);
  EXPECT_EQ(Members(c->Proxies.at("G")), (std::vector<std::string>{"DIRECT"}));  // nothing loaded yet
  // Parsing sets the provider up without loading it; Initial does the loading. An Error converts
  // to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(BlockOn(sub->Initial()));
  // The group was built before the load and still shows the new member, so it asks its provider
  // for the current list. Its own proxies come before those of the provider.
  EXPECT_EQ(Members(c->Proxies.at("G")), (std::vector<std::string>{"DIRECT", "s2"}));
  std::filesystem::remove_all(dir);
}

TEST(ProxyGroupsDagSort, OrderAndLoops) {
  // Decodes the document and returns a copy of its group entries, which outlives the raw record.
  // The sort works in place, so each caller keeps the copy in a variable.
  auto groups = [](std::string_view doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw.ok());
    return (*raw)->ProxyGroup;
  };
  // The file order is the exact reverse of a workable build order, so leaving the list untouched
  // would fail the check.
  auto g = groups(
      "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [C]},"
      " {name: C, type: select, proxies: [x]}]");
  ASSERT_FALSE(proxyGroupsDagSort(g));
  std::vector<std::string> order;
  for (const auto& m : g) order.push_back(cfg::Value(m).Find("name")->AsString());
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));

  // Each document must be refused with exactly this text, including the order of the group names.
  struct Case {
    const char* doc;
    const char* error;
  };
  // In the first case C is listed by nobody and is placed before the loop is noticed; that lowers
  // A from 2 listings to 1, and B's listing keeps it there. In the second, p is peeled off and Y
  // drops from 2 to 1, while M stays because it still leads to X. Names appear in the order they
  // were first met.
  const Case cases[] = {
      // C lists the loop but is not on it.
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]},"
       " {name: C, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      // M is listed from one loop and lists a member of another.
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A, M]},"
       " {name: M, type: select, proxies: [X]}, {name: X, type: select, proxies: [Y]},"
       " {name: Y, type: select, proxies: [X, p]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B M X Y]"},
      {"proxy-groups: [{name: A, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"proxy-groups: [{name: A, type: select, proxies: [x]}, {name: A, type: select, proxies: [y]}]",
       "ProxyGroup A: duplicate group name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto list = groups(c.doc);
    EXPECT_EQ(proxyGroupsDagSort(list).Message(), c.error);
  }
  // proxies is a map where a list is needed, so decoding fails after the name was read. Only the
  // prefix is compared, as the rest of the text comes from the decoder.
  auto bad = groups("proxy-groups: [{name: A, type: select, proxies: {x: 1}}]");
  Error err = proxyGroupsDagSort(bad);
  EXPECT_TRUE(err.Message().starts_with("ProxyGroup A: ")) << err.Message();
}

// The cases walk through the pipeline, each stopped by a different check. Messages are compared
// whole, so the index and the wording are part of what is tested.
TEST(ParseRawConfig, Errors) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Each document has to satisfy the steps before the one it aims at, because the first error
  // hides later ones. That is why the duplicate cases use complete entries and the second rules
  // case starts with a valid rule.
  const std::vector<Case> cases = {
      {"external-ui: /nonexistent/ui", "external-ui: /nonexistent/ui not exist"},
      {"proxies: [" + Proxy("a") + ", {name: b, type: nope}]", "proxy 1: unsupport proxy type: nope"},
      {"proxies: [" + Proxy("a") + ", " + Proxy("a") + "]", "proxy a is the duplicate name"},
      {"proxies: [" + Proxy("DIRECT") + "]", "proxy DIRECT is the duplicate name"},
      {"proxies: [" + Proxy("PASS") + "]", "proxy PASS is the duplicate name"},
      {"proxies: [" + Proxy("COMPATIBLE") + "]", "proxy COMPATIBLE is the duplicate name"},
      {"proxy-groups: [{name: A, type: select, proxies: [DIRECT]}, {type: select, proxies: [DIRECT]}]",
       "proxy group 1: missing name"},
      {"proxy-groups: [{name: 5, type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-providers: {default: {type: file, path: x.yaml}}", "can not defined a provider called `default`"},
      {"proxy-providers: {sub: {type: HTTP, url: 'http://127.0.0.1/x'}}",
       "parse proxy provider sub error: unsupport vehicle type: HTTP"},
      {"proxy-groups: [{name: A, type: select, proxies: [DIRECT]}, {name: B, type: select, proxies: [nope]}]",
       "proxy group[0]: B: 'nope' not found"},
      {"proxy-groups: [{name: DIRECT, type: select, proxies: [REJECT]}]", "proxy group DIRECT: the duplicate name"},
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rules: ['DOMAIN,a.example,DIRECT', 'MATCH,nope']", "rules[1] [MATCH,nope] error: proxy [nope] not found"},
      {"hosts: {a.example: intranet}", "intranet is not a valid value"},
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"sniffer: {sniff: {QUIC: {}}}", "not find the sniffer[QUIC]"},
      {"tunnels: ['tcp,127.0.0.1:1,1.1.1.1:1,nope']", "tunnel proxy nope not found"},
      {"listeners: [{name: in, type: mixed, port: 7890}, {name: x, type: TUN}]", "proxy 1: unsupport proxy type: TUN"},
      {"listeners: [{name: in, port: 7890}]", "proxy 0: missing type"},
      {"listeners: [{name: in, type: mixed, port: 7890}, {name: in, type: http, port: 7891}]",
       "listener in is the duplicate name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto parsed = Parse(c.doc);
    // A failed assertion leaves the whole test, so cases after it are not tried; SCOPED_TRACE
    // names the document that caused it.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

// The rule list is refused long after parseGeneral has run, so the whole parse fails while the
// user agent and the geodata loader it set remain.
TEST(ParseRawConfig, ProcessWideSettingsStayAfterALaterError) {
  // A value unique to this process cannot be mistaken for a default or for something another test
  // left behind.
  const std::string ua = "probe-agent/" + std::to_string(::getpid());
  auto parsed = Parse("global-ua: " + ua + "\ngeodata-loader: memc\nrules: [MATCH]\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(http::GlobalUserAgent(), ua);
  // The document says memc and the loader reports its full name, so the setter accepts the short
  // form.
  EXPECT_EQ(geodata::LoaderName(), "memconservative");
  // A following parse that does not mention the user agent puts the default back. Settings do not
  // carry over from one document to the next, and later tests start from the usual value.
  ASSERT_TRUE(MustParse(""));
  EXPECT_EQ(http::GlobalUserAgent(), "quorl.zint");
}

// The three tunnels cover the names that the final check lets through: none at all, a group and a
// built-in.
TEST(ParseRawConfig, TunnelsTuicServerAndEBpf) {
  auto c = MustParse(R"(
proxy-groups: [{name: G, type: select, proxies: [DIRECT]}]
tunnels:
  - tcp,127.0.0.1:1,1.1.1.1:1
  - tcp,127.0.0.1:2,1.1.1.1:1,G
  - tcp,127.0.0.1:3,1.1.1.1:1,DIRECT
tuic-server:
  enable: true
  listen: 127.0.0.1:10443
  users: {00000000-0000-0000-0000-000000000001: pw}
  alpn: [h3, h2]
  cwnd: 32
ebpf: {redirect-to-tun: [eth0]}
)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Tunnels.size(), 3u);
  const listener::config::TuicServer& tuic = c->General.Inbound.TuicServer;
  EXPECT_TRUE(tuic.Enable);
  EXPECT_EQ(tuic.Listen, "127.0.0.1:10443");
  EXPECT_EQ(tuic.Users.at("00000000-0000-0000-0000-000000000001"), "pw");
  EXPECT_EQ(tuic.ALPN, (std::vector<std::string>{"h3", "h2"}));
  // This and the next value are absent from the document and come from the defaults of the raw
  // record.
  EXPECT_EQ(tuic.MaxIdleTime, 15000);
  EXPECT_EQ(tuic.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(tuic.MaxDatagramFrameSize, 0);
  EXPECT_EQ(tuic.CWND, 32);
  // The list is written under ebpf and has to show up in the tun settings too, through the copy
  // parseGeneral makes. Tun itself stays off, so the copy does not switch it on.
  EXPECT_EQ(c->General.Inbound.Tun.RedirectToTun, std::vector<std::string>{"eth0"});
  EXPECT_EQ(c->General.EBpf.RedirectToTun, std::vector<std::string>{"eth0"});
  EXPECT_FALSE(c->General.Inbound.Tun.Enable);
}

// The listeners are looked up by name in the finished Config. Port 0 would let the system pick a
// free port when binding; here the address is still the configured one.
TEST(ParseRawConfig, NamedListenersAreBuiltNotStarted) {
  auto c = MustParse(R"(
listeners:
  - {name: in-mixed, type: mixed, listen: 127.0.0.1, port: 0}
  - {name: in-socks, type: socks, listen: 127.0.0.1, port: 0, udp: false}
)");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Listeners.size(), 2u);
  EXPECT_EQ(c->Listeners.at("in-mixed")->Name(), "in-mixed");
  EXPECT_EQ(c->Listeners.at("in-socks")->RawAddress(), "127.0.0.1:0");
}

TEST(ParseRawConfig, Authentication) {
  // Four records give three users: the one without a colon is dropped, while the one with an empty
  // name is kept.
  auto users = parseAuthentication({"alice:s3cret", "bob:pa:ss", "nocolon", ":empty"});
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].User, "alice");
  EXPECT_EQ(users[1].Pass, "pa:ss");
  EXPECT_EQ(users[2].User, "");
  EXPECT_EQ(users[2].Pass, "empty");
  // The accounts leave the general section's list empty.
  auto c = MustParse("authentication: ['a:b']");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Users.size(), 1u);
  EXPECT_TRUE(c->General.Inbound.Authentication.empty());
}

TEST(GeneratedConfig, BothModesParse) {
  if (!test::UseGeoHome()) return;  // recorded as a skip, or a failure under CI
  // Both documents must give the same result apart from tun, so one set of checks serves the two
  // and the flag below marks the difference.
  for (const char* file : {"generated_tun.yaml", "generated_system_proxy.yaml"}) {
    SCOPED_TRACE(file);
    const bool tun = std::string(file) == "generated_tun.yaml";
    auto c = MustParse(Fixture(file));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->General.Inbound.MixedPort, 15715);
    EXPECT_FALSE(c->General.Inbound.AllowLan);
    EXPECT_EQ(c->General.Mode, tunnel::TunnelMode::Rule);
    EXPECT_EQ(c->General.LogLevel, log::LogLevel::Info);
    EXPECT_FALSE(c->General.IPv6);

    // Two servers and the one group over them.
    EXPECT_EQ(c->Proxies.size(), 8u);
    EXPECT_EQ(c->Proxies.at("hk1.example.net")->Type(), constant::AdapterType::Vless);
    EXPECT_EQ(c->Proxies.at("203.0.113.7")->Type(), constant::AdapterType::Vless);
    EXPECT_EQ(c->Proxies.at("balance")->Type(), constant::AdapterType::LoadBalance);

    EXPECT_EQ(c->RuleProviders.size(), 23u);
    // An assertion, because the lines below index up to 20 and a shorter list would be read past
    // its end.
    ASSERT_EQ(c->Rules.size(), 21u);
    EXPECT_EQ(c->Rules[0]->RuleType(), constant::RuleType::RuleSet);
    EXPECT_EQ(c->Rules[0]->Adapter(), "REJECT");
    EXPECT_EQ(c->Rules[4]->RuleType(), constant::RuleType::DomainKeyword);
    EXPECT_EQ(c->Rules[17]->RuleType(), constant::RuleType::GeoSite);
    EXPECT_EQ(c->Rules[19]->RuleType(), constant::RuleType::GeoIP);
    EXPECT_FALSE(c->Rules[19]->ShouldResolveIP());
    EXPECT_EQ(c->Rules[20]->RuleType(), constant::RuleType::Match);
    EXPECT_EQ(c->Rules[20]->Adapter(), "balance");

    EXPECT_TRUE(c->DNS.Enable);
    EXPECT_FALSE(c->DNS.PreferH3);  // the document's key is misspelt
    EXPECT_EQ(c->DNS.Listen, "0.0.0.0:1053");
    EXPECT_EQ(c->DNS.EnhancedMode, constant::DNSMode::FakeIP);
    ASSERT_NE(c->DNS.FakeIPRange, nullptr);
    ASSERT_EQ(c->DNS.NameServer.size(), 2u);
    EXPECT_EQ(c->DNS.NameServer[0].Net, "https");
    EXPECT_EQ(c->DNS.NameServer[0].Addr, "https://8.8.8.8:443/dns-query");
    // The document parses although no adapter is called PROXY: the eight entries are the
    // built-ins, the two servers and balance. A name server's proxy name is therefore not checked
    // against the table at this stage.
    EXPECT_EQ(c->DNS.NameServer[0].ProxyName, "PROXY");
    ASSERT_EQ(c->DNS.DefaultNameserver.size(), 2u);
    EXPECT_EQ(c->DNS.DefaultNameserver[0].Net, "tcp-tls");
    EXPECT_EQ(c->DNS.ProxyServerNameserver.size(), 1u);
    // The policy is a list of pairs, not a map, so its order can be checked: the first and the
    // last entry must match their places in the document.
    ASSERT_EQ(c->DNS.NameServerPolicy.size(), 13u);
    EXPECT_EQ(c->DNS.NameServerPolicy[0].first, "geosite:cn");
    EXPECT_EQ(c->DNS.NameServerPolicy[0].second[1].Params.at("h3"), "true");
    EXPECT_EQ(c->DNS.NameServerPolicy[12].first, "rule-set:ChatGPT");
    EXPECT_TRUE(c->DNS.Hosts.has_value());

    EXPECT_TRUE(c->Sniffer.Enable);
    // The override is kept per protocol: it is off for TLS and on for HTTP within one document.
    EXPECT_FALSE(c->Sniffer.Sniffers.at(constant::sniffer::Type::TLS).OverrideDest);
    EXPECT_TRUE(c->Sniffer.Sniffers.at(constant::sniffer::Type::HTTP).OverrideDest);
    EXPECT_TRUE(c->Sniffer.ForceDomain->Has("www.v2ex.com"));
    const listener::config::Tun& t = c->General.Inbound.Tun;
    EXPECT_EQ(t.Enable, tun);
    // The device, MTU and hijack list are compared for the tun document alone. The addresses
    // further down are checked in both modes, so they are filled in even when tun is disabled.
    if (tun) {
      EXPECT_EQ(t.Device, "Morvanex");
      EXPECT_EQ(t.MTU, 1500u);
      EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
    }
    ASSERT_EQ(t.Inet4Address.size(), 1u);
    EXPECT_EQ(t.Inet4Address[0].String(), "198.18.0.1/30");
    EXPECT_TRUE(t.Inet6Address.empty());  // ipv6 is off
  }
}

// Covers a shorter document, with a group and no rules, and then the same kind of text when there
// are no servers to list.
TEST(GeneratedConfig, RegionChangeTextParses) {
  auto c = MustParse(Fixture("generated_update.yaml"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Proxies.contains("balance"));
  EXPECT_TRUE(c->Rules.empty());
  // Without records the group line lists nothing, which the group parser
  // refuses.
  auto empty = Parse(
      "proxies:\n\nproxy-groups:\n- { name: \"balance\", type: load-balance, interval: 60, strategy: "
      "consistent-hashing, url: 'https://www.gstatic.com/generate_204', proxies: [  ] }");
  ASSERT_FALSE(empty.ok());
  // The index is 0 because the document has a single group. What follows the prefix is worded by
  // the group parser, so it is left open.
  EXPECT_TRUE(empty.error().Message().starts_with("proxy group[0]: ")) << empty.error().Message();
}

// Parses a larger document in which the group Proxy chooses mainly among other groups, which works
// only if those were built before it.
TEST(RealConfig, GroupsOfGroups) {
  if (!test::UseGeoHome()) return;  // recorded as a skip, or a failure under CI
  auto c = MustParse(Fixture("real.yaml"));
  ASSERT_TRUE(c);
  // 30 servers, 2 direct entries, 15 groups and the five built-ins.
  EXPECT_EQ(c->Proxies.size(), 30u + 2 + 15 + 5);
  EXPECT_EQ(Members(c->Proxies.at("Proxy")),
            (std::vector<std::string>{"Auto", "Asia", "America", "Europe", "Manual", "DIRECT"}));
  // The number equals the servers alone, so the two direct entries are not among this group's
  // choices.
  EXPECT_EQ(Members(c->Proxies.at("Manual")).size(), 30u);
  EXPECT_EQ(c->Proxies.at("Auto")->Type(), constant::AdapterType::LoadBalance);

  EXPECT_EQ(c->General.Inbound.MixedPort, 7890);
  EXPECT_EQ(c->General.LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(c->General.FindProcessMode.String(), "off");
  EXPECT_EQ(c->Users.size(), 2u);
  EXPECT_FALSE(c->Profile->StoreSelected);
  EXPECT_EQ(c->NTP.Port, 1123);
  EXPECT_EQ(c->RuleProviders.size(), 4u);
  EXPECT_EQ(c->SubRules->size(), 2u);
  EXPECT_EQ(c->Rules.size(), 99u);
  // The last rule points to a group name that had to be in the proxy table when the rules were
  // parsed.
  EXPECT_EQ(c->Rules.back()->Adapter(), "Final");
  EXPECT_EQ(c->DNS.Fallback.size(), 2u);
  EXPECT_EQ(c->DNS.FallbackFilter.Domain.size(), 2u);
  EXPECT_EQ(c->DNS.NameServerPolicy.size(), 3u);

  auto [value, found] = c->Hosts.Search("x.dev.lan", false);
  // value is dereferenced on the next line, so a failed search has to end the test here.
  ASSERT_TRUE(found);
  EXPECT_EQ(value->IPs[0].String(), "192.168.1.1");
}

// Dropping a configuration frees its sub-rule lists and their rules, so that
// a reload does not leak the previous ones. (Rule providers stay in the
// registry by name until a reload replaces them.)
TEST(RealConfig, DroppedConfigurationFreesSubRules) {
  if (!test::UseGeoHome()) return;  // recorded as a skip, or a failure under CI
  // Weak pointers watch the objects without keeping them alive; a shared_ptr here would defeat the
  // test.
  std::weak_ptr<const rules::logic::SubRules> subRules;
  std::weak_ptr<const constant::Rule> ruleSet, nested;
  {
    // c lives in the inner block only, so the closing brace drops the Config before the weak
    // pointers are checked.
    auto c = MustParse(Fixture("real.yaml"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SubRules && c->SubRules->contains("work-hours"));
    subRules = c->SubRules;
    // A reference into the map owned by c. It stays inside the block, as it would dangle once the
    // map is gone.
    const auto& list = c->SubRules->at("work-hours");
    ASSERT_EQ(list.size(), 3u);
    ruleSet = list[0];
    nested = list[1];
    // This entry is itself a sub-rule reference inside a sub-rule list. If such a rule owned the
    // map that owns it, the two would keep each other alive and the checks below would fail.
    EXPECT_EQ(list[1]->RuleType(), constant::RuleType::SubRules);
  }
  EXPECT_TRUE(subRules.expired());
  EXPECT_TRUE(ruleSet.expired());
  EXPECT_TRUE(nested.expired());
}

// A WireGuard entry's own dns list is read with the dns section's
// name-server parser, which the configuration installs before the proxies.
TEST(ParseRawConfig, WireGuardNameServersUseTheConfigurationsParser) {
  // The text stops inside the open dns list, so each use adds its own servers and closes the
  // brackets. Everything before that point is the same for the accepted and the refused document.
  const std::string entry =
      "proxies:\n"
      "  - {name: wg, type: wireguard, server: 10.0.0.1, port: 51820, ip: 10.9.0.1, remote-dns-resolve: true,\n"
      "     private-key: AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=,\n"
      "     public-key: ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=, dns: [";
  // One address carries a scheme and one is bare; both forms are accepted.
  auto ok = MustParse(entry + "tls://10.9.0.2, 10.9.0.3]}\n");
  ASSERT_TRUE(ok);
  auto proxy = std::dynamic_pointer_cast<adapter::Proxy>(ok->Proxies.at("wg"));
  ASSERT_TRUE(proxy);
  // The cast goes through the wrapper to the concrete outbound, because PrivateResolver is not
  // asked of the general proxy type.
  auto wg = std::dynamic_pointer_cast<adapter::outbound::WireGuard>(proxy->Adapter());
  ASSERT_TRUE(wg);
  EXPECT_TRUE(wg->PrivateResolver());
  auto bad = Parse(entry + "ftp://10.9.0.2]}\n");
  ASSERT_FALSE(bad.ok());
  // Searches within the message, because parseProxies puts the entry's position in front of it.
  // The index 0 in the expected text counts within the entry's own dns list.
  EXPECT_NE(bad.error().Message().find("DNS NameServer[0] unsupport scheme: ftp"), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace core::config
