// The parsed configuration: every runtime object built from a RawConfig,
// ready to be installed. ParseRawConfig builds it in a fixed order and stops
// at the first error, which names the offending entry by position or name.
//
// Parsing builds but installs nothing. It does set a few process-wide values
// as it goes (geodata loader, mode and URLs, the global User-Agent, the
// keep-alive interval, the global TLS client fingerprint, the rule-set
// registry and the tunnel's fake-IP range); those stay set when a later step
// fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/component/auth/auth.h"
#include "core/component/fakeip/pool.h"
#include "core/component/geodata/router/matchers.h"
#include "core/component/resolver/hosts.h"
#include "core/component/sniffer/sniff.h"
#include "core/component/trie/domain_set.h"
#include "core/config/raw.h"
#include "core/constant/inbound.h"
#include "core/constant/provider/provider.h"
#include "core/dns/client.h"
#include "core/rules/logic/logic.h"
#include "core/tunnel/tunnel.h"

namespace core::config {

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  listener::config::Tun Tun;                // filled from the tun section and the fake-IP range
  listener::config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // stays empty: accounts go to Config::Users
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalUI;
  std::string Secret;
};

struct General {
  config::Inbound Inbound;
  config::Controller Controller;
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeodataMode = false;
  std::string GeodataLoader;  // as written, before "memc" is widened
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  bool Sniffing = false;  // never set
  config::EBpf EBpf;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  int64_t KeepAliveInterval = 0;
};

struct NTP {
  bool Enable = false;
  bool WriteToSystem = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
};

struct FallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<IPPrefix> IPCIDR;
  std::vector<std::string> Domain;
  // The matchers of the section's geosite lists (one per matching GEOSITE
  // rule, or loaded), and the list names as written for the resolver.
  std::vector<geodata::router::DomainMatcherPtr> GeoSite;
  std::vector<std::string> GeoSiteNames;
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  config::FallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  fakeip::PoolPtr FakeIPRange;              // fake-ip mode only
  std::optional<resolver::Hosts> Hosts;      // with use-hosts only
  // Policy keys after expansion, in the order the document gives them.
  std::vector<std::pair<std::string, std::vector<dns::NameServer>>> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
};

struct Sniffer {
  bool Enable = false;
  std::map<constant::sniffer::Type, sniffer::SnifferConfig> Sniffers;
  std::shared_ptr<const trie::DomainSet> ForceDomain;
  std::shared_ptr<const trie::DomainSet> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

struct Config {
  config::General General;
  // Sections of the decoded record, shared with it.
  std::shared_ptr<config::IPTables> IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<config::Experimental> Experimental;
  resolver::Hosts Hosts;
  std::shared_ptr<config::Profile> Profile;
  std::vector<constant::RulePtr> Rules;
  rules::logic::SubRulesPtr SubRules;
  std::vector<auth::AuthUser> Users;
  tunnel::ProxyTable Proxies;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> Listeners;
  tunnel::ProxyProviders Providers;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  config::Sniffer Sniffer;
  std::shared_ptr<config::TLS> TLS;
};

// Builds every runtime object of the decoded record, in the fixed order.
Result<std::shared_ptr<Config>> ParseRawConfig(const std::shared_ptr<RawConfig>& rawCfg);

}  // namespace core::config
