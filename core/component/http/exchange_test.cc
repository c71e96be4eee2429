/*
 * Runs Exchange against scripted streams: a test queues the bytes the peer will send, runs the
 * exchange on an io_context and checks the response, the bytes written or the error. RunExchange
 * flattens the result into an Outcome, and RunScript drives it for the tests that need no deadline
 * or second exchange. One table of responses is replayed under many deliveries, since parsing must
 * not depend on how the bytes arrive. The last test checks header names alone, without a stream.
 */
#include "core/component/http/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::http {
namespace {

using namespace std::chrono_literals;
using test::ScriptConn;

// What is left of an exchange once its body has been read. length starts at -2, a value no
// response has: -1 already means unknown, so a failed head cannot pass for it.
struct Outcome {
  Error err;
  int status = 0;
  Header header;
  int64_t length = -2;
  std::string body;
  Error body_err;
  bool complete = false;
};

// Keeps head errors in err and body errors in body_err, so a test can tell where the exchange
// failed. Complete is read before Close, while the body is still in use.
Task<Outcome> RunExchange(ContextPtr ctx, net::ConnPtr conn, Request req) {
  Outcome out;
  Result<Response> r = co_await Exchange(ctx, conn, std::move(req));
  if (!r.ok()) {
    out.err = r.error();
    co_return out;
  }
  out.status = r->StatusCode;
  out.header = r->Header;
  out.length = r->ContentLength;
  Result<std::string> body = co_await r->Body->ReadAll();
  if (body.ok()) {
    out.body = *body;
  } else {
    out.body_err = body.error();
  }
  out.complete = r->Body->Complete();
  (void)r->Body->Close();  // nothing to report
  co_return out;
}

Outcome RunScript(std::shared_ptr<ScriptConn> conn, Request req, asio::io_context& io) {
  Outcome out;
  test::RunOn(io, [&]() -> Task<void> {
    Task<Outcome> t = RunExchange(Context::Background(), conn, std::move(req));
    out = co_await std::move(t);
  }());
  return out;
}

Request Get(std::string_view url, std::string method = "GET") {
  Result<URL> u = ParseURL(url);
  EXPECT_TRUE(u.ok());
  return NewRequest(std::move(method), *u);
}

// Names come out canonical whatever case was added, both X-Two values survive in order, and
// Content-Length is 5, from the body "hello".
TEST(Exchange, WritesRequest) {
  asio::io_context io;
  auto conn = ScriptConn::New(io.get_executor());
  conn->Data("HTTP/1.1 204 No Content\r\n\r\n");
  Request req = Get("http://example.com:8080/a/b?c=d", "POST");
  req.Header.Add("user-agent", "ua/1");
  req.Header.Add("x-two", "1");
  req.Header.Add("X-Two", "2");
  req.Body = "hello";
  Outcome o = RunScript(conn, std::move(req), io);
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.status, 204);
  EXPECT_EQ(conn->Written(),
            "POST /a/b?c=d HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: ua/1\r\nX-Two: 1\r\nX-Two: 2\r\n"
            "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(conn->WriteCalls().size(), 1u);  // head and body in one write
  EXPECT_FALSE(conn->Closed());              // the caller's stream stays open
}

// Each edit breaks one check in SerializeImpl: a line break in a value, a space in a name, a space
// in the method. Nothing may reach the stream in any of the three.
TEST(Exchange, RefusesInjection) {
  for (auto edit : std::vector<std::function<void(Request&)>>{
           [](Request& r) { r.Header.Add("X", "a\r\nEvil: 1"); },
           [](Request& r) { r.Header.Add("Bad Name", "v"); },
           [](Request& r) { r.Method = "GET /x"; },
       }) {
    asio::io_context io;
    auto conn = ScriptConn::New(io.get_executor());
    Request req = Get("http://h/");
    edit(req);
    Outcome o = RunScript(conn, std::move(req), io);
    EXPECT_TRUE(o.err);
    EXPECT_EQ(conn->Written(), "");
  }
}

// Every response form, fed whole, split at every index, byte by byte, and cut
// short at every position.
TEST(Exchange, ReadsResponsesHoweverDelivered) {
  struct Case {
    std::string name, method, input, body;
    int status;
    int64_t length;
  };
  // The chunked body is "abc" and "de", with a chunk extension and a trailer that must not show up
  // in it. The HEAD case announces 1234 bytes but is complete without them.
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", "hello", 200, 5},
      {"chunked", "GET",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nT: x\r\n\r\n",
       "abcde", 404, -1},
      {"interim", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200,
       2},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "", 200, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForEachDelivery(c.input, [&](const test::Delivery& d) {
      asio::io_context io;
      Outcome o = RunScript(test::ScriptFor(io.get_executor(), d), Get("http://h/", c.method), io);
      if (d.complete) {
        ASSERT_FALSE(o.err) << o.err.Message();
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.length, c.length);
        EXPECT_FALSE(o.body_err) << o.body_err.Message();
        EXPECT_EQ(o.body, c.body);
        EXPECT_TRUE(o.complete);
      } else {
        // Cut short: the head or the body reports the early end.
        EXPECT_TRUE(o.err || o.body_err);
        // A cut inside the head leaves body_err unset, so the kind of error is checked only for
        // the body.
        if (o.body_err) {
          EXPECT_TRUE(o.body_err.Is(ErrUnexpectedEOF)) << o.body_err.Message();
        }
        EXPECT_FALSE(o.complete);
      }
    });
  }
}

// With no length and no chunking only the end of the stream completes the body, so length is -1
// and both pieces are joined to "abcd".
TEST(Exchange, BodyUpToEndOfStream) {
  asio::io_context io;
  auto conn = ScriptConn::New(io.get_executor());
  conn->Data("HTTP/1.0 200 OK\r\n\r\nab").Data("cd").Eof();
  Outcome o = RunScript(conn, Get("http://h/"), io);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.length, -1);
  EXPECT_EQ(o.body, "abcd");
}

TEST(Exchange, Malformed) {
  asio::io_context io;
  auto conn = ScriptConn::New(io.get_executor());
  conn->Data("SSH-2.0-OpenSSH\r\n\r\n");
  Outcome o = RunScript(conn, Get("http://h/"), io);
  ASSERT_TRUE(o.err);
  EXPECT_NE(o.err.Message().find("malformed HTTP response"), std::string::npos) << o.err.Message();
  // Three digits, but no status.
  asio::io_context io2;
  auto low = ScriptConn::New(io2.get_executor());
  low->Data("HTTP/1.1 020 OK\r\n\r\n");
  Outcome l = RunScript(low, Get("http://h/"), io2);
  EXPECT_EQ(l.err.Message(), "malformed HTTP status code \"020\"");
}

// The peer never answers, so the 50 ms limit ends ctx, which closes the stream though the exchange
// does not own it. The error must be the deadline, not the closed stream.
TEST(Exchange, ContextEndsTheExchange) {
  asio::io_context io;
  auto conn = ScriptConn::New(io.get_executor());
  conn->Hold();
  Outcome o;
  test::RunOn(io, [&]() -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms, io.get_executor());
    Task<Outcome> t = RunExchange(ctx, conn, Get("http://h/"));
    o = co_await std::move(t);
    cancel();
  }());
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err.Is(ErrContextDeadlineExceeded)) << o.err.Message();
  EXPECT_TRUE(conn->Closed());
}

TEST(Exchange, TwoExchangesOnOneStream) {
  // A complete response leaves the stream usable for the next request.
  asio::io_context io;
  auto conn = ScriptConn::New(io.get_executor());
  conn->Data("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Outcome a, b;
  test::RunOn(io, [&]() -> Task<void> {
    Task<Outcome> t1 = RunExchange(Context::Background(), conn, Get("http://h/", "HEAD"));
    a = co_await std::move(t1);
    // Queued only after the first exchange has returned, so the second response cannot be read
    // ahead into the first body's buffer and lost with it.
    conn->Data("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
    Task<Outcome> t2 = RunExchange(Context::Background(), conn, Get("http://h/", "HEAD"));
    b = co_await std::move(t2);
  }());
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 301);
  EXPECT_EQ(b.header.Get("location"), "/x");
  EXPECT_EQ(conn->WriteCalls().size(), 2u);
}

// "a" and "A" are one name: both values are kept, and Del under either spelling removes both.
TEST(Header, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("a", "1");
  h.Add("A", "2");
  h.Set("b", "3");
  EXPECT_EQ(h.Values("a"), (std::vector<std::string>{"1", "2"}));
  h.Del("A");
  EXPECT_FALSE(h.Has("a"));
  EXPECT_EQ(h.Get("B"), "3");
}

}  // namespace
}  // namespace core::http
