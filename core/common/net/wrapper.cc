#include "core/common/net/wrapper.h"

namespace core::net {

template class WrapperConnOf<Conn>;
template class WrapperPacketConnOf<PacketConn>;

}  // namespace core::net
