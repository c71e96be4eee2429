/*
 * Adapts a packet connection to the stream interface by dropping the sender of each datagram and
 * substituting a placeholder when no valid local address is reported.
 */
#include "core/common/net/bind_packet_conn.h"

namespace core::net {

Task<IoResult> BindPacketConn::Read(std::span<uint8_t> p) {
  PacketResult r = co_await pc_->ReadFrom(p);
  co_return IoResult{r.n, std::move(r.err)};
}

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.IsValid()) return a;
  return Addr::Udp(AddrPort(IPAddr::V4(0, 0, 0, 0), 0));
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, Addr remote) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(remote));
}

}  // namespace core::net
