/*
 * Runs the client side of HTTP/2 over one connection, with nghttp2 keeping the protocol state.
 * RoundTrip posts a request to the connection's executor, where Submit hands it to nghttp2 and
 * registers the stream; the shim's callbacks then move response headers, data and closes into that
 * stream and wake whoever waits on it. Request bodies go the other way, through BodyPipe's ring.
 * Pipe and stream fields shared with callers sit behind their own mutexes, and work on the session
 * is posted to the executor. ClientConn::Fail passes the cause of a lost connection to each open
 * stream.
 */
#include "core/common/net/http2/client.h"

#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "core/common/net/http2/h2_internal.h"

namespace core::net::http2 {

const Error ErrClientConnUnusable = Error::New("http2: client conn not usable");
const Error ErrConnectionLost = Error::New("http2: client connection lost");
const Error ErrHealthCheck = Error::NewTimeout("http2: client connection lost: health check timed out");
const Error ErrRefusedStream = Error::New("http2: stream refused by the server");

using internal::H2Error;
using internal::Nv;

namespace {

const Error ErrPipeClosed = Error::New("http2: write to a closed request body");
const Error ErrIdleClosed = Error::New("http2: idle connection closed");
const Error ErrConnClosed = Error::New("http2: client connection closed");

// Wraps a connection-level cause so that it stays visible (timeouts too).
Error Lost(const Error& cause) {
  // A cause that already carries one of these errors is not wrapped a second time.
  if (cause.Is(ErrConnectionLost) || cause.Is(ErrClientConnUnusable)) return cause;
  return Error::WrapAll("%w: %w", {ErrConnectionLost, cause});
}

// ":status" as a number; 0 when it is not three digits.
int ParseStatus(std::string_view v) {
  if (v.size() != 3) return 0;
  int code = 0;
  // "204" goes 2, 20, 204.
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

// --- BodyPipe ---

Task<Error> BodyPipe::Write(std::span<const uint8_t> p) {
  // Copies p in pieces as the ring gets room, so a body larger than the capacity passes through
  // while the other side drains it. When this returns an error, a first part of p may already be
  // in the ring.
  size_t off = 0;
  while (off < p.size()) {
    auto ready = [this] { return aborted_ || closed_ || size_ < capacity_; };
    bool room;
    {
      std::lock_guard lk(mu_);
      room = ready();
    }
    if (!room) {  // waits only when the pipe is full
      bool woke = co_await writers_.Wait(mu_, ready);
      if (!woke) co_return ErrContextCanceled;
    }
    std::shared_ptr<const std::function<void()>> notify;
    {
      // The lock was free since the check above, so the state is tested again. Another writer may
      // have taken the room; n is then 0 and the loop waits once more.
      std::lock_guard lk(mu_);
      if (aborted_) co_return aborted_;
      if (closed_) co_return ErrPipeClosed;
      const size_t n = std::min(capacity_ - size_, p.size() - off);
      if (ring_.empty()) ring_.resize(capacity_);  // at the first write: a pipe never written holds nothing
      // Into the ring behind the held bytes, wrapping at its end.
      const size_t tail = (head_ + size_) % capacity_;
      // With capacity_ 8, head_ 6, size_ 1 and n 4, tail is 7: one byte goes into the last slot
      // and three to the front.
      const size_t first = std::min(n, capacity_ - tail);
      std::copy_n(p.begin() + off, first, ring_.begin() + tail);
      std::copy_n(p.begin() + off + first, n - first, ring_.begin());
      size_ += n;
      off += n;
      notify = on_data_;
    }
    // Called without the lock, so the callback may come back into the pipe. The copied pointer
    // keeps it alive even if Abort clears on_data_ meanwhile.
    if (notify && *notify) (*notify)();
  }
  co_return Error{};
}

// Ends the body but leaves the held bytes to be taken first; a set err is then reported instead of
// eof. Only the first call counts.
void BodyPipe::CloseWrite(Error err) {
  std::shared_ptr<const std::function<void()>> notify;
  {
    // Declared before the lock guard and so destroyed after it: what TakeAll collects is let go
    // once the mutex is free.
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = err;
    notify = on_data_;
    writers_.TakeAll(wake);
  }
  if (notify && *notify) (*notify)();
}

// Removes up to out.size() bytes. The end comes together with the last bytes, so r.n may be above
// 0 while eof or err is set.
BodyPipe::Read BodyPipe::Take(std::span<uint8_t> out) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  Read r;
  r.n = std::min(out.size(), size_);
  // A pipe never written has an empty ring, but then head_ and size_ are 0 and both copies move
  // nothing.
  const size_t first = std::min(r.n, capacity_ - head_);
  std::copy_n(ring_.begin() + head_, first, out.begin());
  std::copy_n(ring_.begin(), r.n - first, out.begin() + first);
  // Must run before size_ is reduced, as it compares the old size with r.n. An emptied ring starts
  // again at 0, so the next write does not have to wrap.
  head_ = size_ == r.n ? 0 : (head_ + r.n) % capacity_;
  size_ -= r.n;
  if (r.n > 0) writers_.TakeAll(wake);
  if (size_ == 0 && closed_) {
    if (close_err_) r.err = close_err_;
    else r.eof = true;
  } else if (r.n == 0) {
    r.deferred = true;
  }
  return r;
}

// Gives the answer Take would give for a buffer of max bytes, but removes nothing. With 10 bytes
// held in a closed pipe, max 4 gives 4 and no end; max 16 gives 10 and the end.
BodyPipe::Read BodyPipe::Peek(size_t max) {
  std::lock_guard lk(mu_);
  Read r;
  r.n = std::min(max, size_);
  if (size_ == r.n && closed_) {
    if (close_err_) r.err = close_err_;
    else r.eof = true;
  } else if (r.n == 0) {
    r.deferred = true;
  }
  return r;
}

// The first error stays and is what later writes return, even after CloseWrite. Dropping on_data_
// also releases what the callback holds.
void BodyPipe::Abort(const Error& err) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (!aborted_) aborted_ = err;
  on_data_ = nullptr;
  writers_.TakeAll(wake);
}

void BodyPipe::SetOnData(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_data_ = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
}

// --- Stream ---

void Stream::OnHeadersDone(int status, Headers h) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  // The first final block wins: a later one, or one that arrives after a failure, changes nothing.
  if (headers_done_ || err_) return;
  status_ = status;
  headers_ = std::move(h);
  headers_done_ = true;
  waiters_.TakeAll(wake);
}

// The window for these bytes is not handed back here but when Read takes them, so a slow reader
// holds the server back.
void Stream::OnData(std::span<const uint8_t> p) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  body_.Append(p);
  waiters_.TakeAll(wake);
}

// Can come twice, for the END_STREAM flag and again when the stream closes. The first decides, so
// a reset code after a complete response is ignored. Buffered body bytes stay readable.
void Stream::OnEnd(const Error& err) {
  detail::Wakeups wake;
  std::lock_guard lk(mu_);
  if (ended_) return;
  ended_ = true;
  if (err && !err_) err_ = err;
  // Without an error here, AwaitHeaders could not tell its caller what went wrong.
  if (!headers_done_ && !err_) err_ = Error::New("http2: stream ended before the response headers");
  waiters_.TakeAll(wake);
}

// Ends the stream from the caller's side. Unlike OnEnd it throws away the unread body, so the next
// Read gets the error at once.
void Stream::Fail(const Error& err) {
  bool reset = false;
  size_t dropped = 0;
  {
    detail::Wakeups wake;
    std::lock_guard lk(mu_);
    if (!err_) err_ = err;
    // Taken before ended_ is set: only a stream still running is reset, and a second Fail sends no
    // second reset.
    reset = !ended_;
    ended_ = true;
    dropped = body_.Size();
    body_.Clear();
    waiters_.TakeAll(wake);
  }
  if (reset || dropped > 0) {
    // Dropped body bytes still count against the connection's window.
    std::shared_ptr<internal::ConnBase> owner = owner_;
    auto self = shared_from_this();
    // nghttp2 is reached only from the executor. The captured pointers keep connection and stream
    // alive until this runs, even if the caller drops the stream right away.
    asio::post(owner->GetExecutor(), [owner, self, reset, dropped] {
      if (reset) owner->ResetStream(self->id_, NGHTTP2_CANCEL);
      if (dropped > 0) owner->Consume(self->id_, dropped);
    });
  }
}

void Stream::Cancel() { Fail(ErrContextCanceled); }

Task<bool> Stream::Wait(ContextPtr ctx, bool for_body) {
  auto ready = [this, for_body] { return err_ || ended_ || (for_body ? body_.Size() > 0 : headers_done_); };
  {
    std::lock_guard lk(mu_);
    if (ready()) co_return true;  // no wait, nothing to register
  }
  // The root context never ends: nothing to watch (and no callback to make).
  uint64_t reg = 0;
  if (ctx != Context::Background()) {
    // The context holds the callback; a strong pointer back to the context would be a cycle.
    std::weak_ptr<Context> weak_ctx = ctx;
    auto self = shared_from_this();
    reg = ctx->OnDone([self, weak_ctx] {
      ContextPtr c = weak_ctx.lock();
      self->Fail(c ? c->Err() : ErrContextCanceled);
    });
  }
  bool woke = co_await waiters_.Wait(mu_, ready);
  // Otherwise a context that ends after this wait would still fail the stream, which a later Read
  // may be using with another context.
  if (reg != 0) ctx->RemoveOnDone(reg);
  if (!woke) Fail(ErrContextCanceled);  // the awaiting task itself was cancelled
  co_return woke;
}

Task<IoResult> Stream::Read(ContextPtr ctx, std::span<uint8_t> p) {
  // An empty buffer would take 0 bytes below and look like the end of the stream.
  if (p.empty()) co_return IoResult{};
  bool woke = co_await Wait(ctx, true);
  (void)woke;  // the stream's state below says what happened
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = body_.Take(p);
    // Bytes already received are handed out before the error or the end is reported.
    if (n == 0) co_return IoResult{0, err_ ? err_ : ErrEOF};
  }
  // Hands the window back: the server may send as much again.
  std::shared_ptr<internal::ConnBase> owner = owner_;
  auto self = shared_from_this();
  asio::post(owner->GetExecutor(), [owner, self, n] { owner->Consume(self->id_, n); });
  co_return IoResult{n, Error{}};
}

// Collects the body up to its end. A body of exactly limit bytes passes; one byte more cancels the
// stream, and the check comes before the insert, so out never exceeds limit. On any error the
// bytes collected so far are dropped.
Task<Result<std::vector<uint8_t>>> Stream::ReadAll(ContextPtr ctx, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(16 * 1024);
  for (;;) {
    IoResult r = co_await Read(ctx, chunk);
    if (r.err) {
      if (r.err.Is(ErrEOF)) break;
      co_return r.err;
    }
    if (out.size() + r.n > limit) {
      Cancel();
      co_return Error::New(fmt::format("http2: response body larger than {} bytes", limit));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + r.n);
  }
  co_return out;
}

// --- ClientConn: the nghttp2 session ---

struct ClientConn::Session {
  // Holds a stream from Submit until it closes or the connection fails, so it stays alive even
  // when the caller has let go of it.
  std::map<int32_t, StreamPtr> streams;
  // Set by HealthLoop and null if that loop was not started; cancelling it wakes the loop.
  std::shared_ptr<asio::steady_timer> health;
  bool ping_outstanding = false;  // the health check waits for any frame

  // Null for an id not in the map, such as a stream already closed; the callbacks skip those.
  StreamPtr Find(int32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

namespace {

ClientConn* Owner(void* user) { return static_cast<ClientConn*>(user); }

}  // namespace

// The callbacks reach the connection's private parts through this friend-free
// shim: they only run inside nghttp2_session_mem_recv/mem_send on ex_.
struct CallbackShim {
  static ClientConn::Session& S(ClientConn* cc) { return *cc->s_; }
  static nghttp2_session* H2(ClientConn* cc) { return cc->h2_; }
  static std::atomic<bool>& Usable(ClientConn* cc) { return cc->usable_; }
  static std::atomic<uint64_t>& Pings(ClientConn* cc) { return cc->pings_received_; }
  static std::atomic<uint32_t>& MaxStreams(ClientConn* cc) { return cc->max_streams_; }
  static std::atomic<size_t>& Active(ClientConn* cc) { return cc->active_; }
  static Clock::time_point& LastActive(ClientConn* cc) { return cc->last_active_; }
  // Stream::Fail sets both fields under one lock, so this recognises data still arriving after a
  // local cancel.
  static bool Cancelled(const Stream& s) {
    std::lock_guard lk(s.mu_);
    return s.ended_ && s.err_;
  }
  // Used without the lock, as the callbacks fill these on the executor; OnFrameRecv moves a
  // finished block into the guarded fields.
  static Headers& Pending(Stream& s) { return s.pending_headers_; }
  static int& PendingStatus(Stream& s) { return s.pending_status_; }
  static bool HeadersDone(Stream& s) {
    std::lock_guard lk(s.mu_);
    return s.headers_done_;
  }
  static void HeadersDone(Stream& s, int status, Headers h) { s.OnHeadersDone(status, std::move(h)); }
  static void Data(Stream& s, std::span<const uint8_t> p) { s.OnData(p); }
  static void End(Stream& s, const Error& err) { s.OnEnd(err); }

  // nghttp2 calls this to have a DATA frame written; source->ptr is the pipe that Submit put into
  // the provider.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    return Owner(user)->SendFromPipe(framehd, frame->data.padlen, length, source->ptr);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    StreamPtr s = S(Owner(user)).Find(frame->hd.stream_id);
    if (s) {
      // Each block starts empty, so fields of a 103 do not end up in the 200 that follows.
      Pending(*s).clear();
      PendingStatus(*s) = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    // nghttp2 reports the fields of PUSH_PROMISE frames through this callback too.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamPtr s = S(Owner(user)).Find(frame->hd.stream_id);
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") PendingStatus(*s) = ParseStatus(v);
    else if (!n.starts_with(':')) Pending(*s).emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    ClientConn* cc = Owner(user);
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) Pings(cc)++;
        return 0;
      case NGHTTP2_GOAWAY:
        Usable(cc) = false;  // streams above its last id are closed as refused
        return 0;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          // A SETTINGS frame may leave this value out; asking nghttp2 gives the one in force
          // either way.
          MaxStreams(cc) = nghttp2_session_get_remote_settings(H2(cc), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        }
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    StreamPtr s = S(cc).Find(frame->hd.stream_id);
    if (!s) return 0;
    // After the final headers, another HEADERS frame holds trailers, which are dropped.
    if (frame->hd.type == NGHTTP2_HEADERS && !HeadersDone(*s)) {
      const int status = PendingStatus(*s);
      if (status >= 200) HeadersDone(*s, status, std::move(Pending(*s)));
      // An informational (1xx) block is skipped; the final one follows.
    }
    // Must follow the headers: a response without a body has END_STREAM on its HEADERS frame, and
    // ending first would turn it into a missing-headers error.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) End(*s, Error{});
    return 0;
  }

  static int OnDataChunk(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    StreamPtr s = S(Owner(user)).Find(id);
    if (!s || Cancelled(*s)) {
      // Nobody reads it: the window goes back at once.
      nghttp2_session_consume(h2, id, len);
      return 0;
    }
    Data(*s, {data, len});
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    ClientConn* cc = Owner(user);
    auto& streams = S(cc).streams;
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    // Copied before the erase, which may drop the last other reference.
    StreamPtr s = it->second;
    streams.erase(it);
    Active(cc)--;
    // The idle time that HealthLoop measures starts from here once no stream is left.
    LastActive(cc) = Clock::now();
    Error err;
    // REFUSED_STREAM means the server did not process the request, so it gets an error of its own
    // that callers can test for.
    if (code == NGHTTP2_REFUSED_STREAM) {
      err = ErrRefusedStream;
    } else if (code != NGHTTP2_NO_ERROR) {
      err = Error::New(fmt::format("http2: stream reset by the server: {}", nghttp2_http2_strerror(code)));
    }
    End(*s, err);
    // A writer waiting for room in the request body must not wait forever.
    if (s->body_pipe_) s->body_pipe_->Abort(err ? err : internal::ErrStreamClosed);
    return 0;
  }
};

ClientConn::ClientConn(net::ConnPtr conn, ClientOptions options)
    : ConnBase(std::move(conn), "http2 client"), options_(options), s_(std::make_unique<Session>()) {
  // A new connection gets a full idle period before either timeout can apply.
  last_frame_ = last_active_ = Clock::now();
}

ClientConn::~ClientConn() = default;

// Start needs a shared pointer to the connection, so it cannot run inside the constructor.
std::shared_ptr<ClientConn> ClientConn::New(net::ConnPtr conn, ClientOptions options) {
  std::shared_ptr<ClientConn> cc(new ClientConn(std::move(conn), options));
  cc->Start();
  return cc;
}

void ClientConn::Start() {
  const Error err = OpenSession<CallbackShim>(&h2_, this, /*server=*/false, {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                        options_.StreamWindow, options_.ConnWindow);
  std::shared_ptr<ClientConn> self = Self();
  if (err) {
    // Posted so that Fail runs on the executor here as well; New still returns a connection, and
    // its requests then fail.
    asio::post(ex_, [self, err] { self->Fail(err); });
    return;
  }
  StartIo();  // the writer sends the preface and SETTINGS first
  if (options_.ReadIdleTimeout.count() > 0 || options_.IdleTimeout.count() > 0) {
    tasks_.SpawnFn(ex_, [self]() -> Task<void> { co_await self->HealthLoop(); });
  }
}

Error ClientConn::Err() const {
  std::lock_guard lk(err_mu_);
  return err_;
}

Task<Result<StreamPtr>> ClientConn::RoundTrip(ContextPtr ctx, Request req) {
  // Not a coroutine: the request moves into the posted submission.
  StreamPtr s(new Stream(shared_from_this()));
  std::shared_ptr<ClientConn> self = Self();
  asio::post(ex_, [self, s, req = std::move(req)]() mutable { self->Submit(s, std::move(req)); });
  // The submission is already queued at this point; the returned task only waits for the headers.
  return AwaitHeaders(std::move(ctx), std::move(s));
}

Task<Result<StreamPtr>> ClientConn::AwaitHeaders(ContextPtr ctx, StreamPtr s) {
  bool woke = co_await s->Wait(ctx, false);
  (void)woke;  // the stream's state below says what happened
  {
    std::lock_guard lk(s->mu_);
    // A stream that failed after its headers arrived is still returned; the failure then shows up
    // in Read.
    if (!s->headers_done_) co_return s->err_ ? s->err_ : ErrConnectionLost;
  }
  co_return s;
}

void ClientConn::Submit(StreamPtr s, Request req) {
  {
    std::lock_guard lk(s->mu_);
    if (s->err_) return;  // cancelled before it was sent
  }
  if (failed_ || !usable_.load()) {
    // Err is nil when a GOAWAY, or a Close whose Fail has not run yet, made the connection
    // unusable.
    Error err = Err();
    s->Fail(err ? Error::WrapAll("%w: %w", {ErrClientConnUnusable, err}) : ErrClientConnUnusable);
    return;
  }
  // nghttp2_nv holds bare pointers, so these names must live until the submit call.
  const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  // A CONNECT request names only the authority (RFC 9113 section 8.5).
  std::vector<nghttp2_nv> nva = {Nv(kMethod, req.method), Nv(kAuthority, req.authority)};
  if (req.method != "CONNECT") {
    nva.push_back(Nv(kScheme, req.scheme));
    nva.push_back(Nv(kPath, req.path));
  }
  // HTTP/2 requires the pseudo-headers to come before the regular ones.
  for (const auto& [name, value] : req.headers) nva.push_back(Nv(name, value));
  nghttp2_data_provider provider{};
  // A bare pointer: the stream's body_pipe_, set below, keeps the pipe alive while the stream is
  // registered.
  if (req.body) provider.source.ptr = req.body.get();
  provider.read_callback = internal::ReadPipe;
  const int32_t id =
      nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), req.body ? &provider : nullptr, nullptr);
  // A negative id is an nghttp2 error code. The body is aborted too, or its writer could wait for
  // room that never comes.
  if (id < 0) {
    if (req.body) req.body->Abort(H2Error("request", id));
    s->Fail(H2Error("request", id));
    return;
  }
  s->id_ = id;
  // Registered before Flush, so that callbacks for this id find the stream.
  s_->streams.emplace(id, s);
  active_++;
  if (req.body) {
    AttachPipe(id, req.body);
    s->body_pipe_ = std::move(req.body);
  }
  Flush();
}

bool ClientConn::HasStream(int32_t id) const { return s_->Find(id) != nullptr; }

Error ClientConn::SessionEnded() const { return ErrConnectionLost; }

void ClientConn::OnInput() {
  last_frame_ = Clock::now();
  // HealthLoop sets the timer before the flag, so health is not null here.
  if (s_->ping_outstanding) s_->health->cancel();  // alive: the check is over
}

// Sleeps until the nearer limit, then checks what has really passed, since last_frame_ and
// last_active_ move on meanwhile. With a ReadIdleTimeout of 30 s and a frame at 20 s, the wake at
// 30 s sees only 10 s of silence and sleeps until 50 s.
Task<void> ClientConn::HealthLoop() {
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  s_->health = timer;
  const auto read_idle = options_.ReadIdleTimeout;
  const auto idle = options_.IdleTimeout;
  while (!failed_) {
    Clock::time_point next = Clock::time_point::max();
    if (read_idle.count() > 0) next = last_frame_ + read_idle;
    if (idle.count() > 0 && active_.load() == 0) next = std::min(next, last_active_ + idle);
    // With only IdleTimeout set and streams open there is no limit to sleep towards, so the loop
    // looks again every second.
    if (next == Clock::time_point::max()) next = Clock::now() + std::chrono::seconds(1);
    timer->expires_at(next);
    co_await timer->async_wait(kTuple);
    if (failed_) break;
    const auto now = Clock::now();
    if (idle.count() > 0 && active_.load() == 0 && now - last_active_ >= idle) {
      Fail(ErrIdleClosed);
      break;
    }
    if (read_idle.count() > 0 && now - last_frame_ >= read_idle) {
      const Clock::time_point sent = now;
      uint8_t payload[8] = {};
      nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, payload);
      Flush();
      // The same timer now limits the wait for an answer; OnInput cancels it early.
      timer->expires_at(sent + options_.PingTimeout);
      s_->ping_outstanding = true;
      co_await timer->async_wait(kTuple);
      s_->ping_outstanding = false;
      if (failed_) break;
      // Compares times instead of the timer's result, so input that arrives just as the timer
      // expires still counts.
      if (last_frame_ < sent) {
        Fail(ErrHealthCheck);
        break;
      }
    }
  }
}

// Runs on the executor. A call that finds failed_ set changes nothing, so the first cause stays.
void ClientConn::Fail(const Error& err) {
  {
    // Set before the connection closes, so that nobody sees it closed without a cause.
    std::lock_guard lk(err_mu_);
    if (failed_) return;
    err_ = err;
  }
  usable_ = false;
  StopIo();  // the connection is over; its own error is err
  const Error lost = Lost(err);
  std::map<int32_t, StreamPtr> streams;
  // Emptied before the streams are told, so HasStream no longer finds them and the loop walks a
  // map nobody else changes.
  streams.swap(s_->streams);
  active_ = 0;
  for (auto& [id, s] : streams) {
    if (s->body_pipe_) s->body_pipe_->Abort(lost);
    // OnEnd, not Stream::Fail: received body bytes stay readable, and no reset is posted to a dead
    // connection.
    s->OnEnd(lost);
  }
  // Wakes HealthLoop so that it sees failed_ and ends, giving up its reference to the connection.
  if (s_->health) s_->health->cancel();
}

void ClientConn::Close() {
  usable_ = false;
  (void)conn_->Close();  // ends the read loop, which fails the open streams
  std::shared_ptr<ClientConn> self = Self();
  // If the read loop fails the connection first, its cause stays and ErrConnClosed is not
  // recorded.
  asio::post(ex_, [self] { self->Fail(ErrConnClosed); });
}

// Close returns while tasks may still be running; this also waits on tasks_, which holds the
// health loop if one was started.
Task<void> ClientConn::Shutdown() {
  Close();
  co_await tasks_.JoinOrCancel();
}

}  // namespace core::net::http2
