/*
 * Supplies the fallback answers for operations an adapter may leave out, and two dial helpers that
 * put a time limit on the adapter's own dial. The fallbacks return ErrNotSupport, false or null
 * and use none of their arguments.
 */
#include "core/constant/adapters.h"

namespace core::constant {

Task<Result<ConnPtr>> ProxyAdapter::DialContextWithDialer(ContextPtr, DialerPtr, MetadataPtr) {
  co_return ErrNotSupport;
}

Task<Result<PacketConnPtr>> ProxyAdapter::ListenPacketWithDialer(ContextPtr, DialerPtr, MetadataPtr) {
  co_return ErrNotSupport;
}

Task<Result<net::ConnPtr>> ProxyAdapter::StreamConnContext(ContextPtr, net::ConnPtr, MetadataPtr) {
  co_return ErrNotSupport;
}

bool ProxyAdapter::IsL3Protocol(const Metadata&) const { return false; }

ProxyPtr ProxyAdapter::Unwrap(const Metadata&, bool) { return nullptr; }

Task<Result<ConnPtr>> Proxy::Dial(MetadataPtr metadata) {
  std::pair<ContextPtr, CancelFunc> timeout = WithTimeout(Context::Background(), kProxyDialTimeout);
  ContextPtr ctx = std::move(timeout.first);
  CancelFunc cancel = std::move(timeout.second);
  Result<ConnPtr> r = co_await DialContext(ctx, std::move(metadata), {});
  // Runs after success and failure alike, to release the timeout early. The returned connection is
  // unaffected, since the context bounds only the dial.
  cancel();
  co_return r;
}

Task<Result<PacketConnPtr>> Proxy::DialUDP(MetadataPtr metadata) {
  std::pair<ContextPtr, CancelFunc> timeout = WithTimeout(Context::Background(), kProxyDialTimeout);
  ContextPtr ctx = std::move(timeout.first);
  CancelFunc cancel = std::move(timeout.second);
  Result<PacketConnPtr> r = co_await ListenPacketContext(ctx, std::move(metadata), {});
  cancel();
  co_return r;
}

}  // namespace core::constant
