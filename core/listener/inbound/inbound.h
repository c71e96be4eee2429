// Named inbounds: the entries of the configuration's `listeners` list. Each
// binds exactly the address its entry gives (allow-lan and bind-address do
// not apply) and stamps its own name, sub-rule list and proxy on everything
// it hands to the tunnel.
//
// The HTTP, SOCKS, mixed, Shadowsocks, TUIC, TUN, VMess and tunnel kinds
// run here; a redir inbound listens but closes every connection, and a
// tproxy inbound never starts ("not supported on current platform").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/structure/structure.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"

namespace core::listener::inbound {

// The keys every kind shares, embedded first in each option record.
struct BaseOption {
  std::string NameStr;  // name
  std::string Listen;   // listen: an IP literal; "0.0.0.0" when empty
  int64_t Port = 0;     // port
  std::string SpecialRules;  // rule
  std::string SpecialProxy;  // proxy
  static void Describe(structure::Fields<BaseOption>& f);
  friend bool operator==(const BaseOption&, const BaseOption&) = default;
};

struct HTTPOption {
  BaseOption Base;
  static void Describe(structure::Fields<HTTPOption>& f);
  friend bool operator==(const HTTPOption&, const HTTPOption&) = default;
};
struct SocksOption {
  BaseOption Base;
  bool UDP = true;
  static void Describe(structure::Fields<SocksOption>& f);
  friend bool operator==(const SocksOption&, const SocksOption&) = default;
};
struct MixedOption {
  BaseOption Base;
  bool UDP = true;
  static void Describe(structure::Fields<MixedOption>& f);
  friend bool operator==(const MixedOption&, const MixedOption&) = default;
};
struct RedirOption {
  BaseOption Base;
  static void Describe(structure::Fields<RedirOption>& f);
  friend bool operator==(const RedirOption&, const RedirOption&) = default;
};
struct TProxyOption {
  BaseOption Base;
  bool UDP = true;
  static void Describe(structure::Fields<TProxyOption>& f);
  friend bool operator==(const TProxyOption&, const TProxyOption&) = default;
};
struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;  // required
  std::string Cipher;    // required
  bool UDP = true;
  static void Describe(structure::Fields<ShadowSocksOption>& f);
  friend bool operator==(const ShadowSocksOption&, const ShadowSocksOption&) = default;
};
struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // user UUID -> password
  std::string Certificate;  // required
  std::string PrivateKey;   // required
  std::string CongestionController = "bbr";
  int64_t MaxIdleTime = 15000;           // milliseconds
  int64_t AuthenticationTimeout = 1000;  // milliseconds
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  static void Describe(structure::Fields<TuicOption>& f);
  friend bool operator==(const TuicOption&, const TuicOption&) = default;
};
struct TunOption {
  BaseOption Base;
  std::string Device;
  std::string Stack = "gVisor";
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  std::vector<std::string> Inet4Address;
  std::vector<std::string> Inet6Address;
  bool StrictRoute = false;
  std::vector<std::string> Inet4RouteAddress;
  std::vector<std::string> Inet6RouteAddress;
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
  static void Describe(structure::Fields<TunOption>& f);
  friend bool operator==(const TunOption&, const TunOption&) = default;
};
struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;  // required
  std::string Target;                // required
  static void Describe(structure::Fields<TunnelOption>& f);
  friend bool operator==(const TunnelOption&, const TunnelOption&) = default;
};
struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  static void Describe(structure::Fields<VmessUser>& f);
  friend bool operator==(const VmessUser&, const VmessUser&) = default;
};
struct VmessOption {
  BaseOption Base;
  std::vector<VmessUser> Users;  // required
  static void Describe(structure::Fields<VmessOption>& f);
  friend bool operator==(const VmessOption&, const VmessOption&) = default;
};

// An option record as the registry compares it: equal when of the same kind
// with equal fields (the defaults filled in by the constructor included).
template <class O>
class OptionConfig final : public constant::InboundConfig {
 public:
  explicit OptionConfig(O option) : option_(std::move(option)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const OptionConfig<O>*>(&other);
    return o != nullptr && o->option_ == option_;
  }
  std::string Name() const override { return option_.Base.NameStr; }
  const O& Option() const { return option_; }

 private:
  O option_;
};

// What every kind shares: name, sub-rule list, proxy and the address to bind.
class Base {
 public:
  // Fills an empty listen with "0.0.0.0" (in the option itself, so the
  // default takes part in comparisons) and takes it as an IP literal or,
  // when it is none, as a host name that the listener looks up when it
  // starts; an IP literal that does not parse fails with the parser's error.
  static Result<Base> NewBase(BaseOption& option);

  const std::string& Name() const { return option_.NameStr; }
  // "ip:port", "[v6]:port", "name:port".
  std::string RawAddress() const;
  // WithInName, WithSpecialRules, WithSpecialProxy, in this order.
  adapter::inbound::Additions Additions() const;

 private:
  BaseOption option_;
  std::string listen_;  // an IP literal's text form, or a host name
};

// The server records some kinds are started from.
using ServerRecord = std::variant<std::monostate, config::ShadowsocksServer, config::TuicServer, config::Tun,
                                  config::VmessServer>;

// The constructors; each fails with the listen address's parse error, and
// NewTun also with "invalid tun stack" or a prefix's parse error.
Result<std::shared_ptr<constant::InboundListener>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<constant::InboundListener>> NewSocks(SocksOption option);
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option);
Result<std::shared_ptr<constant::InboundListener>> NewRedir(RedirOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTProxy(TProxyOption option);
Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTuic(TuicOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTun(TunOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTunnel(TunnelOption option);
Result<std::shared_ptr<constant::InboundListener>> NewVmess(VmessOption option);

// The server record a shadowsocks, tuic, tun or vmess inbound was built with;
// monostate for the other kinds.
ServerRecord RecordOf(const constant::InboundListener& l);

}  // namespace core::listener::inbound
