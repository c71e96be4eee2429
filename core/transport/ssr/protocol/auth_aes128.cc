/*
 * Frames streams and datagrams with truncated HMAC tags and random padding, the hash being
 * HMAC-SHA1 or HMAC-MD5 as fn_ says. StreamConn and PacketConn build a fresh object for each
 * connection, and these share the keys and random sources in shared_. On a stream, Encode puts the
 * authentication header before the first data and cuts the rest into packets, while Decode checks
 * and unpacks the replies. packID_ and recvID_ number the packets of the two directions and enter
 * the tags, so packets must be handled in order.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "core/transport/ssr/protocol/protocol.h"

namespace core::transport::ssr::protocol {

namespace {

// A full chunk with 32 bytes of padding gives a packet of 8100 + 32 + 9 = 8141 bytes, within the
// 8191 that Decode accepts.
constexpr size_t kAES128Chunk = 8100;

void AES128PutLE16(pool::ByteBuffer& out, size_t v) {
  out.WriteByte(static_cast<uint8_t>(v));
  out.WriteByte(static_cast<uint8_t>(v >> 8));
}

void AES128PutFirst(pool::ByteBuffer& out, const std::array<uint8_t, 20>& tag, size_t n) {
  out.Write(std::span<const uint8_t>(tag.data(), n));
}

}  // namespace

// An MD5 tag has 16 bytes, so the last 4 of the 20 stay zero; callers here use no more than the
// first 6.
std::array<uint8_t, 20> authAES128Function::hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) const {
  if (sha1) return tools::HmacSHA1(key, data);
  std::array<uint8_t, 20> out{};
  const auto h = tools::HmacMD5(key, data);
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

std::vector<uint8_t> authAES128Function::hashDigest(std::span<const uint8_t> data) const {
  if (sha1) {
    const auto d = tools::SHA1Sum(data);
    return {d.begin(), d.end()};
  }
  const auto d = tools::MD5Sum(data);
  return {d.begin(), d.end()};
}

authAES128::authAES128(protocolSharedPtr shared, std::shared_ptr<const authAES128Function> fn)
    : shared_(std::move(shared)), fn_(std::move(fn)) {}

net::ConnPtr authAES128::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_unique<authAES128>(shared_, fn_);
  p->authData_ = shared_->auth->next(*shared_->sources.fast);
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

net::PacketConnPtr authAES128::PacketConn(net::PacketConnPtr pc) {
  return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_unique<authAES128>(shared_, fn_));
}

// Fills data plus padding up towards 1451 or 2911 bytes: for n = 1000 the bound is 451. At exactly
// 1451 the range would be empty, hence the 0. w is the size of the whole write, not of this chunk,
// so large writes go without padding.
size_t authAES128::getRandDataLengthForPackData(size_t n, size_t w) {
  tools::RandomSource& fast = *shared_->sources.fast;
  const int overhead = shared_->base.Overhead;
  if (static_cast<int64_t>(w) >= 32768 - overhead) return 0;
  if (n == 1451) return 0;
  if (n < 1451) return fast.IntN(1451 - n);
  if (n < 2911) return fast.IntN(2911 - n);
  return fast.IntN(32);
}

// The 35 fixed bytes are 1 random byte, its 6-byte tag, the 4-byte user id, the 16-byte encrypted
// block, a 4-byte tag over those 20 bytes and a 4-byte tag over the whole header. The first two
// tags use IV plus key, the last the user's key.
void authAES128::packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d) {
  const Sources& src = shared_->sources;
  const std::vector<uint8_t>& key = shared_->base.Key;
  const userData& user = shared_->user;
  const size_t r = d.size() <= 400 ? src.fast->IntN(1024) : src.fast->IntN(512);
  const size_t total = d.size() + r + 35;
  const size_t start = out.Len();
  out.Grow(total);
  const JoinedKey mac_key(iv_, key);

  uint8_t one;
  src.fast->Read({&one, 1});
  out.WriteByte(one);
  AES128PutFirst(out, fn_->hmac(mac_key.Bytes(), {&one, 1}), 6);
  const size_t id_at = out.Len();
  out.Write(user.userID);
  putEncryptedData(out, authData_, UnixTime(*src.clock), user.userKey, fn_->salt, static_cast<uint16_t>(total),
                   static_cast<uint16_t>(r));
  AES128PutFirst(out, fn_->hmac(mac_key.Bytes(), out.Bytes().subspan(id_at, 20)), 4);
  uint8_t chunk[256];
  for (size_t left = r; left > 0;) {
    const size_t n = std::min(left, sizeof chunk);
    src.secure->Read({chunk, n});
    out.Write({chunk, n});
    left -= n;
  }
  out.Write(d);
  AES128PutFirst(out, fn_->hmac(user.userKey, out.Bytes().subspan(start)), 4);
}

void authAES128::packData(pool::ByteBuffer& out, std::span<const uint8_t> d, size_t w) {
  const size_t r = getRandDataLengthForPackData(d.size(), w);
  const JoinedIDKey mac_key(shared_->user.userKey, packID_);
  ++packID_;
  // 9 is 2 for the length, 2 for its tag, 1 for the padding size and 4 for the closing tag; from
  // 128 bytes of padding on, the size field takes 3 bytes. 100 data bytes with 10 of padding give
  // 119.
  const size_t L = d.size() + r + (r < 128 ? 9 : 11);
  const size_t start = out.Len();
  out.Grow(L);
  AES128PutLE16(out, L);
  AES128PutFirst(out, fn_->hmac(mac_key.Bytes(), out.Bytes().subspan(start, 2)), 2);
  putPadding(out, r, false, *shared_->sources.secure);
  out.Write(d);
  AES128PutFirst(out, fn_->hmac(mac_key.Bytes(), out.Bytes().subspan(start)), 4);
}

Error authAES128::Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) {
  const size_t w = b.size();
  if (!hasSentHeader_) {
    hasSentHeader_ = true;
    if (!b.empty()) {
      const size_t n = getDataLength(b, *shared_->sources.fast);
      packAuthData(out, b.first(n));
      b = b.subspan(n);
    }
  }
  while (b.size() > kAES128Chunk) {
    packData(out, b.first(kAES128Chunk), w);
    b = b.subspan(kAES128Chunk);
  }
  if (!b.empty()) packData(out, b, w);
  return {};
}

Error authAES128::Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) {
  *consumed = 0;
  if (rawTrans_) {
    decoded.insert(decoded.end(), received.begin(), received.end());
    *consumed = received.size();
    return {};
  }
  size_t at = 0;
  while (received.size() - at > 4) {
    const uint8_t* p = received.data() + at;
    const JoinedIDKey mac_key(shared_->user.userKey, recvID_);
    const auto head_tag = fn_->hmac(mac_key.Bytes(), {p, 2});
    if (CRYPTO_memcmp(head_tag.data(), p + 2, 2) != 0) return ErrAuthAES128MAC;
    const size_t L = size_t{p[0]} | size_t{p[1]} << 8;
    // The lower bound keeps L - 4 from wrapping and makes p[5] and p[6] part of the packet.
    if (L < 7 || L > 8191) {
      rawTrans_ = true;
      return ErrAuthAES128Length;
    }
    // A partial packet stays with the caller, and recvID_ is untouched so that the next call
    // checks it under the same number.
    if (received.size() - at < L) break;
    const auto tag = fn_->hmac(mac_key.Bytes(), {p, L - 4});
    if (CRYPTO_memcmp(tag.data(), p + L - 4, 4) != 0) {
      rawTrans_ = true;
      return ErrAuthAES128Checksum;
    }
    ++recvID_;
    const size_t pos = p[4] == 0xff ? (size_t{p[5]} | size_t{p[6]} << 8) + 4 : size_t{p[4]} + 4;
    // A padding field pointing past the packet's data is as bad as a wrong
    // length.
    if (pos > L - 4) {
      rawTrans_ = true;
      return ErrAuthAES128Length;
    }
    decoded.insert(decoded.end(), p + pos, p + L - 4);
    at += L;
    *consumed = at;
  }
  return {};
}

Error authAES128::EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) {
  const size_t start = out.Len();
  out.Grow(payload.size() + 8);
  out.Write(payload);
  out.Write(shared_->user.userID);
  AES128PutFirst(out, fn_->hmac(shared_->user.userKey, out.Bytes().subspan(start)), 4);
  return {};
}

// A reply is tagged with base.Key, not with the user key that EncodePacket uses, and has no user
// id to cut off. The result is a view into the datagram.
Result<std::span<uint8_t>> authAES128::DecodePacket(std::span<uint8_t> datagram) {
  if (datagram.size() < 4) return ErrAuthAES128Length;
  const size_t n = datagram.size() - 4;
  const auto tag = fn_->hmac(shared_->base.Key, datagram.first(n));
  if (CRYPTO_memcmp(tag.data(), datagram.data() + n, 4) != 0) return ErrAuthAES128Checksum;
  return datagram.first(n);
}

}  // namespace core::transport::ssr::protocol
