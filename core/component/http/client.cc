/*
 * Sends an HTTP request and follows redirects until a final response or an error. Each hop checks
 * the URL, opens a new connection, sends the request and, on a redirect, builds the next request
 * from the current one. Failures inside that loop are wrapped with the method and URL of the hop
 * that failed. The default user agent is shared by all requests and guarded by a mutex.
 */
#include "core/component/http/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/common/hostport.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/values.h"
#include "core/listener/inner/inner.h"

namespace core::http {
namespace {

std::mutex ua_mu;
// Returns a reference to the shared string, so ua_mu must be held for as long as the result is
// used.
std::string& UA() {
  static std::string ua(constant::CoreName);
  return ua;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "Get", "Post": how errors name the request.
std::string Op(std::string_view method) {
  std::string s = Lower(std::string(method));
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

Error URLError(std::string_view method, const URL& u, const Error& err) {
  // fmt fills only the braces and leaves %w in place for Error::Wrap.
  return Error::Wrap(fmt::format("{} \"{}\": %w", Op(method), Redacted(u)), err);
}

std::string JoinAddress(const URL& u) { return JoinHostPort(u.Hostname(), u.EffectivePort()); }

bool SupportedScheme(const URL& u) { return u.Scheme == "http" || u.Scheme == "https"; }

Error UnsupportedScheme(const URL& u) {
  return Error::New(fmt::format("unsupported protocol scheme \"{}\"", u.Scheme));
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Another server: credentials meant for one must not follow to the other.
bool OtherServer(const URL& a, const URL& b) {
  return Lower(a.Hostname()) != Lower(b.Hostname()) || a.EffectivePort() != b.EffectivePort();
}

// One connection to the URL's server: through the tunnel, else directly.
Task<Result<net::ConnPtr>> Dial(ContextPtr ctx, const URL& u) {
  const std::string address = JoinAddress(u);
  Task<Result<net::ConnPtr>> inner = listener::inner::HandleTcp(address);
  Result<net::ConnPtr> c = co_await std::move(inner);
  // The tunnel's error is dropped here; if the direct dial fails too, its error is the one
  // reported.
  if (!c.ok()) {
    Task<Result<net::ConnPtr>> direct = dialer::DialContext(ctx, "tcp", address);
    c = co_await std::move(direct);
  }
  if (!c.ok()) co_return c.error();
  if (u.Scheme != "https") co_return c;
  Task<Result<net::ConnPtr>> tls = StartTLS(ctx, *c, u.Hostname());
  co_return co_await std::move(tls);
}

}  // namespace

Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method,
                                   std::map<std::string, std::vector<std::string>> header,
                                   std::optional<std::string> body) {
  const std::string ua = GlobalUserAgent();
  // The redirect rules below compare with "GET" and "HEAD", so the method must be upper case by
  // then.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok()) co_return parsed.error();
  Request req = NewRequest(method, *parsed, body.value_or(std::string()));
  for (const auto& [name, values] : header) {
    for (const std::string& v : values) req.Header.Add(name, v);
  }
  // An entry with an empty value list counts as present, and then no default is set.
  if (header.find("User-Agent") == header.end()) req.Header.Set("User-Agent", ua);
  if (parsed->HasUser) {
    // User "u" with password "p" gives "Basic dTpw", the Base64 form of "u:p".
    req.Header.Set("Authorization", "Basic " + utils::EncodeBase64(parsed->User + ":" + parsed->Password));
  }

  for (int redirects = 0;; ++redirects) {
    // Checked on every hop, since a Location header can lead to another scheme.
    if (!SupportedScheme(req.Url)) co_return URLError(req.Method, req.Url, UnsupportedScheme(req.Url));
    if (req.Url.Host.empty()) co_return URLError(req.Method, req.Url, Error::New("http: no Host in request URL"));
    Task<Result<net::ConnPtr>> dialing = Dial(ctx, req.Url);
    Result<net::ConnPtr> conn = co_await std::move(dialing);
    if (!conn.ok()) co_return URLError(req.Method, req.Url, conn.error());
    Task<Result<Response>> exchange = Exchange(ctx, *conn, req, true);
    Result<Response> resp = co_await std::move(exchange);
    if (!resp.ok()) co_return URLError(req.Method, req.Url, resp.error());
    const std::string location = resp->Header.Get("Location");
    // A redirect status without a Location is handed to the caller as an ordinary response, with
    // its body still open.
    if (!IsRedirect(resp->StatusCode) || location.empty()) co_return resp;

    (void)resp->Body->Close();  // the next hop replaces it
    // The first request is not counted, so up to kMaxRedirects + 1 exchanges can take place.
    if (redirects >= kMaxRedirects) {
      co_return URLError(req.Method, req.Url, Error::New(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    Result<URL> ref = ParseURL(location, true);
    if (!ref.ok()) {
      co_return URLError(req.Method, req.Url,
                         Error::Wrap(fmt::format("failed to parse Location header \"{}\": %w", location), ref.error()));
    }
    Request next = NewRequest(req.Method, ResolveReference(req.Url, *ref), req.Body);
    next.Header = req.Header;
    const int code = resp->StatusCode;
    // A POST answered with 301, 302 or 303 continues as a GET without body or Content-Type; 307
    // and 308 repeat the method and body unchanged.
    if ((code == 301 || code == 302 || code == 303) && req.Method != "GET" && req.Method != "HEAD") {
      next.Method = "GET";
      next.Body.clear();
      next.Header.Del("Content-Type");
    }
    // Headers are copied from hop to hop, so once removed these stay away, even if a later
    // redirect returns to the first server.
    if (OtherServer(req.Url, next.Url)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Header.Del(name);
    }
    // req is replaced last, because the steps above still read its URL, method and headers.
    req = std::move(next);
  }
}

void SetGlobalUserAgent(std::string ua) {
  std::lock_guard lk(ua_mu);
  UA() = std::move(ua);
}

std::string GlobalUserAgent() {
  std::lock_guard lk(ua_mu);
  // The return value is copied before the lock is released, so callers hold a string of their own.
  return UA();
}

}  // namespace core::http
