// Key streams: AES-CTR and AES-CFB from OpenSSL; the three ChaCha20 forms
// from libsodium (OpenSSL lacks the 64-bit-nonce form and XChaCha20); RC4
// from OpenSSL's low-level call, because OpenSSL 3 keeps its EVP form in the
// legacy provider.
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace core::transport::shadowsocks::shadowstream {

// Unpack returns this when a datagram is shorter than the IV. The header also names it as a
// template argument of PacketConn, and its extern declaration there gives this const object the
// external linkage that needs.
const Error ErrShortPacket = Error::New("short packet");

// size is the length the method wants, not the length the caller gave.
Error KeySizeError(size_t size) { return Error::New(fmt::format("key size error: need {} bytes", size)); }

namespace {
// Views the opaque bytes of an RC4 object as OpenSSL's struct. The assert stops the build if a
// platform's RC4_KEY is larger than the 1032 bytes kept in the header or needs stricter alignment
// than its alignas(8).
RC4_KEY* Rc4State(std::array<uint8_t, 2 * 4 + 256 * 4>& state) {
  static_assert(sizeof(RC4_KEY) <= 2 * 4 + 256 * 4 && alignof(RC4_KEY) <= 8, "RC4 state does not fit");
  return reinterpret_cast<RC4_KEY*>(state.data());
}
}  // namespace

// The low-level RC4 calls are deprecated in OpenSSL 3 (in favour of the
// legacy provider's EVP cipher); they are still exported and are the same code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
RC4::RC4(std::span<const uint8_t> key) {
  // Only the first 256 bytes of a longer key count, which also keeps the length within int.
  RC4_set_key(Rc4State(state_), static_cast<int>(std::min<size_t>(key.size(), 256)), key.data());
}

void RC4::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  // A zero-length call touches neither pointer, so the null data() of an empty vector is accepted.
  if (n > 0) ::RC4(Rc4State(state_), n, src, dst);
}
#pragma GCC diagnostic pop

namespace {

// RAND_bytes reports success only with 1. Any other result becomes an error, so no IV is used from
// a buffer that was not filled.
Error RandomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error::New("secure random source failed");
  return Error();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class EvpStream final : public Stream {
 public:
  // OpenSSL takes bare pointers and reads as many key and IV bytes as the cipher defines, so the
  // spans must already have those lengths: AesMode picks the cipher from the key size, and callers
  // pass IVSize() bytes of IV. If setup throws, ctx_ is already built and frees the context.
  EvpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv, int enc)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv.data(), enc) != 1) {
      throw std::runtime_error("stream cipher setup failed");
    }
  }
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      // EVP_CipherUpdate takes an int length, so larger inputs go through in steps of 1 GiB. CTR
      // and CFB128 put out exactly as many bytes as they take in, which is why dst moves by m and
      // no final call follows.
      const int m = static_cast<int>(std::min<size_t>(n, 1 << 30));
      int len = 0;
      if (EVP_CipherUpdate(ctx_.get(), dst, &len, src, m) != 1) throw std::runtime_error("stream cipher failed");
      dst += m;
      src += m;
      n -= m;
    }
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// Null for any other key length; the factories below turn that into their error before a cipher
// object exists.
const EVP_CIPHER* AesMode(size_t key_len, bool ctr) {
  switch (key_len) {
    case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
    case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
    case 32: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// Holds no stream position itself: each call makes a new EvpStream, so connections can share one
// object. mode_ points to OpenSSL's static method table and is not owned.
class AesCipher final : public Cipher {
 public:
  AesCipher(std::span<const uint8_t> key, const EVP_CIPHER* mode, bool cfb)
      : key_(key.begin(), key.end()), mode_(mode), cfb_(cfb) {}
  StreamPtr Decrypter(std::span<const uint8_t> iv) const override {
    // CFB feeds the ciphertext back into the key stream, so decryption must know which side is
    // ciphertext and needs enc = 0. CTR produces the same key stream both ways, so it runs as
    // encryption in each direction.
    return std::make_unique<EvpStream>(mode_, key_, iv, cfb_ ? 0 : 1);
  }
  StreamPtr Encrypter(std::span<const uint8_t> iv) const override {
    return std::make_unique<EvpStream>(mode_, key_, iv, 1);
  }
  size_t IVSize() const override { return 16; }

 private:
  std::vector<uint8_t> key_;
  const EVP_CIPHER* mode_;
  bool cfb_;
};

struct SodiumInit {
  SodiumInit() {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
// The function-local static runs the setup once even when several threads arrive together. If the
// constructor throws, the next call tries again.
void EnsureSodium() { static SodiumInit once; }

// The three ChaCha20 forms as libsodium's xor-at-block-counter functions; a
// call that starts inside a 64-byte block finishes it from one extra block.
enum class Chacha { kDjb, kIetf, kX };

class ChachaStream final : public Stream {
 public:
  ChachaStream(Chacha kind, std::span<const uint8_t> key, std::span<const uint8_t> iv) : kind_(kind) {
    std::memcpy(key_.data(), key.data(), 32);
    // iv must have the length IVSize() gives for this kind: 8, 12 or 24 bytes. Shorter nonces fill
    // the front of the 24-byte array, and each libsodium call reads only its own length from
    // there.
    std::memcpy(nonce_.data(), iv.data(), iv.size());
  }
  ~ChachaStream() override { sodium_memzero(key_.data(), key_.size()); }

  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n == 0) return;
    // pos_ counts key stream bytes used so far; the offset within the block is its remainder by
    // 64. With pos_ = 228 and n = 72, off is 36, so 28 bytes finish block 3 and the other 44 start
    // at block 4.
    const size_t off = pos_ % 64;
    if (off != 0) {
      uint8_t block[64] = {};
      // XOR over a zeroed block leaves the bare key stream of the current block, from which the
      // unused tail is taken.
      Xor(block, block, 64, pos_ / 64);
      const size_t k = std::min(64 - off, n);
      for (size_t i = 0; i < k; ++i) dst[i] = src[i] ^ block[off + i];
      dst += k;
      src += k;
      n -= k;
      pos_ += k;
    }
    if (n > 0) {
      // pos_ is a multiple of 64 here, either from the start or because the step above finished
      // the block, so the block counter alone gives the position.
      Xor(dst, src, n, pos_ / 64);
      pos_ += n;
    }
  }

 private:
  void Xor(uint8_t* dst, const uint8_t* src, size_t n, uint64_t block) {
    switch (kind_) {
      case Chacha::kDjb: crypto_stream_chacha20_xor_ic(dst, src, n, nonce_.data(), block, key_.data()); break;
      case Chacha::kIetf:
        crypto_stream_chacha20_ietf_xor_ic(dst, src, n, nonce_.data(), static_cast<uint32_t>(block), key_.data());
        break;
      case Chacha::kX: crypto_stream_xchacha20_xor_ic(dst, src, n, nonce_.data(), block, key_.data()); break;
    }
  }

  Chacha kind_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 24> nonce_{};
  uint64_t pos_ = 0;
};

class ChachaCipher final : public Cipher {
 public:
  ChachaCipher(Chacha kind, std::span<const uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {
    EnsureSodium();
  }
  // Combining by XOR is its own inverse, so both directions build the same stream.
  StreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Encrypter(iv); }
  StreamPtr Encrypter(std::span<const uint8_t> iv) const override {
    return std::make_unique<ChachaStream>(kind_, key_, iv);
  }
  size_t IVSize() const override { return kind_ == Chacha::kDjb ? 8 : kind_ == Chacha::kIetf ? 12 : 24; }

 private:
  Chacha kind_;
  std::vector<uint8_t> key_;
};

class Rc4Stream final : public Stream {
 public:
  explicit Rc4Stream(std::span<const uint8_t> key) : rc4_(key) {}
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override { rc4_.XORKeyStream(dst, src, n); }

 private:
  RC4 rc4_;
};

// RC4 has no IV input, so each stream gets its own RC4 key: the MD5 digest of the method key
// followed by the IV. The order matters, since the peer must hash the same bytes.
class Rc4Md5Cipher final : public Cipher {
 public:
  explicit Rc4Md5Cipher(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  StreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Encrypter(iv); }
  StreamPtr Encrypter(std::span<const uint8_t> iv) const override {
    std::vector<uint8_t> material(key_);
    material.insert(material.end(), iv.begin(), iv.end());
    uint8_t digest[16];
    unsigned int len = 0;
    if (EVP_Digest(material.data(), material.size(), digest, &len, EVP_md5(), nullptr) != 1) {
      throw std::runtime_error("MD5 failed");
    }
    return std::make_unique<Rc4Stream>(std::span<const uint8_t>(digest, 16));
  }
  size_t IVSize() const override { return 16; }

 private:
  std::vector<uint8_t> key_;
};

}  // namespace

Result<CipherPtr> AESCTR(std::span<const uint8_t> key) {
  const EVP_CIPHER* mode = AesMode(key.size(), true);
  if (!mode) return Error::New(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return CipherPtr(std::make_shared<AesCipher>(key, mode, false));
}

Result<CipherPtr> AESCFB(std::span<const uint8_t> key) {
  const EVP_CIPHER* mode = AesMode(key.size(), false);
  if (!mode) return Error::New(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return CipherPtr(std::make_shared<AesCipher>(key, mode, true));
}

Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<ChachaCipher>(Chacha::kIetf, key));
}

Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<ChachaCipher>(Chacha::kX, key));
}

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<ChachaCipher>(Chacha::kDjb, key));
}

Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  if (key.empty()) return KeySizeError(16);  // RC4 needs key material
  return CipherPtr(std::make_shared<Rc4Md5Cipher>(key));
}

Result<std::span<const uint8_t>> Conn::ObtainWriteIV() {
  // An empty write_iv_ means no IV has been chosen, which works because every method's IV is at
  // least 8 bytes long.
  if (write_iv_.size() == cipher_->IVSize()) return std::span<const uint8_t>(write_iv_);
  // Filled in a local first: if the random source fails, write_iv_ stays empty and a later call
  // tries again. Once set it is not replaced, so the returned spans stay valid as long as the
  // connection.
  std::vector<uint8_t> iv(cipher_->IVSize());
  Error err = RandomFill(iv);
  if (err) return err;
  write_iv_ = std::move(iv);
  return std::span<const uint8_t>(write_iv_);
}

Task<Result<std::span<const uint8_t>>> Conn::ObtainReadIV() {
  const size_t n = cipher_->IVSize();
  if (read_iv_.Len() < n) {
    Error err = co_await read_iv_.Fill(*up_, n);
    if (err) co_return err;
  }
  co_return std::span<const uint8_t>(read_iv_.Bytes());
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  // The decrypter is made on the first read, once the whole IV is in. If that fails, dec_ stays
  // null and the next Read asks for the IV again.
  if (!dec_) {
    Result<std::span<const uint8_t>> iv = co_await ObtainReadIV();
    if (!iv.ok()) co_return IoResult{0, iv.error()};
    dec_ = cipher_->Decrypter(*iv);
  }
  IoResult r = co_await up_->Read(p);
  if (r.err) co_return IoResult{0, r.err};
  // Decrypts in place, only the r.n bytes that arrived. dec_ carries the position on to the next
  // read, however the peer split its writes.
  dec_->XORKeyStream(p.data(), p.data(), r.n);
  co_return r;
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  // The IV leads the first piece, in one write.
  size_t iv_len = 0;
  if (!enc_) {
    Result<std::span<const uint8_t>> iv = ObtainWriteIV();
    if (!iv.ok()) co_return IoResult{0, iv.error()};
    iv_len = iv->size();
    std::memcpy(buf_.data(), iv->data(), iv_len);
    enc_ = cipher_->Encrypter(*iv);
  }
  // An empty write sends nothing once the IV is out. An empty first write goes on, and the
  // do-while sends the IV alone.
  if (p.empty() && iv_len == 0) co_return IoResult{0, Error()};
  size_t done = 0;
  do {
    const size_t n = std::min(p.size() - done, kPieceSize);
    // The caller's data is const, so it is encrypted into buf_, behind the IV if there is one.
    // buf_ and enc_ belong to the connection, so only one Write may run at a time.
    if (n > 0) enc_->XORKeyStream(buf_.data() + iv_len, p.data() + done, n);
    IoResult r = co_await up_->Write(std::span<const uint8_t>(buf_.data(), iv_len + n));
    // Reports plaintext bytes only. If the first write stops after 116 bytes with a 16-byte IV,
    // the result is 100; if it stops within the IV, the result is 0.
    if (r.err) co_return IoResult{done + (r.n > iv_len ? r.n - iv_len : 0), r.err};
    done += n;
    iv_len = 0;
  } while (done < p.size());
  co_return IoResult{done, Error()};
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p, const Cipher& c) {
  const size_t ivs = c.IVSize();
  if (dst.size() < p.size() + ivs) return ErrShortBuffer;
  // The IV is written before p is read, so p must not share those first bytes of dst. It may start
  // exactly at dst + ivs, to encrypt in place.
  Error err = RandomFill(dst.first(ivs));
  if (err) return err;
  c.Encrypter(dst.first(ivs))->XORKeyStream(dst.data() + ivs, p.data(), p.size());
  return dst.first(ivs + p.size());
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> k, const Cipher& c) {
  const size_t ivs = c.IVSize();
  // A datagram of exactly ivs bytes is valid and gives an empty payload.
  if (k.size() < ivs) return ErrShortPacket;
  const size_t n = k.size() - ivs;
  if (dst.size() < n) return ErrShortBuffer;
  c.Decrypter(k.first(ivs))->XORKeyStream(dst.data(), k.data() + ivs, n);
  return dst.first(n);
}

}  // namespace core::transport::shadowsocks::shadowstream
