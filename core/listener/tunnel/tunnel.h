// Fixed-target forwarders: everything that arrives on a local port goes to
// one target address, optionally through one named proxy. The TCP forwarder
// hands each accepted connection to the tunnel as a connection to the target;
// the UDP forwarder hands each datagram over as a datagram to the target and
// sends the replies back to its sender unchanged. Nothing is read from the
// client to learn the destination.
//
// A forwarder made without additions stamps no inbound name on what it hands
// over; the proxy name becomes the special proxy of every connection and
// datagram (empty: the rules decide).
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/socks5_addr.h"
#include "core/constant/inbound.h"

namespace core::listener::tunnel {

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr (with the process's Fast Open setting) and hands every
  // connection to tcpIn. A listen error is returned as it came; a target
  // that is not host:port fails with "invalid target address TARGET", its
  // socket closed again.
  static Result<std::unique_ptr<Listener>> New(adapter::inbound::ListenAddress addr, const std::string& target,
                                               std::string proxy, constant::TCPQueue tcpIn,
                                               adapter::inbound::Additions additions = {});
};

class PacketConn : public adapter::inbound::PacketListener {
 public:
  // The same over UDP: each datagram is offered to udpIn, and dropped when
  // the queue is full.
  static Result<std::unique_ptr<PacketConn>> NewUDP(adapter::inbound::ListenAddress addr, const std::string& target,
                                                    std::string proxy, constant::UDPQueue udpIn,
                                                    adapter::inbound::Additions additions = {});
};

// --- the steps, exposed for their tests ---

// One accepted connection: keep-alive on, a context to target with the
// additions and the special proxy, onto tcpIn (waiting while it is full).
Task<void> handleTCP(net::ConnPtr conn, transport::socks5::Addr target, std::string proxy, constant::TCPQueue tcpIn,
                     adapter::inbound::AdditionsPtr additions);
// One datagram (the buffer it was read into and its sender) as a packet
// adapter to target; replies go from pc to the sender.
constant::PacketAdapterPtr handleUDP(const net::PacketConnPtr& pc, net::WaitReadResult& r,
                                     const transport::socks5::Addr& target, const std::string& proxy,
                                     const adapter::inbound::Additions& additions);

}  // namespace core::listener::tunnel
