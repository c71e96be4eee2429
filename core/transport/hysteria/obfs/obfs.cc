#include "core/transport/hysteria/obfs/obfs.h"

// The plain SHA-256 functions: their state can be copied, so the key is
// hashed once and every datagram only adds its salt (the generic digest
// interface cost about twice as much per datagram).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/common/utils/fastrand.h"

namespace core::transport::hysteria::obfs {

// SHA-256 with the key already absorbed.
struct KeyedHash {
  SHA256_CTX state;
};

namespace {

std::array<uint8_t, XPlusObfuscator::kKeyLen> Keystream(const KeyedHash& keyed, const uint8_t* salt) {
  SHA256_CTX c = keyed.state;
  std::array<uint8_t, XPlusObfuscator::kKeyLen> k{};
  SHA256_Update(&c, salt, XPlusObfuscator::kSaltLen);
  SHA256_Final(k.data(), &c);
  return k;
}

// out[i] = in[i] ^ k[i % 32], a word at a time. in and out may be the same
// bytes, or out may lie before in (in place, shifted forward).
void Xor(const uint8_t* in, size_t n, const std::array<uint8_t, XPlusObfuscator::kKeyLen>& k, uint8_t* out) {
  uint64_t kw[4];
  std::memcpy(kw, k.data(), sizeof(kw));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, in + i, 32);
    w[0] ^= kw[0];
    w[1] ^= kw[1];
    w[2] ^= kw[2];
    w[3] ^= kw[3];
    std::memcpy(out + i, w, 32);
  }
  for (; i < n; i++) out[i] = in[i] ^ k[i % XPlusObfuscator::kKeyLen];
}

}  // namespace

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen) return 0;
  size_t n = in.size() - kSaltLen;
  if (out.size() < n) return 0;
  auto k = Keystream(*keyed_, in.data());
  Xor(in.data() + kSaltLen, n, k, out.data());
  return n;
}

std::span<uint8_t> XPlusObfuscator::DeobfuscateInPlace(std::span<uint8_t> datagram) const {
  if (datagram.size() <= kSaltLen) return {};
  auto k = Keystream(*keyed_, datagram.data());
  std::span<uint8_t> clear = datagram.subspan(kSaltLen);
  Xor(clear.data(), clear.size(), k, clear.data());
  return clear;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;  // callers size out; never write past it
  uint8_t salt[kSaltLen];
  core::utils::FastRandRead(salt);
  auto k = Keystream(*keyed_, salt);
  Xor(in.data(), in.size(), k, out.data() + kSaltLen);
  std::memcpy(out.data(), salt, kSaltLen);
  return in.size() + kSaltLen;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  size_t n = std::min(in.size(), out.size());
  std::memmove(out.data(), in.data(), n);
  return n;
}

XPlusObfuscator::XPlusObfuscator(std::vector<uint8_t> key) : Key(std::move(key)) {
  auto keyed = std::make_shared<KeyedHash>();
  SHA256_Init(&keyed->state);
  SHA256_Update(&keyed->state, Key.data(), Key.size());
  keyed_ = std::move(keyed);
}

std::shared_ptr<XPlusObfuscator> NewXPlusObfuscator(std::vector<uint8_t> key) {
  return std::make_shared<XPlusObfuscator>(std::move(key));
}

std::shared_ptr<DummyObfuscator> NewDummyObfuscator() { return std::make_shared<DummyObfuscator>(); }

}  // namespace core::transport::hysteria::obfs
