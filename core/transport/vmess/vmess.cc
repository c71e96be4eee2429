/*
 * Implements the VMess wire format: key derivation, request and response headers in AEAD and
 * legacy form, and the chunked body. A client encodes a RequestHeader and seals it under the key
 * from CmdKey; the reader opens the auth ID, the sealed length and the header, in that order, and
 * decodes the result. Both ends then build a ChunkSealer and a ChunkOpener from the header's
 * security, options, body key and IV, with ResponseBodyKey giving the values for the way back.
 * Sealer and opener keep running state, so chunks must be opened in the order they were sealed.
 */
#include "core/transport/vmess/vmess.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace core::transport::vmess {

const Error ErrUnknownSecurity = Error::New("vmess: unknown security type");
const Error ErrAuthFailed = Error::New("vmess: message authentication failed");
const Error ErrBadResponseHeader = Error::New("vmess: unexpected response header");
const Error ErrBadRequestHeader = Error::New("vmess: invalid request header");

namespace {

const Error ErrBadChunkSize = Error::New("vmess: bad chunk size");

// These strings are hashed into the keys and nonces. Changing one byte gives different keys, and
// the peer can no longer open what is sent.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kKDFBase = "VMess AEAD KDF";
constexpr std::string_view kAuthIDKey = "AES Auth ID Encryption";
constexpr std::string_view kHeaderLenKey = "VMess Header AEAD Key_Length";
constexpr std::string_view kHeaderLenIV = "VMess Header AEAD Nonce_Length";
constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
constexpr std::string_view kHeaderIV = "VMess Header AEAD Nonce";
constexpr std::string_view kRespLenKey = "AEAD Resp Header Len Key";
constexpr std::string_view kRespLenIV = "AEAD Resp Header Len IV";
constexpr std::string_view kRespKey = "AEAD Resp Header Key";
constexpr std::string_view kRespIV = "AEAD Resp Header IV";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// For failures of the crypto library itself, which throw. Bad input from the peer is reported
// through an optional, a bool or a Result instead.
void Must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  const bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, a.data(), a.size()) == 1 && EVP_DigestUpdate(c, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(c, out.data(), &n) == 1;
  // Freed before Must can throw, so a failure does not leak the context. Freeing null is allowed.
  EVP_MD_CTX_free(c);
  Must(ok, "sha256");
  return out;
}

Key16 Md5(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Key16 out{};
  unsigned n = 0;
  const bool ok = c && EVP_DigestInit_ex(c, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, a.data(), a.size()) == 1 && EVP_DigestUpdate(c, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(c, out.data(), &n) == 1;
  EVP_MD_CTX_free(c);
  Must(ok, "md5");
  return out;
}

// The hash of nesting level `level` over the concatenation of parts: level
// -1 is SHA-256, level i an HMAC keyed by the i-th key over level i-1 (block
// 64 bytes, as SHA-256's).
std::array<uint8_t, 32> Nested(std::span<const std::string_view> keys, int level, std::span<const uint8_t> a,
                               std::span<const uint8_t> b = {}) {
  // Each level hashes twice through the level below, so the work doubles per level: level 1 costs
  // 4 SHA-256 runs and level 3 costs 16, as long as no key exceeds 64 bytes.
  if (level < 0) return Sha256(a, b);
  std::array<uint8_t, 64> k{};
  std::span<const uint8_t> key = Bytes(keys[static_cast<size_t>(level)]);
  // HMAC's rule for long keys: hash them first, with the hash this level is built on. Shorter keys
  // are padded with the zeros already in k.
  if (key.size() > 64) {
    const auto h = Nested(keys, level - 1, key);
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, 64> pad{};
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  std::vector<uint8_t> msg(pad.begin(), pad.end());
  msg.insert(msg.end(), a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  const auto inner = Nested(keys, level - 1, msg);
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  return Nested(keys, level - 1, pad, inner);
}

// Bitwise CRC-32 with the reflected polynomial. The term 0u - (c & 1) is all ones when the low bit
// is set and zero otherwise, so it selects the polynomial without a branch. Empty input gives 0.
uint32_t Crc32(std::span<const uint8_t> p) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : p) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Big-endian, as are the other Put and U helpers: 0x1234 is stored as 0x12, 0x34.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The bytes are widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// as an int would run into the sign bit.
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

CipherCtx NewCtx(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, int enc) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  Must(c && EVP_CipherInit_ex(c.get(), cipher, nullptr, key, iv, enc) == 1, "cipher init");
  // With padding on, decrypting a single ECB block would hold that block back until the final
  // call, and OpenAuthIDWithKey, which makes no final call, would get no output.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

// One AES-128-GCM seal or open with additional data (the header pieces).
std::vector<uint8_t> GcmSeal(const Key16& key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                             std::span<const uint8_t> in) {
  // The nonce must have 12 bytes, GCM's default length; its size is not checked here.
  CipherCtx c = NewCtx(EVP_aes_128_gcm(), key.data(), nonce.data(), 1);
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0;
  // An update with a null output buffer feeds additional data: it is covered by the tag but not
  // encrypted.
  bool ok = ad.empty() || EVP_CipherUpdate(c.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  ok = ok && (in.empty() || EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) == 1);
  // GCM writes no bytes in the final call, so the 16 bytes after the ciphertext stay free for the
  // tag fetched next.
  ok = ok && EVP_CipherFinal_ex(c.get(), out.data() + in.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size()) == 1;
  Must(ok, "gcm seal");
  return out;
}

std::optional<std::vector<uint8_t>> GcmOpen(const Key16& key, std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> ad, std::span<const uint8_t> in) {
  // Anything shorter than a tag cannot be valid, and the subtraction below would wrap around.
  if (in.size() < 16) return std::nullopt;
  CipherCtx c = NewCtx(EVP_aes_128_gcm(), key.data(), nonce.data(), 0);
  const size_t m = in.size() - 16;
  std::vector<uint8_t> out(m);
  uint8_t tag[16];
  std::memcpy(tag, in.data() + m, 16);
  int len = 0;
  if (!ad.empty() && EVP_CipherUpdate(c.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return std::nullopt;
  }
  if (m > 0 && EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(m)) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return std::nullopt;
  // The final call compares the tag, so out is returned only after the whole message has been
  // authenticated.
  if (EVP_CipherFinal_ex(c.get(), out.data() + m, &len) != 1) return std::nullopt;
  return out;
}

// Cuts the KDF's 32 bytes down to the 12 that a GCM nonce takes.
std::array<uint8_t, 12> First12(const std::array<uint8_t, 32>& a) {
  std::array<uint8_t, 12> out{};
  std::memcpy(out.data(), a.data(), 12);
  return out;
}

// The 16-byte key widened for ChaCha20-Poly1305: MD5(key) | MD5(MD5(key)).
std::array<uint8_t, 32> ChachaKey(const Key16& key) {
  std::array<uint8_t, 32> out{};
  const Key16 a = Md5(key);
  const Key16 b = Md5(a);
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

// Keccak-f[1600] for SHAKE128 (OpenSSL 3.0 squeezes an XOF only once).
void KeccakF(uint64_t st[25]) {
  static constexpr uint64_t kRC[24] = {
      0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
      0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
      0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
      0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
      0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
      0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
  static constexpr int kRot[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
  static constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
  uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      // Index (i + 4) % 5 is the column to the left, written so that it does not go negative for i
      // = 0.
      const uint64_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Moves 24 lanes along one cycle: t carries the lane to be placed while bc[0] saves the one it
    // replaces. Lane 0 is not on the cycle and stays where it is.
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      bc[0] = st[j];
      st[j] = std::rotl(t, kRot[i]);
      t = bc[0];
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because its last two lanes are mixed with its first lanes, which
      // have been overwritten by then.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= kRC[round];
  }
}

bool IsAEAD(Security s) { return s == Security::kAES128GCM || s == Security::kChacha20Poly1305; }

}  // namespace

static_assert(std::endian::native == std::endian::little, "the SHAKE lanes are read little-endian");

// On x86 the choice is made at run time from the CPU's AES support. On 64-bit ARM it is fixed at
// build time by the compiler's crypto feature macro.
Security AutoSecurity() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("aes")) return Security::kAES128GCM;
  return Security::kChacha20Poly1305;
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRYPTO)
  return Security::kAES128GCM;
#else
  return Security::kChacha20Poly1305;
#endif
}

// Names must match exactly, in lower case. "auto" is resolved here to a concrete cipher, which
// matters because DecodeRequestHeader refuses kAuto on the wire. An empty or unknown name is an
// error.
Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto") return AutoSecurity();
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  if (name == "aes-128-cfb") return Security::kAES128CFB;
  if (name == "aes-128-gcm") return Security::kAES128GCM;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  return ErrUnknownSecurity;
}

// The multiplication wraps modulo 2^32 by design. Empty input returns the starting value
// 2166136261.
uint32_t Fnv1a32(std::span<const uint8_t> p) {
  uint32_t h = 2166136261u;
  for (uint8_t b : p) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// The path becomes a chain of HMAC keys with kKDFBase innermost, and key is the message. A path of
// one label gives two keys and so starts Nested at level 1. The order of the labels matters:
// swapping two gives another result.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(kKDFBase);
  keys.insert(keys.end(), path.begin(), path.end());
  return Nested(keys, static_cast<int>(keys.size()) - 1, key);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  const auto k = KDF(key, path);
  Key16 out{};
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

Key16 CmdKey(const Key16& id) { return Md5(id, Bytes(kCmdKeySalt)); }

// Each ID is the hash of the one before it, so the list for a smaller count is a prefix of the
// list for a larger one. A count of zero or less gives an empty list.
std::vector<Key16> AlterIDs(const Key16& id, int count) {
  std::vector<Key16> out;
  Key16 prev = id;
  for (int i = 0; i < count; ++i) {
    Key16 next = Md5(prev, Bytes("16167dc8-16b6-4e6d-b8bb-65dd68113a81"));
    while (next == prev) next = Md5(next, Bytes("533eff8a-4113-4b10-b5ce-0f5d76b98cd2"));
    out.push_back(next);
    prev = next;
  }
  return out;
}

// The 16 bytes are the time in 8, random in 4 and a CRC-32 of those 12 in the last 4, encrypted as
// one AES block. The random part makes two requests within the same second differ.
Key16 CreateAuthID(const Key16& cmdKey, int64_t unix_seconds, std::span<const uint8_t, 4> rand) {
  Key16 plain{};
  PutU64(plain.data(), static_cast<uint64_t>(unix_seconds));
  std::memcpy(plain.data() + 8, rand.data(), 4);
  PutU32(plain.data() + 12, Crc32(std::span<const uint8_t>(plain).first(12)));
  const Key16 key = KDF16(cmdKey, {kAuthIDKey});
  CipherCtx c = NewCtx(EVP_aes_128_ecb(), key.data(), nullptr, 1);
  Key16 out{};
  int len = 0;
  Must(EVP_CipherUpdate(c.get(), out.data(), &len, plain.data(), 16) == 1, "aes ecb");
  return out;
}

// Lets a caller derive the key once per user and then try many auth IDs with OpenAuthIDWithKey,
// without repeating the nested hashing.
Key16 AuthIDKey(const Key16& cmdKey) { return KDF16(cmdKey, {kAuthIDKey}); }

std::optional<int64_t> OpenAuthID(const Key16& cmdKey, const Key16& authID) {
  return OpenAuthIDWithKey(AuthIDKey(cmdKey), authID);
}

std::optional<int64_t> OpenAuthIDWithKey(const Key16& key, const Key16& authID) {
  CipherCtx c = NewCtx(EVP_aes_128_ecb(), key.data(), nullptr, 0);
  Key16 plain{};
  int len = 0;
  Must(EVP_CipherUpdate(c.get(), plain.data(), &len, authID.data(), 16) == 1, "aes ecb");
  // A wrong key decrypts to noise, so the checksum is what tells whether the ID belongs to this
  // user; noise passes by chance about once in 2^32. Whether the time is recent is left to the
  // caller.
  if (U32(plain.data() + 12) != Crc32(std::span<const uint8_t>(plain).first(12))) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[static_cast<size_t>(i)];
  return static_cast<int64_t>(t);
}

Destination Destination::FromHostPort(std::string_view host, uint16_t port) {
  Destination d;
  d.Port = port;
  const IPAddr ip = IPAddr::ParseOrUnset(host);
  if (ip.IsValid() && ip.Unmap().Is4()) {
    d.Atyp = kAtypIPv4;
    const auto b = ip.Unmap().As4();
    d.Addr.assign(b.begin(), b.end());
  } else if (ip.IsValid()) {
    d.Atyp = kAtypIPv6;
    d.Addr.assign(ip.Bytes().begin(), ip.Bytes().end());
  } else {
    d.Atyp = kAtypDomainName;
    // Keeps at most 255 bytes, because EncodeRequestHeader writes the length of a domain into a
    // single byte.
    d.Addr.assign(host.begin(), host.begin() + static_cast<ptrdiff_t>(std::min<size_t>(host.size(), 255)));
  }
  return d;
}

Destination Destination::FromAddr(const net::Addr& addr) {
  // A domain address passes through the same parsing, so one whose host is really an IP literal
  // ends up with an IP type.
  if (addr.IsDomain()) return FromHostPort(addr.Host(), addr.Port());
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  return FromHostPort(ap.Addr().Unmap().String(), ap.Port());
}

net::Addr Destination::ToAddr(std::string network) const {
  if (Atyp == kAtypDomainName) return net::Addr::Domain(std::move(network), std::string(Addr.begin(), Addr.end()), Port);
  return net::Addr(std::move(network), AddrPort(IPAddr::FromBytes(Addr.data(), Addr.size()), Port));
}

// The fixed part takes 38 bytes, followed by port, address type, address, padding and a 4-byte
// checksum. The padding length shares a byte with the security type and gets the upper 4 bits, so
// padding must not exceed 15 bytes. A mux request carries no destination at all.
std::vector<uint8_t> EncodeRequestHeader(const RequestHeader& h, std::span<const uint8_t> padding) {
  std::vector<uint8_t> out;
  out.reserve(41 + 1 + h.Dst.Addr.size() + padding.size() + 4);
  out.push_back(kVersion);
  out.insert(out.end(), h.BodyIV.begin(), h.BodyIV.end());
  out.insert(out.end(), h.BodyKey.begin(), h.BodyKey.end());
  out.push_back(h.ResponseHeader);
  out.push_back(h.Option);
  out.push_back(static_cast<uint8_t>(padding.size() << 4 | static_cast<uint8_t>(h.Sec)));
  out.push_back(0);
  out.push_back(h.Command);
  if (h.Command != kCommandMux) {
    out.push_back(static_cast<uint8_t>(h.Dst.Port >> 8));
    out.push_back(static_cast<uint8_t>(h.Dst.Port));
    out.push_back(h.Dst.Atyp);
    if (h.Dst.Atyp == kAtypDomainName) out.push_back(static_cast<uint8_t>(h.Dst.Addr.size()));
    out.insert(out.end(), h.Dst.Addr.begin(), h.Dst.Addr.end());
  }
  out.insert(out.end(), padding.begin(), padding.end());
  // The checksum covers everything before it, padding included, so it has to be computed last.
  const uint32_t sum = Fnv1a32(out);
  out.resize(out.size() + 4);
  PutU32(out.data() + out.size() - 4, sum);
  return out;
}

Result<RequestHeader> DecodeRequestHeader(std::span<const uint8_t> p) {
  // 38 fixed bytes plus the 4-byte checksum is the shortest possible header, that of a mux request
  // without padding. The fixed offsets below rely on this check.
  if (p.size() < 42) return ErrBadRequestHeader;
  if (U32(p.data() + p.size() - 4) != Fnv1a32(p.first(p.size() - 4))) return ErrBadRequestHeader;
  if (p[0] != kVersion) return ErrBadRequestHeader;
  RequestHeader h;
  std::memcpy(h.BodyIV.data(), p.data() + 1, 16);
  std::memcpy(h.BodyKey.data(), p.data() + 17, 16);
  h.ResponseHeader = p[33];
  h.Option = p[34];
  const size_t pad = p[35] >> 4;
  h.Sec = static_cast<Security>(p[35] & 0x0F);
  if (h.Sec < Security::kAES128CFB || h.Sec > Security::kZero || h.Sec == Security::kAuto) return ErrBadRequestHeader;
  h.Command = p[37];
  size_t off = 38;
  const size_t end = p.size() - 4;
  if (h.Command == kCommandTCP || h.Command == kCommandUDP) {
    if (end < off + 3) return ErrBadRequestHeader;
    h.Dst.Port = U16(p.data() + off);
    h.Dst.Atyp = p[off + 2];
    off += 3;
    size_t n = 0;
    if (h.Dst.Atyp == kAtypIPv4) {
      n = 4;
    } else if (h.Dst.Atyp == kAtypIPv6) {
      n = 16;
    } else if (h.Dst.Atyp == kAtypDomainName && off < end) {
      // A domain is preceded by its length byte. The condition above made sure that this byte lies
      // before the checksum.
      n = p[off++];
    } else {
      return ErrBadRequestHeader;
    }
    if (end < off + n) return ErrBadRequestHeader;
    h.Dst.Addr.assign(p.begin() + static_cast<ptrdiff_t>(off), p.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  } else if (h.Command != kCommandMux) {
    return ErrBadRequestHeader;
  }
  // The parts must fill the header exactly, so bytes left over or missing between address and
  // checksum are refused.
  if (off + pad != end) return ErrBadRequestHeader;
  return h;
}

Result<size_t> RequestHeaderNeed(std::span<const uint8_t> p) {
  constexpr size_t kFixed = 38;  // version .. command
  if (p.size() < kFixed) return kFixed;
  if (p[0] != kVersion) return ErrBadRequestHeader;
  const size_t tail = static_cast<size_t>(p[35] >> 4) + 4;  // padding, checksum
  const uint8_t cmd = p[37];
  if (cmd == kCommandMux) return kFixed + tail;
  if (cmd != kCommandTCP && cmd != kCommandUDP) return ErrBadRequestHeader;
  if (p.size() < kFixed + 3) return kFixed + 3;  // port, address type
  switch (p[kFixed + 2]) {
    case kAtypIPv4:
      return kFixed + 3 + 4 + tail;
    case kAtypIPv6:
      return kFixed + 3 + 16 + tail;
    case kAtypDomainName:
      if (p.size() < kFixed + 4) return kFixed + 4;
      return kFixed + 4 + size_t{p[kFixed + 3]} + tail;
    default:
      return ErrBadRequestHeader;
  }
}

// The layout is auth ID (16), sealed length (18), nonce (8) and sealed header (n + 16), so a
// 57-byte header gives 115 bytes. The header's size must fit in 16 bits.
std::vector<uint8_t> SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> header, int64_t unix_seconds,
                                    std::span<const uint8_t, 4> authRand, std::span<const uint8_t, 8> nonce) {
  const Key16 authID = CreateAuthID(cmdKey, unix_seconds, authRand);
  // Views over raw bytes with explicit lengths, so zero bytes count as part of the KDF path. They
  // point into authID and nonce, which have to outlive the calls below.
  const std::string_view aid(reinterpret_cast<const char*>(authID.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  uint8_t len[2];
  PutU16(len, static_cast<uint16_t>(header.size()));
  const std::vector<uint8_t> sealed_len = GcmSeal(KDF16(cmdKey, {kHeaderLenKey, aid, cn}),
                                                  First12(KDF(cmdKey, {kHeaderLenIV, aid, cn})), authID, len);
  const std::vector<uint8_t> sealed =
      GcmSeal(KDF16(cmdKey, {kHeaderKey, aid, cn}), First12(KDF(cmdKey, {kHeaderIV, aid, cn})), authID, header);
  std::vector<uint8_t> out;
  out.reserve(16 + sealed_len.size() + 8 + sealed.size());
  out.insert(out.end(), authID.begin(), authID.end());
  out.insert(out.end(), sealed_len.begin(), sealed_len.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const Key16& authID, std::span<const uint8_t> sealedLen,
                                      std::span<const uint8_t, 8> nonce) {
  const std::string_view aid(reinterpret_cast<const char*>(authID.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  // Length and header use different labels, so they never share a key and nonce pair. The auth ID
  // goes in as additional data, which ties both pieces to it.
  auto len = GcmOpen(KDF16(cmdKey, {kHeaderLenKey, aid, cn}), First12(KDF(cmdKey, {kHeaderLenIV, aid, cn})), authID,
                     sealedLen);
  if (!len || len->size() != 2) return ErrAuthFailed;
  return U16(len->data());
}

Result<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmdKey, const Key16& authID,
                                            std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed) {
  const std::string_view aid(reinterpret_cast<const char*>(authID.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  auto h = GcmOpen(KDF16(cmdKey, {kHeaderKey, aid, cn}), First12(KDF(cmdKey, {kHeaderIV, aid, cn})), authID, sealed);
  if (!h) return ErrAuthFailed;
  return std::move(*h);
}

namespace {

// The legacy header's IV: MD5 of the time (big-endian 64) four times.
Key16 LegacyHeaderIV(int64_t unix_seconds) {
  uint8_t ts4[32];
  PutU64(ts4, static_cast<uint64_t>(unix_seconds));
  for (int i = 1; i < 4; ++i) std::memcpy(ts4 + 8 * i, ts4, 8);
  return Md5(ts4);
}

}  // namespace

// Hashes the time as 8 big-endian bytes under the user's ID. The time itself is not sent, so a
// receiver has to try candidate seconds until the hash matches.
Key16 LegacyAuthHash(const Key16& id, int64_t unix_seconds) {
  uint8_t ts[8];
  PutU64(ts, static_cast<uint64_t>(unix_seconds));
  Key16 out{};
  unsigned n = 0;
  Must(HMAC(EVP_md5(), id.data(), 16, ts, 8, out.data(), &n) != nullptr, "hmac md5");
  return out;
}

std::vector<uint8_t> SealLegacyHeader(const Key16& authID, const Key16& cmdKey, std::span<const uint8_t> header,
                                      int64_t unix_seconds) {
  std::vector<uint8_t> out(16 + header.size());
  const Key16 hash = LegacyAuthHash(authID, unix_seconds);
  std::memcpy(out.data(), hash.data(), 16);
  std::memcpy(out.data() + 16, header.data(), header.size());
  // Encrypts the header alone; the 16 hash bytes in front stay as they are, so that the reader can
  // look them up first.
  CFBStream(cmdKey, LegacyHeaderIV(unix_seconds), true).Apply(out.data() + 16, header.size());
  return out;
}

// The decrypting counterpart of SealLegacyHeader. The time must be the very second whose hash
// matched, because the IV is derived from it.
std::unique_ptr<CFBStream> LegacyHeaderStream(const Key16& cmdKey, int64_t unix_seconds) {
  return std::make_unique<CFBStream>(cmdKey, LegacyHeaderIV(unix_seconds), false);
}

std::vector<uint8_t> SealLegacyResponseHeader(CFBStream& respStream, uint8_t v) {
  std::vector<uint8_t> out = {v, 0, 0, 0};
  // Encrypts in place and moves respStream on by 4 bytes. Body data that follows on the same CFB
  // stream must continue with this object rather than a new one.
  respStream.Apply(out.data(), out.size());
  return out;
}

// Called once for the key and once for the IV, each derived from its request counterpart, so both
// ends can compute them and nothing has to be sent.
Key16 ResponseBodyKey(const Key16& requestKey, bool aead) {
  if (!aead) return Md5(requestKey);
  const auto h = Sha256(requestKey);
  Key16 out{};
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

// Gives 38 bytes: the length sealed into 2 + 16, then the 4-byte head sealed into 4 + 16. Keys
// come from respKey and nonces from respIV. The byte v repeats the request's ResponseHeader, so
// that the client can match the answer to its request.
std::vector<uint8_t> SealAEADResponseHeader(const Key16& respKey, const Key16& respIV, uint8_t v) {
  const uint8_t head[4] = {v, 0, 0, 0};
  uint8_t len[2];
  PutU16(len, sizeof(head));
  std::vector<uint8_t> out = GcmSeal(KDF16(respKey, {kRespLenKey}), First12(KDF(respIV, {kRespLenIV})), {}, len);
  const std::vector<uint8_t> body = GcmSeal(KDF16(respKey, {kRespKey}), First12(KDF(respIV, {kRespIV})), {}, head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> sealed) {
  auto len = GcmOpen(KDF16(respKey, {kRespLenKey}), First12(KDF(respIV, {kRespLenIV})), {}, sealed);
  // The tag failing and a plaintext of another size than 2 give the same error.
  if (!len || len->size() != 2) return ErrBadResponseHeader;
  return U16(len->data());
}

Result<std::vector<uint8_t>> OpenAEADResponseHeader(const Key16& respKey, const Key16& respIV,
                                                    std::span<const uint8_t> sealed) {
  auto h = GcmOpen(KDF16(respKey, {kRespKey}), First12(KDF(respIV, {kRespIV})), {}, sealed);
  if (!h) return ErrBadResponseHeader;
  return std::move(*h);
}

ChunkAEAD::ChunkAEAD(Security sec, const Key16& key, const Key16& iv) {
  // Next overwrites the first two of these bytes with the chunk number, so bytes 2 to 11 are what
  // remains of the IV.
  std::memcpy(nonce_.data(), iv.data(), 12);
  if (sec == Security::kChacha20Poly1305) {
    const auto k = ChachaKey(key);
    // The key is set here once and the nonce per chunk, which saves repeating the key setup. Seal
    // and Open step the same counter, so one object should serve a single direction.
    seal_ = NewCtx(EVP_chacha20_poly1305(), k.data(), nullptr, 1);
    open_ = NewCtx(EVP_chacha20_poly1305(), k.data(), nullptr, 0);
  } else {
    seal_ = NewCtx(EVP_aes_128_gcm(), key.data(), nullptr, 1);
    open_ = NewCtx(EVP_aes_128_gcm(), key.data(), nullptr, 0);
  }
}

void ChunkAEAD::Next() {
  // The number is written before it is raised, so the first chunk uses 0. Both ends count for
  // themselves, and a skipped or repeated call makes every later tag fail.
  PutU16(nonce_.data(), count_);
  ++count_;
}

// Writes n + 16 bytes to out: the ciphertext, then the tag.
void ChunkAEAD::Seal(const uint8_t* in, size_t n, uint8_t* out) {
  Next();
  EVP_CIPHER_CTX* c = seal_.get();
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce_.data(), 1) == 1;
  ok = ok && (n == 0 || EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) == 1);
  ok = ok && EVP_CipherFinal_ex(c, out + n, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
  Must(ok, "aead seal");
}

// Expects n to be at least 16, or m would wrap around; the callers check this. in and out may be
// the same buffer. On failure out can already hold unverified bytes, which must not be used.
bool ChunkAEAD::Open(const uint8_t* in, size_t n, uint8_t* out) {
  Next();
  EVP_CIPHER_CTX* c = open_.get();
  const size_t m = n - 16;
  uint8_t tag[16];
  std::memcpy(tag, in + m, 16);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce_.data(), 0) != 1) return false;
  if (m > 0 && EVP_CipherUpdate(c, out, &len, in, static_cast<int>(m)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  return EVP_CipherFinal_ex(c, out + m, &len) == 1;
}

Shake::Shake(const Key16& iv) {
  uint8_t block[168] = {};
  std::memcpy(block, iv.data(), 16);
  block[16] ^= 0x1F;  // SHAKE's domain bits and the first padding bit
  block[167] ^= 0x80;
  // Loads the single padded block into the first 21 lanes, 168 bytes. The permutation is left to
  // Next.
  for (int i = 0; i < 21; ++i) {
    uint64_t lane;
    std::memcpy(&lane, block + 8 * i, 8);
    st_[i] ^= lane;
  }
}

uint16_t Shake::Next() {
  // 168 is even: a 2-byte read never straddles two blocks.
  if (off_ == block_.size()) {
    // Each permutation yields the next 168 bytes, enough for 84 values.
    KeccakF(st_);
    std::memcpy(block_.data(), st_, block_.size());
    off_ = 0;
  }
  const uint16_t v = U16(block_.data() + off_);
  off_ += 2;
  return v;
}

CFBStream::CFBStream(const Key16& key, const Key16& iv, bool encrypt)
    : ctx_(NewCtx(EVP_aes_128_cfb128(), key.data(), iv.data(), encrypt ? 1 : 0)) {}

void CFBStream::Apply(uint8_t* p, size_t n) {
  int len = 0;
  while (n > 0) {
    // The length parameter is an int, so large buffers go in steps of at most 2^30 bytes. The
    // cipher keeps its position between calls, so how the data is split does not change the
    // result.
    const int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
    Must(EVP_CipherUpdate(ctx_.get(), p, &len, p, step) == 1, "aes cfb");
    p += step;
    n -= static_cast<size_t>(step);
  }
}

namespace {

// Padding lengths are drawn from the SHAKE stream, which exists only with chunk masking, so both
// options are required. A stream body without encryption is not padded.
bool UsesPadding(const BodyParams& p) {
  if (!(p.Option & kOptionGlobalPadding) || !(p.Option & kOptionChunkMasking)) return false;
  return !(p.Sec == Security::kNone && !p.Packet);
}

// The bytes a chunk adds to its payload: a 16-byte AEAD tag, a 4-byte FNV checksum for CFB, or
// nothing.
size_t TagSize(Security s) {
  if (IsAEAD(s)) return 16;
  if (s == Security::kAES128CFB) return 4;
  return 0;
}

}  // namespace

ChunkSealer::ChunkSealer(const BodyParams& p, std::unique_ptr<CFBStream> cfb)
    : sec_(p.Sec),
      raw_(!(p.Option & kOptionChunkStream)),
      tag_(TagSize(p.Sec)),
      mask_(p.Option & kOptionChunkMasking),
      padding_(UsesPadding(p)) {
  // Without the chunk option the body is passed through as it is, so no mask or cipher is set up.
  if (raw_) return;
  if (mask_) shake_.emplace(p.IV);
  if (IsAEAD(sec_)) {
    aead_.emplace(sec_, p.Key, p.IV);
    // The length gets a key of its own. Its nonces run in step with the payload's, so under a
    // shared key the same key and nonce would encrypt two messages.
    if (p.Option & kOptionAuthenticatedLength) len_aead_.emplace(sec_, KDF16(p.Key, {"auth_len"}), p.IV);
  }
  // A stream passed in has already processed a header and is continued. Without one, a new stream
  // starts from the body key and IV.
  if (sec_ == Security::kAES128CFB) cfb_ = cfb ? std::move(cfb) : std::make_unique<CFBStream>(p.Key, p.IV, true);
}

// out must have room for ChunkSealer::MaxSealed(p.size()) bytes. With AES-GCM, 100 payload bytes
// and 10 of padding make a total of 126: with a 2-byte size 128 bytes are written, with an 18-byte
// authenticated length 144.
size_t ChunkSealer::Seal(std::span<const uint8_t> p, uint8_t* out) {
  if (raw_) {
    std::memcpy(out, p.data(), p.size());
    return p.size();
  }
  // The padding length must be drawn before the size mask, because the opener takes both from the
  // same SHAKE stream in that order.
  const size_t pad = padding_ ? shake_->Next() % 64 : 0;
  const size_t total = p.size() + tag_ + pad;
  size_t off = 2;
  if (len_aead_) {
    uint8_t len[2];
    // An authenticated length leaves out the payload's tag, so the 126 of the example is sent as
    // 110. len_aead_ exists just for AEAD ciphers, so total is at least 16.
    PutU16(len, static_cast<uint16_t>(total - 16));
    len_aead_->Seal(len, 2, out);
    off = 18;
  } else {
    uint16_t v = static_cast<uint16_t>(total);
    if (mask_) v ^= shake_->Next();
    PutU16(out, v);
  }
  uint8_t* body = out + off;
  if (aead_) {
    aead_->Seal(p.data(), p.size(), body);
  } else if (sec_ == Security::kAES128CFB) {
    // The checksum is taken over the plaintext and stands in front of it; the CFB pass at the end
    // encrypts both.
    PutU32(body, Fnv1a32(p));
    std::memcpy(body + 4, p.data(), p.size());
  } else {
    std::memcpy(body, p.data(), p.size());
  }
  if (pad > 0) Must(RAND_bytes(body + p.size() + tag_, static_cast<int>(pad)) == 1, "random");
  const size_t n = off + total;
  // CFB runs over the whole chunk, size and padding included, as one continuous stream.
  if (cfb_) cfb_->Apply(out, n);
  return n;
}

ChunkOpener::ChunkOpener(const BodyParams& p, std::unique_ptr<CFBStream> cfb)
    : sec_(p.Sec),
      raw_(!(p.Option & kOptionChunkStream)),
      tag_(TagSize(p.Sec)),
      size_len_(2),
      mask_(p.Option & kOptionChunkMasking),
      padding_(UsesPadding(p)) {
  if (raw_) return;
  if (mask_) shake_.emplace(p.IV);
  if (IsAEAD(sec_)) {
    aead_.emplace(sec_, p.Key, p.IV);
    if (p.Option & kOptionAuthenticatedLength) {
      len_aead_.emplace(sec_, KDF16(p.Key, {"auth_len"}), p.IV);
      size_len_ = 18;
    }
  }
  if (sec_ == Security::kAES128CFB) cfb_ = cfb ? std::move(cfb) : std::make_unique<CFBStream>(p.Key, p.IV, false);
  // Starts with the size field; after that, need_ holds how many bytes the next step has to see.
  need_ = size_len_;
}

// in holds all bytes not yet consumed, and fresh tells how many at its end are new. The caller
// must drop out.used bytes from the front and pass the rest again, with the changes made to it in
// place.
ChunkOpener::Out ChunkOpener::Next(std::span<uint8_t> in, size_t fresh) {
  Out out;
  // Errors are final: after one, the counters and streams may be out of step with the sender.
  if (err_) {
    out.err = err_;
    return out;
  }
  // Only new bytes are decrypted, since a second pass would garble them. With 100 bytes of which
  // 90 are fresh, decryption starts at offset 10.
  if (cfb_ && fresh > 0) cfb_->Apply(in.data() + in.size() - fresh, fresh);
  if (raw_) {
    out.used = in.size();
    out.payload = in;
    out.chunk = !in.empty();
    return out;
  }
  size_t off = 0;
  // Reading a size moves the SHAKE stream and the length counter on, so it must happen once per
  // chunk. have_size_ remembers that across calls while the body is still arriving.
  if (!have_size_) {
    if (in.size() < size_len_) {
      need_ = size_len_;
      return out;
    }
    pad_ = padding_ ? shake_->Next() % 64 : 0;
    if (len_aead_) {
      uint8_t len[2];
      if (!len_aead_->Open(in.data(), 18, len)) {
        err_ = out.err = ErrAuthFailed;
        return out;
      }
      size_ = size_t{U16(len)} + 16;
    } else {
      uint16_t v = U16(in.data());
      if (mask_) v ^= shake_->Next();
      size_ = v;
    }
    // Checked before any body arrives, so that a bad size cannot make the caller buffer without
    // limit or make the subtractions below wrap.
    if (size_ < tag_ + pad_ || size_ > kMaxChunkSize) {
      err_ = out.err = ErrBadChunkSize;
      return out;
    }
    have_size_ = true;
    off = size_len_;
  }
  // The size field counts as used even though the body is incomplete. If 50 bytes of a 128-byte
  // chunk arrive, 2 are used, 48 stay with the caller and need_ becomes 126.
  if (in.size() - off < size_) {
    need_ = size_;
    out.used = off;
    return out;
  }
  uint8_t* body = in.data() + off;
  const size_t sealed = size_ - pad_;
  out.used = off + size_;
  out.chunk = true;
  // Prepares for the next chunk before the body is opened, so that each of the returns below
  // leaves the state ready.
  have_size_ = false;
  need_ = size_len_;
  // Nothing but tag and padding means an empty payload, which marks the end of the body.
  if (sealed == tag_) {
    out.eof = true;
    return out;
  }
  if (aead_) {
    if (!aead_->Open(body, sealed, body)) {
      err_ = out.err = ErrAuthFailed;
      return out;
    }
    // Decrypted in place: the payload points into the caller's buffer and must be used or copied
    // before those bytes are dropped.
    out.payload = {body, sealed - 16};
  } else if (sec_ == Security::kAES128CFB) {
    out.payload = {body + 4, sealed - 4};
    if (U32(body) != Fnv1a32(out.payload)) {
      err_ = out.err = ErrAuthFailed;
      // Clears the view set above, so that a payload with a wrong checksum does not reach the
      // caller.
      out.payload = {};
      return out;
    }
  } else {
    out.payload = {body, sealed};
  }
  return out;
}

}  // namespace core::transport::vmess
