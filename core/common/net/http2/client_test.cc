// The HTTP/2 client against a server side built on libnghttp2's server
// session, over an in-memory connection pair: the server's frames are
// scripted per test (delayed answers, PING and SETTINGS while a request
// waits, GOAWAY, resets, silence).
#include "core/common/net/http2/client.h"

#include <atomic>
#include <functional>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"

namespace core::net::http2 {
namespace {

using namespace std::chrono_literals;

// A minimal HTTP/2 server on one connection. on_request runs when a
// request's headers (and, with a body, its end) have arrived; it answers
// through Respond or leaves the stream waiting.
class TestServer {
 public:
  struct Req {
    int32_t id;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  std::function<void(TestServer&, const Req&)> on_request;
  // Echo mode: answer 200 at the request headers and send the body back as it comes.
  bool echo = false;

  explicit TestServer(net::ConnPtr conn) : conn_(std::move(conn)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f,
                                                                    void* u) {
      static_cast<TestServer*>(u)->reqs_[f->hd.stream_id].id = f->hd.stream_id;
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
          static_cast<TestServer*>(u)->reqs_[f->hd.stream_id].headers[std::string((const char*)n, nl)] =
              std::string((const char*)v, vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          auto* self = static_cast<TestServer*>(u);
          self->body_bytes += len;
          if (self->echo) {
            self->out_[id].append((const char*)d, len);
            nghttp2_session_resume_data(self->h2_, id);
          } else {
            self->reqs_[id].body.append((const char*)d, len);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<TestServer*>(u);
      if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) self->ping_acks++;
      if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) self->pings++;
      if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK)) self->settings_acks++;
      if (f->hd.type == NGHTTP2_RST_STREAM) self->resets++;
      if (f->hd.type == NGHTTP2_HEADERS && self->echo) {
        self->Respond(f->hd.stream_id, 200, {}, true);
        return 0;
      }
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        if (self->echo) {
          self->ended_[f->hd.stream_id] = true;
          nghttp2_session_resume_data(self->h2_, f->hd.stream_id);
        } else if (self->on_request) {
          self->requests++;
          self->on_request(*self, self->reqs_[f->hd.stream_id]);
        }
      }
      return 0;
    });
    nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~TestServer() { nghttp2_session_del(h2_); }

  // Headers, then the body (streamed from out_ in echo mode).
  void Respond(int32_t id, int status, std::string body, bool streaming = false) {
    out_[id] = std::move(body);
    ended_[id] = !streaming;
    const std::string st = std::to_string(status);
    nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)st.data(), 7, st.size(), NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider p{};
    p.source.ptr = this;
    p.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
      auto* self = static_cast<TestServer*>(src->ptr);
      std::string& o = self->out_[id];
      const size_t n = std::min(len, o.size());
      memcpy(buf, o.data(), n);
      o.erase(0, n);
      if (o.empty() && self->ended_[id]) *flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(h2_, id, nv, 1, &p);
  }
  void Ping() {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, data);
  }
  void Settings() {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 50}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  void Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code); }
  void GoAway(int32_t last_id) { nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last_id, NGHTTP2_NO_ERROR, nullptr, 0); }

  // Sends what the session has queued.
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
  // Serves until the connection ends.
  Task<void> Run() {
    co_await Flush();
    std::vector<uint8_t> buf(16384);
    for (;;) {
      IoResult r = co_await conn_->Read(buf);
      if (r.err) co_return;
      if (nghttp2_session_mem_recv(h2_, buf.data(), r.n) < 0) co_return;
      co_await Flush();
    }
  }

  int pings = 0, ping_acks = 0, settings_acks = 0, resets = 0, requests = 0;
  size_t body_bytes = 0;

 private:
  net::ConnPtr conn_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, Req> reqs_;
  std::map<int32_t, std::string> out_;
  std::map<int32_t, bool> ended_;
};

Request Get(std::string path = "/") {
  Request r;
  r.authority = "example.test";
  r.path = std::move(path);
  return r;
}

struct Fixture {
  asio::io_context io;
  std::pair<net::ConnPtr, net::ConnPtr> pair = test::MemoryConnPair(io.get_executor());
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>(pair.second);
  ClientConnPtr cc;
  TaskGroup tasks;  // the server and the test's helpers

  template <class F>
  void Go(F&& fn) {
    tasks.SpawnFn(io.get_executor(), std::forward<F>(fn));
  }

  void Run(std::function<Task<void>(Fixture&)> body, ClientOptions opts = {}) {
    cc = ClientConn::New(pair.first, opts);
    test::RunOnAndStop(io, [](Fixture* f, std::function<Task<void>(Fixture&)> body) -> Task<void> {
      f->tasks.Spawn(f->io.get_executor(), f->server->Run());
      co_await body(*f);
      co_await f->cc->Shutdown();
      (void)f->pair.second->Close();  // teardown
      f->tasks.Cancel();
      co_await f->tasks.Join();
    }(this, std::move(body)));
  }
};

TEST(Http2Client, ManyConcurrentRequestsShareOneConnection) {
  Fixture f;
  f.server->on_request = [](TestServer& s, const TestServer::Req& r) {
    s.Respond(r.id, r.headers.at(":path") == "/missing" ? 404 : 200, "body of " + r.headers.at(":path"));
  };
  f.Run([](Fixture& f) -> Task<void> {
    constexpr int kN = 32;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kN; i++) {
      f.Go([&f, i, done]() -> Task<void> {
        auto req = Get("/" + std::to_string(i));
        req.headers.emplace_back("accept", "text/plain");
        Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
        EXPECT_TRUE(s.ok());
        if (!s.ok()) co_return;
        EXPECT_EQ((*s)->Status(), 200);
        Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(Context::Background(), 1024);
        EXPECT_TRUE(body.ok());
        if (body.ok()) {
          EXPECT_EQ(std::string(body->begin(), body->end()), "body of /" + std::to_string(i));
        }
        (*done)++;
      });
    }
    Result<StreamPtr> missing = co_await f.cc->RoundTrip(Context::Background(), Get("/missing"));
    EXPECT_TRUE(missing.ok());
    if (missing.ok()) {
      EXPECT_EQ((*missing)->Status(), 404);
    }
    while (done->load() < kN) co_await Sleep(1ms);
    EXPECT_EQ(f.server->requests, kN + 1);
    EXPECT_TRUE(f.cc->CanTakeNewRequest());
  });
}

// While a request waits for its headers and while its body is unread, the
// connection is serviced: PING and SETTINGS are acknowledged.
TEST(Http2Client, AnswersPingAndSettingsWhileARequestWaits) {
  Fixture f;
  f.server->on_request = [](TestServer& s, const TestServer::Req&) {
    s.Ping();
    s.Settings();
  };
  f.Run([](Fixture& f) -> Task<void> {
    auto ctx = Context::Background();
    auto req = Get();
    // The server answers only after it has seen both acknowledgements.
    f.Go([&f]() -> Task<void> {
      while (f.server->requests == 0 || f.server->ping_acks == 0 || f.server->settings_acks < 2)
        co_await Sleep(1ms);
      f.server->Respond(1, 200, std::string(200000, 'x'));  // more than the default window
      f.server->Ping();
      co_await f.server->Flush();
    });
    Result<StreamPtr> s = co_await f.cc->RoundTrip(ctx, std::move(req));
    EXPECT_TRUE(s.ok());
    // Nobody reads the body: the PING after it is answered anyway.
    while (f.server->ping_acks < 2) co_await Sleep(1ms);
    Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(ctx, 1 << 20);
    EXPECT_TRUE(body.ok());
    if (body.ok()) {
      EXPECT_EQ(body->size(), 200000u);
    }
    EXPECT_EQ(f.cc->PingsReceived(), 2u);
  });
}

TEST(Http2Client, StreamsARequestBody) {
  Fixture f;
  f.server->echo = true;
  f.Run([](Fixture& f) -> Task<void> {
    auto body = std::make_shared<BodyPipe>(4096);
    auto req = Get("/echo");
    req.method = "POST";
    req.body = body;
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    // 1 MiB in pieces, far past every window, read back while it is written.
    f.Go([body]() -> Task<void> {
      std::vector<uint8_t> piece(10000);
      for (size_t sent = 0; sent < (1 << 20); sent += piece.size()) {
        for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<uint8_t>((sent + i) % 251);
        std::span<const uint8_t> p(piece.data(), std::min(piece.size(), (1u << 20) - sent));
        Error err = co_await body->Write(p);
        EXPECT_FALSE(err) << err.Message();
      }
      body->CloseWrite();
    });
    Result<std::vector<uint8_t>> got = co_await (*s)->ReadAll(Context::Background(), 2 << 20);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) co_return;
    EXPECT_EQ(got->size(), 1u << 20);
    bool same = true;
    for (size_t i = 0; i < got->size(); i++) same = same && (*got)[i] == static_cast<uint8_t>(i % 251);
    EXPECT_TRUE(same);
  });
}

// The context ends only once the server has the request: a request whose
// context ends before it is sent never reaches the server, and then there is
// no stream to reset. The deadline's timer runs on an io_context of its own,
// which the test runs only at that point.
TEST(Http2Client, ContextEndResetsTheStream) {
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    asio::io_context timer_io;
    Fixture f;
    f.server->on_request = [](TestServer&, const TestServer::Req&) {};  // never answers
    f.Run([&timer_io, deadline](Fixture& f) -> Task<void> {
      auto ended = deadline ? WithTimeout(Context::Background(), 1ms, timer_io.get_executor())
                            : WithCancel(Context::Background());
      ContextPtr ctx = ended.first;
      CancelFunc cancel = ended.second;
      f.Go([&f, &timer_io, deadline, cancel]() -> Task<void> {
        while (f.server->requests == 0) co_await Sleep(1ms);
        if (deadline) {
          timer_io.run();  // the deadline has passed: its timer fires now
        } else {
          cancel();
        }
      });
      Result<StreamPtr> s = co_await f.cc->RoundTrip(ctx, Get());
      EXPECT_FALSE(s.ok());
      if (!s.ok()) {
        EXPECT_TRUE(s.error().Is(deadline ? ErrContextDeadlineExceeded : ErrContextCanceled)) << s.error().Message();
      }
      while (f.server->resets == 0) co_await Sleep(1ms);
      EXPECT_EQ(f.server->resets, 1);
      EXPECT_TRUE(f.cc->CanTakeNewRequest());
      EXPECT_EQ(f.cc->ActiveStreams(), 0u);
      cancel();
    });
  }
}

TEST(Http2Client, BodyPastTheLimitFails) {
  Fixture f;
  f.server->on_request = [](TestServer& s, const TestServer::Req& r) { s.Respond(r.id, 200, std::string(5000, 'b')); };
  f.Run([](Fixture& f) -> Task<void> {
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), Get());
    EXPECT_TRUE(s.ok());
    Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(Context::Background(), 4096);
    EXPECT_FALSE(body.ok());
    if (!body.ok()) {
      EXPECT_EQ(body.error().Message(), "http2: response body larger than 4096 bytes");
    }
  });
}

// How the server ends a stream or the connection, and what the caller sees.
TEST(Http2Client, ServerEndings) {
  struct Case {
    const char* name;
    std::function<void(TestServer&, const TestServer::Req&)> act;
    std::function<bool(const Error&)> want;
    bool usable_after;
  };
  const Case cases[] = {
      {"refused stream", [](TestServer& s, const TestServer::Req& r) { s.Reset(r.id, NGHTTP2_REFUSED_STREAM); },
       [](const Error& e) { return e.Is(ErrRefusedStream); }, true},
      {"reset with an error", [](TestServer& s, const TestServer::Req& r) { s.Reset(r.id, NGHTTP2_INTERNAL_ERROR); },
       [](const Error& e) { return e.Message() == "http2: stream reset by the server: INTERNAL_ERROR"; }, true},
      {"goaway below the stream", [](TestServer& s, const TestServer::Req&) { s.GoAway(0); },
       [](const Error& e) { return e.Is(ErrRefusedStream); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server->on_request = c.act;
    f.Run([&c](Fixture& f) -> Task<void> {
      Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), Get());
      EXPECT_FALSE(s.ok());
      if (!s.ok()) {
        EXPECT_TRUE(c.want(s.error())) << s.error().Message();
      }
      EXPECT_EQ(f.cc->CanTakeNewRequest(), c.usable_after);
    });
  }
}

TEST(Http2Client, ConnectionEndFailsWaitingStreams) {
  Fixture f;
  f.server->on_request = [&f](TestServer&, const TestServer::Req&) { (void)f.pair.second->Close(); };
  f.Run([](Fixture& f) -> Task<void> {
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), Get());
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      EXPECT_TRUE(s.error().Is(ErrConnectionLost)) << s.error().Message();
    }
    EXPECT_FALSE(f.cc->CanTakeNewRequest());
    Result<StreamPtr> again = co_await f.cc->RoundTrip(Context::Background(), Get());
    EXPECT_FALSE(again.ok());
    if (!again.ok()) {
      EXPECT_TRUE(again.error().Is(ErrClientConnUnusable)) << again.error().Message();
    }
  });
}

// A silent server is pinged after ReadIdleTimeout; one that answers keeps the
// connection, one that never answers loses it with a timeout error.
TEST(Http2Client, ReadIdleHealthCheck) {
  {
    Fixture f;
    f.Run([](Fixture& f) -> Task<void> {
      while (f.server->pings < 2) co_await Sleep(5ms);
      EXPECT_TRUE(f.cc->CanTakeNewRequest());
    }, ClientOptions{.ReadIdleTimeout = 30ms, .PingTimeout = 5s});
  }
  {
    asio::io_context io;
    auto pair = test::MemoryConnPair(io.get_executor());
    auto cc = ClientConn::New(pair.first, ClientOptions{.ReadIdleTimeout = 30ms, .PingTimeout = 30ms});
    test::RunOnAndStop(io, [](net::ConnPtr server, ClientConnPtr cc) -> Task<void> {
      TaskGroup tasks;
      // Reads everything (preface, SETTINGS, the PING) and answers nothing.
      const Executor ex = co_await asio::this_coro::executor;
      tasks.SpawnFn(ex, [server]() -> Task<void> {
        std::vector<uint8_t> sink(4096);
        for (;;) {
          IoResult r = co_await server->Read(sink);
          if (r.err) co_return;
        }
      });
      while (cc->CanTakeNewRequest()) co_await Sleep(5ms);
      EXPECT_TRUE(cc->Err().Is(ErrHealthCheck)) << cc->Err().Message();
      EXPECT_TRUE(cc->Err().Timeout());
      co_await cc->Shutdown();
      (void)server->Close();  // teardown
      co_await tasks.Join();
    }(pair.second, cc));
  }
}

TEST(Http2Client, IdleConnectionCloses) {
  Fixture f;
  f.server->on_request = [](TestServer& s, const TestServer::Req& r) { s.Respond(r.id, 200, "ok"); };
  f.Run([](Fixture& f) -> Task<void> {
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), Get());
    EXPECT_TRUE(s.ok());
    Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(Context::Background(), 100);
    EXPECT_TRUE(body.ok());
    while (f.cc->CanTakeNewRequest()) co_await Sleep(5ms);
    EXPECT_EQ(f.cc->Err().Message(), "http2: idle connection closed");
  }, ClientOptions{.IdleTimeout = 30ms});
}

}  // namespace
}  // namespace core::net::http2
