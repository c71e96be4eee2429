/*
 * Encrypts with RC4 and hides packet lengths behind a chain of HMAC-MD5 hashes: the hash of one
 * packet masks the length of the next and seeds the generator that sizes and places its padding.
 * Each direction has a chain of its own, lastClientHash_ for Encode and lastServerHash_ for
 * Decode, and both start in packAuthData, which also keys the two RC4 streams. One packet lost,
 * repeated or out of order therefore breaks what follows. Datagrams stand alone: each carries the
 * random bytes from which its RC4 key and padding size derive. chainB_ changes just the rule for
 * stream padding.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/utils/base64.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/ssr/protocol/protocol.h"

namespace core::transport::ssr::protocol {

namespace {

using shadowsocks::shadowstream::RC4;

// Above 1440 bytes both padding rules give 0, so a full chunk makes a packet of 2800 + 4 bytes,
// and Decode's limit of 4096 is not reached.
constexpr size_t kChainChunk = 2800;
// The generator's output is reduced by this before it is reduced by the padding size. Both ends
// need the same value, or they look for the data at different offsets.
constexpr uint64_t kChainModulus = 8589934609ull;

uint32_t ChainLE32At(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
size_t ChainLE16At(const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8; }

void ChainPutLE(pool::ByteBuffer& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.WriteByte(static_cast<uint8_t>(v >> (8 * i)));
}

void ChainPutSecure(pool::ByteBuffer& out, size_t n, tools::RandomSource& secure) {
  uint8_t chunk[256];
  while (n > 0) {
    const size_t k = std::min(n, sizeof chunk);
    secure.Read({chunk, k});
    out.Write({chunk, k});
    n -= k;
  }
}

void ChainPutEncrypted(pool::ByteBuffer& out, std::span<const uint8_t> d, RC4& rc4) {
  uint8_t chunk[1024];
  while (!d.empty()) {
    const size_t k = std::min(d.size(), sizeof chunk);
    rc4.XORKeyStream(chunk, d.data(), k);
    out.Write({chunk, k});
    d = d.subspan(k);
  }
}

// RC4 keyed with Kdf(Base64(userKey) + Base64(hash)). Every datagram keys
// one: the text is built in a buffer kept by the thread.
RC4 ChainRC4(std::string_view user_key_b64, std::span<const uint8_t> hash) {
  thread_local std::string password;
  password.assign(user_key_b64);
  utils::AppendBase64(password, hash);
  std::array<uint8_t, 16> key;
  shadowsocks::Kdf(password, key);
  return RC4(key);
}

// The longer the data, the less padding: 1000 bytes get 0 to 126, 100 bytes get 0 to 1020.
size_t ChainByLength(size_t n, uint64_t v) {
  if (n > 1300) return v % 31;
  if (n > 900) return v % 127;
  if (n > 400) return v % 521;
  return v % 1021;
}

size_t ChainUDPRandLength(std::span<const uint8_t> hash) {
  tools::XorShift128Plus gen;
  gen.InitFromBin(hash);
  return gen.Next() % 127;
}

}  // namespace

authChainA::authChainA(protocolSharedPtr shared, bool chain_b) : shared_(std::move(shared)), chainB_(chain_b) {
  // Every object of auth_chain_b has its size lists, the proxy's template
  // included: the padding rule divides by their lengths.
  if (chainB_) initDataSize();
}

net::ConnPtr authChainA::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_unique<authChainA>(shared_, chainB_);
  p->authData_ = shared_->auth->next(*shared_->sources.fast);
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

net::PacketConnPtr authChainA::PacketConn(net::PacketConnPtr pc) {
  return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_unique<authChainA>(shared_, chainB_));
}

// The result depends on nothing but the hash, n and the generator, so the receiver can compute it
// too. For n above 1440 the generator is not seeded, which does no harm, as callers draw an offset
// from it only when there is padding.
size_t authChainA::getRandLengthA(size_t n, const Hash& hash, tools::XorShift128Plus& gen) {
  if (n > 1440) return 0;
  gen.InitFromBinAndLength(hash, n);
  return ChainByLength(n, gen.Next());
}

// Pads the packet up to one of the sizes in the lists. With a first list of 100, 600, 900, 1200
// and want = 504 the search gives p = 1; a draw of 1 picks 900 and so 396 bytes of padding, while
// a draw of 3 runs past the end and moves on to the second list. An entry at or after p is at
// least want, so the subtraction cannot wrap.
size_t authChainA::getRandLengthB(size_t n, const Hash& hash, tools::XorShift128Plus& gen) const {
  if (n >= 1440) return 0;
  gen.InitFromBinAndLength(hash, n);
  const size_t want = n + static_cast<size_t>(std::max(shared_->base.Overhead, 0));
  const auto p = static_cast<size_t>(std::lower_bound(dataSizeList_.begin(), dataSizeList_.end(), want) - dataSizeList_.begin());
  const size_t f = p + gen.Next() % dataSizeList_.size();
  if (f < dataSizeList_.size()) return dataSizeList_[f] - want;
  const auto p2 =
      static_cast<size_t>(std::lower_bound(dataSizeList2_.begin(), dataSizeList2_.end(), want) - dataSizeList2_.begin());
  const size_t f2 = p2 + gen.Next() % dataSizeList2_.size();
  if (f2 < dataSizeList2_.size()) return dataSizeList2_[f2] - want;
  // Past the end of the second list too: just the highest draw, size - 1, goes on to the rule by
  // length, the others give no padding.
  if (f2 < p2 + dataSizeList2_.size() - 1) return 0;
  return ChainByLength(n, gen.Next());
}

size_t authChainA::randDataLength(size_t n, const Hash& hash, tools::XorShift128Plus& gen) const {
  return chainB_ ? getRandLengthB(n, hash, gen) : getRandLengthA(n, hash, gen);
}

// The lists follow from the key alone, so they come out the same for each connection and can be
// matched by the peer. They hold 4 to 11 and 8 to 23 sizes below 1440. The order of the draws is
// part of the result, and getRandLengthB needs both lists sorted for its binary search.
void authChainA::initDataSize() {
  dataSizeList_.clear();
  dataSizeList2_.clear();
  randomServer_.InitFromBin(shared_->base.Key);
  const size_t count1 = randomServer_.Next() % 8 + 4;
  for (size_t i = 0; i < count1; ++i) dataSizeList_.push_back(randomServer_.Next() % 2340 % 2040 % 1440);
  std::sort(dataSizeList_.begin(), dataSizeList_.end());
  const size_t count2 = randomServer_.Next() % 16 + 8;
  for (size_t i = 0; i < count2; ++i) dataSizeList2_.push_back(randomServer_.Next() % 2340 % 2040 % 1440);
  std::sort(dataSizeList2_.begin(), dataSizeList2_.end());
}

void authChainA::initRC4Cipher() {
  encrypter_.emplace(ChainRC4(shared_->userKeyBase64, lastClientHash_));
  decrypter_ = encrypter_;  // the same key, a stream of its own
}

// Writes 36 bytes: 4 random ones, 8 of their hash, the user id masked with the next 4 hash bytes,
// the 16-byte encrypted block and 4 bytes of the hash that starts the server's chain. The first
// data packet follows, even when d is empty.
void authChainA::packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d) {
  const Sources& src = shared_->sources;
  const userData& user = shared_->user;
  uint8_t rnd[4];
  src.secure->Read(rnd);
  {
    const JoinedKey mac_key(iv_, shared_->base.Key);
    lastClientHash_ = tools::HmacMD5(mac_key.Bytes(), rnd);
  }
  // Must come before packData, which replaces lastClientHash_; the RC4 key derives from the hash
  // of the header.
  initRC4Cipher();
  out.Write(rnd);
  out.Write(std::span(lastClientHash_).first(8));
  const size_t id_at = out.Len();
  ChainPutLE(out, ChainLE32At(user.userID.data()) ^ ChainLE32At(lastClientHash_.data() + 8), 4);
  putEncryptedData(out, authData_, UnixTime(*src.clock), user.userKey, shared_->salt,
                   static_cast<uint16_t>(shared_->base.Overhead), 0);
  lastServerHash_ = tools::HmacMD5(user.userKey, out.Bytes().subspan(id_at, 20));
  out.Write(std::span(lastServerHash_).first(4));
  // Publishes lastServerHash_ and decrypter_ to a Decode on another thread, so both must be set by
  // now. packData below changes only the sending side's state.
  headerDone_.store(true, std::memory_order_release);
  packData(out, d);
}

void authChainA::packData(pool::ByteBuffer& out, std::span<const uint8_t> d) {
  tools::RandomSource& secure = *shared_->sources.secure;
  const size_t n = d.size();
  const JoinedIDKey mac_key(shared_->user.userKey, packID_);
  ++packID_;
  const size_t start = out.Len();
  // Length and padding both use the hash of the previous packet; lastClientHash_ may move on only
  // after the padding is placed.
  ChainPutLE(out, static_cast<uint32_t>(n ^ ChainLE16At(lastClientHash_.data() + 14)), 2);
  const size_t r = randDataLength(n, lastClientHash_, randomClient_);
  out.Grow(n + r + 2);
  if (n == 0) {
    ChainPutSecure(out, r, secure);
  } else if (r == 0) {
    ChainPutEncrypted(out, d, *encrypter_);
  } else {
    // This draw must come straight after the one or more that sized the padding, since Decode
    // repeats the same sequence to find where the data starts.
    const size_t s = static_cast<size_t>((randomClient_.Next() % kChainModulus) % r);
    ChainPutSecure(out, s, secure);
    ChainPutEncrypted(out, d, *encrypter_);
    ChainPutSecure(out, r - s, secure);
  }
  // The tag covers length, data and padding. Its first 2 bytes are sent, and all 16 stay as the
  // state for the next packet.
  lastClientHash_ = tools::HmacMD5(mac_key.Bytes(), out.Bytes().subspan(start));
  out.Write(std::span(lastClientHash_).first(2));
}

Error authChainA::Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) {
  if (!hasSentHeader_) {
    const size_t n = getDataLength(b, *shared_->sources.fast);
    packAuthData(out, b.first(n));
    b = b.subspan(n);
    hasSentHeader_ = true;
  }
  while (b.size() > kChainChunk) {
    packData(out, b.first(kChainChunk));
    b = b.subspan(kChainChunk);
  }
  if (!b.empty()) packData(out, b);
  return {};
}

Error authChainA::Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) {
  *consumed = 0;
  if (rawTrans_) {
    decoded.insert(decoded.end(), received.begin(), received.end());
    *consumed = received.size();
    return {};
  }
  // An empty call must not count as data that came before the header.
  if (received.empty()) return {};
  // Nothing can be unmasked before our header has set the chain going.
  if (!headerDone_.load(std::memory_order_acquire)) {
    rawTrans_ = true;
    return ErrAuthChainLength;
  }
  size_t at = 0;
  while (received.size() - at > 4) {
    const uint8_t* p = received.data() + at;
    const size_t n = ChainLE16At(p) ^ ChainLE16At(lastServerHash_.data() + 14);
    const size_t r = randDataLength(n, lastServerHash_, randomServer_);
    const size_t m = n + r;
    // The length has not been verified yet, so a wrong one is stopped here instead of waiting for
    // bytes that may not come.
    if (m >= 4096) {
      rawTrans_ = true;
      return ErrAuthChainLength;
    }
    // Hash and recvID_ have not moved, and the generator is seeded anew from them, so the next
    // call works out the same sizes.
    if (received.size() - at < m + 4) break;
    const JoinedIDKey mac_key(shared_->user.userKey, recvID_);
    const Hash h = tools::HmacMD5(mac_key.Bytes(), {p, m + 2});
    if (CRYPTO_memcmp(h.data(), p + m + 2, 2) != 0) {
      rawTrans_ = true;
      return ErrAuthChainChecksum;
    }
    lastServerHash_ = h;
    size_t s = 2;
    if (n > 0 && r > 0) s += static_cast<size_t>((randomServer_.Next() % kChainModulus) % r);
    // The server's first packet starts with 2 bytes that carry nothing.
    const size_t drop = recvID_ == 1 ? 2 : 0;
    if (n < drop) {
      rawTrans_ = true;
      return ErrAuthChainLength;
    }
    // The 2 leading bytes are decrypted before they are dropped, because the RC4 stream has to
    // advance over them.
    const size_t old = decoded.size();
    decoded.resize(old + n);
    decrypter_->XORKeyStream(decoded.data() + old, p + s, n);
    if (drop > 0) decoded.erase(decoded.begin() + static_cast<ptrdiff_t>(old), decoded.begin() + static_cast<ptrdiff_t>(old + drop));
    ++recvID_;
    at += m + 4;
    *consumed = at;
  }
  return {};
}

// The datagram is the encrypted payload, r random bytes, the 3 bytes in a, the masked user id and
// 1 check byte, so 8 bytes plus padding are added. The hash of a gives both padding size and RC4
// key.
Error authChainA::EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) {
  const Sources& src = shared_->sources;
  const userData& user = shared_->user;
  uint8_t a[3];
  src.secure->Read(a);
  const Hash h = tools::HmacMD5(shared_->base.Key, a);
  const size_t r = ChainUDPRandLength(h);
  RC4 rc4 = ChainRC4(shared_->userKeyBase64, h);
  const size_t start = out.Len();
  out.Grow(payload.size() + r + 8);
  ChainPutEncrypted(out, payload, rc4);
  ChainPutSecure(out, r, *src.secure);
  out.Write(a);
  ChainPutLE(out, ChainLE32At(user.userID.data()) ^ ChainLE32At(h.data()), 4);
  out.WriteByte(tools::HmacMD5(user.userKey, out.Bytes().subspan(start))[0]);
  return {};
}

// Undoes the server's layout, which differs from EncodePacket's: the 7 bytes before the check byte
// are hashed as a whole. With n = 200 and r = 50 the payload is the first 142 bytes, decrypted in
// place and returned as a view.
Result<std::span<uint8_t>> authChainA::DecodePacket(std::span<uint8_t> datagram) {
  const size_t n = datagram.size();
  if (n < 9) return ErrAuthChainLength;
  const auto check = tools::HmacMD5(shared_->user.userKey, datagram.first(n - 1));
  if (check[0] != datagram[n - 1]) return ErrAuthChainChecksum;
  const Hash h = tools::HmacMD5(shared_->base.Key, datagram.subspan(n - 8, 7));
  const size_t r = ChainUDPRandLength(h);
  // Without this a padding size larger than the datagram would make len wrap around.
  if (n < 8 + r) return ErrAuthChainLength;
  const size_t len = n - 8 - r;
  RC4 rc4 = ChainRC4(shared_->userKeyBase64, h);
  rc4.XORKeyStream(datagram.data(), datagram.data(), len);
  return datagram.first(len);
}

}  // namespace core::transport::ssr::protocol
