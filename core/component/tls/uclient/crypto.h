// TLS 1.3 crypto pieces on OpenSSL's primitives: ephemeral key shares, the
// transcript hash, HKDF with TLS labels (RFC 8446 section 7.1) and the
// per-direction AEAD with sequence-number nonces (section 5.3).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "core/common/error.h"

namespace core::tls::uclient {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One ephemeral key pair of the ClientHello's key_share.
struct KeyShareKey {
  uint16_t Group = 0;
  EvpPkeyPtr Key;
  std::vector<uint8_t> Public;  // as sent: 32 bytes for x25519, 04||X||Y for NIST curves
};

// A fresh key pair for x25519, secp256r1, secp384r1 or secp521r1.
Result<KeyShareKey> GenerateKeyShare(uint16_t group);
// An x25519 key pair from a given private key (tests, known-answer vectors).
Result<KeyShareKey> X25519KeyFromPrivate(std::span<const uint8_t> priv);
// The raw private scalar of an x25519 key.
std::vector<uint8_t> X25519PrivateBytes(const KeyShareKey& k);
// ECDH with the peer's share; fails on a malformed or invalid point and on
// an all-zero x25519 result.
Result<std::vector<uint8_t>> KeyShareSecret(const KeyShareKey& k, std::span<const uint8_t> peer);

// Cipher suites the engine negotiates.
struct SuiteInfo {
  uint16_t Id;
  const EVP_MD* (*Md)();
  const EVP_CIPHER* (*Cipher)();
  size_t KeyLen;
};
const SuiteInfo* TLS13Suite(uint16_t id);

// HKDF-Extract(salt, ikm); an empty salt or ikm means HashLen zero bytes.
std::vector<uint8_t> HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
std::vector<uint8_t> HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                     std::span<const uint8_t> context, size_t length);
// Derive-Secret(secret, label, transcript_hash).
std::vector<uint8_t> DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                  std::span<const uint8_t> transcript_hash);
std::vector<uint8_t> HmacSum(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HashOf(const EVP_MD* md, std::span<const uint8_t> data);

// Running hash of the handshake messages. Messages added before the hash
// is chosen are kept and hashed once SetHash is called.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void SetHash(const EVP_MD* md);
  void Add(std::span<const uint8_t> msg);
  // The hash of everything added so far (the running state continues).
  std::vector<uint8_t> Sum() const;
  // Replaces the transcript by message_hash(Hash(CH1)) for a HelloRetryRequest.
  void ResetForRetry();
  const EVP_MD* Md() const { return md_; }

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  std::vector<uint8_t> pending_;
};

// One direction's record protection: the traffic key and IV, and the
// sequence number. Seal and Open work in place and do not allocate.
class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Installs keys derived from a traffic secret and resets the sequence number.
  void SetTrafficSecret(const SuiteInfo& suite, std::span<const uint8_t> secret);
  bool Active() const { return active_; }
  const std::vector<uint8_t>& Secret() const { return secret_; }
  const SuiteInfo* Suite() const { return suite_; }

  static constexpr size_t kTagLen = 16;
  // Encrypts data in place and writes the 16-byte tag to tag; aad is the record header.
  bool Seal(std::span<const uint8_t> aad, std::span<uint8_t> data, uint8_t* tag);
  // Decrypts data (ciphertext without the tag) in place; false when the tag fails.
  bool Open(std::span<const uint8_t> aad, std::span<uint8_t> data, const uint8_t* tag);

 private:
  bool Nonce(uint8_t out[12]);
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  const SuiteInfo* suite_ = nullptr;
  std::vector<uint8_t> secret_;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
  bool active_ = false;
  bool exhausted_ = false;
};

}  // namespace core::tls::uclient
