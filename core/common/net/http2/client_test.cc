// The HTTP/2 client against the test HTTP/2 server (libnghttp2's server
// session), over an in-memory connection pair: the server's frames are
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

#include "core/testing/h2_server.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"

namespace core::net::http2 {
namespace {

using namespace std::chrono_literals;

using TestServer = test::H2ServerConn;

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

// A CONNECT request names only the authority: a server refuses one that
// carries :scheme or :path, and the tunnel's bytes flow both ways.
TEST(Http2Client, ConnectCarriesOnlyTheAuthority) {
  Fixture f;
  f.server->echo = true;
  f.Run([](Fixture& f) -> Task<void> {
    auto body = std::make_shared<BodyPipe>();
    Request req;
    req.method = "CONNECT";
    req.authority = "localhost";
    req.body = body;
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    EXPECT_EQ((*s)->Status(), 200);
    const std::string msg = "tunnel";
    Error w = co_await body->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_FALSE(w);
    body->CloseWrite();
    Result<std::vector<uint8_t>> got = co_await (*s)->ReadAll(Context::Background(), 1024);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(std::string(got->begin(), got->end()), msg);
    }
    const auto& headers = f.server->Requests().begin()->second.headers;
    EXPECT_EQ(headers.at(":method"), "CONNECT");
    EXPECT_EQ(headers.at(":authority"), "localhost");
    EXPECT_EQ(headers.count(":scheme"), 0u);
    EXPECT_EQ(headers.count(":path"), 0u);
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
