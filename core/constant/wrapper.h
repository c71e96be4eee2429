// The forwarding wrapper bases (net/wrapper.h) for proxied connections: a
// proxied connection over another one (the statistics tracker, the group's
// first-write callback) or over a plain one (the adapter's outbound
// connection). Compiled once, in wrapper.cc.
#pragma once

#include "core/common/net/wrapper.h"
#include "core/constant/adapters.h"

namespace core::net {

extern template class WrapperConnOf<constant::Conn>;
extern template class WrapperConnOf<constant::Conn, net::Conn>;
extern template class WrapperPacketConnOf<constant::PacketConn>;
extern template class WrapperPacketConnOf<constant::PacketConn, net::PacketConn>;

}  // namespace core::net
