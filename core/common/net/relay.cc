#include "core/common/net/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace core::net {

Task<Error> Copy(ConnPtr src, ConnPtr dst, RelayOptions options) {
  // Bytes a layer has buffered go first; then the layer may be bypassed.
  ConnPtr r = src;
  for (;;) {
    for (;;) {
      pool::Buffer cached = r->ReadCached();
      if (!cached) break;
      Error e = co_await dst->WriteBuffer(std::move(cached));
      if (e) co_return e;
    }
    ConnPtr up = r->ReaderReplaceable() ? r->Upstream() : nullptr;
    if (!up) break;
    r = std::move(up);
  }
  ConnPtr w = dst;
  for (;;) {
    ConnPtr up = w->WriterReplaceable() ? w->Upstream() : nullptr;
    if (!up) break;
    w = std::move(up);
  }

  if (options.splice && r->NativeHandle() >= 0 && w->NativeHandle() >= 0) {
    detail::SpliceOutcome out = co_await detail::SpliceCopy(*r, *w);
    if (out.used) co_return out.err;
  }

  const size_t headroom = w->FrontHeadroom();
  for (;;) {
    // From the calling thread's pool cache: no heap allocation per read.
    pool::Buffer b = pool::Buffer::New(pool::kRelayBufferSize, headroom);
    Error rerr = co_await r->ReadBuffer(b);
    if (!b.IsEmpty()) {
      Error werr = co_await w->WriteBuffer(std::move(b));
      if (werr) co_return werr;
    }
    if (rerr) co_return rerr;
  }
}

namespace {

Task<void> Direction(ConnPtr src, ConnPtr dst, RelayOptions options) {
  Error err = co_await Copy(src, dst, options);
  if (err.Is(ErrEOF) && dst->SupportsCloseWrite()) {
    // The peer sees EOF; the other direction goes on. A failed half-close
    // ends that direction with an error of its own.
    (void)dst->CloseWrite();
  } else {
    (void)dst->Close();  // this direction already failed; the close ends the other
  }
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right, RelayOptions options) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Direction(left, right, options) && Direction(right, left, options));
  // Both directions are done: a failing close has nobody left to tell.
  (void)left->Close();
  (void)right->Close();
}

}  // namespace core::net
