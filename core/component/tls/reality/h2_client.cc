/*
 * Drives a single HTTP/2 exchange by putting nghttp2, which here only turns frames into bytes and
 * back, between a write step and a read step. Received bytes go into nghttp2, whose callbacks note
 * the status, the end of the response headers and the closing of the stream in a Session. The loop
 * tests those notes after each write and stops at the first outcome. A non-2xx status is still a
 * result; errors stand for transport or protocol trouble.
 */
#include "core/component/tls/reality/h2_client.h"

#include <memory>

#include <nghttp2/nghttp2.h>

namespace core::tls::reality {

namespace {

// nghttp2 keeps a raw pointer to this object as its user data, so it must stay at one address for
// as long as h2 exists.
struct Session {
  nghttp2_session* h2 = nullptr;
  // Stays -1 until the request is submitted; no frame carries a negative ID, so the callbacks
  // match nothing before then.
  int32_t stream_id = -1;
  int status = 0;
  bool headers_done = false;
  bool stream_closed = false;
  // nghttp2_session_del ignores null, which covers the returns taken before h2 is created.
  ~Session() { nghttp2_session_del(h2); }
};

// Runs once per header field; the frame type test leaves out fields that belong to a PUSH_PROMISE.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  if (frame->hd.stream_id != s->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if (n == ":status") {
    int code = 0;
    // "204" goes through 2, 20 and 204; reading stops after three characters.
    for (size_t i = 0; i < valuelen && i < 3; i++) code = code * 10 + (value[i] - '0');
    s->status = code;
  }
  return 0;
}

// nghttp2 delivers a block's header fields before it reports the whole frame, so status is already
// filled in here.
int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  // Informational (1xx) headers do not count as the response.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == s->stream_id &&
      frame->headers.cat == NGHTTP2_HCAT_RESPONSE && s->status >= 200)
    s->headers_done = true;
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  if (stream_id == s->stream_id) s->stream_closed = true;
  return 0;
}

// The result only points into name and value. NGHTTP2_NV_FLAG_NONE makes nghttp2 copy them on
// submit, so both strings must live until that call and temporaries must not be passed.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

Error H2Error(const char* what, long code) {
  return Error::New(std::string("http2: ") + what + ": " + nghttp2_strerror(static_cast<int>(code)));
}

// Everything nghttp2 has queued, gathered for one write.
Result<std::vector<uint8_t>> Drain(nghttp2_session* h2) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 1024; i++) {
    const uint8_t* data = nullptr;
    // The data pointer is valid only until the next nghttp2_session_mem_send, hence the copy into
    // out. Zero means that nothing is queued; output beyond 1024 chunks stays queued for the next
    // call.
    ssize_t n = nghttp2_session_mem_send(h2, &data);
    if (n < 0) return H2Error("send", n);
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return out;
}

}  // namespace

Task<Result<int>> H2RoundTripHeaders(net::ConnPtr conn, H2Request request) {
  auto s = std::make_unique<Session>();
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) co_return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rv = nghttp2_session_client_new(&s->h2, cbs, s.get());
  // The session has its own copy of the callbacks, so the table is freed before rv is tested and
  // neither outcome leaks it.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return H2Error("session", rv);

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  rv = nghttp2_submit_settings(s->h2, NGHTTP2_FLAG_NONE, settings, 1);
  if (rv != 0) co_return H2Error("settings", rv);

  const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  // HTTP/2 requires the pseudo-headers to come before the ordinary ones, so request.headers is
  // appended after these four.
  std::vector<nghttp2_nv> nva = {Nv(kMethod, request.method), Nv(kScheme, request.scheme),
                                 Nv(kAuthority, request.authority), Nv(kPath, request.path)};
  for (const auto& [name, value] : request.headers) nva.push_back(Nv(name, value));
  // Without a data provider the HEADERS frame also ends our side of the stream. The first client
  // stream gets ID 1; a negative value is an error code.
  s->stream_id = nghttp2_submit_request(s->h2, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  if (s->stream_id < 0) co_return H2Error("request", s->stream_id);

  std::vector<uint8_t> in(16384);
  for (;;) {
    // Draining comes first in each turn: the first turn sends the preface, SETTINGS and request
    // together, later ones send replies such as a SETTINGS ACK before the loop returns or waits
    // for input.
    Result<std::vector<uint8_t>> out = Drain(s->h2);
    if (!out.ok()) co_return out.error();
    if (!out->empty()) {
      std::span<const uint8_t> bytes(*out);
      IoResult w = co_await conn->Write(bytes);
      if (w.err) co_return w.err;
    }
    // Tested before stream_closed because a response without a body, such as a 204, can set both
    // flags in one receive call and is still a success.
    if (s->headers_done) co_return s->status;
    if (s->stream_closed) co_return Error::New("http2: stream closed before the response headers");
    // Once nghttp2 wants no more input, for example after a fatal protocol error, another Read
    // could wait for bytes that no longer matter.
    if (!nghttp2_session_want_read(s->h2)) co_return Error::New("http2: connection ended by the server");
    std::span<uint8_t> space(in);
    IoResult r = co_await conn->Read(space);
    if (r.err) co_return r.err;
    // The callbacks run inside this call, so the flags are current when the next turn tests them.
    ssize_t used = nghttp2_session_mem_recv(s->h2, in.data(), r.n);
    if (used < 0) co_return H2Error("receive", used);
  }
}

}  // namespace core::tls::reality
