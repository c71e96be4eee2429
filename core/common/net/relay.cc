#include "core/common/net/relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/sync.h"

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
// A pass over a plain socket found nothing more to read for now.
const Error ErrDrained = Error::New("relay: source drained");

// Reads a plain socket without waiting into a buffer taken just for it,
// until it has nothing (ErrDrained), ends or fails. The caller waits for
// input between passes: an idle direction then holds no buffer and not this
// frame. A busy one pays one recv per chunk, as a Read would.
Task<Error> SocketPass(Conn& r, Conn& w, const ByteCounters& count, bool watch_w) {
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
    co_return ErrDrained;
  }
}

// One chunk from a layer that has input: read, write, count.
Task<Error> LayerChunk(Conn& r, Conn& w, const ByteCounters& count) {
  // From the calling thread's pool cache: no heap allocation per read.
  pool::Buffer b = pool::Buffer::New(pool::kRelayBufferSize, w.FrontHeadroom());
  Error rerr = co_await r.ReadBuffer(b);
  if (!b.IsEmpty()) {
    const size_t n = b.Len();
    Error werr = co_await w.WriteBuffer(std::move(b));
    if (werr) co_return werr;
    count.Add(n);
  }
  co_return rerr;
}

// Writes what r's layers have buffered and steps past every layer that may
// be bypassed, writer first: cached bytes written through a transparent
// layer that counts (a tracker) would be counted there and in count.
Task<Error> Innermost(ConnPtr& r, ConnPtr& w, const ByteCounters& count) {
  for (;;) {
    ConnPtr up = w->WriterReplaceable() ? w->Upstream() : nullptr;
    if (!up) break;
    w = std::move(up);
  }
  for (;;) {
    for (;;) {
      pool::Buffer cached = r->ReadCached();
      if (!cached) break;
      const size_t n = cached.Len();
      Error e = co_await w->WriteBuffer(std::move(cached));
      if (e) co_return e;
      count.Add(n);
    }
    ConnPtr up = r->ReaderReplaceable() ? r->Upstream() : nullptr;
    if (!up) break;
    r = std::move(up);
  }
  co_return Error();
}

// After a relay direction: the end of its copy passed on to dst. A clean
// end half-closes dst where it can, so the peer sees EOF while the other
// direction goes on (a failed half-close ends that direction with an error
// of its own); anything else closes dst, which ends the other direction too.
Error PassEnd(Error err, const ConnPtr& dst) {
  if (dst == nullptr) return err;
  if (err.Is(ErrEOF) && dst->SupportsCloseWrite()) {
    (void)dst->CloseWrite();
  } else {
    (void)dst->Close();
  }
  return err;
}

// What a pass over the current ends leaves the copy loop to do.
enum class Next : uint8_t {
  kWaitNative,    // wait until the source socket is readable, then pass again
  kWaitReadable,  // wait until the source layer has input, then pass again
  kDone,          // the copy ended with the pass's error
};

// The copy state between passes: the innermost ends and how bytes move
// between them. Kept in the loop's frame; a pass works on it.
struct CopyState {
  ConnPtr r, w;
  CopyOptions options;
  enum class Mode : uint8_t { kFind, kSplice, kSocket, kLayer } mode = Mode::kFind;
  bool watch_r = false, watch_w = false;
};

// Moves what is there to move now. Never waits for input: that is the
// loop's, so that this frame is gone while the source is idle.
Task<Next> Pass(CopyState& s, Error& err) {
  using Mode = CopyState::Mode;
  for (;;) {
    switch (s.mode) {
      case Mode::kFind:
        // Runs again whenever a layer that said it might turns replaceable.
        if ((err = co_await Innermost(s.r, s.w, s.options.count))) co_return Next::kDone;
        s.watch_r = s.r->ReaderPossiblyReplaceable();
        s.watch_w = s.w->WriterPossiblyReplaceable();
        if (s.options.splice && s.r->NativeHandle() >= 0 && s.w->NativeHandle() >= 0) {
          s.mode = Mode::kSplice;
        } else {
          s.mode = s.r->NativeHandle() >= 0 ? Mode::kSocket : Mode::kLayer;
        }
        // Idle: wait for input holding no pipe and no buffer.
        co_return s.mode == Mode::kLayer ? Next::kWaitReadable : Next::kWaitNative;
      case Mode::kSplice: {
        detail::SpliceOutcome out = co_await detail::SpliceCopy(*s.r, *s.w, s.options.count);
        if (!out.used) {
          // No pipe could be made: nothing is in flight, copy another way.
          s.mode = Mode::kSocket;
          continue;
        }
        if (out.drained) co_return Next::kWaitNative;
        err = std::move(out.err);
        co_return Next::kDone;
      }
      case Mode::kSocket:
        err = co_await SocketPass(*s.r, *s.w, s.options.count, s.watch_w);
        if (err == ErrDrained) co_return Next::kWaitNative;
        if (err == ErrSwitched) {
          s.mode = Mode::kFind;
          continue;
        }
        co_return Next::kDone;
      case Mode::kLayer:
        if ((err = co_await LayerChunk(*s.r, *s.w, s.options.count))) co_return Next::kDone;
        if ((s.watch_r && s.r->ReaderReplaceable()) || (s.watch_w && s.w->WriterReplaceable())) {
          s.mode = Mode::kFind;
          continue;
        }
        co_return Next::kWaitReadable;
    }
  }
}

// The copy loop; a relay direction passes its end on to `end` (the
// original destination), a plain Copy gives null. The copy's end goes to
// *out when given. Its frame and the wait below it are all that an idle
// direction holds: every pass that moves bytes runs in a frame of its own.
Task<void> CopyLoop(ConnPtr r, ConnPtr w, CopyOptions options, ConnPtr end, Error* out) {
  CopyState s{std::move(r), std::move(w), options};
  Error err;
  for (;;) {
    const Next next = co_await Pass(s, err);
    if (next == Next::kDone) break;
    // Not a conditional expression: g++ 12 destroys the result of the
    // co_await in the branch not taken.
    if (next == Next::kWaitNative) {
      err = co_await s.r->WaitNative(WaitKind::kRead);
    } else {
      err = co_await s.r->WaitReadable();
    }
    if (err) break;
  }
  err = PassEnd(std::move(err), end);
  if (out != nullptr) *out = std::move(err);
}

bool IsCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Task<Error> Copy(ConnPtr src, ConnPtr dst, CopyOptions options) {
  Error err;
  co_await CopyLoop(std::move(src), std::move(dst), options, nullptr, &err);
  co_return err;
}

// The download runs in a coroutine of its own, the upload in this one; the
// relay ends once both have. An idle relay holds two direction frames, each
// waiting on its socket, and the small join state below.
Task<void> Relay(ConnPtr left, ConnPtr right, RelayOptions options) {
  struct Join {
    Event ended;
    asio::cancellation_signal cancel;  // the download's; emitted only before it ended
    bool done = false;
    std::exception_ptr thrown;
  };
  // In this frame: the download's completion runs on this executor, and
  // this relay waits for it before it returns.
  Join joined;
  Join* const join = &joined;
  const Executor ex = co_await asio::this_coro::executor;
  // Joined below before this returns: it belongs to the caller's task.
  asio::co_spawn(ex, CopyLoop(right, left, CopyOptions{options.splice, options.to_left}, left, nullptr),
                 asio::bind_cancellation_slot(join->cancel.slot(), [join](std::exception_ptr e) {
                   join->done = true;
                   join->thrown = std::move(e);
                   join->ended.Set();
                 }));
  // The upload's copy loop, written out here rather than awaited: an idle
  // relay then holds one frame less.
  std::exception_ptr thrown;
  try {
    CopyState s{left, right, CopyOptions{options.splice, options.to_right}};
    Error err;
    for (;;) {
      const Next next = co_await Pass(s, err);
      if (next == Next::kDone) break;
      if (next == Next::kWaitNative) {
        err = co_await s.r->WaitNative(WaitKind::kRead);
      } else {
        err = co_await s.r->WaitReadable();
      }
      if (err) break;
    }
    (void)PassEnd(std::move(err), right);
  } catch (...) {
    thrown = std::current_exception();
  }
  for (;;) {
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (cancelled || thrown) {
      // The caller gave up on the relay: end the download too.
      (void)left->Close();
      (void)right->Close();
      if (!join->done) join->cancel.emit(asio::cancellation_type::terminal);
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (co_await join->ended.Wait()) break;
    // Our wait was cancelled: close and wait again, the download ends soon.
  }
  // Both directions are done: a failing close has nobody left to tell.
  (void)left->Close();
  (void)right->Close();
  if (!thrown) thrown = join->thrown;
  if (thrown && !IsCancellation(thrown)) std::rethrow_exception(thrown);
}

}  // namespace core::net
