/*
 * Compiles the forwarding members once for the plain Conn and PacketConn pairs, matching the
 * extern templates in wrapper.h, and passes StreamPacketConn's control calls straight to its
 * stream, which must not be null.
 */
#include "core/common/net/wrapper.h"

#include "core/common/net/wrapper_impl.h"

namespace core::net {

template class WrapperConnOf<Conn>;
template class WrapperPacketConnOf<PacketConn>;

Error StreamPacketConn::Close() { return stream_->Close(); }
Error StreamPacketConn::SetReadDeadline(Deadline t) { return stream_->SetReadDeadline(t); }
Error StreamPacketConn::SetWriteDeadline(Deadline t) { return stream_->SetWriteDeadline(t); }
Addr StreamPacketConn::LocalAddr() const { return stream_->LocalAddr(); }
Executor StreamPacketConn::GetExecutor() const { return stream_->GetExecutor(); }

}  // namespace core::net
