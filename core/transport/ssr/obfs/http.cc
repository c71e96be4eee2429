#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/transport/ssr/obfs/obfs.h"

namespace core::transport::ssr::obfs {

namespace {

constexpr std::string_view kSsrBoundaryChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void SsrAppend(pool::ByteBuffer& out, std::string_view s) {
  out.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string SsrReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

size_t HTTPHeadLen(size_t n, int iv_size, tools::RandomSource& fast) {
  const int64_t over = static_cast<int64_t>(n) - iv_size - 30;
  if (over > 64) return static_cast<size_t>(iv_size + 30) + fast.IntN(65);
  return n;
}

HTTPParam ParseHTTPParam(std::string_view param, std::string_view host) {
  HTTPParam p;
  std::string_view hosts = host;
  if (!param.empty()) {
    hosts = param;
    if (const size_t hash = param.find('#'); hash != std::string_view::npos) {
      hosts = param.substr(0, hash);
      p.custom_header = SsrReplaceAll(std::string(param.substr(hash + 1)), "\n", "\r\n");
      p.custom_header = SsrReplaceAll(std::move(p.custom_header), "\\n", "\r\n");
    }
  }
  for (size_t start = 0;;) {
    const size_t comma = hosts.find(',', start);
    p.hosts.emplace_back(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return p;
}

void PutHTTPRequest(pool::ByteBuffer& out, bool post, std::span<const uint8_t> data, size_t head_len,
                    std::string_view host, uint16_t port, std::string_view custom_header,
                    std::string_view user_agent, std::string_view boundary) {
  static constexpr char kHex[] = "0123456789abcdef";
  head_len = std::min(head_len, data.size());
  out.Grow(data.size() + head_len * 2 + 512 + host.size() + custom_header.size());
  SsrAppend(out, post ? "POST /" : "GET /");
  for (size_t i = 0; i < head_len; ++i) {
    const uint8_t esc[3] = {'%', static_cast<uint8_t>(kHex[data[i] >> 4]), static_cast<uint8_t>(kHex[data[i] & 15])};
    out.Write(esc);
  }
  SsrAppend(out, " HTTP/1.1\r\nHost: ");
  SsrAppend(out, host);
  if (port != 80) SsrAppend(out, fmt::format(":{}", port));
  SsrAppend(out, "\r\n");
  if (!custom_header.empty()) {
    SsrAppend(out, custom_header);
    SsrAppend(out, "\r\n\r\n");
  } else {
    SsrAppend(out, "User-Agent: ");
    SsrAppend(out, user_agent);
    SsrAppend(out,
              "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
              "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post) {
      SsrAppend(out, "Content-Type: multipart/form-data; boundary=");
      SsrAppend(out, boundary);
      SsrAppend(out, "\r\n");
    }
    SsrAppend(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  out.Write(data.subspan(head_len));
}

std::optional<size_t> HTTPHeadEnd(std::span<const uint8_t> b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t at = s.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

httpObfs::httpObfs(Base base, bool post, Sources sources)
    : base_(std::move(base)),
      post_(post),
      sources_(WithDefaultSources(std::move(sources))),
      param_(ParseHTTPParam(base_.Param, base_.Host)) {}

net::ConnPtr httpObfs::StreamConn(net::ConnPtr c) {
  return std::make_shared<httpConn>(std::move(c), shared_from_this());
}

httpConn::httpConn(net::ConnPtr c, std::shared_ptr<const httpObfs> obfs)
    : net::WrapperConn(std::move(c)), obfs_(std::move(obfs)) {}

Task<IoResult> httpConn::Write(std::span<const uint8_t> b) {
  if (hasSentHeader_) co_return co_await up_->Write(b);
  tools::RandomSource& fast = *obfs_->sources().fast;
  const Base& base = obfs_->base();
  const HTTPParam& param = obfs_->param();
  const size_t head_len = HTTPHeadLen(b.size(), base.IVSize, fast);
  const std::string& host = param.hosts[fast.IntN(param.hosts.size())];
  std::string_view user_agent;
  std::string boundary;
  if (param.custom_header.empty()) {
    const std::span<const std::string_view> agents = HTTPUserAgents();
    user_agent = agents[fast.IntN(agents.size())];
    if (obfs_->post()) {
      boundary.resize(32);
      for (char& c : boundary) c = kSsrBoundaryChars[fast.IntN(kSsrBoundaryChars.size())];
    }
  }
  pool::ByteBufferPtr req = pool::GetBuffer();
  PutHTTPRequest(*req, obfs_->post(), b, head_len, host, base.Port, param.custom_header, user_agent, boundary);
  IoResult w = co_await up_->Write(req->Bytes());
  pool::PutBuffer(std::move(req));
  if (w.err) co_return IoResult{0, w.err};
  hasSentHeader_ = true;
  co_return IoResult{b.size(), {}};
}

Task<IoResult> httpConn::Read(std::span<uint8_t> b) {
  if (buf_) {
    const size_t n = std::min(b.size(), buf_.Len());
    std::memcpy(b.data(), buf_.Bytes().data(), n);
    buf_.Advance(n);
    if (buf_.IsEmpty()) buf_.Release();
    co_return IoResult{n, {}};
  }
  if (hasRecvHeader_) co_return co_await up_->Read(b);
  pool::Buffer got = pool::Buffer::New(kReadBufferSize);
  IoResult r = co_await up_->Read(got.FreeBytes().first(kReadBufferSize));
  got.Extend(r.n);
  const std::optional<size_t> end = HTTPHeadEnd(got.Bytes());
  if (!end) co_return IoResult{0, r.err ? r.err : ErrEOF};
  // The header is never looked at; a read error that came with it shows
  // again on the next read of the connection.
  hasRecvHeader_ = true;
  got.Advance(*end);
  const size_t n = std::min(b.size(), got.Len());
  if (n > 0) std::memcpy(b.data(), got.Bytes().data(), n);
  got.Advance(n);
  if (!got.IsEmpty()) buf_ = std::move(got);
  co_return IoResult{n, {}};
}

}  // namespace core::transport::ssr::obfs
