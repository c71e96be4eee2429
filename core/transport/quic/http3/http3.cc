/*
 * Runs HTTP/3 requests by placing nghttp3's state machine between callers and QUIC streams. A
 * request is submitted to nghttp3, Flush moves the bytes it queues onto the streams, and bytes
 * read from them go through Feed, whose callbacks fill the request's Pending. Start has to open
 * and bind the control and QPACK streams before the first request. Requests share the nghttp3
 * state under mu_, which is released before awaiting, while flush_mu_ serializes writers.
 * RoundTripper sits on top, reusing a usable connection or dialing a replacement.
 */
#include "core/transport/quic/http3/http3.h"

#include <nghttp3/nghttp3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace core::transport::quic::http3 {

const Error ErrNoCachedConn = Error::New("http3: no cached connection was available");
const Error ErrClientClosed = Error::New("http3: client closed");
const Error ErrBodyTooLarge = Error::New("http3: response body too large");

using namespace asio::experimental::awaitable_operators;

namespace {

std::string_view View(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// nghttp3 wants non-const pointers, hence the casts. Without a no-copy flag it copies both
// strings, so they need to live only until the submit call returns.
nghttp3_nv Nv(const std::string& n, const std::string& v) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

Error LibError(const char* what, int64_t rv) {
  return Error::New(std::string("http3: ") + what + ": " + nghttp3_strerror(static_cast<int>(rv)));
}

}  // namespace

// What the callbacks fill for one request stream.
struct ClientConn::Pending {
  // Lives in Do's coroutine frame while nghttp3 holds a raw pointer to it as stream user data, so
  // Do must detach it before it finishes.
  Response resp;
  size_t max_body = 0;
  bool too_large = false;
  bool done = false;  // end of the response
  bool reset = false;  // the server reset the stream
  uint64_t reset_code = 0;
};

ClientConn::ClientConn(ConnectionPtr conn) : conn_(std::move(conn)) {}

ClientConn::~ClientConn() {
  if (h3_) nghttp3_conn_del(h3_);
}

Result<ClientConnPtr> ClientConn::New(ConnectionPtr conn) {
  ClientConnPtr c(new ClientConn(std::move(conn)));
  Error e = c->Start();
  if (e) {
    c->Close(NGHTTP3_H3_INTERNAL_ERROR);
    return e;
  }
  return c;
}

Error ClientConn::Start() {
  // The receive callbacks run inside nghttp3_conn_read_stream, which Feed calls with mu_ held, so
  // they must neither lock it nor call Close.
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                      void* sud) {
    auto* p = static_cast<Pending*>(sud);
    if (!p) return 0;
    std::string_view n = View(name), v = View(value);
    if (n == ":status") {
      int status = 0;
      // "200" builds up as 2, 20, 200; characters other than digits are skipped. A later :status
      // on the same stream replaces an earlier one.
      for (char ch : v) status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : status;
      p->resp.status = status;
    } else {
      p->resp.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  };
  cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* sud) {
    auto* p = static_cast<Pending*>(sud);
    if (!p) return 0;
    // Checked before the copy, so the body never passes max_body: with a limit of 10 and 8 bytes
    // held, 2 more fit and 3 set the flag. Returning 0 keeps this a failure of one request; an
    // error would make Feed close the whole connection.
    if (p->resp.body.size() + len > p->max_body) {
      p->too_large = true;
      return 0;
    }
    p->resp.body.insert(p->resp.body.end(), data, data + len);
    return 0;
  };
  cb.end_stream = [](nghttp3_conn*, int64_t, void*, void* sud) {
    if (auto* p = static_cast<Pending*>(sud)) p->done = true;
    return 0;
  };
  cb.reset_stream = [](nghttp3_conn*, int64_t, uint64_t code, void*, void* sud) {
    if (auto* p = static_cast<Pending*>(sud)) {
      p->reset = true;
      p->reset_code = code;
    }
    return 0;
  };
  cb.shutdown = [](nghttp3_conn*, int64_t, void* ud) {
    static_cast<ClientConn*>(ud)->goaway_ = true;  // called under mu_
    return 0;
  };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this); rv != 0) {
    h3_ = nullptr;
    return LibError("setup", rv);
  }
  // In order: control, QPACK encoder, QPACK decoder. They are stored in streams_ so that Flush can
  // find them; Start itself writes nothing, so what nghttp3 queues on them leaves with the first
  // Flush.
  int64_t ids[3];
  for (auto& id : ids) {
    Result<StreamPtr> s = conn_->OpenUniStream();
    if (!s.ok()) return s.error();
    id = (*s)->StreamID();
    streams_[id] = *s;
  }
  if (int rv = nghttp3_conn_bind_control_stream(h3_, ids[0]); rv != 0) return LibError("control stream", rv);
  if (int rv = nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]); rv != 0) return LibError("QPACK streams", rv);
  auto self = shared_from_this();
  readers_.SpawnFn(conn_->GetExecutor(), [self]() -> Task<void> { co_await self->AcceptUni(); });
  return Error();
}

bool ClientConn::Usable() const {
  std::lock_guard lk(mu_);
  return !closed_ && !goaway_ && !conn_->CloseError();
}

// The first call decides the code; later ones do nothing. h3_ stays until the destructor, so
// requests still running can clean up their streams.
void ClientConn::Close(uint64_t code) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  conn_->CloseWithError(code, "");
  readers_.Cancel();
}

// An error from nghttp3 ends the whole connection, not just this stream, with the HTTP/3 code
// inferred from it. Close is called after the lock's scope ends because it takes mu_ itself.
Error ClientConn::Feed(int64_t id, std::span<const uint8_t> data, bool fin) {
  nghttp3_ssize n;
  {
    std::lock_guard lk(mu_);
    if (!h3_) return ErrClientClosed;
    n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  }
  if (n < 0) {
    Error e = LibError("reading stream", n);
    Close(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
    return e;
  }
  return Error();
}

Task<Error> ClientConn::Flush() {
  AsyncMutex::Guard guard = co_await flush_mu_.ScopedLock();
  if (!guard.Owns()) co_return ErrClientClosed;
  // Bounded: every pass hands out bytes nghttp3 then forgets, or ends.
  for (int pass = 0; pass < 4096; pass++) {
    StreamPtr s;
    std::vector<uint8_t> bytes;
    int fin = 0;
    {
      std::lock_guard lk(mu_);
      int64_t sid = -1;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
      if (n < 0) co_return LibError("writing", n);
      if (sid < 0) co_return Error();
      // Copied because the blocks belong to nghttp3 and the write happens after mu_ is released.
      // At most 16 come per pass; a later pass picks up the rest.
      for (nghttp3_ssize i = 0; i < n; i++) bytes.insert(bytes.end(), vec[i].base, vec[i].base + vec[i].len);
      // Our streams copy what they are given, so the bytes count as
      // acknowledged for nghttp3's buffers at once.
      nghttp3_conn_add_write_offset(h3_, sid, bytes.size());
      nghttp3_conn_add_ack_offset(h3_, sid, bytes.size());
      auto it = streams_.find(sid);
      if (it != streams_.end()) s = it->second;
      if (bytes.empty() && !fin) co_return Error();
    }
    // The stream was already forgotten: its bytes are dropped, and since the offsets have
    // advanced, the next pass moves on.
    if (!s) continue;
    if (!bytes.empty()) {
      IoResult w = co_await s->Write(bytes);
      if (w.err) co_return w.err;
    }
    if (fin) (void)s->CloseWrite();  // FIN after the queued bytes
  }
  co_return Error();
}

Task<void> ClientConn::AcceptUni() {
  for (;;) {
    Result<StreamPtr> s = co_await conn_->AcceptUniStream(nullptr);
    if (!s.ok()) co_return;
    StreamPtr st = *s;
    auto self = shared_from_this();
    readers_.SpawnFn(conn_->GetExecutor(), [self, st]() -> Task<void> { co_await self->ReadUni(st); });
  }
}

Task<void> ClientConn::ReadUni(StreamPtr s) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    IoResult r = co_await s->Read(buf);
    // The end may arrive together with data, so on EOF the r.n bytes still go to Feed.
    const bool fin = r.err.Is(ErrEOF);
    if (r.err && !fin) co_return;
    if (Feed(s->StreamID(), std::span(buf.data(), r.n), fin)) co_return;
    // Flush runs even at the end of the stream, since what was just read can leave QPACK replies
    // queued.
    if (co_await Flush() || fin) co_return;
  }
}

Task<Result<Response>> ClientConn::RoundTrip(ContextPtr ctx, Request req) {
  if (!ctx) ctx = Context::Background();
  // The streams live on the connection's executor; the request runs there
  // and is bounded by ctx, so the caller's cancellation is not passed over.
  auto self = shared_from_this();
  auto shared = std::make_shared<const Request>(req);  // copied: a moved-from coroutine parameter trips g++ 12
  co_return co_await asio::co_spawn(conn_->GetExecutor(), self->Do(std::move(ctx), std::move(shared)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<Result<Response>> ClientConn::Do(ContextPtr ctx, std::shared_ptr<const Request> shared) {
  const Request& req = *shared;
  if (!Usable()) co_return ErrClientClosed;
  // 0-RTT data can be replayed, so a request that does not allow it waits for the handshake. Index
  // 1 means the context ended first.
  if (!req.allow_0rtt) {
    auto which = co_await (conn_->HandshakeComplete() || ctx->Done());
    if (which.index() == 1) co_return ctx->Err();
    if (Error e = std::get<0>(which)) co_return e;
  }
  Result<StreamPtr> opened = conn_->OpenStream();
  // At the stream limit the request waits for a free stream, bounded by ctx; other failures end it
  // at once.
  if (!opened.ok() && opened.error().Is(ErrTooManyStreams)) opened = co_await conn_->OpenStreamSync(ctx);
  if (!opened.ok()) co_return opened.error();
  StreamPtr s = *opened;
  const int64_t id = s->StreamID();
  Pending p;
  p.max_body = req.max_body;
  {
    // All strings are gathered before the first Nv is built, because growing the vector could move
    // them and leave its pointers dangling. Pseudo-headers go first, as HTTP/3 requires.
    std::vector<std::string> strings = {":method", req.method, ":scheme", "https", ":authority", req.authority,
                                        ":path", req.path};
    for (auto& [n, v] : req.headers) {
      strings.push_back(n);
      strings.push_back(v);
    }
    std::vector<nghttp3_nv> nva;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) nva.push_back(Nv(strings[i], strings[i + 1]));
    std::lock_guard lk(mu_);
    if (!h3_) co_return ErrClientClosed;
    streams_[id] = s;
    if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr, &p); rv != 0) {
      streams_.erase(id);
      co_return LibError("submitting request", rv);
    }
  }
  // Whatever happens next, nghttp3 forgets the stream and our Pending.
  auto forget = [&](bool abandon) {
    if (abandon) {
      s->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
      s->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
    }
    std::lock_guard lk(mu_);
    streams_.erase(id);
    if (h3_) {
      (void)nghttp3_conn_set_stream_user_data(h3_, id, nullptr);
      (void)nghttp3_conn_close_stream(h3_, id, abandon ? NGHTTP3_H3_REQUEST_CANCELLED : NGHTTP3_H3_NO_ERROR);
    }
  };
  if (Error e = co_await Flush()) {
    forget(true);
    co_return e;
  }
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto which = co_await (s->Read(buf) || ctx->Done());
    if (which.index() == 1) {
      forget(true);
      co_return ctx->Err();
    }
    IoResult r = std::get<0>(which);
    const bool fin = r.err.Is(ErrEOF);
    if (r.err && !fin) {
      forget(true);
      co_return r.err;
    }
    // Feed updates p through the callbacks, and the order of the checks below matters. An
    // oversized body is reported even if its end came in the same read, and done is tested before
    // fin because a fin without done is a truncated response.
    if (Error e = Feed(id, std::span(buf.data(), r.n), fin)) {
      forget(true);
      co_return e;
    }
    if (p.too_large) {
      forget(true);
      co_return ErrBodyTooLarge;
    }
    if (p.reset) {
      forget(true);
      co_return Error::New(fmt::format("http3: stream reset by the server with code {:#x}", p.reset_code));
    }
    if (p.done) break;
    if (fin) {
      forget(true);
      co_return Error::New("http3: response ended early");
    }
    if (Error e = co_await Flush()) {
      forget(true);
      co_return e;
    }
  }
  forget(false);
  (void)co_await Flush();  // QPACK acknowledgements; the answer is complete either way
  co_return std::move(p.resp);
}

Task<Result<Response>> RoundTripper::RoundTrip(ContextPtr ctx, Request req, bool only_cached) {
  ClientConnPtr c;
  auto take = [&] {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (conn_ && conn_->Usable()) c = conn_;
    return true;
  };
  if (!take()) co_return ErrClientClosed;
  if (!c) {
    if (only_cached) co_return ErrNoCachedConn;
    AsyncMutex::Guard guard = co_await dial_mu_.ScopedLock();
    if (!guard.Owns()) co_return ErrClientClosed;
    // Looked up again, because a request that waited for dial_mu_ may find the connection the
    // previous holder made: of three at once, one dials if that succeeds. The lock is released
    // before the round trip, so the requests themselves run side by side.
    if (!take()) co_return ErrClientClosed;
    if (!c) {
      Result<ConnectionPtr> qc = co_await dial_(ctx);
      if (!qc.ok()) co_return qc.error();
      Result<ClientConnPtr> cc = ClientConn::New(*qc);
      if (!cc.ok()) co_return cc.error();
      ClientConnPtr old;
      {
        std::lock_guard lk(mu_);
        // Close may have run during the dial, which happens without mu_; the fresh connection is
        // then closed instead of stored.
        if (closed_) {
          (*cc)->Close();
          co_return ErrClientClosed;
        }
        old = std::move(conn_);
        conn_ = *cc;
      }
      if (old) old->Close();  // unusable already
      c = *cc;
    }
  }
  co_return co_await c->RoundTrip(ctx, req);
}

// Permanent, as closed_ is not reset. conn_ is moved out, so a second call, such as the
// destructor's, finds nothing to close.
void RoundTripper::Close() {
  ClientConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) c->Close();
}

}  // namespace core::transport::quic::http3
