/*
 * Drives an nghttp2 server session over a connection. Run reads bytes and feeds them to the
 * session, which calls the static callbacks; these fill the request map and counters and call the
 * test's hooks. Answers are only queued: Respond, Append and End change the per-stream output
 * buffer and end flag, the session pulls from these through Read, and Flush writes the resulting
 * frames.
 */
#include "core/testing/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace core::test {

struct H2ServerConn::Callbacks {
  static H2ServerConn* Self(void* u) { return static_cast<H2ServerConn*>(u); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    Self(u)->reqs_[f->hd.stream_id].id = f->hd.stream_id;
    return 0;
  }
  static int Header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                    size_t vl, uint8_t, void* u) {
    // Pseudo-headers such as :path are stored here too. A repeated name keeps its last value.
    Self(u)->reqs_[f->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int Data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
    H2ServerConn* self = Self(u);
    // Counted before the discard check, so the totals grow even when no body is kept.
    self->body_bytes += len;
    if (self->received) *self->received += len;
    if (self->discard) return 0;
    const std::string_view chunk(reinterpret_cast<const char*>(d), len);
    self->reqs_[id].body.append(chunk);
    if (self->echo) self->Append(id, chunk);
    return 0;
  }
  static int Frame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    H2ServerConn* self = Self(u);
    const int32_t id = f->hd.stream_id;
    // ACK and END_STREAM are the same bit, 0x1, so each use of it below is tied to the frame type.
    const bool ack = f->hd.flags & NGHTTP2_FLAG_ACK;
    if (f->hd.type == NGHTTP2_PING) (ack ? self->ping_acks : self->pings)++;
    if (f->hd.type == NGHTTP2_SETTINGS && ack) self->settings_acks++;
    if (f->hd.type == NGHTTP2_RST_STREAM) self->resets++;
    // Trailers are also HEADERS frames but have another category, so a stream is answered once.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (self->echo) self->Respond(id, 200, "", true, self->echo_headers);
      if (self->on_headers) self->on_headers(*self, self->reqs_[id]);
    }
    // A request without a body ends on its HEADERS, one with a body on its last DATA. That frame's
    // chunks have already gone through Data, so on_request sees the whole body unless it is
    // discarded.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (self->echo) {
        self->End(id);
      } else if (self->on_request) {
        self->requests++;
        self->on_request(*self, self->reqs_[id]);
      }
    }
    return 0;
  }
  // Hands the session up to len bytes of a stream's pending output. With len 16384 and 20000 bytes
  // pending, the first call gives 16384 and the next 3616, with EOF if the stream has ended.
  static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                      nghttp2_data_source* src, void*) {
    H2ServerConn* self = static_cast<H2ServerConn*>(src->ptr);
    std::string& o = self->out_[id];
    const size_t n = std::min(len, o.size());
    std::memcpy(buf, o.data(), n);
    o.erase(0, n);
    if (o.empty() && self->ended_[id]) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Nothing to send yet, but more may come: the stream is parked until Append or End resumes
      // it.
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

H2ServerConn::H2ServerConn(net::ConnPtr conn, uint32_t max_streams) : conn_(std::move(conn)) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::Data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::Frame);
  // The session keeps `this` as the callbacks' user pointer, so the object must stay at its
  // address. It copies the callback table, which can be deleted right after.
  nghttp2_session_server_new(&h2_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}};
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 1);
}

H2ServerConn::~H2ServerConn() { nghttp2_session_del(h2_); }

// The body and end flag are stored before submitting, because Read takes the answer from them.
// With streaming false the stream ends once the body is sent.
void H2ServerConn::Respond(int32_t id, int status, std::string body, bool streaming, const Headers& headers) {
  out_[id] = std::move(body);
  ended_[id] = !streaming;
  const std::string st = std::to_string(status);
  std::vector<nghttp2_nv> nv;
  // Stores pointers, not text, so the strings must live until the submit call; hence the named
  // locals for ":status" and its value.
  auto add = [&nv](const std::string& name, const std::string& value) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                  NGHTTP2_NV_FLAG_NONE});
  };
  const std::string status_name = ":status";
  add(status_name, st);
  for (const auto& [name, value] : headers) add(name, value);
  nghttp2_data_provider p{};
  p.source.ptr = this;
  p.read_callback = &Callbacks::Read;
  nghttp2_submit_response(h2_, id, nv.data(), nv.size(), &p);  // copies the names and values
}

// If the stream is not parked, the resume has no effect and the data waits for the next Read.
void H2ServerConn::Append(int32_t id, std::string_view data) {
  out_[id].append(data);
  nghttp2_session_resume_data(h2_, id);
}

void H2ServerConn::End(int32_t id) {
  ended_[id] = true;
  nghttp2_session_resume_data(h2_, id);
}

// Like the other control frames, this is only queued. From a hook called by the session, Run
// flushes it; elsewhere the caller must call Flush.
void H2ServerConn::Ping() {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, data);
}

void H2ServerConn::Settings() {
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 50}};
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 1);
}

void H2ServerConn::Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code); }

void H2ServerConn::GoAway(int32_t last_id) {
  nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last_id, NGHTTP2_NO_ERROR, nullptr, 0);
}

Task<void> H2ServerConn::Flush() {
  for (;;) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n <= 0) co_return;
    // The session's buffer is valid only until its next send call, so a copy is kept for the
    // suspended write.
    std::vector<uint8_t> copy(data, data + n);
    IoResult w = co_await conn_->Write(copy);
    if (w.err) co_return;
  }
}

Task<void> H2ServerConn::Run() {
  // The first SETTINGS, queued by the constructor, goes out before any input is read.
  co_await Flush();
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await conn_->Read(buf);
    if (r.err) co_return;
    if (nghttp2_session_mem_recv(h2_, buf.data(), r.n) < 0) co_return;
    co_await Flush();
    // Frames queued here wait for the Flush after the next input unless the hook flushes them
    // itself.
    if (after_input) co_await after_input(*this);
  }
}

}  // namespace core::test
