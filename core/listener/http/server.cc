/*
 * Serves HTTP proxy clients. HandleConn reads requests off one client connection in a loop, checks
 * the credentials until they are accepted once, and then takes one of three paths: CONNECT hands
 * the connection to the tunnel, an upgrade is relayed by handleUpgrade, and other requests go
 * through forwardingClient and come back by WriteAnswer. Upstream connections are pipes: one end
 * stays here, the other is sent into the tcpIn queue. The auth cache and that queue are shared by
 * a listener's connections, while the pool of idle upstream connections belongs to a single client
 * connection.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/common/context.h"
#include "core/common/hostport.h"
#include "core/common/net/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/pool/buffer.h"
#include "core/common/socks5_addr.h"
#include "core/component/http/idle_pool.h"
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/log/log.h"

namespace core::listener::http {

namespace inbound = adapter::inbound;
namespace chttp = core::http;

namespace {

// Accepted and refused credentials alike stay cached this long, so a change of users reaches a
// cached credential only once its entry has aged out.
constexpr auto kAuthCacheSeconds = 30;
// The limit holds per client connection, since each forwardingClient has a pool of its own.
constexpr size_t kMaxIdleConns = 100;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
constexpr size_t kCopyChunk = 64 * 1024;
// The empty line ends this interim head; the real answer follows later on the same stream.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Strips spaces and tabs only, and returns a copy, so the result does not depend on the viewed
// text.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  // The detour over unsigned char is needed because tolower is undefined for negative char values.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers must cope with empty names.
std::vector<std::string> SplitComma(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    out.push_back(Trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Covers the codes responseWith is called with here; another code would get an empty reason.
const char* ReasonOf(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "";
  }
}

}  // namespace

// Types that HandleConn's coroutine frame holds: not in an anonymous
// namespace, since the frame of a function with external linkage may not
// hold one.
namespace proxy_conn {

// What goes back to the client for one request.
struct Answer {
  std::string Proto;
  std::string Status;
  chttp::Header Header;
  // The default 0 makes WriteAnswer send "Content-Length: 0" for answers built here, so the client
  // knows at once that no body follows.
  int64_t ContentLength = 0;  // -1: unknown
  bool NoBody = false;        // HEAD, 1xx, 204, 304: the head is all
  // Null for answers built here. HandleConn uses that to tell them from forwarded ones.
  std::shared_ptr<chttp::Body> Body;
};

// Answers in the HTTP version the client used, with no body and a length of 0.
Answer responseWith(const ProxyRequest& req, int code) {
  Answer a;
  a.Proto = fmt::format("HTTP/{}.{}", req.ProtoMajor, req.ProtoMinor);
  a.Status = fmt::format("{} {}", code, ReasonOf(code));
  return a;
}

// The text is not copied here, so it must stay alive until the await is over; callers therefore
// pass named strings or literals.
Task<Error> WriteAll(net::Conn& c, std::string_view s) {
  IoResult w = co_await c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  co_return w.err;
}

// The forwarding client of one proxy client connection: upstream
// connections are pipes whose other ends enter the tunnel; idle ones are
// kept per scheme, host and port for the next request.
class forwardingClient {
 public:
  // additions must not be null, because Dial dereferences it.
  forwardingClient(Executor ex, net::Addr source, constant::TCPQueue tcpIn, AdditionsPtr additions)
      : ex_(std::move(ex)), source_(std::move(source)), tcpIn_(std::move(tcpIn)), additions_(std::move(additions)) {}
  // Needed for the CONNECT and upgrade paths of HandleConn, which return without reaching the
  // explicit call at its end.
  ~forwardingClient() { CloseIdleConnections(); }

  // On failure err is set and conn is null. On success the caller owns the follow-up: read the
  // body, then Put the connection back or close it.
  struct Outcome {
    Error err;
    chttp::Response resp;
    net::ConnPtr conn;  // back to Put once the body is read
    std::string key;
  };

  // Tries a kept connection first and dials only when the pool has none. A second attempt happens
  // only if a kept connection failed and the request has no body stream.
  Task<Outcome> Do(chttp::Request req) {
    const std::string host = req.Url.Hostname();
    const uint16_t port = req.Url.EffectivePort();
    const std::string key = chttp::IdleKey(req.Url);
    // A body stream is used up by the first attempt and could not be sent again.
    const bool replayable = !req.BodyStream;
    for (int attempt = 0; attempt < 2; attempt++) {
      bool reused = false;
      net::ConnPtr conn = idle_.Take(key);
      if (conn) {
        reused = true;
      } else {
        Task<Result<net::ConnPtr>> dial = Dial("tcp", JoinHostPort(host, std::to_string(port)));
        Result<net::ConnPtr> dialed = co_await std::move(dial);
        if (!dialed.ok()) co_return Outcome{dialed.error(), {}, nullptr, key};
        conn = *dialed;
        // TLS starts on this end of the pipe, so for https the tunnel carries encrypted bytes.
        if (req.Url.Scheme == "https") {
          Task<Result<net::ConnPtr>> tls = chttp::StartTLS(ctx_, conn, host);
          Result<net::ConnPtr> t = co_await std::move(tls);
          if (!t.ok()) co_return Outcome{t.error(), {}, nullptr, key};
          conn = *t;
        }
      }
      // Exchange consumes its request, and a second attempt still needs the original.
      chttp::Request copy = req;
      Task<Result<chttp::Response>> ex = chttp::Exchange(ctx_, conn, std::move(copy));
      Result<chttp::Response> r = co_await std::move(ex);
      if (r.ok()) co_return Outcome{Error(), std::move(*r), conn, key};
      (void)conn->Close();  // failed exchange: the connection is spent
      // A kept connection the server closed meanwhile: once more, afresh.
      if (!(reused && replayable)) co_return Outcome{r.error(), {}, nullptr, key};
    }
    // Reached only when both attempts drew a kept connection and both exchanges failed.
    co_return Outcome{Error::New("http: no connection"), {}, nullptr, key};
  }

  // Only for a connection whose last response body was read to its end; HandleConn checks this
  // with Complete().
  void Put(const std::string& key, net::ConnPtr conn) { idle_.Put(key, std::move(conn)); }
  void CloseIdleConnections() { idle_.CloseIdleConnections(); }

 private:
  // One end of a pipe; the other enters the tunnel as an HTTP connection.
  Task<Result<net::ConnPtr>> Dial(std::string network, std::string address) {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Error::New("unsupported network " + network);
    }
    const transport::socks5::Addr target = transport::socks5::ParseAddr(address);
    // Do passes this error on, and HandleConn turns it into a 502.
    if (target.Empty()) co_return transport::socks5::ReplyError(8);
    auto [left, right] = net::Pipe(ex_);
    constant::ConnContextPtr ctx = inbound::NewHTTP(target, source_, right, *additions_);
    // Dial returns once the connection is queued. Whether the server can be reached shows only
    // later, in StartTLS or Exchange.
    co_await tcpIn_->Send(std::move(ctx));
    co_return left;
  }

  Executor ex_;
  net::Addr source_;
  constant::TCPQueue tcpIn_;
  AdditionsPtr additions_;
  ContextPtr ctx_ = Context::Background();
  chttp::IdlePool idle_{kMaxIdleConns, kIdleConnTimeout};
};

}  // namespace proxy_conn

namespace {

using proxy_conn::Answer;
using proxy_conn::forwardingClient;
using proxy_conn::responseWith;
using proxy_conn::WriteAll;

// None to let the request pass, else the refusal.
std::optional<Answer> authenticate(const ProxyRequest& req, AuthCache& cache) {
  const core::auth::AuthenticatorPtr authenticator = auth::DefaultAuthenticator();
  // With no authenticator set up, requests pass without credentials.
  if (!authenticator) return std::nullopt;
  // The cache key is the text still in base64, so a cached verdict spares both the decoding and
  // the Verify call.
  const std::string credential = parseBasicProxyAuthorization(req.Header.Get("Proxy-Authorization"));
  if (credential.empty()) {
    // No usable credential: 407 with a challenge asks the client for one, and on a kept connection
    // it can try again.
    Answer a = responseWith(req, 407);
    a.Header.Set("Proxy-Authenticate", "Basic");
    return a;
  }
  std::optional<bool> verdict = cache.Get(credential);
  if (!verdict) {
    auto login = decodeBasicProxyAuthorization(credential);
    // A credential that does not decode counts as wrong without asking the authenticator, and that
    // verdict is cached too.
    verdict = login && authenticator->Verify(login->first, login->second);
    cache.Set(credential, *verdict);
  }
  if (!*verdict) {
    log::Infoln("Auth failed from {}", req.RemoteAddr);
    return responseWith(req, 403);
  }
  return std::nullopt;
}

// Writes the answer, its body streamed to its end. False: the connection
// cannot go on.
Task<bool> WriteAnswer(net::Conn& c, Answer& a, bool& keepAlive, bool chunkable) {
  // Picks how the client finds the end of the body. A known length goes out as Content-Length; an
  // unknown one is sent in chunks to an HTTP/1.1 client, while an HTTP/1.0 client gets the close
  // of the connection as the end.
  const bool chunked = !a.NoBody && a.ContentLength < 0 && chunkable;
  // keepAlive is the caller's variable, so this also ends the loop in HandleConn.
  if (!a.NoBody && a.ContentLength < 0 && !chunked) keepAlive = false;  // the end of the body is the end
  // With NoBody a length sent by the server stays untouched: for HEAD it describes the body a GET
  // would bring.
  if (!a.NoBody && a.ContentLength >= 0) a.Header.Set("Content-Length", std::to_string(a.ContentLength));
  // The server's own Transfer-Encoding was removed before, so this header describes the framing
  // done below.
  if (chunked) a.Header.Set("Transfer-Encoding", "chunked");
  if (keepAlive) {
    a.Header.Set("Proxy-Connection", "keep-alive");
    a.Header.Set("Connection", "keep-alive");
    a.Header.Set("Keep-Alive", "timeout=4");
  } else {
    a.Header.Set("Connection", "close");
  }
  const std::string head = ResponseHeadBytes(a.Proto, a.Status, a.Header);
  Error e = co_await WriteAll(c, head);
  if (e) co_return false;
  if (a.NoBody || !a.Body) co_return true;
  pool::Buffer buf = pool::Buffer::New(kCopyChunk + 32, 16);
  for (;;) {
    // The same space is filled anew each round, which works because the write below ends before
    // the next read. first() requires at least kCopyChunk free bytes.
    std::span<uint8_t> room = buf.FreeBytes().first(kCopyChunk);
    IoResult r = co_await a.Body->Read(room);
    // Data comes before the error check, since a read can bring the last bytes together with the
    // end. An empty read must not be written as a chunk, because a chunk of size 0 ends the body.
    if (r.n > 0) {
      std::span<const uint8_t> out = room.first(r.n);
      std::string size_line;
      if (chunked) {
        // Chunk sizes are hexadecimal: a full read of 65536 bytes gives "10000", one of 255 gives
        // "ff".
        size_line = fmt::format("{:x}\r\n", r.n);
        Error he = co_await WriteAll(c, size_line);
        if (he) co_return false;
      }
      IoResult w = co_await c.Write(out);
      if (w.err) co_return false;
      if (chunked) {
        Error te = co_await WriteAll(c, "\r\n");
        if (te) co_return false;
      }
    }
    if (r.err && r.err.Is(ErrEOF)) break;
    if (r.err) co_return false;  // the client cannot tell a cut body otherwise
  }
  if (chunked) {
    // The chunk of size 0 tells the client that the body is complete. It is sent only after a
    // proper end of the body.
    Error le = co_await WriteAll(c, "0\r\n\r\n");
    if (le) co_return false;
  }
  co_return true;
}

Task<void> CopyBody(std::shared_ptr<net::BufferedConn> from, std::shared_ptr<net::BufferedConn> to,
                    std::string length) {
  // Up to 18 digits fit in 64 bits, so stoull below can neither throw nor overflow. Without a
  // usable length nothing is copied.
  if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos) co_return;
  uint64_t left = std::stoull(length);
  std::vector<uint8_t> buf(16 * 1024);
  while (left > 0) {
    // Asks for no more than is left, so left cannot wrap below zero: for a length of 20000, a full
    // first read of 16384 leaves 3616 to ask for.
    IoResult r = co_await from->Read({buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))});
    if (r.n > 0) {
      IoResult w = co_await to->Write({buf.data(), r.n});
      if (w.err) co_return;
      left -= r.n;
    }
    if (r.err) co_return;
  }
}

// Takes over the client connection for good and closes it on the way out. It opens a pipe of its
// own because the stream stops being HTTP after a 101.
Task<void> handleUpgrade(std::shared_ptr<net::BufferedConn> conn, ProxyRequest req, constant::TCPQueue tcpIn,
                         AdditionsPtr additions) {
  // Only the proxy headers go; Connection and Upgrade must reach the server or it would not switch
  // protocols.
  removeProxyHeaders(req.Header);
  removeExtraHTTPHostPort(req);
  std::string address = req.Host;
  if (!SplitHostPort(address).ok()) {
    // A host without a port gets 80: "example.com" becomes "example.com:80" and a bare "::1"
    // becomes "[::1]:80".
    const bool v6 = address.find(':') != std::string::npos && !address.starts_with("[");
    address = v6 ? "[" + address + "]:80" : address + ":80";
  }
  const transport::socks5::Addr target = transport::socks5::ParseAddr(address);
  if (target.Empty()) {
    (void)conn->Close();  // nowhere to go
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto [left, right] = net::Pipe(ex);
  constant::ConnContextPtr ctx = inbound::NewHTTP(target, conn->RemoteAddr(), right, *additions);
  co_await tcpIn->Send(std::move(ctx));
  // Reading the head may already pull in bytes that follow it, so the relay and CopyBody must go
  // on with this same buffered object.
  std::shared_ptr<net::BufferedConn> upstream = net::NewBufferedConn(left);
  const std::string head = RequestHeadBytes(req.Method, req.Url, req.Host, req.Header);
  Error e = co_await WriteAll(*upstream, head);
  if (!e) {
    Task<Result<ResponseHead>> reading = ReadResponseHead(upstream);
    Result<ResponseHead> resp = co_await std::move(reading);
    if (resp.ok()) {
      removeProxyHeaders(resp->Header);
      const std::string out = ResponseHeadBytes(resp->Proto, resp->Status, resp->Header);
      Error we = co_await WriteAll(*conn, out);
      // After 101 both sides speak another protocol, so bytes are passed in both directions
      // without looking at them.
      if (!we && resp->StatusCode == 101) {
        Task<void> relay = net::Relay(upstream, conn);
        co_await std::move(relay);
      } else if (!we) {
        // Any other answer ends the exchange; its body, when it has a
        // length, goes along.
        Task<void> copy = CopyBody(upstream, conn, resp->Header.Get("Content-Length"));
        co_await std::move(copy);
      }
    }
  }
  (void)upstream->Close();  // done either way
  (void)conn->Close();
}

}  // namespace

// Without a clock the cache uses its own default time source.
AuthCachePtr NewAuthCache(TimeSourcePtr clock) {
  if (clock) return std::make_shared<AuthCache>(cache::WithAge(kAuthCacheSeconds), cache::WithClock(std::move(clock)));
  return std::make_shared<AuthCache>(cache::WithAge(kAuthCacheSeconds));
}

// Returns the credential still encoded; an empty result stands for a missing header or another
// scheme.
std::string parseBasicProxyAuthorization(const std::string& value) {
  static constexpr std::string_view kPrefix = "Basic ";
  if (!value.starts_with(kPrefix)) return {};
  return value.substr(kPrefix.size());
}

// Decodes padded base64 and splits it into user and password. "YTpi" has the values 24, 19, 41 and
// 34, which join to the bytes of "a:b": user "a", password "b".
std::optional<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(const std::string& credential) {
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  // An empty credential gets past this check and is refused further down for want of a colon.
  if (credential.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < credential.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char ch = credential[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to val and is refused.
      if (ch == '=' && i + 4 == credential.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = val(ch);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Each '=' drops one byte: "YTo=" gives the two bytes "a:", a user with an empty password.
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  // The first colon splits, so a password may contain colons: "a:b:c" is user "a" with password
  // "b:c".
  const size_t colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;  // "invalid login"
  return std::make_pair(out.substr(0, colon), out.substr(colon + 1));
}

// Without this the client's proxy password would travel on to the server.
void removeProxyHeaders(chttp::Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

// Drops what concerns a single connection only; WriteAnswer sets such headers afresh towards the
// client.
void removeHopByHopHeaders(chttp::Header& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  // Read before it is deleted, because it names further headers to drop: "close, X-Foo" also
  // removes X-Foo.
  const std::string connection = h.Get("Connection");
  h.Del("Connection");
  if (connection.empty()) return;
  for (const std::string& name : SplitComma(connection)) {
    if (!name.empty()) h.Del(name);
  }
}

// The Host header wins over the URL's host, and afterwards both hold the same text. If both were
// empty they stay so, and HandleConn answers 400.
void removeExtraHTTPHostPort(ProxyRequest& req) {
  std::string host = req.Host.empty() ? req.Url.Host : req.Host;
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(host);
  // Only the scheme's own default port goes; https on port 80 keeps it.
  const std::string def = req.Url.Scheme == "https" ? "443" : "80";
  if (hp.ok() && hp->second == def) {
    // Splitting takes the brackets off an IPv6 host, so "[::1]:80" must get them back to become
    // "[::1]".
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  req.Host = host;
  req.Url.Host = host;
}

// Looks through repeated Connection headers and their comma lists, so "keep-alive, Upgrade"
// counts.
bool isUpgradeRequest(const ProxyRequest& req) {
  for (const std::string& v : req.Header.Values("Connection")) {
    for (const std::string& token : SplitComma(v)) {
      if (Lower(token) == "upgrade") return true;
    }
  }
  return false;
}

// Ends in one of three ways: the tunnel takes the connection, handleUpgrade closes it, or the loop
// stops and it is closed here.
Task<void> HandleConn(net::ConnPtr conn, constant::TCPQueue tcpIn, AuthCachePtr cache, AdditionsPtr additions) {
  const Executor ex = co_await asio::this_coro::executor;
  forwardingClient client(ex, conn->RemoteAddr(), tcpIn, additions);
  std::shared_ptr<net::BufferedConn> bc = net::NewBufferedConn(conn);
  bool keepAlive = true;
  // A null cache means that the listener wants no authentication.
  bool trusted = cache == nullptr;
  while (keepAlive) {
    Task<Result<ProxyRequest>> reading = ReadRequest(bc);
    Result<ProxyRequest> read = co_await std::move(reading);
    // No answer is sent here, since without a readable request there is nothing to answer.
    if (!read.ok()) break;
    ProxyRequest& req = *read;
    req.RemoteAddr = bc->RemoteAddr().String();
    // Only a client that asks for it gets a further request on this connection.
    keepAlive = Lower(Trim(req.Header.Get("Proxy-Connection"))) == "keep-alive";

    std::optional<Answer> answer;
    if (!trusted) {
      answer = authenticate(req, *cache);
      // One accepted credential covers the rest of the connection; after a refusal the next
      // request is checked again.
      trusted = !answer;
    }
    bool chunkable = req.ProtoMajor == 1 && req.ProtoMinor >= 1;
    std::string reuseKey;
    net::ConnPtr reuseConn;
    if (trusted) {
      if (req.Method == "CONNECT") {
        // The client may start its own protocol after this line, so nothing else may be written
        // here afterwards.
        const std::string line =
            fmt::format("HTTP/{}.{} {:03} {}\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200, "Connection established");
        Error e = co_await WriteAll(*bc, line);
        if (e) break;
        // The buffered connection goes along, not the bare one, so bytes already read past the
        // request head are not lost.
        constant::ConnContextPtr ctx = inbound::NewHTTPS(req.Url.Host, bc, *additions);
        co_await tcpIn->Send(std::move(ctx));
        co_return;  // the tunnel owns the connection now
      }
      if (isUpgradeRequest(req)) {
        Task<void> upgrade = handleUpgrade(bc, std::move(req), tcpIn, additions);
        co_await std::move(upgrade);
        co_return;
      }
      // Must come after the CONNECT and upgrade branches, as isUpgradeRequest needs the Connection
      // header.
      removeHopByHopHeaders(req.Header);
      removeExtraHTTPHostPort(req);
      // A plain "GET /" names no scheme, even when a Host header supplied the host, so it is
      // refused with 400.
      if (req.Url.Scheme.empty() || req.Url.Host.empty()) {
        answer = responseWith(req, 400);
      } else {
        chttp::Request out;
        out.Method = req.Method;
        out.Url = req.Url;
        out.Header = req.Header;
        // A negative, unknown length counts as a body too. With 0 the stream stays unset, which
        // lets Do repeat the request.
        if (req.ContentLength != 0) {
          out.BodyStream = RequestBody(bc, req);
          out.BodyLength = req.ContentLength;
          // A client waiting for leave to send its body gets it here.
          if (chunkable && Lower(req.Header.Get("Expect")) == "100-continue") {
            // Sent before Do reads the body; otherwise client and proxy would wait for each other.
            Error ce = co_await WriteAll(*bc, kContinue);
            if (ce) break;
          }
        }
        Task<forwardingClient::Outcome> doing = client.Do(std::move(out));
        forwardingClient::Outcome r = co_await std::move(doing);
        if (r.err) {
          answer = responseWith(req, 502);
        } else {
          // Asked before the header is moved out and stripped below, as KeepAlive is given the
          // whole response.
          const bool reusable = chttp::KeepAlive(r.resp.Request, r.resp);
          Answer a;
          a.Proto = r.resp.Proto;
          a.Status = r.resp.Status;
          a.Header = std::move(r.resp.Header);
          removeHopByHopHeaders(a.Header);
          a.ContentLength = r.resp.ContentLength;
          a.NoBody = req.Method == "HEAD" || r.resp.StatusCode < 200 || r.resp.StatusCode == 204 ||
                     r.resp.StatusCode == 304;
          a.Body = r.resp.Body;
          answer = std::move(a);
          reuseKey = r.key;
          reuseConn = r.conn;
          if (!reusable) reuseConn = nullptr;
        }
      }
    }
    // A refused or unusable request's body was never read: the stream
    // cannot carry another request.
    if (!answer->Body && req.ContentLength != 0) keepAlive = false;
    // keepAlive has to be settled by now except for the body framing, because WriteAnswer
    // announces it in the headers.
    Task<bool> write = WriteAnswer(*bc, *answer, keepAlive, chunkable);
    const bool ok = co_await std::move(write);
    if (answer->Body) {
      // Leftover body bytes would be taken for the start of the next response, so only a fully
      // read connection returns to the pool.
      if (reuseConn && answer->Body->Complete()) {
        client.Put(reuseKey, reuseConn);
      } else if (reuseConn) {
        (void)reuseConn->Close();  // a body left unread spoils the stream
      }
      (void)answer->Body->Close();  // read or abandoned
    }
    if (!ok) break;
  }
  client.CloseIdleConnections();
  (void)bc->Close();  // served
}

Result<std::unique_ptr<Listener>> Listener::NewWithAuthenticate(inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                                                bool authenticate,
                                                                inbound::Additions additions) {
  AdditionsPtr adds = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-HTTP");
  // One cache serves the listener's connections, so a client that connects again within the cache
  // time is not verified anew.
  AuthCachePtr cache = authenticate ? NewAuthCache() : nullptr;
  auto l = std::make_unique<Listener>();
  // The lambda is no coroutine itself. It passes copies into HandleConn, whose frame then holds
  // them for as long as the connection lives.
  Error err = l->Start(std::move(addr), [tcpIn = std::move(tcpIn), cache, adds](net::ConnPtr c) -> Task<void> {
    return HandleConn(std::move(c), tcpIn, cache, adds);
  });
  if (err) return err;
  return l;
}

}  // namespace core::listener::http
