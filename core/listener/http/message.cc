// Reading requests from proxy clients and response heads from upstream
// servers out of a BufferedConn's buffer, so whatever follows a head (a
// CONNECT client's first bytes, a WebSocket frame, the next request) stays
// there. Beast parses; the bytes are fed by hand.
#include <fmt/format.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/listener/http/http.h"

namespace core::listener::http {

namespace bhttp = boost::beast::http;
namespace beast = boost::beast;

namespace {

// A head that still lacks its empty line after more than 65536 bytes is refused, which bounds the
// memory a peer can claim.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The bytes of one head, up to and including its empty line, taken from c.
Task<Result<std::string>> ReadHeadBytes(std::shared_ptr<net::BufferedConn> c) {
  std::string acc;
  for (;;) {
    // Waits for data only when nothing is buffered. An end at this point is an error even if part
    // of a head has been gathered.
    if (c->Buffered() == 0) {
      net::BufferedConn::PeekResult more = co_await c->Peek(1);
      if (more.bytes.empty()) co_return more.err ? more.err : ErrEOF;
    }
    // Asks for just what is already buffered, so this peek does not wait for more.
    net::BufferedConn::PeekResult pr = co_await c->Peek(c->Buffered());
    const size_t before = acc.size();
    acc.append(reinterpret_cast<const char*>(pr.bytes.data()), pr.bytes.size());
    // The search goes back three bytes because the marker may straddle two reads: with 10 bytes
    // gathered it starts at 7.
    const size_t end = acc.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    // Only this head's share of the new bytes is consumed. With before = 10 and the marker at 8
    // the head ends at 12, so 2 bytes are taken and the others stay in c.
    const size_t take = end == std::string::npos ? pr.bytes.size() : end + 4 - before;
    IoResult d = co_await c->Discard(take);
    if (d.err) co_return d.err;
    if (end != std::string::npos) {
      acc.resize(end + 4);
      co_return acc;
    }
    if (acc.size() > kMaxHeadBytes) co_return Error::New("http: request header too large");
  }
}

Error ParseError(const beast::error_code& ec) { return Error::New(fmt::format("malformed HTTP: {}", ec.message())); }

template <class Parser>
void CopyFields(const Parser& p, core::http::Header& h) {
  // Adding instead of setting keeps repeated fields, each with its own value.
  for (const auto& f : p.get()) h.Add(std::string_view(f.name_string()), std::string(f.value()));
}

// The body of a request: Content-Length bytes read straight through the
// buffered connection, or chunked, decoded by a parser primed with a
// synthetic head so that only the body bytes come from the client.
class requestBody final : public core::http::Body {
 public:
  // A negative length means chunked. The parser exists in that case only, and Read and Complete
  // choose their way by its presence.
  requestBody(std::shared_ptr<net::BufferedConn> c, int64_t length) : c_(std::move(c)), left_(length) {
    if (length < 0) {
      parser_.emplace();
      // Lets one put run on from a chunk's size line into its data instead of stopping between
      // them.
      parser_->eager(true);
      parser_->body_limit(boost::none);
      static constexpr std::string_view kHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
      beast::error_code ec;
      parser_->put(asio::buffer(kHead.data(), kHead.size()), ec);
    }
  }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    // With no room for output the chunked loop could make no progress.
    if (p.empty()) co_return IoResult{};
    if (!parser_) {
      if (left_ == 0) co_return IoResult{0, ErrEOF};
      // Capped at what is left of the body, so that a following request in the buffer is not read
      // as part of it.
      IoResult r = co_await c_->Read(p.first(static_cast<size_t>(std::min<int64_t>(left_, p.size()))));
      left_ -= static_cast<int64_t>(r.n);
      // An end before the announced length is a cut-off body, not a normal end.
      if (r.err && r.err.Is(ErrEOF) && left_ > 0) r.err = ErrUnexpectedEOF;
      // The last bytes are returned without an error; the next call finds left_ at 0 and reports
      // the end.
      if (r.n > 0 && r.err.Is(ErrEOF)) r.err = Error();
      co_return r;
    }
    for (;;) {
      if (parser_->is_done()) co_return IoResult{0, ErrEOF};
      if (c_->Buffered() == 0) {
        net::BufferedConn::PeekResult more = co_await c_->Peek(1);
        if (more.bytes.empty()) co_return IoResult{0, more.err.Is(ErrEOF) ? ErrUnexpectedEOF : more.err};
      }
      net::BufferedConn::PeekResult pr = co_await c_->Peek(c_->Buffered());
      // The parser writes into the caller's span and lowers size by what it wrote: of 16 bytes
      // with 11 left over, 5 were filled.
      auto& b = parser_->get().body();
      b.data = p.data();
      b.size = p.size();
      beast::error_code ec;
      const size_t n = parser_->put(asio::buffer(pr.bytes.data(), pr.bytes.size()), ec);
      const size_t got = p.size() - b.size;
      // The span belongs to the caller, so the parser must not keep a pointer to it after this
      // call.
      b.data = nullptr;
      b.size = 0;
      // Discards what the parser consumed and no more, so bytes behind the last chunk stay for the
      // next request.
      IoResult d = co_await c_->Discard(n);
      if (d.err) co_return IoResult{got, d.err};
      // A full output span and input that stops midway are normal states here, not malformed data.
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) co_return IoResult{got, ParseError(ec)};
      if (got > 0) co_return IoResult{got, {}};
      // Progress without output means that only framing was consumed, so parsing simply goes on.
      // With no progress at all the same bytes would be offered forever unless more are awaited.
      if (n > 0 || parser_->is_done()) continue;
      // A chunk line cut in two: wait for the rest.
      net::BufferedConn::PeekResult wider = co_await c_->Peek(c_->Buffered() + 1);
      if (wider.err) co_return IoResult{0, wider.err.Is(ErrEOF) ? ErrUnexpectedEOF : wider.err};
    }
  }

  // The limit is tested before appending: a body of exactly limit bytes passes, and one byte more
  // fails.
  Task<Result<std::string>> ReadAll(size_t limit) override {
    std::string out;
    uint8_t buf[16 * 1024];
    for (;;) {
      IoResult r = co_await Read(buf);
      if (out.size() + r.n > limit) co_return Error::New(fmt::format("http: body larger than {} bytes", limit));
      out.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err && r.err.Is(ErrEOF)) co_return out;
      if (r.err) co_return r.err;
    }
  }

  // Leaves the connection open, as it is shared and may carry further requests.
  Error Close() override { return Error(); }
  bool Complete() const override { return parser_ ? parser_->is_done() : left_ == 0; }

 private:
  std::shared_ptr<net::BufferedConn> c_;
  // Body bytes still to come; negative and not counted down when chunked.
  int64_t left_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
};

// Also writes the empty line that ends a head, so nothing but the body may follow it.
void AppendHeader(std::string& out, const core::http::Header& header) {
  for (const auto& [name, value] : header.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
}

// Feeds a whole message head to a Beast parser; the body is left to stream.
template <class Parser>
Error ParseHead(Parser& p, const std::string& head) {
  // Stops the parser at the end of the header, as no body bytes are given to it here.
  p.eager(false);
  p.header_limit(static_cast<uint32_t>(kMaxHeadBytes + 4));
  p.body_limit(boost::none);  // bodies stream; a length is no reason to refuse
  beast::error_code ec;
  p.put(asio::buffer(head.data(), head.size()), ec);
  // Only a finished header counts as success. A head that ends early without an error of its own
  // is reported as incomplete.
  if (!p.is_header_done()) return ParseError(ec ? ec : bhttp::error::need_more);
  return Error();
}

}  // namespace

Task<Result<ProxyRequest>> ReadRequest(std::shared_ptr<net::BufferedConn> c) {
  Result<std::string> head = co_await ReadHeadBytes(c);
  if (!head.ok()) co_return head.error();
  bhttp::request_parser<bhttp::empty_body> p;
  if (Error err = ParseHead(p, *head); err) co_return err;
  const auto& m = p.get();
  ProxyRequest req;
  req.Method = std::string(m.method_string());
  // Beast packs the version as major * 10 + minor, so 11 becomes 1 and 1.
  req.ProtoMajor = static_cast<int>(m.version() / 10);
  req.ProtoMinor = static_cast<int>(m.version() % 10);
  req.RequestURI = std::string(m.target());
  CopyFields(p, req.Header);
  // Chunked is asked first and recorded as -1. Without either framing the length stays 0, meaning
  // no body.
  if (p.chunked()) {
    req.ContentLength = -1;
  } else if (auto len = p.content_length(); len) {
    req.ContentLength = static_cast<int64_t>(*len);
  }
  if (req.Method == "CONNECT" && !req.RequestURI.starts_with("/")) {
    req.Url.Host = req.RequestURI;  // authority form
  } else if (!req.RequestURI.starts_with("/") && req.RequestURI != "*") {
    // Only absolute targets get here. "/path" and "*" leave the URL empty, which tells callers
    // that no server was named.
    Result<core::http::URL> u = core::http::ParseURL(req.RequestURI);
    if (!u.ok()) co_return u.error();
    req.Url = std::move(*u);
  }
  // The URL's host wins over the Host field, which leaves the header set.
  req.Host = req.Url.Host.empty() ? req.Header.Get("Host") : req.Url.Host;
  // RequestHeadBytes writes its own Host line, so a field left here would be sent twice.
  req.Header.Del("Host");
  co_return req;
}

// Read this body to its end before calling ReadRequest on c again, or its remaining bytes will be
// parsed as a head.
std::shared_ptr<core::http::Body> RequestBody(std::shared_ptr<net::BufferedConn> c, const ProxyRequest& req) {
  return std::make_shared<requestBody>(std::move(c), req.ContentLength);
}

// Does not decide how the body is framed; the caller takes that from the returned headers.
Task<Result<ResponseHead>> ReadResponseHead(std::shared_ptr<net::BufferedConn> c) {
  Result<std::string> head = co_await ReadHeadBytes(c);
  if (!head.ok()) co_return head.error();
  bhttp::response_parser<bhttp::empty_body> p;
  if (Error err = ParseHead(p, *head); err) co_return err;
  const auto& m = p.get();
  ResponseHead r;
  r.StatusCode = m.result_int();
  r.Status = fmt::format("{} {}", r.StatusCode, std::string_view(m.reason()));
  r.Proto = fmt::format("HTTP/{}.{}", m.version() / 10, m.version() % 10);
  CopyFields(p, r.Header);
  co_return r;
}

// The version is HTTP/1.1 whatever the client spoke, and header should hold no Host of its own.
std::string RequestHeadBytes(const std::string& method, const core::http::URL& url, const std::string& host,
                             const core::http::Header& header) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, url.RequestURI(), host);
  AppendHeader(out, header);
  return out;
}

std::string ResponseHeadBytes(const std::string& proto, const std::string& status, const core::http::Header& header) {
  std::string out = fmt::format("{} {}\r\n", proto, status);
  AppendHeader(out, header);
  return out;
}

}  // namespace core::listener::http
