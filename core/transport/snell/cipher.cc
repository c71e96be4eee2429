/*
 * Derives a session key from the pre-shared key and a salt, and builds an AEAD with it. Encrypter
 * has snellKDF fill 32 bytes and hands the first keySize_ of them to the stored constructor;
 * Decrypter does the same with the salt it is given.
 */
#include <sodium.h>

#include <stdexcept>

#include "core/transport/snell/snell.h"

namespace core::transport::snell {

namespace {

constexpr unsigned long long kKDFPasses = 3;
constexpr size_t kKDFMemory = 8 * 1024;

void InitSodium() {
  // The static runs sodium_init once, even under concurrent first calls. A result of 1 means
  // already initialised, so only a negative one is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Error snellKDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t, 32> out) {
  InitSodium();
  // crypto_pwhash takes the salt without a length and reads exactly this many bytes.
  if (salt.size() != crypto_pwhash_SALTBYTES) return Error::New("snell: salt must be 16 bytes");
  // One lane is what libsodium's Argon2id always uses.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()), psk.size(), salt.data(),
                    kKDFPasses, kKDFMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error::New("snell: key derivation failed");
  }
  return Error();
}

Result<shadowaead::AEADPtr> snellCipher::Encrypter(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 32> key{};
  Error err = snellKDF(psk_, salt, key);
  if (err) return err;
  // Argon2's output depends on the requested length, so a 16-byte key must be cut from the 32
  // bytes, not derived at 16.
  shadowaead::AEADPtr aead = makeAEAD_(std::span(key).first(keySize_));
  sodium_memzero(key.data(), key.size());
  return aead;
}

Result<shadowaead::AEADPtr> snellCipher::Decrypter(std::span<const uint8_t> salt) const { return Encrypter(salt); }

shadowaead::CipherPtr NewChacha20Poly1305(std::span<const uint8_t> psk) {
  return std::make_shared<snellCipher>(psk, 32, &shadowaead::NewChacha20Poly1305);
}

shadowaead::CipherPtr NewAES128GCM(std::span<const uint8_t> psk) {
  return std::make_shared<snellCipher>(psk, 16, &shadowaead::NewAESGCM);
}

shadowaead::CipherPtr CipherFor(std::span<const uint8_t> psk, int version) {
  return version == Version1 ? NewChacha20Poly1305(psk) : NewAES128GCM(psk);
}

}  // namespace core::transport::snell
