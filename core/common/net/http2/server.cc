/*
 * Turns libnghttp2's receive callbacks into requests queued for Accept, and posts each answer back
 * to the connection's executor to be submitted. A request enters the session's stream map when its
 * HEADERS begin, joins accepted_ when the block is complete, and leaves the map when its stream
 * closes or the connection fails. The map is used on the executor without a lock, while mu_ guards
 * the queue, the waiters and the final error. A request holds its connection and the map holds the
 * request, so open streams keep the connection referenced until they close or Fail empties the
 * map.
 */
#include "core/common/net/http2/server.h"

#include <map>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "core/common/net/http2/h2_internal.h"

namespace core::net::http2 {

const Error ErrServerConnClosed = Error::New("http2: server connection closed");
const Error ErrClientGone = Error::New("http2: client connection ended");

using internal::H2Error;
using internal::Nv;

namespace {

// Header bytes (names and values) one request may carry; past it the
// stream is reset.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

}  // namespace

struct ServerConn::Session {
  struct Entry {
    ServerRequestPtr req;
    size_t header_bytes = 0;
    // Tells the first HEADERS from trailers: a second block on the stream must not queue the
    // request again.
    bool accepted = false;
  };
  std::map<int32_t, Entry> streams;

  // The pointer stays good until the entry is erased, since std::map does not move its nodes. Null
  // means no request is held under id.
  Entry* Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
};

// The callbacks reach the connection's private parts through this shim:
// they only run inside nghttp2_session_mem_recv/mem_send on the executor.
struct ServerShim {
  static ServerConn* Owner(void* user) { return static_cast<ServerConn*>(user); }
  static ServerConn::Session& S(ServerConn* sc) { return *sc->s_; }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    return Owner(user)->SendFromPipe(framehd, frame->data.padlen, length, source->ptr);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers also arrive as HEADERS; taking them for a new request would overwrite the stream's
    // entry and count it twice.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    ServerConn* sc = Owner(user);
    StreamPtr body(new Stream(sc->shared_from_this()));
    body->id_ = frame->hd.stream_id;
    ServerRequestPtr req(new ServerRequest(sc->Self(), std::move(body)));
    req->id_ = frame->hd.stream_id;
    S(sc).streams[frame->hd.stream_id] = ServerConn::Session::Entry{std::move(req)};
    sc->active_++;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    ServerConn::Session::Entry* e = S(Owner(user)).Find(frame->hd.stream_id);
    if (!e) return 0;
    e->header_bytes += namelen + valuelen;
    // The sum runs over all fields of the request: a total of 65,536 bytes still passes, 65,537
    // fails.
    if (e->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    ServerRequest& r = *e->req;
    // A pseudo-header not listed here is dropped, so headers_ holds no name that starts with a
    // colon.
    if (n == ":method") r.method_ = std::move(v);
    else if (n == ":scheme") r.scheme_ = std::move(v);
    else if (n == ":authority") r.authority_ = std::move(v);
    else if (n == ":path") r.path_ = std::move(v);
    else if (!n.starts_with(':')) r.headers_.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  // Runs once a frame is complete: for HEADERS after OnHeader has had the fields, for DATA after
  // OnDataChunk has had the bytes. That order lets END_STREAM end the body without cutting off
  // data.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    ServerConn* sc = Owner(user);
    ServerConn::Session::Entry* e = S(sc).Find(frame->hd.stream_id);
    if (!e) return 0;
    const StreamPtr& body = e->req->stream_;
    if (frame->hd.type == NGHTTP2_HEADERS && !e->accepted) {
      e->accepted = true;
      // The authority has to be settled before the request is queued: from then on another thread
      // may read the fields, which have no lock.
      if (e->req->authority_.empty()) {
        // HTTP/1-style Host in place of :authority.
        for (const auto& [n, v] : e->req->headers_) {
          if (n == "host") e->req->authority_ = v;
        }
      }
      body->OnHeadersDone(0, {});
      // Declared before the lock, so it is destroyed after mu_ is released.
      core::detail::Wakeups wake;
      std::lock_guard lk(sc->mu_);
      sc->accepted_.push_back(e->req);
      sc->acceptors_.TakeOne(wake);
    }
    // A request without a body carries the flag on its HEADERS, so it is accepted and ended in the
    // same call.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) body->OnEnd(Error{});
    return 0;
  }

  static int OnDataChunk(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    ServerConn::Session::Entry* e = S(Owner(user)).Find(id);
    bool cancelled = !e;
    if (e) {
      // A body that ended cleanly has no err_, so only a failed or cancelled one counts. The
      // stream's mutex is needed because its reader may be on another thread.
      std::lock_guard lk(e->req->stream_->mu_);
      cancelled = e->req->stream_->ended_ && e->req->stream_->err_;
    }
    // Automatic window updates are off, so bytes dropped without the consume would shrink the
    // connection window for the other streams too.
    if (cancelled) {
      // Nobody reads it: the window goes back at once.
      nghttp2_session_consume(h2, id, len);
      return 0;
    }
    e->req->stream_->OnData({data, len});
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    ServerConn* sc = Owner(user);
    auto& streams = S(sc).streams;
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    // Keeps the request alive past the erase, as its body and pipe are still to be ended below.
    ServerRequestPtr req = std::move(it->second.req);
    streams.erase(it);
    sc->active_--;
    Error err;
    if (code != NGHTTP2_NO_ERROR) {
      err = Error::New(fmt::format("http2: stream reset by the client: {}", nghttp2_http2_strerror(code)));
    }
    const StreamPtr& body = req->stream_;
    body->OnEnd(err ? err : internal::ErrStreamClosed);  // after END_STREAM this changes nothing
    if (body->body_pipe_) body->body_pipe_->Abort(err ? err : internal::ErrStreamClosed);
    return 0;
  }
};

// --- ServerRequest ---

BodyPipePtr ServerRequest::Respond(int status, Headers headers, bool end_stream) {
  // The exchange lets one caller through even when two threads answer at once. The loser gets
  // null, just as a headers-only answer does.
  if (responded_.exchange(true)) return nullptr;
  BodyPipePtr body = end_stream ? nullptr : std::make_shared<BodyPipe>();
  std::shared_ptr<ServerConn> sc = sc_;
  // The nghttp2 session belongs to the executor, so the submit is posted there. The caller gets
  // the pipe before that runs.
  asio::post(sc->GetExecutor(), [sc, id = id_, stream = stream_, status, headers = std::move(headers), body] {
    sc->SubmitResponse(id, stream, status, headers, body);
  });
  return body;
}

// --- ServerConn ---

ServerConn::ServerConn(net::ConnPtr conn, ServerOptions options)
    : ConnBase(std::move(conn), "http2 server"), options_(options), s_(std::make_unique<Session>()) {}

// Defined here because unique_ptr needs the complete Session to destroy it.
ServerConn::~ServerConn() = default;

// Start uses shared_from_this when it fails, which needs a shared_ptr to own the object already,
// so the constructor cannot call it.
std::shared_ptr<ServerConn> ServerConn::New(net::ConnPtr conn, ServerOptions options) {
  std::shared_ptr<ServerConn> sc(new ServerConn(std::move(conn), options));
  sc->Start();
  return sc;
}

void ServerConn::Start() {
  const Error err =
      OpenSession<ServerShim>(&h2_, this, /*server=*/true,
                              {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.MaxConcurrentStreams},
                              options_.StreamWindow, options_.ConnWindow);
  // New still returns the connection; the failure comes out of Accept and Err once the posted Fail
  // has run.
  if (err) {
    std::shared_ptr<ServerConn> self = Self();
    asio::post(ex_, [self, err] { self->Fail(err); });
    return;
  }
  StartIo();
}

Task<Result<ServerRequestPtr>> ServerConn::Accept() {
  auto ready = [this] { return !accepted_.empty() || !err_.IsNil(); };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!accepted_.empty()) {
        ServerRequestPtr r = std::move(accepted_.front());
        accepted_.pop_front();
        co_return r;
      }
      if (err_) co_return err_;
    }
    // A wakeup promises nothing: another caller may have taken the request first, so the loop
    // looks again under the lock.
    const bool woke = co_await acceptors_.Wait(mu_, ready);
    if (!woke) co_return ErrContextCanceled;
  }
}

Error ServerConn::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void ServerConn::SubmitResponse(int32_t id, const StreamPtr& stream, int status, const Headers& headers,
                                const BodyPipePtr& body) {
  // The stream or the connection may have ended between Respond and this posted call. The pipe is
  // aborted so that its writer learns of it.
  if (failed_ || !HasStream(id)) {
    if (body) body->Abort(failed_ ? Err() : internal::ErrStreamClosed);
    return;
  }
  // Nv stores bare pointers, so these strings and headers must live until the submit has copied
  // them.
  const std::string kStatus = ":status", code = std::to_string(status);
  std::vector<nghttp2_nv> nva = {Nv(kStatus, code)};
  for (const auto& [name, value] : headers) nva.push_back(Nv(name, value));
  nghttp2_data_provider provider{};
  if (body) provider.source.ptr = body.get();
  provider.read_callback = internal::ReadPipe;
  // A null provider makes nghttp2 set END_STREAM on the response HEADERS.
  const int rv = nghttp2_submit_response(h2_, id, nva.data(), nva.size(), body ? &provider : nullptr);
  if (rv != 0) {
    if (body) body->Abort(H2Error("response", rv));
    ResetStream(id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Recorded on the stream so that OnStreamClose and Fail can abort the pipe.
  if (body) {
    AttachPipe(id, body);
    stream->body_pipe_ = body;
  }
  Flush();
}

bool ServerConn::HasStream(int32_t id) const { return s_->streams.count(id) > 0; }

Error ServerConn::SessionEnded() const { return ErrClientGone; }

void ServerConn::Fail(const Error& cause) {
  // After Close, the read that the closed connection ends is no cause.
  const Error err = closing_.load() ? ErrServerConnClosed : cause;
  std::deque<ServerRequestPtr> waiting;
  {
    core::detail::Wakeups wake;
    std::lock_guard lk(mu_);
    // The first cause stands: a later call must not replace err_.
    if (failed_) return;
    err_ = err;
    waiting.swap(accepted_);
    acceptors_.TakeAll(wake);
  }
  StopIo();
  // Streams can tell a lost connection by ErrClientGone whatever broke it, with the actual cause
  // wrapped beside it.
  const Error lost = err.Is(ErrClientGone) || err.Is(ErrServerConnClosed)
                         ? err
                         : Error::WrapAll("%w: %w", {ErrClientGone, err});
  // Emptied before the bodies are ended, so a late lookup finds no stream and active_ is not
  // lowered again from zero.
  std::map<int32_t, Session::Entry> streams;
  streams.swap(s_->streams);
  active_ = 0;
  for (auto& [id, e] : streams) {
    const StreamPtr& body = e.req->stream_;
    if (body->body_pipe_) body->body_pipe_->Abort(lost);
    body->OnEnd(lost);
  }
}

void ServerConn::Close() {
  // Set before the connection closes, so that whichever Fail runs first reports
  // ErrServerConnClosed.
  closing_ = true;
  (void)conn_->Close();  // ends the read loop
  std::shared_ptr<ServerConn> self = Self();
  asio::post(ex_, [self] { self->Fail(ErrServerConnClosed); });
}

Task<void> ServerConn::Shutdown() {
  Close();
  co_await tasks_.JoinOrCancel();
}

}  // namespace core::net::http2
