// TLS 1.2 pieces of the client on OpenSSL's primitives: the suites the
// engine negotiates, the PRF (RFC 5246 section 5), per-direction record
// protection (AES-GCM and ChaCha20-Poly1305 AEAD, AES-CBC with HMAC in
// MAC-then-encrypt or encrypt-then-MAC order), the TLS 1.2 Certificate
// message and the ServerKeyExchange signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/common/error.h"
#include "core/component/tls/uclient/certs.h"

namespace core::tls::uclient {

enum class Protection { kGCM, kChaCha20Poly1305, kCBC };

// A TLS 1.2 suite the engine can complete: ECDHE key exchange signed by an
// RSA or ECDSA certificate, or RSA key exchange.
struct SuiteInfo12 {
  uint16_t Id;
  bool ECDSA;                     // the certificate key: ECDSA, else RSA
  bool RSAKex;                    // RSA key exchange (no ServerKeyExchange)
  Protection Kind;
  const EVP_MD* (*Prf)();         // PRF and Finished hash
  const EVP_CIPHER* (*Cipher)();
  size_t KeyLen;
  size_t FixedIVLen;              // 4 for GCM, 12 for ChaCha20, 0 for CBC
  const EVP_MD* (*Mac)();         // CBC only
  size_t MacLen;                  // CBC only
};
// Null for suites the engine cannot complete (DHE, DSS, RC4, 3DES, the
// SHA-384 CBC ones, AES256-SHA256 and every TLS 1.3 suite).
const SuiteInfo12* TLS12Suite(uint16_t id);

// P_hash(secret, label + seed) of the given length.
std::vector<uint8_t> Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length);

// The largest TLS 1.2 ciphertext fragment (RFC 5246 section 6.2.3).
constexpr size_t kMaxCiphertext12 = 16384 + 2048;

// One direction's TLS 1.2 record protection with its sequence number.
// Every failure to open a record looks the same to the caller, whatever
// was wrong (padding, MAC or tag), and CBC records take the same time to
// check whatever their padding: there is no padding oracle.
class RecordCipher12 {
 public:
  RecordCipher12(const SuiteInfo12& suite, std::span<const uint8_t> key, std::span<const uint8_t> fixed_iv,
                 std::span<const uint8_t> mac_key, bool encrypt_then_mac);
  ~RecordCipher12();
  RecordCipher12(const RecordCipher12&) = delete;
  RecordCipher12& operator=(const RecordCipher12&) = delete;

  // Appends one protected record (header included) carrying plain.
  bool Seal(uint8_t type, std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  // Opens the payload of a record in place; header is its 5-byte header.
  // Returns the plaintext (inside payload) or nullopt.
  std::optional<std::span<uint8_t>> Open(std::span<const uint8_t> header, std::span<uint8_t> payload);

 private:
  bool NextSeq(uint8_t out[8]);
  // HMAC over sequence number, type, version, length and data.
  void Mac(const uint8_t seq[8], uint8_t type, const uint8_t ver[2], size_t len, std::span<const uint8_t> data,
           uint8_t* out);
  std::optional<std::span<uint8_t>> OpenAEAD(std::span<const uint8_t> header, std::span<uint8_t> payload,
                                             const uint8_t seq[8]);
  std::optional<std::span<uint8_t>> OpenCBC(std::span<const uint8_t> header, std::span<uint8_t> payload,
                                            const uint8_t seq[8]);

  const SuiteInfo12& suite_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_MD_CTX* dummy_ = nullptr;  // extra hash work that evens out CBC timing
  uint8_t iv_[12] = {};
  bool etm_ = false;
  uint64_t seq_ = 0;
  bool exhausted_ = false;
};

// Defined in certs.cc beside their TLS 1.3 counterparts.

// Parses the body of a TLS 1.2 Certificate message: a non-empty list of DER
// certificates, leaf first.
Result<CertChain> ParseCertificateMsg12(std::span<const uint8_t> body, uint8_t& alert);

// Checks the ServerKeyExchange signature over client_random, server_random
// and the ECDHE parameters: the scheme must have been offered and fit the
// leaf's key and the suite's certificate type.
Error VerifyServerKeyExchange(X509* leaf, bool ecdsa_suite, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> signed_data, const std::vector<uint16_t>& offered);

}  // namespace core::tls::uclient
