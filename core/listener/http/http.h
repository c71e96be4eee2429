// The HTTP/1.x proxy: CONNECT hands the client connection to the tunnel,
// requests with an absolute URL go through a forwarding client of the client
// connection (its upstream connections are in-memory pipes into the tunnel),
// and an Upgrade request is relayed byte for byte after a 101 answer.
// Clients may be asked for Basic proxy credentials, checked against the
// process-wide accounts, with verdicts kept 30 seconds per listener.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/common/cache/lru_cache.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/net/buffered_conn.h"
#include "core/component/http/exchange.h"
#include "core/constant/inbound.h"

namespace core::listener::http {

using adapter::inbound::AdditionsPtr;

// Credential text -> verdict, 30 seconds from storing; reads do not extend
// an entry. Locks itself.
using AuthCache = cache::LruCache<std::string, bool>;
using AuthCachePtr = std::shared_ptr<AuthCache>;
AuthCachePtr NewAuthCache(TimeSourcePtr clock = nullptr);

class Listener : public adapter::inbound::TCPListener {
 public:
  // Listens on addr ("host:port"); with authenticate, requests are checked
  // against DefaultAuthenticator through a cache of this listener. Empty
  // additions: inbound name "DEFAULT-HTTP".
  static Result<std::unique_ptr<Listener>> NewWithAuthenticate(adapter::inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                                               bool authenticate,
                                                               adapter::inbound::Additions additions = {});
};

// Serves one client connection until it ends or is handed over. A null cache
// trusts every request.
Task<void> HandleConn(net::ConnPtr conn, constant::TCPQueue tcpIn, AuthCachePtr cache, AdditionsPtr additions);

// --- the pieces, exposed for their tests ---

// A request as read from a client.
struct ProxyRequest {
  std::string Method;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string RequestURI;  // the request target as read
  core::http::URL Url;     // empty scheme and host for a target in origin form
  std::string Host;        // the Host header, else the URL's host
  core::http::Header Header;
  std::string RemoteAddr;
  int64_t ContentLength = 0;  // -1: chunked
};

// Reads one request head from c's buffer; bytes behind it stay buffered. The
// body is read with RequestBody.
Task<Result<ProxyRequest>> ReadRequest(std::shared_ptr<net::BufferedConn> c);
// The body of req (framed by its Content-Length or chunked) read from c.
std::shared_ptr<core::http::Body> RequestBody(std::shared_ptr<net::BufferedConn> c, const ProxyRequest& req);

// Reads one response head (status, headers) from c's buffer; the bytes
// behind it stay buffered.
struct ResponseHead {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  std::string Proto;   // "HTTP/1.1"
  core::http::Header Header;
};
Task<Result<ResponseHead>> ReadResponseHead(std::shared_ptr<net::BufferedConn> c);

// The head of a request in origin form for an upstream server.
std::string RequestHeadBytes(const std::string& method, const core::http::URL& url, const std::string& host,
                             const core::http::Header& header);
// A status line and headers, ending with the empty line.
std::string ResponseHeadBytes(const std::string& proto, const std::string& status, const core::http::Header& header);

// "Basic xxx" -> "xxx"; anything else (another scheme, "basic") -> "".
std::string parseBasicProxyAuthorization(const std::string& value);
// Standard base64 with padding, split at the first ':'; nothing for bad
// input ("invalid login").
std::optional<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(const std::string& credential);

void removeProxyHeaders(core::http::Header& h);
void removeHopByHopHeaders(core::http::Header& h);
// Drops the port of the request's host (or the URL's) when it is the URL
// scheme's default one; the result becomes the host of both.
void removeExtraHTTPHostPort(ProxyRequest& req);
bool isUpgradeRequest(const ProxyRequest& req);

}  // namespace core::listener::http
