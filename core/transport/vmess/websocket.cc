/*
 * Carries a byte stream over the client side of WebSocket: a codec for frame headers, the opening
 * handshake, and two connection types built on them. StreamWebsocketConn first takes an early data
 * limit from the path. Without one it runs the handshake at once and returns a websocketConn. With
 * one it returns a websocketWithEarlyDataConn, whose first write performs the handshake and
 * carries its leading bytes inside the request. After that, data passes to an inner websocketConn,
 * where a write mutex keeps data, pong and close frames whole on the wire.
 */
#include "core/transport/vmess/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/websocket_mask.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/fastrand.h"
#include "core/component/http/url.h"
#include "core/component/tls/conn.h"
#include "core/log/log.h"
#include "core/transport/vmess/rest_conn.h"
#include "core/transport/vmess/tls.h"

namespace core::transport::vmess {

namespace {

using namespace std::chrono_literals;

constexpr auto kWsHandshakeTimeout = 8s;
constexpr auto kWsCloseTimeout = 5s;
constexpr uint8_t kWsOpContinuation = 0, kWsOpText = 1, kWsOpBinary = 2, kWsOpClose = 8, kWsOpPing = 9,
                  kWsOpPong = 10;
// Payload bytes per frame that Write builds from a caller's span.
constexpr size_t kWsMaxWriteFrame = 64 * 1024 - 64;

// Value of one hex digit in either case, or -1 for another character, which lets the caller reject
// a bad escape with a sign test.
int WsHexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding ('+' is a space); false on a bad escape.
bool WsQueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two characters after the '%', so "%4" at the end of the input fails here
      // before they are read.
      if (i + 2 >= s.size()) return false;
      const int hi = WsHexVal(s[i + 1]), lo = WsHexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The first digit is the high half: "%2F" gives 2 << 4 | 15 = 47, which is '/'.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// Inverse of WsQueryUnescape: "a b/c" becomes "a+b%2Fc". Iterating as unsigned char keeps bytes
// above 127 from turning negative, which std::isalnum does not accept.
std::string WsQueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Looks for token in the comma-separated lists of all values of the header, so "keep-alive,
// Upgrade" matches "upgrade". Only the header side is lowered, so token must be passed in lower
// case.
bool WsHeaderHasToken(const http::Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = v.find(',', start);
      if (end == std::string::npos) end = v.size();
      std::string_view part(v.data() + start, end - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part.size() == token.size() &&
          std::equal(part.begin(), part.end(), token.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return true;
      }
      // When no comma was left, end is v.size(), so start becomes one past it and the loop ends.
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

// --- codec ---

size_t WebsocketHeaderLen(uint64_t n) {
  // Two fixed bytes plus a four-byte mask key make 6. The 16-bit length form adds two bytes and
  // the 64-bit form eight. These bounds must match the branches in PutWebsocketHeader, since
  // SendFrame reserves exactly this many bytes.
  if (n <= 125) return 6;
  if (n <= 65535) return 8;
  return 14;
}

// Writes the header of a final, masked frame. out must hold at least WebsocketHeaderLen(n) bytes,
// as nothing is checked here.
void PutWebsocketHeader(std::span<uint8_t> out, uint8_t opcode, uint64_t n, uint32_t key) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);
  size_t i = 2;
  if (n <= 125) {
    out[1] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 65535) {
    out[1] = 0x80 | 126;
    // Lengths go high byte first: n = 300 is written as 1, 44 after the marker 126.
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    i = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<uint8_t>(n >> (56 - 8 * k));
    i = 10;
  }
  // The key goes out low byte first, the same order in which ParseWebsocketFrameHeader reads it
  // back.
  for (int k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(key >> (8 * k));
}

// Works on a prefix of the stream without consuming it. When b is too short, only need says
// anything useful: the caller reads up to that many bytes and parses again. The first answer is 2,
// and the second byte then fixes the full length.
WebsocketHeaderParse ParseWebsocketFrameHeader(std::span<const uint8_t> b) {
  WebsocketHeaderParse r;
  if (b.size() < 2) {
    r.need = 2;
    return r;
  }
  WebsocketFrameHeader& h = r.header;
  h.fin = b[0] & 0x80;
  h.opcode = b[0] & 0x0f;
  h.masked = b[1] & 0x80;
  const uint8_t len7 = b[1] & 0x7f;
  // A second byte of 126 without the mask bit gives 2 + 2 = 4, and with the mask bit 8. The
  // largest header is 2 + 8 + 4 = 14 bytes.
  size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  r.need = need;
  if (b.size() < need) return r;
  if (b[0] & 0x70) {
    r.err = Error::New("websocket: RSV bits set without an extension");
    return r;
  }
  size_t i = 2;
  if (len7 == 126) {
    h.length = uint64_t{b[2]} << 8 | b[3];
    i = 4;
  } else if (len7 == 127) {
    h.length = 0;
    for (int k = 0; k < 8; ++k) h.length = h.length << 8 | b[2 + k];
    i = 10;
    // The 64-bit form must leave its top bit clear, so a length with it set is refused.
    if (h.length >> 63) {
      r.err = Error::New("websocket: frame length too large");
      return r;
    }
  } else {
    h.length = len7;
  }
  if (h.masked) {
    h.key = uint32_t{b[i]} | uint32_t{b[i + 1]} << 8 | uint32_t{b[i + 2]} << 16 | uint32_t{b[i + 3]} << 24;
  }
  h.header_len = need;
  const bool control = h.opcode >= 8;
  // Control frames may not be fragmented or exceed 125 bytes. Read depends on this bound, since it
  // collects their payload in a 125-byte buffer.
  if (control && (h.length > 125 || !h.fin)) {
    r.err = Error::New("websocket: invalid control frame");
  } else if (h.opcode != kWsOpContinuation && h.opcode != kWsOpText && h.opcode != kWsOpBinary &&
             h.opcode != kWsOpClose && h.opcode != kWsOpPing && h.opcode != kWsOpPong) {
    r.err = Error::New(fmt::format("websocket: unknown opcode {}", h.opcode));
  }
  return r;
}

// --- handshake pieces ---

void ApplyEarlyDataPath(WebsocketConfig& cfg) {
  // Turns a path such as "/ws?ed=2048&x=1" into "/ws?x=1" with MaxEarlyData 2048. A path that does
  // not parse, or one without a usable number in "ed", leaves cfg as it was.
  Result<http::URL> u = http::ParseURL(cfg.Path, true);
  if (!u.ok()) return;
  std::map<std::string, std::vector<std::string>> query;
  std::string_view raw = u->RawQuery;
  std::string key, value;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // A pair with a bad escape is skipped alone. If "ed" is found later, the query is rebuilt from
    // the map, so skipped pairs then vanish from the path.
    if (!WsQueryUnescape(k, key) || !WsQueryUnescape(v, value)) continue;
    query[key].push_back(value);
  }
  auto it = query.find("ed");
  if (it == query.end() || it->second.empty() || it->second[0].empty()) return;
  std::string_view ed = it->second[0];
  // std::from_chars takes no leading '+', so one is removed first. A plain '+' in the query has
  // already become a space, so this one comes from "%2B".
  if (ed.front() == '+') ed.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  // The whole value must be a number: "2048x" stops before the end and is ignored.
  if (ec != std::errc{} || p != ed.data() + ed.size()) return;
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // Drops every "ed" value, though just the first was used, so the server does not see the
  // parameter. The remaining keys come back in the sorted order of the map.
  query.erase(it);
  std::string encoded;
  for (const auto& [k, vs] : query) {
    for (const std::string& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += WsQueryEscape(k) + "=" + WsQueryEscape(v);
    }
  }
  cfg.Path = u->Path + (encoded.empty() ? "" : "?" + encoded);
}

// The URL alphabet without padding has no '/', '+' or '=', so the text fits both a header value
// and the end of a path, the two places BuildWebsocketRequest may put it.
std::string EncodeEarlyData(std::span<const uint8_t> b) { return utils::EncodeBase64(b, utils::kRawURLEncoding); }

// The accept value WebSocket defines for a key: SHA-1 over the key text, still in base64, followed
// by the protocol's fixed GUID. The 20-byte digest encodes to 28 characters, which DialWebsocket
// compares with the server's header.
std::string WebsocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
  return utils::EncodeBase64(std::span<const uint8_t>(digest, sizeof(digest)), utils::kStdEncoding);
}

Result<http::Request> BuildWebsocketRequest(const WebsocketConfig& cfg, std::string_view early_data,
                                            std::string_view key) {
  Result<http::URL> parsed = http::ParseURL(cfg.Path, true);
  if (!parsed.ok()) return Error::Wrap(fmt::format("parse url {} error: %w", cfg.Path), parsed.error());
  http::Request req;
  req.Method = "GET";
  req.Url.Scheme = cfg.TLS ? "wss" : "ws";
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" and "443" give "[::1]:443".
  req.Url.Host = cfg.Host.find(':') != std::string::npos ? "[" + cfg.Host + "]:" + cfg.Port : cfg.Host + ":" + cfg.Port;
  req.Url.Path = parsed->Path;
  req.Url.RawQuery = parsed->RawQuery;
  req.Url.ForceQuery = parsed->ForceQuery;
  for (const auto& [k, vs] : cfg.Headers) {
    // Only the first value of a configured header is sent. These go in first so that the early
    // data and the handshake headers set below replace any of the same name.
    if (!vs.empty()) req.Header.Set(http::CanonicalHeaderKey(k), vs[0]);
  }
  if (!early_data.empty()) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      req.Header.Set(http::CanonicalHeaderKey(cfg.EarlyDataHeaderName), std::string(early_data));
    } else {
      // With no header name configured, the early data is appended directly to the path, ahead of
      // the query.
      req.Url.Path += early_data;
    }
  }
  req.Header.Set("Upgrade", "websocket");
  req.Header.Set("Connection", "Upgrade");
  req.Header.Set("Sec-WebSocket-Key", std::string(key));
  req.Header.Set("Sec-WebSocket-Version", "13");
  return req;
}

namespace {

// One WebSocket connection after the handshake: binary messages out, the
// data messages of the peer read as one byte stream.
class websocketConn final : public net::WrapperConn, public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(net::ConnPtr up, std::vector<uint8_t> rest, net::Addr remote)
      : net::WrapperConn(std::move(up)), remoteAddr_(std::move(remote)) {
    // Bytes that arrived together with the handshake response belong to the first frames, so reads
    // must drain them before touching up_. Writes go straight to up_.
    src_ = rest.empty() ? up_ : std::make_shared<RestConn>(up_, std::move(rest));
  }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    // An empty span returns early, since it could take no payload and should not wait for a frame.
    if (p.empty()) co_return IoResult{};
    for (;;) {
      // Checked on each pass, so a Close that happens while a control frame is handled ends the
      // read.
      if (closed_.load()) co_return IoResult{0, ErrClosed};
      if (left_ > 0) {
        // Never reads past the current frame, because the next byte is a header. With left_ = 10
        // and a 4096-byte span, at most 10 bytes are requested.
        IoResult r = co_await src_->Read(p.first(std::min<uint64_t>(p.size(), left_)));
        left_ -= r.n;
        // The frame header promised more bytes, so an end of stream here is a truncation and must
        // not look like a clean end.
        if (r.err && r.err.Is(ErrEOF)) r.err = ErrUnexpectedEOF;
        co_return r;
      }
      if (!in_control_) {
        // A header cut by a deadline stays in hdr_ and is completed next time.
        WebsocketHeaderParse h = ParseWebsocketFrameHeader(hdr_.Bytes());
        while (h.need > hdr_.Len()) {
          Error e = co_await hdr_.Fill(*src_, h.need);
          if (e) co_return IoResult{0, e};
          h = ParseWebsocketFrameHeader(hdr_.Bytes());
        }
        // The parsed header lives in h, so the buffer can be emptied now for the next frame,
        // before a data frame returns to the top of the loop.
        hdr_.Clear();
        if (h.err) co_return IoResult{0, h.err};
        if (h.header.masked) co_return IoResult{0, Error::New("websocket: masked frame from the server")};
        if (h.header.opcode < 8) {
          // Message boundaries are not kept: fragments simply follow one another in the stream. An
          // empty frame leaves left_ at 0 and the loop goes on to the next header.
          left_ = h.header.length;  // a data frame (text or binary, or a continuation)
          continue;
        }
        ctrl_op_ = h.header.opcode;
        ctrl_want_ = static_cast<size_t>(h.header.length);
        ctrl_.Reset(std::span(ctrl_buf_).first(ctrl_want_));
        // Set once the control fields are ready. If the payload read below is cut by a deadline,
        // the next Read skips header parsing and resumes with ctrl_, instead of taking payload
        // bytes for a header.
        in_control_ = true;
      }
      if (ctrl_want_ > 0) {
        Error e = co_await ctrl_.Fill(*src_, ctrl_want_);
        if (e) co_return IoResult{0, e.Is(ErrEOF) ? ErrUnexpectedEOF : e};
      }
      in_control_ = false;
      // Copied out of ctrl_buf_, so the payload stays valid while the reply waits for the write
      // lock.
      std::vector<uint8_t> payload(ctrl_.Bytes().begin(), ctrl_.Bytes().end());
      if (ctrl_op_ == kWsOpPing) {
        Error w = co_await WriteFrame(kWsOpPong, payload);
        // A pong that failed because this side is closing is not reported; the next pass returns
        // ErrClosed.
        if (w && !closed_.load()) co_return IoResult{0, w};
      } else if (ctrl_op_ == kWsOpClose) {
        // 1005 stands for "no status given" and is never sent, so the reply to such a close frame
        // has an empty payload. Otherwise the two status bytes are echoed without the reason.
        uint16_t code = 1005;
        if (payload.size() >= 2) code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
        std::vector<uint8_t> reply;
        if (code != 1005) reply = {payload[0], payload[1]};
        Error w = co_await WriteFrame(kWsOpClose, reply);
        (void)w;  // the peer is leaving; its close frame decides the result
        // A normal close, or one without a status, reads as the end of the stream; other codes
        // become an error that carries the code and reason.
        if (code == 1000 || code == 1005) co_return IoResult{0, ErrEOF};
        std::string reason(payload.begin() + std::min<size_t>(2, payload.size()), payload.end());
        co_return IoResult{0, Error::New(fmt::format("websocket: close {} {}", code, reason))};
      }
      // A pong is dropped.
    }
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    AsyncMutex::Guard g = co_await LockWrites();
    if (!g.Owns()) co_return IoResult{0, ErrContextCanceled};
    // Checked after taking the lock, because Close may have run while this write was waiting.
    if (closed_.load()) co_return IoResult{0, ErrClosed};  // no data after the close frame
    size_t done = 0;
    const size_t room = kWebsocketFrontHeadroom + up_->FrontHeadroom();
    // Runs at least once, so an empty span still sends one empty frame. 200000 bytes become three
    // frames of 65472 and one of 3584. On failure, done counts the frames that were fully handed
    // down.
    do {
      const size_t n = std::min(kWsMaxWriteFrame, p.size() - done);
      pool::Buffer b = pool::Buffer::New(room + n, room);
      b.Write(p.subspan(done, n));
      Error e = co_await SendFrame(kWsOpBinary, std::move(b));
      if (e) co_return IoResult{done, e};
      done += n;
    } while (done < p.size());
    co_return IoResult{done, {}};
  }

  Task<Error> WriteBuffer(pool::Buffer b) override {
    AsyncMutex::Guard g = co_await LockWrites();
    if (!g.Owns()) co_return ErrContextCanceled;
    if (closed_.load()) co_return ErrClosed;  // no data after the close frame
    // Sends the buffer as a single frame whatever its size; kWsMaxWriteFrame applies only to
    // Write.
    co_return co_await SendFrame(kWsOpBinary, std::move(b));
  }

  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom + up_->FrontHeadroom(); }

  Error Close() override {
    // The exchange lets just one of Close and AsyncClose run CloseSteps; later calls report
    // success. The task holds a shared pointer to the connection, so it may outlive the caller's
    // reference.
    if (closed_.exchange(true)) return {};
    // The close frame follows a write under way, which Close cannot wait
    // for: a task of its own sends it and closes the stream below.
    SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> {
      Error err = co_await self->CloseSteps();
      if (err) log::Debugln("[WebSocket] {}", err.Message());
    });
    return {};
  }

  Task<Error> AsyncClose() override {
    if (closed_.exchange(true)) co_return Error();
    co_return co_await CloseSteps();
  }

  net::Addr RemoteAddr() const override { return remoteAddr_; }

 private:
  // Frames b's bytes in place (header in the front room when there is
  // room) and writes it below. Holds wMux_.
  Task<Error> SendFrame(uint8_t opcode, pool::Buffer b) {
    const size_t n = b.Len();
    const size_t hs = WebsocketHeaderLen(n);
    // Without enough front room the bytes move to a new buffer, which also leaves space for the
    // headers of the layers below.
    if (b.FrontHeadroom() < hs) {
      const size_t room = kWebsocketFrontHeadroom + up_->FrontHeadroom();
      pool::Buffer copy = pool::Buffer::New(room + n, room);
      copy.Write(b.Bytes());
      b = std::move(copy);
    }
    const uint32_t key = static_cast<uint32_t>(utils::FastRand64());
    // Masking must come before ExtendHeader: from then on b.Bytes() would include the header,
    // which is sent unmasked.
    net::MaskWebSocket(key, b.Bytes());
    PutWebsocketHeader(b.ExtendHeader(hs), opcode, n, key);
    co_return co_await up_->WriteBuffer(std::move(b));
  }

  // The close frame (status 1000) after the write under way, both bounded
  // by the write deadline set here, then the close of the stream below;
  // the texts of both errors joined by ",".
  Task<Error> CloseSteps() {
    (void)up_->SetWriteDeadline(std::chrono::steady_clock::now() + kWsCloseTimeout);
    Error werr;
    {
      AsyncMutex::Guard g = co_await wMux_.ScopedLock();
      if (!g.Owns()) {
        werr = ErrContextCanceled;
      } else {
        const uint8_t normal[2] = {0x03, 0xe8};  // 1000
        pool::Buffer b = pool::Buffer::New(kWebsocketFrontHeadroom + 2, kWebsocketFrontHeadroom);
        b.Write(normal);
        // Uses SendFrame directly, since closed_ is already true and WriteFrame would refuse.
        werr = co_await SendFrame(kWsOpClose, std::move(b));
      }
    }
    Error cerr = co_await up_->AsyncClose();
    std::string joined;
    for (const Error& e : {werr, cerr}) {
      if (!e) continue;
      if (!joined.empty()) joined += ",";
      joined += e.Message();
    }
    if (joined.empty()) co_return Error();
    co_return Error::New(fmt::format("failed to close connection: {}", joined));
  }

  // wMux_, without a trip through the executor when it is free.
  Task<AsyncMutex::Guard> LockWrites() {
    // The guard takes over the lock that TryLock has just acquired and releases it as usual.
    if (wMux_.TryLock()) co_return AsyncMutex::Guard(&wMux_);
    co_return co_await wMux_.ScopedLock();
  }

  // A control frame from the read side.
  Task<Error> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    if (closed_.load()) co_return ErrClosed;
    AsyncMutex::Guard g = co_await wMux_.ScopedLock();
    if (!g.Owns()) co_return ErrContextCanceled;
    pool::Buffer b = pool::Buffer::New(kWebsocketFrontHeadroom + payload.size() + 1, kWebsocketFrontHeadroom);
    b.Write(payload);
    co_return co_await SendFrame(opcode, std::move(b));
  }

  net::ConnPtr src_;  // up_, or the bytes read past the handshake first
  const net::Addr remoteAddr_;
  std::atomic<bool> closed_{false};
  AsyncMutex wMux_;
  // Fits the longest header, 14 bytes. Partial contents survive between Read calls.
  uint8_t hdr_buf_[14] = {};
  net::FullReader hdr_{hdr_buf_};
  uint64_t left_ = 0;  // payload bytes of the current data frame not yet read
  bool in_control_ = false;
  uint8_t ctrl_op_ = 0;
  uint8_t ctrl_buf_[125] = {};
  size_t ctrl_want_ = 0;
  net::FullReader ctrl_;
};

}  // namespace

}  // namespace core::transport::vmess

namespace core::transport::vmess {

namespace {

// The opening handshake over conn (TLS first for wss), with early_data in
// its header or path. Bounded by ctx and 8 seconds.
Task<Result<net::ConnPtr>> DialWebsocket(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig cfg, std::string early) {
  uint8_t nonce[16];
  utils::FastRandRead(nonce);
  // 16 random bytes encode to a 24-character key, kept so the server's answer can be checked
  // against it.
  const std::string key = utils::EncodeBase64(std::span<const uint8_t>(nonce, sizeof(nonce)), utils::kStdEncoding);
  Result<http::Request> req = BuildWebsocketRequest(cfg, early, key);
  if (!req.ok()) co_return req.error();
  const std::string where = req->Url.Host;
  Result<std::string> bytes = http::SerializeRequest(*req);
  if (!bytes.ok()) co_return Error::Wrap(fmt::format("dial {} error: %w", where), bytes.error());

  auto [hctx, cancel] = WithTimeout(ctx, kWsHandshakeTimeout);
  net::ConnPtr stream = conn;
  // Cancellation works by closing conn, which makes the awaited handshake, write or read return an
  // error.
  const uint64_t reg = hctx->OnDone([conn] { (void)conn->Close(); });  // the pending step fails
  Error err;
  if (cfg.TLS) {
    std::shared_ptr<const tls::Config> settings = cfg.TLSConfig ? cfg.TLSConfig : std::make_shared<tls::Config>();
    std::shared_ptr<tls::uclient::UConn> u;
    if (!cfg.ClientFingerprint.empty()) u = GetFingerprintedTLSConn(conn, cfg.ClientFingerprint, settings);
    // A null result for the configured fingerprint falls back to the ordinary TLS client.
    if (u) {
      err = co_await u->WebsocketHandshake();
      stream = u;
    } else {
      std::shared_ptr<tls::Conn> t = tls::Conn::Client(conn, settings);
      err = co_await t->Handshake();
      stream = t;
    }
  }
  std::vector<uint8_t> rest;
  std::optional<http::Response> resp;
  if (!err) {
    IoResult w = co_await stream->Write({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    err = w.err;
  }
  if (!err) {
    // Bytes read beyond the response head end up in rest and are handed to the websocketConn.
    Task<Result<http::Response>> head = http::ReadResponseHead(*stream, rest);
    Result<http::Response> r = co_await std::move(head);
    if (r.ok()) {
      resp = std::move(*r);
    } else {
      err = r.error();
    }
  }
  // The hook must go before cancel(), which ends hctx and would otherwise close a connection that
  // has just succeeded.
  hctx->RemoveOnDone(reg);
  // Reports the timeout or cancellation rather than the error of the closed stream. This has to
  // precede cancel(), after which hctx counts as done in every case.
  if (err && hctx->IsDone()) err = hctx->Err();
  cancel();
  if (!err) {
    if (resp->StatusCode != 101) {
      err = Error::New(resp->Status);
    } else if (!WsHeaderHasToken(resp->Header, "Upgrade", "websocket") ||
               !WsHeaderHasToken(resp->Header, "Connection", "upgrade") ||
               resp->Header.Get("Sec-WebSocket-Accept") != WebsocketAccept(key)) {
      err = Error::New("websocket: bad handshake");
    }
  }
  if (err) co_return Error::Wrap(fmt::format("dial {} error: %w", where), err);
  net::ConnPtr out = std::make_shared<websocketConn>(stream, std::move(rest), conn->RemoteAddr());
  co_return out;
}

// Dials with the first write: up to MaxEarlyData of its bytes ride in the
// opening handshake.
class websocketWithEarlyDataConn final : public net::Conn,
                                         public std::enable_shared_from_this<websocketWithEarlyDataConn> {
 public:
  websocketWithEarlyDataConn(net::ConnPtr underlay, WebsocketConfig config)
      : underlay_(std::move(underlay)), config_(std::move(config)) {
    // The dial happens in a later Write, so it gets a context of its own, ended by Close or the
    // destructor, and not that of StreamWebsocketConn's caller.
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~websocketWithEarlyDataConn() override { cancel_(); }

  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (closed_.load()) co_return IoResult{0, ErrClosed};
    net::ConnPtr c = Get();
    if (!c) {
      // Reading does not start the dial; it waits for the first write to do so. Close sets the
      // same event, in which case no connection is found and the read ends with ErrUnexpectedEOF.
      bool woke = co_await dialed_.Wait();
      if (!woke) co_return IoResult{0, ErrContextCanceled};
      c = Get();
      if (!c) co_return IoResult{0, ErrUnexpectedEOF};
    }
    co_return co_await c->Read(p);
  }

  Task<IoResult> Write(std::span<const uint8_t> p) override {
    if (closed_.load()) co_return IoResult{0, ErrClosed};
    if (net::ConnPtr c = Get()) co_return co_await c->Write(p);
    AsyncMutex::Guard g = co_await dialMu_.ScopedLock();
    if (!g.Owns()) co_return IoResult{0, ErrContextCanceled};
    if (closed_.load()) co_return IoResult{0, ErrClosed};
    // Looked up again under dialMu_: a concurrent writer may have finished the dial meanwhile, and
    // a second handshake on the same underlay must not start.
    if (net::ConnPtr c = Get()) co_return co_await c->Write(p);
    Error e = co_await Dial(p);
    co_return IoResult{e ? 0 : p.size(), e};
  }

  Task<Error> WriteBuffer(pool::Buffer b) override {
    if (closed_.load()) co_return ErrClosed;
    if (net::ConnPtr c = Get()) co_return co_await c->WriteBuffer(std::move(b));
    AsyncMutex::Guard g = co_await dialMu_.ScopedLock();
    if (!g.Owns()) co_return ErrContextCanceled;
    if (closed_.load()) co_return ErrClosed;
    if (net::ConnPtr c = Get()) co_return co_await c->WriteBuffer(std::move(b));
    // b stays in this coroutine's frame until Dial completes, so the span passed to it remains
    // valid.
    co_return co_await Dial(b.Bytes());
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    cancel_();
    dialed_.Set();  // wakes a reader that waits for the dial
    net::ConnPtr c = Get();
    // Before the dial completes there is no WebSocket to close, so the underlay is closed
    // directly.
    return c ? c->Close() : underlay_->Close();
  }

  Task<Error> AsyncClose() override {
    if (closed_.exchange(true)) co_return Error();
    cancel_();
    dialed_.Set();  // wakes a reader that waits for the dial
    net::ConnPtr c = Get();
    if (!c) c = underlay_;
    co_return co_await c->AsyncClose();
  }

  Error SetReadDeadline(net::Deadline t) override {
    net::ConnPtr c = Get();
    return c ? c->SetReadDeadline(t) : Error{};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    net::ConnPtr c = Get();
    return c ? c->SetWriteDeadline(t) : Error{};
  }
  net::Addr LocalAddr() const override {
    net::ConnPtr c = Get();
    return c ? c->LocalAddr() : underlay_->LocalAddr();
  }
  net::Addr RemoteAddr() const override {
    net::ConnPtr c = Get();
    return c ? c->RemoteAddr() : underlay_->RemoteAddr();
  }
  Executor GetExecutor() const override { return underlay_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return underlay_; }
  std::optional<bool> NeedHandshake() const override { return Get() == nullptr; }
  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom + underlay_->FrontHeadroom(); }

 private:
  net::ConnPtr Get() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  Task<Error> Dial(std::span<const uint8_t> p) {
    // With MaxEarlyData 2048 and a first write of 3000 bytes, 2048 go into the handshake and the
    // other 952 follow as a normal frame.
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), config_.MaxEarlyData));
    std::string early = EncodeEarlyData(p.first(n));
    Task<Result<net::ConnPtr>> dial = DialWebsocket(ctx_, underlay_, config_, early);
    Result<net::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) {
      (void)Close();  // later calls get the closed error; the dial's error is the answer
      co_return Error::Wrap("failed to dial WebSocket: %w", c.error());
    }
    {
      std::lock_guard lk(mu_);
      conn_ = *c;
    }
    // conn_ is published before closed_ is read, while Close sets closed_ before it reads conn_.
    // So at least one side sees the other and closes the new connection; if both do, the second
    // close has no effect.
    if (closed_.load()) {
      (void)(*c)->Close();  // closed while dialing
      co_return ErrClosed;
    }
    // Set only after conn_ is stored, as a woken reader fetches it at once.
    dialed_.Set();
    if (n < p.size()) {
      IoResult w = co_await (*c)->Write(p.subspan(n));
      co_return w.err;
    }
    co_return Error{};
  }

  const net::ConnPtr underlay_;
  const WebsocketConfig config_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  net::ConnPtr conn_;  // once dialled
  AsyncMutex dialMu_;
  Event dialed_;
};

}  // namespace

net::ConnPtr NewWebsocketConn(net::ConnPtr up, std::vector<uint8_t> rest) {
  net::Addr remote = up->RemoteAddr();
  return std::make_shared<websocketConn>(std::move(up), std::move(rest), std::move(remote));
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig cfg) {
  ApplyEarlyDataPath(cfg);
  if (cfg.MaxEarlyData > 0) {
    // Nothing is sent yet and ctx is not used; a handshake failure shows up as the error of the
    // first write.
    net::ConnPtr out = std::make_shared<websocketWithEarlyDataConn>(conn, cfg);
    co_return out;
  }
  std::string none;
  Task<Result<net::ConnPtr>> dial = DialWebsocket(ctx, conn, cfg, none);
  co_return co_await std::move(dial);
}

}  // namespace core::transport::vmess
