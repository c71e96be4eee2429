// One HTTP/1.1 exchange over a stream the caller already holds: the request
// goes out, the response head is read, and the body is read on demand.
//
// This is the piece the core's HTTP client (client.h) runs per hop and a
// health check runs over a connection dialed through a proxy. The stream is
// any net::Conn (a socket, a proxy's stream, TLS over either: StartTLS).
//
//   Request req = NewRequest("HEAD", url);                 // url: http::URL
//   Result<Response> r = co_await Exchange(ctx, conn, req);
//   if (r.ok()) { r->StatusCode ...; (void)r->Body->Close(); }
//
// ctx bounds the exchange and the reading of the body: when it ends first,
// the stream is closed and the pending call fails with ctx's error. Beast
// and OpenSSL stay inside the .cc files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/component/http/url.h"

namespace core::http {

// "Content-Type" for "content-type": the first letter and every letter after
// a '-' upper case, the rest lower case. A name holding a character that is
// not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added; names kept canonical.
class Header {
 public:
  void Add(std::string_view name, std::string value);
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value; empty when none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Body;

struct Request {
  std::string Method = "GET";
  URL Url;
  http::Header Header;
  std::string Body;
  // A body streamed from a reader instead of Body: BodyLength bytes
  // (Content-Length), or -1: length unknown, sent chunked.
  std::shared_ptr<http::Body> BodyStream;
  int64_t BodyLength = -1;
};

// A request for url; the method upper-cased is the caller's business.
Request NewRequest(std::string method, URL url, std::string body = {});

// The body of a response, read from the exchange's stream.
class Body {
 public:
  virtual ~Body() = default;
  // Up to p.size() body bytes; ErrEOF once the body is complete. A stream
  // that ends early gives ErrUnexpectedEOF.
  virtual Task<IoResult> Read(std::span<uint8_t> p) = 0;
  // The rest of the body; fails once it would exceed limit bytes.
  virtual Task<Result<std::string>> ReadAll(size_t limit = SIZE_MAX) = 0;
  // Stops reading. Closes the stream when the body owns it (the client's
  // connections); a stream given to Exchange stays open.
  virtual Error Close() = 0;
  // True once the whole message has been read (a response without a body is
  // complete at once): the stream may carry another exchange.
  virtual bool Complete() const = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";
  http::Header Header;
  // -1 when not known in advance (chunked, or up to the end of the stream).
  int64_t ContentLength = -1;
  std::shared_ptr<http::Body> Body;
  // The request that produced it (after redirects, the last one).
  http::Request Request;
};

// Writes req to conn and reads the response head. 1xx interim responses are
// skipped. A HEAD request's response has an empty body. The body reads from
// conn afterwards; conn is not closed by this call or by the body (unless
// own_conn: then Body::Close and the end of ctx close it).
Task<Result<Response>> Exchange(ContextPtr ctx, net::ConnPtr conn, Request req, bool own_conn = false);

// The request in HTTP/1.1 wire form, as Exchange writes it (Host from the
// URL unless the header gives one; Content-Length from the body).
Result<std::string> SerializeRequest(const Request& req);

// Reads one response head (status line and header block) from conn and
// stops there: the body is not touched. Bytes read past the head are
// appended to `rest` (they belong to whatever the stream carries next). The
// response's Body is null.
Task<Result<Response>> ReadResponseHead(net::Conn& conn, std::vector<uint8_t>& rest);

// The TLS client for an https exchange over conn: the process's default TLS
// settings (system roots plus custom certificates), SNI and verification for
// server_name, ALPN "http/1.1", and a 10-second limit on the handshake
// (within ctx). conn is closed when it fails.
Task<Result<net::ConnPtr>> StartTLS(ContextPtr ctx, net::ConnPtr conn, std::string server_name);

inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};

}  // namespace core::http
