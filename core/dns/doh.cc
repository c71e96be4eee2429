#include "core/dns/doh.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/net/http2/client.h"
#include "core/common/timefmt.h"
#include "core/common/utils/base64.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/log/log.h"

namespace core::dns {

const Error ErrNoHTTP12 = Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
const Error ErrHTTP3NotEnabled = Error::New("HTTP3 support is not enabled");
const Error ErrHTTP3Unavailable = Error::New("HTTP/3 needs the QUIC transport, which this build lacks");
const Error ErrClientTimeout = Error::NewTimeout("Client.Timeout exceeded while awaiting the response");

namespace {

constexpr size_t kMaxBody = 65535;  // the largest DNS message
constexpr auto kIdleConnTimeout = std::chrono::seconds(300);
constexpr auto kClientWait = std::chrono::seconds(30);  // longest wait for clientMu before giving up

bool ContextError(const Error& err) { return err.Is(ErrContextCanceled) || err.Is(ErrContextDeadlineExceeded); }

// Timeouts only: HTTP/3's retryable QUIC errors come with the QUIC layer.
bool shouldRetry(const Error& err) { return err.Timeout(); }

}  // namespace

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
  d.text = u->HasPassword ? http::Redacted(*u) : text;
  if (u->HasUser) d.authorization = "Basic " + utils::EncodeBase64(u->User + ":" + u->Password);
  d.host = u->Hostname();
  if (d.host.empty()) return Error::New("parse DoH URL: empty host");
  uint16_t port = 443;
  if (!u->Port().empty()) {
    Result<uint16_t> p = ParsePort(u->Port());
    if (!p.ok()) return p.error();
    port = *p;
  }
  d.hostport = JoinHostPort(d.host, port);
  u->Fragment.clear();
  d.url = std::move(*u);
  return d;
}

// --- the HTTP/1.1-and-HTTP/2 transport: at most one HTTP/2 connection and
// one idle HTTP/1.1 connection, dialed through the upstream's dial handler ---

class httpTransport {
 public:
  httpTransport(DoHURL url, std::shared_ptr<const tls::Config> tls, dialHandler dial,
                std::chrono::nanoseconds read_idle)
      : url_(std::move(url)), tls_(std::move(tls)), dial_(std::move(dial)), read_idle_(read_idle) {}
  // Nobody can be using it any more: everything closes.
  ~httpTransport() {
    if (h2_) h2_->Close();
    if (idle_h1_) (void)idle_h1_->Close();  // teardown
  }

  struct Fetch {
    Error request_err;  // nothing usable came back
    Error read_err;     // the headers came, the body failed
    int status = 0;
    std::vector<uint8_t> body;
  };
  // GET u with the DoH headers.
  Task<Fetch> Get(ContextPtr ctx, http::URL u);

  // Replaced by a new client: idle connections close at once, the HTTP/2
  // one as soon as no stream uses it (else after its idle time-out).
  // Exchanges still holding this transport keep working.
  void Close() {
    net::http2::ClientConnPtr h2;
    net::ConnPtr h1;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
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
  Result<std::vector<uint8_t>> body = co_await (*s)->ReadAll(ctx, kMaxBody);
  if (!body.ok()) {
    f.read_err = body.error();
    co_return f;
  }
  f.body = std::move(*body);
  co_return f;
}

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
  for (int attempt = 0; attempt < 2; attempt++) {
    net::http2::ClientConnPtr h2;
    net::ConnPtr h1;
    bool reused = false;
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
            h2_ = h2;
          }
          if (old) old->Close();  // it could take no new requests
        } else {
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

// --- the upstream ---

dnsOverHTTPS::dnsOverHTTPS(DoHURL url, resolver::ResolverPtr r, bool preferH3,
                           const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                           std::string proxyName)
    : url(std::move(url)),
      r(std::move(r)),
      proxyAdapter(std::move(proxyAdapter)),
      proxyName(std::move(proxyName)),
      addr(this->url.text) {
  httpVersions = {"http/1.1", "h2"};
  if (preferH3) httpVersions.push_back("h3");
  auto it = params.find("h3");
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
  if (c) c->Close();
  return Error{};
}

Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                                                   const std::map<std::string, std::string>& params,
                                                   constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  Result<DoHURL> u = ParseDoHURL(url);
  if (!u.ok()) return u.error();
  return std::make_shared<dnsOverHTTPS>(std::move(*u), std::move(r), preferH3, params, std::move(proxyAdapter),
                                        std::move(proxyName));
}

Result<dnsOverHTTPS::TransportPtr> dnsOverHTTPS::createTransport() {
  auto config = std::make_shared<tls::Config>();
  config->MinVersion = tls::VersionTLS12;
  config->RootCAs = tls::getCertPool();
  config->ServerName = url.host;
  // Over TCP only the TLS protocols: "h3" names QUIC, never a TLS ALPN.
  for (const std::string& v : httpVersions)
    if (v != "h3") config->NextProtos.push_back(v);
  dialHandler dial = getDialHandler(r, proxyAdapter, proxyName);

  Error h3_err;
  if (std::find(httpVersions.begin(), httpVersions.end(), "h3") != httpVersions.end()) {
    h3_err = ErrHTTP3Unavailable;
    log::Debugln("[{}] HTTP/3 not used: {}", url.text, h3_err.Message());
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", url.text, "<nil>");
  for (const std::string& v : httpVersions) {
    if (v == "http/1.1" || v == "h2") {
      return std::make_shared<httpTransport>(url, std::move(config), std::move(dial), ReadIdleTimeout);
    }
  }
  if (h3_err) return Error::WrapAll("%w (%w)", {ErrNoHTTP12, h3_err});
  return ErrNoHTTP12;
}

Result<dnsOverHTTPS::TransportPtr> dnsOverHTTPS::createClient() {
  Result<TransportPtr> t = createTransport();
  if (!t.ok()) return Error::Wrap(fmt::format("[{}] initializing http transport: %w", url.text), t.error());
  return t;
}

Task<Result<dnsOverHTTPS::Got>> dnsOverHTTPS::getClient() {
  const auto start = Clock::now();
  AsyncMutex::Guard guard = co_await clientMu.ScopedLock();
  if (!guard.Owns()) co_return ErrContextCanceled;
  if (client) co_return Got{client, true};
  const auto waited = Clock::now() - start;
  if (waited > kClientWait) {
    co_return Error::New(fmt::format("timeout exceeded: {}", FormatDuration(waited)));
  }
  log::Debugln("creating a new http client");
  Result<TransportPtr> c = createClient();
  client = c.ok() ? *c : nullptr;
  if (!c.ok()) co_return c.error();
  co_return Got{*c, false};
}

Task<Result<dnsOverHTTPS::TransportPtr>> dnsOverHTTPS::resetClient(Error cause, TransportPtr used) {
  AsyncMutex::Guard guard = co_await clientMu.ScopedLock();
  if (!guard.Owns()) co_return ErrContextCanceled;
  // Another exchange that failed on the same client has made a new one
  // already: that one is fresh, closing it would only fail its users.
  if (client && client != used) co_return client;
  if (client) client->Close();
  log::Debugln("re-creating the http client due to {}", cause.Message());
  Result<TransportPtr> c = createClient();
  client = c.ok() ? *c : nullptr;
  co_return c;
}

Task<Result<MsgPtr>> dnsOverHTTPS::exchangeHTTPSClient(ContextPtr ctx, TransportPtr c, const Msg& msg) {
  Result<std::vector<uint8_t>> packed = msg.Pack();
  if (!packed.ok()) co_return Error::Wrap("packing message: %w", packed.error());
  http::URL u = url.url;
  u.RawQuery = "dns=" + utils::EncodeBase64(*packed, utils::kRawURLEncoding);
  u.ForceQuery = false;
  const std::string request_url = http::Redacted(u);  // for errors: the password never shows

  // The whole request, body included, within the client's time-out.
  const Executor ex = co_await asio::this_coro::executor;
  auto [rctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(Timeout), ex);
  httpTransport::Fetch f = co_await c->Get(rctx, u);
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
  if (f.status != 200) {
    co_return Error::New(fmt::format("expected status {}, got {} from {}", 200, f.status, request_url));
  }
  Result<Msg> answer = Msg::Unpack(f.body);
  if (!answer.ok()) {
    co_return Error::Wrap(fmt::format("unpacking response from {}: body is {}: %w", request_url, QuoteBody(f.body)),
                          answer.error());
  }
  if (answer->Id != 0) co_return ErrId;
  co_return std::make_shared<Msg>(std::move(*answer));
}

Task<Result<MsgPtr>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // RFC 8484 section 4.1: ID 0 on the wire, the caller's own ID back.
  Msg query = *m;
  query.Id = 0;
  const uint16_t id = m->Id;

  Result<Got> got = co_await getClient();
  if (!got.ok()) co_return Error::Wrap("failed to init http client: %w", got.error());
  TransportPtr c = got->client;
  Result<MsgPtr> resp = co_await exchangeHTTPSClient(ctx, c, query);
  for (int retries = 0; got->cached && !resp.ok() && shouldRetry(resp.error()) && !ctx->IsDone() && retries < 2;
       retries++) {
    Result<TransportPtr> fresh = co_await resetClient(resp.error(), c);
    if (!fresh.ok()) co_return Error::Wrap("failed to reset http client: %w", fresh.error());
    c = *fresh;
    resp = co_await exchangeHTTPSClient(ctx, c, query);
  }
  if (!resp.ok()) {
    Error err = resp.error();
    if (ContextError(err) || ctx->IsDone()) co_return err;
    Result<TransportPtr> fresh = co_await resetClient(err, c);
    const std::string res_err = fresh.ok() ? "<nil>" : fresh.error().Message();
    co_return Error::Wrap(fmt::format("%w (resErr:{})", res_err), err);
  }
  (*resp)->Id = id;
  co_return resp;
}

}  // namespace core::dns
