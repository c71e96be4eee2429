// The name-server grammar, policies, the DNS section, the TUN addresses and
// the sniffer section.
#include <gtest/gtest.h>

#include "core/config/steps.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"

namespace core::config {
namespace {

// Checks the section parsers through small YAML documents that are decoded into a raw record and
// handed to one parser at a time. This helper does the decoding; on failure it records a test
// failure and returns the default record, so callers can dereference the result without a check.
// Most cases sit in tables whose rows pair an input with the exact result or error text. The DNS
// and TUN tests share the process-wide fake-IP range, so a test that depends on its starting value
// sets it first.
std::shared_ptr<RawConfig> DnsRaw(std::string_view doc) {
  auto raw = UnmarshalRawConfig(doc);
  EXPECT_TRUE(raw.ok()) << raw.error().Message();
  return raw.ok() ? *raw : DefaultRawConfig();
}

// Each row gives one entry and the four fields derived from it. An empty net means plain UDP.
TEST(NameServer, Grammar) {
  struct Case {
    std::string in;
    std::string net;
    std::string addr;
    std::string proxy;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.example", "", "dns.example:53", "", {}},
      {"dns.example:5353", "", "dns.example:5353", "", {}},
      {"udp://1.1.1.1#a=b", "", "1.1.1.1:53", "a=b", {}},
      {"tcp://1.1.1.1:5353#PROXY", "tcp", "1.1.1.1:5353", "PROXY", {}},
      {"tls://223.5.5.5", "tcp-tls", "223.5.5.5:853", "", {}},
      {"quic://[2001:db8::1]", "quic", "[2001:db8::1]:853", "", {}},
      {"https://1.1.1.1/dns-query#PROXY&h3=true", "https", "https://1.1.1.1:443/dns-query", "PROXY", {{"h3", "true"}}},
      {"https://doh.example:8443/q?x=1#a=b=c&P1&P2", "https", "https://doh.example:8443/q", "P2", {{"a", "b=c"}}},
      {"https://user:pw@doh.example/q", "https", "https://user:pw@doh.example:443/q", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"system", "system", "", "", {}},
      {"system://", "system", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The HTTP/3 preference is passed as true for every row, which shows that it is stored
    // whatever the scheme is and is not limited to https.
    auto ns = parseNameServer({c.in}, true);
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ASSERT_EQ(ns->size(), 1u);
    const dns::NameServer& s = (*ns)[0];
    EXPECT_EQ(s.Net, c.net);
    EXPECT_EQ(s.Addr, c.addr);
    EXPECT_EQ(s.ProxyName, c.proxy);
    EXPECT_EQ(s.Params, c.params);
    EXPECT_TRUE(s.PreferH3);
    EXPECT_NE(s.Interface, nullptr);
  }
}

// An empty expected text means that only the indexed prefix is checked, because the rest comes
// from the URL or host parser.
TEST(NameServer, Errors) {
  struct Case {
    std::vector<std::string> in;
    std::string error;
  };
  const Case cases[] = {
      {{"8.8.8.8", "rcode://teapot"}, "DNS NameServer[1] format error: unsupported RCode type: teapot"},
      {{"ftp://1.1.1.1"}, "DNS NameServer[0] unsupport scheme: ftp"},
      {{"tls://1.1.1.1:1:2"}, ""},
      {{"://x"}, ""},  // the URL parser's own text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.back());
    auto ns = parseNameServer(c.in, false);
    ASSERT_FALSE(ns.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(ns.error().Message(), c.error);
    } else {
      EXPECT_TRUE(ns.error().Message().starts_with("DNS NameServer[0] format error: ")) << ns.error().Message();
    }
  }
}

// Supplies one rule provider of each behavior, so that rule-set keys can be accepted, accepted
// with a warning, or refused.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first element spells out std::pair; the list's element type is deduced from it and
    // the other braces convert to that type.
    for (auto [name, behavior] : {std::pair{"dom", "domain"}, {"cidr", "ipcidr"}, {"classic", "classical"}}) {
      cfg::Map m{{"type", "file"}, {"behavior", behavior}, {"path", "none.yaml"}};
      auto p = rules::provider::ParseRuleProvider(name, m, &rules::ParseRule);
      ASSERT_TRUE(p.ok()) << p.error().Message();
      providers_[name] = *p;
    }
  }
  Result<std::vector<std::pair<std::string, std::vector<dns::NameServer>>>> Parse(std::string_view doc) {
    // The temporary record lives until the end of this full expression, so the reference to its
    // policy map stays valid during the call. The result owns its own data.
    return parseNameServerPolicy(DnsRaw(doc)->DNS.NameServerPolicy, providers_, false);
  }
  RuleProviders providers_;
};

// Five document keys become seven: three of them split into two each, "+.c.example" stays whole,
// and "x,y" fits no form and disappears. The comparison also fixes the order, which follows the
// document.
TEST_F(Policy, KeysExpand) {
  auto policy = Parse(R"(
dns:
  nameserver-policy:
    "geosite:cn,private": [1.1.1.1, "tls://8.8.8.8"]
    "rule-set:dom,classic": 9.9.9.9
    "a.example,+.b.example": 1.0.0.1
    "x,y": 1.0.0.2
    "+.c.example": 1.0.0.3
)");
  ASSERT_TRUE(policy.ok()) << policy.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, servers] : *policy) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"geosite:cn", "geosite:private", "rule-set:dom", "rule-set:classic",
                                            "a.example", "+.b.example", "+.c.example"}));
  // Both names split from one key get the full server list of that key; here the first one is
  // checked.
  ASSERT_EQ((*policy)[0].second.size(), 2u);
  EXPECT_EQ((*policy)[0].second[1].Net, "tcp-tls");
  // Index 6 is "+.c.example". Its value is a plain string, not a list, and becomes a single server
  // with the default port.
  EXPECT_EQ((*policy)[6].second[0].Addr, "1.0.0.3:53");
}

TEST_F(Policy, Errors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // A map is neither a string nor a list, so the first row fails before any server is parsed. In
  // the second row the index counts within that key's own servers, not within the policy.
  const Case cases[] = {
      {"dns: {nameserver-policy: {a.example: {x: 1}}}", "value format error, must be string or array"},
      {"dns: {nameserver-policy: {a.example: 'ftp://x'}}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver-policy: {'a..example': 1.1.1.1}}", "DNS ResoverRule invalid domain: a..example"},
      {"dns: {nameserver-policy: {'rule-set:nope': 1.1.1.1}}", "not found rule-set: nope"},
      {"dns: {nameserver-policy: {'rule-set:cidr': 1.1.1.1}}", "rule provider type error, except domain,actual IPCIDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto policy = Parse(c.doc);
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.error().Message(), c.error);
  }
}

// Passes no hosts, rules or rule providers. A rule-set policy would fail here, and a geosite
// fallback list would have to be loaded instead of being taken from a rule.
Result<config::DNS> DNSOf(std::string_view doc) {
  auto raw = DnsRaw(doc);
  return parseDNS(*raw, resolver::Hosts(), {}, {});
}

TEST(DNSSection, DisabledDefaultsParseAndSetTheFakeIPRange) {
  // Clears the range first, so that the last check can pass only if parseDNS itself published the
  // default one.
  tunnel::Default().SetFakeIPRange(IPPrefix());
  auto d = DNSOf("");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FALSE(d->Enable);
  // The document is empty, so these counts come from the defaults of the raw record; a change to
  // the default servers has to be mirrored here.
  EXPECT_EQ(d->NameServer.size(), 2u);
  EXPECT_EQ(d->DefaultNameserver.size(), 4u);
  EXPECT_EQ(d->FakeIPRange, nullptr);  // not fake-ip mode
  EXPECT_TRUE(d->Hosts.has_value());    // use-hosts
  EXPECT_FALSE(d->FallbackFilter.GeoIP);  // no fallback servers
  EXPECT_EQ(tunnel::Default().FakeIPRange().String(), "198.18.0.1/16");
}

TEST(DNSSection, FakeIPModeAndFallbackFilter) {
  auto d = DNSOf(R"(
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 10.0.0.5/8
  fake-ip-filter: ["+.lan"]
  use-hosts: false
  fallback: [tls://8.8.8.8, "https://dns.example/dns-query"]
  fallback-filter:
    geoip-code: XX
    ipcidr: [240.0.0.0/4, 10.0.0.0/8]
    domain: [+.google.com]
)");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_NE(d->FakeIPRange, nullptr);
  EXPECT_FALSE(d->Hosts.has_value());
  EXPECT_EQ(tunnel::Default().FakeIPRange().String(), "10.0.0.5/8");
  // The document does not set geoip, so the value comes from the raw record's default. It is
  // copied here only because fallback servers are present.
  EXPECT_TRUE(d->FallbackFilter.GeoIP);
  EXPECT_EQ(d->FallbackFilter.GeoIPCode, "XX");
  EXPECT_EQ(d->FallbackFilter.IPCIDR.size(), 2u);
  EXPECT_EQ(d->FallbackFilter.Domain, std::vector<std::string>{"+.google.com"});

  // One bad prefix leaves the whole address filter empty, without an error.
  auto bad = DNSOf("dns: {fallback: [8.8.8.8], fallback-filter: {ipcidr: [10.0.0.0/8, nope]}}");
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  EXPECT_TRUE(bad->FallbackFilter.IPCIDR.empty());
}

TEST(DNSSection, Errors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [dhcp://eth0]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"dns: {fallback: [ftp://x]}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {proxy-server-nameserver: [1.1.1.1, ftp://x]}", "DNS NameServer[1] unsupport scheme: ftp"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/32}", "ipnet don't have valid ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto d = DNSOf(c.doc);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), c.error);
  }
  // A range that does not parse fails only in fake-ip mode, and leaves an
  // invalid range in the tunnel either way.
  auto plain = DNSOf("dns: {fake-ip-range: nonsense}");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(tunnel::Default().FakeIPRange().IsValid());
  EXPECT_FALSE(DNSOf("dns: {enhanced-mode: fake-ip, fake-ip-range: nonsense}").ok());
}

TEST(DNSSection, DefaultNameserversThatAreAddresses) {
  auto d = DNSOf("dns: {default-nameserver: [system, 1.1.1.1, 'tls://1.12.12.12:853', "
                 "'https://223.5.5.5/dns-query', '[2001:db8::1]:53']}");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DefaultNameserver.size(), 5u);
}

TEST(TunSection, AddressFromTheFakeIPRange) {
  struct Case {
    IPPrefix range;
    const char* address;
  };
  const Case cases[] = {
      {*IPPrefix::Parse("198.18.0.1/16"), "198.18.0.1/30"},
      {*IPPrefix::Parse("10.0.0.5/8"), "10.0.0.5/30"},
      {IPPrefix(), "198.18.0.1/30"},  // an invalid range falls back to the default
      {*IPPrefix::Parse("fd00::5/64"), "fd00::5/30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The range comes from the tunnel and not from the tun section, so each row installs its own
    // before parsing.
    tunnel::Default().SetFakeIPRange(c.range);
    // IPv6 is off by default in General, so the machine's interfaces are not consulted and the
    // result is the same everywhere.
    General g;
    parseTun(DnsRaw("tun: {enable: true}")->Tun, g);
    ASSERT_EQ(g.Inbound.Tun.Inet4Address.size(), 1u);
    EXPECT_EQ(g.Inbound.Tun.Inet4Address[0].String(), c.address);
  }
}

TEST(TunSection, RecordFromTheSection) {
  tunnel::Default().SetFakeIPRange(*IPPrefix::Parse("198.18.0.1/16"));
  auto raw = DnsRaw(R"(
tun:
  enable: true
  device: utun9
  mtu: 9000
  inet4_route_address: [0.0.0.0/1]
  include-uid: [1000]
  udp-timeout: 30
)");
  // Set directly on the decoded record, so for this field only the copying in parseTun is tested,
  // not the decoding.
  raw->Tun.RedirectToTun = {"eth0"};
  General g;
  g.IPv6 = false;
  parseTun(raw->Tun, g);
  const listener::config::Tun& tun = g.Inbound.Tun;
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Device, "utun9");
  // Stack, DNS hijack and the two automatic settings are not in the document; their expected
  // values are the defaults of the raw record.
  EXPECT_EQ(tun.Stack, constant::TUNStack::GVisor);
  EXPECT_EQ(tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(tun.AutoRoute);
  EXPECT_TRUE(tun.AutoDetectInterface);
  EXPECT_EQ(tun.MTU, 9000u);
  EXPECT_EQ(tun.RedirectToTun, std::vector<std::string>{"eth0"});
  ASSERT_EQ(tun.Inet4RouteAddress.size(), 1u);
  EXPECT_EQ(tun.Inet4RouteAddress[0].String(), "0.0.0.0/1");
  EXPECT_EQ(tun.IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_EQ(tun.UDPTimeout, 30);
  // IPv6 off: no IPv6 address whatever the section says.
  EXPECT_TRUE(tun.Inet6Address.empty());

  g.IPv6 = true;
  parseTun(raw->Tun, g);
  // The count depends on the machine: the one default IPv6 address is kept only if an interface
  // has a global IPv6 address. Parsing into the same General again also replaces the earlier
  // record.
  EXPECT_EQ(g.Inbound.Tun.Inet6Address.size(), verifyIP6() ? 1u : 0u);
}

// The document carries both forms, and the sniff entries win over the sniffing list. TLS has no
// override of its own and takes the section's false, while HTTP sets its own to true.
TEST(Sniffer, SniffEntriesDecide) {
  auto s = parseSniffer(DnsRaw(R"(
sniffer:
  enable: true
  override-destination: false
  sniffing: [http]
  sniff:
    tls: {ports: [443, 8443]}
    HTTP: {ports: [80, 8080-8880], override-destination: true}
  force-domain: [+.v2ex.com]
  skip-domain: [Mijia Cloud]
)")->Sniffer);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(s->Enable);
  ASSERT_EQ(s->Sniffers.size(), 2u);
  const auto& tls = s->Sniffers.at(constant::sniffer::Type::TLS);
  EXPECT_FALSE(tls.OverrideDest);
  EXPECT_TRUE(tls.Ports.Check(8443));
  EXPECT_FALSE(tls.Ports.Check(80));
  const auto& http = s->Sniffers.at(constant::sniffer::Type::HTTP);
  EXPECT_TRUE(http.OverrideDest);
  // 8500 lies inside 8080-8880, so this proves that a range is kept as a range and not just as its
  // two ends.
  EXPECT_TRUE(http.Ports.Check(8500));
  EXPECT_TRUE(s->ForceDomain->Has("www.v2ex.com"));
  // The entry was written as "Mijia Cloud", so the lookup also shows that letter case does not
  // matter and that a name with a space is accepted.
  EXPECT_TRUE(s->SkipDomain->Has("mijia cloud"));
}

TEST(Sniffer, OlderFormAndErrors) {
  // Without sniff entries the older form applies, and both protocols get the one port list.
  auto s = parseSniffer(DnsRaw("sniffer: {enable: true, sniffing: [tls, Http], port-whitelist: ['443']}")->Sniffer);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->Sniffers.size(), 2u);
  // The document sets no override, so true is the default of the raw record.
  EXPECT_TRUE(s->Sniffers.at(constant::sniffer::Type::HTTP).OverrideDest);
  EXPECT_TRUE(s->Sniffers.at(constant::sniffer::Type::HTTP).Ports.Check(443));
  EXPECT_FALSE(s->Sniffers.at(constant::sniffer::Type::HTTP).Ports.Check(80));

  struct Case {
    const char* doc;
    const char* error;
  };
  // The QUIC entry has no ports, which is valid, so it fails on the unknown name. The domain rows
  // show that an empty label and a trailing dot are both refused.
  const Case cases[] = {
      {"sniffer: {sniff: {QUIC: {}}}", "not find the sniffer[QUIC]"},
      {"sniffer: {sniffing: [tls, smtp]}", "not find the sniffer[SMTP]"},
      {"sniffer: {force-domain: ['a..example']}", "error domian[a..example] in force-domain, error:invalid domain"},
      {"sniffer: {skip-domain: ['x.']}", "error domian[x.] in skip-domain, error:invalid domain"},
      {"sniffer: {sniff: {TLS: {ports: [abc]}}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parseSniffer(DnsRaw(c.doc)->Sniffer);
    ASSERT_FALSE(r.ok());
    // The blank row only has to fail, as the text for a bad port belongs to the range parser.
    if (*c.error) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace core::config
