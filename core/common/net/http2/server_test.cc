// The HTTP/2 server half against the core's HTTP/2 client, over an
// in-memory connection pair: requests and answers, bodies far past every
// window both ways, half-close, resets either way and the end of the
// connection from either side.
#include "core/common/net/http2/server.h"

#include <atomic>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"

namespace core::net::http2 {
namespace {

using namespace std::chrono_literals;

// The span only points into s, so the text must outlive the write that uses it.
std::span<const uint8_t> SrvBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads a request body to its end (or its error).
Task<Result<std::string>> SrvReadBody(const StreamPtr& s) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    IoResult r = co_await s->Read(Context::Background(), buf);
    if (r.err) {
      // The end of the body is the good case and returns what was gathered; another error discards
      // the bytes read so far.
      if (r.err.Is(ErrEOF)) co_return out;
      co_return r.err;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

// Copies the request body into the response body as it comes.
Task<void> SrvEcho(ServerRequestPtr r) {
  // Answers before reading anything, so a client can have the response headers while its upload is
  // still open.
  BodyPipePtr out = r->Respond(200, {{"x-echo", r->Method()}});
  std::vector<uint8_t> buf(8 * 1024);
  for (;;) {
    IoResult got = co_await r->Body()->Read(Context::Background(), buf);
    if (got.err) {
      // A failed upload must not look like a finished echo, so its error is passed on and resets
      // the response.
      out->CloseWrite(got.err.Is(ErrEOF) ? Error() : got.err);
      co_return;
    }
    Error w = co_await out->Write(std::span(buf).first(got.n));
    if (w) co_return;
  }
}

// Runs a client and a server on one io_context, with an accept loop that starts a handler per
// request. A test sets handler before Run, passes the client's side as body, and checks the
// recorded results inside it or after Run returns.
struct SrvFixture {
  // Must stay the first member: pair is built from its executor, and members are destroyed in
  // reverse order.
  asio::io_context io;
  std::pair<net::ConnPtr, net::ConnPtr> pair = test::MemoryConnPair(io.get_executor());
  ClientConnPtr cc;
  ServerConnPtr sc;
  TaskGroup tasks;  // the accept loop, the handlers and the test's helpers
  // Stays unchanged while requests run: a lambda coroutine reads its captures from the object
  // stored here, not from its own frame.
  std::function<Task<void>(ServerRequestPtr)> handler = SrvEcho;
  std::atomic<int> accepted{0};
  Error accept_end;  // why the accept loop ended
  bool accept_done = false;

  void Run(std::function<Task<void>(SrvFixture&)> body, ClientOptions co = {}, ServerOptions so = {}) {
    sc = ServerConn::New(pair.second, so);
    cc = ClientConn::New(pair.first, co);
    // The fixture and body are passed as parameters, which the coroutine frame keeps; captures
    // would be lost with the temporary lambda at the first suspension.
    test::RunOnAndStop(io, [](SrvFixture* f, std::function<Task<void>(SrvFixture&)> body) -> Task<void> {
      f->tasks.SpawnFn(f->io.get_executor(), [f]() -> Task<void> {
        for (;;) {
          Result<ServerRequestPtr> r = co_await f->sc->Accept();
          if (!r.ok()) {
            f->accept_end = r.error();
            break;
          }
          f->accepted++;
          // Spawned rather than awaited, so one slow handler does not hold up the next Accept.
          f->tasks.Spawn(f->io.get_executor(), f->handler(*r));
        }
        // Set after accept_end, so a test that waits for this flag can read the reason.
        f->accept_done = true;
      });
      co_await body(*f);
      // Both ends go down before the join: the accept loop leaves only when Accept fails, and
      // handlers still reading are released by the end of the connection.
      co_await f->cc->Shutdown();
      co_await f->sc->Shutdown();
      co_await f->tasks.Join();
    }(this, std::move(body)));
  }
};

// For ordinary requests only; the CONNECT tests build theirs by hand because CONNECT carries no
// scheme or path. A null body means the request has none.
Request SrvReq(std::string method, std::string path, BodyPipePtr body = nullptr) {
  Request r;
  r.method = std::move(method);
  r.scheme = "http";
  r.authority = "example.test:8080";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// What the client asks arrives whole (pseudo-headers, headers, body) and
// the answer comes back whole (status, headers, body; none with end_stream).
TEST(Http2Server, AnswersOurClient) {
  SrvFixture f;
  struct Seen {
    std::string method, scheme, authority, path, header, body;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  f.handler = [seen](ServerRequestPtr r) -> Task<void> {
    // The whole body is read before the answer, so the reply can quote it and the client's upload
    // has ended by then.
    Result<std::string> body = co_await SrvReadBody(r->Body());
    EXPECT_TRUE(body.ok());
    std::string header;
    for (const auto& [n, v] : r->RequestHeaders()) {
      if (n == "x-test") header = v;
    }
    seen->push_back({r->Method(), r->Scheme(), r->Authority(), r->Path(), header, body.ok() ? *body : ""});
    if (r->Path() == "/missing") {
      // Null is the expected result here: with end_stream there is no body to write.
      EXPECT_EQ(r->Respond(404, {}, true), nullptr);
      co_return;
    }
    BodyPipePtr out = r->Respond(201, {{"x-answer", "yes"}});
    // The refused second answer must also leave no trace, which the client confirms by still
    // seeing 201.
    EXPECT_EQ(r->Respond(500), nullptr);  // once only
    std::string reply = "got " + r->Method() + " " + r->Path() + " " + (body.ok() ? *body : "");
    Error w = co_await out->Write(SrvBytes(reply));
    EXPECT_FALSE(w);
    out->CloseWrite();
  };
  f.Run([](SrvFixture& f) -> Task<void> {
    // The null and the empty body differ: null sends no pipe at all, while "" sends a pipe that is
    // closed without a byte. Both must reach the handler as an empty body.
    struct Case {
      const char* method;
      const char* path;
      const char* body;  // null: none
      int status;
      const char* reply;
    } cases[] = {
        {"GET", "/a?b=c", nullptr, 201, "got GET /a?b=c "},
        {"POST", "/upload", "payload", 201, "got POST /upload payload"},
        {"PUT", "/empty", "", 201, "got PUT /empty "},
        {"GET", "/missing", nullptr, 404, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      BodyPipePtr body;
      if (c.body) {
        // Written and closed before the request is made, so the pipe has to hold the bytes until
        // the stream reads them.
        body = std::make_shared<BodyPipe>();
        Error w = co_await body->Write(SrvBytes(c.body));
        EXPECT_FALSE(w);
        body->CloseWrite();
      }
      Request req = SrvReq(c.method, c.path, body);
      // Carries the path a second time as an ordinary header, so the handler's copy can be
      // compared with a known value.
      req.headers.emplace_back("x-test", c.path);
      Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
      // EXPECT with a separate check is used because gtest's ASSERT macros contain a plain return,
      // which a coroutine does not allow.
      EXPECT_TRUE(s.ok());
      if (!s.ok()) continue;
      EXPECT_EQ((*s)->Status(), c.status);
      bool answer_header = false;
      for (const auto& [n, v] : (*s)->ResponseHeaders()) answer_header = answer_header || (n == "x-answer" && v == "yes");
      // Holds in both directions: the 404 answer was given no headers, so x-answer must be absent
      // there.
      EXPECT_EQ(answer_header, c.status == 201);
      Result<std::vector<uint8_t>> got = co_await (*s)->ReadAll(Context::Background(), 1024);
      EXPECT_TRUE(got.ok());
      if (got.ok()) {
        EXPECT_EQ(std::string(got->begin(), got->end()), c.reply);
      }
    }
  });
  // Guards the indexing below. The cases run one after another, so seen is in the order of the
  // table.
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].method, "GET");
  EXPECT_EQ((*seen)[0].scheme, "http");
  EXPECT_EQ((*seen)[0].authority, "example.test:8080");
  EXPECT_EQ((*seen)[0].path, "/a?b=c");
  EXPECT_EQ((*seen)[0].header, "/a?b=c");
  EXPECT_EQ((*seen)[1].body, "payload");
  EXPECT_EQ(f.accepted, 4);
}

// 1,048,576 bytes, which is 64 times the 16 KiB stream window set below, so a transfer finishes
// only if window is given back again and again.
constexpr size_t kSrvSize = 1 << 20;

// Many CONNECT streams at once, each a megabyte each way through windows far
// smaller than that, with the client half-closing: the server reads the end
// of the upload, ends its answer, and every byte arrives in order.
TEST(Http2Server, CarriesMegabytesBothWaysThroughSmallWindows) {
  SrvFixture f;
  ClientOptions co;
  // Sixteen streams of 16 KiB could fill 256 KiB, four times the connection window, so the streams
  // also compete for that one.
  co.StreamWindow = 16 * 1024;
  co.ConnWindow = 64 * 1024;
  ServerOptions so;
  so.StreamWindow = 16 * 1024;
  // 65,536 is one byte above the protocol's initial 65,535, so OpenSession does take the branch
  // that enlarges the connection window.
  so.ConnWindow = 64 * 1024;
  f.Run(
      [](SrvFixture& f) -> Task<void> {
        constexpr int kStreams = 16;
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kStreams; i++) {
          f.tasks.SpawnFn(f.io.get_executor(), [&f, i, done]() -> Task<void> {
            auto body = std::make_shared<BodyPipe>(32 * 1024);
            Request req;
            req.method = "CONNECT";
            req.authority = "localhost";
            req.body = body;
            // Returns while the upload is still empty, because SrvEcho responds before its first
            // read.
            Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
            EXPECT_TRUE(s.ok());
            if (!s.ok()) co_return;
            EXPECT_EQ((*s)->Status(), 200);
            // Upload and download have to run side by side. Sending everything first would fill
            // the windows and pipes with echoed bytes nobody reads, and both directions would
            // stall.
            f.tasks.SpawnFn(f.io.get_executor(), [body, i]() -> Task<void> {
              std::vector<uint8_t> piece(10000);
              for (size_t sent = 0; sent < kSrvSize; sent += piece.size()) {
                // The last piece is short: 104 full pieces make 1,040,000 bytes, which leaves
                // 8,576.
                const size_t n = std::min(piece.size(), kSrvSize - sent);
                // The byte depends on its offset and on the stream, so lost, reordered or crossed
                // data shows up. With i = 2, offset 100 gives 300 % 251 = 49.
                for (size_t k = 0; k < n; k++) piece[k] = static_cast<uint8_t>((sent + k) * (i + 1) % 251);
                Error err = co_await body->Write(std::span(piece).first(n));
                EXPECT_FALSE(err) << err.Message();
              }
              body->CloseWrite();
            });
            Result<std::vector<uint8_t>> got = co_await (*s)->ReadAll(Context::Background(), 2 * kSrvSize);
            EXPECT_TRUE(got.ok());
            if (!got.ok()) co_return;
            EXPECT_EQ(got->size(), kSrvSize);
            // Mismatches are counted and checked once, so a shifted stream gives one failure
            // instead of a million.
            size_t bad = 0;
            for (size_t k = 0; k < got->size(); k++) bad += (*got)[k] != static_cast<uint8_t>(k * (i + 1) % 251);
            EXPECT_EQ(bad, 0u);
            (*done)++;
          });
        }
        while (done->load() < kStreams) co_await Sleep(1ms);
        EXPECT_EQ(f.accepted, kStreams);
        // Finished streams must have left the server's map, as OnStreamClose lowers this count
        // when it erases them.
        EXPECT_EQ(f.sc->ActiveStreams(), 0u);
      },
      co, so);
}

// A reset from the client ends the request body with the reset; a reset
// from the server (a failed response body) ends the client's read with it.
TEST(Http2Server, ResetsGoBothWays) {
  SrvFixture f;
  // Shared between the handler and the test body, which run as separate coroutines; read_done
  // tells the test when the value is there.
  auto server_saw = std::make_shared<Error>();
  auto read_done = std::make_shared<std::atomic<bool>>(false);
  f.handler = [server_saw, read_done](ServerRequestPtr r) -> Task<void> {
    BodyPipePtr out = r->Respond(200);
    if (r->Path() == "/server-resets") {
      Error w = co_await out->Write(SrvBytes("partial"));
      EXPECT_FALSE(w);
      // Closing with an error, after some bytes were accepted, is what makes the server reset the
      // stream instead of ending it.
      out->CloseWrite(Error::New("handler failed"));
      co_return;
    }
    Result<std::string> body = co_await SrvReadBody(r->Body());
    *server_saw = body.ok() ? Error() : body.error();
    *read_done = true;
  };
  f.Run([server_saw, read_done](SrvFixture& f) -> Task<void> {
    {
      // Never closed, so the handler's read can end only through the reset.
      auto body = std::make_shared<BodyPipe>();
      Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), SrvReq("POST", "/client-resets", body));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      // Puts some data on its way first, so the reset hits a body that is already in use.
      Error w = co_await body->Write(SrvBytes("some"));
      EXPECT_FALSE(w);
      (*s)->Cancel();
      while (!*read_done) co_await Sleep(1ms);
      EXPECT_TRUE(*server_saw);
      // The text is built in OnStreamClose, so this shows that the reset travelled through the
      // server's session to the handler's read.
      EXPECT_NE(server_saw->Message().find("reset by the client"), std::string::npos) << server_saw->Message();
    }
    {
      Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), SrvReq("GET", "/server-resets"));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      Result<std::vector<uint8_t>> got = co_await (*s)->ReadAll(Context::Background(), 1024);
      // The bytes sent before the reset do not turn it into a success: the read fails as a whole.
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_NE(got.error().Message().find("reset by the server"), std::string::npos) << got.error().Message();
      }
    }
    // The connection outlives both.
    Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), SrvReq("GET", "/after"));
    // A reset concerns one stream, so a new request on the same connection still gets its answer
    // and Err stays nil.
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(f.sc->Err(), Error());
  });
}

// The connection ends from either side: the other side's accept loop or
// open streams see the end, and nothing waits forever.
TEST(Http2Server, ConnectionEndReachesEverySide) {
  // Each direction gets a fresh fixture, since a connection that has ended cannot be used again.
  for (const bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "server closes");
    SrvFixture f;
    auto server_read = std::make_shared<Error>();
    auto read_done = std::make_shared<std::atomic<bool>>(false);
    f.handler = [server_read, read_done](ServerRequestPtr r) -> Task<void> {
      BodyPipePtr out = r->Respond(200);
      Error w = co_await out->Write(SrvBytes("hello"));
      EXPECT_FALSE(w);
      Result<std::string> body = co_await SrvReadBody(r->Body());
      *server_read = body.ok() ? Error() : body.error();
      *read_done = true;
    };
    f.Run([client_leaves, server_read, read_done](SrvFixture& f) -> Task<void> {
      // Left open on purpose: with no END_STREAM and no reset, only the end of the connection can
      // finish the handler's read.
      auto body = std::make_shared<BodyPipe>();
      Request req;
      req.method = "CONNECT";
      req.authority = "localhost";
      req.body = body;
      Result<StreamPtr> s = co_await f.cc->RoundTrip(Context::Background(), std::move(req));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      uint8_t buf[5];
      // Waiting for the greeting makes sure the handler has started and the stream is open both
      // ways before a side leaves.
      IoResult r = co_await (*s)->Read(Context::Background(), buf);
      EXPECT_FALSE(r.err);
      if (client_leaves) {
        // Run shuts both ends down once more after this body, so the fixture relies on a repeated
        // Shutdown being harmless.
        co_await f.cc->Shutdown();
      } else {
        co_await f.sc->Shutdown();
        // The client's stream ends with the connection.
        Result<std::vector<uint8_t>> rest = co_await (*s)->ReadAll(Context::Background(), 1024);
        EXPECT_FALSE(rest.ok());
        if (!rest.ok()) {
          EXPECT_TRUE(rest.error().Is(ErrConnectionLost)) << rest.error().Message();
        }
      }
      while (!*read_done || !f.accept_done) co_await Sleep(1ms);
      // The handler's read has to fail here; a nil error would mean a cut-off upload was taken for
      // a complete one.
      EXPECT_TRUE(*server_read);
      // When the client leaves, closing_ is still false and Fail keeps the cause it was given;
      // after the server's own Shutdown it reports the local close instead.
      EXPECT_TRUE(f.accept_end.Is(client_leaves ? ErrClientGone : ErrServerConnClosed)) << f.accept_end.Message();
      EXPECT_TRUE(f.sc->Err());
    });
  }
}

// A peer that does not open with the client preface gets nothing served.
TEST(Http2Server, RefusesAConnectionWithoutThePreface) {
  // Works without the fixture, because the peer must be a bare connection: a ClientConn would send
  // the preface by itself.
  asio::io_context io;
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  ServerConnPtr sc = ServerConn::New(server);
  Error accept_err;
  test::RunOnAndStop(io, [](net::ConnPtr client, ServerConnPtr sc, Error* accept_err) -> Task<void> {
    // HTTP/1 text where nghttp2 expects the fixed client preface, so the session rejects the very
    // first bytes.
    IoResult w = co_await client->Write(SrvBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(w.err);
    // Waits until the connection has failed. No HEADERS frame was ever parsed, so there is no
    // request to return, only the error.
    Result<ServerRequestPtr> r = co_await sc->Accept();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) *accept_err = r.error();
    co_await sc->Shutdown();
    (void)client->Close();
  }(client, sc, &accept_err));
  // Checks just that some error came out, not which one.
  EXPECT_TRUE(accept_err);
}

}  // namespace
}  // namespace core::net::http2
