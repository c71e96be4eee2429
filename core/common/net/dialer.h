// Opens sockets for an adapter: the plain dialer (component/dialer), or a
// proxy dialer that tunnels through another proxy. The core interfaces name
// it constant::Dialer; it lives here so that the plain dialer, which sits
// below them, can implement it. Callable from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace core::net {

class Dialer {
 public:
  virtual ~Dialer() = default;

  // A stream connection to address ("host:port") over network ("tcp",
  // "tcp4", "tcp6", "udp", ...).
  virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  // A packet connection listening on address (may be empty). rAddrPort is the
  // peer the socket will talk to: the plain dialer skips interface binding
  // when it is a loopback address; a proxy dialer opens its UDP association
  // through its proxy towards it.
  virtual Task<Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                   AddrPort rAddrPort) = 0;
};

}  // namespace core::net
