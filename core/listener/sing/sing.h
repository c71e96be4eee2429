// The bridge between the inbound servers whose protocol runs in a library of
// ours below the listeners (the TUN stack; later the Shadowsocks and VMess
// servers) and the routing tunnel. The server calls NewConnection once per
// TCP connection, NewPacketConnection once per UDP flow and NewError for
// every error; the bridge turns each connection into a connection context on
// the tunnel's TCP queue and each datagram into a packet adapter on its UDP
// queue.
//
// NewConnection keeps the caller's task until the tunnel closes the
// connection (or drops it unclosed), so the server's per-connection task
// lives exactly as long as the tunnel uses the connection.
// NewPacketConnection keeps it while the flow's reads succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/inbound/inbound.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/socks5_addr.h"
#include "core/constant/enums.h"
#include "core/constant/inbound.h"
#include "core/constant/metadata.h"

namespace core::listener::sing {

// An address as the servers report it: an IP address or a name, with a port.
struct Socksaddr {
  IPAddr Addr;       // set for an IP address
  std::string Fqdn;  // set for a name
  uint16_t Port = 0;

  static Socksaddr FromAddrPort(const AddrPort& ap) { return {ap.Addr(), {}, ap.Port()}; }
  // An IP literal becomes an address, any other text a name.
  static Socksaddr FromHostPort(std::string_view host, uint16_t port);

  bool IsFqdn() const { return !Fqdn.empty(); }
  bool IsIP() const { return Fqdn.empty() && Addr.IsValid(); }
  bool IsValid() const { return IsFqdn() || IsIP(); }
  AddrPort AddrPortValue() const { return IsIP() ? AddrPort(Addr, Port) : AddrPort(); }
  // "1.2.3.4:53", "[::1]:53", "example.com:443"; empty when not valid.
  std::string String() const;

  friend bool operator==(const Socksaddr&, const Socksaddr&) = default;
};

// The connection metadata a server passes with each connection or flow.
struct Metadata {
  std::string Protocol;
  Socksaddr Source;
  Socksaddr Destination;
};

// Values a server puts in the call context, read by combineAdditions.
// Its per-listener additions; an empty list counts as none.
ContextPtr WithAdditions(const ContextPtr& ctx, adapter::inbound::Additions additions);
// The user a multi-user server authenticated.
ContextPtr WithUser(const ContextPtr& ctx, std::string user);

// The handler's additions, then the context's, then WithInUser for the
// context's user. Returns `base` itself when the context adds nothing; the
// handler's list is never changed.
adapter::inbound::AdditionsPtr combineAdditions(const ContextPtr& ctx, const adapter::inbound::AdditionsPtr& base);

// Whether err ends a UDP flow normally: a timeout, end of stream, a closed
// connection or pipe, a reset or broken pipe, a cancelled or expired context.
bool ShouldIgnorePacketError(const Error& err);

// The server-side metadata of a connection the tunnel already described: the
// inbound type's text, the source IP and port, and the host (else the
// destination IP) with the destination port.
Metadata ConvertMetadata(const constant::Metadata& metadata);

class ListenerHandler {
 public:
  constant::TCPQueue TcpIn;
  constant::UDPQueue UdpIn;
  constant::Type Type = constant::Type::Inner;
  adapter::inbound::AdditionsPtr Additions = std::make_shared<const adapter::inbound::Additions>();
  // Set by the TUN inbound for its stack; not read here.
  std::chrono::seconds UDPTimeout{0};

  // Hands the connection to the tunnel and returns once the tunnel has
  // closed it (or dropped it), or once the calling task is cancelled (the
  // connection is then closed). A destination that has no SOCKS form closes
  // the connection and fails.
  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) const;
  // Reads the flow's datagrams into pooled buffers and offers each to the
  // tunnel (a full queue drops it). Returns when a read fails: nil when
  // ShouldIgnorePacketError holds for the failure, else the failure. The
  // connection is closed on the way out.
  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, Metadata metadata) const;
  // Logs err as a warning naming the inbound type.
  void NewError(const ContextPtr& ctx, const Error& err) const;

  // The reserved names the bridge serves itself instead of routing them:
  // the two UDP-over-TCP names (version 1 and 2), the stream multiplexer's
  // (smux and yamux sessions) and the VMess multiplexer's (Mux.Cool, with
  // XUDP). Inner connections and flows of the multiplexers come back to
  // NewConnection and NewPacketConnection with the outer connection's
  // source; each inner UDP flow gets a flow key of its own (the XUDP global
  // id when the client sends one), so that the tunnel keeps the replies of
  // flows that share that source apart.
  bool IsSpecialFqdn(std::string_view fqdn) const;
  // Serves a special destination; "not special fqdn" for any other.
  Task<Error> ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) const;
};

// Sentinels.
extern const Error ErrNotSpecialFqdn;           // "not special fqdn"
extern const Error ErrAddressInvalid;           // "address is invalid"
extern const Error ErrWriteBackToClosedConn;    // "writeBack to closed connection"

// The most a reply datagram may carry: a packet buffer less its headroom.
inline constexpr size_t kMaxWriteBack = 16384 - 1024;

}  // namespace core::listener::sing
