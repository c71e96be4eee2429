// The proxy dialer: a Dialer whose connections go through an outbound proxy
// instead of straight to the network. Adapters use it to reach their own
// server through another named proxy (`dialer-proxy`), and the multiplexing
// wrapper to open its connections through the adapter it wraps. Connections
// made this way may be listed in the statistics as core-internal
// connections; they never count in the process totals.
//
// A proxy dialer holds no mutable state: any number of dials may run at once,
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/common/net/dialer.h"
#include "core/constant/adapters.h"
#include "core/tunnel/statistic/manager.h"

namespace core::proxydialer {

class proxyDialer final : public net::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr proxy, constant::DialerPtr dialer, bool statistic,
              tunnel::statistic::Manager* manager);

  // A stream to address ("host:port") through the proxy. A network that
  // contains "udp" gives a stream bound to a datagram association of the
  // proxy (writes go to the address, reads take its datagrams); a host name
  // is resolved first.
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // A datagram association of the proxy towards rAddrPort; network and
  // address are not used.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

 private:
  Task<Result<constant::PacketConnPtr>> listenPacket(ContextPtr ctx, constant::MetadataPtr metadata);

  const constant::ProxyAdapterPtr proxy_;
  const constant::DialerPtr dialer_;
  const bool statistic_;
  tunnel::statistic::Manager* const manager_;
};

// A dialer through proxy, whose own sockets dialer opens. With statistic, its
// connections are listed in manager (null: the process's manager).
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, constant::DialerPtr dialer, bool statistic,
                        tunnel::statistic::Manager* manager = nullptr);

// New with the proxy named proxyName in the tunnel's current proxy table and
// statistics on; "proxyName[<name>] not found" when there is none. Looked up
// anew on every call.
Result<constant::DialerPtr> NewByName(const std::string& proxyName, constant::DialerPtr dialer);

}  // namespace core::proxydialer
