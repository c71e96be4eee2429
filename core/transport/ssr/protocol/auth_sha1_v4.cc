/*
 * Frames a stream into packets with a big-endian length, a CRC32 over that length, random padding,
 * data and a closing Adler-32. The first packet differs: it also carries time, client id and
 * connection id, and ends in an HMAC-SHA1 keyed with IV plus key. Encode sends that one once and
 * then cuts the rest into chunks, while Decode unpacks whole packets and leaves a partial one with
 * the caller. Datagrams are sent unchanged.
 */
#include <zlib.h>

#include <cstring>

#include "core/transport/ssr/protocol/protocol.h"

namespace core::transport::ssr::protocol {

namespace {

constexpr size_t kSHA1v4Chunk = 8100;
// Goes into the CRC of the first packet along with the key; a peer with another text computes a
// different CRC.
constexpr std::string_view kSHA1v4Salt = "auth_sha1_v4";

uint32_t SHA1v4Crc32(std::span<const uint8_t> a, std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {}) {
  uLong crc = crc32(0, nullptr, 0);
  for (std::span<const uint8_t> s : {a, b, c}) {
    // An empty span may hold a null pointer, and for null zlib's crc32 returns its start value,
    // which would discard the sum so far.
    if (!s.empty()) crc = crc32(crc, s.data(), static_cast<uInt>(s.size()));
  }
  return static_cast<uint32_t>(crc);
}

uint32_t SHA1v4Adler32(std::span<const uint8_t> s) {
  return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), s.data(), static_cast<uInt>(s.size())));
}

uint32_t SHA1v4LE32At(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void SHA1v4PutLE(pool::ByteBuffer& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.WriteByte(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

authSHA1V4::authSHA1V4(protocolSharedPtr shared) : shared_(std::move(shared)) {}

net::ConnPtr authSHA1V4::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_unique<authSHA1V4>(shared_);
  p->authData_ = shared_->auth->next(*shared_->sources.fast);
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

size_t authSHA1V4::getRandDataLength(size_t n, tools::RandomSource& fast) {
  if (n > 1200) return 0;
  if (n > 400) return fast.IntN(256);
  return fast.IntN(512);
}

void authSHA1V4::packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d) {
  const Sources& src = shared_->sources;
  const std::vector<uint8_t>& key = shared_->base.Key;
  // The 12 bytes that putAuthData writes count as data when the padding is chosen.
  const size_t r = getRandDataLength(d.size() + 12, *src.fast);
  // 29 is 2 for the length, 4 for the CRC, 1 for the padding size, 12 for the authentication data
  // and 10 for the tag; 128 or more bytes of padding need 2 more for their size. 300 data bytes
  // with 200 of padding give 531, sent as 0x02 0x13.
  const size_t L = d.size() + r + (r < 128 ? 29 : 31);
  const size_t start = out.Len();
  out.Grow(L);
  const uint8_t len[2] = {static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)};
  out.Write(len);
  SHA1v4PutLE(out, SHA1v4Crc32(len, {reinterpret_cast<const uint8_t*>(kSHA1v4Salt.data()), kSHA1v4Salt.size()}, key), 4);
  putPadding(out, r, true, *src.secure);
  putAuthData(out, authData_, UnixTime(*src.clock));
  out.Write(d);
  const JoinedKey mac_key(iv_, key);
  const auto tag = tools::HmacSHA1(mac_key.Bytes(), out.Bytes().subspan(start));
  out.Write(std::span(tag).first(10));
}

void authSHA1V4::packData(pool::ByteBuffer& out, std::span<const uint8_t> d) {
  const Sources& src = shared_->sources;
  const size_t r = getRandDataLength(d.size(), *src.fast);
  // Length and the low half of its CRC take 2 bytes each, the padding size 1 or 3, the Adler-32 4.
  // A full chunk gets no padding and makes 8109 bytes, within Decode's limit of 8191.
  const size_t L = d.size() + r + (r < 128 ? 9 : 11);
  const size_t start = out.Len();
  out.Grow(L);
  const uint8_t len[2] = {static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)};
  out.Write(len);
  SHA1v4PutLE(out, SHA1v4Crc32(len), 2);
  putPadding(out, r, true, *src.secure);
  out.Write(d);
  SHA1v4PutLE(out, SHA1v4Adler32(out.Bytes().subspan(start)), 4);
}

Error authSHA1V4::Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) {
  if (!hasSentHeader_) {
    const size_t n = getDataLength(b, *shared_->sources.fast);
    packAuthData(out, b.first(n));
    b = b.subspan(n);
    hasSentHeader_ = true;
  }
  while (b.size() > kSHA1v4Chunk) {
    packData(out, b.first(kSHA1v4Chunk));
    b = b.subspan(kSHA1v4Chunk);
  }
  if (!b.empty()) packData(out, b);
  return {};
}

Error authSHA1V4::EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) {
  out.Write(payload);
  return {};
}

Error authSHA1V4::Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) {
  *consumed = 0;
  if (rawTrans_) {
    decoded.insert(decoded.end(), received.begin(), received.end());
    *consumed = received.size();
    return {};
  }
  size_t at = 0;
  while (received.size() - at > 4) {
    const uint8_t* p = received.data() + at;
    if ((SHA1v4Crc32({p, 2}) & 0xffff) != (uint32_t{p[2]} | uint32_t{p[3]} << 8)) return ErrAuthSHA1v4CRC32;
    const size_t L = size_t{p[0]} << 8 | p[1];
    // With fewer than 7 bytes, p[5] and p[6] could lie outside the packet.
    if (L < 7 || L > 8191) {
      rawTrans_ = true;
      return ErrAuthSHA1v4Length;
    }
    // The packet is not complete; its bytes are not counted in consumed, so the caller offers them
    // again with more behind them.
    if (received.size() - at < L) break;
    if (SHA1v4Adler32({p, L - 4}) != SHA1v4LE32At(p + L - 4)) {
      rawTrans_ = true;
      return ErrAuthSHA1v4Adler32;
    }
    // The size field counts itself, and 4 skips length and CRC. The long form is big-endian here:
    // 0xff 0x00 0xcb is 203, so the data starts at 207.
    const size_t pos = p[4] == 0xff ? (size_t{p[5]} << 8 | p[6]) + 4 : size_t{p[4]} + 4;
    // A padding field pointing past the packet's data is as bad as a wrong
    // length.
    if (pos > L - 4) {
      rawTrans_ = true;
      return ErrAuthSHA1v4Length;
    }
    decoded.insert(decoded.end(), p + pos, p + L - 4);
    at += L;
    *consumed = at;
  }
  return {};
}

}  // namespace core::transport::ssr::protocol
