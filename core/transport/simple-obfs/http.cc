/*
 * Turns the first write on a connection into one upgrade request with the written bytes as its
 * body, and strips the reply's header from what is read back. Write draws the random parts and
 * leaves the text to BuildHTTPRequest, whose result depends only on its arguments. Read gathers
 * the reply in buf_ until the blank line, hands out what came behind it, and from then on reads
 * the connection directly. The two directions share no flags or buffers.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/common/utils/base64.h"
#include "core/common/utils/fastrand.h"
#include "core/component/http/url.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::transport::simple_obfs {

namespace {

bool ValidHostValue(std::string_view v) {
  return !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    // The cast matters where char is signed: a byte such as 0xe9 would be negative there and be
    // refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

Result<std::string> BuildHTTPRequest(std::string_view host, std::string_view port, std::span<const uint8_t> body,
                                     std::span<const uint8_t, 16> key, int ua_minor, int ua_patch) {
  Result<http::URL> u = http::ParseURL(fmt::format("http://{}/", host));
  if (!u.ok()) return u.error();
  const std::string host_value = port == "80" ? std::string(host) : fmt::format("{}:{}", host, port);
  // The value goes into a header line as it is: nothing in it may end the line.
  if (!ValidHostValue(host_value)) return Error::New("http: invalid Host header");
  std::string req = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n", host_value, ua_minor,
                                ua_patch);
  if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: Upgrade\r\nSec-Websocket-Key: ";
  req += utils::EncodeBase64(std::span<const uint8_t>(key), utils::kURLEncoding);
  req += "\r\nUpgrade: websocket\r\n\r\n";
  req.append(body.begin(), body.end());
  return req;
}

HTTPObfs::HTTPObfs(net::ConnPtr conn, std::string host, std::string port)
    : net::WrapperConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

Task<IoResult> HTTPObfs::Write(std::span<const uint8_t> b) {
  if (!first_request_) co_return co_await up_->Write(b);
  uint8_t key[16];
  utils::FastRandRead(key);
  const int minor = static_cast<int>(utils::FastRandN(54));
  const int patch = static_cast<int>(utils::FastRandN(2));
  Result<std::string> req = BuildHTTPRequest(host_, port_, b, key, minor, patch);
  if (!req.ok()) co_return IoResult{0, req.error()};
  // Cleared whatever the write's fate: the request is never sent twice.
  first_request_ = false;
  // The body is the tail of the request, so the rest is head. The caller may only hear of its own
  // bytes: with a head of 200 bytes, a write that fails after 210 reports 10, and one that fails
  // after 150 reports 0.
  const size_t head = req->size() - b.size();
  IoResult w = co_await up_->Write({reinterpret_cast<const uint8_t*>(req->data()), req->size()});
  if (w.err) co_return IoResult{w.n > head ? w.n - head : 0, w.err};
  co_return IoResult{b.size(), {}};
}

Task<IoResult> HTTPObfs::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return IoResult{};
  if (first_response_) {
    if (!buf_) buf_ = pool::Buffer::New(kHTTPReplyBuffer);
    // The header may come in several reads: gather them (kept across a failed
    // read, so a deadline loses nothing) until the blank line shows.
    for (;;) {
      if (buf_.Len() >= kHTTPReplyBuffer) {
        buf_.Release();
        co_return IoResult{0, ErrEOF};  // no end of the header within the buffer
      }
      const size_t before = buf_.Len();
      IoResult r = co_await up_->Read(buf_.FreeBytes().first(kHTTPReplyBuffer - before));
      buf_.Extend(r.n);
      const std::string_view got(reinterpret_cast<const char*>(buf_.Bytes().data()), buf_.Len());
      // The blank line may straddle two reads, so the search starts up to 3 bytes back: with 100
      // bytes held, the last three being CR LF CR, it starts at 97 and matches once the final LF
      // arrives.
      const size_t end = got.find("\r\n\r\n", before < 3 ? 0 : before - 3);
      if (end != std::string_view::npos) {
        first_response_ = false;
        buf_.Advance(end + 4);
        break;
      }
      if (r.err) co_return IoResult{0, r.err};
    }
  }
  if (buf_) {
    const size_t n = std::min(b.size(), buf_.Len());
    std::memcpy(b.data(), buf_.Bytes().data(), n);
    buf_.Advance(n);
    // A released buffer tests false, which sends later reads straight to the connection. When
    // nothing followed the header, n is 0 here and the caller gets an empty read without an error.
    if (buf_.IsEmpty()) buf_.Release();
    co_return IoResult{n, {}};
  }
  co_return co_await up_->Read(b);
}

}  // namespace core::transport::simple_obfs
