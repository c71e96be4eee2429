#include "core/listener/tproxy/tproxy.h"

namespace core::listener::tproxy {

const Error ErrNotSupported = Error::New("not supported on current platform");

Error New(const adapter::inbound::ListenAddress& addr, constant::TCPQueue, adapter::inbound::Additions) {
  net::AcceptorOptions plain;  // no Fast Open
  Result<std::vector<asio::ip::tcp::acceptor>> bound = adapter::inbound::BindAll(addr, plain);
  if (!bound.ok()) return bound.error();
  return ErrNotSupported;  // the sockets close as bound goes
}

Error NewUDP(const adapter::inbound::ListenAddress& addr, constant::UDPQueue, constant::NatTablePtr,
             adapter::inbound::Additions) {
  Result<std::vector<net::PacketConnPtr>> bound = adapter::inbound::ListenPacketAll(addr);
  if (!bound.ok()) return bound.error();
  return ErrNotSupported;  // never read: the sockets close as bound goes
}

}  // namespace core::listener::tproxy
