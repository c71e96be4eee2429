/*
 * Plays the server for tests of a ShadowsocksR client: it checks authentication headers, data
 * packets and datagrams, and packs the replies. A stream is unwrapped from the outside in, first
 * obfs, then cipher, then protocol, after which the target address is read and the rest is echoed
 * or counted. ProtocolServer keeps the state of one connection: the header comes first and sets
 * the hashes and ciphers the auth_chain packets need, then a packet number moves on by one per
 * packet, so bytes must be fed in order. UDP uses the same class through its const datagram
 * methods, which need just the keys made in the constructor.
 */
#include "tests/ssr_server/protocol_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"
#include "core/common/socks5_addr.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/fastrand.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/testing/loopback.h"
#include "tests/ssr_server/obfs_server.h"

namespace core::test::ssr {

namespace tools = transport::ssr::tools;
using Bytes = std::vector<uint8_t>;

namespace {

Error SrvBad(std::string_view what) { return Error::New("ssr protocol server: " + std::string(what)); }

// Little-endian, n at most 4: walks from the last byte down, so 34 12 with n = 2 gives 0x1234.
uint32_t SrvLE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void SrvPutLE(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes SrvCat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes r(a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}
// Per-packet MAC key: the user key followed by the packet number in 4 little-endian bytes. A
// packet that is lost, repeated or moved then fails its tag, because the two sides' numbers
// differ.
Bytes SrvIDKey(const Bytes& key, uint32_t id) {
  Bytes k = key;
  SrvPutLE(k, id, 4);
  return k;
}
bool SrvIsAES128(const std::string& p) { return p == "auth_aes128_md5" || p == "auth_aes128_sha1"; }
bool SrvIsChain(const std::string& p) { return p == "auth_chain_a" || p == "auth_chain_b"; }

// SHA-1 gives 20 bytes, MD5 16. Names other than the two listed fall through to MD5, which is why
// the auth_chain code can pass "md5"; it copies the whole result into 16-byte arrays, so it must
// not get SHA-1 here.
Bytes SrvHmac(const std::string& protocol, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  if (protocol == "auth_aes128_sha1" || protocol == "auth_sha1_v4") {
    auto h = tools::HmacSHA1(key, data);
    return {h.begin(), h.end()};
  }
  auto h = tools::HmacMD5(key, data);
  return {h.begin(), h.end()};
}

// One AES-128 block decrypted (CBC under a zero IV is ECB for one block).
std::array<uint8_t, 16> SrvDecryptBlock(const Bytes& user_key, std::string_view salt, const uint8_t* in) {
  // The block key comes from the base64 text of the user key with the protocol name appended, so
  // the same user has a different key under each protocol.
  const Bytes key = transport::shadowsocks::Kdf(utils::EncodeBase64(user_key) + std::string(salt), 16);
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, OpenSSL holds back the last block until the final call, and out would stay
  // zero after this single update.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Both parts go in as base64 text. The cipher returned stands at the start of its keystream, so a
// stream must keep one object while each datagram makes its own.
transport::shadowsocks::shadowstream::RC4 SrvRC4(const Bytes& user_key, std::span<const uint8_t> hash) {
  const Bytes key =
      transport::shadowsocks::Kdf(utils::EncodeBase64(user_key) + utils::EncodeBase64(hash), 16);
  return transport::shadowsocks::shadowstream::RC4(key);
}

// Longer data gets less padding: n = 1000 gives 0 to 126 bytes, n = 1400 gives 0 to 30. The limits
// are exclusive, so n = 400 still falls under 1021.
size_t SrvByLen(size_t n, uint64_t v) { return v % (n > 1300 ? 31 : n > 900 ? 127 : n > 400 ? 521 : 1021); }

}  // namespace

// Takes the user from the parameter: "7:secret:x" gives id 7 and key text "secret", as a second
// colon ends the key. Without a decimal id before the colon, the cipher key serves as user key and
// no id is expected.
ProtocolServer::ProtocolServer(ProtocolServerConfig cfg, std::vector<uint8_t> client_iv)
    : cfg_(std::move(cfg)), iv_(std::move(client_iv)) {
  const size_t colon = cfg_.param.find(':');
  bool digits = colon != std::string::npos && colon > 0;
  for (size_t i = 0; digits && i < colon; ++i) digits = cfg_.param[i] >= '0' && cfg_.param[i] <= '9';
  // At most ten digits are converted, so stoull cannot overflow; the comparison then refuses ids
  // above 4294967295.
  if (digits && colon <= 10 && std::stoull(cfg_.param.substr(0, colon)) <= 0xffffffffull) {
    std::string text = cfg_.param.substr(colon + 1);
    text = text.substr(0, text.find(':'));
    user_id_ = static_cast<uint32_t>(std::stoull(cfg_.param.substr(0, colon)));
    // These two protocols use a digest of the key text, each with its own hash; the others take
    // the text's bytes as they are. A digest is not empty even for empty text, so "7:" keeps id 7
    // here but falls back to the cipher key below for the others.
    if (SrvIsAES128(cfg_.protocol)) {
      if (cfg_.protocol == "auth_aes128_sha1") {
        auto d = tools::SHA1Sum({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        user_key_.assign(d.begin(), d.end());
      } else {
        auto d = tools::MD5Sum({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        user_key_.assign(d.begin(), d.end());
      }
    } else {
      user_key_.assign(text.begin(), text.end());
    }
  }
  if (user_key_.empty()) {
    user_key_ = cfg_.key;
    // Clearing the id also turns off the user id comparison at the end of Header.
    user_id_.reset();
  }
  // Both ends draw the same two size tables from the cipher key, so the order of draws matters: a
  // count, its sizes, then the second count and its sizes. The first table gets 4 to 11 entries,
  // the second 8 to 23, each from 0 to 1439. Sorting waits until the drawing is done and serves
  // the search in ChainPadding.
  if (cfg_.protocol == "auth_chain_b") {
    tools::XorShift128Plus g;
    g.InitFromBin(cfg_.key);
    for (size_t i = 0, c = g.Next() % 8 + 4; i < c; ++i) sizes1_.push_back(g.Next() % 2340 % 2040 % 1440);
    for (size_t i = 0, c = g.Next() % 16 + 8; i < c; ++i) sizes2_.push_back(g.Next() % 2340 % 2040 % 1440);
    std::sort(sizes1_.begin(), sizes1_.end());
    std::sort(sizes2_.begin(), sizes2_.end());
  }
}

// The padding length is not sent: each side derives it from the previous packet's hash and the
// data length. gen is left just after the draws used here, and the caller takes its next value for
// the data's offset, so adding or dropping a draw breaks the layout. On the early return of 0 gen
// stays unseeded, and callers then don't draw.
size_t ProtocolServer::ChainPadding(size_t n, const std::array<uint8_t, 16>& hash, tools::XorShift128Plus& gen) const {
  if (cfg_.protocol == "auth_chain_a") {
    if (n > 1440) return 0;
    gen.InitFromBinAndLength(hash, n);
    return SrvByLen(n, gen.Next());
  }
  // The limit differs by one from auth_chain_a: 1440 bytes may still be padded there but not here.
  if (n >= 1440) return 0;
  gen.InitFromBinAndLength(hash, n);
  // The tables hold sizes that include the overhead. With n = 100, overhead 4 and sizes 50, 300,
  // 700, 1200, want is 104 and pos is 1; a draw of 1 picks 700, which gives 596 bytes of padding.
  const size_t want = n + static_cast<size_t>(cfg_.overhead);
  size_t pos = 0;
  while (pos < sizes1_.size() && sizes1_[pos] < want) ++pos;
  const size_t f = pos + gen.Next() % sizes1_.size();
  if (f < sizes1_.size()) return sizes1_[f] - want;
  size_t pos2 = 0;
  while (pos2 < sizes2_.size() && sizes2_[pos2] < want) ++pos2;
  const size_t f2 = pos2 + gen.Next() % sizes2_.size();
  if (f2 < sizes2_.size()) return sizes2_[f2] - want;
  // True unless the draw was the table's last index. With 8 sizes and pos2 = 8, a draw of 3 gives
  // 12 < 16 and no padding; a draw of 7 gives 16 < 16, which fails, and the length rule below
  // takes one more draw.
  if (f2 + 1 < pos2 + sizes2_.size()) return 0;
  return SrvByLen(n, gen.Next());
}

// While the header is incomplete this returns no error and leaves used at 0 and seen_.done false,
// so the caller keeps the bytes and tries again. The first two layouts carry payload inside the
// header; the auth_chain one carries none.
Error ProtocolServer::Header(Bytes& out, size_t& used) {
  const uint8_t* p = in_.data();
  const size_t have = in_.size();
  // The client's IV in front of the cipher key ties the header's tags to this one connection.
  const Bytes mac_key = SrvCat(iv_, cfg_.key);
  used = 0;
  if (cfg_.protocol == "auth_sha1_v4") {
    if (have < 2) return {};
    const size_t L = size_t{p[0]} << 8 | p[1];
    // 29 is the smallest packet: 2 length, 4 CRC, 1 padding length, 12 for time and ids, 10 HMAC.
    // It also keeps L - 10 below from wrapping.
    if (L < 29) return SrvBad("auth packet length");
    if (have < L) return {};
    uLong crc = crc32(0, p, 2);
    crc = crc32(crc, reinterpret_cast<const Bytef*>("auth_sha1_v4"), 12);
    crc = crc32(crc, cfg_.key.data(), static_cast<uInt>(cfg_.key.size()));
    if (SrvLE(p + 2, 4) != static_cast<uint32_t>(crc)) return SrvBad("auth packet crc32");
    const Bytes tag = SrvHmac("auth_sha1_v4", mac_key, {p, L - 10});
    if (!std::equal(tag.begin(), tag.begin() + 10, p + L - 10)) return SrvBad("auth packet hmac");
    // The padding length counts its own bytes: 1 means no padding, 5 puts the data at offset 11. A
    // first byte of 0xff announces a two-byte big-endian length that counts all three bytes.
    const size_t at = p[6] == 0xff ? 6 + (size_t{p[7]} << 8 | p[8]) : 6 + p[6];
    // Time, client id and connection id need 12 bytes before the HMAC; ending exactly there means
    // an empty payload.
    if (at + 12 > L - 10) return SrvBad("auth packet padding");
    seen_.unixTime = SrvLE(p + at, 4);
    std::memcpy(seen_.clientID.data(), p + at + 4, 4);
    seen_.connectionID = SrvLE(p + at + 8, 4);
    out.insert(out.end(), p + at + 12, p + L - 10);
    used = L;
  } else if (SrvIsAES128(cfg_.protocol)) {
    // The fixed part is 1 byte, 6 of tag, 4 of user id, a 16-byte block and 4 of tag. The total
    // length is inside the encrypted block, so nothing can be decided about the rest before these
    // have come.
    if (have < 31) return {};
    const Bytes t1 = SrvHmac(cfg_.protocol, mac_key, {p, 1});
    if (!std::equal(t1.begin(), t1.begin() + 6, p + 1)) return SrvBad("auth packet head tag");
    const Bytes t2 = SrvHmac(cfg_.protocol, mac_key, {p + 7, 20});
    if (!std::equal(t2.begin(), t2.begin() + 4, p + 27)) return SrvBad("auth packet block tag");
    const auto block = SrvDecryptBlock(user_key_, cfg_.protocol, p + 11);
    // total covers the whole packet, so it is at least 31 + pad + 4. With pad 10 and total 50 the
    // payload is bytes 41 to 45.
    const size_t total = SrvLE(block.data() + 12, 2), pad = SrvLE(block.data() + 14, 2);
    if (total < 35 + pad) return SrvBad("auth packet total length");
    if (have < total) return {};
    // The closing tag is keyed with the user key alone, unlike the two before it, and so proves
    // the user rather than the IV.
    const Bytes t3 = SrvHmac(cfg_.protocol, user_key_, {p, total - 4});
    if (!std::equal(t3.begin(), t3.begin() + 4, p + total - 4)) return SrvBad("auth packet tag");
    seen_.userID = SrvLE(p + 7, 4);
    seen_.unixTime = SrvLE(block.data(), 4);
    std::memcpy(seen_.clientID.data(), block.data() + 4, 4);
    seen_.connectionID = SrvLE(block.data() + 8, 4);
    out.insert(out.end(), p + 31 + pad, p + total - 4);
    used = total;
  } else {
    if (have < 36) return {};
    const Bytes h = SrvHmac("md5", mac_key, {p, 4});
    if (!std::equal(h.begin(), h.begin() + 8, p + 4)) return SrvBad("chain header hash");
    // Eight bytes are compared but all 16 are kept: bytes 8 to 11 mask the user id, and bytes 14
    // and 15 mask the first packet's length.
    std::copy(h.begin(), h.end(), client_hash_.begin());
    seen_.userID = SrvLE(p + 12, 4) ^ SrvLE(client_hash_.data() + 8, 4);
    const Bytes sh = SrvHmac("md5", user_key_, {p + 12, 20});
    if (!std::equal(sh.begin(), sh.begin() + 4, p + 32)) return SrvBad("chain header server hash");
    // This hash starts the chain for replies: it masks the first one's length and seeds its
    // padding.
    std::copy(sh.begin(), sh.end(), server_hash_.begin());
    const auto block = SrvDecryptBlock(user_key_, cfg_.protocol, p + 16);
    // Both sides feed the overhead into the auth_chain_b padding, so a client built with another
    // value is caught here instead of failing later on a packet tag.
    if (SrvLE(block.data() + 12, 2) != static_cast<uint32_t>(cfg_.overhead) || SrvLE(block.data() + 14, 2) != 0) {
      return SrvBad("chain header overhead");
    }
    seen_.unixTime = SrvLE(block.data(), 4);
    std::memcpy(seen_.clientID.data(), block.data() + 4, 4);
    seen_.connectionID = SrvLE(block.data() + 8, 4);
    // Same key but separate objects, since each direction moves through its own keystream. They
    // must be made now: the first data packet overwrites client_hash_.
    dec_.emplace(SrvRC4(user_key_, client_hash_));
    enc_.emplace(SrvRC4(user_key_, client_hash_));
    used = 36;
  }
  // auth_sha1_v4 has no user id field, so seen_.userID stays 0 and must not be compared.
  if (user_id_ && seen_.userID != *user_id_ && cfg_.protocol != "auth_sha1_v4") return SrvBad("user id");
  seen_.done = true;
  return {};
}

// Takes at most one packet, starting at used. An incomplete packet leaves used, the counter and
// the hashes untouched, which is how FromClient knows to stop and wait.
Error ProtocolServer::Packet(Bytes& out, size_t& used) {
  const uint8_t* p = in_.data() + used;
  const size_t have = in_.size() - used;
  if (cfg_.protocol == "auth_sha1_v4") {
    if (have < 4) return {};
    const size_t L = size_t{p[0]} << 8 | p[1];
    // The low 16 bits of the length's CRC are checked before waiting for L bytes, so a damaged
    // length fails at once instead of stalling the test.
    if ((crc32(0, p, 2) & 0xffff) != SrvLE(p + 2, 2)) return SrvBad("packet crc");
    if (have < L) return {};
    if (adler32(adler32(0, nullptr, 0), p, static_cast<uInt>(L - 4)) != SrvLE(p + L - 4, 4)) return SrvBad("adler32");
    const size_t at = p[4] == 0xff ? 4 + (size_t{p[5]} << 8 | p[6]) : 4 + p[4];
    out.insert(out.end(), p + at, p + L - 4);
    ++recv_id_;
    used += L;
  } else if (SrvIsAES128(cfg_.protocol)) {
    if (have < 4) return {};
    // recv_id_ starts at 1 and moves on after both tags match, so a packet that arrives in pieces
    // is checked under the same number on each try.
    const Bytes key = SrvIDKey(user_key_, recv_id_);
    const Bytes t1 = SrvHmac(cfg_.protocol, key, {p, 2});
    if (!std::equal(t1.begin(), t1.begin() + 2, p + 2)) return SrvBad("packet mac");
    const size_t L = SrvLE(p, 2);
    if (have < L) return {};
    const Bytes t2 = SrvHmac(cfg_.protocol, key, {p, L - 4});
    if (!std::equal(t2.begin(), t2.begin() + 4, p + L - 4)) return SrvBad("packet checksum");
    // Same padding rule as in the header, but here the long form is little-endian.
    const size_t at = p[4] == 0xff ? 4 + SrvLE(p + 5, 2) : 4 + p[4];
    out.insert(out.end(), p + at, p + L - 4);
    ++recv_id_;
    used += L;
  } else {
    if (have < 4) return {};
    // The length is masked with the last two bytes of the previous hash; the unmasked value is
    // what ChainPadding needs.
    const size_t n = SrvLE(p, 2) ^ SrvLE(client_hash_.data() + 14, 2);
    tools::XorShift128Plus g;
    const size_t r = ChainPadding(n, client_hash_, g);
    if (have < n + r + 4) return {};
    const Bytes h = SrvHmac("md5", SrvIDKey(user_key_, recv_id_), {p, n + r + 2});
    if (!std::equal(h.begin(), h.begin() + 2, p + n + r + 2)) return SrvBad("chain packet tag");
    // The full tag becomes the hash for the next packet. It must replace the old one after
    // ChainPadding has used it.
    std::copy(h.begin(), h.end(), client_hash_.begin());
    // The data lies somewhere inside the padding: with r = 10 and an offset of 3 there are 3
    // filler bytes, the data, then 7 more, and the data starts at byte 5. The draw continues the
    // generator ChainPadding left.
    const size_t at = 2 + (n > 0 && r > 0 ? (g.Next() % 8589934609ull) % r : 0);
    const size_t old = out.size();
    out.resize(old + n);
    // Just the n data bytes pass through RC4. Running it over the padding too would put the
    // keystream out of step with the client.
    dec_->XORKeyStream(out.data() + old, p + at, n);
    ++recv_id_;
    used += n + r + 4;
  }
  return {};
}

// Input may be cut anywhere: bytes are gathered in in_, whole packets are taken off, and the
// remainder waits for the next call. On an error nothing is removed from in_, though out may
// already hold payload from earlier packets, so treat it as the end of the connection.
Error ProtocolServer::FromClient(std::span<const uint8_t> in, Bytes& out) {
  if (cfg_.protocol == "origin") {
    out.insert(out.end(), in.begin(), in.end());
    return {};
  }
  in_.insert(in_.end(), in.begin(), in.end());
  size_t used = 0;
  if (!seen_.done) {
    if (Error e = Header(out, used)) return e;
    if (!seen_.done) return {};
  }
  for (;;) {
    const size_t before = used;
    if (Error e = Packet(out, used)) return e;
    if (used == before) break;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(used));
  return {};
}

// For auth_chain the client's header must have been read first, as it creates enc_ and
// server_hash_. The loop body runs at least once, so an empty payload still makes one packet.
Bytes ProtocolServer::ToClient(std::span<const uint8_t> payload) {
  Bytes out;
  if (cfg_.protocol == "origin") return Bytes(payload.begin(), payload.end());
  // 8100 bytes plus 9 of framing stay below the 8191 limit. A full auth_chain chunk of 2000 is
  // above the padding limit of 1440 and goes without padding.
  const size_t chunk = SrvIsChain(cfg_.protocol) ? 2000 : 8100;
  size_t at = 0;
  do {
    size_t n = std::min(chunk, payload.size() - at);
    Bytes d;
    if (SrvIsChain(cfg_.protocol) && !sent_first_ && prefix_first) d = {0xee, 0xee};  // the two bytes the client drops
    sent_first_ = true;
    d.insert(d.end(), payload.begin() + at, payload.begin() + at + n);
    at += n;
    const size_t start = out.size();
    if (cfg_.protocol == "auth_sha1_v4" || SrvIsAES128(cfg_.protocol)) {
      const bool be = cfg_.protocol == "auth_sha1_v4";
      // Both padding forms, within the 8191-byte packet limit.
      const size_t r = d.size() > 1200 ? 0 : utils::FastRandN(200);
      // The framing is 2 length, 2 check, 1 or 3 padding length and 4 checksum. With 100 data
      // bytes, r = 20 gives L = 129 and a padding byte of 21; r = 150 gives L = 261 and a long
      // form of 153.
      const size_t L = d.size() + r + (r < 128 ? 9 : 11);
      if (be) {
        out.push_back(static_cast<uint8_t>(L >> 8));
        out.push_back(static_cast<uint8_t>(L));
        SrvPutLE(out, crc32(0, out.data() + start, 2) & 0xffff, 2);
      } else {
        SrvPutLE(out, static_cast<uint32_t>(L), 2);
        const Bytes t = SrvHmac(cfg_.protocol, SrvIDKey(user_key_, send_id_), {out.data() + start, 2});
        out.insert(out.end(), t.begin(), t.begin() + 2);
      }
      if (r < 128) {
        out.push_back(static_cast<uint8_t>(r + 1));
      } else {
        out.push_back(0xff);
        const size_t v = r + 3;
        out.push_back(static_cast<uint8_t>(be ? v >> 8 : v));
        out.push_back(static_cast<uint8_t>(be ? v : v >> 8));
      }
      out.resize(out.size() + r, 0x5a);
      out.insert(out.end(), d.begin(), d.end());
      if (be) {
        SrvPutLE(out, static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), out.data() + start, static_cast<uInt>(out.size() - start))), 4);
      } else {
        const Bytes t = SrvHmac(cfg_.protocol, SrvIDKey(user_key_, send_id_), {out.data() + start, out.size() - start});
        out.insert(out.end(), t.begin(), t.begin() + 4);
      }
    } else {
      // Packet in reverse. Mask and padding both come from the hash of the previous reply, so
      // server_hash_ may change only after the packet is complete.
      SrvPutLE(out, static_cast<uint32_t>(d.size() ^ SrvLE(server_hash_.data() + 14, 2)), 2);
      tools::XorShift128Plus g;
      const size_t r = ChainPadding(d.size(), server_hash_, g);
      const size_t s = d.size() > 0 && r > 0 ? (g.Next() % 8589934609ull) % r : 0;
      out.resize(out.size() + s, 0xa5);
      const size_t data_at = out.size();
      out.resize(out.size() + d.size());
      enc_->XORKeyStream(out.data() + data_at, d.data(), d.size());
      // The r filler bytes are split, s before the data and the rest after; the tag covers the
      // filler too.
      out.resize(out.size() + r - s, 0xa5);
      const Bytes h = SrvHmac("md5", SrvIDKey(user_key_, send_id_), {out.data() + start, out.size() - start});
      std::copy(h.begin(), h.end(), server_hash_.begin());
      out.insert(out.end(), h.begin(), h.begin() + 2);
    }
    // Counts packets, not calls: one payload cut into three chunks uses three numbers, as the
    // client counts them.
    ++send_id_;
  } while (at < payload.size());
  return out;
}

// Needs no header or counter, so datagrams may come in any order. Protocols outside the two
// families pass through unchanged.
Result<Bytes> ProtocolServer::DatagramFromClient(std::span<const uint8_t> d) const {
  if (SrvIsAES128(cfg_.protocol)) {
    if (d.size() < 8) return SrvBad("short datagram");
    // The tag covers everything before it, and the payload ends 4 bytes ahead of the tag; a
    // datagram of 8 bytes therefore gives an empty payload.
    const Bytes t = SrvHmac(cfg_.protocol, user_key_, d.first(d.size() - 4));
    if (!std::equal(t.begin(), t.begin() + 4, d.end() - 4)) return SrvBad("datagram tag");
    return Bytes(d.begin(), d.end() - 8);
  }
  if (SrvIsChain(cfg_.protocol)) {
    const size_t n = d.size();
    if (n < 9) return SrvBad("short datagram");
    if (SrvHmac("md5", user_key_, d.first(n - 1))[0] != d[n - 1]) return SrvBad("datagram check byte");
    // Three bytes of the 8-byte tail, hashed under the cipher key, give both the padding length
    // and the RC4 key. With n = 60 and r = 20 the payload is the first 32 bytes.
    const Bytes h = SrvHmac("md5", cfg_.key, d.subspan(n - 8, 3));
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    if (n < 8 + r) return SrvBad("datagram padding");
    Bytes out(d.begin(), d.begin() + (n - 8 - r));
    SrvRC4(user_key_, h).XORKeyStream(out.data(), out.data(), out.size());
    return out;
  }
  return Bytes(d.begin(), d.end());
}

Bytes ProtocolServer::DatagramToClient(std::span<const uint8_t> payload) const {
  Bytes out(payload.begin(), payload.end());
  if (SrvIsAES128(cfg_.protocol)) {
    // Replies are tagged with the cipher key, while datagrams from the client are tagged with the
    // user key.
    const Bytes t = SrvHmac(cfg_.protocol, cfg_.key, out);
    out.insert(out.end(), t.begin(), t.begin() + 4);
  } else if (SrvIsChain(cfg_.protocol)) {
    // All 7 random tail bytes go into the hash here, against 3 in the other direction. The payload
    // is encrypted before the filler is added, and the check byte comes last because it covers all
    // the rest.
    Bytes tail(7);
    utils::FastRandRead(tail);
    const Bytes h = SrvHmac("md5", cfg_.key, tail);
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    SrvRC4(user_key_, h).XORKeyStream(out.data(), out.data(), out.size());
    out.resize(out.size() + r, 0x3c);
    out.insert(out.end(), tail.begin(), tail.end());
    out.push_back(SrvHmac("md5", user_key_, out)[0]);
  }
  return out;
}

namespace {

class ProtocolServerConn final : public net::WrapperConn {
 public:
  ProtocolServerConn(net::ConnPtr c, std::shared_ptr<ProtocolServer> s) : WrapperConnOf(std::move(c)), s_(std::move(s)) {}
  Task<IoResult> Read(std::span<uint8_t> b) override {
    // Loops because a read may bring just part of a header or packet; returning 0 bytes without an
    // error would tell the caller nothing.
    while (off_ == got_.size()) {
      got_.clear();
      off_ = 0;
      uint8_t buf[16384];
      IoResult r = co_await up_->Read(buf);
      if (r.n > 0) {
        if (Error e = s_->FromClient({buf, r.n}, got_)) co_return IoResult{0, e};
      }
      // If the same read brought payload and an error, the payload is handed out first, and a
      // later call reads up_ again.
      if (r.err && got_.empty()) co_return IoResult{0, r.err};
    }
    const size_t n = std::min(b.size(), got_.size() - off_);
    std::memcpy(b.data(), got_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const uint8_t> b) override {
    const Bytes out = s_->ToClient(b);
    IoResult w = co_await up_->Write(out);
    // Reports the caller's payload size, not the longer packed size, so that write loops count
    // correctly.
    co_return IoResult{w.err ? 0 : b.size(), w.err};
  }

 private:
  std::shared_ptr<ProtocolServer> s_;
  Bytes got_;
  size_t off_ = 0;
};

}  // namespace

// The state is shared with the caller through server, so a test can look at the header seen or
// change prefix_first while the connection is in use.
net::ConnPtr ServeProtocol(net::ConnPtr c, ProtocolServerConfig cfg, std::vector<uint8_t> client_iv,
                           std::shared_ptr<ProtocolServer>* server) {
  auto s = std::make_shared<ProtocolServer>(std::move(cfg), std::move(client_iv));
  if (server) *server = s;
  return std::make_shared<ProtocolServerConn>(std::move(c), std::move(s));
}

namespace {

// The cipher and the key the layers use, as the client derives them.
struct SrvCipher {
  transport::shadowsocks::CipherPtr cipher;
  // Points into cipher, so it is valid as long as that is held; null when the cipher is not a
  // stream cipher.
  const transport::shadowsocks::StreamCipher* stream = nullptr;
  Bytes key;
};

SrvCipher SrvPickCipher(const SSRServerConfig& cfg) {
  SrvCipher c;
  const std::string name = cfg.cipher == "none" ? "dummy" : cfg.cipher;
  c.cipher = *transport::shadowsocks::PickCipher(name, {}, cfg.password);
  c.stream = dynamic_cast<const transport::shadowsocks::StreamCipher*>(c.cipher.get());
  c.key = c.stream ? c.stream->Key : transport::shadowsocks::Kdf(cfg.password, 16);
  return c;
}

int SrvOverhead(const SSRServerConfig& cfg) {
  int o = cfg.obfs.starts_with("tls1.2_ticket") ? 5 : 0;
  if (cfg.protocol == "auth_sha1_v4") o += 7;
  if (SrvIsAES128(cfg.protocol)) o += 9;
  if (SrvIsChain(cfg.protocol)) o += 4;
  return o;
}

void SrvNote(const std::shared_ptr<SSRServerSeen>& seen, std::string text, bool error) {
  // Several streams and the UDP thread may share one record.
  std::lock_guard lock(seen->mu);
  (error ? seen->errors : seen->targets).push_back(std::move(text));
}

}  // namespace

Task<void> ServeSSRStream(net::ConnPtr raw, SSRServerConfig cfg, std::shared_ptr<SSRServerSeen> seen) {
  const SrvCipher c = SrvPickCipher(cfg);
  Result<net::ConnPtr> conn = raw;
  if (cfg.obfs == "http_simple" || cfg.obfs == "http_post") {
    HTTPRequestSeen http;
    conn = co_await AcceptHTTP(raw, &http);
  } else if (cfg.obfs == "random_head") {
    size_t head = 0;
    conn = co_await AcceptRandomHead(raw, &head);
  } else if (cfg.obfs != "plain") {
    TLSHelloSeen hello;
    conn = co_await AcceptTLSTicket(raw, c.key, &hello);
  }
  if (!conn.ok()) {
    SrvNote(seen, "obfs: " + conn.error().Message(), true);
    (void)raw->Close();
    co_return;
  }
  net::ConnPtr s = c.cipher->StreamConn(*conn);
  Bytes iv;
  if (auto* ss = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(s.get())) {
    // The IV has to be read before the protocol layer is built, because the header's MAC key
    // starts with it. Without a stream cipher connection iv stays empty.
    Result<std::span<const uint8_t>> r = co_await ss->ObtainReadIV();
    if (!r.ok()) {
      SrvNote(seen, "iv: " + r.error().Message(), true);
      (void)raw->Close();
      co_return;
    }
    iv.assign(r->begin(), r->end());
  }
  s = ServeProtocol(s, ProtocolServerConfig{cfg.protocol, c.key, cfg.protocol_param, SrvOverhead(cfg)}, iv);
  // The target: its type, then as many bytes as the type needs.
  uint8_t addr[260];
  size_t have = 0;
  // Asks for exactly the bytes the address still lacks, so payload that follows it stays in the
  // connection for the echo.
  for (;;) {
    transport::socks5::AddrPrefix p = transport::socks5::ParseAddrPrefix({addr, have});
    if (p.err) {
      SrvNote(seen, "address: " + p.err.Message(), true);
      (void)raw->Close();
      co_return;
    }
    if (p.need == 0) {
      SrvNote(seen, p.addr.String(), false);
      break;
    }
    Error err = co_await net::ReadFull(*s, {addr + have, p.need});
    if (err) {
      SrvNote(seen, "address: " + err.Message(), true);
      (void)raw->Close();
      co_return;
    }
    have += p.need;
  }
  if (!cfg.echo) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = co_await s->Read(buf);
      // Counted before the error is looked at, since the last read may carry both.
      seen->received += r.n;
      if (r.err) break;
    }
    (void)s->Close();
    co_return;
  }
  Task<void> echo = test::Echo(s);
  co_await std::move(echo);
}

SSRUdpServer::SSRUdpServer(SSRServerConfig cfg, Reply reply, std::shared_ptr<SSRServerSeen> seen)
    : cfg_(std::move(cfg)), reply_(reply), seen_(std::move(seen)) {
  // The port is left 0, so the system picks a free one for each socket. The second socket exists
  // to send replies from a port the client did not write to.
  for (int* fd : {&fd_, &other_fd_}) {
    *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("SSRUdpServer: socket");
    }
    if (fd == &fd_) port_ = ntohs(a.sin_port);
  }
  // Started last, once both sockets and the port are set, because Serve uses them without a lock.
  thread_ = std::thread([this] { Serve(); });
}

SSRUdpServer::~SSRUdpServer() {
  stop_ = true;
  // Join before closing: the thread may still be polling fd_, and a closed number could be reused
  // by another socket. The wait for an idle thread is about one 50 ms poll.
  thread_.join();
  ::close(fd_);
  ::close(other_fd_);
}

void SSRUdpServer::Serve() {
  const SrvCipher c = SrvPickCipher(cfg_);
  // One object serves all clients, with an empty IV, because the datagram methods are const and
  // keep nothing between calls.
  const ProtocolServer proto(ProtocolServerConfig{cfg_.protocol, c.key, cfg_.protocol_param, SrvOverhead(cfg_)}, {});
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fl = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    Bytes plain(buf.begin(), buf.begin() + n);
    if (c.stream) {
      Bytes dst(plain.size());
      Result<std::span<uint8_t>> u = transport::shadowsocks::shadowstream::Unpack(dst, plain, *c.stream->Method());
      if (!u.ok()) {
        SrvNote(seen_, "udp cipher: " + u.error().Message(), true);
        continue;
      }
      plain.assign(u->begin(), u->end());
    }
    Result<Bytes> payload = proto.DatagramFromClient(plain);
    if (!payload.ok()) {
      SrvNote(seen_, "udp protocol: " + payload.error().Message(), true);
      continue;
    }
    const transport::socks5::Addr target = transport::socks5::SplitAddr(*payload);
    if (target.Empty()) {
      SrvNote(seen_, "udp address", true);
      continue;
    }
    SrvNote(seen_, target.String(), false);
    // Builds address, lead and the client's bytes after the target address, then applies protocol
    // and cipher in the reverse order of receiving.
    const auto send = [&](int fd, std::span<const uint8_t> addr, std::string_view lead, bool with_payload = true) {
      Bytes reply(addr.begin(), addr.end());
      reply.insert(reply.end(), lead.begin(), lead.end());
      if (with_payload) reply.insert(reply.end(), payload->begin() + static_cast<ptrdiff_t>(target.Size()), payload->end());
      Bytes wire = proto.DatagramToClient(reply);
      if (c.stream) {
        Bytes packed(wire.size() + 64);
        Result<std::span<uint8_t>> pk = transport::shadowsocks::shadowstream::Pack(packed, wire, *c.stream->Method());
        wire.assign(pk->begin(), pk->end());
      }
      ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    };
    switch (reply_) {
      case Reply::kEcho:
        send(fd_, target.Bytes(), "re:");
        break;
      case Reply::kSpoofFirst:
        // The stray reply goes out first, so a client that does not check the sender would see
        // "spoof:" before the real answer.
        send(other_fd_, target.Bytes(), "spoof:");
        send(fd_, target.Bytes(), "re:");
        break;
      case Reply::kDomain:
        send(fd_, transport::socks5::AddrFromHostPort("example.com", 53).Bytes(), "re:");
        break;
      case Reply::kShortAddr:
        // Even an IPv4 address takes 7 bytes (type, 4, port), so 5 cut it short. The payload is
        // left out because its bytes would fill the gap.
        send(fd_, target.Bytes().first(std::min<size_t>(target.Size(), 5)), "", false);
        break;
    }
  }
}

}  // namespace core::test::ssr
