// The core's enumerations with their fixed numeric values and texts.
//
// Every enumeration is a signed integer: a value outside its table is legal
// and prints the table's fallback text. The parse functions and the JSON and
// YAML codecs are what the configuration reader and the JSON writer use; the
// lookup tables behind them are immutable, so any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

namespace YAML {
class Node;
class Emitter;
}  // namespace YAML

namespace core::constant {

// Kind of an outbound adapter or group.
enum class AdapterType : int {
  Direct = 0,
  Reject = 1,
  Compatible = 2,
  Pass = 3,
  Relay = 4,
  Selector = 5,
  Fallback = 6,
  URLTest = 7,
  LoadBalance = 8,
  Shadowsocks = 9,
  ShadowsocksR = 10,
  Snell = 11,
  Socks5 = 12,
  Http = 13,
  Vmess = 14,
  Vless = 15,
  Trojan = 16,
  Hysteria = 17,
  WireGuard = 18,
  Tuic = 19,
};

enum class RuleType : int {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  GeoSite = 3,
  GeoIP = 4,
  IPCIDR = 5,
  SrcIPCIDR = 6,
  IPSuffix = 7,
  SrcIPSuffix = 8,
  SrcPort = 9,
  DstPort = 10,
  InPort = 11,
  InUser = 12,
  InName = 13,
  InType = 14,
  Process = 15,
  ProcessPath = 16,
  RuleSet = 17,
  Network = 18,
  Uid = 19,
  SubRules = 20,
  Match = 21,
  AND = 22,
  OR = 23,
  NOT = 24,
};

// The inbound type: the kind of listener that received a connection.
enum class Type : int {
  HTTP = 0,
  HTTPS = 1,
  Socks4 = 2,
  Socks5 = 3,
  ShadowSocks = 4,
  Vmess = 5,
  Redir = 6,
  TProxy = 7,
  Tunnel = 8,
  Tun = 9,
  Tuic = 10,
  Inner = 11,
};

// Transport of a connection. Invalid (255) is what an adapter that supports
// no network over a caller's dialer answers.
enum class NetWork : int { TCP = 0, UDP = 1, All = 2, Invalid = 255 };

// How the destination name of a connection was obtained.
enum class DNSMode : int { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };

// The address-family preference of a dial.
enum class DNSPrefer : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };

// The userspace network stack behind a TUN device.
enum class TUNStack : int { GVisor = 0, System = 1, LWIP = 2, Mixed = 3 };

// Texts; the fallback for values outside each table is noted.
std::string_view String(AdapterType t);  // "Unknown"
std::string_view String(RuleType t);     // "Unknown"
std::string_view String(Type t);         // "Unknown"
std::string_view String(NetWork n);      // "invalid"
std::string_view String(DNSMode m);      // "unknown"
std::string_view String(DNSPrefer p);    // "dual"
std::string_view String(TUNStack s);     // "unknown"

// Exact, case-sensitive match against "HTTP", "HTTPS", "SOCKS4", "SOCKS5",
// "SHADOWSOCKS", "VMESS", "REDIR", "TPROXY", "TUNNEL", "TUN", "TUIC" and
// "INNER"; anything else fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// Exact lookup of "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; any
// other text, the empty one included, gives DualStack. Never fails.
DNSPrefer NewDNSPrefer(std::string_view text);

// Exact lookup of "normal", "fake-ip" and "redir-host" ("hosts" is an output
// text only); a miss fails with "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view text);
// The text is lower-cased first, then looked up among "gvisor", "system",
// "lwip", "mixed"; a miss fails with "invalid tun stack".
Result<TUNStack> ParseTUNStack(std::string_view text);

// YAML readers: the node is decoded as a text, and a node that cannot be
// (a map or a sequence) returns the YAML decoder's error unchanged. A null or
// missing node reads as the empty text, which fails the lookup.
Result<DNSMode> DNSModeFromYAML(const YAML::Node& node);
Result<TUNStack> TUNStackFromYAML(const YAML::Node& node);
// JSON readers: a document that is not a JSON string reads as the empty text
// (its decoding error is not reported), which then fails the lookup.
Result<DNSMode> DNSModeFromJSON(std::string_view json);
Result<TUNStack> TUNStackFromJSON(std::string_view json);

// JSON forms: the text in quotes.
std::string ToJSON(NetWork n);
std::string ToJSON(Type t);
std::string ToJSON(DNSMode m);
std::string ToJSON(TUNStack s);

// YAML forms: the text as a plain scalar.
YAML::Emitter& operator<<(YAML::Emitter& out, DNSMode m);
YAML::Emitter& operator<<(YAML::Emitter& out, TUNStack s);

}  // namespace core::constant
