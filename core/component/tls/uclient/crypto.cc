#include "core/component/tls/uclient/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

namespace {

const char* CurveName(uint16_t group) {
  switch (group) {
    case kSecp256r1: return "P-256";
    case kSecp384r1: return "P-384";
    case kSecp521r1: return "P-521";
    default: return nullptr;
  }
}

size_t EncodedPointLen(uint16_t group) {
  switch (group) {
    case kSecp256r1: return 65;
    case kSecp384r1: return 97;
    case kSecp521r1: return 133;
    default: return 0;
  }
}

const Error& ErrKeyExchange() {
  static const Error e = Error::New("tls: invalid server key share");
  return e;
}

}  // namespace

Result<KeyShareKey> GenerateKeyShare(uint16_t group) {
  KeyShareKey k;
  k.Group = group;
  if (group == kX25519) {
    // 32 random bytes are an X25519 private key (the scalar is clamped when
    // used); this skips the provider lookup of a named keygen, ~30 us a hello.
    uint8_t priv[32];
    if (RAND_bytes(priv, sizeof priv) != 1) return Error::New("tls: x25519 key generation failed");
    auto key = X25519KeyFromPrivate(priv);
    OPENSSL_cleanse(priv, sizeof priv);
    if (!key.ok() || key->Public.size() != 32) return Error::New("tls: x25519 key generation failed");
    return key;
  }
  const char* curve = CurveName(group);
  if (!curve) return Error::New("tls: unsupported key share group");
  k.Key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k.Key) return Error::New("tls: ECDH key generation failed");
  unsigned char* pub = nullptr;
  size_t len = EVP_PKEY_get1_encoded_public_key(k.Key.get(), &pub);
  if (len != EncodedPointLen(group) || pub == nullptr || pub[0] != 0x04) {
    OPENSSL_free(pub);
    return Error::New("tls: ECDH key generation failed");
  }
  k.Public.assign(pub, pub + len);
  OPENSSL_free(pub);
  return k;
}

Result<KeyShareKey> X25519KeyFromPrivate(std::span<const uint8_t> priv) {
  KeyShareKey k;
  k.Group = kX25519;
  k.Key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k.Key) return Error::New("tls: bad x25519 private key");
  k.Public.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k.Key.get(), k.Public.data(), &len);
  return k;
}

std::vector<uint8_t> X25519PrivateBytes(const KeyShareKey& k) {
  std::vector<uint8_t> out(32);
  size_t len = 32;
  if (k.Group != kX25519 || EVP_PKEY_get_raw_private_key(k.Key.get(), out.data(), &len) != 1) return {};
  return out;
}

Result<std::vector<uint8_t>> KeyShareSecret(const KeyShareKey& k, std::span<const uint8_t> peer) {
  EvpPkeyPtr peer_key;
  if (k.Group == kX25519) {
    if (peer.size() != 32) return ErrKeyExchange();
    peer_key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    // Only the uncompressed point form is allowed in TLS 1.3.
    if (peer.size() != EncodedPointLen(k.Group) || peer[0] != 0x04) return ErrKeyExchange();
    peer_key.reset(EVP_PKEY_new());
    if (peer_key && (EVP_PKEY_copy_parameters(peer_key.get(), k.Key.get()) != 1 ||
                     EVP_PKEY_set1_encoded_public_key(peer_key.get(), peer.data(), peer.size()) != 1))
      peer_key.reset();
  }
  if (!peer_key) return ErrKeyExchange();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.Key.get(), nullptr);
  std::vector<uint8_t> out;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer_key.get(), 1) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok || out.empty()) return ErrKeyExchange();
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return ErrKeyExchange();  // small-order x25519 point
  return out;
}

const SuiteInfo* TLS13Suite(uint16_t id) {
  static const SuiteInfo kSuites[] = {
      {0x1301, EVP_sha256, EVP_aes_128_gcm, 16},
      {0x1302, EVP_sha384, EVP_aes_256_gcm, 32},
      {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32},
  };
  for (const auto& s : kSuites)
    if (s.Id == id) return &s;
  return nullptr;
}

std::vector<uint8_t> HmacSum(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const uint8_t kZero[EVP_MAX_MD_SIZE] = {};
  // HMAC pads a short key with zeros, so an empty key is the same as HashLen zeros.
  const uint8_t* kp = key.empty() ? kZero : key.data();
  size_t kl = key.empty() ? static_cast<size_t>(EVP_MD_get_size(md)) : key.size();
  HMAC(md, kp, static_cast<int>(kl), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

std::vector<uint8_t> HashOf(const EVP_MD* md, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

std::vector<uint8_t> HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::vector<uint8_t> zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  return HmacSum(md, salt, ikm.empty() ? std::span<const uint8_t>(zeros) : ikm);
}

std::vector<uint8_t> HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                     std::span<const uint8_t> context, size_t length) {
  std::vector<uint8_t> info;
  ByteWriter w(info);
  w.U16(static_cast<uint16_t>(length));
  size_t l = w.Begin(1);
  static constexpr std::string_view kPrefix = "tls13 ";
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(kPrefix.data()), kPrefix.size()));
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  w.End(l);
  size_t c = w.Begin(1);
  w.Bytes(context);
  w.End(c);

  std::vector<uint8_t> out, block, input;
  for (uint8_t counter = 1; out.size() < length; counter++) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = HmacSum(md, secret, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

std::vector<uint8_t> DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                  std::span<const uint8_t> transcript_hash) {
  return HkdfExpandLabel(md, secret, label, transcript_hash, static_cast<size_t>(EVP_MD_get_size(md)));
}

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) {}
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::SetHash(const EVP_MD* md) {
  md_ = md;
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

void Transcript::Add(std::span<const uint8_t> msg) {
  if (!md_) {
    pending_.insert(pending_.end(), msg.begin(), msg.end());
    return;
  }
  EVP_DigestUpdate(ctx_, msg.data(), msg.size());
}

std::vector<uint8_t> Transcript::Sum() const {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  out.resize(len);
  return out;
}

void Transcript::ResetForRetry() {
  std::vector<uint8_t> h = Sum();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  uint8_t header[4] = {254, 0, 0, static_cast<uint8_t>(h.size())};  // message_hash
  EVP_DigestUpdate(ctx_, header, 4);
  EVP_DigestUpdate(ctx_, h.data(), h.size());
}

RecordCipher::RecordCipher() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}
RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  OPENSSL_cleanse(iv_, sizeof(iv_));
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordCipher::SetTrafficSecret(const SuiteInfo& suite, std::span<const uint8_t> secret) {
  suite_ = &suite;
  secret_.assign(secret.begin(), secret.end());
  const EVP_MD* md = suite.Md();
  std::vector<uint8_t> key = HkdfExpandLabel(md, secret, "key", {}, suite.KeyLen);
  std::vector<uint8_t> iv = HkdfExpandLabel(md, secret, "iv", {}, 12);
  std::memcpy(iv_, iv.data(), 12);
  // Both contexts get the key once; each record then only sets its nonce.
  EVP_EncryptInit_ex(enc_, suite.Cipher(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, suite.Cipher(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, key.data(), nullptr);
  OPENSSL_cleanse(key.data(), key.size());
  seq_ = 0;
  active_ = true;
  exhausted_ = false;
}

bool RecordCipher::Nonce(uint8_t out[12]) {
  if (exhausted_) return false;
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; i++) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  if (++seq_ == 0) exhausted_ = true;  // never reuse a nonce
  return true;
}

bool RecordCipher::Seal(std::span<const uint8_t> aad, std::span<uint8_t> data, uint8_t* tag) {
  uint8_t nonce[12];
  int len = 0;
  if (!Nonce(nonce)) return false;
  return EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(enc_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
         EVP_EncryptFinal_ex(enc_, data.data() + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) == 1;
}

bool RecordCipher::Open(std::span<const uint8_t> aad, std::span<uint8_t> data, const uint8_t* tag) {
  uint8_t nonce[12];
  int len = 0;
  if (!Nonce(nonce)) return false;
  return EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(dec_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
         EVP_DecryptFinal_ex(dec_, data.data() + len, &len) == 1;
}

}  // namespace core::tls::uclient
