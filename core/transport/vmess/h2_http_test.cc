// The HTTP/1.1 disguise over a scripted stream, and the HTTP/2 stream
// transport against the test's HTTP/2 echo server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"
#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"
#include "core/testing/bytes.h"
#include "tests/gun_server/gun_server.h"

namespace core::transport::vmess {
namespace {

using namespace std::chrono_literals;
using test::ScriptConn;

using core::test::Bytes;

// The request goes out only with the first write, that write's bytes as its
// body; the first read skips the response head whatever its status; then
// bytes pass unchanged.
TEST(HTTPDisguise, RequestWithFirstWriteAndHeadSkipped) {
  // Both statuses must behave alike, because Read drops the response head without looking at its
  // code.
  for (const char* status : {"200 OK", "404 Not Found"}) {
    SCOPED_TRACE(status);
    // The head announces chunked coding, yet the expected payload is the raw "server bytes": what
    // follows the head is handed on as it is, with no chunk decoding.
    const std::string head = std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    test::ForEachDelivery(head + "server bytes", [&](const test::Delivery& d) {
      asio::io_context io;
      auto script = test::ScriptFor(io.get_executor(), d);
      HTTPConfig cfg;
      cfg.Host = "10.0.0.1";
      cfg.Path = {"/only"};
      cfg.Headers = {{"accept", {"*/*"}}, {"Host", {"cdn.example"}}};
      net::ConnPtr c = NewHTTPConn(script, cfg);
      std::string got;
      Error end;
      test::RunOn(io, [&]() -> Task<void> {
        // Creating the connection must not send anything.
        EXPECT_EQ(script->Written(), "");
        IoResult w = co_await c->Write(Bytes("first"));
        EXPECT_FALSE(w.err);
        // The count covers the caller's 5 bytes, not the longer request that carried them.
        EXPECT_EQ(w.n, 5u);
        IoResult w2 = co_await c->Write(Bytes("second"));
        EXPECT_FALSE(w2.err);
        // Seven bytes is less than the 12 of "server bytes", so the payload needs at least two
        // reads, and payload that arrived together with the head has to be handed out in pieces.
        std::vector<uint8_t> buf(7);
        for (;;) {
          IoResult r = co_await c->Read(buf);
          got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err) {
            end = r.err;
            break;
          }
        }
      }());
      // Content-Length counts "first" alone; "second" follows with no framing of its own.
      EXPECT_EQ(script->Written(),
                "GET /only HTTP/1.1\r\nHost: cdn.example\r\nAccept: */*\r\nUser-Agent: Go-http-client/1.1\r\n"
                "Content-Length: 5\r\n\r\nfirstsecond");
      if (d.complete) {
        EXPECT_EQ(got, "server bytes");
        EXPECT_TRUE(end.Is(ErrEOF));
      } else {
        // When the delivery is not complete, the stream may stop early, so whatever did arrive
        // must be a prefix of the payload.
        EXPECT_TRUE(std::string("server bytes").starts_with(got));
      }
    });
  }
}

// Covers the configured method, cfg.Host standing in when there is no Host header, and an empty
// path list, which fails the write with a count of 0.
TEST(HTTPDisguise, MethodHostAndEmptyPathList) {
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  HTTPConfig cfg;
  cfg.Method = "POST";
  cfg.Host = "example.com";
  cfg.Path = {"/a"};
  net::ConnPtr c = NewHTTPConn(script, cfg);
  HTTPConfig none;
  none.Host = "example.com";
  net::ConnPtr bad = NewHTTPConn(ScriptConn::New(io.get_executor()), none);
  test::RunOn(io, [&]() -> Task<void> {
    IoResult w = co_await c->Write(Bytes("x"));
    EXPECT_FALSE(w.err);
    IoResult b = co_await bad->Write(Bytes("x"));
    EXPECT_TRUE(b.err.Is(ErrHTTPNoPath));
    EXPECT_EQ(b.n, 0u);
  }());
  EXPECT_TRUE(script->Written().starts_with("POST /a HTTP/1.1\r\nHost: example.com\r\n")) << script->Written();
}

// A reading and a writing task that start together send exactly one PUT;
// the body goes out and comes back through it.
TEST(H2Conn, ReaderAndWriterShareOneRequest) {
  test::gun::GunServer srv;
  std::string got;
  BlockOn([](uint16_t port, std::string* got) -> Task<void> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
    // An early return leaves got empty, so the size and content check after BlockOn reports the
    // failure.
    if (!raw.ok()) co_return;
    H2Config cfg;
    cfg.Hosts = {"h2.example"};
    cfg.Path = "/up";
    Result<net::ConnPtr> c = StreamH2Conn(*raw, cfg);
    if (!c.ok()) co_return;
    // The inner coroutines capture nothing and take the connection as a parameter, which keeps it
    // alive in their own frames.
    auto reader = [](net::ConnPtr c, std::string* out) -> Task<void> {
      std::vector<uint8_t> buf(1000);
      while (out->size() < 100000) {
        IoResult r = co_await c->Read(buf);
        out->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) break;
      }
    };
    auto writer = [](net::ConnPtr c) -> Task<void> {
      // The body exceeds HTTP/2's default flow-control window of 65535 bytes and its default frame
      // limit of 16384, so by default it cannot travel as one frame.
      std::string data(100000, 'q');
      IoResult w = co_await c->Write(Bytes(data));
      EXPECT_FALSE(w.err);
    };
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    using namespace asio::experimental::awaitable_operators;
    // Both tasks run on one connection and && waits for the two to finish; the deadline set before
    // it turns a stall into an error.
    co_await (reader(*c, got) && writer(*c));
    EXPECT_FALSE((*c)->Close());
  }(srv.server.Port(), &got));
  EXPECT_TRUE(got == std::string(100000, 'q')) << got.size();
  // The server records requests under its own mutex, so the test polls for the first one before
  // counting.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lk(srv.mu);
    return !srv.requests.empty();
  }, 5s));
  std::lock_guard lk(srv.mu);
  // ASSERT stops here on a wrong count, so the indexing below has an element to look at.
  ASSERT_EQ(srv.requests.size(), 1u);
  EXPECT_EQ(srv.requests[0][":method"], "PUT");
  EXPECT_EQ(srv.requests[0][":authority"], "h2.example");
  EXPECT_EQ(srv.requests[0][":path"], "/up");
  EXPECT_EQ(srv.requests[0]["accept-encoding"], "identity");
}

// The missing host is reported by the first Write, not by StreamH2Conn, which accepts the empty
// config.
TEST(H2Conn, EmptyHostListFailsTheFirstCall) {
  test::gun::GunServer srv;
  Error err = BlockOn([](uint16_t port) -> Task<Error> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
    if (!raw.ok()) co_return raw.error();
    Result<net::ConnPtr> c = StreamH2Conn(*raw, H2Config{});
    // An empty Error does not match ErrH2NoHost, so a refusal at this earlier point fails the
    // test.
    if (!c.ok()) co_return Error{};
    IoResult w = co_await (*c)->Write(Bytes("x"));
    (void)(*c)->Close();
    co_return w.err;
  }(srv.server.Port()));
  EXPECT_TRUE(err.Is(ErrH2NoHost)) << err.Message();
}

}  // namespace
}  // namespace core::transport::vmess
