/*
 * Seals a 16-byte token into the 32-byte session ID of a ClientHello that is already built. The
 * X25519 secret and the first part of the client random give the key, the rest of the random is
 * the nonce, and the hello itself is the additional data. SealClientHello runs the other functions
 * in that order and returns the key and cipher so that the caller can check the server's answer
 * with them. Apart from the hello it edits, the only lasting state is the OpenSSL algorithm
 * objects, fetched once per process.
 */
#include "core/component/tls/reality/session_id.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace core::tls::reality {

const Error ErrNilAuthKey = Error::New("nil auth_key");
const Error ErrRealityAuthFailed = Error::New("REALITY authentication failed");

std::array<uint8_t, 16> SessionIdPlaintext(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  // Writes all eight time bytes big-endian: 1704067200 is 0x65920080, giving 00 00 00 00 65 92 00
  // 80.
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(unix_seconds >> (56 - 8 * i));
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  // Must follow the loop, as it overwrites the top three time bytes. The example becomes 01 08 02
  // 00 65 92 00 80, and times below 2^40 seconds lose nothing.
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  return p;
}

Result<AuthKey> DeriveAuthKey(std::span<const uint8_t> shared_secret, std::span<const uint8_t> client_random) {
  // The salt below reads exactly 20 bytes through a raw pointer, so a shorter span has to be
  // refused first.
  if (client_random.size() < 20) return Error::New("reality: client random too short");
  // Fetched once: OpenSSL's lookup by name costs more than the derivation.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  // The static keeps a failed fetch as well, so each later call would also end here.
  if (!kdf) return Error::New("reality: HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  char info[] = "REALITY";
  // These entries hold pointers, not copies, so digest, info and both spans must outlive the
  // derivation. Length 0 lets OpenSSL measure the digest name; 7 leaves the terminating zero out
  // of info.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(client_random.data()), 20),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 7),
      OSSL_PARAM_construct_end(),
  };
  AuthKey key{};
  if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1)
    return Error::New("reality: HKDF derivation failed");
  return key;
}

// The order of the caller's list counts, not that of the tables. For {0x1234, 0xC02C} the first is
// skipped and the second gives AES-256-GCM; for {0x009C, 0x1301} the search ends at 0x009C, which
// is known but not in kAESGCM, and gives ChaCha20-Poly1305.
AEADKind ChooseAEAD(std::span<const uint16_t> cipher_suites) {
  static constexpr uint16_t kKnown[] = {0xCCA8, 0xCCA9, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xC027, 0xC013, 0xC023,
                                        0xC009, 0xC014, 0xC00A, 0x009C, 0x009D, 0x003C, 0x002F, 0x0035, 0xC012,
                                        0x000A, 0x0005, 0xC011, 0xC007, 0x1301, 0x1303, 0x1302};
  static constexpr uint16_t kAESGCM[] = {0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030};
  for (uint16_t s : cipher_suites) {
    if (std::find(std::begin(kKnown), std::end(kKnown), s) == std::end(kKnown)) continue;  // GREASE, unknown
    bool gcm = std::find(std::begin(kAESGCM), std::end(kAESGCM), s) != std::end(kAESGCM);
    return gcm ? AEADKind::kAES256GCM : AEADKind::kChaCha20Poly1305;
  }
  return AEADKind::kChaCha20Poly1305;
}

std::string_view AEADName(AEADKind kind) {
  return kind == AEADKind::kAES256GCM ? "AES-256-GCM" : "ChaCha20-Poly1305";
}

Result<std::array<uint8_t, 32>> Seal(AEADKind kind, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  // The fixed sizes make the output 16 bytes of ciphertext plus a 16-byte tag, exactly
  // kSessionIdLen.
  if (key.size() != 32 || nonce.size() != 12 || plaintext.size() != 16) return Error::New("reality: bad seal input");
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* cipher = kind == AEADKind::kAES256GCM ? aes : chacha;
  if (!cipher) return Error::New("reality: AEAD unavailable");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<uint8_t, 32> out{};
  int n = 0;
  // The order matters: cipher, nonce length, key and nonce, additional data, plaintext, and the
  // tag only after the final call. The final call adds no bytes for these ciphers, so it can share
  // the tag's position in out.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), 16) == 1 && n == 16 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + 16, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 16) == 1;
  if (!ok) return Error::New("reality: seal failed");
  return out;
}

// Edits state in place. An error after the zeroing step leaves the session ID zeroed in Raw, so
// such a state should not go on to the handshake.
Result<SealedHello> SealClientHello(uclient::HandshakeState& state, const RealityConfig& config,
                                    uint64_t unix_seconds) {
  std::vector<uint8_t>& raw = state.Hello.Raw;
  // Needs at least 39 + 32 = 71 bytes and a length byte of 32 at index 38; otherwise the fixed
  // offset would overwrite other fields.
  if (raw.size() < kSessionIdOffset + kSessionIdLen || raw[kSessionIdOffset - 1] != kSessionIdLen)
    return Error::New("reality: the ClientHello has no 32-byte session ID");
  // Has to happen before sealing because raw is passed as the additional data, and the server can
  // rebuild that input only with a known value in this field.
  std::fill_n(raw.begin() + kSessionIdOffset, kSessionIdLen, 0);
  std::array<uint8_t, 16> plain = SessionIdPlaintext(unix_seconds, config.ShortID);

  Result<std::vector<uint8_t>> shared = state.X25519SharedSecret(config.PublicKey);
  // Whatever the cause, a missing secret is reported as this one error.
  if (!shared.ok()) return ErrNilAuthKey;
  // The 32 random bytes are split without overlap: 0 to 19 salt the key, 20 to 31 are the nonce.
  const std::array<uint8_t, 32>& random = state.Hello.Random;
  Result<AuthKey> key = DeriveAuthKey(*shared, random);
  if (!key.ok()) return key.error();

  SealedHello out;
  out.auth_key = *key;
  out.aead = ChooseAEAD(state.Hello.CipherSuites);
  // The additional data is the message with the session ID still zero.
  auto sealed = Seal(out.aead, out.auth_key, std::span(random).subspan(20, 12), plain, raw);
  if (!sealed.ok()) return sealed.error();
  // The sealed ID has the same length as the old one, so no length field in the message changes.
  std::copy(sealed->begin(), sealed->end(), raw.begin() + kSessionIdOffset);
  // Keeps the parsed field equal to the raw bytes, since a TLS 1.3 client compares the session ID
  // echoed by the server with the one it sent.
  state.Hello.SessionId.assign(sealed->begin(), sealed->end());
  return out;
}

}  // namespace core::tls::reality
