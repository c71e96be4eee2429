/*
 * Wraps a stream in TLS or in a WebSocket over TLS, writes the request header with the password
 * digest, and carries datagrams as length-prefixed frames in that stream. On reading,
 * ParseFrameHead tells from the bytes at hand how many more are needed, FrameHeadReader fetches
 * exactly those, and PacketConn takes the payload through nextPiece and fillPiece into a pooled
 * buffer. This progress lives in members, so either read method can continue an interrupted read,
 * while a framing error is stored and ends reading. On writing, a payload is cut into frames, or
 * framed in place when the caller's buffer has room in front.
 */
#include "core/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"

namespace core::transport::trojan {

// TrojanFrameError lists the read errors by name: one added here must be added there too, or
// PacketConn would go on reading from the middle of a frame.
const Error ErrReadAddr = Error::New("read addr error");
const Error ErrParseAddr = Error::New("parse addr error");
const Error ErrReadLength = Error::New("read length error");
const Error ErrPacketInvalid = Error::New("packet invalid");
const Error ErrReadCRLF = Error::New("read crlf error");
const Error ErrReadPacket = Error::New("read packet error");
const Error ErrBadDestination = Error::New("trojan: invalid destination address");

namespace {

constexpr std::chrono::seconds kTrojanHandshakeTimeout{5};
constexpr uint8_t kTrojanCRLF[2] = {'\r', '\n'};
// 28 digest bytes at two digits each.
constexpr size_t kTrojanHexLen = 56;

// A read that a deadline, Close or the caller's cancellation cut short: the
// bytes read so far stay, and the next read goes on from them.
bool TrojanInterrupted(const Error& e, const asio::cancellation_state& cs) {
  // The cancellation state is asked as well, so a cancelled read counts as interrupted whatever
  // error it came back with.
  return e.Timeout() || e.Is(ErrClosed) || cs.cancelled() != asio::cancellation_type::none;
}

// The frame texts are final: the stream is no longer at a frame boundary.
bool TrojanFrameError(const Error& e) {
  return e == ErrReadAddr || e == ErrParseAddr || e == ErrReadLength || e == ErrPacketInvalid ||
         e == ErrReadCRLF || e == ErrReadPacket;
}

// A plain IP destination is encoded from its binary form; a custom or invalid address, or one with
// an IPv6 zone, goes through its text. The callers turn an empty result into ErrBadDestination.
socks5::Addr TrojanDestination(const net::Addr& addr) {
  const AddrPort& ap = addr.AddrPortValue();
  if (!addr.IsCustom() && ap.IsValid() && ap.Addr().Zone().empty()) return socks5::AddrFromAddrPort(ap);
  return socks5::ParseAddr(addr.String());
}

}  // namespace

std::string hexSha224(std::span<const uint8_t> b) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(b.data(), b.size(), md, &len, EVP_sha224(), nullptr) != 1 || len != 28) {
    throw std::runtime_error("SHA-224 unavailable");  // a broken crypto library, not input
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kTrojanHexLen, '0');
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xd1 becomes 'd' and then '1'.
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 15];
  }
  return out;
}

// Keeps no state between calls: the caller runs it again from the first byte after each fill.
// Fields are checked in wire order, so a bad address or length is refused before the bytes behind
// it are asked for.
FrameHead ParseFrameHead(std::span<const uint8_t> b) {
  FrameHead h;
  socks5::AddrPrefix a = socks5::ParseAddrPrefix(b);
  if (a.err) {
    h.err = ErrReadAddr;
    return h;
  }
  if (a.need > 0) {
    h.need = a.need;
    h.short_err = ErrReadAddr;
    return h;
  }
  if (a.addr.Type() == socks5::kAtypDomainName) {
    h.err = ErrParseAddr;
    return h;
  }
  const size_t at = a.addr.Size();
  // For an IPv4 address `at` is 7: with 8 bytes in hand 1 more is needed for the length, and after
  // that 2 for the CRLF.
  if (b.size() < at + 2) {
    h.need = at + 2 - b.size();
    h.short_err = ErrReadLength;
    return h;
  }
  // Big-endian: 0x20 0x00 is 8192, the largest length let through, and 0x20 0x01 is refused.
  const size_t length = size_t{b[at]} << 8 | b[at + 1];
  if (length > maxLength) {
    h.err = ErrPacketInvalid;
    return h;
  }
  if (b.size() < at + 4) {
    h.need = at + 4 - b.size();
    h.short_err = ErrReadCRLF;
    return h;
  }
  // The CRLF is not examined.
  h.addr = a.addr;
  h.length = length;
  h.size = at + 4;
  return h;
}

Task<Error> FrameHeadReader::ReadHead(net::Conn& r) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    FrameHead h = ParseFrameHead(reader_.Bytes());
    if (h.err) {
      // A finished or refused head empties the buffer, so that the next one is parsed from its own
      // first byte.
      reader_.Clear();
      co_return h.err;
    }
    if (h.need == 0) {
      addr_ = h.addr;
      length_ = h.length;
      reader_.Clear();
      co_return Error();
    }
    // Exactly what is missing: the payload stays in the stream.
    Error e = co_await reader_.Fill(r, reader_.Len() + h.need);
    if (e) {
      // An interruption keeps the partial head for the next call. Otherwise the field that was
      // incomplete names the error: 5 bytes of an IPv4 head and then the end of the stream give
      // ErrReadAddr.
      if (TrojanInterrupted(e, cs)) co_return e;
      reader_.Clear();
      co_return h.short_err;
    }
  }
}

Task<IoResult> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> a = addr.Bytes();
  size_t done = 0;
  // The body runs at least once, so an empty payload still sends a frame of length 0. A payload of
  // 20000 bytes goes as 8192, 8192 and 3616.
  do {
    const size_t n = std::min(maxLength, payload.size() - done);
    // Sized for address, length, CRLF and payload together, so the three writes below fit and
    // their results can be dropped.
    pool::Buffer frame = pool::Buffer::New(a.size() + 4 + n);
    (void)frame.Write(a);
    const uint8_t head[4] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), '\r', '\n'};
    (void)frame.Write(head);
    (void)frame.Write(payload.subspan(done, n));
    IoResult r = co_await w.Write(frame.Bytes());
    // A failure in the second frame reports 8192, although part of that frame may already be on
    // the wire.
    if (r.err) co_return IoResult{done, r.err};
    done += n;
  } while (done < payload.size());
  co_return IoResult{done, {}};
}

// The head reader lives for this call alone, so unlike PacketConn nothing carries over to a later
// call. The caller must consume `remain` bytes before it reads another head.
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
  ReadPacketResult out;
  FrameHeadReader head;
  Error e = co_await head.ReadHead(r);
  if (e) {
    out.err = e;
    co_return out;
  }
  out.addr = head.Addr();
  const size_t n = std::min(head.Length(), buf.size());
  e = co_await net::ReadFull(r, buf.first(n));
  if (e) {
    out.err = ErrReadPacket;
    co_return out;
  }
  out.n = n;
  // A 3000-byte payload and a 1000-byte buffer give n = 1000 and remain = 2000.
  out.remain = head.Length() - n;
  co_return out;
}

// Returns err in either case but stores just the frame errors, so a timeout reaches the caller
// once and the next read tries again.
Error PacketConn::fail(Error err) {
  if (TrojanFrameError(err)) err_ = err;
  return err;
}

// Called while piece_ is null. A remain_ above 0 means that earlier pieces left part of a datagram
// in the stream; then no head is read and rAddr_ still applies.
Task<Error> PacketConn::nextPiece(size_t room) {
  if (remain_ == 0) {
    Error e = co_await head_.ReadHead(*stream_);
    if (e) co_return e;
    // The dereference relies on ParseFrameHead having refused domain names.
    rAddr_ = net::Addr::Udp(*head_.Addr().UDPAddr());
    remain_ = head_.Length();
  }
  pieceLen_ = std::min(remain_, room);
  // Taken off before the bytes arrive: from here pieceLen_ and filling_ account for them, so a
  // resumed read must go to fillPiece and not come back here.
  remain_ -= pieceLen_;
  if (pieceLen_ == 0) co_return Error();  // an empty datagram: no buffer
  piece_ = pool::Buffer::New(pool::kPacketBufferSize);
  // The bytes land straight in the free part of piece_, which must therefore stay in place while
  // filling_ is set. They fit, as a frame's payload is at most 8192 bytes.
  pieceReader_.Reset(piece_.FreeBytes().first(pieceLen_));
  filling_ = true;
  co_return Error();
}

Task<Error> PacketConn::fillPiece() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // The target is the whole piece, not the missing part, so a repeated call goes on from the bytes
  // already there.
  Error e = co_await pieceReader_.Fill(*stream_, pieceLen_);
  if (e) co_return TrojanInterrupted(e, cs) ? e : ErrReadPacket;
  piece_.Extend(pieceLen_);
  filling_ = false;
  co_return Error();
}

Task<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
  if (err_) co_return net::PacketResult{0, {}, err_};
  // An empty p must not reach nextPiece: a room of 0 would make a zero-length piece, which looks
  // like an empty datagram.
  if (p.empty()) co_return net::PacketResult{};
  if (!piece_) {
    Error e = co_await nextPiece(p.size());
    if (e) co_return net::PacketResult{0, {}, fail(e)};
    if (!piece_) co_return net::PacketResult{0, rAddr_, {}};
  }
  if (filling_) {
    Error e = co_await fillPiece();
    if (e) co_return net::PacketResult{0, {}, fail(e)};
  }
  // Usually the whole piece; less only when a read cut short resumes with a
  // smaller buffer, and the rest then comes next.
  const size_t n = std::min(p.size(), piece_.Len());
  std::memcpy(p.data(), piece_.Bytes().data(), n);
  piece_.Advance(n);
  // A null piece_ is what makes the next call start a new piece. While bytes are left it is kept,
  // and they are served first.
  if (piece_.IsEmpty()) piece_.Release();
  co_return net::PacketResult{n, rAddr_, {}};
}

Task<net::WaitReadResult> PacketConn::WaitReadFrom() {
  net::WaitReadResult out;
  if (err_) {
    out.err = err_;
    co_return out;
  }
  if (!piece_) {
    // A room of maxLength takes the rest of the datagram in one piece. A piece that an interrupted
    // ReadFrom has begun keeps its smaller size, and the remainder follows in the next read.
    Error e = co_await nextPiece(maxLength);
    if (e) {
      out.err = fail(e);
      co_return out;
    }
  }
  if (filling_) {
    Error e = co_await fillPiece();
    if (e) {
      out.err = fail(e);
      co_return out;
    }
  }
  // The move must leave piece_ null, since both reads take that as no piece under way.
  out.buffer = std::move(piece_);  // null for an empty datagram
  out.addr = rAddr_;
  co_return out;
}

Task<IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const socks5::Addr dest = TrojanDestination(addr);
  if (dest.Empty()) co_return IoResult{0, ErrBadDestination};
  // The qualified name picks the free function, which the member WritePacket hides here.
  co_return co_await trojan::WritePacket(*stream_, dest, p);
}

Task<Error> PacketConn::WritePacket(pool::Buffer b, const net::Addr& dest) {
  const socks5::Addr a = TrojanDestination(dest);
  if (a.Empty()) co_return ErrBadDestination;
  // Must be read before ExtendHeader puts the head in front of the payload.
  const size_t n = b.Len();
  const size_t head = a.Size() + 4;
  // In-place framing needs a payload that fits one frame and room for the whole head. An IPv6
  // destination takes 19 + 4 = 23 bytes, so 22 in front lead to the copying path.
  if (n > maxLength || b.FrontHeadroom() < head) {
    IoResult r = co_await trojan::WritePacket(*stream_, a, b.Bytes());
    co_return r.err;
  }
  std::span<uint8_t> h = b.ExtendHeader(head);
  std::memcpy(h.data(), a.Bytes().data(), a.Size());
  h[a.Size()] = static_cast<uint8_t>(n >> 8);
  h[a.Size() + 1] = static_cast<uint8_t>(n);
  h[a.Size() + 2] = '\r';
  h[a.Size() + 3] = '\n';
  co_return co_await stream_->WriteBuffer(std::move(b));
}

Trojan::Trojan(Option option) : option_(std::move(option)) {
  // Worked out once, since option_ does not change afterwards; WriteHeader sends the stored text
  // for each request.
  hexPassword_ = hexSha224(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(option_.Password.data()),
                                                    option_.Password.size()));
}

Task<Result<net::ConnPtr>> Trojan::StreamConn(ContextPtr ctx, net::ConnPtr conn) const {
  (void)ctx;  // the handshake has its own limit, whatever the caller's context says
  vmess::TLSConfig cfg;
  cfg.Host = option_.ServerName;
  cfg.SkipCertVerify = option_.SkipCertVerify;
  cfg.Fingerprint = option_.Fingerprint;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  cfg.NextProtos = option_.ALPN.empty() ? defaultALPN : option_.ALPN;
  cfg.MinVersion = tls::VersionTLS12;
  cfg.Reality = option_.Reality;
  auto [hctx, cancel] = WithTimeout(Context::Background(), kTrojanHandshakeTimeout, conn->GetExecutor());
  Task<Result<net::ConnPtr>> handshake = vmess::StreamTLSConn(hctx, conn, cfg);
  Result<net::ConnPtr> r = co_await std::move(handshake);
  // Ends the timeout context as soon as the handshake is over, whether it succeeded or failed.
  cancel();
  co_return r;
}

// Unlike StreamConn, this hands the caller's ctx to the dial and sets no time limit of its own.
Task<Result<net::ConnPtr>> Trojan::StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn,
                                                       const WebsocketOption& wsOptions) const {
  auto tlsConfig = std::make_shared<tls::Config>();
  // The default leaves out h2, because the WebSocket upgrade used here is an HTTP/1.1 request.
  tlsConfig->NextProtos = option_.ALPN.empty() ? defaultWebsocketALPN : option_.ALPN;
  tlsConfig->MinVersion = tls::VersionTLS12;
  tlsConfig->InsecureSkipVerify = option_.SkipCertVerify;
  tlsConfig->ServerName = option_.ServerName;
  if (!option_.Fingerprint.empty()) {
    // The pin holds on this stream kind too: dropping it would trust any
    // certificate the system roots accept.
    Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsConfig, option_.Fingerprint);
    if (!pinned.ok()) co_return pinned.error();
  }
  vmess::WebsocketConfig cfg;
  cfg.Host = wsOptions.Host;
  cfg.Port = wsOptions.Port;
  cfg.Path = wsOptions.Path;
  cfg.Headers = wsOptions.Headers;
  cfg.TLS = true;
  cfg.TLSConfig = tlsConfig;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  Task<Result<net::ConnPtr>> dial = vmess::StreamWebsocketConn(ctx, conn, std::move(cfg));
  co_return co_await std::move(dial);
}

Task<Error> Trojan::WriteHeader(net::Conn& w, uint8_t command, std::span<const uint8_t> socks5Addr) const {
  // The address arrives already encoded and is copied unchecked. An IPv4 destination of 7 bytes
  // makes a header of 56 + 2 + 1 + 7 + 2 = 68 bytes.
  pool::Buffer b = pool::Buffer::New(kTrojanHexLen + 2 + 1 + socks5Addr.size() + 2);
  (void)b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hexPassword_.data()), hexPassword_.size()));
  (void)b.Write(kTrojanCRLF);
  (void)b.Write(std::span<const uint8_t>(&command, 1));
  (void)b.Write(socks5Addr);
  (void)b.Write(kTrojanCRLF);
  IoResult r = co_await w.Write(b.Bytes());
  co_return r.err;
}

// Inside the class this member function hides the type of the same name, hence the trojan::
// prefix.
std::shared_ptr<trojan::PacketConn> Trojan::PacketConn(net::ConnPtr conn) const {
  return std::make_shared<trojan::PacketConn>(std::move(conn));
}

}  // namespace core::transport::trojan
