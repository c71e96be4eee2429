#include <chrono>

#include "core/common/runtime.h"
#include "core/log/log.h"
#include "core/transport/snell/snell.h"

namespace core::transport::snell {

namespace {

using namespace std::chrono_literals;

// How long the end marker may take on its way out before the stream is
// closed instead of pooled.
constexpr auto kEndWriteTimeout = 5s;
constexpr int64_t kMaxIdleMs = 15000;
constexpr size_t kMaxIdle = 10;

// Clears a flag of the stream's executor when a read or write ends.
class Busy {
 public:
  explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
  ~Busy() { flag_ = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool& flag_;
};

}  // namespace

std::shared_ptr<Pool> NewPool(pool::Factory<SnellPtr> factory, TimeSourcePtr clock) {
  std::vector<pool::Option<SnellPtr>> options = {
      pool::WithAge<SnellPtr>(kMaxIdleMs),
      pool::WithSize<SnellPtr>(kMaxIdle),
      pool::WithEvict<SnellPtr>([](SnellPtr s) { (void)s->Close(); }),  // nothing to tell anyone
  };
  if (clock) options.push_back(pool::WithTimeSource<SnellPtr>(std::move(clock)));
  return std::make_shared<Pool>(pool::New<SnellPtr>(std::move(factory), options));
}

Task<Result<net::ConnPtr>> Pool::GetContext(ContextPtr ctx) {
  Task<Result<SnellPtr>> get = pool_->GetContext(std::move(ctx));
  Result<SnellPtr> s = co_await std::move(get);
  if (!s.ok()) co_return s.error();
  co_return net::ConnPtr(std::make_shared<PoolConn>(std::move(*s), weak_from_this()));
}

Task<void> Pool::Put(SnellPtr snell) {
  (void)snell->SetWriteDeadline(std::chrono::steady_clock::now() + kEndWriteTimeout);
  Error err = co_await HalfClose(*snell);
  (void)snell->SetWriteDeadline({});
  if (err) {
    (void)snell->Close();  // not reusable; the failed write is the reason
    co_return;
  }
  pool_->Put(std::move(snell));
}

// Reads of a request. On a reused stream, the rest of the previous
// request's answer and its end marker (an empty chunk) come first: they are
// dropped. After the reply, the server's end marker ends this request's
// answer (ErrEOF).
Task<IoResult> PoolConn::readOnce(std::span<uint8_t> p) {
  while (snell_->previousOpen_) {
    IoResult r = co_await snell_->aead_->Read(p);
    if (r.err.Is(shadowaead::ErrZeroChunk)) {
      snell_->previousOpen_ = false;
    } else if (r.err) {
      co_return IoResult{0, r.err};
    }
  }
  const bool had_reply = snell_->Reply();
  IoResult r = co_await snell_->Read(p);
  if (r.err.Is(shadowaead::ErrZeroChunk)) {
    if (!had_reply && !snell_->Reply()) {
      // An end marker where the reply was expected: the previous request's
      // on a reused stream. Read once more.
      IoResult again = co_await snell_->Read(p);
      if (!again.err.Is(shadowaead::ErrZeroChunk) || !snell_->Reply()) co_return again;
    }
    endSeen_ = true;
    co_return IoResult{0, ErrEOF};
  }
  co_return r;
}

Task<IoResult> PoolConn::Read(std::span<uint8_t> p) {
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  if (endSeen_) co_return IoResult{0, ErrEOF};
  started_ = true;
  Busy busy(reading_);
  IoResult r = co_await readOnce(p);
  if (r.err && !(r.err.Is(ErrEOF) && endSeen_)) broken_ = true;
  co_return r;
}

Task<IoResult> PoolConn::Write(std::span<const uint8_t> p) {
  if (closed_.load() || endRequested_) co_return IoResult{0, ErrClosed};
  if (p.empty()) co_return IoResult{};  // an empty chunk would end the request
  started_ = true;
  Busy busy(writing_);
  AsyncMutex::Guard g;
  if (wmu_.TryLock()) {
    g = AsyncMutex::Guard(&wmu_);
  } else {
    g = co_await wmu_.ScopedLock();
    if (!g.Owns()) co_return IoResult{0, ErrContextCanceled};
  }
  if (closed_.load() || endRequested_) co_return IoResult{0, ErrClosed};
  IoResult r = co_await snell_->Write(p);
  if (r.err) broken_ = true;
  co_return r;
}

Task<Error> PoolConn::endRequest() {
  if (endSent_ || broken_) co_return Error();
  (void)snell_->SetWriteDeadline(std::chrono::steady_clock::now() + kEndWriteTimeout);
  IoResult r = co_await snell_->aead_->Write({});
  (void)snell_->SetWriteDeadline({});
  endSent_ = true;
  if (r.err) broken_ = true;
  co_return r.err;
}

Error PoolConn::CloseWrite() {
  if (closed_.load()) return Error();
  // The end marker goes after a write under way, which CloseWrite cannot
  // wait for: a task of its own sends it.
  SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> {
    if (self->endRequested_) co_return;
    self->endRequested_ = true;
    if (!self->started_) co_return;  // no request to end
    AsyncMutex::Guard g = co_await self->wmu_.ScopedLock();
    if (!g.Owns()) co_return;
    Error err = co_await self->endRequest();
    if (err) log::Debugln("[Snell] failed to end the request: {}", err.Message());
  });
  return Error();
}

// Back to the pool when the stream is between requests (no read or write
// under way, nothing failed); closed otherwise.
Task<void> PoolConn::finish() {
  std::shared_ptr<Pool> pool = pool_.lock();
  bool reuse = pool != nullptr && !reading_ && !writing_ && !broken_;
  AsyncMutex::Guard g;
  if (reuse) {
    g = co_await wmu_.ScopedLock();  // an end marker that CloseWrite started goes first
    reuse = g.Owns() && !broken_;
  }
  if (!reuse) {
    (void)snell_->Close();  // a failed or aborted request: its error went to the reader or writer
    co_return;
  }
  (void)snell_->SetReadDeadline({});
  if (!started_) {
    pool->pool_->Put(snell_);  // still between requests: nothing to end
    co_return;
  }
  snell_->previousOpen_ = !endSeen_;
  if (!endSent_) {
    co_await pool->Put(snell_);
    co_return;
  }
  snell_->reply_ = false;
  snell_->replyDecoder_ = ReplyDecoder();
  pool->pool_->Put(snell_);
}

Error PoolConn::Close() {
  if (closed_.exchange(true)) return Error();
  SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> { co_await self->finish(); });
  return Error();
}

Task<Error> PoolConn::AsyncClose() {
  if (closed_.exchange(true)) co_return Error();
  co_await finish();
  co_return Error();
}

}  // namespace core::transport::snell
