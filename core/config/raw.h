// The configuration document as written: every key of the YAML document with
// its default, before anything is built from it. UnmarshalRawConfig fills the
// defaults first and then decodes the document over them, so absent keys keep
// their defaults, also inside sections.
//
// Decoding follows the document's YAML types strictly: a text where a number
// or a flag belongs fails, any scalar may stand where a text belongs (as its
// written text), and a null value clears its field. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/structure/value.h"
#include "core/component/process/process.h"
#include "core/constant/enums.h"
#include "core/listener/config/config.h"
#include "core/log/log.h"
#include "core/tunnel/mode.h"

namespace core::config {

// Map-shaped sections keep the order in which the document writes them.
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;  // absent: the section's override-destination
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // port-whitelist
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  OrderedMap<RawSniffingConfig> Sniff;
};

struct RawNTP {
  bool Enable = false;
  bool WriteToSystem = false;
  std::string Server = "pool.ntp.org";
  int64_t ServerPort = 123;
  int64_t Interval = 30;  // minutes
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;  // milliseconds
  bool UseHosts = true;
  std::vector<std::string> NameServer{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange = "198.18.0.1/16";
  // The names the system's network-connectivity probe looks up.
  std::vector<std::string> FakeIPFilter{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  std::vector<std::string> DefaultNameserver{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  // Values are a text or a list of texts; checked when the section is parsed.
  OrderedMap<cfg::Value> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::vector<std::string> RedirectToTun;  // no key: filled from ebpf.redirect-to-tun
  uint32_t MTU = 0;
  std::vector<IPPrefix> Inet6Address{*IPPrefix::Parse("fdfe:dcba:9876::1/126")};
  bool StrictRoute = false;
  std::vector<IPPrefix> Inet4RouteAddress;  // key inet4_route_address
  std::vector<IPPrefix> Inet6RouteAddress;  // key inet6_route_address
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  int64_t FileDescriptor = 0;
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
};

struct EBpf {
  std::vector<std::string> RedirectToTun;
  std::vector<std::string> AutoRedir;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
};

struct Experimental {
  std::vector<std::string> Fingerprints;
  bool DisableGSO = false;  // key disable-gso: segmentation offload of the QUIC transport off
};

struct Profile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct GeoXUrl {
  std::string GeoIp = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
  std::string Mmdb = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
  std::string GeoSite = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> CustomTrustCert;  // key custom-certifactes
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalUI;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::vector<listener::config::Tunnel> Tunnels;
  bool GeodataMode = false;  // the process-wide mode when the record is made
  std::string GeodataLoader = "memconservative";
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;  // "strict"
  std::string GlobalClientFingerprint;
  std::string GlobalUA = "quorl.zint";
  int64_t KeepAliveInterval = 0;  // seconds

  RawSniffer Sniffer;
  OrderedMap<cfg::Map> ProxyProvider;
  OrderedMap<cfg::Map> RuleProvider;
  OrderedMap<cfg::Value> Hosts;
  RawNTP NTP;
  RawDNS DNS;
  RawTun Tun;
  RawTuicServer TuicServer;
  config::EBpf EBpf;
  config::IPTables IPTables;
  config::Experimental Experimental;
  config::Profile Profile;
  config::GeoXUrl GeoXUrl;
  std::vector<cfg::Map> Proxy;
  std::vector<cfg::Map> ProxyGroup;
  std::vector<std::string> Rule;
  OrderedMap<std::vector<std::string>> SubRules;
  config::TLS TLS;
  std::vector<cfg::Map> Listeners;
};

// The record with every default (geodata-mode from the process-wide mode).
std::shared_ptr<RawConfig> DefaultRawConfig();

// The defaults with the document decoded over them; on failure no record and
// the decoding error ("yaml: line 3: cannot unmarshal !!str `abc` into int",
// or the text of a key's own reader such as "invalid mode").
Result<std::shared_ptr<RawConfig>> UnmarshalRawConfig(std::string_view buf);

}  // namespace core::config
