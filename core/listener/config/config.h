// The plain option records of the built-in servers and the TUN adapter, the
// listen prefix value with its text forms, and one `tunnels` entry.
//
// The records carry no defaults: the configuration schema and the named
// listener parser give them. Two server records describe the same server
// exactly when their text forms (String, a JSON object) are equal; the
// listener registry keeps a running server on that test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/constant/enums.h"

namespace YAML {
class Node;
class Emitter;
}  // namespace YAML

namespace core::cfg {
class Value;
}  // namespace core::cfg

namespace core::listener::config {

// An IP address with a prefix length; the address keeps its host bits
// (198.18.0.1/30 is not 198.18.0.0/30). Text form "addr/bits".
class ListenPrefix {
 public:
  ListenPrefix() = default;  // invalid
  explicit ListenPrefix(IPPrefix prefix) : prefix_(std::move(prefix)) {}

  // The prefix parser's error for a text that is not "addr/bits".
  static Result<ListenPrefix> Parse(std::string_view text);

  bool IsValid() const { return prefix_.IsValid(); }
  const IPPrefix& Build() const { return prefix_; }
  std::string String() const { return prefix_.String(); }

  // null for an invalid prefix, else the text form as a JSON string.
  std::string MarshalJSON() const;
  // YAML: a null node for an invalid prefix, else the text form.
  void MarshalYAML(YAML::Emitter& out) const;
  // Read a text (JSON string, YAML scalar, configuration text value) and
  // parse it; on any failure the error is returned and *this is unchanged.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(const YAML::Node& node);
  Error UnmarshalValue(const cfg::Value& value);

  // Address (with family and zone) and length equal.
  friend bool operator==(const ListenPrefix& a, const ListenPrefix& b) = default;

 private:
  IPPrefix prefix_;
};

// Parses each text in order; the first that fails ends it with its error.
Result<std::vector<ListenPrefix>> StringSliceToListenPrefixSlice(const std::vector<std::string>& texts);

// The TUN adapter's options. JSON keys: enable, device, stack, dns-hijack,
// auto-route, auto-detect-interface, then (left out when false, zero or
// empty) mtu ... udp-timeout, and file-descriptor; RedirectToTun has none.
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::vector<std::string> RedirectToTun;  // from ebpf redirect-to-tun; never serialised

  uint32_t MTU = 0;
  std::vector<ListenPrefix> Inet4Address;
  std::vector<ListenPrefix> Inet6Address;
  bool StrictRoute = false;
  std::vector<ListenPrefix> Inet4RouteAddress;
  std::vector<ListenPrefix> Inet6RouteAddress;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;  // seconds
  int64_t FileDescriptor = 0;

  std::string MarshalJSON() const;
  friend bool operator==(const Tun& a, const Tun& b) = default;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // user UUID -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // milliseconds
  int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;

  // The JSON object under the keys enable, listen, token, users, certificate,
  // private-key, congestion-controller, max-idle-time,
  // authentication-timeout, alpn, max-udp-relay-packet-size,
  // max-datagram-frame-size, cwnd; all but enable, listen, certificate and
  // private-key are left out when empty or zero.
  std::string String() const;
  friend bool operator==(const TuicServer& a, const TuicServer& b) = default;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;

  // {"Enable":..,"Listen":..,"Password":..,"Cipher":..,"Udp":..}
  std::string String() const;
  friend bool operator==(const ShadowsocksServer& a, const ShadowsocksServer& b) = default;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  friend bool operator==(const VmessUser& a, const VmessUser& b) = default;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;

  // {"Enable":..,"Listen":..,"Users":[{"Username":..,"UUID":..,"AlterID":..}]}
  // with "Users":null when there are none.
  std::string String() const;
  friend bool operator==(const VmessServer& a, const VmessServer& b) = default;
};

// One fixed-target tunnel: listen on Address, forward to Target through the
// proxy or group named Proxy (empty: by the rules).
struct Tunnel {
  std::vector<std::string> Network;  // "tcp", "udp"
  std::string Address;
  std::string Target;
  std::string Proxy;

  // One `tunnels` entry: the short text form "network[/network],address,
  // target[,proxy]" (checked: "invalid tunnel config %s", "invalid tunnel
  // network %s", "invalid tunnel target or address %s"), or a mapping of
  // network, address, target and proxy taken as it is.
  Error UnmarshalYAML(const YAML::Node& node);
  Error UnmarshalValue(const cfg::Value& value);
  // The short form alone.
  static Result<Tunnel> ParseShort(std::string_view text);

  friend bool operator==(const Tunnel& a, const Tunnel& b) = default;
};

}  // namespace core::listener::config
