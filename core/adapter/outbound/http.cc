/*
 * Tunnels TCP through an HTTP proxy. NewHttp checks the entry and prepares the TLS config; a dial
 * then goes from DialContext through DialContextWithDialer to dialStream, and StreamConnContext
 * turns a connection to the proxy into the tunnel. That step runs TLS first if configured, then
 * sends the text from ConnectRequest and judges the answer in shakeHand. Bytes read past the
 * answer's head are kept in a small wrapper, so that the tunnel loses nothing. The adapter's own
 * fields are const after construction.
 */
#include "core/adapter/outbound/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/common/net/wrapper.h"
#include "core/common/pool/buffer.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/conn.h"

namespace core::adapter::outbound {

const Error ErrHttpInvalidHost = Error::New("invalid host in CONNECT target");

namespace {

const Error kHttpNeedAuth = Error::New("HTTP need auth");
const Error kHttpMethodNotAllowed = Error::New("CONNECT method not allowed by proxy");

// The length 3 is given because the set contains NUL, which would otherwise end the literal after
// CR and LF.
bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Anything but visible ASCII and bytes above it would break the request
// line or the Host header.
bool validTargetHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would count as <= 0x20. The cast
    // keeps UTF-8 names acceptable.
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// The tunnel after the CONNECT answer: bytes the proxy sent right behind the
// answer come first (Read or ReadCached), then the stream itself. Once they
// are taken the layer is transparent, so the relay reads the socket.
class headRestConn final : public net::WrapperConn {
 public:
  headRestConn(net::ConnPtr up, std::vector<uint8_t> rest)
      : net::WrapperConn(std::move(up)), cache_(pool::Buffer::Of(rest)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (!cache_.IsEmpty()) co_return IoResult{take(p), {}};
    co_return co_await up_->Read(p);
  }
  Task<Error> ReadBuffer(pool::Buffer& b) override {
    if (!cache_.IsEmpty()) {
      // take fills the free tail of b, and Extend then counts those n bytes as content. Bytes
      // already in b stay in front.
      const size_t n = take(b.FreeBytes());
      b.Extend(n);
      co_return Error();
    }
    co_return co_await up_->ReadBuffer(b);
  }
  Task<Error> WaitReadable() override {
    // The kept bytes have already left the socket, so waiting on it could block while data is at
    // hand.
    if (!cache_.IsEmpty()) co_return Error();
    co_return co_await up_->WaitReadable();
  }
  pool::Buffer ReadCached() override { return std::move(cache_); }

  // Replacing the reader while bytes are still kept would skip them, so this turns true only once
  // they are taken. Writes never touch cache_, so the writer can be replaced at any time.
  bool ReaderReplaceable() const override { return cache_.IsEmpty(); }
  bool ReaderPossiblyReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  // Moves up to p.size() bytes out of the cache. With 11 bytes kept and room for 4 it copies 4 and
  // leaves 7 for the next call. The buffer is released as soon as the last byte is gone.
  size_t take(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), cache_.Len());
    std::memcpy(p.data(), cache_.Bytes().data(), n);
    cache_.Advance(n);
    if (cache_.IsEmpty()) cache_.Release();
    return n;
  }

  pool::Buffer cache_;
};

}  // namespace

void HttpOption::Describe(structure::Fields<HttpOption>& f) {
  f.Embed("BasicOption", &HttpOption::Basic);
  f.Field("Name", &HttpOption::Name, {{"proxy", "name"}});
  f.Field("Server", &HttpOption::Server, {{"proxy", "server"}});
  f.Field("Port", &HttpOption::Port, {{"proxy", "port"}});
  f.Field("UserName", &HttpOption::UserName, {{"proxy", "username,omitempty"}});
  f.Field("Password", &HttpOption::Password, {{"proxy", "password,omitempty"}});
  f.Field("TLS", &HttpOption::TLS, {{"proxy", "tls,omitempty"}});
  f.Field("SNI", &HttpOption::SNI, {{"proxy", "sni,omitempty"}});
  f.Field("SkipCertVerify", &HttpOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &HttpOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("Headers", &HttpOption::Headers, {{"proxy", "headers,omitempty"}});
}

// Checks the headers before anything is built, so a bad entry yields an error and no adapter. A
// header's key is named in the message only when the key itself passed the check.
Result<std::shared_ptr<Http>> NewHttp(HttpOption option) {
  const std::string addr = JoinServerAddr(option.Server, option.Port);
  // Entries come from downloaded provider lists too: a line break in one
  // would add request lines of its own.
  for (const auto& [k, v] : option.Headers) {
    if (breaksLine(k)) return Error::New(fmt::format("http {} initialize error: a header key holds CR, LF or NUL", addr));
    if (breaksLine(v)) {
      return Error::New(fmt::format("http {} initialize error: the value of header {} holds CR, LF or NUL", addr, k));
    }
  }
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    tlsConfig = std::make_shared<tls::Config>();
    tlsConfig->InsecureSkipVerify = option.SkipCertVerify;
    // Without an SNI the server address is used as the name, even when it is an IP literal.
    tlsConfig->ServerName = option.SNI.empty() ? option.Server : option.SNI;
    if (!option.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsConfig, option.Fingerprint);
      if (!pinned.ok()) return pinned.error();
      tlsConfig = *pinned;
    } else {
      tlsConfig = tls::GetGlobalTLSConfig(tlsConfig);
    }
  }
  // This reads option.Name and option.Basic, so it has to come before option is moved into the
  // adapter.
  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::Http, false, option.Basic);
  return std::make_shared<Http>(std::move(b), std::move(option), std::move(tlsConfig));
}

// Members are initialized in the order the class declares them. user_ and pass_ come before
// option_, so they are copied while option still holds its strings.
Http::Http(BaseOption base, HttpOption option, tls::ConfigPtr tlsConfig)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tlsConfig)),
      option_(std::move(option)) {}

// Builds the request text without any I/O. The name is preferred to the IP, and the chosen host is
// checked before it goes into the request line. Metadata with neither is refused as an invalid
// host.
Result<std::string> Http::ConnectRequest(const constant::Metadata& metadata) const {
  const std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
  if (host.empty() || !validTargetHost(host)) return ErrHttpInvalidHost;
  const std::string target = metadata.RemoteAddress();
  // Keys compare exactly: "host" is a line beside "Host", not a replacement.
  std::vector<std::pair<std::string, std::string>> header;
  // Replaces the value of an existing key in place, or appends a new line. Later calls therefore
  // win, and the order of the calls below sets the precedence.
  auto set = [&header](const std::string& k, std::string v) {
    for (auto& [key, value] : header) {
      if (key == k) {
        value = std::move(v);
        return;
      }
    }
    header.emplace_back(k, std::move(v));
  };
  set("User-Agent", std::string(kHttpProxyUserAgent));
  set("Proxy-Connection", "Keep-Alive");
  set("Host", target);
  // Configured headers come after the defaults, so they can replace User-Agent or Host, and before
  // the login, which replaces a configured Proxy-Authorization. Only the Host line changes this
  // way; the request line keeps the real target.
  for (const auto& [k, v] : option_.Headers) set(k, v);
  // A login needs both parts. With just one of them, a configured Proxy-Authorization stays as it
  // is.
  if (!user_.empty() && !pass_.empty()) {
    set("Proxy-Authorization", "Basic " + utils::EncodeBase64(user_ + ":" + pass_));
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : header) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

// Sends the CONNECT request and returns the connection to use as the tunnel. A refused target
// returns before the first write.
Task<Result<net::ConnPtr>> Http::shakeHand(net::ConnPtr c, const constant::Metadata& metadata) const {
  Result<std::string> req = ConnectRequest(metadata);
  if (!req.ok()) co_return req.error();
  IoResult w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req->data()), req->size()));
  if (w.err) co_return w.err;
  std::vector<uint8_t> rest;
  // rest receives what was read beyond the end of the head, which already belongs to the tunnel.
  Task<Result<http::Response>> reading = http::ReadResponseHead(*c, rest);
  Result<http::Response> resp = co_await std::move(reading);
  if (!resp.ok()) co_return resp.error();
  const int code = resp->StatusCode;
  // Only 200 opens the tunnel; other 2xx codes such as 201 count as failures. With nothing left
  // over, c is returned as it is and no wrapper is added.
  if (code == 200) {
    if (rest.empty()) co_return c;
    co_return net::ConnPtr(std::make_shared<headRestConn>(c, std::move(rest)));
  }
  if (code == 407) co_return kHttpNeedAuth;
  if (code == 405) co_return kHttpMethodNotAllowed;
  // Remaining codes below 500 are reported by number, while from 500 up the proxy's own status
  // text is passed on, such as "503 Service Unavailable".
  if (code < 500) co_return Error::New(fmt::format("can not connect remote err code: {}", code));
  co_return Error::New(resp->Status);
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (tlsConfig_) {
    std::shared_ptr<tls::Conn> cc = tls::Conn::Client(c, tlsConfig_);
    Task<Error> handshake = cc->HandshakeContext(ctx);
    if (Error err = co_await std::move(handshake)) co_return connectError(Addr(), err);
    // From here on c is the TLS connection, so the CONNECT request and its credentials travel
    // encrypted.
    c = cc;
  }
  Task<Result<net::ConnPtr>> hs = shakeHand(c, *metadata);
  co_return co_await std::move(hs);
}

Task<Result<constant::ConnPtr>> Http::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                 std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Http::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                           MetadataPtr metadata) {
  // The entry's dialer-proxy goes along with the given dialer, so both ways of dialing honour it.
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

}  // namespace core::adapter::outbound
