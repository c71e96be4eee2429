// The WireGuard adapter: a whole tunnel inside the process. A userspace
// WireGuard device whose interface is a userspace TCP/IP stack; every TCP
// connection and UDP socket the adapter hands out is opened inside that
// stack, and the stack's packets leave as WireGuard datagrams through the
// core's dialer (interface, routing mark, IP preference and, optionally, a
// dialer proxy). The device is configured when the adapter is built and
// brought up by the first dial.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/common/netip.h"
#include "core/component/resolver/resolver.h"

namespace core::adapter::outbound {

// One peer; also the single-peer form embedded in WireGuardOption.
struct WireGuardPeerOption {
  std::string Server;
  int64_t Port = 0;
  std::string Ip;
  std::string Ipv6;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  static void Describe(structure::Fields<WireGuardPeerOption>& f);

  // "host:port" (an IPv6 literal in brackets): where the peer is reached.
  std::string Addr() const;
  // The local prefixes from `ip` (a bare address gets /32) and `ipv6` (/128),
  // IPv4 first.
  Result<std::vector<IPPrefix>> Prefixes() const;
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;
  std::string Name;
  std::string PrivateKey;
  int64_t Workers = 0;
  int64_t MTU = 0;
  bool UDP = false;
  int64_t PersistentKeepalive = 0;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  static void Describe(structure::Fields<WireGuardOption>& f);
};

inline constexpr int64_t kWireGuardDefaultMTU = 1408;

// The device, its stack and bind, shared by the adapter and every connection
// it opened; the last holder's release closes the device, then the stack
// (posted to the device's executor).
class wgTunnel;
// What the device's bind dials with (the options of the latest dial).
class wgSingDialer;

// The private resolver's way back to the adapter: its upstreams dial
// through whatever adapter is stored, which is the WireGuard adapter while
// one of its dials runs with the resolver. Several calls may hold it at once;
// it empties when the last of them is done.
class refProxyAdapter final : public constant::ProxyAdapter {
 public:
  void SetProxyAdapter(constant::ProxyAdapterPtr adapter);
  void ClearProxyAdapter();

  std::string Name() const override;
  AdapterType Type() const override;
  std::string Addr() const override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  constant::NetWork SupportWithDialer() const override;
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  bool SupportTFO() const override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  bool SupportXUDP() const override;
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

 private:
  constant::ProxyAdapterPtr get() const;

  mutable std::mutex mutex_;
  constant::ProxyAdapterPtr proxyAdapter_;
  int64_t count_ = 0;
};

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option, std::shared_ptr<wgTunnel> tunnel,
            std::shared_ptr<wgSingDialer> dialer);

  // A TCP connection inside the tunnel.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  // A UDP socket inside the tunnel, on the local address of the
  // destination's family.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  // Callers that resolve names themselves hand this adapter IP destinations.
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

  const WireGuardOption& Option() const { return option_; }
  // The set-form configuration applied to the device (holds keys: never log).
  const std::string& DeviceConfig() const;
  // The local prefixes of the stack, the MTU it was made with, and whether
  // the tunnel has an IPv6 local address.
  const std::vector<IPPrefix>& LocalPrefixes() const;
  size_t StackMTU() const;
  bool IPv6() const;
  // The private resolver (remote-dns-resolve with dns), or null.
  const resolver::ResolverPtr& PrivateResolver() const { return resolver_; }

 private:
  // Replaces the bind's dialer with one made from opts and starts the
  // device once; the start's error is kept and returned for good.
  Task<Error> prepare(const std::vector<dialer::Option>& opts);

  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

  const WireGuardOption option_;
  const std::shared_ptr<wgTunnel> tunnel_;
  const std::shared_ptr<wgSingDialer> dialer_;
  const std::shared_ptr<refProxyAdapter> refP_ = std::make_shared<refProxyAdapter>();
  resolver::ResolverPtr resolver_;
  std::weak_ptr<WireGuard> self_;
};

// Builds and configures the device and its stack; nothing is sent.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace core::adapter::outbound
