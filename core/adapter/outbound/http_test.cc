/*
 * Tests the HTTP proxy adapter in three steps: the exact request text, the input it refuses, and
 * its reaction to a proxy's answers. The first two call NewHttp and ConnectRequest directly and
 * need no network. The last dials a scripted proxy on loopback, which records the request head and
 * sends a prepared answer, then echoes after a 200. Results are reduced to strings, so each table
 * row compares a success or an error the same way.
 */
#include "core/adapter/outbound/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/testing/loopback.h"
#include "core/testing/wait.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// The smallest entry that NewHttp accepts here: plain, without login or headers. Tests without a
// live proxy pass 3128, which then only shows up in error texts.
HttpOption HttpOptions(uint16_t port) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Either host or ip may be left empty; with both given, the request is expected to use the host.
MetadataPtr HttpTarget(std::string host, IPAddr ip, uint16_t port = 443) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// The request line, then the header lines sorted (they leave in no fixed
// order).
std::vector<std::string> Lines(const std::string& req) {
  // "A\r\nc\r\nb\r\n\r\n" becomes {"A", "", "b", "c"}: the blank line that ends the head is an
  // empty string and sorts right behind the request line. Text after the last CRLF is dropped.
  std::vector<std::string> lines;
  for (size_t at = 0; at < req.size();) {
    const size_t end = req.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(req.substr(at, end - at));
    at = end + 2;
  }
  // Sorting starts at the second element, so req must hold at least one full line. The order is by
  // byte, which puts "host:" after "User-Agent:".
  std::sort(lines.begin() + 1, lines.end());
  return lines;
}

// Compares whole requests, so an unexpected extra header fails a row as much as a missing one. The
// rows cover the choice of host, the login rule and the precedence of configured headers. In the
// login row the password itself contains a colon: "u:p:w" is encoded as dTpwOnc=.
TEST(Http, ConnectRequest) {
  const std::string ua = "User-Agent: " + std::string(kHttpProxyUserAgent);
  const IPAddr v4 = IPAddr::V4(93, 184, 216, 34);
  const IPAddr v6 = *IPAddr::Parse("2001:db8::7");
  struct Case {
    std::string name;
    std::string user, pass;
    std::map<std::string, std::string> headers;
    MetadataPtr target;
    std::vector<std::string> lines;  // request line, then sorted header lines, then ""
  } cases[] = {
      {"a name wins over its IP", "", "", {}, HttpTarget("example.com", v4),
       {"CONNECT example.com:443 HTTP/1.1", "", "Host: example.com:443", "Proxy-Connection: Keep-Alive", ua}},
      {"IPv6 in brackets", "", "", {}, HttpTarget("", v6, 8443),
       {"CONNECT [2001:db8::7]:8443 HTTP/1.1", "", "Host: [2001:db8::7]:8443", "Proxy-Connection: Keep-Alive", ua}},
      {"user and password", "u", "p:w", {}, HttpTarget("", v4),
       {"CONNECT 93.184.216.34:443 HTTP/1.1", "", "Host: 93.184.216.34:443", "Proxy-Authorization: Basic dTpwOnc=",
        "Proxy-Connection: Keep-Alive", ua}},
      {"user without password: no login", "u", "", {}, HttpTarget("", v4),
       {"CONNECT 93.184.216.34:443 HTTP/1.1", "", "Host: 93.184.216.34:443", "Proxy-Connection: Keep-Alive", ua}},
      {"password without user: no login", "", "p", {}, HttpTarget("", v4),
       {"CONNECT 93.184.216.34:443 HTTP/1.1", "", "Host: 93.184.216.34:443", "Proxy-Connection: Keep-Alive", ua}},
      {"Host replaces, host adds a line", "", "", {{"Host", "front.example"}, {"host", "low.example"}},
       HttpTarget("example.com", v4),
       {"CONNECT example.com:443 HTTP/1.1", "", "Host: front.example", "Proxy-Connection: Keep-Alive", ua,
        "host: low.example"}},
      {"own Proxy-Authorization is replaced with a login", "u", "p", {{"Proxy-Authorization", "Bearer x"}},
       HttpTarget("example.com", v4),
       {"CONNECT example.com:443 HTTP/1.1", "", "Host: example.com:443", "Proxy-Authorization: Basic dTpw",
        "Proxy-Connection: Keep-Alive", ua}},
      {"own Proxy-Authorization is kept without one", "u", "", {{"Proxy-Authorization", "Bearer x"}},
       HttpTarget("example.com", v4),
       {"CONNECT example.com:443 HTTP/1.1", "", "Host: example.com:443", "Proxy-Authorization: Bearer x",
        "Proxy-Connection: Keep-Alive", ua}},
      {"User-Agent replaced", "", "", {{"User-Agent", "probe/2"}}, HttpTarget("example.com", v4),
       {"CONNECT example.com:443 HTTP/1.1", "", "Host: example.com:443", "Proxy-Connection: Keep-Alive",
        "User-Agent: probe/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOption o = HttpOptions(3128);
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.headers;
    Result<std::shared_ptr<Http>> h = NewHttp(o);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    Result<std::string> req = (*h)->ConnectRequest(*c.target);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    // Checked on the raw text, because Lines would silently drop anything behind the final blank
    // line.
    EXPECT_TRUE(req->ends_with("\r\n\r\n"));
    EXPECT_EQ(Lines(*req), c.lines);
  }
}

// Covers both places where input is refused: NewHttp for headers and fingerprints, ConnectRequest
// for target hosts. The expected texts show that a bad value names its header, while a bad key is
// not repeated in the message.
TEST(Http, RefusedInput) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string err;
  } cases[] = {
      {"CR LF in a value", {{"X-A", "1\r\nX-B: 2"}},
       "http 127.0.0.1:3128 initialize error: the value of header X-A holds CR, LF or NUL"},
      {"LF in a key", {{"X-A\nX-B", "1"}}, "http 127.0.0.1:3128 initialize error: a header key holds CR, LF or NUL"},
      {"NUL in a value", {{"X-A", std::string("1\0", 2)}},
       "http 127.0.0.1:3128 initialize error: the value of header X-A holds CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOption o = HttpOptions(3128);
    o.Headers = c.headers;
    Result<std::shared_ptr<Http>> h = NewHttp(o);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), c.err);
  }
  HttpOption o = HttpOptions(3128);
  o.TLS = true;
  // Two bytes in place of the 32 of a SHA-256 digest. TLS has to be on, since the fingerprint is
  // not looked at without it.
  o.Fingerprint = "00:11";
  Result<std::shared_ptr<Http>> pinned = NewHttp(o);
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().Message(), "fingerprint string length error,need sha256 fingerprint");

  // With the fingerprint gone the same TLS entry is accepted, and o is reused below with an SNI
  // added.
  o.Fingerprint.clear();
  std::shared_ptr<Http> h = *NewHttp(o);
  EXPECT_EQ(h->TLSConfig()->ServerName, "127.0.0.1");  // an IP literal too
  EXPECT_FALSE(h->SupportUDP());
  EXPECT_EQ(h->SupportWithDialer(), constant::NetWork::TCP);
  o.SNI = "proxy.example";
  EXPECT_EQ((*NewHttp(o))->TLSConfig()->ServerName, "proxy.example");

  // One forbidden character per kind: CR LF, space, NUL, tab and DEL. The explicit length 3 keeps
  // the NUL and the b behind it in the string.
  for (const std::string& host : std::vector<std::string>{"a.example\r\nX-Evil: 1", "a b", std::string("a\0b", 3), "a\tb", "a\x7f"}) {
    SCOPED_TRACE(host);
    Result<std::string> req = h->ConnectRequest(*HttpTarget(host, IPAddr()));
    ASSERT_FALSE(req.ok());
    EXPECT_TRUE(req.error().Is(ErrHttpInvalidHost));
  }
}

// A proxy that reads one request head, records it and answers with a fixed
// text; after "200" it echoes.
struct ScriptedProxy {
  // Set by the test before it dials, because Serve reads it without the lock.
  std::string answer;
  // Guards request, which Serve writes and the test reads through Request.
  std::mutex mu;
  std::string request;
  // Set after request is stored, so whoever sees true finds the finished text in Request, even if
  // it is empty.
  std::atomic<bool> read_request{false};
  // Declared last, so it is built after the fields that Serve uses and destroyed before them. Its
  // handler holds this, so the object must stay where it is.
  test::AcceptServer server{[this](net::ConnPtr c) { return Serve(c); }};

  std::string Request() {
    std::lock_guard lock(mu);
    return request;
  }
  Task<void> Serve(net::ConnPtr c) {
    std::string got;
    uint8_t buf[1024];
    // A head may arrive in pieces, so reading goes on until the blank line or an error. Bytes that
    // come along with an error are still appended before the loop ends.
    while (got.find("\r\n\r\n") == std::string::npos) {
      IoResult r = co_await c->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    {
      std::lock_guard lock(mu);
      request = got;
    }
    read_request = true;
    // The client left without sending anything, so there is nobody to answer.
    if (got.empty()) co_return;
    (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    // "HTTP/1.1" takes 8 characters, so the 5 from offset 8 are the code with its spaces. This
    // relies on an answer that starts with a full version.
    if (answer.substr(8, 5) == " 200 ") co_await test::Echo(c);
  }
};

// Each row starts its own proxy, so a recorded request cannot come from an earlier row. Besides
// 200 the rows cover the two codes with fixed messages, other codes below 500, and 5xx, where the
// status text comes through.
TEST(Http, Answers) {
  struct Case {
    std::string answer;
    std::string result;  // "ok: <first read>" or the error
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "ok: ping"},
      // Bytes right behind the answer come whole with the first read.
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nearly bytes", "ok: early bytes"},
      {"HTTP/1.0 200 OK\r\n\r\n", "ok: ping"},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "can not connect remote err code: 401"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 502 Gateway went away\r\n\r\n", "502 Gateway went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedProxy proxy;
    proxy.answer = c.answer;
    std::shared_ptr<Http> h = *NewHttp(HttpOptions(proxy.server.Port()));
    // The adapter is passed as a parameter, which the coroutine keeps in its own frame. A capture
    // would live in the lambda object instead.
    const std::string result = BlockOn([](std::shared_ptr<Http> h) -> Task<std::string> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      Result<constant::ConnPtr> conn =
          co_await h->DialContext(ctx, HttpTarget("example.com", IPAddr::V4(1, 2, 3, 4)), {});
      // The timeout is for dialing only. The reads and writes that follow are bounded by the
      // deadline set on the connection.
      cancel();
      if (!conn.ok()) co_return conn.error().Message();
      net::ConnPtr c = *conn;
      (void)c->SetDeadline(std::chrono::steady_clock::now() + 5s);
      IoResult w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>("ping"), 4));
      if (w.err) co_return "write: " + w.err.Message();
      std::vector<uint8_t> buf(4096);
      // One read is enough to tell the cases apart. When bytes followed the answer, it returns
      // exactly those, without the echoed ping, which is still to come from the socket.
      IoResult r = co_await c->Read(buf);
      (void)c->Close();
      if (r.err) co_return "read: " + r.err.Message();
      co_return "ok: " + std::string(buf.begin(), buf.begin() + r.n);
    }(h));
    EXPECT_EQ(result, c.result);
    // Holds for failing answers too, since the request goes out before the answer is judged. The
    // name appears although an IP was given as well.
    EXPECT_TRUE(proxy.Request().starts_with("CONNECT example.com:443 HTTP/1.1\r\n")) << proxy.Request();
  }

  // A host that would inject lines is refused before anything is written.
  ScriptedProxy proxy;
  // The proxy would accept, so an error can only come from the adapter's own check of the host.
  proxy.answer = "HTTP/1.1 200 OK\r\n\r\n";
  std::shared_ptr<Http> h = *NewHttp(HttpOptions(proxy.server.Port()));
  Result<constant::ConnPtr> conn = BlockOn(
      h->DialContext(Context::Background(), HttpTarget("a.example\r\nX-Evil: 1", IPAddr::V4(1, 2, 3, 4)), {}));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(ErrHttpInvalidHost));
  // Waits until the proxy has seen the connection end. Only then does an empty request prove that
  // nothing was written, rather than that nothing has arrived yet.
  EXPECT_TRUE(test::WaitUntil([&] { return proxy.read_request.load(); }));
  EXPECT_EQ(proxy.Request(), "");
}

}  // namespace
}  // namespace core::adapter::outbound
