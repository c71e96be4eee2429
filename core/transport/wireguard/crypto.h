// The primitives of the WireGuard handshake and transport: BLAKE2s (hash,
// keyed 16-byte MAC, HMAC and the HKDF-like key derivation over it), X25519,
// ChaCha20-Poly1305 with a 64-bit counter nonce and XChaCha20-Poly1305 for
// cookies. Every function is stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace core::transport::wireguard {

constexpr size_t kKeySize = 32;
constexpr size_t kHashSize = 32;
constexpr size_t kMacSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kCookieNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using HashValue = std::array<uint8_t, kHashSize>;
using MacValue = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Overwrites memory in a way the compiler cannot drop.
void Wipe(std::span<uint8_t> p);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(std::span<uint8_t>(a));
}
bool IsZero(Bytes p);
// Constant-time comparison of equal-length byte strings.
bool Equal(Bytes a, Bytes b);
void RandomBytes(std::span<uint8_t> out);

// BLAKE2s-256 of the concatenated parts.
HashValue Hash(std::initializer_list<Bytes> parts);
// BLAKE2s keyed with key (1 to 32 bytes), 16-byte output.
MacValue Mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256 of the concatenated parts.
HashValue Hmac(Bytes key, std::initializer_list<Bytes> parts);
// The key derivation: n (1 to 3) outputs from chaining key and input.
void Kdf(const HashValue& key, Bytes input, std::span<HashValue> out);

// A fresh random private key (clamped).
Key NewPrivateKey();
Key PublicKey(const Key& private_key);
// X25519; false when the result is all zeros (a low-order point).
bool SharedSecret(Key& out, const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 with the nonce 4 zero bytes and counter (little-endian).
// out holds plain.size() + kTagSize bytes; out may be plain itself.
void Seal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plain, Bytes ad);
// out holds sealed.size() - kTagSize bytes (may be sealed itself); false when
// the tag does not match.
bool Open(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad);
void XSeal(std::span<uint8_t> out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce, Bytes plain,
           Bytes ad);
bool XOpen(std::span<uint8_t> out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce, Bytes sealed,
           Bytes ad);

}  // namespace core::transport::wireguard
