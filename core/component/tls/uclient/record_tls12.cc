/*
 * Looks up suite parameters, expands secrets with the TLS 1.2 PRF, and seals and opens records.
 * Seal appends a whole record to the caller's vector, while Open decrypts inside the received
 * buffer and returns a span of it. Both split on the suite's kind: AEAD suites get secrecy and
 * integrity from one cipher context, CBC suites pair the cipher with a keyed HMAC whose order etm_
 * sets. Seal and Open draw on the same sequence counter, so one object can serve only one
 * direction and must see its records in order.
 */
#include "core/component/tls/uclient/tls12.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/component/tls/uclient/crypto.h"
#include "core/component/tls/uclient/record.h"

namespace core::tls::uclient {

// The result points into a static table, so it stays valid for the whole run; an ID that is not
// listed gives null. CBC rows carry two hashes: the later one, with its length, is for the record
// MAC, and AEAD rows leave it null with length 0.
const SuiteInfo12* TLS12Suite(uint16_t id) {
  using P = Protection;
  static const SuiteInfo12 kSuites[] = {
      {0xC02B, true, false, P::kGCM, EVP_sha256, EVP_aes_128_gcm, 16, 4, nullptr, 0},
      {0xC02C, true, false, P::kGCM, EVP_sha384, EVP_aes_256_gcm, 32, 4, nullptr, 0},
      {0xC02F, false, false, P::kGCM, EVP_sha256, EVP_aes_128_gcm, 16, 4, nullptr, 0},
      {0xC030, false, false, P::kGCM, EVP_sha384, EVP_aes_256_gcm, 32, 4, nullptr, 0},
      {0xCCA9, true, false, P::kChaCha20Poly1305, EVP_sha256, EVP_chacha20_poly1305, 32, 12, nullptr, 0},
      {0xCCA8, false, false, P::kChaCha20Poly1305, EVP_sha256, EVP_chacha20_poly1305, 32, 12, nullptr, 0},
      {0xC009, true, false, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha1, 20},
      {0xC00A, true, false, P::kCBC, EVP_sha256, EVP_aes_256_cbc, 32, 0, EVP_sha1, 20},
      {0xC013, false, false, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha1, 20},
      {0xC014, false, false, P::kCBC, EVP_sha256, EVP_aes_256_cbc, 32, 0, EVP_sha1, 20},
      {0xC023, true, false, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha256, 32},
      {0xC027, false, false, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha256, 32},
      {0x009C, false, true, P::kGCM, EVP_sha256, EVP_aes_128_gcm, 16, 4, nullptr, 0},
      {0x009D, false, true, P::kGCM, EVP_sha384, EVP_aes_256_gcm, 32, 4, nullptr, 0},
      {0x002F, false, true, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha1, 20},
      {0x0035, false, true, P::kCBC, EVP_sha256, EVP_aes_256_cbc, 32, 0, EVP_sha1, 20},
      {0x003C, false, true, P::kCBC, EVP_sha256, EVP_aes_128_cbc, 16, 0, EVP_sha256, 32},
  };
  for (const auto& s : kSuites)
    if (s.Id == id) return &s;
  return nullptr;
}

// Chains HMAC blocks until there are enough bytes, then cuts the surplus: 48 bytes from SHA-256
// take two 32-byte blocks, of which the last 16 bytes are dropped. A length of 0 gives an empty
// vector.
std::vector<uint8_t> Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length) {
  std::vector<uint8_t> ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  // The chain starts with A(0), which is label and seed joined.
  std::vector<uint8_t> out, a = ls, in;
  while (out.size() < length) {
    a = HmacSum(md, secret, a);  // A(i) = HMAC(secret, A(i-1))
    in.assign(a.begin(), a.end());
    in.insert(in.end(), ls.begin(), ls.end());
    std::vector<uint8_t> block = HmacSum(md, secret, in);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  OPENSSL_cleanse(a.data(), a.size());
  return out;
}

namespace {

constexpr size_t kBlock = 16;  // AES
constexpr size_t kTag = 16;
// The part of a GCM nonce that travels in clear before the ciphertext; the other 4 bytes come from
// the fixed IV.
constexpr size_t kExplicitNonce = 8;

// Constant-time helpers: all-ones when the condition holds, else zero.
inline size_t CtMaskLt(size_t a, size_t b) {
  // The inner expression has its top bit set exactly when a < b as unsigned values. Shifting that
  // bit down gives 1 or 0, and subtracting it from zero spreads it over the word: 3 < 5 gives all
  // ones, 5 < 5 gives zero.
  return 0 - ((a ^ ((a ^ b) | ((a - b) ^ a))) >> (sizeof(size_t) * 8 - 1));
}
inline size_t CtMaskEq(size_t a, size_t b) {
  size_t x = a ^ b;
  // For any nonzero x, either x or its negation has the top bit set, so the shift yields 1 and the
  // result is 0. Equal inputs yield 0 - 1, all ones.
  return ((x | (0 - x)) >> (sizeof(size_t) * 8 - 1)) - 1;
}
inline size_t CtMaskGe(size_t a, size_t b) { return ~CtMaskLt(a, b); }

// Hash-compression blocks that HMAC's inner hash runs for n message bytes.
size_t InnerBlocks(const EVP_MD* md, size_t n) {
  size_t bs = static_cast<size_t>(EVP_MD_get_block_size(md));
  // Hashes with 128-byte blocks end in a 16-byte length field, the others in 8 bytes.
  size_t len_field = bs == 128 ? 16 : 8;
  // The leading bs is HMAC's key block; the rest is the message, one marker byte and the length
  // field, rounded up. With 64-byte blocks, 55 message bytes need 2 blocks and 56 need 3.
  return (bs + n + 1 + len_field + bs - 1) / bs;
}

}  // namespace

RecordCipher12::RecordCipher12(const SuiteInfo12& suite, std::span<const uint8_t> key,
                               std::span<const uint8_t> fixed_iv, std::span<const uint8_t> mac_key,
                               bool encrypt_then_mac)
    : suite_(suite), enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()), etm_(encrypt_then_mac) {
  // CBC suites have no fixed IV: an empty span may carry a null pointer.
  if (!fixed_iv.empty()) std::memcpy(iv_, fixed_iv.data(), std::min(fixed_iv.size(), sizeof(iv_)));
  // The key goes in once per direction (AES decrypts with its own key
  // schedule); each record only sets its IV or nonce.
  for (int enc : {1, 0}) {
    EVP_CIPHER_CTX* c = enc ? enc_ : dec_;
    EVP_CipherInit_ex(c, suite.Cipher(), nullptr, nullptr, nullptr, enc);
    if (suite.Kind != Protection::kCBC) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    // Only the pointer is passed on, so key must hold at least as many bytes as the suite's cipher
    // reads.
    EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc);
    // The CBC paths write and check padding themselves. With library padding off, one Update over
    // whole blocks outputs all of them and no Final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
  }
  if (suite.Kind == Protection::kCBC) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(hmac);
    // The context holds its own reference to the algorithm, so the fetched one can be released.
    EVP_MAC_free(hmac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(suite.Mac())), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_, mac_key.data(), mac_key.size(), params);
    // Used only by OpenCBC, to spend hashing time; its digest is never read.
    dummy_ = EVP_MD_CTX_new();
  }
}

RecordCipher12::~RecordCipher12() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  EVP_MAC_CTX_free(mac_);
  EVP_MD_CTX_free(dummy_);
  OPENSSL_cleanse(iv_, sizeof(iv_));
}

// Writes the number big-endian, so 1 becomes seven zero bytes and a 1, then moves on. The number
// is spent even if the caller's record fails afterwards. The largest value is still handed out;
// the wrap that follows blocks all later calls.
bool RecordCipher12::NextSeq(uint8_t out[8]) {
  if (exhausted_) return false;
  for (int i = 0; i < 8; i++) out[7 - i] = static_cast<uint8_t>(seq_ >> (8 * i));
  if (++seq_ == 0) exhausted_ = true;  // a sequence number is never reused
  return true;
}

// Computes HMAC over a 13-byte prefix (sequence number, type, version, length) and then data.
// Callers pass len as the size of what is covered: the plaintext for MAC-then-encrypt, IV plus
// ciphertext for encrypt-then-MAC.
void RecordCipher12::Mac(const uint8_t seq[8], uint8_t type, const uint8_t ver[2], size_t len,
                         std::span<const uint8_t> data, uint8_t* out) {
  uint8_t pre[13];
  std::memcpy(pre, seq, 8);
  pre[8] = type;
  pre[9] = ver[0];
  pre[10] = ver[1];
  pre[11] = static_cast<uint8_t>(len >> 8);
  pre[12] = static_cast<uint8_t>(len);
  size_t n = 0;
  EVP_MAC_init(mac_, nullptr, 0, nullptr);  // same key, fresh state
  EVP_MAC_update(mac_, pre, sizeof(pre));
  if (!data.empty()) EVP_MAC_update(mac_, data.data(), data.size());
  EVP_MAC_final(mac_, out, &n, EVP_MAX_MD_SIZE);
}

// Appends to out, leaving earlier records in place, and cuts out back to its old size if
// encryption fails. The resize may move the buffer, so plain must not view out.
bool RecordCipher12::Seal(uint8_t type, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  uint8_t seq[8];
  if (!NextSeq(seq)) return false;
  static const uint8_t kVer[2] = {3, 3};
  const size_t at = out.size();
  int len = 0;
  auto header = [&](size_t payload_len) {
    out.resize(at + kRecordHeader + payload_len);
    uint8_t* h = out.data() + at;
    h[0] = type;
    h[1] = 3;
    h[2] = 3;
    h[3] = static_cast<uint8_t>(payload_len >> 8);
    h[4] = static_cast<uint8_t>(payload_len);
    return h + kRecordHeader;
  };
  if (suite_.Kind != Protection::kCBC) {
    bool gcm = suite_.Kind == Protection::kGCM;
    size_t lead = gcm ? kExplicitNonce : 0;
    // For 11 plaintext bytes the payload is 8 + 11 + 16 = 35 bytes with GCM and 27 with
    // ChaCha20-Poly1305.
    uint8_t* p = header(lead + plain.size() + kTag);
    uint8_t nonce[12];
    std::memcpy(nonce, iv_, 12);
    if (gcm) {
      std::memcpy(nonce + 4, seq, 8);  // the explicit part is the sequence number
      std::memcpy(p, seq, 8);
    } else {
      // ChaCha20-Poly1305 sends no nonce: both ends XOR the sequence number into the last 8 bytes
      // of the 12-byte IV.
      for (int i = 0; i < 8; i++) nonce[4 + i] ^= seq[i];
    }
    uint8_t aad[13];
    std::memcpy(aad, seq, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<uint8_t>(plain.size() >> 8);
    aad[12] = static_cast<uint8_t>(plain.size());
    uint8_t* ct = p + lead;
    if (!plain.empty()) std::memcpy(ct, plain.data(), plain.size());
    bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_EncryptUpdate(enc_, nullptr, &len, aad, sizeof(aad)) == 1 &&
              EVP_EncryptUpdate(enc_, ct, &len, ct, static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(enc_, ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTag, ct + plain.size()) == 1;
    if (!ok) out.resize(at);
    return ok;
  }

  const size_t mac_len = suite_.MacLen;
  // MAC-then-encrypt pads plaintext and MAC together; encrypt-then-MAC pads
  // the plaintext alone and appends the MAC over IV and ciphertext.
  size_t to_pad = plain.size() + (etm_ ? 0 : mac_len);
  // At least one byte is needed to carry the length, so data that already fills its blocks gets 16
  // more. With 11 bytes of data and a 20-byte MAC inside, 31 bytes take one padding byte of 0;
  // under encrypt-then-MAC the same data takes five bytes of 4.
  size_t pad = kBlock - to_pad % kBlock;  // 1..16 bytes, each holding pad-1
  size_t ct_len = to_pad + pad;
  uint8_t* p = header(kBlock + ct_len + (etm_ ? mac_len : 0));
  uint8_t* iv = p;
  uint8_t* ct = p + kBlock;
  // CBC needs an unpredictable IV for each record; it is sent in clear ahead of the ciphertext.
  if (RAND_bytes(iv, kBlock) != 1) {
    out.resize(at);
    return false;
  }
  if (!plain.empty()) std::memcpy(ct, plain.data(), plain.size());
  if (!etm_) Mac(seq, type, kVer, plain.size(), plain, ct + plain.size());
  std::memset(ct + to_pad, static_cast<int>(pad - 1), pad);
  bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_EncryptUpdate(enc_, ct, &len, ct, static_cast<int>(ct_len)) == 1;
  // This MAC covers the finished ciphertext, so it has to follow the encryption.
  if (ok && etm_) Mac(seq, type, kVer, kBlock + ct_len, std::span(p, kBlock + ct_len), ct + ct_len);
  if (!ok) out.resize(at);
  return ok;
}

// The sequence number is used up even when the record is refused, so a refused record cannot be
// retried on the same object.
std::optional<std::span<uint8_t>> RecordCipher12::Open(std::span<const uint8_t> header, std::span<uint8_t> payload) {
  uint8_t seq[8];
  if (!NextSeq(seq)) return std::nullopt;
  return suite_.Kind == Protection::kCBC ? OpenCBC(header, payload, seq) : OpenAEAD(header, payload, seq);
}

std::optional<std::span<uint8_t>> RecordCipher12::OpenAEAD(std::span<const uint8_t> header,
                                                           std::span<uint8_t> payload, const uint8_t seq[8]) {
  bool gcm = suite_.Kind == Protection::kGCM;
  size_t lead = gcm ? kExplicitNonce : 0;
  if (payload.size() < lead + kTag) return std::nullopt;
  size_t n = payload.size() - lead - kTag;
  uint8_t nonce[12];
  std::memcpy(nonce, iv_, 12);
  if (gcm) {
    // GCM takes the sender's explicit nonce from the wire, while the sequence number still enters
    // through the additional data. A record opened out of turn therefore fails its tag.
    std::memcpy(nonce + 4, payload.data(), 8);
  } else {
    for (int i = 0; i < 8; i++) nonce[4 + i] ^= seq[i];
  }
  uint8_t aad[13];
  std::memcpy(aad, seq, 8);
  aad[8] = header[0];
  aad[9] = header[1];
  aad[10] = header[2];
  // The authenticated length is that of the plaintext, not the payload length in the record
  // header.
  aad[11] = static_cast<uint8_t>(n >> 8);
  aad[12] = static_cast<uint8_t>(n);
  uint8_t* ct = payload.data() + lead;
  int len = 0;
  // Decryption overwrites the buffer before Final checks the tag, so the bytes may be used only if
  // the whole chain succeeds.
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, ct + n) == 1 &&
            EVP_DecryptUpdate(dec_, nullptr, &len, aad, sizeof(aad)) == 1 &&
            EVP_DecryptUpdate(dec_, ct, &len, ct, static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(dec_, ct + len, &len) == 1;
  if (!ok) return std::nullopt;
  return std::span<uint8_t>(ct, n);
}

std::optional<std::span<uint8_t>> RecordCipher12::OpenCBC(std::span<const uint8_t> header,
                                                          std::span<uint8_t> payload, const uint8_t seq[8]) {
  const size_t mac_len = suite_.MacLen;
  uint8_t expected[EVP_MAX_MD_SIZE];
  int len = 0;
  if (etm_) {
    // The MAC covers IV and ciphertext and is checked before decrypting, so
    // a forged record never reaches the padding.
    if (payload.size() < 2 * kBlock + mac_len || (payload.size() - mac_len) % kBlock != 0) return std::nullopt;
    size_t body = payload.size() - mac_len;
    Mac(seq, header[0], header.data() + 1, body, payload.first(body), expected);
    if (CRYPTO_memcmp(expected, payload.data() + body, mac_len) != 0) return std::nullopt;
    uint8_t* ct = payload.data() + kBlock;
    size_t ct_len = body - kBlock;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, payload.data()) != 1 ||
        EVP_DecryptUpdate(dec_, ct, &len, ct, static_cast<int>(ct_len)) != 1)
      return std::nullopt;
    size_t pad = ct[ct_len - 1];
    // The padding and its length byte must fit in the ciphertext. With 16 bytes, a value of 15
    // leaves empty plaintext and 16 is refused.
    if (pad + 1 > ct_len) return std::nullopt;
    uint8_t bad = 0;
    for (size_t i = 0; i <= pad; i++) bad |= ct[ct_len - 1 - i] ^ static_cast<uint8_t>(pad);
    if (bad) return std::nullopt;
    return std::span<uint8_t>(ct, ct_len - pad - 1);
  }

  // MAC-then-encrypt. Only public lengths decide branches below; the
  // padding length is secret until the MAC has been checked.
  if (payload.size() < kBlock + std::max(kBlock, (mac_len + 1 + kBlock - 1) / kBlock * kBlock) ||
      (payload.size() - kBlock) % kBlock != 0)
    return std::nullopt;
  uint8_t* ct = payload.data() + kBlock;
  const size_t ct_len = payload.size() - kBlock;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, payload.data()) != 1 ||
      EVP_DecryptUpdate(dec_, ct, &len, ct, static_cast<int>(ct_len)) != 1)
    return std::nullopt;

  // With 48 decrypted bytes and a 20-byte MAC, room is 27. A last byte of 4 then puts data_len at
  // 23: 23 data, 20 MAC and 5 padding bytes.
  const size_t room = ct_len - mac_len - 1;  // the most the padding can take
  size_t pad = ct[ct_len - 1];
  size_t good = CtMaskGe(room, pad);  // the padding fits beside the MAC
  // Every byte of the padding equals its length; all 256 candidate
  // positions are read whatever the length.
  const size_t scan = std::min<size_t>(256, room + 1);
  // Starts at 1 because the last byte is the length itself. A mismatch clears good only where
  // in_pad says the position belongs to the padding.
  for (size_t i = 1; i < scan; i++) {
    size_t in_pad = CtMaskGe(pad, i);
    good &= ~(in_pad & ~CtMaskEq(ct[ct_len - 1 - i], pad));
  }
  pad &= good;  // a bad record is checked as if it had no padding
  const size_t data_len = room - pad;

  // The received MAC, copied out from a secret offset by touching every
  // offset it could start at.
  uint8_t received[EVP_MAX_MD_SIZE] = {};
  // Padding length is at most 255, which bounds how far back the MAC can start: for room 299 the
  // search begins at 44.
  const size_t lowest = room >= 255 ? room - 255 : 0;
  for (size_t off = lowest; off <= room; off++) {
    uint8_t m = static_cast<uint8_t>(CtMaskEq(off, data_len));
    for (size_t k = 0; k < mac_len; k++) received[k] |= ct[off + k] & m;
  }
  Mac(seq, header[0], header.data() + 1, data_len, std::span<const uint8_t>(ct, data_len), expected);
  // Hash as many extra blocks as the shortest padding would have cost, so
  // the MAC work does not reveal the padding length.
  const EVP_MD* md = suite_.Mac();
  // With 80 decrypted bytes and HMAC-SHA1, room is 59, costing 3 blocks. Padding length 20 leaves
  // 39 data bytes and 2 blocks, so one extra block is hashed.
  size_t extra = InnerBlocks(md, 13 + room) - InnerBlocks(md, 13 + data_len);
  static const uint8_t kZeros[128] = {};
  EVP_DigestInit_ex(dummy_, md, nullptr);
  for (size_t i = 0; i < extra; i++) EVP_DigestUpdate(dummy_, kZeros, static_cast<size_t>(EVP_MD_get_block_size(md)));
  size_t mac_ok = CtMaskEq(static_cast<size_t>(CRYPTO_memcmp(expected, received, mac_len)), 0);
  // Padding and MAC results meet in a single test, so either failure leaves by the same path.
  if ((good & mac_ok) == 0) return std::nullopt;
  return std::span<uint8_t>(ct, data_len);
}

}  // namespace core::tls::uclient
