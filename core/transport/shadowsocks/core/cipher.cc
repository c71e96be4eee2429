/*
 * Turns a cipher name plus a key or password into an object that wraps stream and packet
 * connections in encryption. PickCipher normalizes the name, looks it up in the AEAD table and
 * then the stream table, settles the key through KeyFor and Kdf, and hands it to the table's
 * constructor. The resulting AeadCipher or StreamCipher keeps the method and passes it to each
 * connection it wraps. Configuration errors come back as a Result, while a failing MD5 throws.
 */
#include "core/transport/shadowsocks/core/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace core::transport::shadowsocks {

const Error ErrCipherNotSupported = Error::New("cipher not supported");

namespace {

// A template because the two families' constructors return different cipher types.
template <class Ctor>
struct Entry {
  size_t key_size;
  Ctor make;
};
using AeadCtor = Result<shadowaead::CipherPtr> (*)(std::span<const uint8_t>);
using StreamCtor = Result<shadowstream::CipherPtr> (*)(std::span<const uint8_t>);

// std::less<> lets find take a string_view without building a string. The three AES sizes share
// one constructor, so only the length of the key passed in tells them apart. Names must be upper
// case, as PickCipher looks them up that way.
const std::map<std::string, Entry<AeadCtor>, std::less<>>& AeadTable() {
  static const std::map<std::string, Entry<AeadCtor>, std::less<>> table = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
  };
  return table;
}

const std::map<std::string, Entry<StreamCtor>, std::less<>>& StreamTable() {
  static const std::map<std::string, Entry<StreamCtor>, std::less<>> table = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return table;
}

// The result is either a literal or name itself, so it must not outlive the string behind name.
std::string_view Alias(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
  };
  for (auto& [alias, real] : aliases) {
    if (alias == name) return real;
  }
  return name;
}

// A given key wins and the password is then ignored. Its length is not checked here; PickCipher
// does that.
std::vector<uint8_t> KeyFor(std::span<const uint8_t> key, std::string_view password, size_t size) {
  if (key.empty()) return Kdf(password, size);
  return {key.begin(), key.end()};
}

}  // namespace

net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), method_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), method_);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), method_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), method_);
}

// For example, aes-128-gcm with no key becomes AES-128-GCM, then AEAD_AES_128_GCM, whose entry
// asks for 16 bytes, and Kdf derives them from the password.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string upper(name);
  // The lambda takes unsigned char because toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Answered before any key handling, so key and password are ignored.
  if (upper == "DUMMY") return CipherPtr(std::make_shared<Dummy>());
  const std::string_view n = Alias(upper);
  if (auto it = AeadTable().find(n); it != AeadTable().end()) {
    std::vector<uint8_t> k = KeyFor(key, password, it->second.key_size);
    // Only a key from the caller can fail this; a derived one has the right size by construction.
    if (k.size() != it->second.key_size) return shadowaead::KeySizeError(it->second.key_size);
    Result<shadowaead::CipherPtr> m = it->second.make(k);
    if (!m.ok()) return m.error();
    // k is moved only now, after make has read it.
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*m), std::move(k)));
  }
  if (auto it = StreamTable().find(n); it != StreamTable().end()) {
    std::vector<uint8_t> k = KeyFor(key, password, it->second.key_size);
    if (k.size() != it->second.key_size) return shadowstream::KeySizeError(it->second.key_size);
    Result<shadowstream::CipherPtr> m = it->second.make(k);
    if (!m.ok()) return m.error();
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*m), std::move(k)));
  }
  return ErrCipherNotSupported;
}

// Fills key with chained MD5 digests. For 32 bytes, the first 16 are MD5(password) and the next 16
// are MD5(first digest + password). An empty key runs no round.
void Kdf(std::string_view password, std::span<uint8_t> key) {
  // MD5 fetched once; each thread keeps its own context.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx c;
  uint8_t prev[16];
  size_t prev_len = 0;
  for (size_t at = 0; at < key.size(); at += sizeof prev) {
    // Each round hashes the previous round's digest followed by the password.
    if (md5 == nullptr || c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, md5, nullptr) != 1 ||
        EVP_DigestUpdate(c.ctx, prev, prev_len) != 1 || EVP_DigestUpdate(c.ctx, password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(c.ctx, prev, nullptr) != 1) {
      throw std::runtime_error("MD5 failed");
    }
    // Zero until now, so the first round hashed the password alone.
    prev_len = sizeof prev;
    // The last digest may be cut: for a 24-byte key the round at 16 copies just 8 bytes.
    std::memcpy(key.data() + at, prev, std::min(sizeof prev, key.size() - at));
  }
}

std::vector<uint8_t> Kdf(std::string_view password, size_t key_len) {
  std::vector<uint8_t> out(key_len);
  Kdf(password, out);
  return out;
}

}  // namespace core::transport::shadowsocks
