/*
 * Speaks the client side of the protocol over an AEAD stream. StreamConn builds the stream,
 * WriteHeader or WriteUDPHeader opens a request on it, and the first Snell::Read passes the
 * server's reply through ReplyDecoder before any data reaches the caller. HalfClose ends a request
 * and resets the reply state, so the next read expects a new reply. After a UDP header, packetConn
 * carries datagrams through WritePacket and ReadPacket, which rely on one stream write or read per
 * datagram.
 */
#include "core/transport/snell/snell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/common/net/full_reader.h"
#include "core/common/pool/pool.h"

namespace core::transport::snell {

const Error ErrUnsupportUDPVersion = Error::New("unsupport UDP version");
const Error ErrCommandNotSupport = Error::New("command not support");
const Error ErrInsufficientUDPLength = Error::New("insufficient UDP length");
const Error ErrIPVersionInvalid = Error::New("ip version invalid");
const Error ErrParseAddr = Error::New("parse addr error");
const Error ErrHostLength = Error::New("snell: host name must be 1 to 255 bytes");

// --- the reply ---

size_t ReplyDecoder::Need() const {
  switch (state_) {
    case State::kFirst: return 1;
    case State::kHead: return head_.size() - held_;
    case State::kMessage: return msgLen_ - msg_.size();
    default: return 0;
  }
}

// Partial fields are kept between calls, so the input may be cut anywhere. For 02 05 03 'b' 'a'
// 'd' the head gives code 5 and length 3, and the error reads "server reported code: 5, message:
// bad".
size_t ReplyDecoder::Feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (used < in.size() && state_ != State::kDone) {
    const std::span<const uint8_t> rest = in.subspan(used);
    switch (state_) {
      case State::kFirst:
        used += 1;
        if (rest[0] == ResponseTunnel) {
          state_ = State::kDone;
        } else if (rest[0] == ResponseError) {
          state_ = State::kHead;
        } else {
          err_ = ErrCommandNotSupport;
          state_ = State::kDone;
        }
        break;
      case State::kHead: {
        const size_t n = std::min(rest.size(), head_.size() - held_);
        std::memcpy(head_.data() + held_, rest.data(), n);
        held_ += n;
        used += n;
        if (held_ < head_.size()) break;
        code_ = head_[0];
        msgLen_ = head_[1];
        state_ = State::kMessage;
        break;
      }
      case State::kMessage: {
        const size_t n = std::min(rest.size(), msgLen_ - msg_.size());
        msg_.append(reinterpret_cast<const char*>(rest.data()), n);
        used += n;
        break;
      }
      default:
        break;
    }
    // Checked in the same pass that completes the head: with a message length of 0 no more bytes
    // are due, and Need() would stay at 0 without the state ever reaching kDone.
    if (state_ == State::kMessage && msg_.size() == msgLen_) {
      err_ = Error::New(fmt::format("server reported code: {}, message: {}", code_, msg_));
      state_ = State::kDone;
    }
  }
  return used;
}

// --- streams ---

Task<IoResult> Snell::Read(std::span<uint8_t> p) {
  if (reply_) co_return co_await up_->Read(p);
  int empty = 0;  // reads in a row that brought nothing
  // Need() is at most 255, the largest one-byte message length, so the 256-byte buffer_ holds any
  // step.
  while (!replyDecoder_.Done()) {
    // Exactly what the reply still needs: the data behind it stays in the
    // stream for the caller.
    const std::span<uint8_t> into = std::span(buffer_).first(replyDecoder_.Need());
    IoResult r = co_await up_->Read(into);
    // Fed before the error check, so bytes that arrive with an error are kept and the next Read
    // resumes behind them.
    replyDecoder_.Feed(into.first(r.n));
    if (replyDecoder_.Done()) break;
    if (r.err) co_return IoResult{0, r.err};
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return IoResult{0, net::ErrNoProgress};
  }
  // Set before a refusal is returned, so the refusal is reported once and later reads go to the
  // stream.
  reply_ = true;
  if (replyDecoder_.Err()) co_return IoResult{0, replyDecoder_.Err()};
  co_return co_await up_->Read(p);
}

Task<IoResult> Snell::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return IoResult{};
  co_return co_await up_->Write(p);
}

SnellPtr StreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
  return std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(std::move(conn), CipherFor(psk, version)));
}

Task<Error> WriteHeader(net::Conn& conn, std::string_view host, uint16_t port, int version) {
  // Checked before the size is narrowed to one byte, where 256 would become 0.
  if (host.empty() || host.size() > 255) co_return ErrHostLength;
  pool::Slice buf = pool::Get(4 + 255 + 2);
  uint8_t* b = buf.data();
  b[0] = 1;
  b[1] = version == Version2 ? CommandConnectV2 : CommandConnect;
  b[2] = 0;
  b[3] = static_cast<uint8_t>(host.size());
  std::memcpy(b + 4, host.data(), host.size());
  b[4 + host.size()] = static_cast<uint8_t>(port >> 8);
  b[5 + host.size()] = static_cast<uint8_t>(port);
  // The header is 6 bytes plus the name: "a.io" with port 443 on version 1 gives 01 01 00 04, the
  // 4 name bytes and 01 bb, 10 in all.
  IoResult r = co_await conn.Write(std::span<const uint8_t>(b, 6 + host.size()));
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  co_return r.err;
}

Task<Error> WriteUDPHeader(net::Conn& conn, int version) {
  if (version < Version3) co_return ErrUnsupportUDPVersion;
  static constexpr uint8_t kHeader[3] = {1, CommandUDP, 0};
  IoResult r = co_await conn.Write(kHeader);
  co_return r.err;
}

Task<Error> HalfClose(Snell& conn) {
  // Straight to the AEAD stream: Snell's own Write sends nothing for an
  // empty write, the AEAD stream sends an empty chunk.
  IoResult r = co_await conn.aead_->Write({});
  if (r.err) co_return r.err;
  conn.reply_ = false;
  // Needed along with reply_: a decoder left at kDone would make the next Read skip the new reply
  // and use the old result.
  conn.replyDecoder_ = ReplyDecoder();
  co_return Error();
}

// --- datagrams ---

ParsedPacket ParsePacket(std::span<const uint8_t> b) {
  ParsedPacket out;
  if (b.empty()) {
    out.err = ErrInsufficientUDPLength;
    return out;
  }
  size_t head = 0;
  if (b[0] == 4) {
    // One type byte, 4 address bytes and 2 port bytes; exactly 7 bytes is accepted as an empty
    // payload. IPv6 takes 1 + 16 + 2 = 19.
    head = 7;
    if (b.size() < head) {
      out.err = ErrInsufficientUDPLength;
      return out;
    }
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), b.data() + 1, 4);
    out.addr = AddrPort(IPAddr::From4(ip), static_cast<uint16_t>(b[5] << 8 | b[6]));
  } else if (b[0] == 6) {
    head = 19;
    if (b.size() < head) {
      out.err = ErrInsufficientUDPLength;
      return out;
    }
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), b.data() + 1, 16);
    out.addr = AddrPort(IPAddr::From16(ip), static_cast<uint16_t>(b[17] << 8 | b[18]));
  } else {
    out.err = ErrIPVersionInvalid;
    return out;
  }
  // A view into b, not a copy: it is valid only as long as b's storage.
  out.payload = b.subspan(head);
  return out;
}

size_t PutPacket(std::span<uint8_t> out, const socks5::Addr& addr, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> a = addr.Bytes();
  size_t n = 0;
  out[n++] = CommandUDPForward;
  switch (addr.Type()) {
    case socks5::kAtypIPv4:
      out[n++] = 0;
      out[n++] = 4;
      break;
    case socks5::kAtypIPv6:
      out[n++] = 0;
      out[n++] = 6;
      break;
    default:  // a name: its length byte, the name and the port as they are
      break;
  }
  std::memcpy(out.data() + n, a.data() + 1, a.size() - 1);
  n += a.size() - 1;
  if (!payload.empty()) std::memcpy(out.data() + n, payload.data(), payload.size());
  return n + payload.size();
}

Task<IoResult> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const uint8_t> payload) {
  if (addr.Empty()) co_return IoResult{0, ErrParseAddr};
  // A payload of 40000 bytes leaves as 16383, 16383 and 7234; one of 16383 or fewer leaves whole.
  const size_t piece = payload.size() < kMaxPacket ? payload.size() : kMaxPiece;
  pool::Slice buf = pool::Get(static_cast<int64_t>(2 + socks5::kMaxAddrLen + piece));
  size_t sent = 0;
  Error err;
  // The body runs before the test, so an empty payload still sends one datagram.
  do {
    const std::span<const uint8_t> p = payload.subspan(sent, std::min(piece, payload.size() - sent));
    const size_t n = PutPacket(buf.span(), addr, p);
    IoResult r = co_await w.Write(std::span<const uint8_t>(buf.data(), n));
    if (r.err) {
      err = r.err;
      break;
    }
    sent += p.size();
  } while (sent < payload.size());
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  co_return IoResult{sent, err};
}

Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buffer) {
  pool::Slice buf = pool::Get(kMaxPacket);
  const std::span<uint8_t> into(buf.data(), kMaxPacket);
  IoResult rr = co_await r.Read(into);
  ReadPacketResult out;
  if (rr.err) {
    out.err = rr.err;
  } else {
    const ParsedPacket parsed = ParsePacket(into.first(rr.n));
    if (parsed.err) {
      out.err = parsed.err;
    } else {
      out.addr = net::Addr::Udp(parsed.addr);
      out.n = std::min(parsed.payload.size(), buffer.size());
      // Copied before buf goes back to the pool, since the parsed payload points into it.
      if (out.n > 0) std::memcpy(buffer.data(), parsed.payload.data(), out.n);
    }
  }
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  co_return out;
}

Task<net::PacketResult> packetConn::ReadFrom(std::span<uint8_t> p) {
  AsyncMutex::Guard g = co_await rMux_.ScopedLock();
  if (!g.Owns()) co_return net::PacketResult{0, net::Addr(), ErrContextCanceled};
  ReadPacketResult r = co_await snell::ReadPacket(*stream_, p);
  co_return net::PacketResult{r.n, std::move(r.addr), r.err};
}

Task<IoResult> packetConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const socks5::Addr target = socks5::ParseAddr(addr.String());
  if (target.Empty()) co_return IoResult{0, ErrParseAddr};
  // Held across all pieces of a payload, so the datagrams of two callers do not interleave.
  AsyncMutex::Guard g = co_await wMux_.ScopedLock();
  if (!g.Owns()) co_return IoResult{0, ErrContextCanceled};
  co_return co_await snell::WritePacket(*stream_, target, p);
}

std::shared_ptr<packetConn> PacketConn(net::ConnPtr conn) { return std::make_shared<packetConn>(std::move(conn)); }

}  // namespace core::transport::snell
