/*
 * Wraps a connection so that the first Write is sent as the body of one HTTP request and the first
 * Read consumes a response head. The two directions keep separate state: whandshake_ belongs to
 * Write and reader_ to Read, so one reader and one writer can run together without touching each
 * other's fields. Once both are set, calls go straight to the upstream, or through a RestConn that
 * first returns the bytes read past the head.
 */
#include "core/transport/vmess/http.h"

#include <fmt/format.h>

#include "core/common/net/wrapper.h"
#include "core/common/utils/fastrand.h"
#include "core/component/http/exchange.h"
#include "core/transport/vmess/rest_conn.h"

namespace core::transport::vmess {

const Error ErrHTTPNoPath = Error::New("http: no path configured");

namespace {

// The User-Agent an HTTP library sends when the headers give none.
constexpr char kHttpDisguiseUserAgent[] = "Go-http-client/1.1";

template <class T>
const T& PickOne(const std::vector<T>& v) {
  // v must not be empty; callers check that before picking.
  return v[utils::FastRandN(v.size())];
}

class httpConn final : public net::WrapperConn {
 public:
  httpConn(net::ConnPtr up, HTTPConfig cfg) : net::WrapperConn(std::move(up)), cfg_(std::move(cfg)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    // A null reader_ means the head is still to come. It stays null when reading the head fails,
    // and the error goes to the caller.
    if (!reader_) {
      std::vector<uint8_t> rest;
      Task<Result<http::Response>> head = http::ReadResponseHead(*up_, rest);
      Result<http::Response> r = co_await std::move(head);
      if (!r.ok()) co_return IoResult{0, r.error()};
      // Reading the head can take payload bytes along; they land in rest and must come out before
      // anything newer from up_.
      reader_ = rest.empty() ? up_ : std::make_shared<RestConn>(up_, std::move(rest));
    }
    co_return co_await reader_->Read(p);
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (whandshake_) co_return co_await up_->Write(p);
    if (cfg_.Path.empty()) co_return IoResult{0, ErrHTTPNoPath};
    std::string host = cfg_.Host;
    if (auto it = cfg_.Headers.find("Host"); it != cfg_.Headers.end() && !it->second.empty()) {
      host = PickOne(it->second);
    }
    Result<http::URL> url = http::ParseURL(fmt::format("http://{}{}", host, PickOne(cfg_.Path)));
    if (!url.ok()) co_return IoResult{0, url.error()};
    http::Request req = http::NewRequest(cfg_.Method.empty() ? "GET" : cfg_.Method, *url,
                                         std::string(reinterpret_cast<const char*>(p.data()), p.size()));
    for (const auto& [k, vs] : cfg_.Headers) {
      if (!vs.empty()) req.Header.Set(http::CanonicalHeaderKey(k), PickOne(vs));
    }
    // Set after the configured headers, so a User-Agent from the config is kept.
    if (!req.Header.Has("User-Agent")) req.Header.Set("User-Agent", kHttpDisguiseUserAgent);
    Result<std::string> bytes = http::SerializeRequest(req);
    if (!bytes.ok()) co_return IoResult{0, bytes.error()};
    IoResult w = co_await up_->Write({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (w.err) co_return IoResult{0, w.err};
    whandshake_ = true;
    // Reports the caller's bytes, not the request's: a 5-byte write returns 5 although the head
    // was sent too.
    co_return IoResult{p.size(), {}};
  }

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  const HTTPConfig cfg_;
  net::ConnPtr reader_;  // after the response head
  bool whandshake_ = false;
};

}  // namespace

net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<httpConn>(std::move(conn), std::move(cfg));
}

}  // namespace core::transport::vmess
