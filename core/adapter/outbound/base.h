// The adapter base: the settings every outbound adapter shares, the default
// behaviour of the ProxyAdapter interface, the dial options an adapter adds
// to a caller's, and the wrappers every returned connection gets (proxy
// chain and remote destination).
//
// Threading. A Base is read by every connection task at once; all fields are
// fixed at construction except the identifier, which is made on first use
// under a lock. A wrapper's chain is changed only by the task that dialed the
// connection, before it is handed on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/socks5_addr.h"
#include "core/common/structure/structure.h"
#include "core/constant/adapters.h"
#include "core/constant/wrapper.h"

namespace core::adapter::outbound {

using constant::AdapterType;
using constant::DNSPrefer;
using constant::MetadataPtr;

// The dial keys every proxy entry accepts (the `group` family reads the
// first five).
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;

  static void Describe(structure::Fields<BasicOption>& f);
};

struct BaseOption {
  std::string Name;
  std::string Addr;
  AdapterType Type = AdapterType::Direct;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  DNSPrefer Prefer = DNSPrefer::DualStack;
};

// The camouflage host the obfs and WebSocket plugins of Shadowsocks (and
// Snell's obfs) present when the entry names none.
inline constexpr std::string_view kDefaultObfsHost = "www.bing.com";

// The settings of a built-in adapter: a name, a type and UDP; nothing else.
BaseOption BuiltinOption(std::string name, AdapterType tp);

// The settings of a proxy entry: name, server address, type and UDP, with
// the dial keys of its BasicOption (the dialer proxy is the adapter's own).
BaseOption ProxyBaseOption(std::string name, std::string addr, AdapterType tp, bool udp, const BasicOption& basic);

// The server address: host, ':' and the decimal port; a host holding ':' in
// square brackets.
std::string JoinServerAddr(const std::string& server, int64_t port);

// An adapter seen for its dial settings: the multiplexing wrapper dials its
// underlying connections with the wrapped adapter's options.
class ProxyBase {
 public:
  virtual ~ProxyBase() = default;
  virtual std::vector<dialer::Option> DialOptions(std::vector<dialer::Option> opts) const = 0;
};

// The state and default operations of every adapter. Adapters derive from it
// and override what their protocol offers.
class Base : public constant::ProxyAdapter, public ProxyBase {
 public:
  explicit Base(BaseOption opt);

  std::string Name() const override { return name_; }
  AdapterType Type() const override { return tp_; }
  std::string Addr() const override { return addr_; }
  // A version-6 UUID text, made on first use and then kept.
  std::string Id() const;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;

  bool SupportUDP() const override { return udp_; }
  bool SupportXUDP() const override { return xudp_; }
  bool SupportTFO() const override { return tfo_; }
  // {"id":..., "type":...}.
  Result<std::string> MarshalJSON() const override;

  // The caller's options followed by this adapter's own (interface, routing
  // mark, IP-version preference, TFO, MPTCP), so that a setting the adapter
  // has beats one handed down by a group, and one it lacks keeps the group's.
  std::vector<dialer::Option> DialOptions(std::vector<dialer::Option> opts) const override;

  DNSPrefer Prefer() const { return prefer_; }

 protected:
  // A proxy adapter's stream: its server through dialer (and through the
  // named dialer proxy when set), StreamConnContext for metadata on it, and
  // the wrapper. A failed set-up closes the connection; its error is the
  // answer, as it is.
  Task<Result<constant::ConnPtr>> dialStream(ContextPtr ctx, constant::DialerPtr dialer, std::string dialerProxy,
                                             MetadataPtr metadata);

 private:
  const std::string name_;
  const std::string addr_;
  const std::string iface_;
  const AdapterType tp_;
  const bool udp_, xudp_, tfo_, mpTcp_;
  const int64_t rmark_;
  const DNSPrefer prefer_;
  mutable std::mutex id_mu_;
  mutable std::string id_;
};

// The host of a "host:port" address (an IPv6 literal without brackets); ""
// when it cannot be split.
std::string parseRemoteDestination(const std::string& addr);

// A stream an adapter opened, with its chain [adapter name] and the host of
// the adapter's server as remote destination. Transparent both ways, so a
// relay copies the wrapped connection directly.
class conn final : public net::WrapperConnOf<constant::Conn, net::Conn> {
 public:
  conn(net::ConnPtr up, constant::Chain chain, std::string remote)
      : WrapperConnOf(std::move(up)), chain_(std::move(chain)), actualRemoteDestination_(std::move(remote)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return actualRemoteDestination_; }

 private:
  constant::Chain chain_;
  const std::string actualRemoteDestination_;
};

// A packet connection an adapter opened. Its local address is a custom one
// (network: the adapter's name, text: a fresh UUID), so that two packet
// connections of one adapter never report the same local address.
class packetConn final : public net::WrapperPacketConnOf<constant::PacketConn, net::PacketConn> {
 public:
  packetConn(net::PacketConnPtr up, constant::Chain chain, std::string adapterName, std::string remote);

  net::Addr LocalAddr() const override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return actualRemoteDestination_; }

  const std::string& ConnID() const { return connID_; }

 private:
  constant::Chain chain_;
  const std::string adapterName_;
  const std::string connID_;
  const std::string actualRemoteDestination_;
};

// Wraps a stream the adapter opened. Every connection of this code base
// honours its read deadline (net/conn.h), so no deadline emulation is put in
// between; a wrapper there would hide a flow's raw socket from the relay.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
// Wraps a packet connection the adapter opened.
constant::PacketConnPtr newPacketConn(net::PacketConnPtr pc, const constant::ProxyAdapter& a);

// Closes c when err is set.
void safeConnClose(const net::ConnPtr& c, const Error& err);

// "<addr> connect error: <err>": how a failed dial to a proxy server reads.
Error connectError(const std::string& addr, const Error& err);

// A TCP connection to the proxy server at addr through dialer, or through
// the named dialer proxy on top of it when one is set; keep-alive is on.
Task<Result<net::ConnPtr>> dialProxyServer(ContextPtr ctx, constant::DialerPtr dialer, std::string dialerProxy,
                                           std::string addr);

// The destination in SOCKS5 address form: a name (type 3) when Host is set,
// else IPv4 (1) or IPv6 (4, IPv4-mapped included), else an empty name.
std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& metadata);

// The SOCKS form of a datagram's destination: an IP (IPv4-mapped as IPv4)
// or a name; empty for anything else.
transport::socks5::Addr ParseAddrToSocksAddr(const net::Addr& a);

// Whether two datagram addresses name the same IP (IPv4-mapped as IPv4) and
// port.
bool sameUDPPeer(const net::Addr& a, const net::Addr& b);

// Makes sure the metadata has a destination IP, resolving its host with the
// default resolver and storing the address.
Task<Error> resolveDstIP(ContextPtr ctx, MetadataPtr m);

// The XUDP global ID of a flow: made from its source address when it has
// one, else all zero.
std::array<uint8_t, 8> xudpGlobalID(const constant::Metadata& m);

// A proxy server's "host:port" resolved for use as a UDP peer.
Task<Result<net::Addr>> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address);
Task<Result<net::Addr>> resolveUDPAddrWithPrefer(ContextPtr ctx, std::string network, std::string address,
                                                 DNSPrefer prefer);

// The bytes of the first PEM block of text; nullopt when it holds none.
std::optional<std::vector<uint8_t>> firstPEMBlock(std::string_view text);
// The SHA-256 of der as 64 lower-case hex digits (a certificate pin).
std::string sha256Hex(const std::vector<uint8_t>& der);
// The text of a CA file, read from path as given.
Result<std::string> readCAFile(const std::string& path);
// The certificate pin of a QUIC proxy: the given fingerprint when set, else
// the SHA-256 of the first PEM block of the CA (read from caFile when set,
// else caText); empty when there is neither. A CA given is pinned, not
// trusted as a root. An unreadable file fails with "<kind> <addr> load ca
// error: ...", a CA without a PEM block with "CA cert is not PEM".
Result<std::string> pinFromCA(std::string fingerprint, const std::string& caFile, const std::string& caText,
                              std::string_view kind, std::string_view addr);

}  // namespace core::adapter::outbound
