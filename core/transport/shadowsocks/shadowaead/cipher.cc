// The AEAD primitives and method objects: AES-GCM and ChaCha20-Poly1305 from
// OpenSSL, XChaCha20-Poly1305 from libsodium (OpenSSL has no such AEAD).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::transport::shadowsocks::shadowaead {

// The header's earlier extern declarations give these constants external linkage, which a
// namespace-scope const lacks by default. PacketConn needs that, because it takes ErrShortPacket
// as a reference template argument.
const Error ErrShortPacket = Error::New("short packet");
const Error ErrZeroChunk = Error::New("zero chunk");
const Error ErrShortBuffer = Error::New("short buffer");
const Error ErrOpen = Error::New("cipher: message authentication failed");

Error KeySizeError(size_t size) { return Error::New(fmt::format("key size error: need {} bytes", size)); }

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-GCM or ChaCha20-Poly1305 (12-byte nonce). One context per use (seal or
// open), keyed on first use; each chunk only sets the nonce.
class EvpAEAD final : public AEAD {
 public:
  // The key must be at most 32 bytes and of the length the cipher expects, as the copy takes
  // key.size() bytes without checking.
  EvpAEAD(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : cipher_(cipher), key_len_(key.size()) {
    std::memcpy(key_.data(), key.data(), key.size());
  }
  // The key stays in the object until here because either context may be keyed as late as its
  // first use. OPENSSL_cleanse is used because a plain memset before destruction could be
  // optimised away.
  ~EvpAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t NonceSize() const override { return 12; }

  // Passing only the nonce to the init call keeps the key schedule that Ctx set up. The ciphertext
  // fills out[0, n) and the tag follows at out + n, so n = 0 yields the 16-byte tag alone.
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    EVP_CIPHER_CTX* ctx = Ctx(seal_, 1);
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1;
    if (n > 0) ok = ok && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) == 1;
    if (!ok) throw std::runtime_error("AEAD seal failed");
  }

  // The caller must ensure n >= 16, or m wraps around. Plaintext is written to out before the tag
  // is checked, so after a false result the contents of out must be discarded.
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    EVP_CIPHER_CTX* ctx = Ctx(open_, 0);
    const size_t m = n - kTagSize;
    // The tag is read before the ciphertext is overwritten in place.
    uint8_t tag[kTagSize];
    std::memcpy(tag, in + m, kTagSize);
    int len = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    if (m > 0 && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(m)) != 1) return false;
    // The expected tag has to be set before the final call, since that is the call that compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
    return EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  }

 private:
  // Keys the context on first use and returns the same one afterwards. The nonce is left null here
  // because Seal and Open set it each time; its length is the default 12 bytes for both cipher
  // families.
  EVP_CIPHER_CTX* Ctx(CtxPtr& c, int enc) {
    if (!c) {
      c.reset(EVP_CIPHER_CTX_new());
      if (!c || EVP_CipherInit_ex(c.get(), cipher_, nullptr, key_.data(), nullptr, enc) != 1) {
        throw std::runtime_error("AEAD key setup failed");
      }
    }
    return c.get();
  }

  const EVP_CIPHER* cipher_;
  std::array<uint8_t, 32> key_{};
  size_t key_len_;
  // Separate contexts, since a context is set up for either encryption or decryption. An object
  // used one way never allocates the other.
  CtxPtr seal_, open_;
};

struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
// A function-local static is constructed once even with concurrent callers. If the constructor
// throws, the next call tries again.
void EnsureSodium() { static SodiumInit once; }

class XChachaAEAD final : public AEAD {
 public:
  explicit XChachaAEAD(std::span<const uint8_t> key) {
    EnsureSodium();
    // Copies a fixed 32 bytes whatever key.size() says, so the key must be at least that long.
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~XChachaAEAD() override { sodium_memzero(key_.data(), key_.size()); }

  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }

  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    // libsodium wants non-null message pointers even for empty input.
    static const uint8_t kNone = 0;
    // The detached form takes a separate tag pointer; out + n gives the same ciphertext-then-tag
    // layout as EvpAEAD.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, n ? in : &kNone, n, nullptr, 0,
                                                        nullptr, nonce, key_.data());
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) override {
    const size_t m = n - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, in + m, kTagSize);
    // Used when only a tag arrives (n = 16, m = 0). It is not const because it also serves as the
    // output pointer, though nothing is written for a zero length.
    static uint8_t none = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(m ? out : &none, nullptr, m ? in : &none, m, tag,
                                                               nullptr, 0, nonce, key_.data()) == 0;
  }

 private:
  std::array<uint8_t, 32> key_{};
};

using MakeAEAD = std::function<AEADPtr(std::span<const uint8_t> key)>;

// The method object of the five methods: a subkey per salt.
class MetaCipher final : public Cipher {
 public:
  // The key is copied, so the caller's span need not outlive the constructor.
  MetaCipher(std::span<const uint8_t> psk, MakeAEAD make) : psk_(psk.begin(), psk.end()), make_(std::move(make)) {}
  size_t KeySize() const override { return psk_.size(); }
  // The salt is as long as the key, with a floor of 16: keys of 16, 24 and 32 bytes give salts of
  // 16, 24 and 32. The 32-byte salt arrays in Writer, ChunkDecoder and Conn::Write rely on that
  // upper limit.
  size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }
  Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }

 private:
  // Both directions derive the same way, so the receiver gets the sender's subkey from the salt it
  // reads. The subkey is as long as the master key: a 16-byte key uses the first 16 bytes of the
  // array.
  Result<AEADPtr> Make(std::span<const uint8_t> salt) const {
    std::array<uint8_t, 32> subkey{};
    auto key = std::span(subkey).first(psk_.size());
    DeriveSubkey(psk_, salt, key);
    AEADPtr a = make_(key);
    // The AEAD made above holds its own copy of the key, so the local one can be wiped now.
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return a;
  }

  std::vector<uint8_t> psk_;
  MakeAEAD make_;
};

// Fetched once and kept for the life of the process, which spares a provider lookup for each salt.
// A failed fetch leaves null, and DeriveSubkey then throws.
const EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

// HKDF extracts from psk and salt, then expands to out.size() bytes. SHA-1 gives 20 bytes a block,
// so a 32-byte subkey takes two blocks, cut from 40 bytes to 32. The const_casts are there because
// the parameter constructors take non-const pointers.
void DeriveSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  static constexpr char kInfo[] = "ss-subkey";
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(const_cast<EVP_KDF*>(Hkdf()));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(psk.data()), psk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof(kInfo) - 1),
      OSSL_PARAM_construct_end(),
  };
  // A null context skips the derivation, and freeing null does nothing, so success and failure
  // share one cleanup path.
  const bool ok = kctx && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) throw std::runtime_error("HKDF-SHA1 failed");
}

AEADPtr NewAESGCM(std::span<const uint8_t> key) {
  // Any length other than 16 or 24 selects AES-256, so the caller must have checked the length;
  // AESGCM below reports a bad one as an error instead.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  return std::make_unique<EvpAEAD>(c, key);
}
AEADPtr NewChacha20Poly1305(std::span<const uint8_t> key) {
  return std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), key);
}
AEADPtr NewXChacha20Poly1305(std::span<const uint8_t> key) { return std::make_unique<XChachaAEAD>(key); }

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  const EVP_CIPHER* c = nullptr;
  switch (psk.size()) {
    case 16: c = EVP_aes_128_gcm(); break;
    case 24: c = EVP_aes_192_gcm(); break;
    case 32: c = EVP_aes_256_gcm(); break;
    default: return Error::New(fmt::format("crypto/aes: invalid key size {}", psk.size()));
  }
  // The lambda captures the chosen cipher by value. Subkeys have the master key's length, so the
  // choice made here fits each of them.
  return CipherPtr(std::make_shared<MetaCipher>(psk, [c](std::span<const uint8_t> key) -> AEADPtr {
    return std::make_unique<EvpAEAD>(c, key);
  }));
}

Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<MetaCipher>(psk, [](std::span<const uint8_t> key) -> AEADPtr {
    return std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), key);
  }));
}

Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  // Rejecting other lengths here also guarantees the 32 bytes that XChachaAEAD copies from each
  // subkey.
  if (psk.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<MetaCipher>(
      psk, [](std::span<const uint8_t> key) -> AEADPtr { return std::make_unique<XChachaAEAD>(key); }));
}

}  // namespace core::transport::shadowsocks::shadowaead
