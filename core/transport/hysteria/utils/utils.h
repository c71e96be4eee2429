// What the Hysteria client borrows from its adapter: a dialer that resolves
// the server and opens the UDP sockets, and the host-and-port splitting its
// requests use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"

namespace core::transport::hysteria::utils {

// Lent to the client for one dial; consulted only when the client has to
// (re)connect. A port-hopping connection keeps the dialer of the dial that
// made it and opens every later socket through it.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context the QUIC handshake runs under.
  virtual ContextPtr Context() = 0;
  // One unconnected UDP socket for talking to remote (the server), opened on
  // the calling coroutine's executor.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(net::Addr remote) = 0;
  // The server "host:port" resolved into a UDP address with the same port.
  virtual Task<Result<net::Addr>> RemoteAddr(std::string address) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6) and reads the port as a decimal
// number from 0 to 65535; the splitting or number error is returned as it is.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace core::transport::hysteria::utils
