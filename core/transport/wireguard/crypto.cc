/*
 * Wraps OpenSSL for BLAKE2s and libsodium for X25519, the AEADs, random bytes and wiping. Hash,
 * Mac and Hmac feed their input through a context made per call, and Kdf chains Hmac calls to
 * stretch one secret into several. Seal and Open build their nonce from a message counter, while
 * XSeal and XOpen take a full nonce from the caller. The state kept between calls is the fetched
 * algorithm handles and the libsodium start-up, each set up on first use.
 */
#include "core/transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace core::transport::wireguard {
namespace {

// Fetching is costly, so the handle is looked up once and kept for the life of the process.
// Initialisation of a local static is thread-safe, and if the lambda throws, the next call tries
// again.
const EVP_MD* Blake2s() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) throw std::runtime_error("BLAKE2S-256 is not available");
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) throw std::runtime_error("BLAKE2SMAC is not available");
    return m;
  }();
  return mac;
}

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  }
};
void EnsureSodium() { static SodiumInit init; }

// Lays the counter out little-endian after 4 zero bytes: counter 0x0102 gives nonce[4] = 2,
// nonce[5] = 1 and zeros elsewhere. Distinct counters therefore give distinct nonces.
void NonceOf(uint64_t counter, unsigned char nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

}  // namespace

void Wipe(std::span<uint8_t> p) { sodium_memzero(p.data(), p.size()); }

// An empty span counts as zero.
bool IsZero(Bytes p) { return sodium_is_zero(p.data(), p.size()) == 1; }

// The sizes must be compared first, because sodium_memcmp reads a.size() bytes from both sides.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

HashValue Hash(std::initializer_list<Bytes> parts) {
  HashValue out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, Blake2s(), nullptr) != 1) throw std::bad_alloc();
  // Parts are fed without separators, so {"ab", "c"} and {"a", "bc"} hash alike; callers need
  // parts of fixed or otherwise known length.
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

MacValue Mac(Bytes key, Bytes data) {
  MacValue out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  if (ctx == nullptr) throw std::bad_alloc();
  // BLAKE2s mixes the output length into its state, so asking for 16 bytes is not the same as
  // cutting a 32-byte MAC short. The parameter holds a pointer to size, which must live until
  // EVP_MAC_init returns.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != kMacSize) {
    EVP_MAC_CTX_free(ctx);
    throw std::runtime_error("BLAKE2s MAC failed");
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

HashValue Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // Block size 64; keys here are never longer than one hash.
  std::array<uint8_t, 64> pad{};
  // Standard HMAC would hash a key longer than the block; here it is refused. Shorter keys are
  // padded with zeros by the initialiser of pad.
  if (key.size() > pad.size()) throw std::invalid_argument("HMAC key too long");
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& b : pad) b ^= 0x36;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  HashValue inner{};
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, Blake2s(), nullptr);
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &n);
  // pad already holds key ^ 0x36, so one XOR with 0x36 ^ 0x5c (0x6a) turns it into key ^ 0x5c
  // without going back to the key.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  HashValue out{};
  EVP_DigestInit_ex(ctx, Blake2s(), nullptr);
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  EVP_DigestUpdate(ctx, inner.data(), inner.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  Wipe(pad);
  Wipe(inner);
  return out;
}

void Kdf(const HashValue& key, Bytes input, std::span<HashValue> out) {
  HashValue prk = Hmac(key, {input});
  HashValue prev{};
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    // Each output depends on the one before: the first is Hmac(prk, 1), the second Hmac(prk,
    // first, 2), the third Hmac(prk, second, 3). Asking for fewer outputs gives a prefix of the
    // same series.
    prev = i == 0 ? Hmac(prk, {Bytes(&counter, 1)}) : Hmac(prk, {prev, Bytes(&counter, 1)});
    out[i] = prev;
  }
  Wipe(prk);
  Wipe(prev);
}

Key NewPrivateKey() {
  Key k{};
  RandomBytes(k);
  // Clamping for X25519: the low three bits are cleared, the top bit is cleared and the next one
  // set. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& private_key) {
  EnsureSodium();
  Key out{};
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
  return out;
}

bool SharedSecret(Key& out, const Key& private_key, const Key& public_key) {
  EnsureSodium();
  return crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) == 0;
}

// A counter must not be used twice with the same key, since a repeated nonce breaks
// ChaCha20-Poly1305. The tag follows the ciphertext in out.
void Seal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plain, Bytes ad) {
  unsigned char nonce[12];
  NonceOf(counter, nonce);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool Open(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad) {
  // Anything shorter than a tag cannot be a sealed message, and sealed.size() - kTagSize would
  // wrap around.
  if (sealed.size() < kTagSize) return false;
  unsigned char nonce[12];
  NonceOf(counter, nonce);
  unsigned long long n = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void XSeal(std::span<uint8_t> out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce, Bytes plain,
           Bytes ad) {
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XOpen(std::span<uint8_t> out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce, Bytes sealed,
           Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace core::transport::wireguard
