/*
 * Carries DNS messages as GET requests over HTTP/1.1, HTTP/2 or HTTP/3. ExchangeContext takes the
 * shared transport from getClient, which builds it on first use, and exchangeHTTPSClient packs the
 * query, fetches and unpacks the answer. Which transport is built depends on httpVersions and,
 * where TCP is allowed beside HTTP/3, on a race between a QUIC and a TLS handshake. clientMu
 * guards the shared client pointer, while an exchange keeps its own reference, so a transport
 * replaced by resetClient can still serve the exchanges that hold it.
 */
#include "core/dns/doh.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/net/http2/client.h"
#include "core/common/timefmt.h"
#include "core/common/utils/base64.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/common/task_group.h"
#include "core/log/log.h"
#include "core/transport/quic/http3/http3.h"

namespace core::dns {

using namespace asio::experimental::awaitable_operators;

// What createTransport returns when h3 is the sole version allowed and HTTP/3 could not be set up.
const Error ErrNoHTTP12 = Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
const Error ErrHTTP3NotEnabled = Error::New("HTTP3 support is not enabled");
// Stands in for a context error when the upstream's own limit ran out. It is made as a timeout for
// shouldRetry to see, and ContextError does not match it, so ExchangeContext replaces the client
// instead of returning at once.
const Error ErrClientTimeout = Error::NewTimeout("Client.Timeout exceeded while awaiting the response");

namespace {

constexpr size_t kMaxBody = 65535;  // the largest DNS message
constexpr auto kIdleConnTimeout = std::chrono::seconds(300);
constexpr auto kClientWait = std::chrono::seconds(30);  // longest wait for clientMu before giving up

// Matches the end of the caller's context as well as that of the shorter one made in
// exchangeHTTPSClient; the callers have to tell the two apart.
bool ContextError(const Error& err) { return err.Is(ErrContextCanceled) || err.Is(ErrContextDeadlineExceeded); }

// Limits the probe's handshake in tlsDial. The handshake in httpTransport::DialTLS is bounded by
// its context instead.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

// Picks the errors that a new transport may cure. A wrong status or an answer that does not unpack
// is a matter of content, and asking again over a new connection is not expected to change it.
bool shouldRetry(const Error& err) { return err.Timeout() || isQUICRetryError(err); }

}  // namespace

bool isQUICRetryError(const Error& err) {
  namespace quic = transport::quic;
  const std::optional<uint64_t> code = quic::ApplicationErrorCode(err);
  // Code 0, which the probe here also closes with, counts as the connection having ended and not
  // as a refusal of the query. Other codes are retried just if the error is also one of those
  // below.
  if (code && *code == 0) return true;
  return err.Is(quic::ErrIdleTimeout) || err.Is(quic::ErrStatelessReset) || err.Is(quic::ErrConnectionClosed) ||
         err.Is(quic::Err0RTTRejected);
}

// Makes a body fit for one line of an error text. The bytes 41 22 0A come out as A, then a
// backslash and a quote, then \x0a, all between quotes. max counts input bytes, not output
// characters, and a cut body gets its full size appended.
std::string QuoteBody(std::span<const uint8_t> body, size_t max) {
  std::string out = "\"";
  for (size_t i = 0; i < body.size() && i < max; i++) {
    const uint8_t c = body[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  if (body.size() > max) out += fmt::format("... ({} bytes)", body.size());
  return out;
}

Result<DoHURL> ParseDoHURL(const std::string& text) {
  Result<http::URL> u = http::ParseURL(text);
  if (!u.ok()) return u.error();
  if (u->Scheme != "https" && u->Scheme != "http") {
    return Error::New(fmt::format("unsupported DoH URL scheme: {}", u->Scheme));
  }
  DoHURL d;
  // This text ends up in logs and in addr, so a password is masked in it. The parsed URL kept in
  // d.url still has the real one, which is why exchangeHTTPSClient redacts again for its errors.
  d.text = u->HasPassword ? http::Redacted(*u) : text;
  // A user name without a password still yields a header; it is then encoded with a trailing
  // colon.
  if (u->HasUser) d.authorization = "Basic " + utils::EncodeBase64(u->User + ":" + u->Password);
  d.host = u->Hostname();
  if (d.host.empty()) return Error::New("parse DoH URL: empty host");
  // Stands when the URL names no port, so hostport has a port in either case.
  uint16_t port = 443;
  if (!u->Port().empty()) {
    Result<uint16_t> p = ParsePort(u->Port());
    if (!p.ok()) return p.error();
    port = *p;
  }
  d.hostport = JoinHostPort(d.host, port);
  // A fragment is not part of an HTTP request, so it is dropped before requests are built from
  // this URL.
  u->Fragment.clear();
  d.url = std::move(*u);
  return d;
}

// --- the HTTP/1.1-and-HTTP/2 transport: at most one HTTP/2 connection and
// one idle HTTP/1.1 connection, dialed through the upstream's dial handler ---

class dohTransport {
 public:
  virtual ~dohTransport() = default;
  // At most one of the two errors is set. status can be valid beside read_err, because the headers
  // had arrived by then.
  struct Fetch {
    Error request_err;  // nothing usable came back
    Error read_err;     // the headers came, the body failed
    int status = 0;
    std::vector<uint8_t> body;
  };
  // GET u with the DoH headers.
  virtual Task<Fetch> Get(ContextPtr ctx, http::URL u) = 0;
  // Replaced by a new client; exchanges still holding it may finish.
  virtual void Close() = 0;
};

// Get dials a connection and the protocol agreed in the TLS handshake decides its life: an HTTP/2
// connection is shared through h2_, an HTTP/1.1 one belongs to a single request and is parked in
// idle_h1_ between requests. dial_mu_ is held across a whole dial, mu_ just for moving pointers.
// mu_ may be taken while dial_mu_ is held; keep that order.
class httpTransport final : public dohTransport {
 public:
  httpTransport(DoHURL url, std::shared_ptr<const tls::Config> tls, dialHandler dial,
                std::chrono::nanoseconds read_idle)
      : url_(std::move(url)), tls_(std::move(tls)), dial_(std::move(dial)), read_idle_(read_idle) {}
  // Nobody can be using it any more: everything closes.
  ~httpTransport() override {
    if (h2_) h2_->Close();
    if (idle_h1_) (void)idle_h1_->Close();  // teardown
  }

  Task<Fetch> Get(ContextPtr ctx, http::URL u) override;

  // Replaced by a new client: idle connections close at once, the HTTP/2
  // one as soon as no stream uses it (else after its idle time-out).
  // Exchanges still holding this transport keep working.
  void Close() override {
    net::http2::ClientConnPtr h2;
    net::ConnPtr h1;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Copied and not moved, since exchanges that still hold this transport may open more streams
      // on it. The idle HTTP/1.1 connection is moved out, so no request can pick it up while it is
      // being closed.
      h2 = h2_;
      h1 = std::move(idle_h1_);
    }
    if (h1) (void)h1->Close();  // idle: nobody uses it
    if (h2 && h2->ActiveStreams() == 0) h2->Close();
  }

 private:
  Task<Result<net::ConnPtr>> DialTLS(ContextPtr ctx, std::string* proto);
  Task<Fetch> GetH2(ContextPtr ctx, net::http2::ClientConnPtr cc, http::URL u);
  // Error set: nothing came back; a read error: the body failed.
  Task<Fetch> GetH1(ContextPtr ctx, net::ConnPtr conn, http::URL u);

  const DoHURL url_;
  const std::shared_ptr<const tls::Config> tls_;
  const dialHandler dial_;
  const std::chrono::nanoseconds read_idle_;
  AsyncMutex dial_mu_;  // one dial at a time: concurrent requests share its HTTP/2 connection
  std::mutex mu_;       // guards the three fields below
  bool closed_ = false;  // replaced: keeps no idle HTTP/1.1 connection
  net::http2::ClientConnPtr h2_;
  net::ConnPtr idle_h1_;
};

// proto is written on success only and points into the awaiting Get, which outlives this
// coroutine. Get takes whatever is not "h2", an empty name included, as HTTP/1.1.
Task<Result<net::ConnPtr>> httpTransport::DialTLS(ContextPtr ctx, std::string* proto) {
  const std::string network = "tcp";
  const std::string address = url_.hostport;
  auto dialing = dial_(ctx, network, address);
  Result<net::ConnPtr> raw = co_await std::move(dialing);
  if (!raw.ok()) co_return raw.error();
  std::shared_ptr<tls::Conn> conn = tls::Conn::Client(*raw, tls_);
  Error err = co_await conn->HandshakeContext(ctx);
  if (err) {
    (void)conn->Close();  // the handshake failed: the connection is of no use
    co_return err;
  }
  *proto = conn->State().NegotiatedProtocol;
  co_return net::ConnPtr(conn);
}

// Does not close the connection on failure, because other requests may have streams on it.
Task<httpTransport::Fetch> httpTransport::GetH2(ContextPtr ctx, net::http2::ClientConnPtr cc, http::URL u) {
  Fetch f;
  net::http2::Request req;
  req.authority = u.Host;
  req.path = u.RequestURI();
  req.headers.emplace_back("accept", "application/dns-message");
  if (!url_.authorization.empty()) req.headers.emplace_back("authorization", url_.authorization);
  Task<Result<net::http2::StreamPtr>> round_trip = cc->RoundTrip(ctx, std::move(req));
  Result<net::http2::StreamPtr> s = co_await std::move(round_trip);
  if (!s.ok()) {
    f.request_err = s.error();
    co_return f;
  }
  f.status = (*s)->Status();
  // The limit is the largest DNS message. A failure here goes to read_err, which Get does not
  // retry: the server has already answered.
  Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(ctx, kMaxBody);
  if (!body.ok()) {
    f.read_err = body.error();
    co_return f;
  }
  f.body = std::move(*body);
  co_return f;
}

// Owns conn for the length of the exchange: each path out either parks it in idle_h1_ or closes
// it.
Task<httpTransport::Fetch> httpTransport::GetH1(ContextPtr ctx, net::ConnPtr conn, http::URL u) {
  Fetch f;
  http::Request req = http::NewRequest("GET", std::move(u));
  req.Header.Set("Accept", "application/dns-message");
  if (!url_.authorization.empty()) req.Header.Set("Authorization", url_.authorization);
  Task<Result<http::Response>> exchange = http::Exchange(ctx, conn, std::move(req));
  Result<http::Response> r = co_await std::move(exchange);
  if (!r.ok()) {
    (void)conn->Close();  // in an unknown state
    f.request_err = r.error();
    co_return f;
  }
  f.status = r->StatusCode;
  Result<std::string> body = co_await r->Body->ReadAll(kMaxBody);
  // Another request may follow only when this response was read to its very end; leftover bytes
  // would be taken for the start of the next response. A context that has ended or a Connection
  // header with close in it rules reuse out too.
  const bool reusable = body.ok() && r->Body->Complete() && !ctx->IsDone() &&
                        r->Header.Get("Connection").find("close") == std::string::npos;
  (void)r->Body->Close();  // read to the end or abandoned; the stream stays ours
  if (!body.ok()) {
    (void)conn->Close();  // in an unknown state
    f.read_err = body.error();
    co_return f;
  }
  f.body.assign(body->begin(), body->end());
  if (reusable) {
    std::lock_guard lk(mu_);
    // There is one slot. When two requests finish together, the first parks its connection and the
    // second closes its own. After Close nothing is parked, as it would then stay open until the
    // destructor.
    if (!closed_ && !idle_h1_) {
      idle_h1_ = conn;
      co_return f;
    }
  }
  (void)conn->Close();  // not reusable, or one idle connection is kept already
  co_return f;
}

Task<httpTransport::Fetch> httpTransport::Get(ContextPtr ctx, http::URL u) {
  Fetch f;
  // The second pass exists for a failure that says nothing about the query itself: a refused
  // HTTP/2 stream, an unusable connection, or a parked HTTP/1.1 connection that had died.
  for (int attempt = 0; attempt < 2; attempt++) {
    net::http2::ClientConnPtr h2;
    net::ConnPtr h1;
    bool reused = false;
    // HTTP/2 goes first because it can be shared. The parked connection is moved out, so no second
    // request can get it, and reused records that a failure on it may just mean the server closed
    // it while it was idle.
    auto take = [&] {
      std::lock_guard lk(mu_);
      if (h2_ && h2_->CanTakeNewRequest()) {
        h2 = h2_;
      } else if (idle_h1_) {
        h1 = std::move(idle_h1_);
        reused = true;
      }
    };
    take();
    if (!h2 && !h1) {
      AsyncMutex::Guard guard = co_await dial_mu_.ScopedLock();
      if (!guard.Owns()) {
        f.request_err = ErrContextCanceled;
        co_return f;
      }
      // Looks again now that dial_mu_ is held, since the previous holder may have left a
      // connection. When three requests start together on HTTP/2, the first dials and the other
      // two find its connection here. On HTTP/1.1 each dials its own in turn, unless one has been
      // parked meanwhile.
      take();
      if (!h2 && !h1) {
        std::string proto;
        Result<net::ConnPtr> conn = co_await DialTLS(ctx, &proto);
        if (!conn.ok()) {
          f.request_err = conn.error();
          co_return f;
        }
        if (proto == "h2") {
          net::http2::ClientOptions opts;
          opts.ReadIdleTimeout = read_idle_;
          opts.IdleTimeout = kIdleConnTimeout;
          h2 = net::http2::ClientConn::New(*conn, opts);
          net::http2::ClientConnPtr old;
          {
            std::lock_guard lk(mu_);
            old = std::move(h2_);
            // Published before the request goes out and before the dial lock is released, so the
            // requests queued on that lock can share the connection without waiting for this
            // answer.
            h2_ = h2;
          }
          if (old) old->Close();  // it could take no new requests
        } else {
          // Not stored anywhere yet: it is this request's alone until GetH1 parks it. reused stays
          // false, so a failure on it is final.
          h1 = std::move(*conn);
        }
      }
    }
    if (h2) {
      Fetch got = co_await GetH2(ctx, h2, u);
      // Refused before the server processed it, or the connection turned
      // unusable before it went out: a new connection may take it.
      const bool again = got.request_err && !ctx->IsDone() &&
                         (got.request_err.Is(net::http2::ErrRefusedStream) ||
                          got.request_err.Is(net::http2::ErrClientConnUnusable));
      if (!again || attempt > 0) co_return got;
      // The next pass asks CanTakeNewRequest again and dials only if no usable connection is left,
      // so a refused stream may go out once more on the same connection.
      continue;
    }
    f = co_await GetH1(ctx, h1, u);
    // A kept-alive connection the server has meanwhile closed: GET is
    // idempotent, so it goes once more on a new connection.
    if (!f.request_err || !reused || ctx->IsDone() || attempt > 0) co_return f;
    f = Fetch{};
  }
  co_return f;
}


// --- HTTP/3: one QUIC connection at a time, dialed early so GETs may go
// out as 0-RTT data ---

class http3Transport final : public dohTransport {
 public:
  http3Transport(DoHURL url, transport::quic::http3::DialFunc dial)
      : url_(std::move(url)), baseTransport(std::make_shared<transport::quic::http3::RoundTripper>(std::move(dial))) {}
  ~http3Transport() override { baseTransport->Close(); }

  Task<Fetch> Get(ContextPtr ctx, http::URL u) override {
    namespace h3 = transport::quic::http3;
    Fetch f;
    {
      std::lock_guard lk(mu);
      if (closed) {
        f.request_err = ErrClosed;
        co_return f;
      }
      // Counted under the same lock that tested closed. Otherwise Close could run between the two,
      // see no round trips and close the connection under this one.
      inflight_++;
    }
    h3::Request req;
    req.method = "GET";
    req.allow_0rtt = true;  // a GET may travel as 0-RTT data
    req.authority = u.Host;
    req.path = u.RequestURI();
    req.headers.emplace_back("accept", "application/dns-message");
    if (!url_.authorization.empty()) req.headers.emplace_back("authorization", url_.authorization);
    req.max_body = kMaxBody;
    // The call with true fails with ErrNoCachedConn when no connection is open, and just that
    // error leads to the call with false, which may dial. Other failures are reported as they are.
    Result<h3::Response> r = co_await baseTransport->RoundTrip(ctx, req, true);
    if (!r.ok() && r.error().Is(h3::ErrNoCachedConn)) r = co_await baseTransport->RoundTrip(ctx, req, false);
    if (r.ok()) {
      f.status = r->status;
      f.body = std::move(r->body);
    } else {
      // A body that broke off lands here as well and not in read_err, because RoundTrip hands over
      // the body together with the status.
      f.request_err = r.error();
    }
    bool close_now = false;
    {
      std::lock_guard lk(mu);
      // The decrement has to stand first: with closed tested first, an open transport would never
      // count down. If Close comes during two round trips, the first to end takes the count from 2
      // to 1 and leaves the connection, the second reaches 0 and closes it.
      close_now = --inflight_ == 0 && closed;
    }
    if (close_now) baseTransport->Close();  // the last round trip of a closed transport
    co_return f;
  }

  // Round trips in progress finish first: the connection closes after the last.
  void Close() override {
    bool close_now = false;
    {
      std::lock_guard lk(mu);
      closed = true;
      close_now = inflight_ == 0;
    }
    if (close_now) baseTransport->Close();
  }

 private:
  const DoHURL url_;
  const std::shared_ptr<transport::quic::http3::RoundTripper> baseTransport;
  std::mutex mu;        // guards the two fields below
  bool closed = false;  // no new round trips
  int inflight_ = 0;
};

// --- the upstream ---

dnsOverHTTPS::dnsOverHTTPS(DoHURL url, resolver::ResolverPtr r, bool preferH3,
                           const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                           std::string proxyName)
    : url(std::move(url)),
      r(std::move(r)),
      proxyAdapter(std::move(proxyAdapter)),
      proxyName(std::move(proxyName)),
      addr(this->url.text) {
  quicConfig.KeepAlivePeriod = std::chrono::seconds(20);
  quicConfig.TokenStore = transport::quic::NewLRUTokenStore(1, 10);
  quicConfig.SessionCache = transport::quic::NewLRUSessionCache(8);
  httpVersions = {"http/1.1", "h2"};
  // Listed last but tried first: createTransport looks for h3 before it turns to the TCP versions.
  if (preferH3) httpVersions.push_back("h3");
  auto it = params.find("h3");
  // Replaces the list instead of adding to it. No TCP version is left to fall back on, and probeH3
  // has nothing to race against. A value other than "true" changes nothing.
  if (it != params.end() && it->second == "true") httpVersions = {"h3"};
}

dnsOverHTTPS::~dnsOverHTTPS() { (void)Close(); }

Error dnsOverHTTPS::Close() {
  // Not under clientMu: a destructor cannot wait. Swapping the pointer is
  // enough, an exchange that holds the old client keeps it alive.
  TransportPtr c;
  if (clientMu.TryLock()) {
    c = std::move(client);
    clientMu.Unlock();
  }
  // Runs after clientMu is released. The transport itself puts off closing what is still in use.
  if (c) c->Close();
  return Error{};
}

// Just parses the URL; nothing is dialed before the first exchange. The object must be owned by a
// shared_ptr, as it is here, because probeH3 and createTransportH3 call shared_from_this.
Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                                                   const std::map<std::string, std::string>& params,
                                                   constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  Result<DoHURL> u = ParseDoHURL(url);
  if (!u.ok()) return u.error();
  return std::make_shared<dnsOverHTTPS>(std::move(*u), std::move(r), preferH3, params, std::move(proxyAdapter),
                                        std::move(proxyName));
}

// Hands out a copy, so a dial can go on with it while resetQuicConfig changes the original, and
// probeH3 can drop the session cache from its own.
transport::quic::Config dnsOverHTTPS::currentQuicConfig() {
  std::lock_guard lk(quicConfigGuard);
  return quicConfig;
}

void dnsOverHTTPS::resetQuicConfig() {
  // The server refused our 0-RTT data: its tokens are of no use either.
  std::lock_guard lk(quicConfigGuard);
  // Reaches only the transports made afterwards, since an HTTP/3 dialer captures its copy of the
  // config when it is created. That is why resetClient calls this before createClient.
  quicConfig.TokenStore = transport::quic::NewLRUTokenStore(1, 10);
}

Task<Result<net::ConnPtr>> dnsOverHTTPS::tlsDial(ContextPtr ctx, dialHandler dial, std::string network,
                                                 std::shared_ptr<const tls::Config> tlsConfig) {
  auto dialing = dial(ctx, network, url.hostport);
  Result<net::ConnPtr> raw = co_await std::move(dialing);
  if (!raw.ok()) co_return raw.error();
  std::shared_ptr<tls::Conn> conn = tls::Conn::Client(*raw, std::move(tlsConfig));
  // The deadline is set once the dial is through, so the handshake gets the full 10 seconds
  // however long the dial took. Handshake is given no context, so this is what bounds it.
  if (Error e = conn->SetDeadline(net::Deadline::clock::now() + kTLSHandshakeTimeout)) {
    (void)conn->Close();  // of no use without its deadline
    co_return Error::Wrap("cannot set deadline: %w", e);
  }
  if (Error e = co_await conn->Handshake()) {
    (void)conn->Close();  // the handshake failed
    co_return e;
  }
  co_return net::ConnPtr(conn);
}

// Learns which address and port the dial handler reaches for hostport. The connection is not used
// for QUIC: dialQuicTarget opens its own packet socket to the address returned here.
Task<Result<std::string>> quicTarget(dialHandler dial, ContextPtr ctx, std::string hostport) {
  auto dialing = dial(ctx, "udp", std::move(hostport));
  Result<net::ConnPtr> udp = co_await std::move(dialing);
  if (!udp.ok()) co_return udp.error();
  std::string target = (*udp)->RemoteAddr().String();
  (void)(*udp)->Close();  // it only named the target
  co_return target;
}

Task<Result<transport::quic::ConnectionPtr>> dialQuicTarget(ContextPtr ctx, std::string target, bool early,
                                                            std::shared_ptr<const tls::Config> tlsConfig,
                                                            transport::quic::Config cfg,
                                                            constant::ProxyAdapterPtr proxyAdapter,
                                                            std::string proxyName, resolver::ResolverPtr r) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(target);
  if (!hp.ok()) co_return hp.error();
  // The target must already be a literal IP, as quicTarget is expected to supply; a host name
  // fails here and is not resolved.
  Result<IPAddr> ip = IPAddr::Parse(hp->first);
  if (!ip.ok()) co_return ip.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) co_return port.error();
  auto listening = listenPacket(ctx, std::move(proxyAdapter), std::move(proxyName), "udp", target, std::move(r));
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return pc.error();
  // The single-use endpoint owns the socket: it closes with the connection.
  const net::Addr remote = net::Addr::Udp(AddrPort(*ip, *port));
  // An early dial returns before the handshake is complete, which is what allows a GET to travel
  // as 0-RTT data.
  auto dialing = early ? transport::quic::DialEarly(ctx, *pc, remote, std::move(tlsConfig), std::move(cfg))
                       : transport::quic::Dial(ctx, *pc, remote, std::move(tlsConfig), std::move(cfg));
  co_return co_await std::move(dialing);
}

Task<Result<transport::quic::ConnectionPtr>> dnsOverHTTPS::dialQuic(ContextPtr ctx, std::string address,
                                                                    std::shared_ptr<const tls::Config> tlsConfig,
                                                                    transport::quic::Config cfg) {
  auto t = std::make_shared<tls::Config>(*tlsConfig);
  Result<std::pair<std::string, std::string>> own = SplitHostPort(url.hostport);
  // address is an IP by now, so the name to verify the certificate against is set from the URL's
  // host. The change goes to a copy because the caller's config is shared.
  t->ServerName = own.ok() ? own->first : url.host;
  auto dialing = dialQuicTarget(ctx, std::move(address), true, std::move(t), std::move(cfg), proxyAdapter, proxyName, r);
  co_return co_await std::move(dialing);
}

// Returns the address to use for HTTP/3, or an error that tells the caller to stay with TCP.
// Success therefore does not prove that QUIC works: the address also comes back when nothing was
// raced or when TLS failed first.
Task<Result<std::string>> dnsOverHTTPS::probeH3(ContextPtr ctx, std::shared_ptr<const tls::Config> tlsConfig,
                                                dialHandler dial) {
  auto naming = quicTarget(dial, ctx, url.hostport);
  Result<std::string> target = co_await std::move(naming);
  if (!target.ok()) co_return Error::Wrap("failed to dial: %w", target.error());
  const std::string addr = *target;
  const bool tcp = std::find_if(httpVersions.begin(), httpVersions.end(), [](const std::string& v) {
                     return v == "http/1.1" || v == "h2";
                   }) != httpVersions.end();
  if (!tcp) co_return addr;

  // Certificates verified as usual, no resumption: both handshakes are full.
  auto probeTLS = std::make_shared<tls::Config>(*tlsConfig);
  probeTLS->VerifyPeerCertificate = nullptr;
  probeTLS->SessionTicketsDisabled = true;
  // A second copy, so that "h3" is offered in the QUIC handshake and does not reach the TCP
  // probe's protocol list.
  auto probeQuicTLS = std::make_shared<tls::Config>(*probeTLS);
  probeQuicTLS->NextProtos = {"h3"};
  transport::quic::Config cfg = currentQuicConfig();
  cfg.SessionCache = nullptr;

  // The first report wins; the loser finishes on its own and is dropped.
  struct Race {
    std::mutex mu;
    int winner = 0;  // 1 QUIC, 2 TLS
    Error err;
    Event done;
    // winner and err are written once, before the event is set, so whoever wakes from done reads
    // the first report and a later one changes nothing.
    void Report(int who, Error e) {
      {
        std::lock_guard lk(mu);
        if (winner != 0) return;
        winner = who;
        err = std::move(e);
      }
      done.Set();
    }
  };
  // Shared by three coroutines: this one returns at the first report or when ctx ends, while a
  // slower probe still has to report. For the same reason the probes hold self and take their
  // other values by copy.
  auto race = std::make_shared<Race>();
  std::shared_ptr<dnsOverHTTPS> self = shared_from_this();
  const Executor ex = co_await asio::this_coro::executor;
  SpawnFn(ex, [self, race, ctx, addr, probeQuicTLS, cfg]() -> Task<void> {
    const auto start = Clock::now();
    Result<transport::quic::ConnectionPtr> c = co_await self->dialQuic(ctx, addr, probeQuicTLS, cfg);
    if (!c.ok()) {
      race->Report(1, Error::Wrap(fmt::format("opening QUIC connection to {}: %w", self->addr), c.error()));
      co_return;
    }
    (*c)->CloseWithError(0, "");
    race->Report(1, Error());
    log::Debugln("elapsed on establishing a QUIC connection: {}", FormatDuration(Clock::now() - start));
  });
  SpawnFn(ex, [self, race, ctx, dial, probeTLS]() -> Task<void> {
    const auto start = Clock::now();
    Result<net::ConnPtr> c = co_await self->tlsDial(ctx, dial, "tcp", probeTLS);
    if (!c.ok()) {
      race->Report(2, Error::Wrap("opening TLS connection: %w", c.error()));
      co_return;
    }
    (void)(*c)->Close();  // the handshake was all the probe wanted
    race->Report(2, Error());
    log::Debugln("elapsed on establishing a TLS connection: {}", FormatDuration(Clock::now() - start));
  });
  auto which = co_await (race->done.Wait() || ctx->Done());
  if (which.index() == 1) co_return ctx->Err();
  std::lock_guard lk(race->mu);
  // The first report decides, good or bad. A QUIC failure that comes first rules HTTP/3 out
  // without waiting for the TLS result.
  if (race->winner == 1) {
    if (race->err) co_return race->err;
    co_return addr;
  }
  // TLS failed before QUIC had reported, so HTTP/3 is chosen although the QUIC handshake may still
  // be running.
  if (race->err) {
    log::Debugln("probing TLS: {}", race->err.Message());
    co_return addr;
  }
  co_return Error::New("TLS was faster than QUIC, prefer it");
}

Task<Result<dnsOverHTTPS::TransportPtr>> dnsOverHTTPS::createTransportH3(ContextPtr ctx,
                                                                         std::shared_ptr<const tls::Config> tlsConfig,
                                                                         dialHandler dial) {
  if (std::find(httpVersions.begin(), httpVersions.end(), "h3") == httpVersions.end()) co_return ErrHTTP3NotEnabled;
  Result<std::string> target = co_await probeH3(ctx, tlsConfig, dial);
  if (!target.ok()) co_return target.error();
  auto h3tls = std::make_shared<tls::Config>(*tlsConfig);
  h3tls->NextProtos = {"h3"};
  transport::quic::Config cfg = currentQuicConfig();
  std::shared_ptr<dnsOverHTTPS> self = shared_from_this();
  // The upstream holds the transport and the transport holds this dialer; a strong reference here
  // would close the circle and none of them would be freed. A dial takes a strong one just for as
  // long as it runs.
  std::weak_ptr<dnsOverHTTPS> weak = self;
  // Stays fixed for the life of this transport, redials included. A new client runs probeH3 again
  // and may get another address.
  std::string addr = *target;
  transport::quic::http3::DialFunc dialer =
      [weak, addr, h3tls, cfg](ContextPtr dctx) -> Task<Result<transport::quic::ConnectionPtr>> {
    std::shared_ptr<dnsOverHTTPS> up = weak.lock();
    if (!up) co_return ErrClosed;
    co_return co_await up->dialQuic(dctx, addr, h3tls, cfg);
  };
  co_return std::make_shared<http3Transport>(url, std::move(dialer));
}

Task<Result<dnsOverHTTPS::TransportPtr>> dnsOverHTTPS::createTransport(ContextPtr ctx) {
  auto config = std::make_shared<tls::Config>();
  config->MinVersion = tls::VersionTLS12;
  config->RootCAs = tls::getCertPool();
  config->ServerName = url.host;
  // Over TCP only the TLS protocols: "h3" names QUIC, never a TLS ALPN.
  for (const std::string& v : httpVersions)
    if (v != "h3") config->NextProtos.push_back(v);
  dialHandler dial = getDialHandler(r, proxyAdapter, proxyName);

  // A failure to set up HTTP/3 is logged and not returned; the code goes on to the TCP versions,
  // if there are any.
  if (std::find(httpVersions.begin(), httpVersions.end(), "h3") != httpVersions.end()) {
    Result<TransportPtr> h3 = co_await createTransportH3(ctx, config, dial);
    if (h3.ok()) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", url.text);
      co_return h3;
    }
    log::Debugln("[{}] HTTP/3 not used: {}", url.text, h3.error().Message());
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", url.text, "<nil>");
  // One TCP version in the list is enough, because httpTransport handles both and learns at its
  // first dial which one the server picked. Nothing is connected here, so an unreachable server
  // shows up in the request.
  for (const std::string& v : httpVersions) {
    if (v == "http/1.1" || v == "h2") {
      co_return std::make_shared<httpTransport>(url, std::move(config), std::move(dial), ReadIdleTimeout);
    }
  }
  co_return ErrNoHTTP12;
}

Task<Result<dnsOverHTTPS::TransportPtr>> dnsOverHTTPS::createClient(ContextPtr ctx) {
  Result<TransportPtr> t = co_await createTransport(ctx);
  if (!t.ok()) co_return Error::Wrap(fmt::format("[{}] initializing http transport: %w", url.text), t.error());
  co_return t;
}

Task<Result<dnsOverHTTPS::Got>> dnsOverHTTPS::getClient(ContextPtr ctx) {
  const auto start = Clock::now();
  // Held through createClient, so exchanges that arrive during the first setup, probe included,
  // wait for it and share its result.
  AsyncMutex::Guard guard = co_await clientMu.ScopedLock();
  if (!guard.Owns()) co_return ErrContextCanceled;
  // The true marks the client as one from an earlier exchange, whose connection may have died
  // since; only then does ExchangeContext retry.
  if (client) co_return Got{client, true};
  const auto waited = Clock::now() - start;
  // Tested after the client, so a waiter that finds one uses it however long it waited. The limit
  // matters when setups keep failing: if each takes 20 s, the second exchange has waited 20 s and
  // tries its own, the third has waited 40 s and gives up.
  if (waited > kClientWait) {
    co_return Error::New(fmt::format("timeout exceeded: {}", FormatDuration(waited)));
  }
  log::Debugln("creating a new http client");
  Result<TransportPtr> c = co_await createClient(ctx);
  // A failed setup leaves no client, so the next exchange tries again instead of finding a broken
  // one.
  client = c.ok() ? *c : nullptr;
  if (!c.ok()) co_return c.error();
  co_return Got{*c, false};
}

Task<Result<dnsOverHTTPS::TransportPtr>> dnsOverHTTPS::resetClient(ContextPtr ctx, Error cause, TransportPtr used) {
  AsyncMutex::Guard guard = co_await clientMu.ScopedLock();
  if (!guard.Owns()) co_return ErrContextCanceled;
  if (cause.Is(transport::quic::Err0RTTRejected)) resetQuicConfig();
  // Another exchange that failed on the same client has made a new one
  // already: that one is fresh, closing it would only fail its users.
  if (client && client != used) co_return client;
  // Other exchanges may still hold this transport; its Close lets them finish.
  if (client) client->Close();
  log::Debugln("re-creating the http client due to {}", cause.Message());
  Result<TransportPtr> c = co_await createClient(ctx);
  client = c.ok() ? *c : nullptr;
  co_return c;
}

Task<Result<MsgPtr>> dnsOverHTTPS::exchangeHTTPSClient(ContextPtr ctx, TransportPtr c, const Msg& msg) {
  Result<std::vector<uint8_t>> packed = msg.Pack();
  if (!packed.ok()) co_return Error::Wrap("packing message: %w", packed.error());
  http::URL u = url.url;
  // RFC 8484 wants base64url without padding in the dns parameter. A query string in the
  // configured URL is replaced, not extended.
  u.RawQuery = "dns=" + utils::EncodeBase64(*packed, utils::kRawURLEncoding);
  u.ForceQuery = false;
  const std::string request_url = http::Redacted(u);  // for errors: the password never shows

  // The whole request, body included, within the client's time-out.
  const Executor ex = co_await asio::this_coro::executor;
  // Derived from ctx, so the request ends at whichever limit comes first. Each retry passes here
  // again and gets a new Timeout.
  auto [rctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(Timeout), ex);
  dohTransport::Fetch f = co_await c->Get(rctx, u);
  // Has to be read before cancel, which ends rctx in any case. If the caller's context has ended
  // as well, the value is false and the context error is passed on unchanged.
  const bool client_timeout = rctx->IsDone() && !ctx->IsDone();
  cancel();
  if (f.request_err) {
    Error cause = client_timeout && ContextError(f.request_err) ? ErrClientTimeout : f.request_err;
    co_return Error::Wrap(fmt::format("requesting {}: %w", request_url), cause);
  }
  if (f.read_err) {
    Error cause = client_timeout && ContextError(f.read_err) ? ErrClientTimeout : f.read_err;
    co_return Error::Wrap(fmt::format("reading {}: %w", request_url), cause);
  }
  // Other 2xx statuses are refused too, before the body is looked at.
  if (f.status != 200) {
    co_return Error::New(fmt::format("expected status {}, got {} from {}", 200, f.status, request_url));
  }
  Result<Msg> answer = Msg::Unpack(f.body);
  if (!answer.ok()) {
    co_return Error::Wrap(fmt::format("unpacking response from {}: body is {}: %w", request_url, QuoteBody(f.body)),
                          answer.error());
  }
  // The query went out with ID 0, so the answer has to carry it as well; the caller's ID is
  // restored in ExchangeContext. A caller that passes another ID in msg would still have 0
  // expected here.
  if (answer->Id != 0) co_return ErrId;
  co_return std::make_shared<Msg>(std::move(*answer));
}

Task<Result<MsgPtr>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // RFC 8484 section 4.1: ID 0 on the wire, the caller's own ID back.
  Msg query = *m;
  query.Id = 0;
  const uint16_t id = m->Id;

  Result<Got> got = co_await getClient(ctx);
  if (!got.ok()) co_return Error::Wrap("failed to init http client: %w", got.error());
  TransportPtr c = got->client;
  Result<MsgPtr> resp = co_await exchangeHTTPSClient(ctx, c, query);
  // A cached client gives up to three requests: the first and two retries, each on the client
  // resetClient returns. If an idle connection has timed out, request one fails, the client is
  // replaced and request two goes out on the new one. A client made for this very exchange gets no
  // retry.
  for (int retries = 0; got->cached && !resp.ok() && shouldRetry(resp.error()) && !ctx->IsDone() && retries < 2;
       retries++) {
    // c is the client that just failed. resetClient compares it with the current one, so exchanges
    // that fail together on the same client end up sharing a single replacement.
    Result<TransportPtr> fresh = co_await resetClient(ctx, resp.error(), c);
    if (!fresh.ok()) co_return Error::Wrap("failed to reset http client: %w", fresh.error());
    c = *fresh;
    resp = co_await exchangeHTTPSClient(ctx, c, query);
  }
  if (!resp.ok()) {
    Error err = resp.error();
    // An ended context says nothing about the client, so it is kept for the next exchange.
    if (ContextError(err) || ctx->IsDone()) co_return err;
    // This exchange is lost, but the client is still replaced so that the next one does not start
    // on the transport that failed.
    Result<TransportPtr> fresh = co_await resetClient(ctx, err, c);
    const std::string res_err = fresh.ok() ? "<nil>" : fresh.error().Message();
    // fmt fills in just the braces and leaves %w for Error::Wrap. The caller gets the exchange's
    // own error, with the outcome of the reset as text beside it.
    co_return Error::Wrap(fmt::format("%w (resErr:{})", res_err), err);
  }
  (*resp)->Id = id;
  co_return resp;
}

}  // namespace core::dns
