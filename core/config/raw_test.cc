// Decoding the document over the defaults: what an empty document gives, how
// present keys replace defaults inside sections, the odd key spellings, and
// the decoding errors.
#include <gtest/gtest.h>

#include "core/component/geodata/geodata.h"
#include "core/config/raw.h"

namespace core::config {
namespace {

// Decodes text and records a failure with EXPECT, since gtest's ASSERT macros need a function that
// returns void. After a failure it returns the plain defaults, so callers can dereference the
// result without a null check.
std::shared_ptr<RawConfig> MustDecode(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  EXPECT_TRUE(raw.ok()) << raw.error().Message();
  return raw.ok() ? *raw : DefaultRawConfig();
}

TEST(RawConfig, EmptyDocumentGivesDefaults) {
  // An empty text, a comment alone and a lone null all count as an empty document, and each must
  // leave the defaults as they are.
  for (std::string_view doc : {"", "# nothing\n", "~\n"}) {
    SCOPED_TRACE(doc);
    auto raw = MustDecode(doc);
    EXPECT_EQ(raw->Port, 0);
    EXPECT_EQ(raw->MixedPort, 0);
    EXPECT_EQ(raw->BindAddress, "*");
    EXPECT_EQ(raw->Mode, tunnel::TunnelMode::Rule);
    EXPECT_EQ(raw->LogLevel, log::LogLevel::Info);
    EXPECT_TRUE(raw->IPv6);
    EXPECT_EQ(raw->GeodataLoader, "memconservative");
    // Compared with the current process setting and not with a constant, because that setting
    // supplies the default.
    EXPECT_EQ(raw->GeodataMode, geodata::GeodataMode());
    EXPECT_EQ(raw->FindProcessMode.String(), "strict");
    EXPECT_EQ(raw->GlobalUA, "quorl.zint");
    EXPECT_TRUE(raw->Proxy.empty());
    EXPECT_TRUE(raw->Rule.empty());
    EXPECT_TRUE(raw->Listeners.empty());

    // The switch is off while its options are on, so a document that turns the sniffer on without
    // naming them gets all three.
    EXPECT_FALSE(raw->Sniffer.Enable);
    EXPECT_TRUE(raw->Sniffer.OverrideDest);
    EXPECT_TRUE(raw->Sniffer.ForceDnsMapping);
    EXPECT_TRUE(raw->Sniffer.ParsePureIp);

    EXPECT_EQ(raw->NTP.ServerPort, 123);
    EXPECT_EQ(raw->NTP.Interval, 30);
    // Requires a server without pinning which one; another default host would pass too.
    EXPECT_FALSE(raw->NTP.Server.empty());

    EXPECT_FALSE(raw->DNS.Enable);
    EXPECT_EQ(raw->DNS.IPv6Timeout, 100u);
    EXPECT_TRUE(raw->DNS.UseHosts);
    // ASSERT and not EXPECT, because the next check indexes element 1 and would read past the end
    // of a shorter list.
    ASSERT_EQ(raw->DNS.NameServer.size(), 2u);
    EXPECT_EQ(raw->DNS.NameServer[1], "tls://223.5.5.5:853");
    EXPECT_EQ(raw->DNS.EnhancedMode, constant::DNSMode::Mapping);
    EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_EQ(raw->DNS.FakeIPFilter.size(), 3u);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    // The one-element lists below have no comma and do without them.
    EXPECT_EQ(raw->DNS.DefaultNameserver,
              (std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
    EXPECT_TRUE(raw->DNS.FallbackFilter.GeoIP);
    EXPECT_EQ(raw->DNS.FallbackFilter.GeoIPCode, "CN");

    EXPECT_FALSE(raw->Tun.Enable);
    EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::GVisor);
    EXPECT_EQ(raw->Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(raw->Tun.AutoRoute);
    EXPECT_TRUE(raw->Tun.AutoDetectInterface);
    ASSERT_EQ(raw->Tun.Inet6Address.size(), 1u);
    EXPECT_EQ(raw->Tun.Inet6Address[0].String(), "fdfe:dcba:9876::1/126");

    EXPECT_EQ(raw->TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(raw->TuicServer.AuthenticationTimeout, 1000);
    EXPECT_EQ(raw->TuicServer.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(raw->TuicServer.MaxUdpRelayPacketSize, 1500);
    EXPECT_EQ(raw->IPTables.InboundInterface, "lo");
    EXPECT_TRUE(raw->Profile.StoreSelected);
    EXPECT_FALSE(raw->Profile.StoreFakeIP);
    EXPECT_FALSE(raw->GeoXUrl.GeoIp.empty());
    EXPECT_FALSE(raw->GeoXUrl.Mmdb.empty());
    EXPECT_FALSE(raw->GeoXUrl.GeoSite.empty());
  }
}

TEST(RawConfig, GeodataModeDefaultFollowsTheProcess) {
  // The setting is global to the process, so its value is saved here and put back at the end. The
  // checks between are EXPECTs, which let the restoring line run even when one of them fails.
  const bool before = geodata::GeodataMode();
  geodata::SetGeodataMode(!before);
  EXPECT_EQ(MustDecode("")->GeodataMode, !before);
  // A written key wins over the process setting. With before false, the process now says true and
  // the decoded value must still be false.
  EXPECT_EQ(MustDecode("geodata-mode: false")->GeodataMode, false);
  geodata::SetGeodataMode(before);
}

TEST(RawConfig, PresentKeysReplaceDefaultsInsideSections) {
  auto raw = MustDecode(R"(
mixed-port: 7890
mode: GLOBAL
log-level: debug
dns:
  enable: true
  fake-ip-filter: [a.example]
tun:
  enable: true
  stack: System
sniffer:
  sniff:
    TLS: {ports: [443, 8443]}
    HTTP: {ports: [80, 8080-8880], override-destination: true}
hosts:
  b.example: 10.0.0.1
  a.example: [10.0.0.2, 10.0.0.3]
)");
  EXPECT_EQ(raw->MixedPort, 7890);
  EXPECT_EQ(raw->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(raw->LogLevel, log::LogLevel::Debug);
  // Only enable was written: the default name servers stay.
  EXPECT_TRUE(raw->DNS.Enable);
  EXPECT_EQ(raw->DNS.NameServer.size(), 2u);
  // A written list replaces the default list whole.
  EXPECT_EQ(raw->DNS.FakeIPFilter, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(raw->Tun.Enable);
  EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::System);
  // The tun section has enable and stack written in it, yet keys it leaves out, such as this list,
  // keep their defaults just as in dns.
  EXPECT_EQ(raw->Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(raw->Tun.AutoRoute);
  EXPECT_EQ(raw->Tun.Inet6Address.size(), 1u);
  // Numbers in a list of texts are read as their text; the order is kept.
  ASSERT_EQ(raw->Sniffer.Sniff.size(), 2u);
  // Entries keep the order of the document: TLS stays ahead of HTTP, though sorting by name would
  // swap them.
  EXPECT_EQ(raw->Sniffer.Sniff[0].first, "TLS");
  EXPECT_EQ(raw->Sniffer.Sniff[0].second.Ports, (std::vector<std::string>{"443", "8443"}));
  // An absent override-destination stays unset, which keeps it apart from a written false. HTTP
  // below writes it and gets a value.
  EXPECT_FALSE(raw->Sniffer.Sniff[0].second.OverrideDest.has_value());
  EXPECT_EQ(raw->Sniffer.Sniff[1].second.OverrideDest, std::optional<bool>(true));
  ASSERT_EQ(raw->Hosts.size(), 2u);
  // Hosts also keep their written order, b before a. parseHosts depends on that order when it
  // decides which entry closes an alias cycle.
  EXPECT_EQ(raw->Hosts[0].first, "b.example");
  EXPECT_TRUE(raw->Hosts[1].second.IsList());
}

TEST(RawConfig, KeySpellingsAreTheSchemas) {
  // Each section pairs a key that is ignored with the one that is read. The ignored ones raise no
  // error, so a user's misspelling goes unnoticed and a renamed key would silently drop the
  // setting from existing documents.
  auto raw = MustDecode(R"(
ntp: {port: 999, server-port: 1234}
tun:
  inet4-route-address: [10.0.0.0/8]
  inet4_route_address: [10.1.0.0/16]
  inet6_route_address: ["fd00::/8"]
tls:
  custom-certificates: [ignored.pem]
  custom-certifactes: [read.pem]
experimental: {disable-gso: true}
Mixed-Port: 1
)");
  EXPECT_EQ(raw->NTP.ServerPort, 1234);
  // A size of 1 shows that the dashed spelling added nothing; only the underscored key reaches
  // this field.
  ASSERT_EQ(raw->Tun.Inet4RouteAddress.size(), 1u);
  EXPECT_EQ(raw->Tun.Inet4RouteAddress[0].String(), "10.1.0.0/16");
  ASSERT_EQ(raw->Tun.Inet6RouteAddress.size(), 1u);
  // The key read here is custom-certifactes, with its letters in that order. The regular spelling
  // is ignored.
  EXPECT_EQ(raw->TLS.CustomTrustCert, std::vector<std::string>{"read.pem"});
  EXPECT_TRUE(raw->Experimental.DisableGSO);
  EXPECT_EQ(raw->MixedPort, 0);  // keys match exactly
}

TEST(RawConfig, NullClearsListsAndKeepsScalars) {
  // Null has three effects: a list becomes empty, a number keeps its default of 100, and a whole
  // section set to null keeps the defaults inside it.
  auto raw = MustDecode("dns:\n  nameserver: ~\n  ipv6-timeout: ~\ntun: ~\n");
  EXPECT_TRUE(raw->DNS.NameServer.empty());
  EXPECT_EQ(raw->DNS.IPv6Timeout, 100u);
  EXPECT_TRUE(raw->Tun.AutoRoute);
}

TEST(RawConfig, DecodingErrors) {
  struct Case {
    // Owned strings, because the nesting cases are built at run time.
    std::string doc;
    const char* error;
  };
  const Case cases[] = {
      {"port: abc", "yaml: line 1: cannot unmarshal !!str `abc` into int"},
      {"ipv6: maybe", "yaml: line 1: cannot unmarshal !!str `maybe` into bool"},
      // Numbers the field cannot hold name the field; one beyond 64 bits is
      // a float to the reader, whose text the user never wrote.
      {"\ntun:\n  mtu: -1", "yaml: line 3: number -1 is out of range for mtu (uint32)"},
      {"port: 100000000000000000000000", "yaml: line 1: number is out of range for port (int)"},
      {"tun: {mtu: 4294967296}", "yaml: line 1: number 4294967296 is out of range for mtu (uint32)"},
      {"mode: " + std::string(100000, '[') + std::string(100000, ']'), "yaml: nesting too deep"},
      {"mode: " + std::string(300, '[') + std::string(300, ']'), "yaml: line 1 column 263: nesting too deep"},
      {"\n\nmode: \"ru\\0le\"", "yaml: line 3: invalid mode"},  // a NUL by YAML's escape
      {"\nmode: ru\xffle", "yaml: line 2: invalid mode"},
      {"dns: [1, 2]", "yaml: line 1: cannot unmarshal !!seq into config.RawDNS"},
      {"rules: {a: b}", "yaml: line 1: cannot unmarshal !!map into list"},
      {"proxies: [1]", "yaml: line 1: cannot unmarshal !!int `1` into map[string]interface {}"},
      {"- a\n- b", "yaml: line 1: cannot unmarshal !!seq into config.RawConfig"},
      {"mode: sideways", "yaml: line 1: invalid mode"},
      {"log-level: INFO", "yaml: line 1: invalid mode"},
      {"dns: {enhanced-mode: hosts}", "yaml: line 1: invalid mode"},
      {"tun: {stack: userspace}", "yaml: line 1: invalid tun stack"},
      {"find-process-mode: sometimes", "yaml: line 1: invalid find process mode"},
      {"tun: {inet6-address: [fd00::1]}", ""},  // the prefix parser's own text
      {"a: [", ""},                             // not YAML: the reader's text
      {"port: 1\nport: 2", ""},                 // a key written twice
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, since the longest document runs to 200006 bytes and would flood the
    // failure output.
    SCOPED_TRACE(c.doc.substr(0, 60));
    auto raw = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(raw.ok());
    // A case without an expected text requires only that decoding fails, because the wording
    // belongs to another parser.
    if (*c.error) {
      EXPECT_EQ(raw.error().Message(), c.error);
    }
  }
}

TEST(RawConfig, TunnelsInBothForms) {
  auto raw = MustDecode(R"(
tunnels:
  - tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy
  - ' tcp , 127.0.0.1:6554 , 1.1.1.1:53 '
  - {network: [quic], address: 127.0.0.1:7000, target: 1.1.1.1:443}
)");
  ASSERT_EQ(raw->Tunnels.size(), 3u);
  // In the text form the first field may name several networks, separated by slashes.
  EXPECT_EQ(raw->Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(raw->Tunnels[0].Proxy, "proxy");
  EXPECT_EQ(raw->Tunnels[1].Address, "127.0.0.1:6554");
  // The fourth field is optional. Three fields leave the proxy empty, and the spaces around each
  // field are trimmed.
  EXPECT_EQ(raw->Tunnels[1].Proxy, "");
  EXPECT_EQ(raw->Tunnels[2].Network, std::vector<std::string>{"quic"});

  // Two fields are too few for the text form. The error quotes the entry and, unlike the decoding
  // errors above, has no "yaml: line" prefix.
  auto bad = UnmarshalRawConfig("tunnels: ['tcp,a:1']");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid tunnel config tcp,a:1");
}

TEST(RawConfig, EnumerationsAcceptTheirCases) {
  // Capitals are accepted for mode, stack and find-process-mode. That does not hold for every
  // enumeration: DecodingErrors expects "log-level: INFO" to be refused.
  EXPECT_EQ(MustDecode("mode: Direct")->Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(MustDecode("tun: {stack: LWIP}")->Tun.Stack, constant::TUNStack::LWIP);
  EXPECT_EQ(MustDecode("find-process-mode: Always")->FindProcessMode.String(), "always");
  EXPECT_EQ(MustDecode("dns: {enhanced-mode: fake-ip}")->DNS.EnhancedMode, constant::DNSMode::FakeIP);
}

}  // namespace
}  // namespace core::config
