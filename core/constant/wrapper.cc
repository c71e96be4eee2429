/*
 * Explicitly instantiates the connection wrappers, providing the definitions that the header's
 * extern template declarations promise to other translation units.
 */
#include "core/constant/wrapper.h"

#include "core/common/net/wrapper_impl.h"

namespace core::net {

template class WrapperConnOf<constant::Conn>;
template class WrapperConnOf<constant::Conn, net::Conn>;
template class WrapperPacketConnOf<constant::PacketConn>;
template class WrapperPacketConnOf<constant::PacketConn, net::PacketConn>;

}  // namespace core::net
