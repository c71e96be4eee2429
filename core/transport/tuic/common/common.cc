#include "core/transport/tuic/common/common.h"

#include <boost/asio/dispatch.hpp>

#include <atomic>
#include <mutex>

#include "core/common/sync.h"

namespace core::transport::tuic {

const Error ErrClientClosed = Error::New("tuic: client closed");
const Error ErrTooManyOpenStreams = Error::New("tuic: too many open streams");

namespace {
// A wait for a lock that was cancelled.
const Error ErrWriteCancelled = Error::New("operation cancelled");
}  // namespace

struct QuicStreamConn::State {
  quic::StreamPtr stream;
  AsyncMutex lock;  // a write and the close take turns
  std::atomic<bool> started{false};
  Event done;
  std::mutex mu;  // guards result and hook
  Error result;
  CloseHook hook;
};

namespace {

// The close, run once, on the stream's executor.
Task<Error> CloseSteps(std::shared_ptr<QuicStreamConn::State> s) {
  // A writer stuck in flow control gives the lock up with a deadline error.
  (void)s->stream->SetWriteDeadline(std::chrono::steady_clock::now());
  AsyncMutex::Guard guard = co_await s->lock.ScopedLock();
  s->stream->CancelRead(0);
  Error err = s->stream->CloseWrite();
  guard.Release();
  CloseHook hook;
  {
    std::lock_guard lk(s->mu);
    hook = std::move(s->hook);
    s->result = err;
  }
  if (hook) hook();
  s->done.Set();
  co_return err;
}

}  // namespace

QuicStreamConn::QuicStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote, CloseHook close_hook)
    : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)), state_(std::make_shared<State>()) {
  state_->stream = stream_;
  state_->hook = std::move(close_hook);
}

std::shared_ptr<QuicStreamConn> NewQuicStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote,
                                                  CloseHook close_hook) {
  return std::make_shared<QuicStreamConn>(std::move(stream), std::move(local), std::move(remote),
                                          std::move(close_hook));
}

Task<IoResult> QuicStreamConn::Write(std::span<const uint8_t> p) {
  std::shared_ptr<State> s = state_;
  AsyncMutex::Guard guard = co_await s->lock.ScopedLock();
  if (!guard.Owns()) co_return IoResult{0, ErrWriteCancelled};
  IoResult r = co_await s->stream->Write(p);
  co_return r;
}

Error QuicStreamConn::CloseWrite() {
  // Ends the sending side once a write under way is done, like the close.
  std::shared_ptr<State> s = state_;
  SpawnFn(stream_->GetExecutor(), [s]() -> Task<void> {
    AsyncMutex::Guard guard = co_await s->lock.ScopedLock();
    (void)s->stream->CloseWrite();  // a stream already ended has nothing to end
  });
  return Error();
}

Task<Error> QuicStreamConn::AsyncClose() {
  std::shared_ptr<State> s = state_;
  if (!s->started.exchange(true)) {
    Error err = co_await CloseSteps(s);
    co_return err;
  }
  co_await s->done.Wait();
  std::lock_guard lk(s->mu);
  co_return s->result;
}

Error QuicStreamConn::Close() {
  std::shared_ptr<State> s = state_;
  if (s->started.exchange(true)) {
    if (!s->done.IsSet()) return Error();  // under way on another task
    std::lock_guard lk(s->mu);
    return s->result;
  }
  SpawnFn(stream_->GetExecutor(), [s]() -> Task<void> { (void)co_await CloseSteps(s); });
  return Error();
}

}  // namespace core::transport::tuic
