// Beast parses and writes the messages; the bytes move over our own stream,
// so the parser is fed by hand (put) instead of through an asio stream.
#include "core/component/http/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"

namespace core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Beast's cap on one response head; the head buffers may grow to twice this size.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A CR or LF would end the field line early and turn the rest of the value into a line of its own.
bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error Malformed(const beast::error_code& ec) {
  return Error::New(fmt::format("malformed HTTP response: {}", ec.message()));
}

// Builds the wire bytes in memory: the whole request or, for a streamed body, the head alone.
// Method, host and fields are checked here, so a bad request fails before Exchange has written a
// byte.
Result<std::string> SerializeImpl(const Request& req) {
  if (!IsToken(req.Method)) return Error::New(fmt::format("net/http: invalid method \"{}\"", req.Method));
  if (req.Url.Host.empty()) return Error::New("http: no Host in request URL");
  bhttp::request<bhttp::string_body> m;
  m.version(11);
  const bhttp::verb verb = bhttp::string_to_verb(req.Method);
  if (verb == bhttp::verb::unknown) {
    m.method_string(req.Method);
  } else {
    m.method(verb);
  }
  m.target(req.Url.RequestURI());
  m.set(bhttp::field::host, req.Url.Host);
  for (const auto& [name, value] : req.Header.Fields()) {
    if (!IsToken(name)) return Error::New(fmt::format("net/http: invalid header field name \"{}\"", name));
    if (!ValidFieldValue(value)) {
      return Error::New(fmt::format("net/http: invalid header field value for \"{}\"", name));
    }
    // Header keeps names canonical, so an exact compare finds the name however the caller spelled
    // it.
    if (name == "Host") {
      m.set(bhttp::field::host, value);  // the caller's Host wins
    } else if (name != "Content-Length" && name != "Transfer-Encoding") {
      // Repeated names stay separate lines. The caller's Content-Length and Transfer-Encoding are
      // left out, since the framing is derived from the body and a second value could contradict
      // it.
      m.insert(name, value);
    }
  }
  if (req.BodyStream) {
    // Only the head: the body follows from the stream.
    if (req.BodyLength >= 0) {
      m.content_length(static_cast<uint64_t>(req.BodyLength));
    } else {
      m.set(bhttp::field::transfer_encoding, "chunked");
    }
  } else {
    m.body() = req.Body;
    // Sets Content-Length from the body: 5 for "hello", none for a GET with an empty body.
    m.prepare_payload();
  }
  bhttp::request_serializer<bhttp::string_body> sr{m};
  // Splits head from body in the output, so that the loop can stop right after the head. For a
  // chunked stream, going on would write the final chunk before WriteBody has sent anything.
  sr.split(true);
  std::string out;
  beast::error_code ec;
  auto done = [&] { return req.BodyStream ? sr.is_header_done() : sr.is_done(); };
  do {
    sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
      e = {};
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  } while (!ec && !done());
  if (ec) return Error::New(fmt::format("http: {}", ec.message()));
  return out;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Carries one exchange from the request to the last body byte: Exchange calls WriteRequest,
// WriteBody for a streamed body, ReadHead and MakeResponse in that order, and the caller then uses
// Read or ReadAll. ReadHead and Read share in_ and parser_, so body bytes that arrived with the
// head are not lost.
class BodyImpl final : public Body, public std::enable_shared_from_this<BodyImpl> {
 public:
  // The ctx callback captures a copy of conn_ rather than this, so it does not depend on the body
  // still being alive.
  BodyImpl(ContextPtr ctx, net::ConnPtr conn, bool own, bool head)
      : ctx_(std::move(ctx)), conn_(std::move(conn)), own_(own), head_(head), in_(kReadChunk) {
    NewParser();
    // Ending ctx interrupts whatever read or write is pending.
    reg_ = ctx_->OnDone([c = conn_] { (void)c->Close(); });  // the result is the pending call's business
  }
  ~BodyImpl() override { Release(); }

  Task<Error> WriteRequest(const std::string& bytes) {
    IoResult w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    co_return Translate(w.err);
  }

  // Copies the request body from its stream: as it is, or chunked when its
  // length is unknown. A stream that ends early fails the exchange.
  Task<Error> WriteBody(http::Body& src, int64_t length) {
    // The 16 bytes in front hold the size line (65536 gives "10000" plus CRLF, 7 bytes); the 16
    // behind leave room for the closing CRLF.
    std::vector<uint8_t> buf(kBodyChunk + 32);
    int64_t left = length;
    for (;;) {
      // With a known length, a read never asks for more than is left, so a longer stream is cut at
      // BodyLength. A length of 0 returns without reading the stream.
      const size_t want = length >= 0 ? static_cast<size_t>(std::min<int64_t>(left, kBodyChunk)) : kBodyChunk;
      if (length >= 0 && want == 0) co_return Error();
      const size_t off = length >= 0 ? 0 : 16;  // room for the chunk size line
      IoResult r = co_await src.Read({buf.data() + off, want});
      // An empty read must not be sent as a chunk, because size 0 marks the end of a chunked body.
      // Data that comes together with an error or EOF is written before the error is looked at.
      if (r.n > 0) {
        std::span<const uint8_t> out{buf.data(), r.n};
        if (length >= 0) {
          left -= static_cast<int64_t>(r.n);
        } else {
          const std::string size_line = fmt::format("{:x}\r\n", r.n);
          // The size line sits flush against the data, so one write carries the whole chunk. For 5
          // bytes, "5" and CRLF fill buf[13] to buf[15], the data 16 to 20 and the closing CRLF 21
          // and 22: 10 bytes from offset 13.
          std::copy(size_line.begin(), size_line.end(), buf.begin() + static_cast<long>(off - size_line.size()));
          buf[off + r.n] = '\r';
          buf[off + r.n + 1] = '\n';
          out = {buf.data() + off - size_line.size(), size_line.size() + r.n + 2};
        }
        IoResult w = co_await conn_->Write(out);
        if (w.err) co_return Translate(w.err);
      }
      if (r.err && r.err.Is(ErrEOF)) {
        if (length >= 0 && left > 0) co_return ErrUnexpectedEOF;
        if (length >= 0) co_return Error();
        static constexpr uint8_t kLast[] = {'0', '\r', '\n', '\r', '\n'};
        IoResult w = co_await conn_->Write(kLast);
        co_return Translate(w.err);
      }
      if (r.err) co_return r.err;
    }
  }

  // Parses until a final head is complete. Beast may take nothing from a partial head, so unparsed
  // bytes stay in in_ and are offered again once Fill has added more.
  Task<Error> ReadHead() {
    for (;;) {
      if (start_ < end_) {
        beast::error_code ec;
        const size_t n = parser_->put(asio::buffer(in_.data() + start_, end_ - start_), ec);
        start_ += n;
        if (parser_->is_header_done()) {
          const int status = parser_->get().result_int();
          // The parser takes any three digits, so "020" gets here as 20 and is refused.
          if (status < 100) co_return Error::New(fmt::format("malformed HTTP status code \"{:03}\"", status));
          // 101 is final, not interim. The bytes behind an interim head are still in in_, and the
          // new parser starts on them.
          if (status >= 100 && status < 200 && status != 101) {
            NewParser();  // an interim answer: the real one follows
            continue;
          }
          // A response without a body is complete here, so ctx lets go of the caller's stream even
          // when Read is never called.
          if (parser_->is_done()) Finish();
          co_return Error();
        }
        if (ec && ec != bhttp::error::need_more) co_return Malformed(ec);
        if (n > 0) continue;
      }
      Error e = co_await Fill();
      if (e) co_return e.Is(ErrEOF) ? ErrUnexpectedEOF : e;
    }
  }

  Response MakeResponse() const {
    Response r;
    const auto& m = parser_->get();
    r.StatusCode = m.result_int();
    r.Status = fmt::format("{} {}", r.StatusCode, std::string_view(m.reason()));
    r.Proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : m) r.Header.Add(std::string_view(f.name_string()), std::string(f.value()));
    // A HEAD response keeps the length it announces, though no body follows; 204 and 304 count as
    // 0. Chunked bodies and bodies up to the end of the stream keep the default of -1.
    if (head_ || r.StatusCode == 204 || r.StatusCode == 304) {
      r.ContentLength = head_ ? ContentLengthOf(r.Header) : 0;
    } else if (auto len = parser_->content_length(); len) {
      r.ContentLength = static_cast<int64_t>(*len);
    }
    return r;
  }

  // Lends p to the parser as its body buffer and feeds it from in_, then from the stream. It
  // returns as soon as some body bytes are in p; EOF is left to a later call.
  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return IoResult{};
    if (closed_) co_return IoResult{0, ErrClosed};
    for (;;) {
      if (parser_->is_done()) {
        Finish();
        co_return IoResult{0, ErrEOF};
      }
      auto& b = parser_->get().body();
      b.data = p.data();
      b.size = p.size();
      beast::error_code ec;
      size_t n = 0;
      if (start_ < end_) {
        n = parser_->put(asio::buffer(in_.data() + start_, end_ - start_), ec);
        start_ += n;
      } else if (eof_) {
        // Only the end of the stream completes a body with neither length nor chunking, so the
        // parser must be told. An unfinished body with a length or chunks gets partial_message
        // instead.
        parser_->put_eof(ec);
      }
      // The parser lowers b.size as it copies: 16384 before and 16379 after means 5 bytes.
      const size_t got = p.size() - b.size;
      b.data = nullptr;
      b.size = 0;
      // These only mean that p is full or that in_ ran dry, not that the message is bad.
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec == bhttp::error::partial_message) co_return IoResult{got, ErrUnexpectedEOF};
      if (ec) co_return IoResult{got, Malformed(ec)};
      if (got > 0) co_return IoResult{got, {}};
      if (parser_->is_done()) continue;
      if (eof_) co_return IoResult{0, ErrUnexpectedEOF};
      if (n > 0) continue;  // framing only (a chunk header): parse on
      Error e = co_await Fill();
      if (e && e.Is(ErrEOF)) {
        // EOF is not returned yet: bytes may have come with it, and they are parsed before put_eof
        // decides whether the body was complete.
        eof_ = true;
      } else if (e) {
        co_return IoResult{0, e};
      }
    }
  }

  Task<Result<std::string>> ReadAll(size_t limit) override {
    std::string out;
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      IoResult r = co_await Read(buf);
      if (r.n > 0) {
        // Checked before appending, so out never grows past limit: with limit 10 and 8 bytes held,
        // 2 more fit and 3 fail.
        if (out.size() + r.n > limit) co_return Error::New(fmt::format("http: body larger than {} bytes", limit));
        out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      }
      if (r.err && r.err.Is(ErrEOF)) co_return out;
      if (r.err) co_return r.err;
    }
  }

  Error Close() override {
    closed_ = true;
    Release();
    return Error();
  }

  bool Complete() const override { return parser_->is_done(); }

 private:
  static int64_t ContentLengthOf(const Header& h) {
    const std::string v = h.Get("Content-Length");
    // 18 digits always fit in int64_t, whose maximum has 19, so stoll cannot throw. Anything else
    // counts as unknown.
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    return std::stoll(v);
  }

  void NewParser() {
    parser_.emplace();
    // put stops after the head, before body bytes would need the buffer that only Read supplies.
    parser_->eager(false);
    parser_->header_limit(kHeaderLimit);
    // Beast caps a response body at 8 MB by default, which would fail larger downloads; ReadAll
    // has its own limit.
    parser_->body_limit(boost::none);
    // A HEAD response may announce a Content-Length with no body behind it; without skip the
    // parser would wait for those bytes.
    if (head_) parser_->skip(true);
  }

  // A failure after ctx ended is reported as ctx's end.
  Error Translate(const Error& e) const {
    // The end of ctx closes the stream, so the pending call itself sees only a closed stream; the
    // caller gets the cause instead.
    if (e && ctx_->IsDone()) return ctx_->Err();
    return e;
  }

  // Makes room behind end_ and reads once. Room comes from resetting an empty window, then from
  // moving the unparsed bytes to the front, and only then from doubling: 16, 32, 64, 128 KiB,
  // after which it fails.
  Task<Error> Fill() {
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == in_.size()) {
      if (start_ > 0) {
        std::copy(in_.begin() + static_cast<long>(start_), in_.begin() + static_cast<long>(end_), in_.begin());
        end_ -= start_;
        start_ = 0;
      } else if (in_.size() < 2 * kHeaderLimit) {
        in_.resize(in_.size() * 2);
      } else {
        co_return Error::New("http: response line or header too long");
      }
    }
    IoResult r = co_await conn_->Read({in_.data() + end_, in_.size() - end_});
    end_ += r.n;
    co_return Translate(r.err);
  }

  // The message is complete: ctx no longer guards a stream the caller owns.
  void Finish() {
    // The caller may start another exchange on the stream under another ctx; a callback left here
    // would close the stream when this ctx ends. An owned connection stays tied to ctx until
    // Release.
    if (!own_ && reg_ != 0) {
      ctx_->RemoveOnDone(reg_);
      reg_ = 0;
    }
  }

  void Release() {
    if (reg_ != 0) {
      ctx_->RemoveOnDone(reg_);
      reg_ = 0;
    }
    if (own_) (void)conn_->Close();  // the body's own connection: nothing to report
  }

  ContextPtr ctx_;
  net::ConnPtr conn_;
  bool own_;
  bool head_;
  std::optional<Parser> parser_;
  std::vector<uint8_t> in_;
  // The unparsed bytes are in_[start_, end_), with start_ <= end_ <= in_.size().
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  uint64_t reg_ = 0;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// The new field goes to the end, so a replaced name loses its old place in the order.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Header::Del(std::string_view name) {
  const std::string key = CanonicalHeaderKey(name);
  std::erase_if(fields_, [&](const auto& f) { return f.first == key; });
}

// An empty result may also be a field with an empty value; Has tells the two apart.
std::string Header::Get(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.first == key) return f.second;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (f.first == key) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
}

Request NewRequest(std::string method, URL url, std::string body) {
  Request r;
  r.Method = std::move(method);
  r.Url = std::move(url);
  r.Body = std::move(body);
  return r;
}

// Until BodyImpl exists nothing else closes an owned conn, so the two early returns do it
// themselves. The body registers with ctx before the first write, so ctx can interrupt the writing
// too.
Task<Result<Response>> Exchange(ContextPtr ctx, net::ConnPtr conn, Request req, bool own_conn) {
  Result<std::string> bytes = SerializeImpl(req);
  if (!bytes.ok()) {
    if (own_conn) (void)conn->Close();  // never used
    co_return bytes.error();
  }
  if (Error e = ctx->Err(); e) {
    if (own_conn) (void)conn->Close();  // never used
    co_return e;
  }
  auto body = std::make_shared<BodyImpl>(ctx, conn, own_conn, req.Method == "HEAD");
  Error e = co_await body->WriteRequest(*bytes);
  if (!e && req.BodyStream) e = co_await body->WriteBody(*req.BodyStream, req.BodyLength);
  if (!e) e = co_await body->ReadHead();
  if (e) {
    (void)body->Close();  // the exchange failed; its error is what counts
    co_return e;
  }
  Response r = body->MakeResponse();
  r.Body = body;
  r.Request = std::move(req);
  co_return r;
}

Result<std::string> SerializeRequest(const Request& req) { return SerializeImpl(req); }

// Works like ReadHead but without a ctx, and a 1xx head is returned like any other. rest is
// touched only on success.
Task<Result<Response>> ReadResponseHead(net::Conn& conn, std::vector<uint8_t>& rest) {
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.eager(false);
  parser.header_limit(kHeaderLimit);
  std::vector<uint8_t> in(kReadChunk);
  size_t start = 0, end = 0;
  for (;;) {
    if (start < end) {
      beast::error_code ec;
      const size_t n = parser.put(asio::buffer(in.data() + start, end - start), ec);
      start += n;
      if (parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) co_return Malformed(ec);
      if (n > 0) continue;
    }
    if (end == in.size()) {
      if (in.size() >= 2 * kHeaderLimit) co_return Error::New("http: response line or header too long");
      in.resize(in.size() * 2);
    }
    IoResult r = co_await conn.Read({in.data() + end, in.size() - end});
    end += r.n;
    if (r.err) co_return r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err;
  }
  rest.insert(rest.end(), in.begin() + static_cast<ptrdiff_t>(start), in.begin() + static_cast<ptrdiff_t>(end));
  Response resp;
  const auto& m = parser.get();
  resp.StatusCode = m.result_int();
  resp.Status = fmt::format("{} {}", resp.StatusCode, std::string_view(m.reason()));
  resp.Proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : m) resp.Header.Add(std::string_view(f.name_string()), std::string(f.value()));
  co_return resp;
}

Task<Result<net::ConnPtr>> StartTLS(ContextPtr ctx, net::ConnPtr conn, std::string server_name) {
  tls::ConfigPtr config = tls::GetGlobalTLSConfig(nullptr);
  config->ServerName = std::move(server_name);
  // Exchange speaks only HTTP/1.1; a server that picked HTTP/2 would answer in frames the parser
  // cannot read.
  config->NextProtos = {"http/1.1"};
  auto t = tls::Conn::Client(std::move(conn), config);
  // hctx ends with ctx or after the timeout, whichever comes first. cancel runs before the error
  // check, so both outcomes release it.
  auto [hctx, cancel] = WithTimeout(ctx, kTLSHandshakeTimeout);
  Error e = co_await t->HandshakeContext(hctx);
  cancel();
  if (e) {
    (void)t->Close();  // the handshake failed; its error is what counts
    co_return e;
  }
  co_return net::ConnPtr(t);
}

}  // namespace core::http
