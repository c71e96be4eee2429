// A gRPC-shaped HTTP/2 server for tests (libnghttp2's server session, no
// TLS) on 127.0.0.1: each stream is answered 200 with content-type
// application/grpc and its request body is echoed back as the response body,
// so the client's message frames come back as the server's; or a fixed body
// is sent in the given pieces. It records the requests' headers and bodies
// once each connection has ended.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/testing/loopback.h"

namespace core::test::gun {

using namespace std::chrono_literals;

// One HTTP/2 server connection. Echo streams answer 200 at once and send the
// request body back as it comes; a fixed body (set per test) is sent instead,
// cut into the given pieces with a pause between them.
class GunServerConn {
 public:
  GunServerConn(net::ConnPtr conn, uint32_t max_streams, std::vector<std::string> fixed,
                std::atomic<size_t>* received, bool discard = false)
      : conn_(std::move(conn)), fixed_(std::move(fixed)), received_(received), discard_(discard) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
          static_cast<GunServerConn*>(u)->headers_[f->hd.stream_id][std::string((const char*)n, nl)] =
              std::string((const char*)v, vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          auto* self = static_cast<GunServerConn*>(u);
          *self->received_ += len;
          if (self->discard_) return 0;
          self->bodies_[id].append((const char*)d, len);
          if (self->fixed_.empty()) {
            self->out_[id].append((const char*)d, len);
            nghttp2_session_resume_data(self->h2_, id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<GunServerConn*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) self->Respond(f->hd.stream_id);
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
          self->fixed_.empty()) {
        self->ended_[f->hd.stream_id] = true;
        nghttp2_session_resume_data(self->h2_, f->hd.stream_id);
      }
      return 0;
    });
    nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~GunServerConn() { nghttp2_session_del(h2_); }

  Task<void> Run() {
    co_await Flush();
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = co_await conn_->Read(buf);
      if (r.err) co_return;
      if (nghttp2_session_mem_recv(h2_, buf.data(), r.n) < 0) co_return;
      co_await Flush();
      if (pending_fixed_ >= 0) {
        const int32_t id = pending_fixed_;
        pending_fixed_ = -1;
        for (const std::string& piece : fixed_) {
          out_[id] += piece;
          nghttp2_session_resume_data(h2_, id);
          co_await Flush();
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        ended_[id] = true;
        nghttp2_session_resume_data(h2_, id);
        co_await Flush();
      }
    }
  }

  std::map<int32_t, std::map<std::string, std::string>> headers_;
  std::map<int32_t, std::string> bodies_;  // the request bodies as received

 private:
  void Respond(int32_t id) {
    ended_[id] = false;
    nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
                       {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider p{};
    p.source.ptr = this;
    p.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
      auto* self = static_cast<GunServerConn*>(src->ptr);
      std::string& o = self->out_[id];
      const size_t n = std::min(len, o.size());
      memcpy(buf, o.data(), n);
      o.erase(0, n);
      if (o.empty() && self->ended_[id]) *flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(h2_, id, nv, 2, &p);
    if (!fixed_.empty()) pending_fixed_ = id;
  }

  Task<void> Flush() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n <= 0) co_return;
      std::vector<uint8_t> copy(data, data + n);
      IoResult w = co_await conn_->Write(copy);
      if (w.err) co_return;
    }
  }

  net::ConnPtr conn_;
  std::vector<std::string> fixed_;
  std::atomic<size_t>* received_;
  bool discard_;
  int32_t pending_fixed_ = -1;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::string> out_;
  std::map<int32_t, bool> ended_;
};

struct GunServer {
  uint32_t max_streams = 100;
  std::vector<std::string> fixed;
  std::atomic<int> connections{0};
  std::atomic<size_t> received{0};  // request body bytes, all streams
  bool discard = false;             // keep and echo nothing (load tests)
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> requests;
  std::vector<std::string> bodies;
  test::AcceptServer server{[this](net::ConnPtr c) -> Task<void> {
    connections++;
    if (int fd = c->NativeHandle(); fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    GunServerConn s(c, max_streams, fixed, &received, discard);
    co_await s.Run();
    std::lock_guard lk(mu);
    for (auto& [id, h] : s.headers_) {
      requests.push_back(h);
      bodies.push_back(s.bodies_[id]);
    }
  }};
};

}  // namespace core::test::gun
