/*
 * Tests the HTTP proxy without sockets: the header, host and credential helpers are called
 * directly, while whole connections run over in-memory pairs. There HandleConn works as a
 * background task on one end, and a client coroutine writes raw request text to the other end and
 * parses the answers. A queue in the tunnel's place keeps the contexts it is sent for inspection
 * and, except for CONNECT, answers on them like an origin server. The authenticator is
 * process-wide, so the test that installs one must remove it again at its end.
 */
#include "core/listener/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/task_group.h"
#include "core/listener/auth/auth.h"
#include "core/log/log.h"
#include "core/testing/bytes.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"

namespace core::listener::http {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

TEST(HttpProxyHeaders, RemoveExtraHTTPHostPortDropsOnlyTheSchemesDefault) {
  // want is expected in the request's host and in the URL's host alike. An empty host falls back
  // to the URL's; in the last row b.test:80 is preferred, loses its port and also replaces x.test
  // in the URL.
  struct Case {
    std::string url, host, want;
  } cases[] = {
      {"http://a.test:80/", "", "a.test"},
      {"http://a.test:443/", "", "a.test:443"},  // not https's port on http
      {"https://a.test:443/", "", "a.test"},
      {"https://a.test:80/", "", "a.test:80"},
      {"http://a.test:8080/", "", "a.test:8080"},
      {"http://[::1]:80/", "", "[::1]"},
      {"http://[::1]:81/", "", "[::1]:81"},
      {"http://x.test/", "b.test:80", "b.test"},  // the request's host first
  };
  for (const Case& c : cases) {
    ProxyRequest req;
    Result<core::http::URL> u = core::http::ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    req.Url = *u;
    req.Host = c.host;
    removeExtraHTTPHostPort(req);
    EXPECT_EQ(req.Host, c.want) << c.url;
    EXPECT_EQ(req.Url.Host, c.want) << c.url;
  }
}

TEST(HttpProxyHeaders, HopByHopAndProxyHeadersGo) {
  core::http::Header h;
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade", "X-Hop", "X-Other"}) {
    h.Add(name, "v");
  }
  // Connection names further headers to drop, matched without regard to case or surrounding
  // blanks. X-Hop and X-Other are no fixed hop-by-hop names and go only because they are listed
  // here.
  h.Add("Connection", "x-hop , X-Other");
  h.Add("Accept", "*/*");
  removeHopByHopHeaders(h);
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "Accept");

  core::http::Header u;
  u.Add("Connection", "Upgrade");
  u.Add("Upgrade", "websocket");
  u.Add("Proxy-Connection", "keep-alive");
  // Connection and Upgrade must survive this milder removal, since an Upgrade request still needs
  // both of them on its way to the server.
  removeProxyHeaders(u);
  EXPECT_EQ(u.Get("Connection"), "Upgrade");
  EXPECT_EQ(u.Get("Upgrade"), "websocket");
  EXPECT_FALSE(u.Has("Proxy-Connection"));

  ProxyRequest req;
  // The token is found anywhere in the list and in any case. No Upgrade header is set, so the
  // decision rests on Connection alone.
  req.Header.Add("Connection", "keep-alive, UPGRADE");
  EXPECT_TRUE(isUpgradeRequest(req));
  req.Header.Set("Connection", "keep-alive");
  EXPECT_FALSE(isUpgradeRequest(req));
}

TEST(HttpProxyAuth, BasicCredentials) {
  // The scheme is matched exactly, including its case, and what follows it is returned without
  // being decoded or trimmed.
  EXPECT_EQ(parseBasicProxyAuthorization("Basic YTpi"), "YTpi");
  EXPECT_EQ(parseBasicProxyAuthorization("basic YTpi"), "");
  EXPECT_EQ(parseBasicProxyAuthorization("Basic  YTpi"), " YTpi");  // one blank exactly
  EXPECT_EQ(parseBasicProxyAuthorization("Bearer x"), "");
  // user and pass count only in accepted rows. An empty password is valid as long as the colon is
  // there, and padding is accepted at the end only.
  struct Case {
    std::string in;
    bool ok;
    std::string user, pass;
  } cases[] = {
      {"YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"dXNlcjpwYXNzMQ==", true, "user", "pass1"},
      {"dXNlcjpwYXNzMQ", false, "", ""},  // padding is required
      {"YTo=", true, "a", ""},
      {"YWxpY2U=", false, "", ""},  // no colon: invalid login
      {"YTpi:", false, "", ""},
      {"YT=6", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = decodeBasicProxyAuthorization(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // Both conditions are needed: a rejected input that was wrongly accepted has already been
    // reported above, and an empty result must not be dereferenced.
    if (got && c.ok) {
      EXPECT_EQ(got->first, c.user);
      EXPECT_EQ(got->second, c.pass);
    }
  }
}

// A stand-in for the tunnel: records every context and serves each as an
// origin server that describes the request it got.
class OriginQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  explicit OriginQueue(Executor ex) : ex_(std::move(ex)) {}
  // Serving tasks that still wait for a next request are cancelled here, so they end with the
  // queue.
  ~OriginQueue() override { tasks_.Cancel(); }

  // A CONNECT context is only stored, because the test itself plays the far end and reads the raw
  // bytes. The others get a task of their own: Send has to return before the proxy can write the
  // request that Serve waits for.
  Task<void> Send(constant::ConnContextPtr item) override {
    items.push_back(item);
    if (item->Metadata()->Type != constant::Type::HTTPS) {
      tasks_.SpawnFn(ex_, [c = item->Conn()]() -> Task<void> {
        Task<void> t = Serve(c);
        co_await std::move(t);
      });
    }
    co_return;
  }

  // Answers one request after another until reading fails, which is how the end of the proxy's
  // side is noticed. The body is read in full before the answer, so that the next head starts
  // right behind it. The connection is passed by value, which keeps it alive for the whole task.
  static Task<void> Serve(std::shared_ptr<net::BufferedConn> c) {
    for (;;) {
      Result<ProxyRequest> req = co_await ReadRequest(c);
      if (!req.ok()) break;
      std::shared_ptr<core::http::Body> body = RequestBody(c, *req);
      Result<std::string> b = co_await body->ReadAll();
      if (!b.ok()) break;
      std::string out;
      // This answer has no Content-Length, so only the closing of the connection marks its end;
      // the loop below therefore stops after it.
      if (req->RequestURI == "/stream") {
        out = "HTTP/1.0 200 OK\r\n\r\nstreamed to the end";
      } else {
        // Repeats what arrived, so that a client can check the forwarded request from its answer.
        // Empty values after pc= and pa= mean that the proxy headers were removed on the way.
        const std::string text = req->Method + " " + req->RequestURI + " host=" + req->Host +
                                 " pc=" + req->Header.Get("Proxy-Connection") +
                                 " pa=" + req->Header.Get("Proxy-Authorization") + " body=" + *b;
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
      }
      IoResult w = co_await c->Write(Bytes(out));
      if (w.err || req->RequestURI == "/stream") break;
    }
    (void)c->Close();  // served
  }

  // In order of arrival; the size tells how many tunnel connections the proxy has opened.
  std::vector<constant::ConnContextPtr> items;

 private:
  Executor ex_;
  TaskGroup tasks_;
};

// err is set only when the head could not be read, and status then stays 0. A body that fails
// leaves just an empty body.
struct Got {
  int status = 0;
  std::string proto;
  core::http::Header header;
  std::string body;
  Error err;
};

// One answer as a client reads it: head, then the body by its framing.
Task<Got> ReadAnswer(std::shared_ptr<net::BufferedConn> c) {
  Got g;
  Result<ResponseHead> head = co_await ReadResponseHead(c);
  if (!head.ok()) {
    g.err = head.error();
    co_return g;
  }
  g.status = head->StatusCode;
  g.proto = head->Proto;
  g.header = head->Header;
  // RequestBody looks at nothing but ContentLength, so an otherwise empty request is enough to
  // frame a response body.
  ProxyRequest framing;
  if (head->Header.Get("Transfer-Encoding") == "chunked") {
    framing.ContentLength = -1;
  } else {
    // The leading zero turns a missing header into 0 instead of a conversion error, and does not
    // change a present one: "017" is read in base 10 as 17.
    framing.ContentLength = std::stoll("0" + head->Header.Get("Content-Length"));
  }
  std::shared_ptr<core::http::Body> reader = RequestBody(c, framing);
  Result<std::string> body = co_await reader->ReadAll();
  if (body.ok()) g.body = *body;
  co_return g;
}

// Runs HandleConn on one end of an in-memory pair and `client` on the other.
template <class F>
void WithProxy(AuthCachePtr cache, OriginQueue** queue_out, F client) {
  asio::io_context io;
  auto queue = std::make_shared<OriginQueue>(io.get_executor());
  // The pointer is good only while the connection runs. It is reset before the return because the
  // queue dies with this function.
  if (queue_out) *queue_out = queue.get();
  auto [a, b] = test::MemoryConnPair(io.get_executor());
  TaskGroup group;
  group.SpawnFn(io.get_executor(), [b = b, queue, cache]() -> Task<void> {
    // These default additions supply the inbound name that the CONNECT test finds in the metadata.
    AdditionsPtr adds = adapter::inbound::AdditionsOrDefault({}, "DEFAULT-HTTP");
    Task<void> t = HandleConn(b, queue, cache, adds);
    co_await std::move(t);
  });
  // The client end is buffered too, so that bytes arriving together with a response head are kept
  // for the next read.
  auto c = net::NewBufferedConn(a);
  // The coroutine reaches its captures through the temporary lambda, which lives until the end of
  // this full expression and thus for as long as RunOn runs.
  test::RunOn(io, [&]() -> Task<void> {
    Task<void> t = client(c, *queue);
    co_await std::move(t);
    (void)c->Close();  // done: the proxy sees the end
  }());
  if (queue_out) *queue_out = nullptr;
}

TEST(HttpProxy, ConnectHandsOverWithTheBytesBehindTheHead) {
  WithProxy(nullptr, nullptr, [](std::shared_ptr<net::BufferedConn> c, OriginQueue& q) -> Task<void> {
    // The early bytes travel in the same write as the head and so may already sit in the proxy's
    // buffer when it hands the connection over. They must not be lost there.
    IoResult w = co_await c->Write(Bytes("CONNECT example.test HTTP/1.0\r\nX: y\r\n\r\nearly bytes"));
    EXPECT_FALSE(w.err);
    const std::string want = "HTTP/1.0 200 Connection established\r\n\r\n";
    std::string got(want.size(), '\0');
    // Reads exactly the length of the expected answer. Its version follows the client's HTTP/1.0.
    Error e = co_await net::ReadFull(*c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    EXPECT_FALSE(e);
    EXPECT_EQ(got, want);
    EXPECT_EQ(q.items.size(), 1u);
    // An ASSERT macro contains a plain return, which a coroutine does not allow, so the test
    // expects first and then leaves by itself.
    if (q.items.size() != 1) co_return;
    const constant::Metadata& m = *q.items[0]->Metadata();
    EXPECT_EQ(m.Type, constant::Type::HTTPS);
    EXPECT_EQ(m.Host, "example.test");
    // The CONNECT target names no port, and 80 is filled in.
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.InName, "DEFAULT-HTTP");
    // Eleven bytes, the length of "early bytes".
    uint8_t buf[11];
    Error r = co_await net::ReadFull(*q.items[0]->Conn(), buf);
    EXPECT_FALSE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof(buf)), "early bytes");
    (void)q.items[0]->Conn()->Close();  // the tunnel's side is done too
  });
}

TEST(HttpProxy, KeepAliveReusesOneUpstreamAndEndsWithoutIt) {
  WithProxy(nullptr, nullptr, [](std::shared_ptr<net::BufferedConn> c, OriginQueue& q) -> Task<void> {
    for (const char* path : {"/a", "/b"}) {
      const std::string req = std::string("GET http://origin.test:8080") + path +
                              " HTTP/1.1\r\nHost: origin.test:8080\r\nProxy-Connection: Keep-Alive\r\n\r\n";
      IoResult w = co_await c->Write(Bytes(req));
      EXPECT_FALSE(w.err);
      Got g = co_await ReadAnswer(c);
      EXPECT_EQ(g.status, 200) << g.err.Message();
      // The absolute URL reaches the origin as a bare path, the port that is not the default stays
      // in the host, and Proxy-Connection is gone.
      EXPECT_EQ(g.body, std::string("GET ") + path + " host=origin.test:8080 pc= pa= body=");
      EXPECT_EQ(g.header.Get("Proxy-Connection"), "keep-alive");
      EXPECT_EQ(g.header.Get("Connection"), "keep-alive");
      EXPECT_EQ(g.header.Get("Keep-Alive"), "timeout=4");
    }
    // Checked before the next request, which asks for no further keep-alive.
    EXPECT_EQ(q.items.size(), 1u);  // one tunnel connection for both
    if (!q.items.empty()) {
      const constant::Metadata& m = *q.items[0]->Metadata();
      EXPECT_EQ(m.Type, constant::Type::HTTP);
      EXPECT_EQ(m.Host, "origin.test");
      EXPECT_EQ(m.DstPort, 8080);
    }
    // "Connection: keep-alive" alone does not keep the connection.
    IoResult w = co_await c->Write(Bytes("POST http://origin.test:8080/c HTTP/1.1\r\nConnection: keep-alive\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_FALSE(w.err);
    Got g = co_await ReadAnswer(c);
    EXPECT_EQ(g.status, 200);
    // The two chunks of 3 and 2 bytes arrive as one body of five, so the chunked framing is undone
    // or carried over correctly.
    EXPECT_EQ(g.body, "POST /c host=origin.test:8080 pc= pa= body=abcde");
    EXPECT_EQ(g.header.Get("Connection"), "close");
    uint8_t one[1];
    // Reading the end here shows both that the proxy closed the connection and that nothing
    // followed the answer's body.
    IoResult end = co_await c->Read(one);
    EXPECT_TRUE(end.err.Is(ErrEOF));
  });
}

TEST(HttpProxy, ReadRequestLeavesTheRestBuffered) {
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    // With reads cut to 7 bytes the head arrives in many pieces, and its closing empty line may be
    // split between two of them.
    auto [a, b] = test::MemoryConnPair(io.get_executor(), {.max_read = 7});
    // A length past any default body limit is no reason to refuse the head.
    IoResult w = co_await a->Write(Bytes("PUT http://h.test/u HTTP/1.0\r\nHost: other.test\r\n"
                                         "Content-Length: 20000000\r\n\r\nfirst"));
    EXPECT_FALSE(w.err);
    auto c = net::NewBufferedConn(b);
    Task<Result<ProxyRequest>> reading = ReadRequest(c);
    Result<ProxyRequest> req = co_await std::move(reading);
    EXPECT_TRUE(req.ok()) << req.error().Message();
    if (!req.ok()) co_return;
    EXPECT_EQ(req->Method, "PUT");
    EXPECT_EQ(req->ProtoMinor, 0);
    EXPECT_EQ(req->ContentLength, 20000000);
    EXPECT_EQ(req->Host, "h.test");  // the URL's host wins
    EXPECT_FALSE(req->Header.Has("Host"));
    // Only five of the announced 20000000 body bytes are ever sent. Reading the head must neither
    // wait for the others nor swallow these.
    uint8_t first[5];
    Error e = co_await net::ReadFull(*c, first);
    EXPECT_FALSE(e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 5), "first");
    (void)a->Close();  // done
  }());
}

TEST(HttpProxy, PlainAnswersAndStreamedBodies) {
  WithProxy(nullptr, nullptr, [](std::shared_ptr<net::BufferedConn> c, OriginQueue& q) -> Task<void> {
    // A target in origin form names no server to forward to, hence the 400. The connection
    // survives it, as the next request goes out on the same one.
    IoResult w = co_await c->Write(Bytes("GET /relative HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n"));
    EXPECT_FALSE(w.err);
    Got bad = co_await ReadAnswer(c);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.proto, "HTTP/1.1");
    // http on port 443 stays on 443; a body of unknown length goes out chunked.
    w = co_await c->Write(Bytes("GET http://origin.test:443/stream HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    EXPECT_FALSE(w.err);
    Got s = co_await ReadAnswer(c);
    EXPECT_EQ(s.status, 200);
    // The origin ends this body by closing, but the client's connection is to stay open, so chunks
    // are needed to show where the body ends.
    EXPECT_EQ(s.header.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(s.body, "streamed to the end");
    // The refused request opened no tunnel connection; the single one belongs to the stream.
    EXPECT_EQ(q.items.size(), 1u);
    if (q.items.size() == 1) {
      EXPECT_EQ(q.items[0]->Metadata()->DstPort, 443);
    }
  });
}

TEST(HttpProxy, AuthenticationAndTheVerdictCache) {
  // Time moves only through Advance, so no verdict expires while the requests run.
  auto clock = std::make_shared<test::FakeClock>();
  AuthCachePtr cache = NewAuthCache(clock);
  auth::SetAuthenticator(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  // Subscribed before the first request, so that the failure logged during the run is waiting in
  // the subscription afterwards.
  auto sub = log::LogStream().Subscribe();
  const std::string alice = "YWxpY2U6czNjcmV0";  // alice:s3cret
  const std::string bob = "Ym9iOnB3";             // bob:pw
  // Builds a request without a body; an empty argument leaves its header out altogether.
  auto request = [](std::string creds, std::string pc) {
    std::string r = "GET http://origin.test/x HTTP/1.1\r\n";
    if (!creds.empty()) r += "Proxy-Authorization: " + creds + "\r\n";
    if (!pc.empty()) r += "Proxy-Connection: " + pc + "\r\n";
    return r + "\r\n";
  };
  WithProxy(cache, nullptr, [&](std::shared_ptr<net::BufferedConn> c, OriginQueue&) -> Task<void> {
    // The rows run in this order on one connection. No credentials, or a scheme in the wrong case,
    // give 407, while wrong credentials give 403. Once alice has passed, the connection itself is
    // trusted, so the row without credentials must come last.
    std::vector<std::pair<std::string, int>> steps = {
        {request("", "keep-alive"), 407},
        {request("basic " + alice, "keep-alive"), 407},
        {request("Basic " + bob, "keep-alive"), 403},
        {request("Basic " + alice, "keep-alive"), 200},
        {request("", "keep-alive"), 200},  // trusted from now on
    };
    for (const auto& [req, want] : steps) {
      IoResult w = co_await c->Write(Bytes(req));
      EXPECT_FALSE(w.err);
      Got g = co_await ReadAnswer(c);
      EXPECT_EQ(g.status, want) << req;
      if (want == 407) {
        EXPECT_EQ(g.header.Get("Proxy-Authenticate"), "Basic");
      }
      if (want == 200) {
        // The empty pa= shows that the credentials are not passed on to the origin.
        EXPECT_EQ(g.body, "GET /x host=origin.test pc= pa= body=");
      }
    }
  });
  bool logged = false;
  while (auto e = (*sub)->TryNext()) logged |= e->Payload.starts_with("Auth failed from");
  log::LogStream().UnSubscribe(*sub);
  EXPECT_TRUE(logged);

  // A refused request's unread body ends the connection despite keep-alive.
  WithProxy(cache, nullptr, [&](std::shared_ptr<net::BufferedConn> c, OriginQueue&) -> Task<void> {
    // This is a new connection, and alice's cached verdict does not help it: trust belongs to the
    // connection that earned it. The four body bytes would otherwise be taken for the start of a
    // next request.
    IoResult w = co_await c->Write(Bytes("POST http://origin.test/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                         "Content-Length: 4\r\n\r\nbody"));
    EXPECT_FALSE(w.err);
    Got g = co_await ReadAnswer(c);
    EXPECT_EQ(g.status, 407);
    EXPECT_EQ(g.header.Get("Connection"), "close");
  });

  // Verdicts hold 30 s whatever the accounts say meanwhile.
  auth::SetAuthenticator(core::auth::NewAuthenticator({{"bob", "pw"}}));
  // Each call uses a fresh connection, since one that is already trusted would skip the check and
  // hide the cached verdict.
  auto once = [&](const std::string& creds) {
    int status = 0;
    WithProxy(cache, nullptr, [&](std::shared_ptr<net::BufferedConn> c, OriginQueue&) -> Task<void> {
      IoResult w = co_await c->Write(Bytes(request("Basic " + creds, "")));
      EXPECT_FALSE(w.err);
      Got g = co_await ReadAnswer(c);
      status = g.status;
    });
    return status;
  };
  // Both answers are verdicts stored by the first connection and contradict the accounts just
  // installed, which know bob and no longer alice.
  EXPECT_EQ(once(bob), 403);
  EXPECT_EQ(once(alice), 200);
  // One second more than a verdict lasts. The two lookups above did not extend the entries, so
  // both users are checked anew.
  clock->Advance(31s);
  EXPECT_EQ(once(bob), 200);
  EXPECT_EQ(once(alice), 403);
  // Clears the process-wide authenticator so that later tests do not inherit these accounts.
  auth::SetAuthenticator(nullptr);
}

// An Upgrade goes through once; after 101 bytes flow both ways, the ones the
// server sent right behind its head included.
TEST(HttpProxy, UpgradeRelaysAfter101) {
  asio::io_context io;
  // An origin that handles one Upgrade request per connection: "/deny" gets a refusal with a body,
  // and any other path gets a 101 followed by an echo of whatever arrives.
  class UpgradeQueue final : public constant::QueueSender<constant::ConnContextPtr> {
   public:
    explicit UpgradeQueue(Executor ex) : ex_(std::move(ex)) {}
    // The tasks write to seen through this, so they must not outlive the queue.
    ~UpgradeQueue() override { tasks_.Cancel(); }
    Task<void> Send(constant::ConnContextPtr item) override {
      items.push_back(item);
      tasks_.SpawnFn(ex_, [this, c = item->Conn()]() -> Task<void> {
        Result<ProxyRequest> req = co_await ReadRequest(c);
        if (!req.ok()) co_return;
        // Holds the latest request only. The checks on "/chat" therefore run before the second
        // client sends "/deny".
        seen = *req;
        if (req->RequestURI == "/deny") {
          IoResult d = co_await c->Write(Bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno"));
          (void)d;  // the client checks what arrived
          // The connection is left open, and items still holds its context. The proxy has to end
          // the client's side by the answer's framing and cannot rely on an upstream end.
          co_return;
        }
        // "hi!" follows the empty line in the same write, so it can land in the proxy's buffer
        // along with the head and has to be relayed from there.
        IoResult w = co_await c->Write(
            Bytes("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhi!"));
        if (w.err) co_return;
        uint8_t buf[64];
        for (;;) {
          IoResult r = co_await c->Read(buf);
          if (r.err) break;
          IoResult e = co_await c->Write({buf, r.n});
          if (e.err) break;
        }
        (void)c->Close();  // echoed to the end
      });
      co_return;
    }
    std::vector<constant::ConnContextPtr> items;
    ProxyRequest seen;

   private:
    Executor ex_;
    TaskGroup tasks_;
  };
  auto uq = std::make_shared<UpgradeQueue>(io.get_executor());
  auto [a, b] = test::MemoryConnPair(io.get_executor());
  // A second pair is needed because neither outcome leaves a connection that could take another
  // request.
  auto [a2, b2] = test::MemoryConnPair(io.get_executor());
  TaskGroup group;
  group.SpawnFn(io.get_executor(), [b = b2, uq]() -> Task<void> {
    AdditionsPtr adds = adapter::inbound::AdditionsOrDefault({}, "DEFAULT-HTTP");
    Task<void> t = HandleConn(b, uq, nullptr, adds);
    co_await std::move(t);
  });
  group.SpawnFn(io.get_executor(), [b = b, uq]() -> Task<void> {
    AdditionsPtr adds = adapter::inbound::AdditionsOrDefault({}, "DEFAULT-HTTP");
    Task<void> t = HandleConn(b, uq, nullptr, adds);
    co_await std::move(t);
  });
  auto c = net::NewBufferedConn(a);
  test::RunOn(io, [&]() -> Task<void> {
    IoResult w = co_await c->Write(Bytes("GET http://ws.test/chat HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\n"
                                         "Upgrade: websocket\r\nProxy-Authorization: Basic x\r\n\r\n"));
    EXPECT_FALSE(w.err);
    Result<ResponseHead> head = co_await ReadResponseHead(c);
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return;
    EXPECT_EQ(head->StatusCode, 101);
    uint8_t hi[3];
    Error e = co_await net::ReadFull(*c, hi);
    EXPECT_FALSE(e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hi), 3), "hi!");
    w = co_await c->Write(Bytes("ping"));
    EXPECT_FALSE(w.err);
    uint8_t back[4];
    e = co_await net::ReadFull(*c, back);
    EXPECT_FALSE(e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "ping");
    EXPECT_EQ(uq->seen.RequestURI, "/chat");
    EXPECT_EQ(uq->seen.Header.Get("Upgrade"), "websocket");
    // Proxy credentials are dropped even on this path, which keeps Connection and Upgrade.
    EXPECT_FALSE(uq->seen.Header.Has("Proxy-Authorization"));
    (void)c->Close();  // ends the relay

    // Anything but 101 goes back with its body, then the connection ends.
    auto d = net::NewBufferedConn(a2);
    w = co_await d->Write(Bytes("GET http://ws.test:8080/deny HTTP/1.1\r\nConnection: upgrade\r\n"
                                "Upgrade: websocket\r\nProxy-Connection: keep-alive\r\n\r\n"));
    EXPECT_FALSE(w.err);
    std::string all;
    uint8_t buf[256];
    // The loop ends only when the proxy closes, despite the keep-alive that was asked for. Bytes
    // are appended before the error is looked at, so data that comes along with the end is kept.
    for (;;) {
      IoResult r = co_await d->Read(buf);
      all.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    EXPECT_TRUE(all.starts_with("HTTP/1.1 403 Forbidden\r\n")) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nno")) << all;
  }());
  // One upstream connection for each Upgrade. The first URL has no port and gets 80 from its
  // scheme, the second keeps 8080.
  ASSERT_EQ(uq->items.size(), 2u);
  EXPECT_EQ(uq->items[0]->Metadata()->DstPort, 80);
  EXPECT_EQ(uq->items[1]->Metadata()->DstPort, 8080);
}

}  // namespace
}  // namespace core::listener::http
