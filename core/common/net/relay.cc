#include "core/common/net/relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace core::net {

ByteCounters::ByteCounters(std::initializer_list<std::atomic<int64_t>*> counters) {
  if (counters.size() > kMax) throw std::invalid_argument("ByteCounters: too many counters");
  size_t i = 0;
  for (std::atomic<int64_t>* c : counters) {
    if (c == nullptr) throw std::invalid_argument("ByteCounters: null counter");
    c_[i++] = c;
  }
}

namespace {

// Ends a copy loop whose destination (or source) has become replaceable,
// so that Copy looks for the innermost ends again.
const Error ErrSwitched = Error::New("relay: a layer became replaceable");

// A plain socket read without waiting into a buffer taken just for it; when
// the socket has nothing the buffer goes back before the wait, so an idle
// direction holds none. A busy one pays one recv per chunk, as a Read would.
Task<Error> CopyFromSocket(Conn& r, Conn& w, const ByteCounters& count, bool watch_w) {
  const size_t headroom = w.FrontHeadroom();
  for (;;) {
    // Fetched before each call: after Close it is -1, so a number reused
    // by another socket is never read.
    const int fd = r.NativeHandle();
    if (fd < 0) co_return ErrClosed;
    pool::Buffer b = pool::Buffer::New(pool::kRelayBufferSize, headroom);
    const std::span<uint8_t> room = b.FreeBytes();
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      b.Extend(static_cast<size_t>(n));
      Error werr = co_await w.WriteBuffer(std::move(b));
      if (werr) co_return werr;
      count.Add(static_cast<size_t>(n));
      if (watch_w && w.WriterReplaceable()) co_return ErrSwitched;
      continue;
    }
    if (n == 0) co_return ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Error::FromCode(std::error_code(errno, std::generic_category()));
    }
    b.Release();
    Error e = co_await r.WaitNative(WaitKind::kRead);
    if (e) co_return e;
  }
}

}  // namespace

Task<Error> Copy(ConnPtr src, ConnPtr dst, CopyOptions options) {
  ConnPtr r = src;
  ConnPtr w = dst;
  // Runs again whenever a layer that said it might turns replaceable.
  for (;;) {
    // The writer first: cached bytes written through a transparent layer
    // that counts (a tracker) would be counted there and in options.count.
    for (;;) {
      ConnPtr up = w->WriterReplaceable() ? w->Upstream() : nullptr;
      if (!up) break;
      w = std::move(up);
    }
    // Bytes a layer has buffered go first; then the layer may be bypassed.
    for (;;) {
      for (;;) {
        pool::Buffer cached = r->ReadCached();
        if (!cached) break;
        const size_t n = cached.Len();
        Error e = co_await w->WriteBuffer(std::move(cached));
        if (e) co_return e;
        options.count.Add(n);
      }
      ConnPtr up = r->ReaderReplaceable() ? r->Upstream() : nullptr;
      if (!up) break;
      r = std::move(up);
    }
    const bool watch_r = r->ReaderPossiblyReplaceable();
    const bool watch_w = w->WriterPossiblyReplaceable();

    if (options.splice && r->NativeHandle() >= 0 && w->NativeHandle() >= 0) {
      detail::SpliceOutcome out = co_await detail::SpliceCopy(*r, *w, options.count);
      if (out.used) co_return out.err;
    }
    if (r->NativeHandle() >= 0) {
      Error e = co_await CopyFromSocket(*r, *w, options.count, watch_w);
      if (e == ErrSwitched) continue;
      co_return e;
    }

    const size_t headroom = w->FrontHeadroom();
    bool switched = false;
    while (!switched) {
      // Wait for input first: an idle layer then holds no buffer of ours.
      Error werr = co_await r->WaitReadable();
      if (werr) co_return werr;
      // From the calling thread's pool cache: no heap allocation per read.
      pool::Buffer b = pool::Buffer::New(pool::kRelayBufferSize, headroom);
      Error rerr = co_await r->ReadBuffer(b);
      if (!b.IsEmpty()) {
        const size_t n = b.Len();
        werr = co_await w->WriteBuffer(std::move(b));
        if (werr) co_return werr;
        options.count.Add(n);
      }
      if (rerr) co_return rerr;
      switched = (watch_r && r->ReaderReplaceable()) || (watch_w && w->WriterReplaceable());
    }
  }
}

namespace {

Task<void> Direction(ConnPtr src, ConnPtr dst, CopyOptions options) {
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
  const CopyOptions to_right{options.splice, options.to_right};
  const CopyOptions to_left{options.splice, options.to_left};
  co_await (Direction(left, right, to_right) && Direction(right, left, to_left));
  // Both directions are done: a failing close has nobody left to tell.
  (void)left->Close();
  (void)right->Close();
}

}  // namespace core::net
